// The glue of the neighbor-list modules (_pairgrid, _neighbors): one request
// struct that every entry's arguments are converted into, the parameter rows
// the entries' tables are made of, and the running of a search with the
// interpreter lock held or released, down to the result tuple.
//
// A search option lives in brellix::SearchOptions; adding one means a field
// there, a row here, the row in the tables of the entries that take it, and
// the Python face.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "bx_convert.hpp"
#include "bx_entry.hpp"
#include "bx_numpy.hpp"
#include "cell_list.hpp"

namespace search_glue {

// The converted arguments of one neighbor-list call.
struct Request {
    brellix::System system;
    brellix::SearchOptions options;
    // The quantities returned, as indices of i, j, d, D, S, in order.
    std::vector<int> order = {0, 1, 2, 3, 4};
    // The pair table's lists (options.cutoff.table points into them).
    std::vector<int64_t> zi, zj;
    std::vector<double> cutoffs;
    // A batch: the systems, and the cutoff object (a float, None for radii,
    // or (zi_keys, zj_keys, cutoff_vals)).
    PyObject* systems = nullptr;
    PyObject* cutoff_object = nullptr;
    // Frames as columns: each frame's pbc row, and where its atoms start.
    brellix::View2D<uint8_t> frame_pbc;
    brellix::View1D<int64_t> frame_offsets;
};

// The request of the _pairgrid entries: ASE's bin rule with its cap.
struct CappedRequest : Request {
    static constexpr uint64_t kMaxNbins = 1000000;
    CappedRequest() { options.max_nbins = kMaxNbins; }
};

// --- conversions, one per kind of argument (false with the error set)

bool to_pbc(PyObject* o, brellix::Periodic& out);
bool to_float_matrix(PyObject* o, brellix::View2D<double>& out);
bool to_radii(PyObject* o, brellix::View1D<double>& out);
bool to_numbers(PyObject* o, brellix::View1D<int64_t>& out);
// "ijdDS" letters, any order and number; ValueError "Unsupported quantity specified."
bool to_quantities(PyObject* o, std::vector<int>& out);
// None (the search's own bin rule) or a cap as for ASE's rule (0 counts as 1).
bool to_bins_cap(PyObject* o, std::optional<uint64_t>& out);

// --- parameter rows, for a request type R derived from Request

template <class R>
struct Rows {
    static constexpr bx::Param<R> pbc{"pbc", nullptr,
                                      [](PyObject* o, R& r) { return to_pbc(o, r.system.pbc); }};
    static constexpr bx::Param<R> cell{
        "cell", nullptr, [](PyObject* o, R& r) { return to_float_matrix(o, r.system.cell); }};
    static constexpr bx::Param<R> positions{"positions", nullptr, [](PyObject* o, R& r) {
        return to_float_matrix(o, r.system.positions);
    }};
    static constexpr bx::Param<R> cutoff{"cutoff", nullptr, [](PyObject* o, R& r) {
        r.options.cutoff.kind = brellix::Cutoff::Kind::scalar;
        return bx::to_double(o, r.options.cutoff.value);
    }};
    static constexpr bx::Param<R> radii{"radii", nullptr, [](PyObject* o, R& r) {
        r.options.cutoff.kind = brellix::Cutoff::Kind::radii;
        return to_radii(o, r.system.radii);
    }};
    static constexpr bx::Param<R> numbers{"numbers", nullptr, [](PyObject* o, R& r) {
        r.options.cutoff.kind = brellix::Cutoff::Kind::pair_table;
        return to_numbers(o, r.system.numbers);
    }};
    static constexpr bx::Param<R> zi_keys{
        "zi_keys", nullptr, [](PyObject* o, R& r) { return bx::to_int64_list(o, r.zi); }};
    static constexpr bx::Param<R> zj_keys{
        "zj_keys", nullptr, [](PyObject* o, R& r) { return bx::to_int64_list(o, r.zj); }};
    static constexpr bx::Param<R> cutoff_vals{
        "cutoff_vals", nullptr, [](PyObject* o, R& r) { return bx::to_double_list(o, r.cutoffs); }};
    static constexpr bx::Param<R> quantities{
        "quantities", "'ijdDS'", [](PyObject* o, R& r) { return to_quantities(o, r.order); }};
    static constexpr bx::Param<R> self_interaction{
        "self_interaction", "False",
        [](PyObject* o, R& r) { return bx::to_bool(o, r.options.self_interaction); }};
    static constexpr bx::Param<R> use_scaled_positions{
        "use_scaled_positions", "False",
        [](PyObject* o, R& r) { return bx::to_bool(o, r.system.fractional); }};
    // ASE's cap, as the _pairgrid entries take it (an unsigned size).
    static constexpr bx::Param<R> max_nbins_capped{"max_nbins", "1000000", [](PyObject* o, R& r) {
        uint64_t cap = 0;
        if (!bx::to_size(o, cap)) return false;
        r.options.max_nbins = cap;
        return true;
    }};
    static constexpr bx::Param<R> max_nbins{
        "max_nbins", "None", [](PyObject* o, R& r) { return to_bins_cap(o, r.options.max_nbins); }};
    static constexpr bx::Param<R> n_threads{"n_threads", "1", [](PyObject* o, R& r) {
        uint64_t n = 1;
        if (!bx::to_thread_count(o, n)) return false;
        r.options.threads = static_cast<int>(n);
        return true;
    }};
    static constexpr bx::Param<R> threads_by_work{
        "threads_by_work", "False",
        [](PyObject* o, R& r) { return bx::to_bool(o, r.options.threads_by_work); }};
    static constexpr bx::Param<R> max_neighbors{"max_neighbors", "None", [](PyObject* o, R& r) {
        if (o == Py_None) {
            r.options.max_neighbors.reset();
            return true;
        }
        uint64_t k = 0;
        if (!bx::to_size(o, k)) return false;
        r.options.max_neighbors = k;
        return true;
    }};
    static constexpr bx::Param<R> bothways{
        "bothways", "True", [](PyObject* o, R& r) { return bx::to_bool(o, r.options.bothways); }};
    static constexpr bx::Param<R> ase_distance_test{
        "ase_distance_test", "False",
        [](PyObject* o, R& r) { return bx::to_bool(o, r.options.cutoff.ase_test); }};
    static constexpr bx::Param<R> systems{
        "systems", nullptr, [](PyObject* o, R& r) { return bx::to_object(o, r.systems); }};
    static constexpr bx::Param<R> batch_cutoff{
        "cutoff", nullptr, [](PyObject* o, R& r) { return bx::to_object(o, r.cutoff_object); }};
    static constexpr bx::Param<R> frame_pbc{"pbc", nullptr, [](PyObject* o, R& r) {
        return bx::to_matrix<uint8_t, bx::Dtype::boolean>(o, r.frame_pbc);
    }};
    static constexpr bx::Param<R> offsets{"offsets", nullptr, [](PyObject* o, R& r) {
        return bx::to_view1d(o, bx::Dtype::int64, "numpy.ndarray[int64, ndim=1]", r.frame_offsets);
    }};
    // Per-atom radii or numbers of frames as columns (None: not given).
    static constexpr bx::Param<R> atom_radii{"radii", "None", [](PyObject* o, R& r) {
        return o == Py_None || to_radii(o, r.system.radii);
    }};
    static constexpr bx::Param<R> atom_numbers{"numbers", "None", [](PyObject* o, R& r) {
        return o == Py_None || to_numbers(o, r.system.numbers);
    }};

