// Cell-list neighbor search.
//
// The pairs come out in their final order without any sort: visiting the
// atoms in index order, each atom's neighbor bins in offset order
// (dz, dy, dx ascending) and each bin's atoms in index order yields exactly
// the bin-by-bin search order stably sorted by i.
#include "cell_list.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "cell_bins.hpp"
#include "cell_grid.hpp"
#include "errors.hpp"
#include "ordered_placement.hpp"
#include "pair_filters.hpp"
#include "pair_lists.hpp"
#include "parallel_tasks.hpp"
#include "search_into.hpp"
#include "search_limits.hpp"

namespace brellix {

namespace {

using grid::AtomCell;
using grid::AxisSplit;
using grid::Bins;
using grid::i128;
using grid::reportable_shift;

// From this many atoms on, a search whose atom order does not follow space
// counts, then fills, in bin order (count_then_fill): below it the bins stay
// in cache anyway and a second pass would cost more than it saves.
constexpr int64_t kBinOrderAtoms = 4096;

// Cartesian (R) and fractional (F) positions, N x 3 each, row-major.
// Returns false for a singular cell (Cartesian input), with `det` set.
bool make_positions(const View2D<double>& pos, const double c[3][3], bool scaled,
                    std::vector<double>& R, std::vector<double>& F, double& det) {
    const int64_t N = pos.rows;
    R.resize(3 * static_cast<std::size_t>(N));
    F.resize(3 * static_cast<std::size_t>(N));
    if (scaled) {
        if (pos.cols < 3) throw InternalError("positions must have at least 3 columns");
        for (int64_t a = 0; a < N; ++a) {
            for (int k = 0; k < 3; ++k) F[3 * a + k] = pos(a, k);
            for (int k = 0; k < 3; ++k) {
                R[3 * a + k] = ((0.0 + F[3 * a + 0] * c[0][k]) + F[3 * a + 1] * c[1][k]) +
                               F[3 * a + 2] * c[2][k];
            }
        }
        return true;
    }
    det = (c[0][0] * (c[1][1] * c[2][2] - c[1][2] * c[2][1]) +
           c[0][1] * (c[1][2] * c[2][0] - c[1][0] * c[2][2])) +
          c[0][2] * (c[1][0] * c[2][1] - c[1][1] * c[2][0]);
    if (std::fabs(det) < 1e-15) return false;
    if (pos.cols < 3) throw InternalError("positions must have at least 3 columns");
    const double r = 1.0 / det;
    const double M[3][3] = {
        {(c[1][1] * c[2][2] - c[1][2] * c[2][1]) * r, (c[0][2] * c[2][1] - c[0][1] * c[2][2]) * r,
         (c[0][1] * c[1][2] - c[0][2] * c[1][1]) * r},
        {(c[1][2] * c[2][0] - c[1][0] * c[2][2]) * r, (c[0][0] * c[2][2] - c[0][2] * c[2][0]) * r,
         (c[0][2] * c[1][0] - c[0][0] * c[1][2]) * r},
        {(c[1][0] * c[2][1] - c[1][1] * c[2][0]) * r, (c[0][1] * c[2][0] - c[0][0] * c[2][1]) * r,
         (c[0][0] * c[1][1] - c[0][1] * c[1][0]) * r},
    };
    for (int64_t a = 0; a < N; ++a) {
        for (int k = 0; k < 3; ++k) R[3 * a + k] = pos(a, k);
        for (int k = 0; k < 3; ++k) {
            F[3 * a + k] = (R[3 * a + 0] * M[0][k] + R[3 * a + 1] * M[1][k]) +
                           R[3 * a + 2] * M[2][k];
        }
    }
    return true;
}

// Component k of the shift vector S . cell: ((S0 c0k + S1 c1k) + S2 c2k).
inline double shift_component(const int64_t S[3], const double (&c)[3][3], int k) {
    return (static_cast<double>(S[0]) * c[0][k] + static_cast<double>(S[1]) * c[1][k]) +
           static_cast<double>(S[2]) * c[2][k];
}

// Scratch room of a search, written before it is read: left uninitialised,
// so that room sized for the worst case (a run of bins may hold every atom)
// costs no page until a search writes there, and a context copied for a
// worker thread gets its own room without copying (or touching) the
// original's.
template <class T>
class ScratchArray {
public:
    ScratchArray() = default;
    ScratchArray(const ScratchArray& o) { resize(o.size_); }
    ScratchArray& operator=(const ScratchArray& o) {
        if (this != &o) resize(o.size_);
        return *this;
    }
    // Room for at least `n` elements (their values not kept).
    void resize(std::size_t n) {
        if (n <= size_) return;
        data_.reset(new T[n]);
        size_ = n;
    }
    T* data() noexcept { return data_.get(); }

private:
    std::unique_ptr<T[]> data_;
    std::size_t size_ = 0;
};

// Everything the pair loop of one atom reads.
struct SearchContext {
    SearchContext(const Bins& b, const AtomCell* cells, const double* r, Periodic p, uint64_t nx,
                  uint64_t ny, double cut2, bool self)
        : bins(b), ac(cells), rx(r), ry(r + 1), rz(r + 2), pbc(p), n0(nx), n1(ny), cutoff2(cut2),
          self_interaction(self) {}

    const Bins& bins;
    // Bin coordinates and cell shift, and Cartesian position, of each atom,
    // by row: the row of atom i is i (positions N x 3), or its slot in the
    // bins when the atoms are visited in bin order (the bins' own x, y, z).
    const AtomCell* ac;
    const double *rx, *ry, *rz;
    int64_t stride = 3;
    void position(int64_t row, double r[3]) const {
        r[0] = rx[row * stride];
        r[1] = ry[row * stride];
        r[2] = rz[row * stride];
    }
    const AxisSplit* axis = nullptr;
    Periodic pbc;
    int64_t ext[3] = {};
    uint64_t n0, n1;
    double c[3][3] = {};
    double cutoff2;
    bool self_interaction;
    bool half = false;  // each pair from one end only (half_list_keeps)
    // With max_neighbors, the kept pairs of one atom before the nearest are
    // chosen (never the whole list).
    int64_t max_neighbors = -1;
    struct Candidate {
        double d, dx, dy, dz;
        int64_t j, s[3], seq;
    };
    std::vector<Candidate> nearest;
    // For the memory checks: the search's cutoff and the bytes of one pair.
    double cutoff = 0.0;
    double bytes_per_pair = 0.0;
    void require_room(double pairs, limits::Bound bound) const {
        limits::require_memory_for(pairs, bytes_per_pair, cutoff, bound);
    }
    ScratchArray<double> qbuf;  // squared distances of one neighbor bin
    ScratchArray<int64_t> sel;  // slots of that bin that pass the test
    struct GroupShift {
        double v[3];  // Cartesian shift vector S . cell
        int64_t S[3];
        bool zero;  // S == (0, 0, 0)
    };
    std::vector<GroupShift> groups;  // per shift group of the neighbor bin
    std::vector<GroupShift> global;  // per global shift group (runs of bins)
    bool by_runs = false;            // scan runs of bins (visit_atom_by_runs)

