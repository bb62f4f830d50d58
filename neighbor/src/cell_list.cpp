// Cell-list neighbor search.
//
// The pairs come out in their final order without any sort: visiting the
// atoms in index order, each atom's neighbor bins in offset order
// (dz, dy, dx ascending) and each bin's atoms in index order yields exactly
// the bin-by-bin search order stably sorted by i.
#include "cell_list.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <vector>

#include "internal_error.hpp"

namespace brellix {

namespace {

using i128 = __int128;

constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

// Truncation toward zero; NaN and negatives give 0, too large gives the max.
uint64_t to_unsigned(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= kTwoPow64) return UINT64_MAX;
    return static_cast<uint64_t>(x);
}

// Rounding toward -infinity, saturating at the ends; NaN gives 0.
int64_t floor_to_signed(double x) {
    if (std::isnan(x)) return 0;
    x = std::floor(x);
    if (x < -kTwoPow63) return INT64_MIN;
    if (x >= kTwoPow63) return INT64_MAX;
    return static_cast<int64_t>(x);
}

i128 floor_div(i128 a, i128 n) {
    i128 q = a / n;
    if ((a % n != 0) && ((a < 0) != (n < 0))) --q;
    return q;
}

bool fits_i64(i128 v) { return v >= INT64_MIN && v <= INT64_MAX; }

// n0*n1*n2 without wrapping: UINT64_MAX stands for "2^64 - 1 or more".
uint64_t saturating_product(const uint64_t n[3]) {
    unsigned __int128 p = static_cast<unsigned __int128>(n[0]) * n[1];
    if (p > UINT64_MAX) return UINT64_MAX;
    p *= n[2];
    return p > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(p);
}

// Growable pair lists: five buffers that share one capacity.
class PairLists {
public:
    void reserve_more(int64_t extra) {
        const int64_t need = size_ + extra;
        if (need <= cap_) return;
        int64_t cap = std::max<int64_t>(need, cap_ + cap_ / 2 + 1024);
        i_.grow_to(cap);
        j_.grow_to(cap);
        d_.grow_to(cap);
        D_.grow_to(3 * static_cast<std::size_t>(cap));
        S_.grow_to(3 * static_cast<std::size_t>(cap));
        cap_ = cap;
    }

    // Caller has reserved room.
    void push(int64_t i, int64_t j, double d, double dx, double dy, double dz, int64_t s0,
              int64_t s1, int64_t s2) {
        const int64_t k = size_++;
        i_[k] = i;
        j_[k] = j;
        d_[k] = d;
        double* D = D_.data() + 3 * k;
        D[0] = dx;
        D[1] = dy;
        D[2] = dz;
        int64_t* S = S_.data() + 3 * k;
        S[0] = s0;
        S[1] = s1;
        S[2] = s2;
    }

