// Matching of fast-call arguments (positional array + keyword names) against
// a fixed parameter list, with the interpreter's own messages:
//   "{F} takes from {min} to {max} positional arguments but {n} were given"
//   "{F} takes {max} positional arguments but {n} were given"
//   "{F} got multiple values for argument '{name}'"
//   "{F} got an unexpected keyword argument '{name}'"
//   "{F} missing {k} required positional argument(s): 'a', 'b', and 'c'"
// checked in this order, before any conversion. Keyword names are compared
// by identity first (interned names), then by value, since callers can pass
// names that were built at run time (`f(**json.loads(...))`).
#pragma once

#include "bx_ref.hpp"

namespace bx {

struct Signature {
    const char* function;           // without "()"
    const char* const* names;       // parameter names in declaration order
    int n_params;
    int n_required;                 // the first n_required have no default
    PyObject** interned = nullptr;  // filled by intern_signature
};

// Interns the parameter names once (at module initialisation).
bool intern_signature(Signature& sig);

// Fills values[0 .. n_params) with borrowed argument objects, null where a
// parameter is absent. Returns false with TypeError set on a mismatch.
bool match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** values);

}  // namespace bx
