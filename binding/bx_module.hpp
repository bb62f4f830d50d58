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

#include <string>
#include <type_traits>

#include "bx_args.hpp"
#include "bx_entry.hpp"
#include "bx_errors.hpp"

namespace bx {

// A fast-call function with keywords; its docstring is the text signature
// derived from `signature`, a line "--", an empty line, then `doc`.
using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

struct Function {
    Signature* signature;
    FastFunction impl;
    const char* doc;
    std::string full_doc = {};  // filled at initialisation
    PyMethodDef method = {};    // likewise
};

PyObject* init_module(PyModuleDef* def, Function* functions, int n_functions);

// The module's PyInit_ body: init_module over a fixed table, with no C++
// exception escaping.
template <int N>
PyObject* init_module_guarded(PyModuleDef* def, Function (&functions)[N]) {
    return guarded([&]() -> PyObject* { return init_module(def, functions, N); });
}

// The function of a table-defined entry (bx_entry.hpp).
template <auto& E>
Function function(const char* doc) {
    return {&E.signature, &std::remove_reference_t<decltype(E)>::template call<E>, doc};
}

}  // namespace bx

// Defines module `name` (its definition, its table of functions in the
// order given, and its PyInit_ function).
#define BX_MODULE(name, ...)                                                               \
    namespace {                                                                            \
    bx::Function bx_module_functions[] = {__VA_ARGS__};                                    \
    PyModuleDef bx_module_definition = {                                                   \
        PyModuleDef_HEAD_INIT, #name, "", 0, nullptr, nullptr, nullptr, nullptr, nullptr}; \
    }                                                                                      \
    PyMODINIT_FUNC PyInit_##name() {                                                       \
        return bx::init_module_guarded(&bx_module_definition, bx_module_functions);        \
    }
