// Single-phase module initialisation shared by both extension modules.
//
// The module object is created once per process and returned again (a new
// reference to the same object) by every later initialisation in the same
// interpreter. The definition has m_size = 0 rather than -1: CPython then
// calls the init function again when the module is re-imported instead of
// copying a cached module dict, so users really observe the same object.
// Initialisation from any other interpreter fails with ImportError.
//
// Functions are added in the order given, each a built-in bound to the
// module with `__module__` set to the module's own short name, and each name
// appended to `__all__`. The module also carries `InternalError`, the
// exception class raised when an internal precondition fails.
#pragma once

#include "bx_args.hpp"

namespace bx {

struct Function {
    PyMethodDef method;  // METH_FASTCALL | METH_KEYWORDS, doc with text signature
    Signature* signature;
};

PyObject* init_module(PyModuleDef* def, Function* functions, int n_functions);

}  // namespace bx
