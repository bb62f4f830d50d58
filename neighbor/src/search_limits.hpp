// What a search can promise before its loops start (plain C++, no Python).
//
// The offset loops take (2e_0 + 1)(2e_1 + 1)(2e_2 + 1) steps per atom, so
// their length is known in advance; a search that would take more than
// kMaxSteps steps is refused with an error text instead of running for
// days. A lower bound on the pairs the result must hold comes from counting
// periodic images: when even that bound cannot fit in the machine's memory
// the search fails at once with OutOfMemory, rather than after filling
// the memory (and perhaps waking the kernel's out-of-memory killer).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cell_list.hpp"

namespace brellix::limits {

// More than a week of work at a billion steps a second.
constexpr double kMaxSteps = 1e15;

// A lower bound on the number of images of atom j (its position plus whole
// lattice vectors along the periodic axes) closer than a cutoff to atom i,
// valid for every pair of atoms with finite Cartesian positions R.
class ImageCount {
public:
    // Keeps pointers into `c`, which must outlive it.
    ImageCount(const Periodic& pbc, const double c[3][3], const std::vector<double>& R);

    double at_least(double cutoff) const;
    bool finite(int64_t atom) const { return finite_[static_cast<std::size_t>(atom)] != 0; }
    int64_t finite_atoms() const { return n_finite_; }
    int64_t atoms() const { return static_cast<int64_t>(finite_.size()); }
    // Pairs of a scalar-cutoff search, self pairs at zero shift left out.
    double pairs_at_least(double cutoff) const;

private:
    double lattice_at_least(const double* const* axes, int count, double cutoff) const;

    int periodic_ = 0;            // number of periodic axes
    const double* axes_[3] = {};  // their lattice vectors (rows of the cell)
    double spread_ = 0.0;         // diagonal of the atoms' bounding box
    std::vector<char> finite_;
    int64_t n_finite_ = 0;
};

// Memory a new allocation can still get (available RAM plus free swap,
// capped by the address-space limit), in bytes; infinity when unknown.
double memory_bytes();

// What a pair count is: a proven lower bound, the exact count, or an
// estimate from a sample of the atoms (the size a search reserves).
enum class Bound { lower, exact, sampled };

// The share of the available memory (memory_bytes) one search may take: a
// quarter stays for the caller's own arrays, the copies it makes of the
// result, and the machine's other processes. A search whose result would
// take more would leave the machine swapping or wake the out-of-memory
// killer before it finished, long after it started.
constexpr double kUsableShare = 0.75;

// Throws OutOfMemory, naming the cutoff and the bytes, when `pairs` pairs of
// `bytes_per_pair` bytes each need more than kUsableShare of the memory
// still available (checked before the memory is touched: with the kernel's
// overcommit, an allocation that cannot be backed succeeds and the process
// is killed when it is filled). The message says "more than 3/4 of the N
// bytes of memory available".
void require_memory_for(double pairs, double bytes_per_pair, double cutoff, Bound bound);

// Error text of a search whose offset loops would take `steps` steps.
std::string too_many_steps_message(double cutoff, const double c[3][3], const Periodic& pbc,
                                   double steps);

}  // namespace brellix::limits
