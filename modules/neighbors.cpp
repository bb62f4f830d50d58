// Module `_neighbors`: neighbor lists on several threads, without the
// interpreter lock.
//
// Each entry gives the pairs of the matching _pairgrid entry (the same
// pairs, order and bits, whatever the thread count), keeps only the
// quantities named in `quantities` and returns them as a tuple in that order.
// The search runs on worker threads while the calling thread waits without
// the lock, taking it back every 20 ms to run the signal handlers: Ctrl-C
// stops the workers and raises KeyboardInterrupt. Small systems (under 2,048
// atoms) are searched on the calling thread, holding the lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "batch_search.hpp"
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

// clang-format off
#define HEAD_PARAMS {"pbc"}, {"cell"}, {"positions"}
#define TAIL_PARAMS {"quantities", "'ijdDS'"}, {"self_interaction", "False"}, \
                    {"use_scaled_positions", "False"}, {"max_nbins", "None"}, \
                    {"n_threads", "1"}
// clang-format on

// The parameters every entry shares.
struct Common : search_args::System {
    std::vector<int> order;  // indices of i, j, d, D, S in the requested order
    bool self_interaction = false;
    bool use_scaled_positions = false;
    uint64_t max_nbins = 0;  // 0: the module's rule, bins_for(atoms)
    uint64_t n_threads = 1;

    bool convert_tail(const bx::Arguments& args, int first) {
        order = {0, 1, 2, 3, 4};
        return args.get(first, order, to_quantities) &&
               args.get(first + 1, self_interaction, bx::to_bool) &&
               args.get(first + 2, use_scaled_positions, bx::to_bool) &&
               args.get(first + 3, max_nbins, to_bins_cap) &&
               args.get(first + 4, n_threads, bx::to_thread_count);
    }
    // The cap on bins of a search of `atoms` atoms: the one given, else 8
    // bins per atom. Only occupied bins are stored, so the cap is not there
    // to bound memory; at 8 bins per atom, bins stay cutoff-sized wherever
    // the atoms are dense enough to have neighbors, and a sparse box is not
    // cut into far more empty bins than it has atoms. With the default, the
    // bins (and so the order within one i) depend on the system alone.
    uint64_t bins_for(int64_t atoms) const {
        if (max_nbins) return max_nbins;
        return atoms > 0 ? 8 * static_cast<uint64_t>(atoms) : 1;
    }
    // None (the module's rule), or a cap given as for the compiled rules
    // (0 counts as 1 there; here it is 1 too).
    static bool to_bins_cap(PyObject* o, uint64_t& out) {
        if (o == Py_None) {
            out = 0;
            return true;
        }
        if (!bx::to_size(o, out)) return false;
        if (out == 0) out = 1;
        return true;
    }
    brellix::SearchPlan plan(brellix::Interrupt* stop) const {
        brellix::SearchPlan p;
        p.threads = static_cast<int>(n_threads);
        for (bool& k : p.keep) k = false;
        for (int q : order) p.keep[q] = true;
        p.interrupt = stop;
        return p;
    }
    static bool to_quantities(PyObject* o, std::vector<int>& out) {
        if (!PyUnicode_Check(o)) {
            PyErr_Format(PyExc_TypeError, "expected str, got '%s'", Py_TYPE(o)->tp_name);
            return false;
        }
        Py_ssize_t n = 0;
        const char* text = PyUnicode_AsUTF8AndSize(o, &n);
        if (!text) return false;
        out.clear();
        for (const char c : std::string_view(text, static_cast<std::size_t>(n))) {
            const std::string_view names = "ijdDS";
            const auto q = names.find(c);
            if (q == std::string_view::npos) {
                PyErr_SetString(PyExc_ValueError, "Unsupported quantity specified.");
                return false;
            }
            out.push_back(static_cast<int>(q));
        }
        return true;
    }
};

// Set by the waiting thread, read by every worker.
class CancelFlag final : public brellix::Interrupt {
public:
    bool requested() override { return cancel.load(std::memory_order_relaxed); }
    std::atomic<bool> cancel{false};
};

