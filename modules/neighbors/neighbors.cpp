// Module `_neighbors`: neighbor lists on several threads, without the
// interpreter lock.
//
// Each entry is a table of its parameters over the shared glue
// (search_glue.hpp). It gives the pairs of the matching _pairgrid entry
// (the same pairs, order and bits, whatever the thread count) when given the
// same max_nbins, keeps only the quantities named in `quantities` and
// returns them as a tuple in that order. The search runs without the
// interpreter lock on the calling thread and `n_threads - 1` helpers; the
// calling thread takes the lock back for a moment every 20 ms to run the
// signal handlers, so Ctrl-C stops the search with KeyboardInterrupt.
// Small systems (under 2,048 atoms) are searched on the calling thread
// alone, which keeps the lock for a search shorter than about 65,000 units
// of work and releases it for a longer one.
#include "bx_module.hpp"
#include "search_glue.hpp"

namespace {

using search_glue::Request;
using Row = search_glue::Rows<Request>;

PyObject* search(Request& r) { return search_glue::search_releasing_lock(r); }

constexpr auto kScalarParams = bx::rows(Row::system, Row::one(Row::cutoff), Row::threaded_tail,
                                        Row::one(Row::ase_distance_test));
constexpr auto kRadiiParams = bx::rows(Row::system, Row::one(Row::radii), Row::threaded_tail);
constexpr auto kPairsParams = bx::rows(Row::system, Row::pair_table, Row::threaded_tail);
constexpr bx::Param<Request> kBatchParams[] = {
    Row::systems,   Row::batch_cutoff,      Row::quantities, Row::self_interaction, Row::max_nbins,
    Row::n_threads, Row::ase_distance_test, Row::bothways,   Row::max_neighbors};

constexpr bx::Param<Request> kFramesParams[] = {
    Row::frame_pbc,        Row::cell,         Row::positions,    Row::offsets,
    Row::batch_cutoff,     Row::atom_radii,   Row::atom_numbers, Row::quantities,
    Row::self_interaction, Row::max_nbins,    Row::n_threads,    Row::ase_distance_test,
    Row::bothways,         Row::max_neighbors};

bx::Entry<Request> kScalar{"neighbor_list", kScalarParams, search};
bx::Entry<Request> kRadii{"neighbor_list_radii", kRadiiParams, search};
bx::Entry<Request> kPairs{"neighbor_list_pairs", kPairsParams, search};
bx::Entry<Request> kBatch{"neighbor_list_batch", kBatchParams, search_glue::search_batch};
bx::Entry<Request> kFrames{"neighbor_list_frames", kFramesParams, search_glue::search_frames};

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
constexpr const char kFramesDoc[] =
    "neighbor_list_batch over frames held as columns (brellix.io.FrameColumns):\n"
    "frame f has pbc[f], the cell rows 3f .. 3f + 2 of `cell` (3F, 3), and the\n"
    "atoms offsets[f] .. offsets[f + 1] of `positions` (N, 3) (and of `radii`\n"
    "or `numbers` (N,) for those cutoffs: `cutoff` None for radii). Returns the\n"
    "batch's graph (arrays, counts, structure): the arrays as neighbor_list_batch\n"
    "gives them but with i and j counted from offsets[f] for frame f's pairs,\n"
    "counts the pairs of each frame and structure the frame of each pair.";
constexpr const char kPairsDoc[] =
    "The pairs of _pairgrid.primitive_neighbor_list_dict_nx on `n_threads`\n"
    "threads; `quantities` as for neighbor_list.";

}  // namespace

BX_MODULE(_neighbors, bx::function<kScalar>(kScalarDoc), bx::function<kRadii>(kRadiiDoc),
          bx::function<kPairs>(kPairsDoc), bx::function<kBatch>(kBatchDoc),
          bx::function<kFrames>(kFramesDoc))
