/*
 * Turns fractional atom positions into grid bins and lays the atoms out bin by bin. Placement
 * gives each atom a bin coordinate and a cell shift, and a linear index then folds the three
 * coordinates into one sort key. The constructor sorts atoms by that key into slots, copies their
 * positions in slot order, and records where each occupied bin starts. Only then can the two
 * grouping passes run, since both read the finished slots and bin starts to number the cell
 * shifts, once within each bin and once across all bins.
 */
#include "cell_bins.hpp"

#include <algorithm>
#include <array>
#include <numeric>

namespace brellix::grid {

std::vector<AtomCell> place_atoms(const std::vector<double>& F, const Grid& g,
                                  const Periodic& pbc) {
    const std::size_t N = F.size() / 3;
    std::vector<AtomCell> cells(N);
    for (std::size_t a = 0; a < N; ++a) {
        AtomCell& at = cells[a];
        for (int k = 0; k < 3; ++k) {
            const int64_t n = static_cast<int64_t>(g.n[k]);
            const double f = F[3 * a + k];
            // On a spanning axis the topmost atom lands at about t = n, one past the last bin, and
            // the clamp below brings it back to n - 1. With a single bin the scale is 0, so t is
            // 0.
            const int64_t t = floor_to_signed(g.spans[k] ? (f - g.lo[k]) * g.scale[k]
                                                         : f * static_cast<double>(g.n[k]));
            if (pbc.axis[k]) {
                // Floor division keeps b in 0 .. n-1 for negative t too: with n = 4, t = -1 gives
                // u = -1 and b = 3, where truncation would give b = -1.
                const i128 u = floor_div(t, n);
                at.u[k] = static_cast<int64_t>(u);
                // The product is taken in 128 bits because u * n can fall below the 64-bit range
                // when t is saturated at its minimum.
                at.b[k] = static_cast<int64_t>(static_cast<i128>(t) - u * n);
            } else {
                at.u[k] = 0;
                at.b[k] = std::clamp<int64_t>(t, 0, n - 1);
            }
        }
    }
    return cells;
}

// Axis 0 varies fastest, so consecutive indices are neighbors along it. With n = (4, 3, 2), b =
// (1, 2, 1) gives 1 + 4 * (2 + 3 * 1) = 21.
uint64_t linear_index(const int64_t b[3], const Grid& g) {
    return static_cast<uint64_t>(b[0]) +
           g.n[0] * (static_cast<uint64_t>(b[1]) + g.n[1] * static_cast<uint64_t>(b[2]));
}

void gather_in_place(std::vector<AtomCell>& cells, const std::vector<int64_t>& order) {
    const std::size_t N = cells.size();
    std::vector<bool> done(N, false);
    for (std::size_t s = 0; s < N; ++s) {
        if (done[s]) continue;
        // The cycle's first entry is saved because it is overwritten first and needed last. With
        // order {2, 0, 1}, slot 0 takes old 2, slot 2 takes old 1, and slot 1 takes the saved old
        // 0.
        const AtomCell first = cells[s];
        std::size_t k = s;
        for (;;) {
            done[k] = true;
            const std::size_t from = static_cast<std::size_t>(order[k]);
            if (from == s) {
                cells[k] = first;
                break;
            }
            cells[k] = cells[from];
            k = from;
        }
    }
}

Bins::Bins(const std::vector<AtomCell>& cells, const std::vector<double>& R, const Grid& g) {
    const int64_t N = static_cast<int64_t>(cells.size());
    const uint64_t n_bins = g.bins();
    std::vector<uint64_t> lin(static_cast<std::size_t>(N));
    for (int64_t a = 0; a < N; ++a) lin[a] = linear_index(cells[a].b, g);

    // Atoms in order of bin, stably: a counting sort over a small grid, a
    // stable comparison sort over a huge one.
    std::vector<int64_t> order(static_cast<std::size_t>(N));
    const uint64_t dense_limit = std::max<uint64_t>(uint64_t{1} << 20,
                                                    4 * static_cast<uint64_t>(N));
    if (n_bins <= dense_limit) {
        std::vector<int64_t> count(n_bins + 1, 0);
        // Counting one place up makes the running sum give each bin's first slot: atoms in bins 2,
        // 0, 2 of three give {0, 1, 1, 3}.
        for (int64_t a = 0; a < N; ++a) ++count[lin[a] + 1];
        for (uint64_t b = 0; b < n_bins; ++b) count[b + 1] += count[b];
        // Copied before the next loop, which advances each count to its bin's end.
        prefix = count;
        for (int64_t a = 0; a < N; ++a) order[count[lin[a]]++] = a;
        dense_.assign(n_bins, -1);
    } else {
        std::iota(order.begin(), order.end(), int64_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](int64_t p, int64_t q) { return lin[p] < lin[q]; });
    }

