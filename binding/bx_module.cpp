/*
 * Builds an extension module from a table of functions, once, and hands the same object to later
 * imports from the interpreter that built it. The two globals carry that state and are set after
 * the last step that can fail, so a failed attempt leaves nothing recorded and the next import
 * starts again.
 */
#include "bx_module.hpp"

#include <string>

#include "bx_errors.hpp"

namespace bx {

namespace {
PyObject* g_module = nullptr;  // the one module object; lives for the process
int64_t g_interpreter = -1;    // id of the interpreter that created it
}  // namespace

PyObject* init_module(PyModuleDef* def, Function* functions, int n_functions) {
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    // Interpreter ids start at 0, so -1 means none has loaded the module yet. Once interpreter 0
    // has, a call from interpreter 1 fails here.
    if (g_interpreter >= 0 && g_interpreter != id) {
        PyErr_Format(PyExc_ImportError,
                     "module %s does not support sub-interpreters: it was already loaded by "
                     "another interpreter of this process",
                     def->m_name);
        return nullptr;
    }
    if (g_module) return Py_NewRef(g_module);

    Ref module(PyModule_Create(def));
    if (!module) return nullptr;
    Ref short_name(PyUnicode_FromString(def->m_name));
    if (!short_name) return nullptr;
    Ref all(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;
    for (int k = 0; k < n_functions; ++k) {
        Function& f = functions[k];
        if (!intern_signature(*f.signature)) return nullptr;
        // Stored in the table because ml_doc is a bare pointer into this string, which must not
        // change or move afterwards.
        f.full_doc = text_signature(*f.signature) + "\n--\n\n" + f.doc;
        f.method = {f.signature->function,
                    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f.impl)),
                    METH_FASTCALL | METH_KEYWORDS, f.full_doc.c_str()};
        // The function object keeps the address of the PyMethodDef, not a copy, so the table must
        // outlive it.
        Ref fn(PyCFunction_NewEx(&functions[k].method, module.get(), short_name.get()));
        if (!fn) return nullptr;
        Ref name(PyUnicode_FromString(functions[k].method.ml_name));
        if (!name || PyList_Append(all.get(), name.get()) < 0 ||
            PyModule_AddObjectRef(module.get(), functions[k].method.ml_name, fn.get()) < 0) {
            return nullptr;
        }
    }
    PyObject* internal = internal_error_class(def->m_name);
    // internal is borrowed, and PyModule_AddObjectRef takes a reference of its own.
    if (!internal || PyModule_AddObjectRef(module.get(), "InternalError", internal) < 0)
        return nullptr;

    g_interpreter = id;
    g_module = module.get();
    Py_INCREF(g_module);  // the process-wide reference, never released
    return module.release();
}

}  // namespace bx
