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

Grid make_grid(const Periodic& pbc, const double c[3][3], double cutoff, uint64_t max_nbins) {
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
    const double h[3] = {volume / norm(bc), volume / norm(ca), volume / norm(ab)};

    Grid g;
    g.bin_size = cutoff > 3.0 ? cutoff : 3.0;  // a NaN cutoff gives 3.0
    for (int k = 0; k < 3; ++k) {
        g.n[k] = to_unsigned(h[k] / g.bin_size);
        if (g.n[k] == 0) g.n[k] = 1;
    }
    if (max_nbins == 0) max_nbins = 1;  // no grid has zero bins
    while (exact_product(g.n) > max_nbins) {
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

}  // namespace brellix::grid
