#include "cell_grid.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace brellix::grid {

namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

// n0*n1*n2 exactly, or 2^64 when it is at least that (above any max_nbins).
unsigned __int128 exact_product(const uint64_t n[3]) {
    const unsigned __int128 p = static_cast<unsigned __int128>(n[0]) * n[1];
    if (p >> 64) return static_cast<unsigned __int128>(1) << 64;
    return p * n[2];  // below 2^128
}

}  // namespace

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

bool reportable_shift(i128 v) { return v > INT64_MIN && v <= INT64_MAX; }

namespace {

// Distances between opposite faces of the cell (NaN or infinite where a
// face has no area).
void face_distances(const double c[3][3], double h[3]) {
    const double* a = c[0];
    const double* b = c[1];
    const double* cc = c[2];
    auto cross = [](const double* f, const double* g, double* out) {
        out[0] = f[1] * g[2] - f[2] * g[1];
        out[1] = f[2] * g[0] - f[0] * g[2];
        out[2] = f[0] * g[1] - f[1] * g[0];
    };
    auto norm = [](const double* v) {
        return std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    };
    double bc[3], ca[3], ab[3];
    cross(b, cc, bc);
    cross(cc, a, ca);
    cross(a, b, ab);
    const double volume = std::fabs((a[0] * bc[0] + a[1] * bc[1]) + a[2] * bc[2]);
    h[0] = volume / norm(bc);
    h[1] = volume / norm(ca);
    h[2] = volume / norm(ab);
}

// Halves every count until their exact product is at most max_nbins.
void cap_bins(uint64_t n[3], uint64_t max_nbins) {
    if (max_nbins == 0) max_nbins = 1;  // no grid has zero bins
    while (exact_product(n) > max_nbins) {
        for (int k = 0; k < 3; ++k) n[k] = std::max<uint64_t>(n[k] / 2, 1);
    }
}

}  // namespace

Grid make_grid(const Periodic& pbc, const double c[3][3], double cutoff, uint64_t max_nbins) {
    double h[3];
    face_distances(c, h);
    Grid g;
    g.bin_size = cutoff > 3.0 ? cutoff : 3.0;  // a NaN cutoff gives 3.0
    for (int k = 0; k < 3; ++k) {
        g.n[k] = to_unsigned(h[k] / g.bin_size);
        if (g.n[k] == 0) g.n[k] = 1;
    }
    cap_bins(g.n, max_nbins);
    for (int k = 0; k < 3; ++k) {
        if (g.n[k] == 1 && !pbc.axis[k]) {
            g.e[k] = 0;
        } else {
            g.e[k] = to_unsigned(std::ceil(g.bin_size * static_cast<double>(g.n[k]) / h[k]));
        }
    }
    return g;
}

Grid make_own_grid(const Periodic& pbc, const double c[3][3], const std::vector<double>& F,
                   double cutoff, uint64_t max_nbins) {
    if (!(cutoff > 0.0) || !std::isfinite(cutoff)) return make_grid(pbc, c, cutoff, max_nbins);
    double h[3];
    face_distances(c, h);
    // Bins at least the cutoff wide, as ASE's are (its floor of 3 A aside).
    const double bin = cutoff;
    // The atoms' extent along each open axis (finite atoms only).
    const std::size_t N = F.size() / 3;
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (std::size_t a = 0; a < N; ++a) {
        const double* f = &F[3 * a];
        if (!std::isfinite(f[0]) || !std::isfinite(f[1]) || !std::isfinite(f[2])) continue;
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], f[k]);
            hi[k] = std::max(hi[k], f[k]);
        }
    }
    Grid g;
    g.bin_size = bin;
    double length[3];  // the thickness each axis's bins divide
    for (int k = 0; k < 3; ++k) {
        g.spans[k] = !pbc.axis[k];
        length[k] = h[k];
        if (g.spans[k]) length[k] = hi[k] > lo[k] ? (hi[k] - lo[k]) * h[k] : 0.0;
        g.n[k] = to_unsigned(length[k] / bin);
        if (g.n[k] == 0) g.n[k] = 1;
    }
    cap_bins(g.n, max_nbins);
    for (int k = 0; k < 3; ++k) {
        if (g.spans[k]) {
            const bool one = g.n[k] == 1;
            g.lo[k] = one ? 0.0 : lo[k];
            g.scale[k] = one ? 0.0 : static_cast<double>(g.n[k]) / (hi[k] - lo[k]);
            g.e[k] = one ? 0
                         : to_unsigned(std::ceil(bin * static_cast<double>(g.n[k]) / length[k]));
        } else {
            g.e[k] = to_unsigned(std::ceil(bin * static_cast<double>(g.n[k]) / length[k]));
        }
    }
    return g;
}

}  // namespace brellix::grid