    atom = std::move(order);
    const std::vector<int64_t>& by_bin = atom;
    // The occupied bins, counted first so that their tables are allocated once.
    std::size_t n_occupied = 0;
    for (int64_t s = 0; s < N; ++s)
        n_occupied += (s == 0 || lin[by_bin[s]] != lin[by_bin[s - 1]]) ? 1 : 0;
    occupied_.reserve(n_occupied);
    start.reserve(n_occupied + 1);
    x.resize(N);
    y.resize(N);
    z.resize(N);
    for (int64_t s = 0; s < N; ++s) {
        const int64_t a = by_bin[s];
        x[s] = R[3 * a + 0];
        y[s] = R[3 * a + 1];
        z[s] = R[3 * a + 2];
        // Slots are in key order, so a changed key means a new bin, and occupied_ comes out
        // ascending as the binary search in find needs.
        if (s == 0 || lin[a] != lin[by_bin[s - 1]]) {
            if (!dense_.empty()) dense_[lin[a]] = static_cast<int64_t>(occupied_.size());
            occupied_.push_back(lin[a]);
            start.push_back(s);
        }
    }
    // The closing offset lets start[o + 1] end the last bin too; with no atoms, start is just {0}.
    start.push_back(N);
    for (std::size_t o = 0; o + 1 < start.size(); ++o)
        largest = std::max(largest, start[o + 1] - start[o]);
    group_by_shift(cells);
    group_globally(cells);
}

void Bins::group_globally(const std::vector<AtomCell>& cells) {
    using Shift = std::array<int64_t, 3>;
    // Few distinct shifts in practice: they are kept sorted as they are
    // first seen (the previous atom's is checked first). Past 4,096 of them
    // all shifts are gathered and sorted instead.
    std::vector<Shift> distinct;
    bool few = true;
    Shift previous{};
    for (std::size_t a = 0; a < cells.size() && few; ++a) {
        const Shift u{cells[a].u[0], cells[a].u[1], cells[a].u[2]};
        // The a > 0 test matters: previous starts as zeros, so a first atom with zero shift would
        // otherwise be skipped and its shift never recorded.
        if (a > 0 && u == previous) continue;
        previous = u;
        const auto it = std::lower_bound(distinct.begin(), distinct.end(), u);
        if (it != distinct.end() && *it == u) continue;
        distinct.insert(it, u);
        few = distinct.size() <= 4096;
    }
    if (!few) {
        distinct.clear();
        distinct.reserve(cells.size());
        for (const AtomCell& c : cells) distinct.push_back({c.u[0], c.u[1], c.u[2]});
        std::sort(distinct.begin(), distinct.end());
    }
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (const Shift& u : distinct) global_u.insert(global_u.end(), u.begin(), u.end());
    global_group.resize(atom.size());
    for (std::size_t s = 0; s < atom.size(); ++s) {
        const int64_t* u = cells[atom[s]].u;
        const Shift key{u[0], u[1], u[2]};
        global_group[s] = static_cast<uint32_t>(
            std::lower_bound(distinct.begin(), distinct.end(), key) - distinct.begin());
    }
    // An empty prefix marks a large grid, which gets no per-bin groups.
    if (prefix.empty()) return;
    bin_group_.assign(prefix.size() - 1, kEmpty);
    for (std::size_t o = 0; o < occupied_.size(); ++o) {
        // Takes the first atom's group and stops at the first atom that differs.
        int32_t g = static_cast<int32_t>(global_group[static_cast<std::size_t>(start[o])]);
        for (int64_t s = start[o] + 1; s < start[o + 1] && g != kMixed; ++s)
            if (static_cast<int32_t>(global_group[static_cast<std::size_t>(s)]) != g) g = kMixed;
        bin_group_[occupied_[o]] = g;
        mixed_bins += g == kMixed ? 1 : 0;
    }
}

void Bins::group_by_shift(const std::vector<AtomCell>& cells) {
    using Shift = std::array<int64_t, 3>;
    const std::size_t n_occupied = occupied_.size();
    group.assign(atom.size(), 0);
    group_start.assign(n_occupied + 1, 0);
    group_u.reserve(3 * n_occupied);  // one shift a bin, almost always
    std::vector<Shift> distinct;
    for (std::size_t o = 0; o < n_occupied; ++o) {
        const int64_t beg = start[o], end = start[o + 1];
        group_start[o] = static_cast<int64_t>(group_u.size() / 3);
        distinct.clear();
        for (int64_t s = beg; s < end; ++s) {
            const int64_t* u = cells[atom[s]].u;
            distinct.push_back({u[0], u[1], u[2]});
        }
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        for (const Shift& u : distinct) group_u.insert(group_u.end(), u.begin(), u.end());
        most_groups = std::max(most_groups, static_cast<uint32_t>(distinct.size()));
        // A single shift needs no lookup, as group was filled with 0.
        if (distinct.size() == 1) continue;
        for (int64_t s = beg; s < end; ++s) {
            const int64_t* u = cells[atom[s]].u;
            const Shift key{u[0], u[1], u[2]};
            // Numbers are local to the bin; add group_start[o] to index group_u. Shifts (0,0,0),
            // (-1,0,0), (0,0,0) sort to two groups and give 1, 0, 1.
            group[s] = static_cast<uint32_t>(
                std::lower_bound(distinct.begin(), distinct.end(), key) - distinct.begin());
        }
    }
    group_start[n_occupied] = static_cast<int64_t>(group_u.size() / 3);
}

}  // namespace brellix::grid
