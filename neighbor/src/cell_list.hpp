// Cell-list neighbor searches (plain C++, no Python).
//
// build_neighbor_list finds every ordered pair (i, j, S) such that the image
// of atom j shifted by S (in lattice vectors) lies closer than `cutoff` to
// atom i, following the bin rules of ASE's primitive_neighbor_list. Every
// float operation is done in a fixed order without fused multiply-add, so
// results are identical bit for bit on every platform.
//
// Contract of all three searches:
//  * inputs are read in place through their strides and never modified;
//  * the result is ordered by i, and for one i by search order (offset
//    dz, dy, dx ascending, then j in increasing index);
//  * the result is symmetric: with (i, j, S) it holds (j, i, -S), whose D
//    is exactly -D and whose d is equal;
//  * the error texts are the singular-cell message (Cartesian positions,
//    |det(cell)| < 1e-15) and the refusal of a search whose offset loops
//    would take more than 1e15 steps (search_limits.hpp); ill-shaped inputs
//    and missing table entries throw brellix::InternalError; exhausted
//    memory throws std::bad_alloc, also at once, before any loop, when a
//    lower bound on the pairs already exceeds the machine's memory;
//  * an Interrupt, when given, is asked every ~65,000 units of work (an
//    offset step or a compared atom) whether to stop; when it says so the
//    search throws SearchInterrupted and releases everything.
//
// Choices for inputs the bin rules cannot describe:
//  * max_nbins == 0 is treated as 1 (one bin), since no grid has 0 bins;
//  * the product of the bin counts is computed without wrapping (a product
//    above 2^64 - 1 counts as larger than any max_nbins); only occupied bins
//    are stored, so memory stays O(N) whatever the cap, and only a bin count
//    above 2^62 (bin coordinates no longer exact in 64 bits) fails, with
//    std::bad_alloc;
//  * neighbor bin coordinates are computed in 128-bit arithmetic, and a pair
//    whose cell shift has a component outside (-2^63, 2^63) is not reported
//    (so that its mirror pair could be too); only atoms with fractional
//    coordinates near 2^63 can produce one;
//  * a cutoff whose square is NaN or not positive, and an atom with a
//    non-finite coordinate, find no pairs without visiting any offset.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "owned_buffer.hpp"
#include "strided_view.hpp"

namespace brellix {

// Five parallel sequences of length `size`; D and S hold 3 values per pair.
struct NeighborListResult {
    OwnedBuffer<int64_t> i, j;
    OwnedBuffer<double> d, D;
    OwnedBuffer<int64_t> S;
    int64_t size = 0;