// Runs `search` on a worker thread while this thread waits without the
// lock, running the signal handlers every 20 ms; null with the handler's
// exception set when one raised (the workers are stopped first).
template <class Search>
bool run_without_lock(Search&& search, CancelFlag& flag, NeighborListOutcome& out) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    bool interrupted = false;
    PyThreadState* state = PyEval_SaveThread();
    try {
        std::thread runner([&] {
            try {
                out = search();
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_one();
        });
        std::unique_lock<std::mutex> lock(m);
        while (!cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; })) {
            if (interrupted) continue;
            lock.unlock();
            PyEval_RestoreThread(state);
            interrupted = PyErr_CheckSignals() != 0;
            state = PyEval_SaveThread();
            if (interrupted) flag.cancel.store(true, std::memory_order_relaxed);
            lock.lock();
        }
        lock.unlock();
        runner.join();
    } catch (...) {
        PyEval_RestoreThread(state);
        throw;  // no thread could be started
    }
    PyEval_RestoreThread(state);
    if (interrupted) return false;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const brellix::SearchInterrupted&) {
            return false;  // cannot happen without a raised handler
        }
    }
    return true;
}

PyObject* result_tuple(NeighborListOutcome&& outcome, const std::vector<int>& order) {
    if (!outcome.ok()) {
        PyErr_SetString(PyExc_ValueError, outcome.error.c_str());
        return nullptr;
    }
    NeighborListResult& r = outcome.result;
    const int64_t flat[1] = {r.size};
    const int64_t rows[2] = {r.size, 3};
    bx::Ref arrays[5];
    bx::Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(order.size())));
    if (!tuple) return nullptr;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const int q = order[k];
        if (!arrays[q]) {
            PyObject* a;
            switch (q) {
                case 0: a = bx::owned_array(std::move(r.i), bx::Dtype::int64, 1, flat); break;
                case 1: a = bx::owned_array(std::move(r.j), bx::Dtype::int64, 1, flat); break;
                case 2: a = bx::owned_array(std::move(r.d), bx::Dtype::float64, 1, flat); break;
                case 3: a = bx::owned_array(std::move(r.D), bx::Dtype::float64, 2, rows); break;
                default: a = bx::owned_array(std::move(r.S), bx::Dtype::int64, 2, rows); break;
            }
            arrays[q] = bx::Ref(a);
            if (!arrays[q]) return nullptr;
        }
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), Py_NewRef(arrays[q].get()));
    }
    return tuple.release();
}

// Below this many atoms a search is done on the calling thread, holding the
// lock: starting threads would cost more than the search.
constexpr int64_t kInlineAtoms = 2048;

// A search with `filter` (or none) at `search_cutoff`, run without the lock.
PyObject* search(const Common& c, double search_cutoff, brellix::PairFilter* filter) {
    NeighborListOutcome out;
    if (c.positions.rows < kInlineAtoms) {
        search_args::SignalCheck signals;
        brellix::SearchPlan plan = c.plan(&signals);
        plan.threads = 1;
        try {
            out = brellix::search_neighbors(c.pbc, c.cell, c.positions, search_cutoff,
                                            c.self_interaction, c.use_scaled_positions,
                                            c.bins_for(c.positions.rows), filter, nullptr, &plan);
        } catch (const brellix::SearchInterrupted&) {
            return nullptr;
        }
        return result_tuple(std::move(out), c.order);
    }
    CancelFlag flag;
    const brellix::SearchPlan plan = c.plan(&flag);
    if (!run_without_lock([&] {
        return brellix::search_neighbors(c.pbc, c.cell, c.positions, search_cutoff,
                                         c.self_interaction, c.use_scaled_positions,
                                         c.bins_for(c.positions.rows), filter, nullptr, &plan);
    }, flag, out)) {
        return nullptr;
    }
    return result_tuple(std::move(out), c.order);
}

// --- neighbor_list --------------------------------------------------------

constexpr bx::Param kScalarParams[] = {
    HEAD_PARAMS, {"cutoff"}, TAIL_PARAMS, {"ase_distance_test", "False"}};
