// The neighbor lists of many structures joined into one (plain C++).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "cell_list.hpp"
#include "owned_buffer.hpp"
#include "pair_lists.hpp"

namespace brellix {

struct BatchOutcome {
    NeighborListResult pairs;     // every structure's pairs, structure after structure
    OwnedBuffer<int64_t> counts;  // the pairs of each structure
    int64_t failed = -1;          // the first structure whose search gave an error text
    std::string error;            // that text
};

// Runs search(k, lists) for the n structures on up to `threads` threads
// (the calling thread is one of them), each structure on one thread, which
// appends structure k's pairs to `lists` (the worker's own, emptied before
// each structure: see SearchPlan::into), and joins them in structure order
// as they finish: each structure's pairs are copied into the joined lists
// as soon as the structures before it are placed, so that besides the
// joined result only one structure per thread is held, and successive
// structures reuse the same memory instead of faulting in new pages. The joined buffers are large,
// and so take huge pages. Only the quantities in `keep` are joined. A structure whose outcome holds
// an error stops the batch: `failed` and `error` tell the first such structure. Exceptions from
// search stop every worker and are rethrown here.
BatchOutcome join_searches(
    std::size_t n, int threads, const bool keep[5],
    const std::function<NeighborListOutcome(std::size_t, PairLists&)>& search);

}  // namespace brellix
