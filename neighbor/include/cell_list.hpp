// Cell-list neighbor searches (plain C++, no Python).
//
// search_neighbors finds every ordered pair (i, j, S) such that the image of
// atom j shifted by S (in lattice vectors) lies closer than the cutoff to
// atom i, following the bin rules of ASE's primitive_neighbor_list. Every
// float operation is done in a fixed order without fused multiply-add, so
// results are identical bit for bit on every platform and thread count.
//
// A search takes the system (System: pbc, cell, positions and the atoms'
// own radii or numbers) and one SearchOptions; each option lives there and
// nowhere else.
//
// Contract:
//  * inputs are read in place through their strides and never modified;
//  * the result is ordered by i, and for one i by search order (offset
//    dz, dy, dx ascending, then j in increasing index), or by distance with
//    max_neighbors;
//  * the result is symmetric: with (i, j, S) it holds (j, i, -S), whose D
//    is exactly -D and whose d is equal (unless a half list is asked for,
//    which keeps one of the two, or max_neighbors);
//  * failures are exceptions (errors.hpp): InputError for a singular cell
//    (Cartesian positions, |det(cell)| < 1e-15) and for a search whose
//    offset loops would take more than 1e15 steps (search_limits.hpp);
//    InternalError for ill-shaped inputs and missing table entries;
//    OutOfMemory, at once, before any loop, when a lower bound on the pairs
//    already exceeds the machine's memory, and std::bad_alloc when an
//    allocation fails; Interrupted when the options' Interrupt asked the
//    search to stop (it is asked every ~65,000 units of work: an offset
//    step or a compared atom). Everything is released on every path.
//
// Choices for inputs the bin rules cannot describe:
//  * max_nbins == 0 is treated as 1 (one bin), since no grid has 0 bins;
//  * the product of the bin counts is computed without wrapping (a product
//    above 2^64 - 1 counts as larger than any max_nbins); only occupied bins
//    are stored, so memory stays O(N) whatever the cap, and only a bin count
//    above 2^62 (bin coordinates no longer exact in 64 bits) fails, with
//    std::bad_alloc;
//  * neighbor bin coordinates are computed in 128-bit arithmetic, and a pair
//    whose cell shift has a component outside (-2^63, 2^63) is not reported
//    (so that its mirror pair could be too); only atoms with fractional
//    coordinates near 2^63 can produce one;
//  * a cutoff whose square is NaN or not positive, and an atom with a
//    non-finite coordinate, find no pairs without visiting any offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "errors.hpp"
#include "interrupt.hpp"
#include "owned_buffer.hpp"
#include "strided_view.hpp"

namespace brellix {

// Five parallel sequences of length `size`; D and S hold 3 values per pair.
// Quantities a search was not asked for stay empty.
struct NeighborListResult {
    OwnedBuffer<int64_t> i, j;
    OwnedBuffer<double> d, D;
    OwnedBuffer<int64_t> S;
    int64_t size = 0;