bx::Signature kScalarSig{"neighbor_list", kScalarParams};

PyObject* neighbor_list(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
    return bx::guarded([&]() -> PyObject* {
        bx::Arguments args(kScalarSig);
        if (!args.match(argv, nargs, kwnames)) return nullptr;
        Common c;
        double cutoff = 0.0;
        bool ase_test = false;
        if (!c.convert(args) || !args.get(3, cutoff, bx::to_double) || !c.convert_tail(args, 4) ||
            !args.get(9, ase_test, bx::to_bool)) {
            return nullptr;
        }
        const std::unique_ptr<brellix::PairFilter> filter = ase_test
                                                                ? brellix::distance_below(cutoff)
                                                                : nullptr;
        return search(c, cutoff, filter.get());
    });
}

// --- neighbor_list_radii --------------------------------------------------

constexpr bx::Param kRadiiParams[] = {HEAD_PARAMS, {"radii"}, TAIL_PARAMS};
bx::Signature kRadiiSig{"neighbor_list_radii", kRadiiParams};

PyObject* neighbor_list_radii(PyObject*, PyObject* const* argv, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return bx::guarded([&]() -> PyObject* {
        bx::Arguments args(kRadiiSig);
        if (!args.match(argv, nargs, kwnames)) return nullptr;
        Common c;
        View1D<double> radii;
        if (!c.convert(args) || !args.get(3, radii, search_args::radii) || !c.convert_tail(args, 4))
            return nullptr;
        if (radii.size == 0) c.positions.rows = 0;  // no radius: no pair
        const double largest = brellix::largest(radii);
        const std::unique_ptr<brellix::PairFilter> filter = brellix::radii_filter(radii);
        return search(c, largest + largest, filter.get());
    });
}

// --- neighbor_list_pairs --------------------------------------------------

constexpr bx::Param kPairsParams[] = {HEAD_PARAMS, {"numbers"},     {"zi_keys"},
                                      {"zj_keys"}, {"cutoff_vals"}, TAIL_PARAMS};
bx::Signature kPairsSig{"neighbor_list_pairs", kPairsParams};

PyObject* neighbor_list_pairs(PyObject*, PyObject* const* argv, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return bx::guarded([&]() -> PyObject* {
        bx::Arguments args(kPairsSig);
        if (!args.match(argv, nargs, kwnames)) return nullptr;
        Common c;
        search_args::PairTable t;
        if (!c.convert(args) || !t.convert(args, 3) || !c.convert_tail(args, 7)) return nullptr;
        if (t.cutoffs.empty()) c.positions.rows = 0;  // no cutoff: no pair
        const std::unique_ptr<brellix::PairFilter> filter = brellix::pair_table_filter(
            t.numbers, c.positions.rows, t.zi.data(), t.zi.size(), t.zj.data(), t.zj.size(),
            t.cutoffs.data(), t.cutoffs.size());
        return search(c, brellix::largest(t.cutoffs.data(), t.cutoffs.size()), filter.get());
    });
}

// --- neighbor_list_batch --------------------------------------------------

// One structure of a batch: its arguments, borrowed from the caller's
// objects (kept alive by the systems list for the call), and its result.
struct Structure {
    Periodic pbc{};
    View2D<double> cell, positions;
    View1D<double> radii;     // the radii form
    View1D<int64_t> numbers;  // the pair-table form
    std::unique_ptr<brellix::PairFilter> filter;
    double search_cutoff = 0.0;
};

// cutoff: a float (every structure: pbc, cell, positions); None (each also
// has its radii); or (zi_keys, zj_keys, cutoff_vals) (each has its numbers).
enum class BatchKind { scalar, radii, pairs };

constexpr bx::Param kBatchParams[] = {{"systems"},
                                      {"cutoff"},
                                      {"quantities", "'ijdDS'"},
                                      {"self_interaction", "False"},
                                      {"max_nbins", "None"},
                                      {"n_threads", "1"},
                                      {"ase_distance_test", "False"}};
