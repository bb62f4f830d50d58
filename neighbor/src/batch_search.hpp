// The neighbor lists of many structures joined into one (plain C++).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "cell_list.hpp"
#include "owned_buffer.hpp"

namespace brellix {

struct BatchOutcome {
    NeighborListResult pairs;      // every structure's pairs, structure after structure
    OwnedBuffer<int64_t> counts;   // the pairs of each structure
    int64_t failed = -1;           // the first structure whose search gave an error text
    std::string error;             // that text
};

// Runs search(k) for the n structures on up to `threads` threads (the
// calling thread is one of them), each structure on one thread, and joins
// the results in structure order as they finish: each structure's lists are
// copied into the joined ones and freed at once, so that besides the joined
// result only one structure per thread is held, and the small lists of
// successive structures reuse the same memory instead of faulting in new
// pages. The joined buffers are large, and so take huge pages. Only the
// quantities in `keep` are joined. A structure whose outcome holds an error
// stops the batch: `failed` and `error` tell the first such structure.
// Exceptions from search(k) stop every worker and are rethrown here.
BatchOutcome join_searches(std::size_t n, int threads, const bool keep[5],
                           const std::function<NeighborListOutcome(std::size_t)>& search);

}  // namespace brellix
