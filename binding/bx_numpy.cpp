// The one translation unit that defines the NumPy API table of a module.
#include "bx_numpy.hpp"

#include <cstdlib>

#include "bx_errors.hpp"

// NumPy's header reads these macros, so they must come before its include.
#define PY_ARRAY_UNIQUE_SYMBOL brellix_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_1_25_API_VERSION
#include <numpy/arrayobject.h>

namespace bx {

namespace {

// Set after load_api has fully succeeded; a failed load is tried again on the next call.
bool g_loaded = false;
// Indexed by the Dtype value, so its length must match the number of enumerators.
PyArray_Descr* g_descr[6] = {};

int typenum(Dtype d) {
    switch (d) {
        case Dtype::float64: return NPY_FLOAT64;
        case Dtype::int64: return NPY_INT64;
        case Dtype::uint32: return NPY_UINT32;
        case Dtype::uint8: return NPY_UINT8;
        case Dtype::int32: return NPY_INT32;
        case Dtype::boolean: return NPY_BOOL;
    }
    return NPY_NOTYPE;
}

npy_intp element_size(Dtype d) {
    switch (d) {
        case Dtype::float64:
        case Dtype::int64: return 8;
        case Dtype::uint32:
        case Dtype::int32: return 4;
        case Dtype::uint8:
        case Dtype::boolean: return 1;
    }
    return 1;
}

// Gives 2 for a version such as "2.1.3". On failure returns -1 with a Python error set.
long numpy_major_version() {
    Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy) return -1;
    Ref version(PyObject_GetAttrString(numpy.get(), "__version__"));
    if (!version) return -1;
    Ref lib(PyImport_ImportModule("numpy.lib"));
    if (!lib) return -1;
    Ref parsed(PyObject_CallMethod(lib.get(), "NumpyVersion", "O", version.get()));
    if (!parsed) return -1;
    Ref major(PyObject_GetAttrString(parsed.get(), "major"));
    if (!major) return -1;
    return PyLong_AsLong(major.get());
}

// Sets everything NumPy's own import helper sets: the table pointer, the
// runtime feature version, after the same version and endianness checks.
bool load_api() {
    const long major = numpy_major_version();
    // -1 alone is not proof of failure, so the pending error decides.
    if (major == -1 && PyErr_Occurred()) return false;
    Ref multiarray(
        PyImport_ImportModule(major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray"));
    if (!multiarray) return false;
    Ref capsule(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
    if (!capsule) return false;
    if (!PyCapsule_CheckExact(capsule.get())) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        return false;
    }
    void** api = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (!api) return false;
    // The PyArray_ calls that follow are macros that go through this pointer, so it must be set
    // before the first of them.
    PyArray_API = api;
    if (NPY_VERSION < PyArray_GetNDArrayCVersion()) {
        PyArray_API = nullptr;
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against ABI version 0x%x but this "
                     "version of numpy is 0x%x",
                     (int)NPY_VERSION, (int)PyArray_GetNDArrayCVersion());
        return false;
    }
    PyArray_RUNTIME_VERSION = (int)PyArray_GetNDArrayCFeatureVersion();
    // A NumPy older than the feature target may lack table entries this build relies on, so it is
    // refused.
    if (NPY_FEATURE_VERSION > PyArray_RUNTIME_VERSION) {
        PyArray_API = nullptr;
        PyErr_Format(PyExc_RuntimeError,
                     "module was compiled against NumPy C-API version 0x%x "
                     "but the running NumPy has C-API version 0x%x",
                     (int)NPY_FEATURE_VERSION, PyArray_RUNTIME_VERSION);
        return false;
    }
    if (PyArray_GetEndianness() != NPY_CPU_LITTLE) {
        PyArray_API = nullptr;
        PyErr_SetString(PyExc_RuntimeError, "module compiled as little endian, but detected "
                                            "different endianness at runtime");
        return false;
    }
    for (Dtype d : {Dtype::float64, Dtype::int64, Dtype::uint32, Dtype::uint8, Dtype::int32,
                    Dtype::boolean}) {
        g_descr[static_cast<int>(d)] = PyArray_DescrFromType(typenum(d));  // kept for good
        if (!g_descr[static_cast<int>(d)]) return false;
    }
    return true;
}

// Capsule destructor. The name must equal the one given to PyCapsule_New in owned_array, or the
// lookup yields null and the buffer is not freed.
void free_buffer(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, "brellix.buffer")); }

}  // namespace

bool ensure_numpy() {
    if (g_loaded) return true;
    if (!load_api()) return false;
    g_loaded = true;
    return true;
}