bx::Signature kBatchSig{"neighbor_list_batch", kBatchParams};

bool convert_structure(PyObject* item, BatchKind kind, Structure& st) {
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != (kind == BatchKind::scalar ? 3 : 4)) {
        PyErr_SetString(
            PyExc_TypeError,
            kind == BatchKind::scalar
                ? "each system must be a tuple (pbc, cell, positions)"
                : "each system must be a tuple (pbc, cell, positions, radii or numbers)");
        return false;
    }
    if (!search_args::pbc(PyTuple_GET_ITEM(item, 0), st.pbc.axis) ||
        !search_args::array2d(PyTuple_GET_ITEM(item, 1), st.cell) ||
        !search_args::array2d(PyTuple_GET_ITEM(item, 2), st.positions))
        return false;
    if (kind == BatchKind::radii) return search_args::radii(PyTuple_GET_ITEM(item, 3), st.radii);
    if (kind == BatchKind::pairs)
        return search_args::numbers(PyTuple_GET_ITEM(item, 3), st.numbers);
    return true;
}

PyObject* neighbor_list_batch(PyObject*, PyObject* const* argv, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return bx::guarded([&]() -> PyObject* {
        bx::Arguments args(kBatchSig);
        if (!args.match(argv, nargs, kwnames)) return nullptr;
        Common c;
        c.order = {0, 1, 2, 3, 4};  // quantities="ijdDS" unless given
        bool ase_test = false;
        PyObject* systems = nullptr;
        PyObject* cutoff_obj = nullptr;
        auto keep_object = [](PyObject* o, PyObject*& out) {
            out = o;
            return true;
        };
        if (!args.get(0, systems, keep_object) || !args.get(1, cutoff_obj, keep_object) ||
            !args.get(2, c.order, Common::to_quantities) ||
            !args.get(3, c.self_interaction, bx::to_bool) ||
            !args.get(4, c.max_nbins, Common::to_bins_cap) ||
            !args.get(5, c.n_threads, bx::to_thread_count) || !args.get(6, ase_test, bx::to_bool))
            return nullptr;
        // The cutoff's form.
        BatchKind kind = BatchKind::scalar;
        double cutoff = 0.0;
        std::vector<int64_t> zi, zj;
        std::vector<double> cutoffs;
        if (cutoff_obj == Py_None) {
            kind = BatchKind::radii;
        } else if (PyTuple_Check(cutoff_obj)) {
            kind = BatchKind::pairs;
            if (PyTuple_GET_SIZE(cutoff_obj) != 3) {
                PyErr_SetString(PyExc_TypeError,
                                "a pair-table cutoff is (zi_keys, zj_keys, cutoff_vals)");
                return nullptr;
            }
            if (!bx::to_int64_list(PyTuple_GET_ITEM(cutoff_obj, 0), zi) ||
                !bx::to_int64_list(PyTuple_GET_ITEM(cutoff_obj, 1), zj) ||
                !bx::to_double_list(PyTuple_GET_ITEM(cutoff_obj, 2), cutoffs))
                return nullptr;
        } else if (!bx::to_double(cutoff_obj, cutoff)) {
            return nullptr;
        }
        bx::Ref list(PySequence_Fast(systems, "systems must be a sequence"));
        if (!list) return nullptr;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(list.get());
        std::vector<Structure> batch(static_cast<std::size_t>(n));
        for (Py_ssize_t k = 0; k < n; ++k) {
            Structure& st = batch[static_cast<std::size_t>(k)];
            if (!convert_structure(PySequence_Fast_GET_ITEM(list.get(), k), kind, st)) {
                bx::prefix_type_error("systems");
                return nullptr;
            }
            if (kind == BatchKind::scalar) {
                st.search_cutoff = cutoff;
                if (ase_test) st.filter = brellix::distance_below(cutoff);
            } else if (kind == BatchKind::radii) {
                const double largest = brellix::largest(st.radii);
                st.search_cutoff = largest + largest;
                st.filter = brellix::radii_filter(st.radii);
                if (st.radii.size == 0) st.positions.rows = 0;
            } else {
                st.search_cutoff = brellix::largest(cutoffs.data(), cutoffs.size());
                st.filter = brellix::pair_table_filter(st.numbers, st.positions.rows, zi.data(),
                                                       zi.size(), zj.data(), zj.size(),
                                                       cutoffs.data(), cutoffs.size());
                if (cutoffs.empty()) st.positions.rows = 0;
            }
        }

        // The structures in turn, each searched on one thread, joined in order.
        CancelFlag flag;
        brellix::SearchPlan plan = c.plan(&flag);
        plan.threads = 1;
        const int workers = static_cast<int>(std::min<uint64_t>(c.n_threads, n > 0 ? n : 1));
        brellix::BatchOutcome joined;
        NeighborListOutcome unused;
        const bool finished = run_without_lock([&]() -> NeighborListOutcome {
            joined = brellix::join_searches(static_cast<std::size_t>(n), workers, plan.keep,
                                            [&](std::size_t k, brellix::PairLists& lists) {
                Structure& st = batch[k];
                brellix::SearchPlan into = plan;
                into.into = &lists;
                return brellix::search_neighbors(
                    st.pbc, st.cell, st.positions, st.search_cutoff, c.self_interaction, false,
                    c.bins_for(st.positions.rows), st.filter.get(), nullptr, &into);
            });
            return {};
        }, flag, unused);
        if (!finished) return nullptr;
        if (joined.failed >= 0) {
            PyErr_Format(PyExc_ValueError, "systems[%lld]: %s",
                         static_cast<long long>(joined.failed), joined.error.c_str());
            return nullptr;
        }
        NeighborListOutcome all;
        all.result = std::move(joined.pairs);
        bx::Ref arrays(result_tuple(std::move(all), c.order));
        if (!arrays) return nullptr;
        const int64_t dims[1] = {static_cast<int64_t>(n)};
        bx::Ref counts(bx::owned_array(std::move(joined.counts), bx::Dtype::int64, 1, dims));
        if (!counts) return nullptr;
        return PyTuple_Pack(2, arrays.get(), counts.get());
    });
}