    // Shift vectors S . cell for |S_k| <= kTable, computed once per call by
    // the same operations as shift_component (so the bits are the same).
    static constexpr int64_t kTable = 3;
    static constexpr int64_t kSide = 2 * kTable + 1;
    bool small_shifts = false;  // every u and w below 2^40 in magnitude
    std::vector<double> table;  // kSide^3 rows of 3
    double scratch[3] = {};

    // Work done since the interrupt was last asked, counted down.
    static constexpr int64_t kPollEvery = int64_t{1} << 16;
    Interrupt* interrupt = nullptr;
    int64_t budget = kPollEvery;
    void tick(int64_t units) {
        budget -= units;
        if (budget < 0) poll();
    }
    void poll() {
        budget = kPollEvery;
        if (interrupt && interrupt->requested()) throw Interrupted();
    }

    const double* shift_vector(const int64_t S[3]) {
        if (S[0] >= -kTable && S[0] <= kTable && S[1] >= -kTable && S[1] <= kTable &&
            S[2] >= -kTable && S[2] <= kTable) {
            return &table[3 * static_cast<std::size_t>(((S[0] + kTable) * kSide + (S[1] + kTable)) *
                                                           kSide +
                                                       (S[2] + kTable))];
        }
        for (int k = 0; k < 3; ++k) scratch[k] = shift_component(S, c, k);
        return scratch;
    }
};

// Which end of a pair a half list keeps: i < j, or for an atom and its own
// image (i == j) the shift whose first non-zero component is positive (and
// the zero shift of a self pair). Exactly one of (i, j, S) and (j, i, -S)
// passes.
inline bool half_list_keeps(int64_t i, int64_t j, const int64_t S[3]) {
    if (i != j) return i < j;
    if (S[0] != 0) return S[0] > 0;
    if (S[1] != 0) return S[1] > 0;
    return S[2] >= 0;
}

// Tests the slots beg..end of the sorted atoms against atom i, each slot with
// the shift of its group (gr[t] indexes gsh; ng groups), and emits the pairs
// in slot order: squared distances in one branch-free pass, then the passing
// slots, then the pairs (D recomputed by the same operations).
template <class Emit>
inline void scan_slots(SearchContext& cx, int64_t i, const double* ri, int64_t beg, int64_t end,
                       const SearchContext::GroupShift* gsh, const uint32_t* __restrict gr,
                       int64_t ng, Emit& emit) {
    const Bins& bins = cx.bins;
    const double rix = ri[0], riy = ri[1], riz = ri[2];
    const double cutoff2 = cx.cutoff2;
    const int64_t m = end - beg;
    cx.tick(m);
    const double* __restrict xs = bins.x.data() + beg;
    const double* __restrict ys = bins.y.data() + beg;
    const double* __restrict zs = bins.z.data() + beg;
    double* __restrict qb = cx.qbuf.data();
    int64_t* __restrict sel = cx.sel.data();
    int64_t hits = 0;
    if (ng == 1) {
        // One shift: the distances vectorise, then the passing slots.
        const double svx = gsh[0].v[0], svy = gsh[0].v[1], svz = gsh[0].v[2];
        for (int64_t t = 0; t < m; ++t) {
            const double dx = svx + (xs[t] - rix);
            const double dy = svy + (ys[t] - riy);
            const double dz = svz + (zs[t] - riz);
            qb[t] = (dx * dx + dy * dy) + dz * dz;
        }
        if (cx.half) {
            // A half list keeps no j below i: left out here, branch-free.
            const int64_t* __restrict js = bins.atom.data() + beg;
            for (int64_t t = 0; t < m; ++t) {
                sel[hits] = t;
                hits += ((qb[t] < cutoff2) & (js[t] >= i)) ? 1 : 0;
            }
        } else {
            for (int64_t t = 0; t < m; ++t) {
                sel[hits] = t;
                hits += qb[t] < cutoff2 ? 1 : 0;
            }
        }
    } else {
        // Gathered shifts do not vectorise: one pass does both.
        for (int64_t t = 0; t < m; ++t) {
            const double* v = gsh[gr[t]].v;
            const double dx = v[0] + (xs[t] - rix);
            const double dy = v[1] + (ys[t] - riy);
            const double dz = v[2] + (zs[t] - riz);
            const double q = (dx * dx + dy * dy) + dz * dz;
            qb[t] = q;
            sel[hits] = t;
            hits += q < cutoff2 ? 1 : 0;
        }
    }
    for (int64_t h = 0; h < hits; ++h) {
        const int64_t t = sel[h];
        const int64_t j = bins.atom[beg + t];
        const SearchContext::GroupShift& gs = gsh[ng == 1 ? 0 : gr[t]];
        if (j == i && gs.zero && !cx.self_interaction) continue;
        if (cx.half && !half_list_keeps(i, j, gs.S)) continue;
        emit(j, qb[t], gs.v[0] + (xs[t] - rix), gs.v[1] + (ys[t] - riy), gs.v[2] + (zs[t] - riz),
             gs.S[0], gs.S[1], gs.S[2]);
    }
}

// Sets the shift S = u_i + w - u_j of a group of neighbors with cell shift
// u_j, its vector S . cell and whether it is zero. Small shifts take 64-bit
// arithmetic and the table; a shift that has no mirror in 64 bits makes the
// vector NaN, so that none of the group's pairs passes.
inline void set_shift(SearchContext& cx, const AtomCell& at, const i128 w[3], const int64_t* uj,
                      SearchContext::GroupShift& gs) {
    if (cx.small_shifts) {
        // Every u and w is below 2^40: no overflow in 64 bits.
        for (int k = 0; k < 3; ++k) gs.S[k] = at.u[k] + static_cast<int64_t>(w[k]) - uj[k];
        const double* v = cx.shift_vector(gs.S);
        gs.v[0] = v[0];
        gs.v[1] = v[1];
        gs.v[2] = v[2];
        gs.zero = (gs.S[0] | gs.S[1] | gs.S[2]) == 0;
        return;
    }
    bool fits = true;
    for (int k = 0; k < 3; ++k) {
        const i128 t = static_cast<i128>(at.u[k]) + w[k] - uj[k];
        fits = fits && reportable_shift(t);
        gs.S[k] = fits ? static_cast<int64_t>(t) : 0;
    }
    for (int k = 0; k < 3; ++k)
        gs.v[k] = fits ? shift_component(gs.S, cx.c, k) : std::numeric_limits<double>::quiet_NaN();
    gs.zero = fits && (gs.S[0] | gs.S[1] | gs.S[2]) == 0;
}

// visit_atom for small grids whose atoms share one cell shift: along
// x, the neighbor bins of one (dz, dy) row that share a wrap count are
// consecutive linear bins, whose atoms are consecutive slots in search order
// (dx ascending, then index); each such run is scanned in one pass.
template <class Emit>
void visit_atom_by_runs(SearchContext& cx, int64_t i, int64_t atom_row, Emit& emit) {
    const Bins& bins = cx.bins;
    const AtomCell& at = cx.ac[atom_row];
    double ri[3];
    cx.position(atom_row, ri);
    const uint64_t span0 = 2 * static_cast<uint64_t>(cx.ext[0]);
    const int64_t G = static_cast<int64_t>(bins.global_groups());
    i128 w[3];
    int64_t q[3];
    for (uint64_t iz = 0; iz <= 2 * static_cast<uint64_t>(cx.ext[2]); ++iz) {
        cx.tick(1);
        cx.axis[2].split(at.b[2], iz, w[2], q[2]);
        if (!cx.pbc.axis[2] && w[2] != 0) continue;
        for (uint64_t iy = 0; iy <= 2 * static_cast<uint64_t>(cx.ext[1]); ++iy) {
            cx.tick(1);
            cx.axis[1].split(at.b[1], iy, w[1], q[1]);
            if (!cx.pbc.axis[1] && w[1] != 0) continue;
            const uint64_t row = cx.n0 * (static_cast<uint64_t>(q[1]) +
                                          cx.n1 * static_cast<uint64_t>(q[2]));
            for (uint64_t ix = 0; ix <= span0;) {
                cx.tick(1);
                cx.axis[0].split(at.b[0], ix, w[0], q[0]);
                if (!cx.pbc.axis[0] && w[0] != 0) {
                    ++ix;
                    continue;
                }
                // Extend the run while the wrap count stays and bins follow on.
                int64_t last = q[0];
                uint64_t next = ix + 1;
                for (; next <= span0; ++next) {
                    i128 wn;
                    int64_t qn;
                    cx.axis[0].split(at.b[0], next, wn, qn);
                    if (wn != w[0] || qn != last + 1) break;
                    last = qn;
                }
                const int64_t beg = bins.prefix[row + static_cast<uint64_t>(q[0])];
                const int64_t end = bins.prefix[row + static_cast<uint64_t>(last) + 1];
                ix = next;
                if (beg == end) continue;
                // A run whose atoms share one cell shift is scanned with it;
                // one with several, bin by bin with each bin's own groups.
                const int64_t g = G == 1 ? 0
                                         : bins.run_group(row + static_cast<uint64_t>(q[0]),
                                                          row + static_cast<uint64_t>(last));
                if (g >= 0) {
                    set_shift(cx, at, w, &bins.global_u[3 * g], cx.global[0]);
                    scan_slots(cx, i, ri, beg, end, cx.global.data(), nullptr, 1, emit);
                    continue;
                }
                for (int64_t qb = q[0]; qb <= last; ++qb) {
                    const int64_t nb = bins.find(row + static_cast<uint64_t>(qb));
                    if (nb < 0) continue;
                    const int64_t g0 = bins.group_start[nb], ng = bins.group_start[nb + 1] - g0;
                    for (int64_t k = 0; k < ng; ++k)
                        set_shift(cx, at, w, &bins.group_u[3 * (g0 + k)], cx.groups[k]);
                    scan_slots(cx, i, ri, bins.start[nb], bins.start[nb + 1], cx.groups.data(),
                               bins.group.data() + bins.start[nb], ng, emit);
                }
            }
        }
    }
}

// Calls emit(j, q, Dx, Dy, Dz, S0, S1, S2) for every neighbor pair of atom i
// (whose cell and position are in row `row`), in search order: offsets dz,
// dy, dx ascending, then the bin's atoms in index order.
template <class Emit>
void visit_atom(SearchContext& cx, int64_t i, int64_t row, Emit&& emit) {
    const Bins& bins = cx.bins;
    const AtomCell& at = cx.ac[row];
    double ri[3];
    cx.position(row, ri);
    const double rix = ri[0], riy = ri[1], riz = ri[2];
    // With a non-finite coordinate every D of atom i holds a NaN or an
    // infinity, so q is NaN or +inf and no pair passes: skip its offsets.
    if (!std::isfinite(rix) || !std::isfinite(riy) || !std::isfinite(riz)) return;
    if (cx.by_runs) {
        visit_atom_by_runs(cx, i, row, emit);
        return;
    }
    i128 w[3];
    int64_t q[3];
    // Count-based loops, so that an extent near 2^63 cannot overflow them.
    for (uint64_t iz = 0; iz <= 2 * static_cast<uint64_t>(cx.ext[2]); ++iz) {
        cx.tick(1);
        cx.axis[2].split(at.b[2], iz, w[2], q[2]);
        if (!cx.pbc.axis[2] && w[2] != 0) continue;
        for (uint64_t iy = 0; iy <= 2 * static_cast<uint64_t>(cx.ext[1]); ++iy) {
            cx.tick(1);
            cx.axis[1].split(at.b[1], iy, w[1], q[1]);
            if (!cx.pbc.axis[1] && w[1] != 0) continue;
            for (uint64_t ix = 0; ix <= 2 * static_cast<uint64_t>(cx.ext[0]); ++ix) {
                cx.tick(1);
                cx.axis[0].split(at.b[0], ix, w[0], q[0]);
                if (!cx.pbc.axis[0] && w[0] != 0) continue;
                const int64_t nb = bins.find(
                    static_cast<uint64_t>(q[0]) +
                    cx.n0 * (static_cast<uint64_t>(q[1]) + cx.n1 * static_cast<uint64_t>(q[2])));
                if (nb < 0) continue;
                const int64_t beg = bins.start[nb], end = bins.start[nb + 1];

                // S = u_i + w - u_j and its vector, once per shift group.
                const int64_t g0 = bins.group_start[nb], ng = bins.group_start[nb + 1] - g0;
                for (int64_t g = 0; g < ng; ++g)
                    set_shift(cx, at, w, &bins.group_u[3 * (g0 + g)], cx.groups[g]);
                scan_slots(cx, i, ri, beg, end, cx.groups.data(), bins.group.data() + beg, ng,
                           emit);
            }
        }
    }
}

// The pairs of atom i (row `row`) that pass the filter, counted (at most
// max_neighbors of them).
int64_t count_pairs(SearchContext& cx, PairFilter* filter, int64_t i, int64_t row) {
    int64_t found = 0;
    double below;
    if (filter && filter->only_distance(below)) {
        // ASE's d < cutoff test, inline.
        visit_atom(cx, i, row,
                   [&](int64_t, double q, double, double, double, int64_t, int64_t, int64_t) {
            if (std::sqrt(q) < below) ++found;
        });
        return cx.max_neighbors >= 0 ? std::min(found, cx.max_neighbors) : found;
    }
    visit_atom(cx, i, row,
               [&](int64_t j, double q, double, double, double, int64_t, int64_t, int64_t) {
        if (!filter || filter->keep(i, j, std::sqrt(q))) ++found;
    });
    return cx.max_neighbors >= 0 ? std::min(found, cx.max_neighbors) : found;
}

// Calls sink(j, d, dx, dy, dz, s0, s1, s2) for the pairs of atom i (row
// `row`) that pass the filter, in search order; with max_neighbors, for the
// nearest of them only, by distance, ties in search order.
template <class Sink>
void kept_pairs(SearchContext& cx, PairFilter* filter, int64_t i, int64_t row, Sink&& sink) {
    double below;
    if (cx.max_neighbors < 0 && filter && filter->only_distance(below)) {
        // ASE's d < cutoff test, inline (a call per pair costs as much as
        // storing the pair).
        visit_atom(cx, i, row,
                   [&](int64_t j, double q, double dx, double dy, double dz, int64_t s0, int64_t s1,
                       int64_t s2) {
            const double d = std::sqrt(q);
            if (!(d < below)) return;
            sink(j, d, dx, dy, dz, s0, s1, s2);
        });
        return;
    }
    if (cx.max_neighbors < 0) {
        visit_atom(cx, i, row,
                   [&](int64_t j, double q, double dx, double dy, double dz, int64_t s0, int64_t s1,
                       int64_t s2) {
            const double d = std::sqrt(q);
            if (filter && !filter->keep(i, j, d)) return;
            sink(j, d, dx, dy, dz, s0, s1, s2);
        });
        return;
    }
    auto& near = cx.nearest;
    near.clear();
    visit_atom(cx, i, row,
               [&](int64_t j, double q, double dx, double dy, double dz, int64_t s0, int64_t s1,
                   int64_t s2) {
        const double d = std::sqrt(q);
        if (filter && !filter->keep(i, j, d)) return;
        near.push_back({d, dx, dy, dz, j, {s0, s1, s2}, static_cast<int64_t>(near.size())});
    });
    const auto k = static_cast<std::ptrdiff_t>(
        std::min<std::size_t>(near.size(), static_cast<std::size_t>(cx.max_neighbors)));
    const auto closer = [](const SearchContext::Candidate& a, const SearchContext::Candidate& b) {
        return a.d < b.d || (a.d == b.d && a.seq < b.seq);
    };
    std::partial_sort(near.begin(), near.begin() + k, near.end(), closer);
    for (std::ptrdiff_t t = 0; t < k; ++t) {
        const SearchContext::Candidate& c = near[static_cast<std::size_t>(t)];
        sink(c.j, c.d, c.dx, c.dy, c.dz, c.s[0], c.s[1], c.s[2]);
    }
}

// The pairs of atom i (row i) that pass the filter, appended to `lists`.
void append_pairs(SearchContext& cx, PairFilter* filter, PairLists& lists, int64_t i) {
    kept_pairs(cx, filter, i, i,
               [&](int64_t j, double d, double dx, double dy, double dz, int64_t s0, int64_t s1,
                   int64_t s2) {
        lists.reserve_more(1);
        lists.push(i, j, d, dx, dy, dz, s0, s1, s2);
    });
}

// Pairs per atom (5% over) from every step-th atom, for sizing lists.
double pairs_per_atom(SearchContext& cx, PairFilter* filter, int64_t N, int64_t step) {
    int64_t sampled = 0, found = 0;
    for (int64_t i = 0; i < N; i += step, ++sampled) found += count_pairs(cx, filter, i, i);
    return 1.05 * static_cast<double>(found) / static_cast<double>(sampled);
}

// Pairs a worker thread should have at least to pay for itself (starting
// it, placing its parts, faulting in its share of the result): below this,
// fewer threads finish sooner. On an idle 2-core machine two threads were
// 0.98x one thread for 4,000 fcc atoms at 5 A (172,608 pairs) and 1.48x for
// 32,000 (1.38 million); two threads are chosen from 200,000 pairs on, so a
// call without an explicit thread count stays on one thread where a second
// one gained nothing. On a busy machine a second thread only waits for a
// core. The result does not depend on the count.
constexpr double kPairsPerThread = 100000.0;

int threads_for(double pairs, int asked) {
    const double useful = std::floor(pairs / kPairsPerThread);
    return static_cast<int>(std::clamp(useful, 1.0, static_cast<double>(std::max(asked, 1))));
}

// The search in index order over several threads. The atoms are cut into
// small consecutive chunks that the workers take in turn; a worker searches
// its chunk into its own scratch lists (reused, so they stay in cache), waits
// until the chunk before it has been searched, which fixes where its pairs
// start in the result, and copies them there while the other workers go on.
// Each chunk's pairs are those of the one-thread search and the chunks keep
// atom order, so the result (pairs, order and bits) does not depend on the
// thread count. The result is sized from a sample of the atoms and only
// grows when the sample fell short: the peak memory is the result's own.
NeighborListResult run_in_index_order(const SearchContext& base, PairFilter* filter, int64_t N,
                                      const SearchOptions& plan, double per_atom) {
    const int threads = std::max(1, plan.threads);
    // About 16,384 pairs (up to 1.2 MB) a chunk, and at least 8 chunks a
    // worker so that none waits long for another.
    const int64_t by_pairs = static_cast<int64_t>(16384.0 / std::max(per_atom, 1.0)) + 1;
    const int64_t chunk = std::clamp<int64_t>(by_pairs, 16,
                                              std::max<int64_t>(16, N / (8 * threads)));
    const int64_t n_chunks = (N + chunk - 1) / chunk;

    PairLists out(plan.keep);
    base.require_room(per_atom * static_cast<double>(N), limits::Bound::sampled);
    out.reserve_total(static_cast<std::size_t>(std::min(per_atom * static_cast<double>(N), 1e12)));
    OrderedPlacement placement;
    const auto make_worker = [&] {
        struct Worker {
            SearchContext cx;
            std::unique_ptr<PairFilter> filter;
            PairLists scratch;
        };
        Worker w{base, filter ? filter->clone() : nullptr, PairLists(plan.keep)};
        w.cx.interrupt = plan.interrupt;
        return w;
    };
    run_tasks_with(static_cast<std::size_t>(n_chunks), threads, make_worker,
                   [&](auto& w, std::size_t c) {
        try {
            const int64_t beg = static_cast<int64_t>(c) * chunk, end = std::min(N, beg + chunk);
            w.scratch.clear();
            for (int64_t i = beg; i < end; ++i) append_pairs(w.cx, w.filter.get(), w.scratch, i);
            const std::optional<std::size_t> at = placement.place(
                c, w.scratch.size(), [&](std::size_t n) { return n <= out.capacity(); },
                [&](std::size_t n) { out.reserve_total(n); });
            if (!at) return;
            const auto copying = placement.copying();
            out.copy_at(*at, w.scratch);
        } catch (...) {
            placement.stop();
            throw;
        }
    });
    out.set_size(placement.total());
    return out.finish();
}

// Whether the atoms' index order follows space: most atoms lie in the bin
// of the atom before them or in one next to it.
bool follows_space(const std::vector<AtomCell>& ac, int64_t N) {
    int64_t near = 0;
    for (int64_t a = 1; a < N; ++a) {
        bool close = true;
        for (int k = 0; k < 3; ++k) {
            const int64_t step = ac[a].b[k] - ac[a - 1].b[k];
            close = close && step >= -1 && step <= 1;
        }
        near += close ? 1 : 0;
    }
    return 2 * near >= N;
}

// Prefetches the prefix entries of atom a's neighbor rows of bins (extents
// of at most 1, runs of bins), or with `slots` the first positions and atoms
// of those rows.
void prefetch_rows(const SearchContext& cx, int64_t a, bool slots) {
    const Bins& bins = cx.bins;
    const AtomCell& at = cx.ac[a];
    const int64_t n1 = static_cast<int64_t>(cx.n1);
    const int64_t n0 = static_cast<int64_t>(cx.n0);
    const int64_t n2 = static_cast<int64_t>(bins.prefix.size() - 1) / (n0 * n1);
    const int64_t q0 = std::max<int64_t>(at.b[0] - cx.ext[0], 0);
    for (int64_t dz = -cx.ext[2]; dz <= cx.ext[2]; ++dz) {
        const int64_t q2 = std::clamp<int64_t>(at.b[2] + dz, 0, n2 - 1);
        for (int64_t dy = -cx.ext[1]; dy <= cx.ext[1]; ++dy) {
            const int64_t q1 = std::clamp<int64_t>(at.b[1] + dy, 0, n1 - 1);
            const int64_t* entry = &bins.prefix[static_cast<std::size_t>(q0 + n0 * (q1 + n1 * q2))];
            if (!slots) {
                __builtin_prefetch(entry);
                continue;
            }
            const std::size_t slot = static_cast<std::size_t>(*entry);
            __builtin_prefetch(bins.x.data() + slot);
            __builtin_prefetch(bins.y.data() + slot);
            __builtin_prefetch(bins.z.data() + slot);
            __builtin_prefetch(bins.atom.data() + slot);
        }
    }
}

// The plain search: the atoms in index order, each atom's pairs appended to
// `pairs`, which are first sized from a sample of the atoms when they hold
// no memory yet, so that they rarely grow.
void search_in_index_order(SearchContext& cx, PairFilter* filter, int64_t N, PairLists& pairs) {
    if (N >= 32 && pairs.capacity() == 0) {
        // 128 atoms of a large system, 16 of a small one.
        const double estimate = pairs_per_atom(cx, filter, N, N >= 512 ? N / 128 : N / 16) *
                                static_cast<double>(N);
        cx.require_room(estimate, limits::Bound::sampled);
        pairs.reserve_more(static_cast<int64_t>(std::min(estimate, 1e12)) + 1024);
    }
    if (!cx.by_runs || cx.ext[0] > 1 || cx.ext[1] > 1 || cx.ext[2] > 1 || N < 4096) {
        for (int64_t i = 0; i < N; ++i) append_pairs(cx, filter, pairs, i);
        return;
    }
    // Atoms in index order visit their neighbor rows of bins all over
    // memory when the atoms are not numbered along space: ask for the rows of
    // the atoms a little ahead (the prefix entries first, then the slots they
    // point at), so that their loads overlap the work on this one.
    for (int64_t i = 0; i < N; ++i) {
        if (i + 8 < N) prefetch_rows(cx, i + 8, false);
        if (i + 4 < N) prefetch_rows(cx, i + 4, true);
        append_pairs(cx, filter, pairs, i);
    }
}

// Whether one thread searches atoms not numbered along space faster in bin
// order (then copying each atom's pairs, `bytes_per_atom` of them, to its
// place) than in index order (with a cache miss at most of its neighbor
// bins): measured on shuffled fcc and random atoms from 32,000 to 1,000,000,
// the copy pays below about N / 160 bytes an atom. The temporary lists are
// kept under 1 GB.
bool bin_order_pays(double bytes_per_atom, int64_t N) {
    const double n = static_cast<double>(N);
    return bytes_per_atom * 160.0 < n && bytes_per_atom * n < 1e9;
}

// The search of atoms not numbered along space on one thread: one pass in
// bin order (atoms visited in turn are close in space and share their
// neighbor bins in cache), each atom's pairs into temporary lists, then each
// atom's pairs copied to their place in index order. The rows of `cx` are
// the slots of the bins. Copying the pairs costs less than a second search,
// at the price of the temporary lists beside the result.
NeighborListResult search_then_place(SearchContext& cx, PairFilter* filter, int64_t N,
                                     const SearchOptions& plan) {
    const int64_t* order = cx.bins.atom.data();
    const std::size_t n = static_cast<std::size_t>(N);
    PairLists found(plan.keep);
    {
        double sampled = 0.0;  // pairs per atom, from every 128th slot
        const int64_t step = std::max<int64_t>(1, N / 128);
        int64_t taken = 0;
        for (int64_t s = 0; s < N; s += step, ++taken)
            sampled += static_cast<double>(count_pairs(cx, filter, order[s], s));
        const double estimate = 1.05 * sampled / static_cast<double>(taken) *
                                static_cast<double>(N);
        cx.require_room(2.0 * estimate, limits::Bound::sampled);
        found.reserve_more(static_cast<int64_t>(std::min(estimate, 1e12)) + 1024);
    }
    OwnedBuffer<int64_t> count(n);
    for (int64_t s = 0; s < N; ++s) {
        const std::size_t before = found.size();
        const int64_t i = order[s];
        kept_pairs(cx, filter, i, s,
                   [&](int64_t j, double d, double dx, double dy, double dz, int64_t s0, int64_t s1,
                       int64_t s2) {
            found.reserve_more(1);
            found.push(i, j, d, dx, dy, dz, s0, s1, s2);
        });
        count[static_cast<std::size_t>(s)] = static_cast<int64_t>(found.size() - before);
    }
    const NeighborListResult part = found.finish();
    // Where each atom's pairs go: the counts summed in atom order.
    OwnedBuffer<int64_t> start(n);
    {
        OwnedBuffer<int64_t> by_atom(n);
        for (std::size_t s = 0; s < n; ++s) by_atom[static_cast<std::size_t>(order[s])] = count[s];
        int64_t total = 0;
        for (std::size_t a = 0; a < n; ++a) {
            const int64_t c = by_atom[a];
            by_atom[a] = total;
            total += c;
        }
        for (std::size_t s = 0; s < n; ++s) start[s] = by_atom[static_cast<std::size_t>(order[s])];
    }
    const std::size_t P = static_cast<std::size_t>(part.size);
    NeighborListResult out;
    if (plan.keep[0]) out.i = OwnedBuffer<int64_t>(P);
    if (plan.keep[1]) out.j = OwnedBuffer<int64_t>(P);
    if (plan.keep[2]) out.d = OwnedBuffer<double>(P);
    if (plan.keep[3]) out.D = OwnedBuffer<double>(3 * P);
    if (plan.keep[4]) out.S = OwnedBuffer<int64_t>(3 * P);
    out.size = part.size;
    std::size_t from = 0;
    for (std::size_t s = 0; s < n; ++s) {
        const std::size_t k = static_cast<std::size_t>(count[s]);
        const std::size_t to = static_cast<std::size_t>(start[s]);
        if (k == 0) continue;
        if (plan.keep[0]) std::memcpy(out.i.data() + to, part.i.data() + from, 8 * k);
        if (plan.keep[1]) std::memcpy(out.j.data() + to, part.j.data() + from, 8 * k);
        if (plan.keep[2]) std::memcpy(out.d.data() + to, part.d.data() + from, 8 * k);
        if (plan.keep[3]) std::memcpy(out.D.data() + 3 * to, part.D.data() + 3 * from, 24 * k);
        if (plan.keep[4]) std::memcpy(out.S.data() + 3 * to, part.S.data() + 3 * from, 24 * k);
        from += k;
    }
    return out;
}

// The search of atoms not numbered along space on several threads, where
// one pass and a copy pay (bin_order_pays): the slots are cut into chunks
// that the workers search in bin order, each chunk into lists of its own.
// Each atom's place in the result follows from the counts summed in atom
// order; then the workers copy the pairs to their places in atom order,
// each filling one consecutive range of the result, so that the result's
// pages are first touched range by range, not all over by every thread. One
// search instead of count_then_fill's two, at the price of the chunks' lists
// beside the result; the same bits for any thread count.
NeighborListResult search_then_place_threaded(const SearchContext& base, PairFilter* filter,
                                              int64_t N, const SearchOptions& plan,
                                              double per_atom) {
    const int threads = std::max(1, plan.threads);
    const int64_t* order = base.bins.atom.data();
    const int64_t chunk = std::max<int64_t>(256, (N + 32 * threads - 1) / (32 * threads));
    const std::size_t n_chunks = static_cast<std::size_t>((N + chunk - 1) / chunk);
    const std::size_t n = static_cast<std::size_t>(N);
    base.require_room(2.0 * per_atom * static_cast<double>(N), limits::Bound::sampled);
    struct Worker {
        SearchContext cx;
        std::unique_ptr<PairFilter> filter;
    };
    const auto make_worker = [&] {
        Worker w{base, filter ? filter->clone() : nullptr};
        w.cx.interrupt = plan.interrupt;
        return w;
    };
    // Each chunk's pairs, and for each slot its atom's pair count and where
    // they start in its chunk's lists.
    std::vector<NeighborListResult> parts(n_chunks);
    OwnedBuffer<int64_t> count(n), within(n);
    run_tasks_with(n_chunks, threads, make_worker, [&](Worker& w, std::size_t c) {
        PairFilter* f = w.filter.get();
        const int64_t beg = static_cast<int64_t>(c) * chunk, end = std::min(N, beg + chunk);
        PairLists found(plan.keep);
        found.reserve_more(
            static_cast<int64_t>(std::min(per_atom * static_cast<double>(end - beg), 1e12)) + 64);
        for (int64_t s = beg; s < end; ++s) {
            const std::size_t before = found.size();
            const int64_t i = order[s];
            kept_pairs(w.cx, f, i, s,
                       [&](int64_t j, double d, double dx, double dy, double dz, int64_t s0,
                           int64_t s1, int64_t s2) {
                found.reserve_more(1);
                found.push(i, j, d, dx, dy, dz, s0, s1, s2);
            });
            within[static_cast<std::size_t>(s)] = static_cast<int64_t>(before);
            count[static_cast<std::size_t>(s)] = static_cast<int64_t>(found.size() - before);
        }
        parts[c] = found.finish();
    });
    // Each atom's slot, and where its pairs start in the result.
    OwnedBuffer<int64_t> slot_of(n), first(n);
    for (std::size_t s = 0; s < n; ++s)
        slot_of[static_cast<std::size_t>(order[s])] = static_cast<int64_t>(s);
    std::size_t P = 0;
    for (std::size_t a = 0; a < n; ++a) {
        first[a] = static_cast<int64_t>(P);
        P += static_cast<std::size_t>(count[static_cast<std::size_t>(slot_of[a])]);
    }
    NeighborListResult out;
    if (plan.keep[0]) out.i = OwnedBuffer<int64_t>(P);
    if (plan.keep[1]) out.j = OwnedBuffer<int64_t>(P);
    if (plan.keep[2]) out.d = OwnedBuffer<double>(P);
    if (plan.keep[3]) out.D = OwnedBuffer<double>(3 * P);
    if (plan.keep[4]) out.S = OwnedBuffer<int64_t>(3 * P);
    out.size = static_cast<int64_t>(P);
    const std::size_t n_ranges = std::min<std::size_t>(n, 8 * static_cast<std::size_t>(threads));
    run_tasks(n_ranges, threads, [&](std::size_t r) {
        const std::size_t a0 = n * r / n_ranges, a1 = n * (r + 1) / n_ranges;
        for (std::size_t a = a0; a < a1; ++a) {
            const std::size_t s = static_cast<std::size_t>(slot_of[a]);
            const std::size_t k = static_cast<std::size_t>(count[s]);
            if (k == 0) continue;
            const NeighborListResult& part = parts[s / static_cast<std::size_t>(chunk)];
            const std::size_t from = static_cast<std::size_t>(within[s]);
            const std::size_t to = static_cast<std::size_t>(first[a]);
            if (plan.keep[0]) std::memcpy(out.i.data() + to, part.i.data() + from, 8 * k);
            if (plan.keep[1]) std::memcpy(out.j.data() + to, part.j.data() + from, 8 * k);
            if (plan.keep[2]) std::memcpy(out.d.data() + to, part.d.data() + from, 8 * k);
            if (plan.keep[3]) std::memcpy(out.D.data() + 3 * to, part.D.data() + 3 * from, 24 * k);
            if (plan.keep[4]) std::memcpy(out.S.data() + 3 * to, part.S.data() + 3 * from, 24 * k);
        }
    });
    return out;
}

// The search of large systems, over the plan's threads, in two passes over
// the atoms in bin order, so that atoms visited in turn are close in space
// and share their neighbor bins in cache whatever the atom order (the rows
// of `base` are the slots of the bins). The first pass counts each atom's
// pairs, the sum of the counts in atom order places each atom's pairs in the
// result, and the second pass writes them there. The result is allocated
// once at its exact size and the workers fill disjoint parts of it: no copy,
// no growth, and the same bits for any thread count.
NeighborListResult count_then_fill(const SearchContext& base, PairFilter* filter, int64_t N,
                                   const SearchOptions& plan) {
    const int threads = std::max(1, plan.threads);
    const int64_t* order = base.bins.atom.data();
    const int64_t chunk = std::max<int64_t>(256, (N + 32 * threads - 1) / (32 * threads));
    const std::size_t n_chunks = static_cast<std::size_t>((N + chunk - 1) / chunk);
    struct Worker {
        SearchContext cx;
        std::unique_ptr<PairFilter> filter;
    };
    const auto make_worker = [&] {
        Worker w{base, filter ? filter->clone() : nullptr};
        w.cx.interrupt = plan.interrupt;
        return w;
    };
    const auto slots = [&](std::size_t c) {
        const int64_t beg = static_cast<int64_t>(c) * chunk;
        return std::pair<int64_t, int64_t>(beg, std::min(N, beg + chunk));
    };
    const std::size_t n = static_cast<std::size_t>(N);

    // The pairs of each slot's atom, and where they start in the result.
    OwnedBuffer<int64_t> count(n), first(n);
    run_tasks_with(n_chunks, threads, make_worker, [&](Worker& w, std::size_t c) {
        PairFilter* f = w.filter.get();
        const auto [beg, end] = slots(c);
        for (int64_t s = beg; s < end; ++s) {
            count[static_cast<std::size_t>(s)] = count_pairs(w.cx, f, order[s], s);
        }
    });
    std::size_t P = 0;
    {
        OwnedBuffer<int64_t> by_atom(n);
        for (std::size_t s = 0; s < n; ++s) by_atom[static_cast<std::size_t>(order[s])] = count[s];
        for (std::size_t a = 0; a < n; ++a) {
            const std::size_t pairs = static_cast<std::size_t>(by_atom[a]);
            by_atom[a] = static_cast<int64_t>(P);
            P += pairs;
        }
        for (std::size_t s = 0; s < n; ++s) first[s] = by_atom[static_cast<std::size_t>(order[s])];
    }

    NeighborListResult out;
    base.require_room(static_cast<double>(P), limits::Bound::exact);
    if (plan.keep[0]) out.i = OwnedBuffer<int64_t>(P);
    if (plan.keep[1]) out.j = OwnedBuffer<int64_t>(P);
    if (plan.keep[2]) out.d = OwnedBuffer<double>(P);
    if (plan.keep[3]) out.D = OwnedBuffer<double>(3 * P);
    if (plan.keep[4]) out.S = OwnedBuffer<int64_t>(3 * P);
    out.size = static_cast<int64_t>(P);
    int64_t* const I = plan.keep[0] ? out.i.data() : nullptr;
    int64_t* const J = plan.keep[1] ? out.j.data() : nullptr;
    double* const Dist = plan.keep[2] ? out.d.data() : nullptr;
    double* const Vec = plan.keep[3] ? out.D.data() : nullptr;
    int64_t* const Shift = plan.keep[4] ? out.S.data() : nullptr;

    // The second pass finds the pairs the first counted; a differing count
    // would be a fault of the search, stopped before it writes outside the
    // atom's own part of the result.
    run_tasks_with(n_chunks, threads, make_worker, [&](Worker& w, std::size_t c) {
        PairFilter* f = w.filter.get();
        const auto [beg, end] = slots(c);
        for (int64_t s = beg; s < end; ++s) {
            const int64_t i = order[s];
            std::size_t k = static_cast<std::size_t>(first[static_cast<std::size_t>(s)]);
            const std::size_t stop = k +
                                     static_cast<std::size_t>(count[static_cast<std::size_t>(s)]);
            kept_pairs(w.cx, f, i, s,
                       [&](int64_t j, double d, double dx, double dy, double dz, int64_t s0,
                           int64_t s1, int64_t s2) {
                if (k == stop) throw InternalError("the search found more pairs than it counted");
                if (I) I[k] = i;
                if (J) J[k] = j;
                if (Dist) Dist[k] = d;
                if (Vec) {
                    Vec[3 * k + 0] = dx;
                    Vec[3 * k + 1] = dy;
                    Vec[3 * k + 2] = dz;
                }
                if (Shift) {
                    Shift[3 * k + 0] = s0;
                    Shift[3 * k + 1] = s1;
                    Shift[3 * k + 2] = s2;
                }
                ++k;
            });
            if (k != stop) throw InternalError("the search found fewer pairs than it counted");
        }
    });
    return out;
}

}  // namespace

NeighborListResult NeighborListResult::empty() {
    NeighborListResult r;
    r.i = OwnedBuffer<int64_t>(0);
    r.j = OwnedBuffer<int64_t>(0);
    r.d = OwnedBuffer<double>(0);
    r.D = OwnedBuffer<double>(0);
    r.S = OwnedBuffer<int64_t>(0);
    return r;
}

std::string singular_cell_message(double det) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3e", det);
    // "%.3e" writes e+XX / e-XX; rewrite the exponent without '+' and zeros.
    std::string s(buf);
    const auto e = s.find('e');
    if (e != std::string::npos) {
        const long ex = std::strtol(s.c_str() + e + 1, nullptr, 10);
        s = s.substr(0, e + 1) + std::to_string(ex);
    }
    return "Cell matrix is singular (det = " + s + "). Cannot compute scaled positions.";
}

