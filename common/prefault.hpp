// Maps the pages of a new buffer at once, before worker threads fill it.
//
// New memory is mapped page by page on first touch, and those page faults
// do not run in parallel: workers that fill new buffers wait on each other
// in the kernel (on a 2-core VM, two threads filling 20 MB of new memory
// took as long as one). Mapped by the calling thread in one call per
// buffer, the workers only compute. Only advice (MADV_POPULATE_WRITE, Linux
// 5.14 and later); nothing changes where it is not available.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace brellix {

inline void prefault([[maybe_unused]] void* p, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr std::uintptr_t kPage = 4096;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kPage - 1);
    if (end > begin + 16 * kPage)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

}  // namespace brellix
