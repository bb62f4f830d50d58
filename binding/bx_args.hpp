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

#include <string>

#include "bx_ref.hpp"

namespace bx {

// One parameter: its name and, for an optional one, the Python text of its
// default (as the text signature shows it).
struct Param {
    const char* name;
    const char* default_text = nullptr;
};

inline constexpr int kMaxParams = 16;

// A function's parameter list, defined once as an array of Param: the names,
// counts and text signature all come from it. Parameters with a default
// follow the required ones.
struct Signature {
    const char* function;  // without "()"
    const Param* params;   // in declaration order
    int n_params;
    int n_required;                 // the first n_required have no default
    PyObject** interned = nullptr;  // filled by intern_signature

    template <int N>
    constexpr Signature(const char* f, const Param (&p)[N])
        : function(f), params(p), n_params(N), n_required(leading_required(p, N)) {
        static_assert(N <= kMaxParams);
    }

    const char* name(int k) const { return params[k].name; }

private:
    static constexpr int leading_required(const Param* p, int n) {
        int k = 0;
        while (k < n && !p[k].default_text) ++k;
        return k;
    }
};

// "f(a, b, c=False)": the text signature that docstrings start with.
std::string text_signature(const Signature& sig);

// Interns the parameter names once (at module initialisation).
bool intern_signature(Signature& sig);

// Fills values[0 .. n_params) with borrowed argument objects, null where a
// parameter is absent. Returns false with TypeError set on a mismatch.
bool match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** values);

}  // namespace bx
