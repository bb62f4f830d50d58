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

#include <array>
#include <cstddef>
#include <string>

#include "bx_ref.hpp"

namespace bx {

inline constexpr int kMaxParams = 16;

// A function's parameter list: names, counts and text signature all come
// from one table of parameters (any struct with `name` and `default_text`,
// the text of an optional parameter's default as the text signature shows
// it; parameters with a default follow the required ones).
struct Signature {
    const char* function;  // without "()"
    int n_params = 0;
    int n_required = 0;  // the first n_required have no default
    const char* names[kMaxParams] = {};
    const char* defaults[kMaxParams] = {};
    PyObject** interned = nullptr;  // filled by intern_signature

    template <class P, int N>
    constexpr Signature(const char* f, const P (&p)[N]) : function(f), n_params(N) {
        static_assert(N <= kMaxParams);
        for (int k = 0; k < N; ++k) {
            names[k] = p[k].name;
            defaults[k] = p[k].default_text;
        }
        while (n_required < N && !defaults[n_required]) ++n_required;
    }

    template <class P, std::size_t N>
    constexpr Signature(const char* f, const std::array<P, N>& p)
        : function(f), n_params(static_cast<int>(N)) {
        static_assert(N <= kMaxParams);
        for (std::size_t k = 0; k < N; ++k) {
            names[k] = p[k].name;
            defaults[k] = p[k].default_text;
        }
        while (n_required < n_params && !defaults[n_required]) ++n_required;
    }

    const char* name(int k) const { return names[k]; }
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
