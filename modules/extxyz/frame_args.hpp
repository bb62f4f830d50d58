// The frames of `_extxyz.format_frames`, converted from Python objects into
// the core's FrameInput while the interpreter lock is held.
//
// Each item of the frame sequence is
//   * a str: the whole text of the frame, written as it is, or
//   * a tuple (comment, columns):
//       comment  a str (the comment line as it is), or a tuple (cell, info)
//                with cell a 3x3 float64 array and info a dict whose items
//                are written after Properties;
//       columns  a sequence of (name, type, array): type "S" (the symbols,
//                first: uint32 code points, one row an atom), "R"
//                (float64), "I" (int64) or "L" (uint8), each array 2-D.
// An info value that the core cannot write exactly as ASE does (see
// to_info_value) makes the frame's text come from `fallback(index)`, which
// must return a str: the whole frame.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bx_convert.hpp"
#include "bx_errors.hpp"
#include "bx_numpy.hpp"
#include "frame_writer.hpp"

namespace frame_args {

using bx::Ref;

// The NumPy types that info values are told apart by.
struct NumpyTypes {
    Ref ndarray, bool_, integer, float64, float32, float16;

    bool load() {
        Ref np(PyImport_ImportModule("numpy"));
        if (!np) return false;
        Ref* slots[] = {&ndarray, &bool_, &integer, &float64, &float32, &float16};
        const char* names[] = {"ndarray", "bool_", "integer", "float64", "float32", "float16"};
        for (int k = 0; k < 6; ++k) {
            *slots[k] = Ref(PyObject_GetAttrString(np.get(), names[k]));
            if (!*slots[k]) return false;
        }
        return true;
    }
};

// ok: converted; inexpressible: the frame needs the fallback (no error set);
// failed: a Python error is set.
enum class Outcome { ok, inexpressible, failed };

// The UTF-8 of a str; inexpressible for text that has no UTF-8 form.
inline Outcome to_utf8(PyObject* o, std::string& out) {
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &n);
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return Outcome::failed;
        PyErr_Clear();
        return Outcome::inexpressible;
    }
    out.assign(text, static_cast<std::size_t>(n));
    return Outcome::ok;
}

// The UTF-8 of a str that must have one (the encoding error stays set).
inline bool copy_utf8(PyObject* o, std::string& out) {
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &n);
    if (!text) return false;
    out.assign(text, static_cast<std::size_t>(n));
    return true;
}

// A Python int as an int64; inexpressible beyond.
inline Outcome to_integer(PyObject* o, brellix::InfoNumber& out) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return Outcome::failed;
    if (overflow) return Outcome::inexpressible;
    out.kind = brellix::InfoNumber::Kind::integer;
    out.integer = v;
    return Outcome::ok;
}

// One number as ASE's f'{val}' writes it: bool and numpy.bool_ as T/F,
// int and numpy integers in decimal, float and numpy float16/32/64 as the
// repr of their double value (as format() writes NumPy floats).
inline Outcome to_number(PyObject* o, const NumpyTypes& np, brellix::InfoNumber& out) {
    PyTypeObject* type = Py_TYPE(o);
    if (PyBool_Check(o) || type == reinterpret_cast<PyTypeObject*>(np.bool_.get())) {
        const int truth = PyObject_IsTrue(o);
        if (truth < 0) return Outcome::failed;
        out.kind = brellix::InfoNumber::Kind::boolean;
        out.integer = truth;
        return Outcome::ok;
    }
    if (PyLong_CheckExact(o)) return to_integer(o, out);
    if (PyFloat_CheckExact(o) || type == reinterpret_cast<PyTypeObject*>(np.float64.get()) ||
        type == reinterpret_cast<PyTypeObject*>(np.float32.get()) ||
        type == reinterpret_cast<PyTypeObject*>(np.float16.get())) {
        const double v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) return Outcome::failed;
        out.kind = brellix::InfoNumber::Kind::real;
        out.real = v;
        return Outcome::ok;
    }
    const int integer = PyObject_IsInstance(o, np.integer.get());
    if (integer < 0) return Outcome::failed;
    if (integer) {
        Ref index(PyNumber_Index(o));
        return index ? to_integer(index.get(), out) : Outcome::failed;
    }
    return Outcome::inexpressible;
}

inline bool is_three_by_three_key(std::string_view key) {
    return key == "Lattice" || key == "virial" || key == "stress";
}

