// Atoms sorted into the occupied bins of a grid (plain C++).
//
// Only occupied bins are stored, so memory is O(N) whatever the grid: a
// dense table maps linear bin indices to occupied bins when the grid is
// small (at most max(2^20, 4N) bins), a binary search over the occupied
// indices does when it is not. Within a bin atoms keep increasing index
// order, with their Cartesian positions copied alongside so the pair loop
// reads memory sequentially, and are grouped by their own cell shift u
// (almost always a single group, u = 0).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cell_grid.hpp"

namespace brellix::grid {

// Bin coordinates b (0 <= b < n) and cell shift u of one atom.
struct AtomCell {
    int64_t b[3];
    int64_t u[3];
};

// From fractional positions F (N x 3): periodic axes wrap into the cell
// with a shift, open axes clamp to the first or last bin with u = 0.
std::vector<AtomCell> place_atoms(const std::vector<double>& F, const Grid& g, const Periodic& pbc);

uint64_t linear_index(const int64_t b[3], const Grid& g);

// cells[s] = old cells[order[s]] for every s, in place (order is a
// permutation of 0 .. N-1), following its cycles with one bit per atom.
void gather_in_place(std::vector<AtomCell>& cells, const std::vector<int64_t>& order);

class Bins {
public:
    Bins(const std::vector<AtomCell>& cells, const std::vector<double>& R, const Grid& g);

    // The occupied bin with linear index L, or -1 when that bin is empty.
    int64_t find(uint64_t L) const {
        if (!dense_.empty()) return dense_[L];
        auto it = std::lower_bound(occupied_.begin(), occupied_.end(), L);
        return it != occupied_.end() && *it == L ? it - occupied_.begin() : -1;
    }

    std::vector<int64_t> start;        // per occupied bin, offsets into the slots (+1 at the end)
    std::vector<int64_t> atom;         // atom index per slot
    std::vector<double> x, y, z;       // Cartesian position per slot
    std::vector<uint32_t> group;       // shift group of each slot, within its bin
    std::vector<int64_t> group_start;  // per occupied bin, offsets into group_u (+1)
    std::vector<int64_t> group_u;      // 3 values per group
    uint32_t most_groups = 1;          // most groups in one bin
    int64_t largest = 0;               // most atoms in one bin

    // Small grids only (empty otherwise): prefix[L] is the first slot of
    // linear bin L, so the atoms of the consecutive bins L..M are the slots
    // prefix[L] .. prefix[M + 1], in bin order and, within a bin, index order.
    std::vector<int64_t> prefix;
    // Shift groups across all bins: the group of each slot and the distinct
    // cell shifts (3 values each), for scanning several bins in one pass.
    std::vector<uint32_t> global_group;
    std::vector<int64_t> global_u;
    std::size_t global_groups() const { return global_u.size() / 3; }

    std::size_t occupied_bins() const { return occupied_.size(); }
    std::size_t mixed_bins = 0;  // small grids: occupied bins with several groups

    // Small grids only: the global group of the linear bins L..M when all
    // their atoms share one, else -1 (empty bins share any).
    int64_t run_group(uint64_t L, uint64_t M) const {
        int64_t g = kEmpty;
        for (uint64_t b = L; b <= M; ++b) {
            const int32_t h = bin_group_[b];
            if (h == kEmpty) continue;
            if (h == kMixed || (g != kEmpty && h != g)) return -1;
            g = h;
        }
        return g;
    }

private:
    void group_by_shift(const std::vector<AtomCell>& cells);
    void group_globally(const std::vector<AtomCell>& cells);

    std::vector<uint64_t> occupied_;  // linear index of each occupied bin, ascending
    std::vector<int64_t> dense_;      // linear index -> occupied bin or -1 (small grids)
    // Small grids: per linear bin, the global group all its atoms share,
    // kMixed when they have several, kEmpty when it has none.
    static constexpr int32_t kMixed = -1, kEmpty = -2;
    std::vector<int32_t> bin_group_;
};

}  // namespace brellix::grid
