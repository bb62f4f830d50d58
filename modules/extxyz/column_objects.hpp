// The Python objects of frames joined into columns (used by module _extxyz):
// a dict of NumPy arrays over the core's buffers, no object per frame.
//
//   natoms (F,) int64, cell (F, 3, 3) float64, pbc (F, 3) bool,
//   numbers (N,) int64, positions (N, 3) float64 of the joined frames;
//   info: a list of groups (key, kind, width, frames, values), kind a name
//     of InfoValue::Kind, frames (count,) int64 the joined frames that have
//     the key in this kind and width, values (count, width) (int64, float64
//     or bool; text as uint32 code points (count, text width), 0-padded);
//   arrays: a list of groups (name, type, cols, frames, values), values
//     (rows, cols) float64 (R), int32 (I), bool (L), or uint32 code points
//     (rows * cols, text width) (S), the atoms of those frames in order;
//   layout (F,) int32 and layouts, a list of (info groups, array groups)
//     tuples of group numbers in each frame's order;
//   declined (D,) int64: the input frames left to the line reader.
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
        const auto count = static_cast<int64_t>(col.frames.size());
        const int64_t dims[2] = {count, col.kind == Kind::text ? col.text_width : col.width};
        const int64_t counts[1] = {count};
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
        Ref frames(bx::owned_array(std::move(col.frames), Dtype::int64, 1, counts));
        if (!frames) return nullptr;
        Ref item(Py_BuildValue("(s#sLOO)", col.key.data(), static_cast<Py_ssize_t>(col.key.size()),
                               d::kind_name(col.kind), static_cast<long long>(col.width),
                               frames.get(), array.get()));
        if (!item || PyList_Append(info.get(), item.get()) < 0) return nullptr;
    }
    if (PyDict_SetItemString(out.get(), "info", info.get()) < 0) return nullptr;
    Ref arrays(PyList_New(0));
    if (!arrays) return nullptr;
    for (brellix::ArrayColumn& col : c.arrays) {
        const int64_t dims[2] = {col.rows, col.cols};
        const int64_t counts[1] = {static_cast<int64_t>(col.frames.size())};
        PyObject* values = nullptr;
        switch (col.kind) {
            case brellix::ColumnKind::real:
                values = bx::owned_array(std::move(col.floats), Dtype::float64, 2, dims);
                break;
            case brellix::ColumnKind::integer:
                values = bx::owned_array(std::move(col.ints), Dtype::int32, 2, dims);
                break;
            case brellix::ColumnKind::logical:
                values = bx::owned_array(std::move(col.bools), Dtype::boolean, 2, dims);
                break;
            case brellix::ColumnKind::text: {
                const int64_t text[2] = {col.rows * col.cols, col.text_width};
                values = bx::owned_array(std::move(col.text), Dtype::uint32, 2, text);
            }
        }
        Ref array(values);
        if (!array) return nullptr;
        Ref frames(bx::owned_array(std::move(col.frames), Dtype::int64, 1, counts));
        if (!frames) return nullptr;
        const char type[2] = {brellix::letter_of(col.kind), 0};
        Ref item(Py_BuildValue("(s#sLOO)", col.name.data(),
                               static_cast<Py_ssize_t>(col.name.size()), type,
                               static_cast<long long>(col.cols), frames.get(), array.get()));
        if (!item || PyList_Append(arrays.get(), item.get()) < 0) return nullptr;
    }
    if (PyDict_SetItemString(out.get(), "arrays", arrays.get()) < 0) return nullptr;
    if (!d::set(out.get(), "layout", bx::owned_array(std::move(c.layout), Dtype::int32, 1, f1)))
        return nullptr;
    Ref layouts(PyList_New(static_cast<Py_ssize_t>(c.layouts.size())));
    if (!layouts) return nullptr;
    for (std::size_t k = 0; k < c.layouts.size(); ++k) {
        Ref pair(PyTuple_New(2));
        if (!pair) return nullptr;
        const std::vector<int32_t>* parts[2] = {&c.layouts[k].info, &c.layouts[k].arrays};
        for (Py_ssize_t side = 0; side < 2; ++side) {
            PyObject* ids = PyTuple_New(static_cast<Py_ssize_t>(parts[side]->size()));
            if (!ids) return nullptr;
            PyTuple_SET_ITEM(pair.get(), side, ids);
            for (std::size_t m = 0; m < parts[side]->size(); ++m) {
                PyObject* id = PyLong_FromLong((*parts[side])[m]);
                if (!id) return nullptr;
                PyTuple_SET_ITEM(ids, static_cast<Py_ssize_t>(m), id);
            }
        }
        PyList_SET_ITEM(layouts.get(), static_cast<Py_ssize_t>(k), pair.release());
    }
    if (PyDict_SetItemString(out.get(), "layouts", layouts.get()) < 0) return nullptr;
    const int64_t declined_dims[1] = {static_cast<int64_t>(c.declined.size())};
    brellix::OwnedBuffer<int64_t> declined(c.declined.size());
    std::copy(c.declined.begin(), c.declined.end(), declined.data());
    if (!d::set(out.get(), "declined",
                bx::owned_array(std::move(declined), Dtype::int64, 1, declined_dims)))
        return nullptr;
    return out.release();
}
