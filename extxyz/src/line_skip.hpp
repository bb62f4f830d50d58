// Skipping many lines of text at once (plain C++, no Python).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace brellix {

// Where the text after the n-th '\n' from p on starts (n >= 0), or nullptr
// when fewer than n lines end before `end`. The newlines are counted a
// chunk of bytes at a time, in a loop the compiler vectorizes, and found
// one by one only in the chunk that holds the n-th: about twice as fast as
// a memchr a line on atom lines of 50 to 100 bytes.
inline const char* after_lines(const char* p, const char* const end, int64_t n) {
    constexpr std::size_t kChunk = 128;  // its count fits the uint8_t below
    while (n > 0) {
        if (static_cast<std::size_t>(end - p) < kChunk) {
            const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            if (!nl) return nullptr;
            p = static_cast<const char*>(nl) + 1;
            --n;
            continue;
        }
        uint8_t count = 0;
        for (std::size_t k = 0; k < kChunk; ++k) count += static_cast<uint8_t>(p[k] == '\n');
        if (count < n) {
            n -= count;
            p += kChunk;
            continue;
        }
        for (;;) {  // the n-th newline is in this chunk
            if (*p++ == '\n' && --n == 0) break;
        }
    }
    return p;
}

}  // namespace brellix