// Fills the outputs on success and leaves them untouched on failure. No reference is taken: the
// caller must keep the array alive for as long as it uses the pointer.
bool to_array_view(PyObject* o, Dtype dtype, int ndim, const char* expected, const char** data,
                   int64_t* shape, int64_t* strides) {
    if (!ensure_numpy()) return false;
    // The type check comes first because the other two read fields that exist in array objects
    // alone.
    if (!PyArray_Check(o) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(o)) != ndim ||
        !PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(o)),
                            g_descr[static_cast<int>(dtype)])) {
        // A list passed for a float64 matrix gives "'list' object cannot be converted to
        // 'numpy.ndarray[float64, ndim=2]'". If the name cannot be had, that error stays pending
        // instead.
        Ref qualname(PyType_GetQualName(Py_TYPE(o)));
        if (qualname) {
            PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", qualname.get(),
                         expected);
        }
        return false;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    *data = PyArray_BYTES(a);
    // Strides are in bytes and may be negative or not a multiple of the packed row, as with
    // reversed or sliced arrays.
    for (int k = 0; k < ndim; ++k) {
        shape[k] = PyArray_DIM(a, k);
        strides[k] = PyArray_STRIDE(a, k);
    }
    return true;
}

PyObject* owned_array(void* data, Dtype dtype, int ndim, const int64_t* dims) {
    // Ownership moves to the capsule before anything else can fail, so each later early return
    // frees data through it.
    Ref holder(PyCapsule_New(data, "brellix.buffer", free_buffer));
    if (!holder) {
        // Without a capsule no destructor will run, so the buffer is freed by hand.
        std::free(data);
        return nullptr;
    }
    if (!ensure_numpy()) return nullptr;
    PyArray_Descr* descr = g_descr[static_cast<int>(dtype)];
    constexpr int kMaxDims = 4;
    // Guards the fixed-size shape and strides arrays below.
    if (ndim < 0 || ndim > kMaxDims) {
        set_internal_error("an owned array has at most 4 dimensions");
        return nullptr;
    }
    npy_intp shape[kMaxDims], strides[kMaxDims];
    bool empty = false;
    for (int k = 0; k < ndim; ++k) {
        shape[k] = dims[k];
        empty = empty || dims[k] == 0;
    }
    npy_intp step = element_size(dtype);
    // Works from the last dimension back: float64 with dims {2, 3} starts at step 8 and gives
    // strides {24, 8}. With dims {0, 3} both are 0.
    for (int k = ndim - 1; k >= 0; --k) {
        strides[k] = empty ? 0 : step;
        step *= shape[k];
    }
    // g_descr keeps its own reference; without this extra one each new array would use up the
    // shared descriptor's count.
    Py_INCREF(descr);  // stolen by the constructor
    Ref array(PyArray_NewFromDescr(&PyArray_Type, descr, ndim, shape, strides, data,
                                   NPY_ARRAY_WRITEABLE, nullptr));
    if (!array) return nullptr;
    // PyArray_SetBaseObject steals the holder's reference even when it fails, hence release() and
    // no cleanup here.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), holder.release()) < 0)
        return nullptr;
    return array.release();
}

PyObject* numpy_scalar(Dtype dtype, const void* value) {
    if (!ensure_numpy()) return nullptr;
    // The value is copied into the scalar, so the pointer need be valid just for this call.
    return PyArray_Scalar(const_cast<void*>(value), g_descr[static_cast<int>(dtype)], nullptr);
}

PyObject* object_array(int ndim, const int64_t* dims) {
    if (!ensure_numpy()) return nullptr;
    // dims[1] is read for two dimensions only; with one, the filler 1 is ignored by the
    // constructor.
    npy_intp shape[2] = {dims[0], ndim > 1 ? dims[1] : 1};
    Ref array(PyArray_SimpleNew(ndim, shape, NPY_OBJECT));
    if (!array) return nullptr;
    PyObject** slots = object_slots(array.get());
    const npy_intp n = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(array.get()));
    // A fresh slot may be null or already hold a reference, depending on NumPy, so the old value
    // is released with Py_XDECREF, after the slot has its new one.
    for (npy_intp k = 0; k < n; ++k) {
        PyObject* old = slots[k];
        slots[k] = Py_NewRef(Py_None);
        Py_XDECREF(old);
    }
    return array.release();
}

// The slots are contiguous in C order: with dims {2, 3}, element (1, 2) is slot 1 * 3 + 2 = 5. The
// pointer is borrowed from the array.
PyObject** object_slots(PyObject* array) {
    return static_cast<PyObject**>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
}

}  // namespace bx
