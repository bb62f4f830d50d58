// The arguments that the neighbor-list modules (_pairgrid, _neighbors)
// share, converted once here: the system (pbc, cell, positions), the radii,
// the pair table, and the signal check that lets Ctrl-C stop a search.
#pragma once

#include <cstdint>
#include <vector>

#include "bx_convert.hpp"
#include "bx_numpy.hpp"
#include "cell_list.hpp"

namespace search_args {

inline constexpr const char* kFloat2D = "numpy.ndarray[float64, ndim=2]";
inline constexpr const char* kFloat1D = "numpy.ndarray[float64, ndim=1]";
inline constexpr const char* kInt1D = "numpy.ndarray[int64, ndim=1]";

inline bool array2d(PyObject* o, brellix::View2D<double>& v) {
    return bx::to_view2d(o, bx::Dtype::float64, kFloat2D, v);
}
inline bool radii(PyObject* o, brellix::View1D<double>& v) {
    return bx::to_view1d(o, bx::Dtype::float64, kFloat1D, v);
}
inline bool numbers(PyObject* o, brellix::View1D<int64_t>& v) {
    return bx::to_view1d(o, bx::Dtype::int64, kInt1D, v);
}
inline bool pbc(PyObject* o, bool* out) { return bx::to_bool3(o, out); }

// pbc, cell and positions, the first three parameters of every search.
struct System {
    brellix::Periodic pbc{};
    brellix::View2D<double> cell, positions;

    bool convert(const bx::Arguments& args) {
        return args.get(0, pbc.axis, search_args::pbc) && args.get(1, cell, array2d) &&
               args.get(2, positions, array2d);
    }
};

// numbers, zi_keys, zj_keys and cutoff_vals, from parameter `first` on.
struct PairTable {
    brellix::View1D<int64_t> numbers;
    std::vector<int64_t> zi, zj;
    std::vector<double> cutoffs;

    bool convert(const bx::Arguments& args, int first) {
        return args.get(first, numbers, search_args::numbers) &&
               args.get(first + 1, zi, bx::to_int64_list) &&
               args.get(first + 2, zj, bx::to_int64_list) &&
               args.get(first + 3, cutoffs, bx::to_double_list);
    }
};

// Runs the signal handlers (the lock is held); a handler that raised stops
// the search, with its exception pending.
class SignalCheck final : public brellix::Interrupt {
public:
    bool requested() override { return PyErr_CheckSignals() != 0; }
};

}  // namespace search_args