// Bytes of one kept pair: i and j (8 each), d (8), D and S (24 each).
static double bytes_per_pair(const SearchOptions& options) {
    const double widths[5] = {8.0, 8.0, 8.0, 24.0, 24.0};
    double bytes = 0.0;
    for (int q = 0; q < 5; ++q) bytes += options.keep[q] ? widths[q] : 0.0;
    return bytes;
}

// The work shared by search_neighbors and search_into: checks, grid, bins
// and context; then `run(prepared, filter, N)`, unless no pair can be found
// (then `empty()`).
template <class Run, class Empty>
static auto prepare_and_run(const System& system, const SearchOptions& options, Run&& run,
                            Empty&& empty) {
    const CutoffPlan cut = plan_cutoff(system, options.cutoff);
    PairFilter* const filter = cut.filter.get();
    const double cutoff = cut.search_cutoff;
    if (cut.no_pairs) return empty();
    const View2D<double>& cell = system.cell;
    const int64_t N = system.positions.rows;
    if (N == 0) {
        if (filter) filter->prepare();
        return empty();
    }
    if (cell.rows < 3 || cell.cols < 3) throw InternalError("cell must be at least 3 x 3");
    double c[3][3];
    for (int m = 0; m < 3; ++m)
        for (int k = 0; k < 3; ++k) c[m][k] = cell(m, k);

    // Without a cap, the search's own grid (make_own_grid) with at most 8
    // bins per atom. Only occupied bins are stored, so the cap is not there
    // to bound memory; at 8 bins per atom, bins stay cutoff-sized wherever
    // the atoms are dense enough to have neighbors, and a sparse box is not
    // cut into far more empty bins than it has atoms.
    const Periodic pbc = system.pbc;
    std::vector<double> R, F;
    double det = 0.0;
    if (!make_positions(system.positions, c, system.fractional, R, F, det))
        throw InputError(singular_cell_message(det));
    if (filter) filter->prepare();
    const grid::Grid g = options.max_nbins
                             ? grid::make_grid(pbc, c, cutoff, *options.max_nbins)
                             : grid::make_own_grid(pbc, c, F, cutoff, 8 * static_cast<uint64_t>(N));

    // Searches that cannot finish, or whose result cannot be held, fail now.
    if (g.e[0] <= static_cast<uint64_t>(INT64_MAX) && g.e[1] <= static_cast<uint64_t>(INT64_MAX) &&
        g.e[2] <= static_cast<uint64_t>(INT64_MAX) && cutoff * cutoff > 0.0) {
        const limits::ImageCount images(pbc, c, R);
        double steps = static_cast<double>(images.finite_atoms());
        for (int k = 0; k < 3; ++k) steps *= 2.0 * static_cast<double>(g.e[k]) + 1.0;
        if (steps > limits::kMaxSteps)
            throw InputError(limits::too_many_steps_message(cutoff, c, pbc, steps));
        const double at_least = filter ? filter->pairs_at_least(images)
                                       : images.pairs_at_least(cutoff);
        double pairs = options.bothways ? at_least : 0.5 * at_least;
        if (options.max_neighbors)
            pairs = std::min(pairs, static_cast<double>(*options.max_neighbors) *
                                        static_cast<double>(images.finite_atoms()));
        limits::require_memory_for(pairs, bytes_per_pair(options), cutoff, limits::Bound::lower);
    }

    // A grid whose bin coordinates would leave 64-bit arithmetic is refused
    // as an allocation failure rather than computed with wrapped values.
    if (!g.representable()) throw std::bad_alloc();
    const int64_t n0 = static_cast<int64_t>(g.n[0]);
    const int64_t n1 = static_cast<int64_t>(g.n[1]);
    const int64_t n2 = static_cast<int64_t>(g.n[2]);
    std::vector<AtomCell> ac = grid::place_atoms(F, g, pbc);
    std::vector<double>().swap(F);
    const Bins bins(ac, R, g);

    // Extents of 2^63 or more read as negative: an empty offset range.
    SearchContext cx(bins, ac.data(), R.data(), pbc, g.n[0], g.n[1], cutoff * cutoff,
                     options.self_interaction);
    cx.half = !options.bothways;
    cx.max_neighbors = options.max_neighbors ? static_cast<int64_t>(std::min<uint64_t>(
                                                   *options.max_neighbors, INT64_MAX))
                                             : -1;
    cx.cutoff = cutoff;
    cx.bytes_per_pair = bytes_per_pair(options);
    cx.interrupt = options.interrupt;
    for (int k = 0; k < 3; ++k) {
        cx.ext[k] = g.e[k] > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(g.e[k]);
        for (int m = 0; m < 3; ++m) cx.c[k][m] = c[k][m];
    }
    // No pair can pass when the offset range is empty or when cutoff^2 is
    // NaN or not positive (q >= 0 never is below it).
    if (cx.ext[0] < 0 || cx.ext[1] < 0 || cx.ext[2] < 0 || !(cx.cutoff2 > 0.0)) return empty();
    cx.poll();
    const AxisSplit axis[3] = {AxisSplit(n0, cx.ext[0]), AxisSplit(n1, cx.ext[1]),
                               AxisSplit(n2, cx.ext[2])};
    cx.axis = axis;
    cx.qbuf.resize(static_cast<std::size_t>(bins.largest));
    cx.sel.resize(static_cast<std::size_t>(bins.largest));
    cx.groups.resize(bins.most_groups);
    // 64-bit shifts suffice when every cell shift and wrap count is small.
    constexpr int64_t kSmall = int64_t{1} << 40;
    bool small = axis[0].tabulated() && axis[1].tabulated() && axis[2].tabulated();
    for (int64_t a = 0; a < N && small; ++a)
        for (int k = 0; k < 3; ++k) small = small && ac[a].u[k] > -kSmall && ac[a].u[k] < kSmall;
    cx.small_shifts = small;
    // Runs of bins need the prefix table (small grids), and pay where most
    // bins hold atoms of one cell shift: a run with several is scanned bin
    // by bin after all, so grids with many such bins (small cells with atoms
    // on both sides of a face: over half of them) go bin by bin from the
    // start.
    cx.by_runs = small && !bins.prefix.empty() && 2 * bins.mixed_bins <= bins.occupied_bins();
    cx.global.resize(bins.global_groups());
    if (cx.by_runs) {
        cx.qbuf.resize(static_cast<std::size_t>(N));
        cx.sel.resize(static_cast<std::size_t>(N));
    }
    if (small) {
        const int64_t T = SearchContext::kTable, side = SearchContext::kSide;
        cx.table.resize(3 * static_cast<std::size_t>(side * side * side));
        int64_t S[3];
        for (S[0] = -T; S[0] <= T; ++S[0])
            for (S[1] = -T; S[1] <= T; ++S[1])
                for (S[2] = -T; S[2] <= T; ++S[2])
                    for (int k = 0; k < 3; ++k)
                        cx.table[3 * static_cast<std::size_t>(
                                         ((S[0] + T) * side + (S[1] + T)) * side + (S[2] + T)) +
                                 k] = shift_component(S, cx.c, k);
    }
    return run(cx, ac, R, filter, N);
}

