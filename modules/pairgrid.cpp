// Module `_pairgrid`: the three neighbor-list entries.
//
// Each entry matches and converts its arguments (binding layer), runs one
// search from cell_list, raises its error text as ValueError, and hands the
// five result buffers to five new NumPy arrays without copying. The
// searches hold the interpreter lock throughout and ask it now and then for
// pending signals, so that Ctrl-C stops a long search with KeyboardInterrupt
// (or whatever the signal handler raises).
#include <vector>

#include "bx_convert.hpp"
#include "bx_errors.hpp"
#include "bx_module.hpp"
#include "bx_numpy.hpp"
#include "cell_list.hpp"
#include "search_args.hpp"

namespace {

using brellix::NeighborListOutcome;
using brellix::NeighborListResult;
using brellix::Periodic;
using brellix::View1D;
using brellix::View2D;

// The default of max_nbins, as a number and as the text signature shows it.
#define MAX_NBINS_DEFAULT 1000000
// Two steps are needed because # does not expand its operand. BX_TEXT expands MAX_NBINS_DEFAULT
// first and BX_TEXT_ then quotes it, giving "1000000"; with a single macro the text would be the
// macro's name.
#define BX_TEXT(x) BX_TEXT_(x)
#define BX_TEXT_(x) #x

// The parameters every entry shares: pbc, cell, positions first and
// self_interaction, use_scaled_positions, max_nbins last.
// clang-format off
#define HEAD_PARAMS {"pbc"}, {"cell"}, {"positions"}
// The order of these three entries is the order in which Common::convert_tail reads them, so a
// change to one needs the same change in the other.
#define TAIL_PARAMS {"self_interaction", "False"}, {"use_scaled_positions", "False"}, \
                    {"max_nbins", BX_TEXT(MAX_NBINS_DEFAULT)}
// clang-format on

struct Common : search_args::System {
    // These three values repeat the default texts in TAIL_PARAMS. Only max_nbins shares one macro
    // with its text; the two flags must be kept in step by hand.
    bool self_interaction = false;
    bool use_scaled_positions = false;
    uint64_t max_nbins = MAX_NBINS_DEFAULT;