// A NumPy array of booleans, integers or floats: one dimension, or any
// shape flattened in Fortran order for the 3x3 keys; its items as numbers.
inline Outcome to_array_numbers(PyObject* o, std::string_view key, const NumpyTypes& np,
                                brellix::WrittenValue& out) {
    Ref dtype(PyObject_GetAttrString(o, "dtype"));
    if (!dtype) return Outcome::failed;
    Ref kind(PyObject_GetAttrString(dtype.get(), "kind"));
    if (!kind) return Outcome::failed;
    if (!PyUnicode_Check(kind.get()) || PyUnicode_GetLength(kind.get()) != 1) {
        return Outcome::inexpressible;
    }
    const Py_UCS4 k = PyUnicode_ReadChar(kind.get(), 0);
    if (k != 'b' && k != 'i' && k != 'f') return Outcome::inexpressible;
    Ref flat;
    if (is_three_by_three_key(key)) {
        flat = Ref(PyObject_CallMethod(o, "ravel", "s", "F"));
        if (!flat) return Outcome::failed;
    } else {
        Ref ndim(PyObject_GetAttrString(o, "ndim"));
        if (!ndim) return Outcome::failed;
        const long n = PyLong_AsLong(ndim.get());
        if (n == -1 && PyErr_Occurred()) return Outcome::failed;
        if (n != 1) return Outcome::inexpressible;
        flat = Ref::borrow(o);
    }
    Ref items(PyObject_CallMethod(flat.get(), "tolist", nullptr));
    if (!items) return Outcome::failed;
    if (!PyList_Check(items.get())) return Outcome::inexpressible;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    out.kind = brellix::WrittenValue::Kind::numbers;
    out.numbers.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t j = 0; j < n; ++j) {
        // tolist() gives Python bools, ints and floats for these kinds
        // (float128 items stay NumPy scalars and are refused).
        PyObject* item = PyList_GET_ITEM(items.get(), j);
        if (!PyBool_Check(item) && !PyLong_CheckExact(item) && !PyFloat_CheckExact(item))
            return Outcome::inexpressible;
        const Outcome r = to_number(item, np, out.numbers[static_cast<std::size_t>(j)]);
        if (r != Outcome::ok) return r;
    }
    return Outcome::ok;
}

// An info value as ASE's key_val_dict_to_str writes it: None, a str, a
// number, or an array of numbers (to_array_numbers). Anything else (what
// ASE writes as JSON, str subclasses, 0-d arrays, ...) is inexpressible.
inline Outcome to_info_value(PyObject* o, std::string_view key, const NumpyTypes& np,
                             brellix::WrittenValue& out) {
    if (o == Py_None) {
        out.kind = brellix::WrittenValue::Kind::none;
        return Outcome::ok;
    }
    if (PyUnicode_CheckExact(o)) {
        out.kind = brellix::WrittenValue::Kind::text;
        return to_utf8(o, out.text);
    }
    const int array = PyObject_IsInstance(o, np.ndarray.get());
    if (array < 0) return Outcome::failed;
    if (array) return to_array_numbers(o, key, np, out);
    out.kind = brellix::WrittenValue::Kind::numbers;
    out.numbers.resize(1);
    return to_number(o, np, out.numbers[0]);
}

inline Outcome to_info(PyObject* dict, const NumpyTypes& np,
                       std::vector<brellix::WrittenItem>& out) {
    if (!PyDict_CheckExact(dict)) {
        PyErr_SetString(PyExc_TypeError, "info must be a dict");
        return Outcome::failed;
    }
    out.resize(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    std::size_t k = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (k >= out.size()) return Outcome::inexpressible;  // changed meanwhile
        if (!PyUnicode_CheckExact(key)) return Outcome::inexpressible;
        Ref held_key = Ref::borrow(key), held_value = Ref::borrow(value);
        brellix::WrittenItem& item = out[k++];
        Outcome r = to_utf8(key, item.key);
        if (r == Outcome::ok) r = to_info_value(value, item.key, np, item.value);
        if (r != Outcome::ok) return r;
    }
    if (k != out.size()) return Outcome::inexpressible;
    return brellix::info_keeps_ends(out) ? Outcome::ok : Outcome::inexpressible;
}

inline bool fail_type(const char* message) {
    PyErr_SetString(PyExc_TypeError, message);
    return false;
}

