// The grid of bins over the unit cell and its integer arithmetic.
//
// Conversions follow fixed rules: "to unsigned" truncates toward zero (NaN
// and negatives give 0, too large gives 2^64 - 1); "floor to signed" rounds
// toward -infinity and saturates (NaN gives 0).
#pragma once

#include <cstdint>
#include <vector>

#include "cell_list.hpp"

namespace brellix::grid {

using i128 = __int128;

uint64_t to_unsigned(double x);
int64_t floor_to_signed(double x);
i128 floor_div(i128 a, i128 n);
// -2^63 < v < 2^63: a shift that can be reported together with its negation.
bool reportable_shift(i128 v);

// Bin counts n (each at least 1) and search extents e per axis. An atom's
// bin coordinate along axis k comes from its fractional coordinate F as
// floor(F * n) (the cell's own bins), or, on an open axis of a grid over the
// atoms' extent (`spans[k]`), as floor((F - lo) * scale), clamped.
struct Grid {
    uint64_t n[3];
    uint64_t e[3];
    double bin_size;
    bool spans[3] = {false, false, false};
    double lo[3] = {0.0, 0.0, 0.0};
    double scale[3] = {0.0, 0.0, 0.0};
    uint64_t bins() const { return n[0] * n[1] * n[2]; }  // at most max_nbins
    // Bin coordinates stay exact in signed 64-bit arithmetic only while every
    // count is at most 2^62 (face distances below ~1e19 length units).
    bool representable() const {
        return n[0] <= (uint64_t{1} << 62) && n[1] <= (uint64_t{1} << 62) &&
               n[2] <= (uint64_t{1} << 62);
    }
};

// Face distances from the cell, bin counts from the cutoff, halved on all
// axes until their exact product is at most max_nbins (0 counts as 1), then
// extents.
Grid make_grid(const Periodic& pbc, const double c[3][3], double cutoff, uint64_t max_nbins);

// The search's own grid: bins at least the cutoff wide (no 3 A floor, so
// that a tiny cell visits only the images within reach); on an open axis,
// bins over the atoms' own extent (finite atoms; F is N x 3 fractional),
// whatever the cell says there (a molecule in a completed 1 A cell, a slab's
// vacuum). The same halving cap as make_grid. A cutoff that is not positive
// and finite takes make_grid's grid.
Grid make_own_grid(const Periodic& pbc, const double c[3][3], const std::vector<double>& F,
                   double cutoff, uint64_t max_nbins);

// Per axis, the split of every shifted bin coordinate b + delta
// (0 <= b < n, -e <= delta <= e) into a wrap count w (floor division by n)
// and a neighbor coordinate q = b + delta - w * n. Small grids look the
// split up in a table; huge extents compute it in 128-bit arithmetic.
class AxisSplit {
public:
    AxisSplit(int64_t n, int64_t e) : n_(n), e_(e) {
        const unsigned __int128 cells = static_cast<unsigned __int128>(n) *
                                        (2 * static_cast<unsigned __int128>(e) + 1);
        if (e < 0 || cells > (1u << 16)) return;
        width_ = 2 * e + 1;
        w_.resize(static_cast<std::size_t>(cells));
        q_.resize(static_cast<std::size_t>(cells));
        for (int64_t b = 0; b < n; ++b) {
            for (int64_t k = 0; k < width_; ++k) {
                const int64_t shifted = b + k - e;
                int64_t w = shifted / n;
                if (shifted % n != 0 && shifted < 0) --w;
                w_[b * width_ + k] = w;
                q_[b * width_ + k] = shifted - w * n;
            }
        }
    }
    // Whether splits come from the table (then |w| is at most (n + e) / n + 1).
    bool tabulated() const { return width_ != 0; }
    // k = delta + e, from 0 to 2e.
    void split(int64_t b, uint64_t k, i128& w, int64_t& q) const {
        if (width_) {
            w = w_[b * width_ + static_cast<int64_t>(k)];
            q = q_[b * width_ + static_cast<int64_t>(k)];
            return;
        }
        const i128 shifted = static_cast<i128>(b) + static_cast<i128>(k) - e_;
        w = floor_div(shifted, n_);
        q = static_cast<int64_t>(shifted - w * n_);
    }

private:
    int64_t n_, e_;
    int64_t width_ = 0;
    std::vector<int64_t> w_, q_;
};

}  // namespace brellix::grid
