/*
 * Carries a converted Request through a neighbor search and hands the result buffers to Python.
 * The two single searches run brellix::search_neighbors on r.system, while the two batch forms
 * first build a vector of brellix::System, from Python tuples or from slices of shared columns,
 * and meet in run_batch. All four paths lead to result_tuple, which places the arrays as r.order
 * says. The cutoff kind must be settled before structures are built, because it decides whether
 * radii or numbers are read. A failed conversion returns false or nullptr with the Python
 * exception set.
 */
#include "search_glue.hpp"

#include <string>
#include <string_view>

#include "batch_search.hpp"
#include "bx_gil.hpp"

namespace search_glue {

namespace {

constexpr const char* kFloat2D = "numpy.ndarray[float64, ndim=2]";
constexpr const char* kFloat1D = "numpy.ndarray[float64, ndim=1]";
constexpr const char* kInt1D = "numpy.ndarray[int64, ndim=1]";

// Below this many atoms a search is done on the calling thread alone:
// starting threads would cost more than the search.
constexpr int64_t kInlineAtoms = 2048;

// The pair table of the request, once its lists are converted.
void point_at_table(Request& r) {
    // The table holds bare pointers into the three vectors, so this must run after their last
    // change: growing one of them afterwards could move its storage and leave the table pointing
    // at the old block.
    r.options.cutoff.table = {r.zi.data(), r.zi.size(),      r.zj.data(),
                              r.zj.size(), r.cutoffs.data(), r.cutoffs.size()};
}

// The arrays of the quantities in `order` (a quantity named twice is one
// array in two places).
PyObject* result_tuple(brellix::NeighborListResult&& r, const std::vector<int>& order) {
    // Both shapes are taken before any buffer is moved out. With r.size = 7 they are (7,) for i, j
    // and d, and (7, 3) for D and S.
    const int64_t flat[1] = {r.size};
    const int64_t rows[2] = {r.size, 3};
    // Indexed by quantity (0 to 4), not by place in the tuple, so an entry of `order` outside that
    // range would run past the end.
    bx::Ref arrays[5];
    bx::Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(order.size())));
    if (!tuple) return nullptr;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const int q = order[k];
        // Each buffer can be moved out only once. For the order {0, 0, 2} the first pass wraps
        // r.i, the second finds arrays[0] already made, and the third wraps r.d.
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
            // Returning here with a partly filled tuple is allowed: its unset slots are still
            // null, and tuple deallocation skips those.
            if (!arrays[q]) return nullptr;
        }
        // PyTuple_SET_ITEM steals a reference, and arrays[q] gives up its own on return, so every
        // place in the tuple needs a new one.
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), Py_NewRef(arrays[q].get()));
    }
    return tuple.release();
}

// Only the quantities of the order are kept.
void keep_ordered(Request& r) {
    // Flags left from before are cleared first. The order {2, 4} leaves only keep[2] and keep[4]
    // true, and a repeated quantity just sets its flag again.
    for (bool& k : r.options.keep) k = false;
    for (int q : r.order) r.options.keep[q] = true;
}

// Threads for work over `threads` threads: released at once (a waiting
// calling thread must not hold the lock), else when the work runs long.
bx::NativeWork::Lock lock_for(int threads) {
    return threads > 1 ? bx::NativeWork::Lock::released : bx::NativeWork::Lock::released_when_long;
}

// One structure of a batch: (pbc, cell, positions), with its radii or its
// numbers as a fourth item for those cutoffs.
bool to_structure(PyObject* item, brellix::Cutoff::Kind kind, brellix::System& st) {
    const bool scalar = kind == brellix::Cutoff::Kind::scalar;
    // The check is for a real tuple, so a list of the same items is refused, and the size macro is
    // reached only once the type is known.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != (scalar ? 3 : 4)) {
        PyErr_SetString(PyExc_TypeError,
                        scalar ? "each system must be a tuple (pbc, cell, positions)"
                               : "each system must be a tuple (pbc, cell, positions, radii or "
                                 "numbers)");
        return false;
    }
    if (!to_pbc(PyTuple_GET_ITEM(item, 0), st.pbc) ||
        !to_float_matrix(PyTuple_GET_ITEM(item, 1), st.cell) ||
        !to_float_matrix(PyTuple_GET_ITEM(item, 2), st.positions))
        return false;
    if (kind == brellix::Cutoff::Kind::radii) return to_radii(PyTuple_GET_ITEM(item, 3), st.radii);
    if (kind == brellix::Cutoff::Kind::pair_table)
        return to_numbers(PyTuple_GET_ITEM(item, 3), st.numbers);
    return true;
}

