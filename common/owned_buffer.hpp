// The one growable buffer of the cores: a malloc-backed array with a size and
// a capacity, whose memory can be handed over to a NumPy array or a str.
//
// Results of the cores live in these buffers so that the binding layer can
// give them to NumPy without a copy: `release()` yields the raw pointer, which
// the holder object frees with std::free. Growth is geometric (by half again,
// the rule in `grown_capacity`) through realloc. glibc moves a block it has
// mapped on its own by remapping pages instead of copying them, but blocks
// under its mmap threshold (which it raises, up to 32 MB, as large blocks are
// freed) come from the heap and are copied: a list that may grow large is
// better reserved ahead from an estimate (as the batch search's lists are).
// Large buffers ask for huge pages (page_advice.hpp), which fault and unmap
// several times faster. Appends after `reserve_more` are unchecked. Throws
// std::bad_alloc when memory runs out; never leaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "page_advice.hpp"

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
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)) {}
    OwnedBuffer& operator=(OwnedBuffer&& o) noexcept {
        if (this != &o) {
            std::free(data_);
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            capacity_ = std::exchange(o.capacity_, 0);
        }
        return *this;
    }
    ~OwnedBuffer() { std::free(data_); }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    T& operator[](std::size_t k) noexcept { return data_[k]; }
    const T& operator[](std::size_t k) const noexcept { return data_[k]; }

    // The capacity after growing one of `capacity` to hold `needed` elements.
    static std::size_t grown_capacity(std::size_t capacity, std::size_t needed) {
        const std::size_t grown = capacity + capacity / 2 + 64;
        return grown > needed ? grown : needed;
    }

    // Room for `extra` more elements past the size.
    void reserve_more(std::size_t extra) {
        if (extra <= capacity_ - size_) return;
        if (extra > SIZE_MAX / sizeof(T) - size_) throw std::bad_alloc();
        set_capacity(grown_capacity(capacity_, size_ + extra));
    }

    // Exactly `count` elements of capacity, keeping the first min(size, count).
    void set_capacity(std::size_t count) {
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        // realloc(p, 0) may free; always keep at least one element so the
        // pointer stays valid for a holder object.
        void* p = std::realloc(data_, (count ? count : 1) * sizeof(T));
        if (!p) throw std::bad_alloc();
        advise_huge_pages(p, count * sizeof(T));
        data_ = static_cast<T*>(p);
        capacity_ = count;
        if (size_ > count) size_ = count;
    }

    // Trims the capacity to the size.
    void shrink_to_fit() { set_capacity(size_); }

    // Unchecked appends: the caller has reserved room.
    void put(T v) noexcept { data_[size_++] = v; }
    void put(const T* v, std::size_t n) noexcept {
        if (n == 0) return;  // an empty buffer may have no storage yet
        std::memcpy(data_ + size_, v, n * sizeof(T));
        size_ += n;
    }
    void fill(T v, std::size_t n) noexcept {
        for (std::size_t k = 0; k < n; ++k) data_[size_ + k] = v;
        size_ += n;
    }
    // Writing in place: end() points past the size; advance(n) takes n more.
    T* end() noexcept { return data_ + size_; }
    void advance(std::size_t n) noexcept { size_ += n; }

    // Gives up ownership; the caller frees the pointer with std::free.
    T* release() noexcept {
        size_ = capacity_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    void allocate(std::size_t count, bool zero) {
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        std::size_t bytes = (count ? count : 1) * sizeof(T);
        void* p = zero ? std::calloc(1, bytes) : std::malloc(bytes);
        if (!p) throw std::bad_alloc();
        advise_huge_pages(p, bytes);
        data_ = static_cast<T*>(p);
        size_ = capacity_ = count;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

// Text is built in the same buffer, as bytes.
using TextBuffer = OwnedBuffer<char>;

}  // namespace brellix
