// The neighbor lists of many structures joined into one (plain C++).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cell_list.hpp"
#include "owned_buffer.hpp"

namespace brellix {

struct BatchResult {
    NeighborListResult pairs;        // every structure's pairs, structure after structure
    OwnedBuffer<int64_t> counts;     // the pairs of each structure
    OwnedBuffer<int64_t> structure;  // the graph form only: each pair's structure
};

// Searches the structures with the same options, spread over
// `options.threads` threads (the calling thread is one of them), each
// structure on one thread, and joins them in structure order as they finish:
// each structure's pairs are copied into the joined lists as soon as the
// structures before it are placed, so that besides the joined result only
// one structure per thread is held, and successive structures reuse the
// same memory instead of faulting in new pages. The joined buffers are
// large, and so take huge pages. Each structure's pairs are those
// search_neighbors gives it.
//
// On one thread the structures' pairs are appended straight to the joined
// lists, with no copy.
//
// With `first_atoms` (one entry a structure) the result is the graph form
// of the whole batch: structure k's i and j are counted from
// first_atoms[k] (added while its pairs are still in cache), and
// `structure` holds each pair's structure.
//
// A structure whose search fails stops the batch: BatchFailure is thrown
// for the first failing structure in structure order, holding its
// exception. Interrupted passes as it is.
BatchResult search_batch(const std::vector<System>& systems, const SearchOptions& options,
                         const int64_t* first_atoms = nullptr);

}  // namespace brellix
