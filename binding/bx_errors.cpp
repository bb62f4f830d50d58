#include "bx_errors.hpp"

#include <new>
#include <string>

#include "errors.hpp"

namespace bx {

namespace {
PyObject* g_internal_error = nullptr;  // lives as long as the process

// The pending exception as one object (a new reference, or null when none is
// pending), and back. CPython 3.12 keeps it as one object; 3.11 as a triple
// that is normalized here, with the traceback set on the instance, so that
// what is raised again carries its traceback, cause and context unchanged.
PyObject* take_raised() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

void restore_raised(PyObject* raised) {  // steals `raised`
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(raised);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(raised));
    Py_INCREF(type);
    PyErr_Restore(type, raised, PyException_GetTraceback(raised));
#endif
}
}  // namespace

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
    } catch (const brellix::InputError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const brellix::Interrupted&) {
        // The handler's exception is pending; a stop without one is a fault.
        if (!PyErr_Occurred()) set_internal_error("work interrupted without an exception");
    } catch (const brellix::InternalError& e) {
        set_internal_error(e.what());
    } catch (const brellix::OutOfMemory& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_internal_error(e.what());
    } catch (...) {
        set_internal_error("unknown C++ exception");
    }
}

void translate_exception(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (...) {
        translate_current_exception();
    }
}

void prefix_message(const char* prefix) {
    PyObject* raised = take_raised();
    if (!raised) return;
    Ref original(raised);
    Ref text(PyObject_Str(raised));
    Ref message(text ? PyUnicode_FromFormat("%s%U", prefix, text.get()) : nullptr);
    Ref replacement(
        message ? PyObject_CallOneArg(reinterpret_cast<PyObject*>(Py_TYPE(raised)), message.get())
                : nullptr);
    if (!replacement) {
        PyErr_Clear();
        restore_raised(original.release());  // the original, unprefixed
        return;
    }
    restore_raised(replacement.release());
}

void prefix_type_error(const char* name) {
    PyObject* raised = take_raised();
    if (!raised) return;
    Ref original(raised);
    if (Py_TYPE(raised) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        restore_raised(original.release());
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
