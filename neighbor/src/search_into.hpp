// The search of one structure appended to lists of the caller's (plain C++),
// for a caller that searches many small structures in turn and reuses the
// lists' memory instead of new buffers each time (batch_search.cpp).
#pragma once

#include "cell_list.hpp"
#include "pair_lists.hpp"

namespace brellix {

// search_neighbors on the calling thread alone (options.threads is not
// read), appending the pairs to `lists`, made with the same `keep`.
void search_into(const System& system, const SearchOptions& options, PairLists& lists);

}  // namespace brellix