    // The groups the entries are made of.
    static constexpr std::array<bx::Param<R>, 3> system{pbc, cell, positions};
    static constexpr std::array<bx::Param<R>, 4> pair_table{numbers, zi_keys, zj_keys, cutoff_vals};
    // The last parameters of the _pairgrid entries, and of the _neighbors ones.
    static constexpr std::array<bx::Param<R>, 3> capped_tail{self_interaction, use_scaled_positions,
                                                             max_nbins_capped};
    static constexpr std::array<bx::Param<R>, 8> threaded_tail{
        quantities,      self_interaction, use_scaled_positions, max_nbins, n_threads,
        threads_by_work, bothways,         max_neighbors};
    static constexpr std::array<bx::Param<R>, 1> one(const bx::Param<R>& row) { return {row}; }
};

// --- running

// A search of r.system with r.options, on the calling thread with the lock
// held (asking for pending signals now and then), returning all five
// quantities in the order i, j, d, D, S.
PyObject* search_holding_lock(Request& r);

// A search on r.options.threads threads (one below 2,048 atoms) with the lock
// released, returning the quantities of r.order.
PyObject* search_releasing_lock(Request& r);

// A batch: r.systems and r.cutoff_object as neighbor_list_batch takes them.
PyObject* search_batch(Request& r);

// A batch of frames as columns: frame f's pbc is r.frame_pbc[f], its cell
// rows 3f .. 3f + 2 of r.system.cell, its atoms the rows r.frame_offsets[f]
// .. r.frame_offsets[f + 1] of r.system.positions (and of the radii or
// numbers); as search_batch otherwise.
PyObject* search_frames(Request& r);

}  // namespace search_glue