// --- module -----------------------------------------------------------------

constexpr const char kScalarDoc[] =
    "The pairs of _pairgrid.primitive_neighbor_list_nx (the same pairs, order and\n"
    "bits), found by `n_threads` threads without the interpreter lock; only the\n"
    "quantities named in `quantities` are kept, returned as a tuple in that order.\n"
    "With `ase_distance_test`, a pair also needs d < cutoff, as ASE tests it.";
constexpr const char kRadiiDoc[] =
    "The pairs of _pairgrid.primitive_neighbor_list_radii_nx on `n_threads`\n"
    "threads; `quantities` as for neighbor_list.";
constexpr const char kBatchDoc[] =
    "The neighbor lists of many structures in one call, spread over `n_threads`\n"
    "threads (one structure per thread at a time), joined: (arrays, counts), the\n"
    "arrays as neighbor_list returns them for all pairs, structure after\n"
    "structure (i and j counted within each structure), and counts the pairs of\n"
    "each structure. `systems` holds (pbc, cell, positions) tuples (Cartesian\n"
    "positions) for a float `cutoff`; with `cutoff` None each tuple also holds\n"
    "its radii, and with `cutoff` (zi_keys, zj_keys, cutoff_vals) its numbers.";
constexpr const char kPairsDoc[] =
    "The pairs of _pairgrid.primitive_neighbor_list_dict_nx on `n_threads`\n"
    "threads; `quantities` as for neighbor_list.";

bx::Function kFunctions[] = {
    {&kScalarSig, neighbor_list, kScalarDoc},
    {&kRadiiSig, neighbor_list_radii, kRadiiDoc},
    {&kPairsSig, neighbor_list_pairs, kPairsDoc},
    {&kBatchSig, neighbor_list_batch, kBatchDoc},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_neighbors", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__neighbors() { return bx::init_module_guarded(&kModule, kFunctions); }
