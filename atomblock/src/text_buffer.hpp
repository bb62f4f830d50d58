// A growable byte buffer for building text, with unchecked appends after an
// explicit `reserve_more`. Memory comes from malloc so that the finished text
// can be handed on without copying; throws std::bad_alloc when it runs out.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace brellix {

class TextBuffer {
public:
    TextBuffer() = default;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    TextBuffer(TextBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
          cap_(std::exchange(o.cap_, 0)) {}
    ~TextBuffer() { std::free(data_); }

    // Capacity for `extra` more bytes; grows geometrically.
    void reserve_more(std::size_t extra) {
        if (extra <= cap_ - size_) return;
        std::size_t want = size_ + extra;
        if (want < size_) throw std::bad_alloc();
        std::size_t grown = cap_ + cap_ / 2;
        if (grown > want) want = grown;
        void* p = std::realloc(data_, want ? want : 1);
        if (!p) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        cap_ = want;
    }
    char* end() noexcept { return data_ + size_; }
    void advance(std::size_t n) noexcept { size_ += n; }
    void put(char c) noexcept { data_[size_++] = c; }
    void put(const char* s, std::size_t n) noexcept {
        std::memcpy(data_ + size_, s, n);
        size_ += n;
    }
    void fill(char c, std::size_t n) noexcept {
        std::memset(data_ + size_, c, n);
        size_ += n;
    }
    const char* data() const noexcept { return data_ ? data_ : ""; }
    std::size_t size() const noexcept { return size_; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0, cap_ = 0;
};

}  // namespace brellix