    static NeighborListResult empty();
};

struct Periodic {
    bool axis[3];
};

// The atoms searched.
struct System {
    Periodic pbc{};
    View2D<double> cell;       // lattice vectors by row; the leading 3 x 3 block is read
    View2D<double> positions;  // one row per atom; columns 0, 1, 2 are read
    bool fractional = false;   // positions are multiples of the lattice vectors
    View1D<double> radii;      // per atom, for Cutoff::Kind::radii
    View1D<int64_t> numbers;   // atomic numbers, for Cutoff::Kind::pair_table
};

// Cutoffs per pair of atomic numbers, as three parallel lists (later entries
// override earlier ones; both orders of a pair are stored). The lists belong
// to the caller.
struct PairTable {
    const int64_t* zi = nullptr;
    std::size_t n_zi = 0;
    const int64_t* zj = nullptr;
    std::size_t n_zj = 0;
    const double* cutoffs = nullptr;
    std::size_t n_cutoffs = 0;
};

// Which pairs are neighbors.
struct Cutoff {
    enum class Kind {
        scalar,     // d < value (tested as d^2 < value^2, and as d < value with ase_test)
        radii,      // d < radii[i] + radii[j] (System::radii), after a search at
                    // twice the largest radius; no radius, no pair
        pair_table  // d < table(Z_i, Z_j) (System::numbers), after a search at the
                    // largest table cutoff; an empty table, no pair
    };
    Kind kind = Kind::scalar;
    double value = 0.0;
    // Also d < value, ASE's own test (d^2 < value^2 alone can keep a pair
    // whose rounded d equals the cutoff).
    bool ase_test = false;
    PairTable table;
};

// Everything a search does besides the system.
struct SearchOptions {
    Cutoff cutoff;
    // Each atom paired with itself at zero shift.
    bool self_interaction = false;
    // Every pair from both ends. Without, a half list: each pair once, kept
    // from the end with i < j, and an atom's pair with its own image i == j
    // with the shift whose first non-zero component is positive; the kept
    // pairs keep their order.
    bool bothways = true;
    // Each atom keeps only its nearest this many pairs (of those the other
    // options keep), ordered by distance, ties in search order; all when
    // none. The atom's other pairs are dropped as the search finds them.
    std::optional<uint64_t> max_neighbors;
    // The quantities stored, in the order i, j, d, D, S; the others stay empty.
    bool keep[5] = {true, true, true, true, true};
    // The bin cap of ASE's rule (bins at least max(cutoff, 3) wide over the
    // cell); none for the search's own rule: bins at least the cutoff wide
    // (no floor), over the cell on periodic axes and over the atoms' extent on
    // open ones, at most 8 per atom. With the own rule the cost follows the
    // atoms and pairs within reach, whatever the cell of an open axis or the
    // size of a tiny cell, and the order of j within one i depends on the
    // system alone.
    std::optional<uint64_t> max_nbins;
    // Threads, the calling thread included; the result does not depend on it.
    int threads = 1;
    // Fewer threads where the search is too small for `threads` to pay (from
    // the pairs of a sample of the atoms); else exactly `threads`.
    bool threads_by_work = false;
    // Asked now and then whether to stop (from every thread); may be null.
    Interrupt* interrupt = nullptr;
};

// The search. The atoms of a large system are spread over the threads:
//  * atoms whose index order follows space (most atoms lie in the bin of
//    the atom before them or next to it: built crystals, most simulation
//    cells) are cut into small consecutive chunks that the workers take in
//    turn; each chunk is searched into the worker's scratch lists and
//    copied to its place in the result once the chunks before it are
//    counted;
//  * other atoms (shuffled, random) of 4,096 and more are searched twice in
//    bin order, which keeps the bins in cache: once to count each atom's
//    pairs, then to write them in place.
// Either way each atom's pairs come out exactly as in the one-thread
// search, in atom order, so the result (pairs, order and bits) does not
// depend on the thread count.
NeighborListResult search_neighbors(const System& system, const SearchOptions& options);

// The searches with a fixed parameter list (a scalar cutoff tested as
// d^2 < cutoff^2, per-atom radii, a pair table), on the calling thread.
NeighborListResult build_neighbor_list(Periodic pbc, const View2D<double>& cell,
                                       const View2D<double>& positions, double cutoff,
                                       bool self_interaction, bool use_scaled_positions,
                                       uint64_t max_nbins, Interrupt* interrupt = nullptr);
NeighborListResult build_neighbor_list_radii(Periodic pbc, const View2D<double>& cell,
                                             const View2D<double>& positions,
                                             const View1D<double>& radii, bool self_interaction,
                                             bool use_scaled_positions, uint64_t max_nbins,
                                             Interrupt* interrupt = nullptr);
NeighborListResult build_neighbor_list_dict(Periodic pbc, const View2D<double>& cell,
                                            const View2D<double>& positions,
                                            const View1D<int64_t>& numbers, const PairTable& table,
                                            bool self_interaction, bool use_scaled_positions,
                                            uint64_t max_nbins, Interrupt* interrupt = nullptr);

// "Cell matrix is singular (det = {det}). Cannot compute scaled positions."
// with det in the form d.ddde[-]x (exponent without '+' or leading zeros).
std::string singular_cell_message(double det);

}  // namespace brellix