NeighborListResult search_neighbors(const System& system, const SearchOptions& options) {
    return prepare_and_run(system, options,
                           [&](SearchContext& cx, std::vector<AtomCell>& ac, std::vector<double>& R,
                               PairFilter* filter, int64_t N) {
        // Threads as the work asks, from the pairs of a sample of the atoms.
        SearchOptions plan = options;
        const bool spatial = N < kBinOrderAtoms || follows_space(ac, N);
        double per_atom = 0.0;
        if (plan.threads > 1 || !spatial) {
            per_atom = pairs_per_atom(cx, filter, N, std::max<int64_t>(1, N / 128));
            if (plan.threads > 1 && plan.threads_by_work)
                plan.threads = threads_for(per_atom * static_cast<double>(N), plan.threads);
        }
        // Atoms whose index order already follows space (built crystals,
        // most simulation cells) are searched in one pass in that order.
        // Others visit their neighbor bins all over memory in that order; in
        // bin order, atoms visited in turn share their bins in cache, at the
        // price of putting the pairs in atom order after all: on several
        // threads by counting, then filling in place (count_then_fill); on
        // one thread by copying (search_then_place), where that costs less
        // than the cache misses it saves (bin_order_pays).
        const bool by_bins = !spatial &&
                             (plan.threads > 1 || bin_order_pays(per_atom * cx.bytes_per_pair, N));
        if (by_bins) {
            // Rows in slot order, read in turn by the visits in bin order: the
            // cells permuted in place, the positions those of the bins.
            grid::gather_in_place(ac, cx.bins.atom);
            cx.rx = cx.bins.x.data();
            cx.ry = cx.bins.y.data();
            cx.rz = cx.bins.z.data();
            cx.stride = 1;
            std::vector<double>().swap(R);
            if (plan.threads > 1) {
                // One pass and a copy where the copy costs less than a
                // second search (sparse lists), else count, then fill.
                if (bin_order_pays(per_atom * cx.bytes_per_pair, N))
                    return search_then_place_threaded(cx, filter, N, plan, per_atom);
                return count_then_fill(cx, filter, N, plan);
            }
            return search_then_place(cx, filter, N, plan);
        }
        if (plan.threads > 1) return run_in_index_order(cx, filter, N, plan, per_atom);
        PairLists lists(options.keep);
        search_in_index_order(cx, filter, N, lists);
        return lists.finish();
    },
                           [] { return NeighborListResult::empty(); });
}