// The batch's cutoff: a float, None (radii), or (zi_keys, zj_keys, cutoff_vals).
bool to_batch_cutoff(PyObject* o, Request& r) {
    brellix::Cutoff& cut = r.options.cutoff;
    // None and tuples are picked out first; whatever else comes is tried as a number, so
    // bx::to_double reports an object of the wrong type.
    if (o == Py_None) {
        cut.kind = brellix::Cutoff::Kind::radii;
        return true;
    }
    if (!PyTuple_Check(o)) {
        cut.kind = brellix::Cutoff::Kind::scalar;
        return bx::to_double(o, cut.value);
    }
    cut.kind = brellix::Cutoff::Kind::pair_table;
    if (PyTuple_GET_SIZE(o) != 3) {
        PyErr_SetString(PyExc_TypeError, "a pair-table cutoff is (zi_keys, zj_keys, cutoff_vals)");
        return false;
    }
    if (!bx::to_int64_list(PyTuple_GET_ITEM(o, 0), r.zi) ||
        !bx::to_int64_list(PyTuple_GET_ITEM(o, 1), r.zj) ||
        !bx::to_double_list(PyTuple_GET_ITEM(o, 2), r.cutoffs))
        return false;
    point_at_table(r);
    return true;
}

// The batch of `systems`, each structure searched on one thread, joined:
// (arrays, counts), or with `first_atoms` the graph form (arrays with i and
// j counted from each structure's first atom, counts, structure).
PyObject* run_batch(Request& r, const std::vector<brellix::System>& systems,
                    const int64_t* first_atoms = nullptr) {
    brellix::BatchResult joined;
    try {
        // `work` ends with the try block, so the arrays below are made after the section that may
        // run without the lock. On an exception, unwinding destroys it before the handler body
        // runs, which matters because the handler also calls Python.
        bx::NativeWork work(lock_for(r.options.threads));
        // The pointer refers to a local and is valid only while `work` lives, so each run has to
        // set it anew before searching.
        r.options.interrupt = &work;
        joined = brellix::search_batch(systems, r.options, first_atoms);
    } catch (const brellix::BatchFailure& failure) {
        // The exception must become a Python error first, since the prefix is added to the message
        // of the error then pending. An index of 2 puts "systems[2]: " in front.
        bx::translate_exception(failure.error);
        const std::string where = "systems[" + std::to_string(failure.index) + "]: ";
        bx::prefix_message(where.c_str());
        return nullptr;
    }
    bx::Ref arrays(result_tuple(std::move(joined.pairs), r.order));
    if (!arrays) return nullptr;
    const int64_t dims[1] = {static_cast<int64_t>(systems.size())};
    bx::Ref counts(bx::owned_array(std::move(joined.counts), bx::Dtype::int64, 1, dims));
    if (!counts) return nullptr;
    // PyTuple_Pack takes its own references, so the Refs can drop theirs on return.
    if (!first_atoms) return PyTuple_Pack(2, arrays.get(), counts.get());
    // The length is read here because the next statement moves the buffer away.
    const int64_t pairs[1] = {static_cast<int64_t>(joined.structure.size())};
    bx::Ref structure(bx::owned_array(std::move(joined.structure), bx::Dtype::int64, 1, pairs));
    if (!structure) return nullptr;
    return PyTuple_Pack(3, arrays.get(), counts.get(), structure.get());
}

}  // namespace

bool to_pbc(PyObject* o, brellix::Periodic& out) { return bx::to_bool3(o, out.axis); }

bool to_float_matrix(PyObject* o, brellix::View2D<double>& out) {
    return bx::to_view2d(o, bx::Dtype::float64, kFloat2D, out);
}

bool to_radii(PyObject* o, brellix::View1D<double>& out) {
    return bx::to_view1d(o, bx::Dtype::float64, kFloat1D, out);
}

bool to_numbers(PyObject* o, brellix::View1D<int64_t>& out) {
    return bx::to_view1d(o, bx::Dtype::int64, kInt1D, out);
}