    // Trims every buffer to the exact pair count and hands them over.
    NeighborListResult finish() {
        NeighborListResult r;
        i_.grow_to(size_);
        j_.grow_to(size_);
        d_.grow_to(size_);
        D_.grow_to(3 * static_cast<std::size_t>(size_));
        S_.grow_to(3 * static_cast<std::size_t>(size_));
        r.i = std::move(i_);
        r.j = std::move(j_);
        r.d = std::move(d_);
        r.D = std::move(D_);
        r.S = std::move(S_);
        r.size = size_;
        return r;
    }

private:
    OwnedBuffer<int64_t> i_, j_;
    OwnedBuffer<double> d_, D_;
    OwnedBuffer<int64_t> S_;
    int64_t size_ = 0, cap_ = 0;
};

struct Grid {
    uint64_t n[3];   // bin counts
    uint64_t e[3];   // search extents
    double bin_size;
};

Grid make_grid(const Periodic& pbc, const double c[3][3], double cutoff, uint64_t max_nbins) {
    const double* a = c[0];
    const double* b = c[1];
    const double* cc = c[2];
    auto cross = [](const double* f, const double* g, double* out) {
        out[0] = f[1] * g[2] - f[2] * g[1];
        out[1] = f[2] * g[0] - f[0] * g[2];
        out[2] = f[0] * g[1] - f[1] * g[0];
    };
    auto norm = [](const double* v) { return std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]); };
    double bc[3], ca[3], ab[3];
    cross(b, cc, bc);
    cross(cc, a, ca);
    cross(a, b, ab);
    const double volume = std::fabs((a[0] * bc[0] + a[1] * bc[1]) + a[2] * bc[2]);
    const double h[3] = {volume / norm(bc), volume / norm(ca), volume / norm(ab)};

    Grid g;
    g.bin_size = cutoff > 3.0 ? cutoff : 3.0;  // a NaN cutoff gives 3.0
    for (int k = 0; k < 3; ++k) {
        g.n[k] = to_unsigned(h[k] / g.bin_size);
        if (g.n[k] == 0) g.n[k] = 1;
    }
    if (max_nbins == 0) max_nbins = 1;  // no grid has zero bins
    while (saturating_product(g.n) > max_nbins) {
        for (int k = 0; k < 3; ++k) g.n[k] = std::max<uint64_t>(g.n[k] / 2, 1);
    }
    for (int k = 0; k < 3; ++k) {
        if (g.n[k] == 1 && !pbc.axis[k]) {
            g.e[k] = 0;
        } else {
            g.e[k] = to_unsigned(std::ceil(g.bin_size * static_cast<double>(g.n[k]) / h[k]));
        }
    }
    return g;
}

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
            F[3 * a + k] =
                (R[3 * a + 0] * M[0][k] + R[3 * a + 1] * M[1][k]) + R[3 * a + 2] * M[2][k];
        }
    }
    return true;
}

// Atoms sorted by bin (stable), with their data copied in that order so that
// the inner loop reads memory sequentially. Within a bin, atoms are grouped
// by their own cell shift u (almost always one group, u = 0): the pair shift
// S = u_i + w - u_j and its Cartesian vector are then computed once per
// group and offset instead of once per pair.
struct Bins {
    std::vector<int64_t> start;        // n_bins + 1 offsets into the slot arrays
    std::vector<int64_t> atom;         // atom index per slot
    std::vector<double> x, y, z;       // Cartesian position per slot
    std::vector<uint32_t> group;       // shift group of each slot, within its bin
    std::vector<int64_t> group_start;  // n_bins + 1 offsets into group_u
    std::vector<int64_t> group_u;      // 3 values per group
    uint32_t most_groups = 1;          // largest number of groups in one bin
};

struct AtomCell {
    int64_t b[3];
    int64_t u[3];
};

