// The Python objects of parsed extended XYZ frames (used by module _extxyz).
//
// frame_objects(frame) gives (info, numbers, positions, arrays, cell, pbc):
//   info       the comment line's keys, typed as ASE's key_val_str_to_dict
//              types them (numpy.int64 / numpy.float64 scalars, 1-D arrays,
//              3x3 arrays for Lattice, virial, stress, bool, list of bool,
//              str), without Properties, Lattice and pbc;
//   numbers    int64 atomic numbers; positions (N, 3) float64;
//   arrays     the other properties by ASE name (charge -> charges),
//              in file order: R float64, I int32, L bool, S object (str),
//              shape (N,) for one column, else (N, cols);
//   cell       Lattice transposed, as float64 (3, 3), else zeros;
//   pbc        bool (3,): the pbc value, else true with a Lattice, else
//              false (ASE's defaults).
// It returns None (no error) where the frame must go to the line reader
// after all: a pbc value that is not one or three booleans, or a string
// column that is not valid UTF-8.
#pragma once

#include <string_view>

#include "bx_errors.hpp"
#include "bx_numpy.hpp"
#include "frame_reader.hpp"

namespace frame_objects_detail {

using brellix::InfoValue;
using bx::Dtype;
using bx::Ref;

template <class T>
PyObject* vector_array(const std::vector<T>& values, Dtype dtype, int ndim, const int64_t* dims) {
    brellix::OwnedBuffer<T> buffer(values.size());
    if (!values.empty()) std::memcpy(buffer.data(), values.data(), values.size() * sizeof(T));
    return bx::owned_array(std::move(buffer), dtype, ndim, dims);
}

inline PyObject* bool_object(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

inline PyObject* value_object(const InfoValue& v) {
    using Kind = InfoValue::Kind;
    const int64_t n = static_cast<int64_t>(v.kind == Kind::int_array     ? v.ints.size()
                                           : v.kind == Kind::float_array ? v.floats.size()
                                                                         : 0);
    static constexpr int64_t kMatrix[2] = {3, 3};
    switch (v.kind) {
        case Kind::text:
            return PyUnicode_FromStringAndSize(v.text.data(),
                                               static_cast<Py_ssize_t>(v.text.size()));
        case Kind::boolean: return bool_object(v.bools[0]);
        case Kind::bool_list: {
            Ref list(PyList_New(static_cast<Py_ssize_t>(v.bools.size())));
            if (!list) return nullptr;
            for (std::size_t k = 0; k < v.bools.size(); ++k)
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), bool_object(v.bools[k]));
            return list.release();
        }
        case Kind::int_scalar: return bx::numpy_scalar(Dtype::int64, &v.ints[0]);
        case Kind::float_scalar: return bx::numpy_scalar(Dtype::float64, &v.floats[0]);
        case Kind::int_array: return vector_array(v.ints, Dtype::int64, 1, &n);
        case Kind::float_array: return vector_array(v.floats, Dtype::float64, 1, &n);
        case Kind::int_matrix: return vector_array(v.ints, Dtype::int64, 2, kMatrix);
        case Kind::float_matrix: return vector_array(v.floats, Dtype::float64, 2, kMatrix);
    }
    return nullptr;
}

// Lattice transposed: element (r, c) of the cell is element (c, r) of the
// matrix, whatever its number type.
inline PyObject* cell_object(const InfoValue& lattice) {
    brellix::OwnedBuffer<double> cell(9);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            cell[r * 3 + c] = lattice.kind == InfoValue::Kind::int_matrix
                                  ? static_cast<double>(lattice.ints[c * 3 + r])
                                  : lattice.floats[c * 3 + r];
    static constexpr int64_t kDims[2] = {3, 3};
    return bx::owned_array(std::move(cell), Dtype::float64, 2, kDims);
}

inline PyObject* zero_cell() {
    static constexpr int64_t kDims[2] = {3, 3};
    return bx::owned_array(brellix::OwnedBuffer<double>(9, true), Dtype::float64, 2, kDims);
}

inline const char* ase_name(const std::string& name) {
    if (name == "pos") return "positions";
    if (name == "species") return "symbols";
    if (name == "charge") return "charges";
    return nullptr;
}

