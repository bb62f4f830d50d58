/*
 * Converts Python argument objects into native values and leaves a Python error pending on
 * failure. The list converters share one path: check_list_source refuses unsuitable objects,
 * length_hint sizes the storage, and for_each_item feeds each item to a lambda that checks and
 * appends it. Several C API calls return a value that may be either a result or a failure, so the
 * pending error decides, and no stale error may be left behind on the way. After a failure the
 * output can be partly filled and should not be used.
 */
#include "bx_convert.hpp"

#include <cstring>

#include "bx_errors.hpp"

namespace bx {

namespace {

// Compares type names, which needs no NumPy headers. NumPy releases differ in which of the two
// spellings they use.
bool is_numpy_bool_scalar(PyObject* o) {
    const char* name = Py_TYPE(o)->tp_name;
    return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

void cannot_convert(PyObject* o, const char* expected) {
    Ref qualname(PyType_GetQualName(Py_TYPE(o)));
    // The error from the failed name lookup stays pending, so the caller still returns false with
    // an exception set.
    if (!qualname) return;
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", qualname.get(),
                 expected);
}

// The common gate of the list kinds: a sequence, but not a str.
bool check_list_source(PyObject* o) {
    // Has to come first: a str is itself a sequence and would otherwise be taken apart character
    // by character.
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be extracted into a list");
        return false;
    }
    if (!PySequence_Check(o)) {
        cannot_convert(o, "Sequence");
        return false;
    }
    return true;
}

// Length as a capacity hint only: a failing length query is ignored.
Py_ssize_t length_hint(PyObject* o) {
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0) {
        // An error left pending would make the final check in for_each_item report a failure
        // although all items were converted.
        PyErr_Clear();
        return 0;
    }
    return n;
}

// Iterates `o` once, calling item(obj) -> bool for every item.
template <class Item>
bool for_each_item(PyObject* o, Item item) {
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        // Same items in the same order as the iterator protocol gives. The
        // size is read again each step: converting an item can run Python
        // code that shrinks the list.
        for (Py_ssize_t k = 0; k < Py_SIZE(o); ++k) {
            // Holding a reference keeps the item alive even if its conversion runs code that
            // removes it from the list.
            Ref it = Ref::borrow(PySequence_Fast_GET_ITEM(o, k));
            if (!item(it.get())) return false;
        }
        return true;
    }
    Ref iter(PyObject_GetIter(o));
    if (!iter) return false;
    while (PyObject* raw = PyIter_Next(iter.get())) {
        Ref it(raw);
        if (!item(it.get())) return false;
    }
    // PyIter_Next returns null both at the end and on an error, and only the pending exception
    // tells them apart.
    return !PyErr_Occurred();
}

}  // namespace

bool to_bool(PyObject* o, bool& out) {
    // Python has just two bool objects, so identity is enough. The integers 0 and 1 are refused.
    if (o == Py_True || o == Py_False) {
        out = o == Py_True;
        return true;
    }
    if (is_numpy_bool_scalar(o)) {
        const int t = PyObject_IsTrue(o);
        if (t < 0) return false;
        out = t != 0;
        return true;
    }
    cannot_convert(o, "PyBool");
    return false;
}

