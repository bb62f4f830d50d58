// Advice to the kernel on how to map the pages of large new buffers.
//
// New memory is mapped page by page on first touch. Two costs follow, and
// on a virtual machine both are large (about 1 ms per MB on a 2-core VM):
//  * a fault per 4 KB page; with transparent huge pages in "madvise" mode
//    (the default of most distributions) a buffer that asks for them takes
//    one fault per 2 MB instead, and is unmapped as quickly: filling 800 MB
//    of new memory took 0.11 s instead of 0.7 s. NumPy asks the same for
//    its own large arrays.
//  * those faults do not run in parallel: workers that fill new buffers
//    wait on each other in the kernel. Mapped by the calling thread in one
//    call per buffer (prefault), the workers only compute.
// Both are only advice (Linux; MADV_POPULATE_WRITE needs 5.14 and later):
// nothing changes where they are not available.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace brellix {

// Buffers from this size on ask for huge pages: smaller ones would round
// up to 2 MB of memory for little gain.
inline constexpr std::size_t kHugePageBuffer = std::size_t{8} << 20;

// Asks for huge pages on the 2 MB-aligned interior of [p, p + bytes).
inline void advise_huge_pages([[maybe_unused]] void* p, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes < kHugePageBuffer) return;
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// Maps the pages of [p, p + bytes) now, in one call.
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