// The position of a letter in "ijdDS" is its quantity index, so "dS" gives {2, 4} and "D" (3)
// differs from "d" (2). The default order is cleared first, so an empty string asks for an empty
// tuple. On an unknown letter `out` keeps the letters before it, and the caller must go by the
// false result.
bool to_quantities(PyObject* o, std::vector<int>& out) {
    std::string_view text;
    if (!bx::to_str(o, text)) return false;
    out.clear();
    for (const char c : text) {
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

bool to_bins_cap(PyObject* o, std::optional<uint64_t>& out) {
    if (o == Py_None) {
        out.reset();
        return true;
    }
    uint64_t cap = 0;
    if (!bx::to_size(o, cap)) return false;
    // The max_nbins_capped row stores a 0 as given; only this conversion raises it to 1.
    out = cap == 0 ? 1 : cap;
    return true;
}

PyObject* search_holding_lock(Request& r) {
    // The pair lists come in through separate parameter rows, none of which sets the table, so it
    // is pointed at them here, once all are converted.
    if (r.options.cutoff.kind == brellix::Cutoff::Kind::pair_table) point_at_table(r);
    bx::NativeWork work(bx::NativeWork::Lock::held);
    // Overrides any thread count in the request. options.keep is left alone, unlike in the other
    // searches, so it must already cover r.order.
    r.options.threads = 1;
    r.options.interrupt = &work;
    return result_tuple(brellix::search_neighbors(r.system, r.options), r.order);
}

PyObject* search_releasing_lock(Request& r) {
    if (r.options.cutoff.kind == brellix::Cutoff::Kind::pair_table) point_at_table(r);
    keep_ordered(r);
    // Must come before lock_for, which reads the thread count: a request for 8 threads with 2,047
    // atoms becomes 1 and takes the released_when_long mode, while 2,048 atoms keep the 8.
    if (r.system.positions.rows < kInlineAtoms) r.options.threads = 1;
    // Declared outside the block so that the result outlives `work`, which has to end before
    // result_tuple makes Python objects.
    brellix::NeighborListResult result;
    {
        bx::NativeWork work(lock_for(r.options.threads));
        r.options.interrupt = &work;
        result = brellix::search_neighbors(r.system, r.options);
    }
    return result_tuple(std::move(result), r.order);
}

PyObject* search_batch(Request& r) {
    // Comes first because the kind it sets tells to_structure whether to expect three or four
    // items.
    if (!to_batch_cutoff(r.cutoff_object, r)) return nullptr;
    keep_ordered(r);
    // A list or tuple comes back as itself and other iterables are copied into a list. The items
    // read in the loop are borrowed from it, so `list` must stay alive meanwhile.
    bx::Ref list(PySequence_Fast(r.systems, "systems must be a sequence"));
    if (!list) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(list.get());
    std::vector<brellix::System> systems(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (!to_structure(PySequence_Fast_GET_ITEM(list.get(), k), r.options.cutoff.kind,
                          systems[static_cast<std::size_t>(k)])) {
            bx::prefix_type_error("systems");
            return nullptr;
        }
    }
    return run_batch(r, systems);
}

PyObject* search_frames(Request& r) {
    if (!to_batch_cutoff(r.cutoff_object, r)) return nullptr;
    keep_ordered(r);
    const brellix::View2D<double>& cells = r.system.cell;
    const brellix::View2D<double>& positions = r.system.positions;
    const brellix::View1D<int64_t>& offsets = r.frame_offsets;
    // Three offsets bound two frames. An empty offsets array gives -1, which the F >= 0 test
    // rejects before F is used as a vector size.
    const int64_t F = offsets.size - 1;
    const brellix::Cutoff::Kind kind = r.options.cutoff.kind;
    // Radii or numbers must be as long as positions because the loop checks each atom range
    // against positions.rows only, then cuts the per-atom arrays with that same range.
    const bool fits =
        F >= 0 && r.frame_pbc.rows == F && r.frame_pbc.cols == 3 && cells.rows == 3 * F &&
        cells.cols == 3 && positions.cols == 3 &&
        (kind != brellix::Cutoff::Kind::radii || r.system.radii.size == positions.rows) &&
        (kind != brellix::Cutoff::Kind::pair_table || r.system.numbers.size == positions.rows);
    if (!fits) {
        PyErr_SetString(PyExc_ValueError,
                        "frames need pbc (F, 3), cell (3F, 3), offsets (F + 1) and per-atom "
                        "arrays of one row an atom");
        return nullptr;
    }
    std::vector<brellix::System> systems(static_cast<std::size_t>(F));
    std::vector<int64_t> first_atoms(static_cast<std::size_t>(F));
    for (int64_t f = 0; f < F; ++f) {
        const int64_t a = offsets(f), b = offsets(f + 1);
        // Equal offsets are allowed and give a frame without atoms: {0, 3, 3, 8} makes frames of
        // 3, 0 and 5 atoms. Nothing requires the first offset to be 0 or the last to reach the
        // final row; atoms outside the ranges are not searched.
        if (a < 0 || b < a || b > positions.rows) {
            PyErr_Format(PyExc_ValueError,
                         "offsets[%lld] and offsets[%lld] are not a range of "
                         "the atoms",
                         static_cast<long long>(f), static_cast<long long>(f + 1));
            return nullptr;
        }
        // Added to the frame's own i and j, so that they index rows of the whole positions array:
        // atom 1 of a frame starting at 3 becomes 4.
        first_atoms[static_cast<std::size_t>(f)] = a;
        brellix::System& st = systems[static_cast<std::size_t>(f)];
        for (int k = 0; k < 3; ++k) st.pbc.axis[k] = r.frame_pbc(f, k) != 0;
        // Three cell rows belong to each frame, so frame 2 takes rows 6 to 8.
        st.cell = cells.rows_from(3 * f, 3);
        st.positions = positions.rows_from(a, b - a);
        if (kind == brellix::Cutoff::Kind::radii) st.radii = r.system.radii.part(a, b - a);
        if (kind == brellix::Cutoff::Kind::pair_table) st.numbers = r.system.numbers.part(a, b - a);
    }
    return run_batch(r, systems, first_atoms.data());
}

}  // namespace search_glue
