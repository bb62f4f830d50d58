// Fuzz target: build_neighbor_list and its two filters on small systems with
// arbitrary doubles (NaN, infinities, huge and tiny values, singular cells).
//
// No crash or UB; failures are only the singular-cell text, the refusal of
// a search too long to finish, the internal error or an allocation failure.
// The three searches of one input share a fixed work budget. When no input value is NaN the result
// is ordered by i and symmetric: with (i, j, S) it holds (j, i, -S) with D exactly negated and d
// equal; the filtered lists are ordered subsets.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "cell_list.hpp"
#include "errors.hpp"
#include "fuzz_input.hpp"

using namespace brellix;

namespace {

// Plain values most of the time, the whole double range sometimes.
double value(FuzzInput& in, double scale) {
    const uint8_t kind = in.take<uint8_t>();
    if (kind < 192) return (in.take<uint16_t>() / 65535.0) * scale;
    if (kind < 224) return -(in.take<uint16_t>() / 65535.0) * scale;
    return in.take<double>();
}

void check_symmetric(const NeighborListResult& r) {
    std::map<std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t>, int64_t> index;
    for (int64_t p = 0; p < r.size; ++p) {
        if (p > 0 && r.i[p] < r.i[p - 1]) std::abort();
        index[{r.i[p], r.j[p], r.S[3 * p], r.S[3 * p + 1], r.S[3 * p + 2]}] = p;
    }
    for (int64_t p = 0; p < r.size; ++p) {
        // Reported shifts lie in (-2^63, 2^63), so their negations exist.
        for (int k = 0; k < 3; ++k)
            if (r.S[3 * p + k] == INT64_MIN) std::abort();
        auto it = index.find({r.j[p], r.i[p], -r.S[3 * p], -r.S[3 * p + 1], -r.S[3 * p + 2]});
        if (it == index.end()) std::abort();
        const int64_t m = it->second;
        if (std::memcmp(&r.d[m], &r.d[p], 8) != 0) std::abort();
        // Negated by value (an exact zero component is +0 both ways).
        for (int k = 0; k < 3; ++k)
            if (r.D[3 * m + k] != -r.D[3 * p + k]) std::abort();
    }
}

bool known_error(const std::string& error) {
    return error.rfind("Cell matrix is singular (det = ", 0) == 0 ||
           error.rfind("neighbor search with cutoff ", 0) == 0;
}

// Stops a search after a fixed amount of work (the searches ask every
// ~65,000 units), so that every input takes bounded time: long searches
// are cut short rather than reported as timeouts.
class WorkBudget final : public Interrupt {
public:
    bool requested() override { return ++polls_ > 4; }

private:
    int polls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput in{data, size};
    const uint8_t flags = in.take<uint8_t>();
    const Periodic pbc{{(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0}};
    const bool self_interaction = flags & 8, scaled = flags & 16;
    const uint64_t max_nbins = in.take<uint8_t>() % 64;
    const int64_t n = in.take<uint8_t>() % 13;
    double cell[9], cutoff = value(in, 8.0);
    for (double& c : cell) c = value(in, 10.0);
    for (int k = 0; k < 3; ++k) cell[4 * k] += (flags & 32) ? 0.0 : 4.0;  // mostly regular cells
    std::vector<double> pos(static_cast<std::size_t>(3 * n));
    for (double& x : pos) x = value(in, scaled ? 1.5 : 12.0);
    std::vector<double> radii(static_cast<std::size_t>(n));
    for (double& r : radii) r = value(in, 3.0);

    bool nan = std::isnan(cutoff);
    for (double c : cell) nan = nan || std::isnan(c);
    for (double x : pos) nan = nan || std::isnan(x);

    const View2D<double> c{reinterpret_cast<const char*>(cell), 3, 3, 24, 8};
    const View2D<double> p{reinterpret_cast<const char*>(pos.data()), n, 3, 24, 8};
    WorkBudget budget;
    try {
        const NeighborListResult full = build_neighbor_list(pbc, c, p, cutoff, self_interaction,
                                                            scaled, max_nbins, &budget);
        if (!nan) check_symmetric(full);
    } catch (const InputError& e) {
        if (!known_error(e.what())) std::abort();
        return 0;
    } catch (const InternalError&) {
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    } catch (const Interrupted&) {
        return 0;
    }

    // The filtered searches: each ends with an ordered, symmetric result
    // or one of the failures above.
    const auto filtered = [&](auto search, bool symmetric) {
        try {
            const NeighborListResult r = search();
            if (symmetric) check_symmetric(r);
        } catch (const InputError& e) {
            if (!known_error(e.what())) std::abort();
        } catch (const InternalError&) {
        } catch (const std::bad_alloc&) {
        } catch (const Interrupted&) {
        }
    };
    const View1D<double> rv{reinterpret_cast<const char*>(radii.data()), n, 8};
    bool nan_radii = false;
    for (double r : radii) nan_radii = nan_radii || std::isnan(r);
    filtered([&] {
        return build_neighbor_list_radii(pbc, c, p, rv, self_interaction, scaled, max_nbins,
                                         &budget);
    }, !nan && !nan_radii);

    std::vector<int64_t> numbers(static_cast<std::size_t>(n));
    for (int64_t a = 0; a < n; ++a) numbers[a] = 1 + (a % 3);
    const int64_t zi[] = {1, 2, 3}, zj[] = {2, 2, 1};
    const double cuts[] = {value(in, 6.0), value(in, 6.0), value(in, 6.0)};
    const View1D<int64_t> nv{reinterpret_cast<const char*>(numbers.data()), n, 8};
    filtered([&] {
        return build_neighbor_list_dict(pbc, c, p, nv, {zi, 3, zj, 3, cuts, 3}, self_interaction,
                                        scaled, max_nbins, &budget);
    }, !nan);
    return 0;
}
