// A malloc-backed array that can be handed over to a NumPy array.
//
// Results of the cores live in these buffers so that the binding layer can
// give them to NumPy without a copy: `release()` yields the raw pointer, which
// the holder object frees with std::free. `grow_to` uses realloc, which on
// glibc moves large blocks by remapping pages instead of copying them, so a
// list that grows geometrically costs little more than one that was sized
// exactly. Throws std::bad_alloc when memory runs out; never leaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace brellix {

template <class T>
class OwnedBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "raw storage only");

public:
    OwnedBuffer() = default;
    // `count` elements, uninitialised (zeroed when `zero` is true).
    explicit OwnedBuffer(std::size_t count, bool zero = false) { allocate(count, zero); }
    OwnedBuffer(const OwnedBuffer&) = delete;
    OwnedBuffer& operator=(const OwnedBuffer&) = delete;
    OwnedBuffer(OwnedBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), capacity_(std::exchange(o.capacity_, 0)) {}
    OwnedBuffer& operator=(OwnedBuffer&& o) noexcept {
        if (this != &o) {
            std::free(data_);
            data_ = std::exchange(o.data_, nullptr);
            capacity_ = std::exchange(o.capacity_, 0);
        }
        return *this;
    }
    ~OwnedBuffer() { std::free(data_); }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t capacity() const noexcept { return capacity_; }
    T& operator[](std::size_t k) noexcept { return data_[k]; }
    const T& operator[](std::size_t k) const noexcept { return data_[k]; }

    // Resizes to exactly `count` elements, keeping the first min(old, count).
    void grow_to(std::size_t count) {
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        // realloc(p, 0) may free; always keep at least one element so the
        // pointer stays valid for a holder object.
        std::size_t bytes = (count ? count : 1) * sizeof(T);
        void* p = std::realloc(data_, bytes);
        if (!p) throw std::bad_alloc();
        data_ = static_cast<T*>(p);
        capacity_ = count;
    }

    // Gives up ownership; the caller frees the pointer with std::free.
    T* release() noexcept {
        capacity_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    void allocate(std::size_t count, bool zero) {
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        std::size_t bytes = (count ? count : 1) * sizeof(T);
        void* p = zero ? std::calloc(1, bytes) : std::malloc(bytes);
        if (!p) throw std::bad_alloc();
        data_ = static_cast<T*>(p);
        capacity_ = count;
    }

    T* data_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace brellix
