// The per-pair tests of the radii and pair-table cutoffs, and ASE's d < cutoff
// test of a scalar cutoff, applied while the search emits its pairs, so that
// a filtered list is built without the full list beside it (plain C++).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cell_list.hpp"

namespace brellix {

namespace limits {
class ImageCount;
}

// `prepare` runs once the search has passed the singular-cell test and
// before any pair; `keep` sees the pairs in search order. Both may throw
// InternalError.
class PairFilter {
public:
    virtual ~PairFilter() = default;
    // A copy for another thread (filters keep per-call caches).
    virtual std::unique_ptr<PairFilter> clone() const = 0;
    virtual void prepare() {}
    virtual bool keep(int64_t i, int64_t j, double d) = 0;
    // Whether keep(i, j, d) is d < below alone (then `below` is set), so
    // that the search can test it inline instead of calling keep per pair.
    virtual bool only_distance(double& below) const {
        (void)below;
        return false;
    }
    // A lower bound on the pairs the filter keeps, from the image counts
    // (called after prepare).
    virtual double pairs_at_least(const limits::ImageCount& images) const = 0;
};

// What a cutoff asks of the search: the distance it searches to, the filter
// of its pairs (null when every pair within that distance is kept), and
// whether no pair can be found at all (no radius, an empty table).
struct CutoffPlan {
    double search_cutoff = 0.0;
    std::unique_ptr<PairFilter> filter;
    bool no_pairs = false;
};

// The search distances are the scalar cutoff, twice the largest radius and
// the largest table cutoff (NaN entries ignored).
CutoffPlan plan_cutoff(const System& system, const Cutoff& cutoff);

}  // namespace brellix