    // `first` is the index of self_interaction: 4 where one cutoff parameter follows the three
    // shared ones, 7 where the four pair-table parameters do. Reading stops at the first
    // conversion that fails.
    bool convert_tail(const bx::Arguments& args, int first) {
        return args.get(first, self_interaction, bx::to_bool) &&
               args.get(first + 1, use_scaled_positions, bx::to_bool) &&
               args.get(first + 2, max_nbins, bx::to_size);
    }
};

// Turns the outcome of a search into the Python result. A search that reports an error in its
// outcome, rather than by throwing, ends here as ValueError, and no array is made for it.
PyObject* result_tuple(NeighborListOutcome&& outcome) {
    if (!outcome.ok()) {
        PyErr_SetString(PyExc_ValueError, outcome.error.c_str());
        return nullptr;
    }
    NeighborListResult& r = outcome.result;
    // The shapes copy r.size before the buffers are moved away. For 7 pairs, i, j and d get the
    // shape (7,), and D and S get (7, 3).
    const int64_t flat[1] = {r.size};
    const int64_t rows[2] = {r.size, 3};
    // Each array is checked before the next is made, so no further Python call is made with an
    // error pending; on an early return the Refs release the arrays already built.
    bx::Ref i(bx::owned_array(std::move(r.i), bx::Dtype::int64, 1, flat));
    if (!i) return nullptr;
    bx::Ref j(bx::owned_array(std::move(r.j), bx::Dtype::int64, 1, flat));
    if (!j) return nullptr;
    bx::Ref d(bx::owned_array(std::move(r.d), bx::Dtype::float64, 1, flat));
    if (!d) return nullptr;
    bx::Ref D(bx::owned_array(std::move(r.D), bx::Dtype::float64, 2, rows));
    if (!D) return nullptr;
    bx::Ref S(bx::owned_array(std::move(r.S), bx::Dtype::int64, 2, rows));
    if (!S) return nullptr;
    // PyTuple_Pack adds its own references and the five Refs then drop theirs, which leaves the
    // tuple as the owner. If packing fails, its null result goes back with the error set.
    return PyTuple_Pack(5, i.get(), j.get(), d.get(), D.get(), S.get());
}

// Runs one search; an interrupted one ends with the handler's exception.
template <class Search>
PyObject* run_search(Search&& search) {
    // Lives on this stack frame for the whole search, which gets only a pointer to it. It must
    // therefore be used on the calling thread with the lock held, because requested() calls into
    // Python.
    search_args::SignalCheck signals;
    try {
        return result_tuple(search(&signals));
    } catch (const brellix::SearchInterrupted&) {
        // No error is set here because PyErr_CheckSignals has already left the handler's exception
        // pending, and setting another would replace it. Other exception types are not caught here
        // and pass on to the caller.
        return nullptr;
    }
}

// --- primitive_neighbor_list_nx -------------------------------------------

constexpr bx::Param kScalarParams[] = {HEAD_PARAMS, {"cutoff"}, TAIL_PARAMS};
// The place of a row in kScalarParams is the index used with args.get: 0 to 2 for the shared head,
// 3 for cutoff and 4 to 6 for the tail.
bx::Signature kScalarSig{"primitive_neighbor_list_nx", kScalarParams};

// Takes the arguments in CPython's fast-call form: `argv` holds the positional values followed by
// the keyword values, and `kwnames` names the latter. They are matched to the signature first,
// then converted, then searched with.
PyObject* primitive_neighbor_list_nx(PyObject*, PyObject* const* argv, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    return bx::guarded([&]() -> PyObject* {
        bx::Arguments args(kScalarSig);
        if (!args.match(argv, nargs, kwnames)) return nullptr;
        Common c;
        double cutoff = 0.0;
        // The conversions run in signature order and stop at the first failure, so with several
        // bad arguments the leftmost one is reported. The search starts only when all have
        // succeeded.
        if (!c.convert(args) || !args.get(3, cutoff, bx::to_double) || !c.convert_tail(args, 4)) {
            return nullptr;
        }
        // The lambda captures the converted arguments by reference. That holds because run_search
        // calls it before returning, while `c` and `cutoff` are still in scope.
        return run_search([&](brellix::Interrupt* stop) {
            return brellix::build_neighbor_list(c.pbc, c.cell, c.positions, cutoff,
                                                c.self_interaction, c.use_scaled_positions,
                                                c.max_nbins, stop);
        });
    });
}

// --- primitive_neighbor_list_radii_nx -------------------------------------

constexpr bx::Param kRadiiParams[] = {HEAD_PARAMS, {"radii"}, TAIL_PARAMS};
// Has the same layout as the scalar entry, with radii in place of cutoff at index 3, so the tail
// starts at 4 here too.
bx::Signature kRadiiSig{"primitive_neighbor_list_radii_nx", kRadiiParams};

// Differs from the scalar entry only in the fourth argument, an array view instead of a number,
// and in the search it calls.
PyObject* primitive_neighbor_list_radii_nx(PyObject*, PyObject* const* argv, Py_ssize_t nargs,
                                           PyObject* kwnames) {
    return bx::guarded([&]() -> PyObject* {
        bx::Arguments args(kRadiiSig);
        if (!args.match(argv, nargs, kwnames)) return nullptr;
        Common c;
        View1D<double> radii;
        if (!c.convert(args) || !args.get(3, radii, search_args::radii) || !c.convert_tail(args, 4))
            return nullptr;
        return run_search([&](brellix::Interrupt* stop) {
            return brellix::build_neighbor_list_radii(c.pbc, c.cell, c.positions, radii,
                                                      c.self_interaction, c.use_scaled_positions,
                                                      c.max_nbins, stop);
        });
    });
}

// --- primitive_neighbor_list_dict_nx --------------------------------------

constexpr bx::Param kDictParams[] = {HEAD_PARAMS, {"numbers"},     {"zi_keys"},
                                     {"zj_keys"}, {"cutoff_vals"}, TAIL_PARAMS};
// The four pair-table rows take the indices 3 to 6, which moves the tail to 7 to 9. Adding a row
// before the tail means changing the index given to convert_tail.
bx::Signature kDictSig{"primitive_neighbor_list_dict_nx", kDictParams};

PyObject* primitive_neighbor_list_dict_nx(PyObject*, PyObject* const* argv, Py_ssize_t nargs,
                                          PyObject* kwnames) {
    return bx::guarded([&]() -> PyObject* {
        bx::Arguments args(kDictSig);
        if (!args.match(argv, nargs, kwnames)) return nullptr;
        Common c;
        search_args::PairTable t;
        // PairTable::convert reads four parameters starting at 3, so the tail follows at 3 + 4 =
        // 7.
        if (!c.convert(args) || !t.convert(args, 3) || !c.convert_tail(args, 7)) return nullptr;
        return run_search([&](brellix::Interrupt* stop) {
            // The key and cutoff lists go in as pointers with their own sizes, so `t` has to stay
            // alive and unchanged until the search returns.
            return brellix::build_neighbor_list_dict(
                c.pbc, c.cell, c.positions, t.numbers, t.zi.data(), t.zi.size(), t.zj.data(),
                t.zj.size(), t.cutoffs.data(), t.cutoffs.size(), c.self_interaction,
                c.use_scaled_positions, c.max_nbins, stop);
        });
    });
}

// --- module -----------------------------------------------------------------

constexpr const char kScalarDoc[] =
    "Compute the neighbor list of an atomic configuration (fast path).\n"
    "\n"
    "Implements the same cell-list algorithm as ASE's `primitive_neighbor_list`\n"
    "for the common case of a scalar float cutoff.  Returns all five quantities\n"
    "(i, j, d, D, S) always; the Python wrapper selects which to expose.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "pbc : (bool, bool, bool)\n"
    "    Periodic boundary conditions for each axis.\n"
    "cell : (3, 3) float64 array\n"
    "    Unit cell vectors (row-major: cell[0] = first lattice vector).\n"
    "positions : (N, 3) float64 array\n"
    "    Cartesian or scaled atom positions.\n"
    "cutoff : float64\n"
    "    Neighbour cutoff radius in the same units as positions.\n"
    "self_interaction : bool\n"
    "    Include (i, i, 0) pairs.\n"
    "use_scaled_positions : bool\n"
    "    If true, `positions` are fractional coordinates.\n"
    "max_nbins : size_t\n"
    "    Maximum total number of spatial bins (memory cap).";

constexpr const char kRadiiDoc[] =
    "Neighbor list with per-atom radii cutoffs.\n"
    "\n"
    "Equivalent to ASE's `primitive_neighbor_list` when `cutoff` is a 1-D array\n"
    "of per-atom radii.  Atoms i,j are neighbors when d < radii[i] + radii[j].\n"
    "\n"
    "Uses the scalar fast path with max_cutoff = 2*max(radii) and post-filters.";

constexpr const char kDictDoc[] =
    "Neighbor list with element-pair (dict-style) cutoffs.\n"
    "\n"
    "Equivalent to ASE's `primitive_neighbor_list` when `cutoff` is a dict\n"
    "mapping `(Z_i, Z_j)` atomic-number pairs to cutoff distances.\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "numbers  : (N,) int64 \u2014 atomic numbers per atom\n"
    "zi_keys  : cutoff dict keys (first element atomic number)\n"
    "zj_keys  : cutoff dict keys (second element atomic number)\n"
    "cutoff_vals : corresponding cutoff distances\n"
    "\n"
    "The lookup is symmetric: (Z_i, Z_j) and (Z_j, Z_i) are treated equally.";

// Each row must name the same signature object that its function builds bx::Arguments from;
// otherwise the entry would be registered with one parameter list and match its calls against
// another.
bx::Function kFunctions[] = {
    {&kScalarSig, primitive_neighbor_list_nx, kScalarDoc},
    {&kRadiiSig, primitive_neighbor_list_radii_nx, kRadiiDoc},
    {&kDictSig, primitive_neighbor_list_dict_nx, kDictDoc},
};

// The method table is null because the entries are handed over separately through kFunctions. The
// 0 is the size of the per-module state, so none is allocated. The definition is static since
// Python keeps a pointer to it after the import.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_pairgrid", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The import system looks for PyInit_ followed by the module name, hence the double underscore for
// `_pairgrid`. Renaming the module means changing this name and the one in kModule together.
PyMODINIT_FUNC PyInit__pairgrid() { return bx::init_module_guarded(&kModule, kFunctions); }