// Per axis, the split of every shifted bin coordinate b + delta
// (0 <= b < n, -e <= delta <= e) into a wrap count w (floor division by n)
// and a neighbor coordinate q = b + delta - w * n. Small grids look the
// split up in a table; huge extents compute it in 128-bit arithmetic.
class AxisSplit {
public:
    AxisSplit(int64_t n, int64_t e) : n_(n), e_(e) {
        const unsigned __int128 cells = static_cast<unsigned __int128>(n) * (2 * static_cast<unsigned __int128>(e) + 1);
        if (e < 0 || cells > (1u << 22)) return;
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

// Fills the shift groups of every bin (see Bins).
void group_by_shift(Bins& bins, const std::vector<AtomCell>& ac, uint64_t n_bins) {
    using Shift = std::array<int64_t, 3>;
    const int64_t n_slots = static_cast<int64_t>(bins.atom.size());
    bins.group.assign(static_cast<std::size_t>(n_slots), 0);
    bins.group_start.assign(n_bins + 1, 0);
    bins.group_u.clear();
    std::vector<Shift> distinct;
    for (uint64_t b = 0; b < n_bins; ++b) {
        const int64_t beg = bins.start[b], end = bins.start[b + 1];
        bins.group_start[b] = static_cast<int64_t>(bins.group_u.size() / 3);
        if (beg == end) continue;
        distinct.clear();
        for (int64_t s = beg; s < end; ++s) {
            const int64_t* u = ac[bins.atom[s]].u;
            distinct.push_back({u[0], u[1], u[2]});
        }
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        for (const Shift& u : distinct) bins.group_u.insert(bins.group_u.end(), u.begin(), u.end());
        bins.most_groups = std::max(bins.most_groups, static_cast<uint32_t>(distinct.size()));
        if (distinct.size() == 1) continue;
        for (int64_t s = beg; s < end; ++s) {
            const int64_t* u = ac[bins.atom[s]].u;
            const Shift key{u[0], u[1], u[2]};
            bins.group[s] = static_cast<uint32_t>(
                std::lower_bound(distinct.begin(), distinct.end(), key) - distinct.begin());
        }
    }
    bins.group_start[n_bins] = static_cast<int64_t>(bins.group_u.size() / 3);
}

// Everything the pair loop of one atom reads.
struct SearchContext {
    const Bins& bins;
    const std::vector<AtomCell>& ac;
    const std::vector<double>& R;
    const AxisSplit* axis;
    Periodic pbc;
    int64_t ext[3];
    int64_t n0, n1;
    double c[3][3];
    double cutoff2;
    bool self_interaction;
    std::vector<double> qbuf;  // squared distances of one neighbor bin
    std::vector<int64_t> sel;  // slots of that bin that pass the test
    struct GroupShift {
        double v[3];     // Cartesian shift vector S . cell
        int64_t S[3];
        bool zero;       // S == (0, 0, 0)
    };
    std::vector<GroupShift> groups;  // per shift group of the neighbor bin
};

// Calls emit(j, q, Dx, Dy, Dz, S0, S1, S2) for every neighbor pair of atom i,
// in search order: offsets dz, dy, dx ascending, then the bin's atoms in
// index order.
template <class Emit>
void visit_atom(SearchContext& cx, int64_t i, Emit&& emit) {
    const Bins& bins = cx.bins;
    const AtomCell& at = cx.ac[i];
    const double rix = cx.R[3 * i + 0], riy = cx.R[3 * i + 1], riz = cx.R[3 * i + 2];
    const double(&c)[3][3] = cx.c;
    const double cutoff2 = cx.cutoff2;
    i128 w[3];
    int64_t q[3];
    // Count-based loops, so that an extent near 2^63 cannot overflow them.
    for (uint64_t iz = 0; iz <= 2 * static_cast<uint64_t>(cx.ext[2]); ++iz) {
        cx.axis[2].split(at.b[2], iz, w[2], q[2]);
        if (!cx.pbc.axis[2] && w[2] != 0) continue;
        for (uint64_t iy = 0; iy <= 2 * static_cast<uint64_t>(cx.ext[1]); ++iy) {
            cx.axis[1].split(at.b[1], iy, w[1], q[1]);
            if (!cx.pbc.axis[1] && w[1] != 0) continue;
            for (uint64_t ix = 0; ix <= 2 * static_cast<uint64_t>(cx.ext[0]); ++ix) {
                cx.axis[0].split(at.b[0], ix, w[0], q[0]);
                if (!cx.pbc.axis[0] && w[0] != 0) continue;
                const int64_t nb = q[0] + cx.n0 * (q[1] + cx.n1 * q[2]);
                const int64_t beg = bins.start[nb], end = bins.start[nb + 1];
                if (beg == end) continue;

                // S = u_i + w - u_j and its vector, once per shift group. A
                // shift that does not fit 64 bits makes its group's distances
                // NaN, so that none of its pairs passes.
                const int64_t g0 = bins.group_start[nb], ng = bins.group_start[nb + 1] - g0;
                for (int64_t g = 0; g < ng; ++g) {
                    const int64_t* uj = &bins.group_u[3 * (g0 + g)];
                    SearchContext::GroupShift& gs = cx.groups[g];
                    bool fits = true;
                    for (int k = 0; k < 3; ++k) {
                        const i128 t = static_cast<i128>(at.u[k]) + w[k] - uj[k];
                        fits = fits && fits_i64(t);
                        gs.S[k] = fits ? static_cast<int64_t>(t) : 0;
                    }
                    const double f0 = static_cast<double>(gs.S[0]);
                    const double f1 = static_cast<double>(gs.S[1]);
                    const double f2 = static_cast<double>(gs.S[2]);
                    for (int k = 0; k < 3; ++k)
                        gs.v[k] = fits ? (f0 * c[0][k] + f1 * c[1][k]) + f2 * c[2][k]
                                       : std::numeric_limits<double>::quiet_NaN();
                    gs.zero = fits && (gs.S[0] | gs.S[1] | gs.S[2]) == 0;
                }

                // Squared distances of the whole bin in one branch-free pass,
                // then the passing slots, then the pairs (D recomputed by the
                // same operations).
                const int64_t m = end - beg;
                const double* __restrict xs = bins.x.data() + beg;
                const double* __restrict ys = bins.y.data() + beg;
                const double* __restrict zs = bins.z.data() + beg;
                const uint32_t* __restrict gr = bins.group.data() + beg;
                double* __restrict qb = cx.qbuf.data();
                const SearchContext::GroupShift* gsh = cx.groups.data();
                if (ng == 1) {
                    const double svx = gsh[0].v[0], svy = gsh[0].v[1], svz = gsh[0].v[2];
                    for (int64_t t = 0; t < m; ++t) {
                        const double dx = svx + (xs[t] - rix);
                        const double dy = svy + (ys[t] - riy);
                        const double dz = svz + (zs[t] - riz);
                        qb[t] = (dx * dx + dy * dy) + dz * dz;
                    }
                } else {
                    for (int64_t t = 0; t < m; ++t) {
                        const double* v = gsh[gr[t]].v;
                        const double dx = v[0] + (xs[t] - rix);
                        const double dy = v[1] + (ys[t] - riy);
                        const double dz = v[2] + (zs[t] - riz);
                        qb[t] = (dx * dx + dy * dy) + dz * dz;
                    }
                }
                int64_t* __restrict sel = cx.sel.data();
                int64_t hits = 0;
                for (int64_t t = 0; t < m; ++t) {
                    sel[hits] = t;
                    hits += qb[t] < cutoff2 ? 1 : 0;
                }
                for (int64_t h = 0; h < hits; ++h) {
                    const int64_t t = sel[h];
                    const int64_t j = bins.atom[beg + t];
                    const SearchContext::GroupShift& gs = gsh[gr[t]];
                    if (j == i && gs.zero && !cx.self_interaction) continue;
                    emit(j, qb[t], gs.v[0] + (xs[t] - rix), gs.v[1] + (ys[t] - riy),
                         gs.v[2] + (zs[t] - riz), gs.S[0], gs.S[1], gs.S[2]);
                }
            }
        }
    }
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

NeighborListOutcome build_neighbor_list(Periodic pbc, const View2D<double>& cell,
                                        const View2D<double>& positions, double cutoff,
                                        bool self_interaction, bool use_scaled_positions,
                                        uint64_t max_nbins) {
    return search_neighbors(pbc, cell, positions, cutoff, self_interaction, use_scaled_positions,
                            max_nbins, nullptr);
}

NeighborListOutcome search_neighbors(Periodic pbc, const View2D<double>& cell,
                                     const View2D<double>& positions, double cutoff,
                                     bool self_interaction, bool use_scaled_positions,
                                     uint64_t max_nbins, PairFilter* filter) {
    NeighborListOutcome out;
    const int64_t N = positions.rows;
    if (N == 0) {
        if (filter) filter->prepare();
        out.result = NeighborListResult::empty();
        return out;
    }
    if (cell.rows < 3 || cell.cols < 3) throw InternalError("cell must be at least 3 x 3");
    double c[3][3];
    for (int m = 0; m < 3; ++m)
        for (int k = 0; k < 3; ++k) c[m][k] = cell(m, k);

    const Grid g = make_grid(pbc, c, cutoff, max_nbins);

    std::vector<double> R, F;
    double det = 0.0;
    if (!make_positions(positions, c, use_scaled_positions, R, F, det)) {
        out.error = singular_cell_message(det);
        return out;
    }
    if (filter) filter->prepare();

    // The bin table must be addressable; beyond that the grid is refused as
    // an allocation failure rather than computed with wrapped indices.
    const uint64_t n_bins = saturating_product(g.n);
    if (n_bins >= (uint64_t{1} << 40)) throw std::bad_alloc();
    const int64_t n0 = static_cast<int64_t>(g.n[0]);
    const int64_t n1 = static_cast<int64_t>(g.n[1]);
    const int64_t n2 = static_cast<int64_t>(g.n[2]);

    // Bin coordinates and cell shifts.
    std::vector<AtomCell> ac(static_cast<std::size_t>(N));
    std::vector<int64_t> lin(static_cast<std::size_t>(N));
    for (int64_t a = 0; a < N; ++a) {
        AtomCell& at = ac[a];
        for (int k = 0; k < 3; ++k) {
            const int64_t n = static_cast<int64_t>(g.n[k]);
            const int64_t t = floor_to_signed(F[3 * a + k] * static_cast<double>(g.n[k]));
            if (pbc.axis[k]) {
                const i128 u = floor_div(t, n);
                at.u[k] = static_cast<int64_t>(u);
                at.b[k] = static_cast<int64_t>(static_cast<i128>(t) - u * n);
            } else {
                at.u[k] = 0;
                at.b[k] = std::clamp<int64_t>(t, 0, n - 1);
            }
        }
        lin[a] = at.b[0] + n0 * (at.b[1] + n1 * at.b[2]);
    }

    // Counting sort of the atoms by linear bin index (stable).
    Bins bins;
    bins.start.assign(n_bins + 1, 0);
    for (int64_t a = 0; a < N; ++a) ++bins.start[lin[a] + 1];
    for (uint64_t b = 0; b < n_bins; ++b) bins.start[b + 1] += bins.start[b];
    bins.atom.resize(N);
    bins.x.resize(N);
    bins.y.resize(N);
    bins.z.resize(N);
    {
        std::vector<int64_t> fill(bins.start.begin(), bins.start.end() - 1);
        for (int64_t a = 0; a < N; ++a) {
            const int64_t s = fill[lin[a]]++;
            bins.atom[s] = a;
            bins.x[s] = R[3 * a + 0];
            bins.y[s] = R[3 * a + 1];
            bins.z[s] = R[3 * a + 2];
        }
    }
    group_by_shift(bins, ac, n_bins);
    std::vector<int64_t>().swap(lin);

    // Extents of 2^63 or more read as negative: an empty offset range.
    SearchContext cx{bins, ac, R, {}, pbc, {}, n0, n1, {}, cutoff * cutoff, self_interaction, {}, {}};
    for (int k = 0; k < 3; ++k) {
        cx.ext[k] = g.e[k] > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(g.e[k]);
        for (int m = 0; m < 3; ++m) cx.c[k][m] = c[k][m];
    }
    PairLists pairs;
    if (cx.ext[0] < 0 || cx.ext[1] < 0 || cx.ext[2] < 0) {
        out.result = pairs.finish();
        return out;
    }
    const AxisSplit axis[3] = {AxisSplit(n0, cx.ext[0]), AxisSplit(n1, cx.ext[1]),
                               AxisSplit(n2, cx.ext[2])};
    cx.axis = axis;
    int64_t largest_bin = 0;
    for (uint64_t b = 0; b < n_bins; ++b)
        largest_bin = std::max(largest_bin, bins.start[b + 1] - bins.start[b]);
    cx.qbuf.resize(static_cast<std::size_t>(largest_bin));
    cx.sel.resize(static_cast<std::size_t>(largest_bin));
    cx.groups.resize(bins.most_groups);

    // Size the pair lists from a sample of the atoms, so that they rarely grow.
    if (N >= 512) {
        const int64_t step = N / 128;
        int64_t sampled = 0, found = 0;
        for (int64_t i = 0; i < N; i += step, ++sampled) {
            visit_atom(cx, i, [&](int64_t j, double q, double, double, double, int64_t, int64_t,
                                  int64_t) {
                if (!filter || filter->keep(i, j, std::sqrt(q))) ++found;
            });
        }
        const double estimate = 1.05 * static_cast<double>(found) * static_cast<double>(N) /
                                static_cast<double>(sampled);
        pairs.reserve_more(static_cast<int64_t>(std::min(estimate, 1e12)) + 1024);
    }
    for (int64_t i = 0; i < N; ++i) {
        visit_atom(cx, i, [&](int64_t j, double q, double dx, double dy, double dz, int64_t s0,
                              int64_t s1, int64_t s2) {
            const double d = std::sqrt(q);
            if (filter && !filter->keep(i, j, d)) return;
            pairs.reserve_more(1);
            pairs.push(i, j, d, dx, dy, dz, s0, s1, s2);
        });
    }
    out.result = pairs.finish();
    return out;
}

}  // namespace brellix