// A property column as an array; Py_None (a new reference) when a string
// is not valid UTF-8.
inline PyObject* column_object(brellix::PropertyColumn& c, int64_t natoms) {
    const int64_t dims[2] = {natoms, c.cols};
    const int ndim = c.cols == 1 ? 1 : 2;
    switch (c.kind) {
        case brellix::ColumnKind::real:
            return bx::owned_array(std::move(c.floats), Dtype::float64, ndim, dims);
        case brellix::ColumnKind::integer:
            return bx::owned_array(std::move(c.ints), Dtype::int32, ndim, dims);
        case brellix::ColumnKind::logical:
            return bx::owned_array(std::move(c.bools), Dtype::boolean, ndim, dims);
        case brellix::ColumnKind::text: break;
    }
    Ref array(bx::object_array(ndim, dims));
    if (!array) return nullptr;
    PyObject** slots = bx::object_slots(array.get());
    for (std::size_t k = 0; k < c.strs.size(); ++k) {
        PyObject* s = PyUnicode_DecodeUTF8(c.strs[k].data(),
                                           static_cast<Py_ssize_t>(c.strs[k].size()), "strict");
        if (!s) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;
            PyErr_Clear();
            return Py_NewRef(Py_None);
        }
        PyObject* old = slots[k];
        slots[k] = s;
        Py_XDECREF(old);
    }
    return array.release();
}

}  // namespace frame_objects_detail

// New reference: the frame's tuple, Py_None, or null with an error set.
inline PyObject* frame_objects(brellix::ParsedFrame& frame) {
    namespace d = frame_objects_detail;
    using bx::Ref;
    if (!frame.ok) return Py_NewRef(Py_None);
    Ref info(PyDict_New());
    if (!info) return nullptr;
    const brellix::InfoValue* lattice = nullptr;
    const brellix::InfoValue* pbc_value = nullptr;
    for (const brellix::InfoItem& item : frame.info) {
        Ref key(
            PyUnicode_FromStringAndSize(item.key.data(), static_cast<Py_ssize_t>(item.key.size())));
        if (!key) return nullptr;
        Ref value(d::value_object(item.value));
        if (!value || PyDict_SetItem(info.get(), key.get(), value.get()) < 0) return nullptr;
        if (item.key == "Lattice") lattice = &item.value;
        if (item.key == "pbc") pbc_value = &item.value;
    }
    brellix::OwnedBuffer<uint8_t> periodic(3);
    for (int k = 0; k < 3; ++k) periodic[k] = lattice != nullptr;
    if (pbc_value) {
        const bool one = pbc_value->kind == brellix::InfoValue::Kind::boolean;
        const bool three = pbc_value->kind == brellix::InfoValue::Kind::bool_list &&
                           pbc_value->bools.size() == 3;
        if (!one && !three) return Py_NewRef(Py_None);
        for (int k = 0; k < 3; ++k) periodic[k] = pbc_value->bools[one ? 0 : k];
    }
    const int64_t three = 3;
    Ref pbc(bx::owned_array(std::move(periodic), bx::Dtype::boolean, 1, &three));
    if (!pbc) return nullptr;
    Ref cell(lattice ? d::cell_object(*lattice) : d::zero_cell());
    if (!cell) return nullptr;
    for (const char* popped : {"Properties", "Lattice", "pbc"}) {
        if (PyDict_GetItemString(info.get(), popped) &&
            PyDict_DelItemString(info.get(), popped) < 0)
            return nullptr;
    }
    const int64_t n = frame.natoms;
    Ref numbers(bx::owned_array(std::move(frame.numbers), bx::Dtype::int64, 1, &n));
    if (!numbers) return nullptr;
    Ref positions = Ref::borrow(Py_None);
    Ref arrays(PyDict_New());
    if (!arrays) return nullptr;
    for (brellix::PropertyColumn& c : frame.columns) {
        if (c.species) continue;
        Ref array(d::column_object(c, n));
        if (!array) return nullptr;
        if (array.get() == Py_None) return array.release();
        if (c.name == "pos") {
            positions = std::move(array);
            continue;
        }
        const char* renamed = d::ase_name(c.name);
        Ref key(renamed ? PyUnicode_FromString(renamed)
                        : PyUnicode_FromStringAndSize(c.name.data(),
                                                      static_cast<Py_ssize_t>(c.name.size())));
        if (!key || PyDict_SetItem(arrays.get(), key.get(), array.get()) < 0) return nullptr;
    }
    return PyTuple_Pack(6, info.get(), numbers.get(), positions.get(), arrays.get(), cell.get(),
                        pbc.get());
}
