// Module `_pairgrid`: the three neighbor-list entries that hold the
// interpreter lock.
//
// Each entry is a table of its parameters over the shared glue
// (search_glue.hpp): it runs one search on the calling thread with ASE's
// bin rule, raises its error text as ValueError, and hands the five result
// buffers to five new NumPy arrays without copying. The searches hold the
// interpreter lock throughout and ask it now and then for pending signals,
// so that Ctrl-C stops a long search with KeyboardInterrupt (or whatever
// the signal handler raises).
#include "bx_module.hpp"
#include "search_glue.hpp"

namespace {

using Request = search_glue::CappedRequest;
using Row = search_glue::Rows<Request>;

constexpr auto kScalarParams = bx::rows(Row::system, Row::one(Row::cutoff), Row::capped_tail);
constexpr auto kRadiiParams = bx::rows(Row::system, Row::one(Row::radii), Row::capped_tail);
constexpr auto kDictParams = bx::rows(Row::system, Row::pair_table, Row::capped_tail);

PyObject* search(Request& r) { return search_glue::search_holding_lock(r); }

bx::Entry<Request> kScalar{"primitive_neighbor_list_nx", kScalarParams, search};
bx::Entry<Request> kRadii{"primitive_neighbor_list_radii_nx", kRadiiParams, search};
bx::Entry<Request> kDict{"primitive_neighbor_list_dict_nx", kDictParams, search};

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

}  // namespace

BX_MODULE(_pairgrid, bx::function<kScalar>(kScalarDoc), bx::function<kRadii>(kRadiiDoc),
          bx::function<kDict>(kDictDoc))
