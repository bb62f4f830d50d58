/*
 * Sorts the arguments of a fast call into one slot per parameter and words the TypeError when they
 * do not fit. intern_signature has to succeed before a call with keywords, since find_parameter
 * reads the interned names without checking for null. match_arguments then places positional
 * arguments, adds keywords and last looks for gaps; the slots hold borrowed objects and conversion
 * is left to the caller.
 */
#include "bx_args.hpp"

#include <string>

namespace bx {

std::string text_signature(const Signature& sig) {
    std::string text = std::string(sig.function) + "(";
    for (int k = 0; k < sig.n_params; ++k) {
        if (k > 0) text += ", ";
        text += sig.name(k);
        if (sig.defaults[k]) text += std::string("=") + sig.defaults[k];
    }
    return text + ")";
}

bool intern_signature(Signature& sig) {
    if (sig.interned) return true;
    // The nothrow form lets a failed allocation be reported as a Python error and a false result.
    PyObject** names = new (std::nothrow) PyObject*[sig.n_params];
    if (!names) {
        PyErr_NoMemory();
        return false;
    }
    for (int k = 0; k < sig.n_params; ++k) {
        names[k] = PyUnicode_InternFromString(sig.name(k));
        if (!names[k]) {
            // Releases the names made so far. sig.interned is set only after the loop succeeds, so
            // it is still null here and a later call can try again.
            for (int m = 0; m < k; ++m) Py_DECREF(names[m]);
            delete[] names;
            return false;
        }
    }
    sig.interned = names;  // kept for the life of the process
    return true;
}

namespace {

int find_parameter(const Signature& sig, PyObject* name) {
    for (int k = 0; k < sig.n_params; ++k)
        if (sig.interned[k] == name) return k;
    for (int k = 0; k < sig.n_params; ++k)
        if (PyUnicode_Compare(sig.interned[k], name) == 0) return k;
    // PyUnicode_Compare returns -1 both for "less" and for failure, so a pending error is dropped
    // before the name is reported as unknown.
    if (PyErr_Occurred()) PyErr_Clear();
    return -1;
}

}  // namespace

bool match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** values) {
    if (nargs > sig.n_params) {
        const char* verb = nargs == 1 ? "was" : "were";
        if (sig.n_required == sig.n_params) {
            PyErr_Format(PyExc_TypeError, "%s() takes %d positional arguments but %zd %s given",
                         sig.function, sig.n_params, nargs, verb);
        } else {
            PyErr_Format(PyExc_TypeError,
                         "%s() takes from %d to %d positional arguments but %zd %s given",
                         sig.function, sig.n_required, sig.n_params, nargs, verb);
        }
        return false;
    }
    // Clears the slots past the positional ones; the duplicate and missing checks below rely on
    // null meaning absent.
    for (int k = 0; k < sig.n_params; ++k) values[k] = k < nargs ? args[k] : nullptr;

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t m = 0; m < nkw; ++m) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, m);
        const int k = find_parameter(sig, name);
        if (k < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         sig.function, name);
            return false;
        }
        // A filled slot means that the parameter was already given by position or by an earlier
        // keyword, as in f(1, a=2) when a comes first.
        if (values[k]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'",
                         sig.function, name);
            return false;
        }
        // Keyword values follow the positional ones in the same array, in the order of kwnames.
        values[k] = args[nargs + m];
    }

    int missing = 0;
    for (int k = 0; k < sig.n_required; ++k) missing += values[k] ? 0 : 1;
    if (missing == 0) return true;
    std::string names;
    int listed = 0;
    for (int k = 0; k < sig.n_required; ++k) {
        if (values[k]) continue;
        if (listed > 0) {
            // Two names are joined as 'a' and 'b'. With three, the second gets a plain comma and
            // the third, where listed is 2, gets the comma with "and".
            if (missing == 2) names += " and ";
            else if (listed == missing - 1) names += ", and ";
            else names += ", ";
        }
        names += "'";
        names += sig.name(k);
        names += "'";
        ++listed;
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %d required positional %s: %s", sig.function,
                 missing, missing == 1 ? "argument" : "arguments", names.c_str());
    return false;
}

}  // namespace bx
