#include "bx_errors.hpp"

#include <new>
#include <string>

#include "internal_error.hpp"

namespace bx {

namespace {
PyObject* g_internal_error = nullptr;  // lives as long as the process
}

PyObject* internal_error_class(const char* module_name) {
    if (g_internal_error) return g_internal_error;
    std::string name = std::string(module_name) + ".InternalError";
    g_internal_error = PyErr_NewExceptionWithDoc(
        name.c_str(), "An internal precondition of a native call failed; no result was produced.",
        PyExc_BaseException, nullptr);
    return g_internal_error;
}

void set_internal_error(const char* message) {
    PyErr_SetString(g_internal_error ? g_internal_error : PyExc_SystemError, message);
}

void translate_current_exception() noexcept {
    try {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error without exception");
    } catch (const brellix::InternalError& e) {
        set_internal_error(e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_internal_error(e.what());
    } catch (...) {
        set_internal_error("unknown C++ exception");
    }
}

void prefix_type_error(const char* name) {
    PyObject* raised = PyErr_GetRaisedException();
    if (!raised) return;
    Ref original(raised);
    if (Py_TYPE(raised) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        PyErr_SetRaisedException(original.release());
        return;
    }
    Ref text(PyObject_Str(raised));
    if (!text) return;
    Ref message(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!message) return;
    Ref replacement(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!replacement) return;
    if (PyObject* cause = PyException_GetCause(raised)) {
        PyException_SetCause(replacement.get(), cause);  // steals `cause`
    }
    PyErr_SetObject(PyExc_TypeError, replacement.get());
}

}  // namespace bx
