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
    void push(int64_t i, int64_t j, double q, double dx, double dy, double dz, int64_t s0,
              int64_t s1, int64_t s2) {
        const int64_t k = size_++;
        i_[k] = i;
        j_[k] = j;
        d_[k] = std::sqrt(q);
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
// the inner loop reads memory sequentially.
struct Bins {
    std::vector<int64_t> start;  // n_bins + 1 offsets into the sorted arrays
    std::vector<int64_t> atom;   // atom index per slot
    std::vector<double> x, y, z; // Cartesian position per slot
    std::vector<int64_t> u;      // cell shift per slot, 3 values
    std::vector<unsigned char> shifted;  // per bin: some atom has a non-zero u
};

struct AtomCell {
    int64_t b[3];
    int64_t u[3];
};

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
    NeighborListOutcome out;
    const int64_t N = positions.rows;
    if (N == 0) {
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
    bins.u.resize(3 * static_cast<std::size_t>(N));
    bins.shifted.assign(n_bins, 0);
    {
        std::vector<int64_t> fill(bins.start.begin(), bins.start.end() - 1);
        for (int64_t a = 0; a < N; ++a) {
            const int64_t s = fill[lin[a]]++;
            bins.atom[s] = a;
            bins.x[s] = R[3 * a + 0];
            bins.y[s] = R[3 * a + 1];
            bins.z[s] = R[3 * a + 2];
            for (int k = 0; k < 3; ++k) bins.u[3 * s + k] = ac[a].u[k];
            if (ac[a].u[0] | ac[a].u[1] | ac[a].u[2]) bins.shifted[lin[a]] = 1;
        }
    }
    std::vector<int64_t>().swap(lin);

    const double cutoff2 = cutoff * cutoff;
    // Extents of 2^63 or more read as negative: an empty offset range.
    int64_t ext[3];
    for (int k = 0; k < 3; ++k)
        ext[k] = g.e[k] > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(g.e[k]);
    const int64_t nn[3] = {n0, n1, n2};

    PairLists pairs;
    for (int64_t i = 0; i < N; ++i) {
        const AtomCell& at = ac[i];
        const double rix = R[3 * i + 0], riy = R[3 * i + 1], riz = R[3 * i + 2];
        // dz, dy, dx each from -e to e; a count-based loop so that an extent
        // near 2^63 cannot overflow the loop variable.
        i128 w[3];
        int64_t q[3];
        auto split = [&](int k, int64_t delta) {
            const i128 shifted = static_cast<i128>(at.b[k]) + delta;
            w[k] = floor_div(shifted, nn[k]);
            q[k] = static_cast<int64_t>(shifted - w[k] * nn[k]);
        };
        if (ext[0] < 0 || ext[1] < 0 || ext[2] < 0) break;
        for (uint64_t iz = 0; iz <= 2 * static_cast<uint64_t>(ext[2]); ++iz) {
            split(2, static_cast<int64_t>(iz - static_cast<uint64_t>(ext[2])));
            if (!pbc.axis[2] && w[2] != 0) continue;
            for (uint64_t iy = 0; iy <= 2 * static_cast<uint64_t>(ext[1]); ++iy) {
                split(1, static_cast<int64_t>(iy - static_cast<uint64_t>(ext[1])));
                if (!pbc.axis[1] && w[1] != 0) continue;
                for (uint64_t ix = 0; ix <= 2 * static_cast<uint64_t>(ext[0]); ++ix) {
                    split(0, static_cast<int64_t>(ix - static_cast<uint64_t>(ext[0])));
                    if (!pbc.axis[0] && w[0] != 0) continue;
                    const int64_t nb = q[0] + n0 * (q[1] + n1 * q[2]);
                    const int64_t beg = bins.start[nb], end = bins.start[nb + 1];
                    if (beg == end) continue;

                    // Shift for neighbors whose own cell shift is zero.
                    i128 base[3];
                    bool base_ok = true;
                    for (int k = 0; k < 3; ++k) {
                        base[k] = static_cast<i128>(at.u[k]) + w[k];
                        base_ok = base_ok && fits_i64(base[k]);
                    }
                    pairs.reserve_more(end - beg);
                    if (!bins.shifted[nb]) {
                        if (!base_ok) continue;
                        const int64_t s0 = static_cast<int64_t>(base[0]);
                        const int64_t s1 = static_cast<int64_t>(base[1]);
                        const int64_t s2 = static_cast<int64_t>(base[2]);
                        const double f0 = static_cast<double>(s0);
                        const double f1 = static_cast<double>(s1);
                        const double f2 = static_cast<double>(s2);
                        const double svx = (f0 * c[0][0] + f1 * c[1][0]) + f2 * c[2][0];
                        const double svy = (f0 * c[0][1] + f1 * c[1][1]) + f2 * c[2][1];
                        const double svz = (f0 * c[0][2] + f1 * c[1][2]) + f2 * c[2][2];
                        const bool zero_shift = (s0 | s1 | s2) == 0;
                        for (int64_t s = beg; s < end; ++s) {
                            const double dx = svx + (bins.x[s] - rix);
                            const double dy = svy + (bins.y[s] - riy);
                            const double dz = svz + (bins.z[s] - riz);
                            const double qq = (dx * dx + dy * dy) + dz * dz;
                            if (qq < cutoff2) {
                                const int64_t j = bins.atom[s];
                                if (j == i && zero_shift && !self_interaction) continue;
                                pairs.push(i, j, qq, dx, dy, dz, s0, s1, s2);
                            }
                        }
                        continue;
                    }
                    for (int64_t s = beg; s < end; ++s) {
                        const int64_t* uj = &bins.u[3 * s];
                        const i128 t0 = base[0] - uj[0], t1 = base[1] - uj[1], t2 = base[2] - uj[2];
                        if (!fits_i64(t0) || !fits_i64(t1) || !fits_i64(t2)) continue;
                        const int64_t s0 = static_cast<int64_t>(t0);
                        const int64_t s1 = static_cast<int64_t>(t1);
                        const int64_t s2 = static_cast<int64_t>(t2);
                        const int64_t j = bins.atom[s];
                        if (j == i && (s0 | s1 | s2) == 0 && !self_interaction) continue;
                        const double f0 = static_cast<double>(s0);
                        const double f1 = static_cast<double>(s1);
                        const double f2 = static_cast<double>(s2);
                        const double dx =
                            ((f0 * c[0][0] + f1 * c[1][0]) + f2 * c[2][0]) + (bins.x[s] - rix);
                        const double dy =
                            ((f0 * c[0][1] + f1 * c[1][1]) + f2 * c[2][1]) + (bins.y[s] - riy);
                        const double dz =
                            ((f0 * c[0][2] + f1 * c[1][2]) + f2 * c[2][2]) + (bins.z[s] - riz);
                        const double qq = (dx * dx + dy * dy) + dz * dz;
                        if (qq < cutoff2) pairs.push(i, j, qq, dx, dy, dz, s0, s1, s2);
                    }
                }
            }
        }
    }
    out.result = pairs.finish();
    return out;
}

}  // namespace brellix