inline bool to_column(PyObject* o, brellix::FrameInput& frame) {
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 3)
        return fail_type("a column must be a tuple (name, type, array)");
    PyObject* name = PyTuple_GET_ITEM(o, 0);
    PyObject* type = PyTuple_GET_ITEM(o, 1);
    if (!PyUnicode_Check(name) || !PyUnicode_Check(type) || PyUnicode_GetLength(type) != 1)
        return fail_type("a column's name and type must be str");
    const Py_UCS4 t = PyUnicode_ReadChar(type, 0);
    // The arrays the writer takes, by column kind (column_types.hpp).
    static constexpr struct {
        brellix::ColumnKind kind;
        bx::Dtype dtype;
        const char* expected;
    } kTypes[] = {{brellix::ColumnKind::real, bx::Dtype::float64, "numpy.ndarray[float64, ndim=2]"},
                  {brellix::ColumnKind::integer, bx::Dtype::int64, "numpy.ndarray[int64, ndim=2]"},
                  {brellix::ColumnKind::logical, bx::Dtype::uint8, "numpy.ndarray[uint8, ndim=2]"},
                  {brellix::ColumnKind::text, bx::Dtype::uint32, "numpy.ndarray[uint32, ndim=2]"}};
    for (const auto& known : kTypes) {
        if (static_cast<Py_UCS4>(brellix::letter_of(known.kind)) != t) continue;
        brellix::AtomColumn column;
        column.kind = known.kind;
        int64_t shape[2], strides[2];
        if (!bx::to_array_view(PyTuple_GET_ITEM(o, 2), known.dtype, 2, known.expected, &column.data,
                               shape, strides))
            return false;
        column.rows = shape[0];
        column.cols = shape[1];
        column.row_stride = strides[0];
        column.col_stride = strides[1];
        brellix::PropertySpec property;
        if (!copy_utf8(name, property.name)) return false;
        property.kind = known.kind;
        property.ncols = known.kind == brellix::ColumnKind::text ? 1 : column.cols;
        frame.comment.properties.push_back(std::move(property));
        frame.columns.push_back(column);
        return true;
    }
    PyErr_SetString(PyExc_ValueError, "a column's type must be 'S', 'R', 'I' or 'L'");
    return false;
}

// Frame `index` of the sequence into `frame`; `keep` holds the objects whose
// memory the frame borrows.
inline bool to_frame(PyObject* item, Py_ssize_t index, PyObject* fallback, const NumpyTypes& np,
                     brellix::FrameInput& frame, std::vector<Ref>& keep) {
    if (PyUnicode_Check(item)) {
        frame.verbatim = true;
        return copy_utf8(item, frame.text);
    }
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2)
        return fail_type("a frame must be a str or a tuple (comment, columns)");
    Ref columns(PySequence_Tuple(PyTuple_GET_ITEM(item, 1)));
    if (!columns) return false;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(columns.get()); ++k)
        if (!to_column(PyTuple_GET_ITEM(columns.get(), k), frame)) return false;
    if (frame.columns.empty()) return fail_type("a frame needs its symbols column");
    frame.natoms = frame.columns.front().rows;
    keep.push_back(std::move(columns));

    PyObject* comment = PyTuple_GET_ITEM(item, 0);
    if (PyUnicode_Check(comment)) {
        frame.comment_ready = true;
        return copy_utf8(comment, frame.text);
    }
    if (!PyTuple_Check(comment) || PyTuple_GET_SIZE(comment) != 2)
        return fail_type("a comment must be a str or a tuple (cell, info)");
    brellix::View2D<double> cell;
    if (!bx::to_matrix<double, bx::Dtype::float64>(PyTuple_GET_ITEM(comment, 0), cell))
        return false;
    if (cell.rows != 3 || cell.cols != 3) {
        PyErr_SetString(PyExc_ValueError, "cell must be 3x3");
        return false;
    }
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) frame.comment.cell[3 * r + c] = cell(r, c);
    const Outcome r = to_info(PyTuple_GET_ITEM(comment, 1), np, frame.comment.info);
    if (r == Outcome::failed) return false;
    if (r == Outcome::ok) return true;

    // The whole frame as the fallback writes it.
    if (fallback == Py_None) {
        PyErr_Format(PyExc_ValueError, "frame %zd: info that cannot be written exactly", index);
        return false;
    }
    Ref number(PyLong_FromSsize_t(index));
    if (!number) return false;
    Ref text(PyObject_CallOneArg(fallback, number.get()));
    if (!text) return false;
    if (!PyUnicode_Check(text.get())) return fail_type("fallback must return a str");
    brellix::FrameInput replaced;
    replaced.verbatim = true;
    if (!copy_utf8(text.get(), replaced.text)) return false;
    frame = std::move(replaced);
    return true;
}

}  // namespace frame_args