    static NeighborListResult empty();
};

// Either a result or an error text (ok() is false when `error` is set).
struct NeighborListOutcome {
    NeighborListResult result;
    std::string error;
    bool ok() const noexcept { return error.empty(); }
};

struct Periodic {
    bool axis[3];
};

// Asked now and then during a search whether it should stop.
class Interrupt {
public:
    virtual ~Interrupt() = default;
    virtual bool requested() = 0;
};

// Thrown by a search whose Interrupt asked it to stop.
struct SearchInterrupted {};

namespace limits {
class ImageCount;
}
class PairLists;

NeighborListOutcome build_neighbor_list(Periodic pbc, const View2D<double>& cell,
                                        const View2D<double>& positions, double cutoff,
                                        bool self_interaction, bool use_scaled_positions,
                                        uint64_t max_nbins, Interrupt* interrupt = nullptr);

// Keeps the pairs with d < radii[i] + radii[j], after one search at twice the
// largest radius (NaN radii ignored for that maximum).
NeighborListOutcome build_neighbor_list_radii(Periodic pbc, const View2D<double>& cell,
                                              const View2D<double>& positions,
                                              const View1D<double>& radii, bool self_interaction,
                                              bool use_scaled_positions, uint64_t max_nbins,
                                              Interrupt* interrupt = nullptr);

// Keeps the pairs with d < cutoff(Z_i, Z_j), the table built from the three
// parallel lists (later entries override earlier ones, both orders stored),
// after one search at the largest cutoff.
NeighborListOutcome build_neighbor_list_dict(Periodic pbc, const View2D<double>& cell,
                                             const View2D<double>& positions,
                                             const View1D<int64_t>& numbers, const int64_t* zi_keys,
                                             std::size_t n_zi, const int64_t* zj_keys,
                                             std::size_t n_zj, const double* cutoff_vals,
                                             std::size_t n_cutoffs, bool self_interaction,
                                             bool use_scaled_positions, uint64_t max_nbins,
                                             Interrupt* interrupt = nullptr);

// A per-pair test applied while the search emits its pairs, so that a
// filtered list is built without the full list beside it. `prepare` runs
// once the search has passed the singular-cell test and before any pair;
// `keep` sees the pairs in search order. Both may throw InternalError.
class PairFilter {
public:
    virtual ~PairFilter() = default;
    // A copy for another thread (filters keep per-call caches).
    virtual std::unique_ptr<PairFilter> clone() const = 0;
    virtual void prepare() {}
    virtual bool keep(int64_t i, int64_t j, double d) = 0;
    // A lower bound on the pairs the filter keeps, from the image counts
    // (called after prepare).
    virtual double pairs_at_least(const limits::ImageCount& images) const = 0;
};

// How a search spreads its atoms over threads, and what it keeps.
//  * Atoms whose index order follows space (most atoms lie in the bin of
//    the atom before them or next to it: built crystals, most simulation
//    cells) are cut into small consecutive chunks that `threads` workers take
//    in turn; each chunk is searched into the worker's scratch lists and
//    copied to its place in the result once the chunks before it are
//    counted. Other atoms (shuffled, random) of 4,096 and more are searched
//    twice in bin order, which keeps the bins in cache: once to count each
//    atom's pairs, then to write them in place. Either way each atom's pairs
//    come out exactly as in the one-thread search, in atom order, so the
//    result (pairs, order and bits) does not depend on the thread count.
//  * Only the quantities in `keep` (i, j, d, D, S) are stored; the others
//    come back empty.
//  * `interrupt` is asked from every worker and must be thread-safe.
//  * With `into`, the search runs on the calling thread alone and appends
//    its pairs to those lists (made with the same `keep`), leaving the
//    outcome's result empty: a caller searching many small structures in
//    turn reuses the lists' memory instead of new buffers each time.
struct SearchPlan {
    int threads = 1;
    bool keep[5] = {true, true, true, true, true};
    Interrupt* interrupt = nullptr;
    PairLists* into = nullptr;
};

// build_neighbor_list keeping only the pairs that pass `filter` (all pairs
// when it is null); the order of the kept pairs is that of the full search.
// With a plan, the work is spread over its threads (the calling thread
// waits for them).
NeighborListOutcome search_neighbors(Periodic pbc, const View2D<double>& cell,
                                     const View2D<double>& positions, double cutoff,
                                     bool self_interaction, bool use_scaled_positions,
                                     uint64_t max_nbins, PairFilter* filter,
                                     Interrupt* interrupt = nullptr,
                                     const SearchPlan* plan = nullptr);

// The filters of the radii and pair-table searches, for search_neighbors
// (the search cutoffs are 2 * max radius and the largest table cutoff,
// NaN entries ignored), and ASE's own test of a scalar cutoff, d < cutoff
// (q < cutoff^2 alone can keep a pair whose rounded d equals the cutoff).
std::unique_ptr<PairFilter> radii_filter(const View1D<double>& radii);
std::unique_ptr<PairFilter> pair_table_filter(const View1D<int64_t>& numbers, int64_t n_atoms,
                                              const int64_t* zi, std::size_t n_zi,
                                              const int64_t* zj, std::size_t n_zj,
                                              const double* cutoffs, std::size_t n_cutoffs);
std::unique_ptr<PairFilter> distance_below(double cutoff);
// The largest value, NaN entries ignored (-infinity when there is none).
double largest(const View1D<double>& values);
double largest(const double* values, std::size_t count);

// "Cell matrix is singular (det = {det}). Cannot compute scaled positions."
// with det in the form d.ddde[-]x (exponent without '+' or leading zeros).
std::string singular_cell_message(double det);

}  // namespace brellix
