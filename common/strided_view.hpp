// Read-only views of array memory with arbitrary (also negative) strides.
//
// The binding layer fills these from NumPy arrays without copying; the cores
// read elements through them in logical index order. Strides are in bytes.
#pragma once

#include <cstdint>
#include <cstring>

namespace brellix {

template <class T>
struct View1D {
    const char* data = nullptr;
    int64_t size = 0;
    int64_t stride = sizeof(T);

    T operator()(int64_t k) const noexcept {
        T v;
        std::memcpy(&v, data + k * stride, sizeof(T));
        return v;
    }
    // Elements first .. first + count - 1 (the caller keeps them in range).
    View1D part(int64_t first, int64_t count) const noexcept {
        return {data + first * stride, count, stride};
    }
};

template <class T>
struct View2D {
    const char* data = nullptr;
    int64_t rows = 0;
    int64_t cols = 0;
    int64_t row_stride = 0;
    int64_t col_stride = sizeof(T);

    T operator()(int64_t r, int64_t c) const noexcept {
        T v;
        std::memcpy(&v, data + r * row_stride + c * col_stride, sizeof(T));
        return v;
    }
    // Rows first .. first + count - 1 (the caller keeps them in range).
    View2D rows_from(int64_t first, int64_t count) const noexcept {
        return {data + first * row_stride, count, cols, row_stride, col_stride};
    }
};

}  // namespace brellix
