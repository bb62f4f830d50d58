// The Python objects of frames joined into columns (used by module _extxyz):
// a dict of NumPy arrays over the core's buffers, no object per frame.
//
//   natoms (F,) int64, cell (F, 3, 3) float64, pbc (F, 3) bool,
//   numbers (N,) int64, positions (N, 3) float64;
//   info: a list of (key, kind, width, values, present), kind a name of
//     InfoValue::Kind, values (F,) or (F, width) (int64, float64 or bool;
//     text as uint32 code points (F, text width), 0-padded), present (F,)
//     bool;
//   arrays: a list of (name, type, cols, values), values (N, cols) float64
//     (R), int32 (I), bool (L), or uint32 code points (N * cols, text
//     width) (S);
//   stop, stop_key, stop_reason: the first frame the columns could not
//     hold (-1 for none) and why (frame_columns.hpp).
#pragma once

#include "bx_errors.hpp"
#include "bx_numpy.hpp"
#include "frame_columns.hpp"

namespace column_objects_detail {

inline const char* kind_name(brellix::InfoValue::Kind k) {
    using Kind = brellix::InfoValue::Kind;
    switch (k) {
        case Kind::text: return "text";
        case Kind::boolean: return "boolean";
        case Kind::bool_list: return "bool_list";
        case Kind::int_scalar: return "int_scalar";
        case Kind::float_scalar: return "float_scalar";
        case Kind::int_array: return "int_array";
        case Kind::float_array: return "float_array";
        case Kind::int_matrix: return "int_matrix";
        case Kind::float_matrix: return "float_matrix";
    }
    return "text";
}

inline bool set(PyObject* dict, const char* key, PyObject* value) {
    bx::Ref owned(value);
    return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

}  // namespace column_objects_detail

// New reference to the dict, or null with an error set.
inline PyObject* column_objects(brellix::FrameColumns& c) {
    namespace d = column_objects_detail;
    using bx::Dtype;
    using bx::Ref;
    Ref out(PyDict_New());
    if (!out) return nullptr;
    const int64_t F = c.frames, N = c.atoms;
    const int64_t f1[1] = {F}, f33[3] = {F, 3, 3}, f3[2] = {F, 3}, n1[1] = {N}, n3[2] = {N, 3};
    if (!d::set(out.get(), "natoms", bx::owned_array(std::move(c.natoms), Dtype::int64, 1, f1)) ||
        !d::set(out.get(), "cell", bx::owned_array(std::move(c.cell), Dtype::float64, 3, f33)) ||
        !d::set(out.get(), "pbc", bx::owned_array(std::move(c.pbc), Dtype::boolean, 2, f3)) ||
        !d::set(out.get(), "numbers", bx::owned_array(std::move(c.numbers), Dtype::int64, 1, n1)) ||
        !d::set(out.get(), "positions",
                bx::owned_array(std::move(c.positions), Dtype::float64, 2, n3)))
        return nullptr;
    Ref info(PyList_New(0));
    if (!info) return nullptr;
    for (brellix::InfoColumn& col : c.info) {
        using Kind = brellix::InfoValue::Kind;
        const int64_t dims[2] = {F, col.kind == Kind::text ? col.text_width : col.width};
        PyObject* values;
        if (col.kind == Kind::int_scalar || col.kind == Kind::int_array ||
            col.kind == Kind::int_matrix)
            values = bx::owned_array(std::move(col.ints), Dtype::int64, 2, dims);
        else if (col.kind == Kind::float_scalar || col.kind == Kind::float_array ||
                 col.kind == Kind::float_matrix)
            values = bx::owned_array(std::move(col.floats), Dtype::float64, 2, dims);
        else if (col.kind == Kind::boolean || col.kind == Kind::bool_list)
            values = bx::owned_array(std::move(col.bools), Dtype::boolean, 2, dims);
        else values = bx::owned_array(std::move(col.text), Dtype::uint32, 2, dims);
        Ref array(values);
        if (!array) return nullptr;
        Ref present(bx::owned_array(std::move(col.present), Dtype::boolean, 1, f1));
        if (!present) return nullptr;
        Ref item(Py_BuildValue("(s#sLOO)", col.key.data(), static_cast<Py_ssize_t>(col.key.size()),
                               d::kind_name(col.kind), static_cast<long long>(col.width),
                               array.get(), present.get()));
        if (!item || PyList_Append(info.get(), item.get()) < 0) return nullptr;
    }
    if (PyDict_SetItemString(out.get(), "info", info.get()) < 0) return nullptr;
    Ref arrays(PyList_New(0));
    if (!arrays) return nullptr;
    for (brellix::ArrayColumn& col : c.arrays) {
        const int64_t dims[2] = {N, col.cols};
        PyObject* values;
        switch (col.type) {
            case 'R':
                values = bx::owned_array(std::move(col.floats), Dtype::float64, 2, dims);
                break;
            case 'I': values = bx::owned_array(std::move(col.ints), Dtype::int32, 2, dims); break;
            case 'L':
                values = bx::owned_array(std::move(col.bools), Dtype::boolean, 2, dims);
                break;
            default: {
                const int64_t text[2] = {N * col.cols, col.text_width};
                values = bx::owned_array(std::move(col.text), Dtype::uint32, 2, text);
            }
        }
        Ref array(values);
        if (!array) return nullptr;
        const char type[2] = {col.type, 0};
        Ref item(Py_BuildValue("(s#sLO)", col.name.data(), static_cast<Py_ssize_t>(col.name.size()),
                               type, static_cast<long long>(col.cols), array.get()));
        if (!item || PyList_Append(arrays.get(), item.get()) < 0) return nullptr;
    }
    if (PyDict_SetItemString(out.get(), "arrays", arrays.get()) < 0) return nullptr;
    if (!d::set(out.get(), "stop", PyLong_FromLongLong(c.stop)) ||
        !d::set(out.get(), "stop_key",
                PyUnicode_FromStringAndSize(c.stop_key.data(),
                                            static_cast<Py_ssize_t>(c.stop_key.size()))) ||
        !d::set(out.get(), "stop_reason",
                PyUnicode_FromStringAndSize(c.stop_reason.data(),
                                            static_cast<Py_ssize_t>(c.stop_reason.size()))))
        return nullptr;
    return out.release();
}
