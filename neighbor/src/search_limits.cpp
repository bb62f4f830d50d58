#include "search_limits.hpp"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

#include "errors.hpp"

namespace brellix::limits {

namespace {

constexpr double kPi = 3.141592653589793;

double length(const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

void cross(const double* f, const double* g, double* out) {
    out[0] = f[1] * g[2] - f[2] * g[1];
    out[1] = f[2] * g[0] - f[0] * g[2];
    out[2] = f[0] * g[1] - f[1] * g[0];
}

}  // namespace

// The images of atom j along a set of periodic axes form a lattice (a line,
// a plane or space) through r_j, and they are among all of j's images, so
// each set of axes gives a lower bound and the largest one holds. The
// lattice's unit tiles, each anchored at one image, cover its span without
// overlap, and a tile's points are all within `tile` (the sum of the axis
// lengths) of its image:
//  * 3 axes: every tile that meets the ball of radius c - tile around r_i
//    has its image closer than c, and at least (4/3) pi (c - tile)^3 / V
//    tiles meet that ball;
//  * 2 axes: r_i lies within `spread_` of the plane through r_j, so images
//    whose in-plane distance is below rho = sqrt(c^2 - spread_^2) are closer
//    than c, and at least pi (rho - tile)^2 / A tiles meet the disk of
//    radius rho - tile;
//  * 1 axis: likewise, an open segment of length 2 rho holds at least
//    floor(2 rho / |a|) - 1 images;
//  * no axis: every pair is closer than c once c exceeds the spread.
// Each bound is shrunk by a millionth to stay below the true count under
// rounding.
ImageCount::ImageCount(const Periodic& pbc, const double c[3][3], const std::vector<double>& R) {
    const std::size_t N = R.size() / 3;
    finite_.assign(N, 0);
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (std::size_t a = 0; a < N; ++a) {
        const double* r = &R[3 * a];
        if (!std::isfinite(r[0]) || !std::isfinite(r[1]) || !std::isfinite(r[2])) continue;
        finite_[a] = 1;
        ++n_finite_;
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], r[k]);
            hi[k] = std::max(hi[k], r[k]);
        }
    }
    if (n_finite_ > 0) {
        const double box[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
        spread_ = length(box);
    }
    for (int k = 0; k < 3; ++k)
        if (pbc.axis[k]) axes_[periodic_++] = c[k];
}

double ImageCount::lattice_at_least(const double* const* axes, int count, double cutoff) const {
    double tile = 0.0;
    for (int k = 0; k < count; ++k) tile += length(axes[k]);
    if (!std::isfinite(tile)) return 0.0;
    double images = 0.0;
    if (count == 3) {
        double n[3];
        cross(axes[1], axes[2], n);
        const double volume = std::fabs(axes[0][0] * n[0] + axes[0][1] * n[1] + axes[0][2] * n[2]);
        if (!(volume > 0.0) || !std::isfinite(volume) || !(cutoff > tile)) return 0.0;
        const double r = cutoff - tile;
        images = 4.0 / 3.0 * kPi * r * r * r / volume;
    } else {
        const double rho2 = cutoff * cutoff - spread_ * spread_;
        if (!(rho2 > 0.0)) return 0.0;
        const double rho = std::sqrt(rho2);
        if (count == 0) {
            images = 1.0;
        } else if (count == 1) {
            if (!(tile > 0.0)) return 0.0;
            images = std::floor(2.0 * rho / tile) - 1.0;
        } else {
            double n[3];
            cross(axes[0], axes[1], n);
            const double area = length(n);
            if (!(area > 0.0) || !std::isfinite(area) || !(rho > tile)) return 0.0;
            images = kPi * (rho - tile) * (rho - tile) / area;
        }
    }
    if (!(images > 0.0)) return 0.0;
    return std::floor(images * (1.0 - 1e-6));
}

double ImageCount::at_least(double cutoff) const {
    if (!(cutoff > 0.0) || !std::isfinite(cutoff) || !std::isfinite(spread_)) return 0.0;
    double best = 0.0;
    for (unsigned subset = 0; subset < (1u << periodic_); ++subset) {
        const double* axes[3];
        int count = 0;
        for (int k = 0; k < periodic_; ++k)
            if (subset & (1u << k)) axes[count++] = axes_[k];
        best = std::max(best, lattice_at_least(axes, count, cutoff));
    }
    return best;
}

double ImageCount::pairs_at_least(double cutoff) const {
    const double n = static_cast<double>(n_finite_);
    return std::max(0.0, n * n * at_least(cutoff) - n);
}

double memory_bytes() {
    // What the kernel says a new allocation can get without swapping others
    // out (MemAvailable), plus free swap; sysinfo's free figures otherwise.
    double available = -1.0, swap_free = 0.0;
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long kb = 0;
            if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) available = 1024.0 * kb;
            if (std::sscanf(line, "SwapFree: %llu kB", &kb) == 1) swap_free = 1024.0 * kb;
        }
        std::fclose(f);
    }
    if (available < 0.0) {
        struct sysinfo info{};
        if (sysinfo(&info) != 0) return std::numeric_limits<double>::infinity();
        const double unit = static_cast<double>(info.mem_unit);
        available = (static_cast<double>(info.freeram) + static_cast<double>(info.bufferram)) *
                    unit;
        swap_free = static_cast<double>(info.freeswap) * unit;
    }
    double limit = available + swap_free;
    struct rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY)
        limit = std::min(limit, static_cast<double>(as.rlim_cur));
    return limit;
}

void require_memory_for(double pairs, double bytes_per_pair, double cutoff, Bound bound) {
    // Below 256 MB the machine's memory is not read (that costs more than a
    // small search): an allocation that fails there fails as it is made.
    constexpr double kAlwaysTried = 256.0 * 1024 * 1024;
    const double bytes = pairs * bytes_per_pair;
    if (bytes <= kAlwaysTried) return;
    const double available = memory_bytes();
    if (bytes <= kUsableShare * available) return;
    const char* need = bound == Bound::lower   ? "needs at least"
                       : bound == Bound::exact ? "needs"
                                               : "would need about";
    const char* how = bound == Bound::sampled ? ", estimated from a sample of its atoms" : "";
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "a neighbor list with cutoff %.17g %s %.3g bytes (%.3g pairs of %.0f bytes%s), "
                  "more than 3/4 of the %.3g bytes of memory available",
                  cutoff, need, bytes, pairs, bytes_per_pair, how, available);
    throw OutOfMemory(buf);
}

std::string too_many_steps_message(double cutoff, const double c[3][3], const Periodic& pbc,
                                   double steps) {
    char buf[512];
    std::snprintf(
        buf, sizeof buf,
        "neighbor search with cutoff %.17g is too large for the cell [[%.17g, %.17g, %.17g], "
        "[%.17g, %.17g, %.17g], [%.17g, %.17g, %.17g]] with pbc [%s, %s, %s]: the "
        "cell-list search would take about %.2g steps",
        cutoff, c[0][0], c[0][1], c[0][2], c[1][0], c[1][1], c[1][2], c[2][0], c[2][1], c[2][2],
        pbc.axis[0] ? "True" : "False", pbc.axis[1] ? "True" : "False",
        pbc.axis[2] ? "True" : "False", steps);
    return buf;
}

}  // namespace brellix::limits
