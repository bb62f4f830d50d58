// NumPy through its C API, looked up lazily: the first call that handles an
// array imports numpy, reads its major version with numpy.lib.NumpyVersion
// and takes the `_ARRAY_API` capsule from numpy._core.multiarray (NumPy 2)
// or numpy.core.multiarray (NumPy 1). Built against NumPy 2 headers with a
// 1.25 feature target, so one binary runs on NumPy 1.26 and 2.x.
//
// Input arrays are borrowed: checked for exact ndim and an element type that
// NumPy judges equivalent in native byte order, then read in place through
// their strides (never cast or copied). Output arrays take over an
// OwnedBuffer: NumPy does not own the data (OWNDATA is false); a capsule
// holding the buffer is the array's base and frees it with the last view.
#pragma once

#include <cstdint>

#include "bx_ref.hpp"
#include "owned_buffer.hpp"
#include "strided_view.hpp"

namespace bx {

enum class Dtype { float64, int64, uint32, uint8, int32, boolean };

bool ensure_numpy();

// "'{type}' object cannot be converted to '{expected}'" on mismatch.
bool to_array_view(PyObject* o, Dtype dtype, int ndim, const char* expected, const char** data,
                   int64_t* shape, int64_t* strides);

template <class T>
bool to_view2d(PyObject* o, Dtype dtype, const char* expected, brellix::View2D<T>& v) {
    int64_t shape[2], strides[2];
    if (!to_array_view(o, dtype, 2, expected, &v.data, shape, strides)) return false;
    v.rows = shape[0];
    v.cols = shape[1];
    v.row_stride = strides[0];
    v.col_stride = strides[1];
    return true;
}

template <class T>
bool to_view1d(PyObject* o, Dtype dtype, const char* expected, brellix::View1D<T>& v) {
    int64_t shape[1], strides[1];
    if (!to_array_view(o, dtype, 1, expected, &v.data, shape, strides)) return false;
    v.size = shape[0];
    v.stride = strides[0];
    return true;
}

// A two-dimensional array of element type D, named in messages as
// "numpy.ndarray[<type>, ndim=2]".
template <class T, Dtype D>
bool to_matrix(PyObject* o, brellix::View2D<T>& v) {
    static constexpr const char* kNames[] = {
        "numpy.ndarray[float64, ndim=2]", "numpy.ndarray[int64, ndim=2]",
        "numpy.ndarray[uint32, ndim=2]",  "numpy.ndarray[uint8, ndim=2]",
        "numpy.ndarray[int32, ndim=2]",   "numpy.ndarray[bool, ndim=2]"};
    return to_view2d(o, D, kNames[static_cast<int>(D)], v);
}

// A new writeable C-ordered array of up to 4 dimensions over `data`
// (malloc'd; freed by the array's base object, also on failure). All
// strides are 0 when any dimension is 0.
PyObject* owned_array(void* data, Dtype dtype, int ndim, const int64_t* dims);

template <class T>
PyObject* owned_array(brellix::OwnedBuffer<T>&& buffer, Dtype dtype, int ndim,
                      const int64_t* dims) {
    return owned_array(static_cast<void*>(buffer.release()), dtype, ndim, dims);
}

// A NumPy scalar (numpy.int64, numpy.float64, ...) of the value at `value`.
PyObject* numpy_scalar(Dtype dtype, const void* value);

// A new C-ordered object array of `ndim` (1 or 2) dimensions, every element
// None; the caller fills it through object_slots.
PyObject* object_array(int ndim, const int64_t* dims);
// The element slots of an object array made by object_array; a slot holds
// a strong reference, to be replaced (the old one released) when filled.
PyObject** object_slots(PyObject* array);

}  // namespace bx