bool to_double(PyObject* o, double& out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    const double v = PyFloat_AsDouble(o);
    // -1.0 is also a valid value, so it counts as a failure only together with a pending error.
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_size(PyObject* o, uint64_t& out) {
    // Takes integers and objects with __index__ but refuses floats, so 3.0 is a TypeError and is
    // not truncated.
    Ref index(PyNumber_Index(o));
    if (!index) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_thread_count(PyObject* o, uint64_t& out) {
    if (!to_size(o, out)) return false;
    // The value is already stored when this test fails, so out then holds the refused number.
    if (out >= 1 && out <= 4096) return true;
    PyErr_SetString(PyExc_ValueError, "n_threads must be from 1 to 4096");
    return false;
}

bool to_str(PyObject* o, std::string_view& out) {
    if (!PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "expected str, got '%s'", Py_TYPE(o)->tp_name);
        return false;
    }
    Py_ssize_t n = 0;
    // The UTF-8 text is cached inside the str object, so nothing is copied here. A str with lone
    // surrogates cannot be encoded and fails.
    const char* text = PyUnicode_AsUTF8AndSize(o, &n);
    if (!text) return false;
    out = std::string_view(text, static_cast<std::size_t>(n));
    return true;
}

bool to_bool3(PyObject* o, bool out[3]) {
    if (!PySequence_Check(o)) {
        cannot_convert(o, "Sequence");
        return false;
    }
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return false;
    if (n != 3) {
        PyErr_Format(PyExc_ValueError, "expected a sequence of length 3 (got %zd)", n);
        return false;
    }
    for (Py_ssize_t k = 0; k < 3; ++k) {
        Ref item(PySequence_GetItem(o, k));
        // A str of length three passes the sequence check but fails here, as its characters are
        // not booleans.
        if (!item || !to_bool(item.get(), out[k])) return false;
    }
    return true;
}

bool to_int64_list(PyObject* o, std::vector<int64_t>& out) {
    if (!check_list_source(o)) return false;
    out.clear();
    out.reserve(static_cast<std::size_t>(length_hint(o)));
    return for_each_item(o, [&](PyObject* item) {
        // Like to_size this refuses floats; integers outside the signed 64-bit range give an
        // OverflowError.
        const long long v = PyLong_AsLongLong(item);
        if (v == -1 && PyErr_Occurred()) return false;
        out.push_back(v);
        return true;
    });
}

bool to_double_list(PyObject* o, std::vector<double>& out) {
    if (!check_list_source(o)) return false;
    out.clear();
    out.reserve(static_cast<std::size_t>(length_hint(o)));
    return for_each_item(o, [&](PyObject* item) {
        double v;
        if (!to_double(item, v)) return false;
        out.push_back(v);
        return true;
    });
}

bool to_byte_list(PyObject* o, std::vector<unsigned char>& out) {
    // bytes and bytearray already hold values from 0 to 255, so they are copied whole without the
    // check on each item.
    if (PyBytes_Check(o)) {
        const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(o));
        out.assign(p, p + PyBytes_GET_SIZE(o));
        return true;
    }
    if (PyByteArray_Check(o)) {
        const auto* p = reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(o));
        out.assign(p, p + PyByteArray_GET_SIZE(o));
        return true;
    }
    if (!check_list_source(o)) return false;
    out.clear();
    out.reserve(static_cast<std::size_t>(length_hint(o)));
    return for_each_item(o, [&](PyObject* item) {
        const long v = PyLong_AsLong(item);
        if (v == -1 && PyErr_Occurred()) return false;
        // A genuine -1 gets past the error test above and is refused here, as is 256.
        if (v < 0 || v > 255) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            return false;
        }
        out.push_back(static_cast<unsigned char>(v));
        return true;
    });
}

bool to_text_list(PyObject* o, TextList& out) {
    if (!check_list_source(o)) return false;
    out.text.clear();
    out.offsets.assign(1, 0);
    // One more than the item count, for the leading zero. An empty sequence leaves just that zero,
    // and size() is then 0.
    out.offsets.reserve(static_cast<std::size_t>(length_hint(o)) + 1);
    return for_each_item(o, [&](PyObject* item) {
        if (!PyUnicode_Check(item)) {
            cannot_convert(item, "str");
            return false;
        }
        Py_ssize_t n = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item, &n);
        if (!utf8) return false;
        out.text.append(utf8, static_cast<std::size_t>(n));
        // Stores the end of this item, which is also the start of the next. The items "ab", "" and
        // "c" give the text "abc" with offsets 0, 2, 2, 3, so an empty item shows as two equal
        // offsets.
        out.offsets.push_back(out.text.size());
        return true;
    });
}

}  // namespace bx