void search_into(const System& system, const SearchOptions& options, PairLists& lists) {
    prepare_and_run(
        system, options,
        [&](SearchContext& cx, std::vector<AtomCell>&, std::vector<double>&, PairFilter* filter,
            int64_t N) { search_in_index_order(cx, filter, N, lists); },
        [] {});
}

NeighborListResult build_neighbor_list(Periodic pbc, const View2D<double>& cell,
                                       const View2D<double>& positions, double cutoff,
                                       bool self_interaction, bool use_scaled_positions,
                                       uint64_t max_nbins, Interrupt* interrupt) {
    SearchOptions options;
    options.cutoff.value = cutoff;
    options.self_interaction = self_interaction;
    options.max_nbins = max_nbins;
    options.interrupt = interrupt;
    return search_neighbors({pbc, cell, positions, use_scaled_positions, {}, {}}, options);
}

NeighborListResult build_neighbor_list_radii(Periodic pbc, const View2D<double>& cell,
                                             const View2D<double>& positions,
                                             const View1D<double>& radii, bool self_interaction,
                                             bool use_scaled_positions, uint64_t max_nbins,
                                             Interrupt* interrupt) {
    SearchOptions options;
    options.cutoff.kind = Cutoff::Kind::radii;
    options.self_interaction = self_interaction;
    options.max_nbins = max_nbins;
    options.interrupt = interrupt;
    return search_neighbors({pbc, cell, positions, use_scaled_positions, radii, {}}, options);
}

NeighborListResult build_neighbor_list_dict(Periodic pbc, const View2D<double>& cell,
                                            const View2D<double>& positions,
                                            const View1D<int64_t>& numbers, const PairTable& table,
                                            bool self_interaction, bool use_scaled_positions,
                                            uint64_t max_nbins, Interrupt* interrupt) {
    SearchOptions options;
    options.cutoff.kind = Cutoff::Kind::pair_table;
    options.cutoff.table = table;
    options.self_interaction = self_interaction;
    options.max_nbins = max_nbins;
    options.interrupt = interrupt;
    return search_neighbors({pbc, cell, positions, use_scaled_positions, {}, numbers}, options);
}

}  // namespace brellix
