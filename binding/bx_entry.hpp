// A compiled entry defined once, by one table: each row names a parameter,
// gives its default's text (for the text signature) and how its argument is
// converted into the entry's request struct R. The fast-call function
// matches the arguments against the table (bx_args.hpp), converts the
// present ones by name into a default-made R in declaration order (the
// first failure ends the call; a TypeError gets the "argument '{name}': "
// prefix), then runs the entry's body on R. An absent argument leaves R's
// own default, which the row's default text must describe.
//
//   struct R { double cutoff = 0.0; };
//   constexpr bx::Param<R> kParams[] = {
//       {"cutoff", nullptr, [](PyObject* o, R& r) { return bx::to_double(o, r.cutoff); }}};
//   PyObject* body(R& r);
//   bx::Entry<R> kEntry{"f", kParams, body};
//   ... bx::Function{kEntry, doc} in the module's table.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include "bx_args.hpp"
#include "bx_errors.hpp"

namespace bx {

template <class R>
struct Param {
    const char* name;
    const char* default_text;
    bool (*convert)(PyObject*, R&);
};

// A table made of groups of rows, in order (the groups several entries share).
template <class R, std::size_t... N>
constexpr std::array<Param<R>, (N + ...)> rows(const std::array<Param<R>, N>&... groups) {
    std::array<Param<R>, (N + ...)> out{};
    std::size_t k = 0;
    ((std::copy(groups.begin(), groups.end(), out.begin() + k), k += N), ...);
    return out;
}

template <class R>
struct Entry {
    Signature signature;
    const Param<R>* params;
    PyObject* (*body)(R&);

    template <int N>
    constexpr Entry(const char* function, const Param<R> (&p)[N], PyObject* (*b)(R&))
        : signature(function, p), params(p), body(b) {}
    template <std::size_t N>
    constexpr Entry(const char* function, const std::array<Param<R>, N>& p, PyObject* (*b)(R&))
        : signature(function, p), params(p.data()), body(b) {}

    // The fast-call function of the entry.
    template <Entry& E>
    static PyObject* call(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
        return guarded([&]() -> PyObject* {
            PyObject* values[kMaxParams];
            if (!match_arguments(E.signature, argv, nargs, kwnames, values)) return nullptr;
            R request;
            for (int k = 0; k < E.signature.n_params; ++k) {
                if (!values[k]) continue;
                if (!E.params[k].convert(values[k], request)) {
                    prefix_type_error(E.signature.name(k));
                    return nullptr;
                }
            }
            return E.body(request);
        });
    }
};

// Keeps the argument object itself (borrowed for the call).
inline bool to_object(PyObject* o, PyObject*& out) {
    out = o;
    return true;
}

}  // namespace bx
