// Per-atom radii and element-pair cutoffs: one search at the largest cutoff,
// then a counting pass and a filling pass over its result so that every
// output buffer is allocated once at its final size and keeps search order.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <vector>

#include "cell_list.hpp"
#include "internal_error.hpp"

namespace brellix {

namespace {

// IEEE 754 maxNum folded from -infinity: NaN entries are ignored.
double max_num(const double* first, std::size_t n, double start) {
    double m = start;
    for (std::size_t k = 0; k < n; ++k)
        if (first[k] > m) m = first[k];
    return m;
}

// Copies the pairs for which keep(p) holds, in order, into a new result.
template <class Keep>
NeighborListResult filter_pairs(const NeighborListResult& all, Keep keep) {
    int64_t count = 0;
    for (int64_t p = 0; p < all.size; ++p) count += keep(p) ? 1 : 0;
    NeighborListResult r;
    r.i = OwnedBuffer<int64_t>(count);
    r.j = OwnedBuffer<int64_t>(count);
    r.d = OwnedBuffer<double>(count);
    r.D = OwnedBuffer<double>(3 * count);
    r.S = OwnedBuffer<int64_t>(3 * count);
    r.size = count;
    int64_t o = 0;
    for (int64_t p = 0; p < all.size && o < count; ++p) {
        if (!keep(p)) continue;
        r.i[o] = all.i[p];
        r.j[o] = all.j[p];
        r.d[o] = all.d[p];
        for (int k = 0; k < 3; ++k) {
            r.D[3 * o + k] = all.D[3 * p + k];
            r.S[3 * o + k] = all.S[3 * p + k];
        }
        ++o;
    }
    return r;
}

}  // namespace

NeighborListOutcome build_neighbor_list_radii(Periodic pbc, const View2D<double>& cell,
                                              const View2D<double>& positions,
                                              const View1D<double>& radii, bool self_interaction,
                                              bool use_scaled_positions, uint64_t max_nbins) {
    NeighborListOutcome out;
    if (radii.size == 0) {
        out.result = NeighborListResult::empty();
        return out;
    }
    double m = -std::numeric_limits<double>::infinity();
    for (int64_t k = 0; k < radii.size; ++k) {
        const double r = radii(k);
        if (r > m) m = r;
    }
    const double max_cutoff = m + m;

    NeighborListOutcome all = build_neighbor_list(pbc, cell, positions, max_cutoff,
                                                  self_interaction, use_scaled_positions, max_nbins);
    if (!all.ok()) return all;

    const NeighborListResult& res = all.result;
    // Read every radius a pair needs once, checking the index as we go.
    auto radius = [&](int64_t a) {
        if (a < 0 || a >= radii.size) throw InternalError("atom index outside radii");
        return radii(a);
    };
    for (int64_t p = 0; p < res.size; ++p) {
        radius(res.i[p]);
        radius(res.j[p]);
    }
    out.result = filter_pairs(res, [&](int64_t p) {
        return res.d[p] < radii(res.i[p]) + radii(res.j[p]);
    });
    return out;
}

NeighborListOutcome build_neighbor_list_dict(Periodic pbc, const View2D<double>& cell,
                                             const View2D<double>& positions,
                                             const View1D<int64_t>& numbers,
                                             const int64_t* zi_keys, std::size_t n_zi,
                                             const int64_t* zj_keys, std::size_t n_zj,
                                             const double* cutoff_vals, std::size_t n_cutoffs,
                                             bool self_interaction, bool use_scaled_positions,
                                             uint64_t max_nbins) {
    NeighborListOutcome out;
    if (n_cutoffs == 0) {
        out.result = NeighborListResult::empty();
        return out;
    }
    const double max_cutoff =
        max_num(cutoff_vals, n_cutoffs, -std::numeric_limits<double>::infinity());

    NeighborListOutcome all = build_neighbor_list(pbc, cell, positions, max_cutoff,
                                                  self_interaction, use_scaled_positions, max_nbins);
    if (!all.ok()) return all;
    if (n_zj < n_zi || n_cutoffs < n_zi)
        throw InternalError("zj_keys and cutoff_vals must be at least as long as zi_keys");

    // The table maps each atomic number of the keys to a dense species id and
    // holds a square matrix of cutoffs over those ids (a hash map of id pairs
    // when there are too many ids for a matrix). A missing element pair reads
    // as NaN, which fails the strict test exactly as a missing key does.
    std::unordered_map<int64_t, std::size_t> species;
    for (std::size_t k = 0; k < n_zi; ++k) {
        species.emplace(zi_keys[k], species.size());
        species.emplace(zj_keys[k], species.size());
    }
    const std::size_t ns = species.size();
    const bool dense = ns <= 2048;
    std::vector<double> matrix(dense ? ns * ns : 0, std::numeric_limits<double>::quiet_NaN());
    std::unordered_map<uint64_t, double> sparse;
    for (std::size_t k = 0; k < n_zi; ++k) {
        const std::size_t a = species[zi_keys[k]], b = species[zj_keys[k]];
        if (dense) {
            matrix[a * ns + b] = cutoff_vals[k];
            matrix[b * ns + a] = cutoff_vals[k];
        } else {
            sparse[a * ns + b] = cutoff_vals[k];
            sparse[b * ns + a] = cutoff_vals[k];
        }
    }
    auto pair_cutoff = [&](std::size_t a, std::size_t b) {
        if (dense) return matrix[a * ns + b];
        auto it = sparse.find(a * ns + b);
        return it == sparse.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
    };

    // Species id per atom, looked up once per atom rather than once per pair;
    // atoms whose number is in no key get `none` (always dropped). Pair
    // indices are below the number of atoms, which bounds the cache.
    const NeighborListResult& res = all.result;
    const std::size_t none = ns;
    const std::size_t cached =
        static_cast<std::size_t>(std::min<int64_t>(numbers.size, positions.rows));
    std::vector<std::size_t> atom_species(cached, SIZE_MAX);
    auto species_of = [&](int64_t a) {
        if (a < 0 || a >= numbers.size) throw InternalError("atom index outside numbers");
        std::size_t& id = atom_species[a];
        if (id == SIZE_MAX) {
            auto it = species.find(numbers(a));
            id = it == species.end() ? none : it->second;
        }
    };
    for (int64_t p = 0; p < res.size; ++p) {
        species_of(res.i[p]);
        species_of(res.j[p]);
    }
    out.result = filter_pairs(res, [&](int64_t p) {
        const std::size_t a = atom_species[res.i[p]], b = atom_species[res.j[p]];
        if (a == none || b == none) return false;
        return res.d[p] < pair_cutoff(a, b);
    });
    return out;
}

}  // namespace brellix
