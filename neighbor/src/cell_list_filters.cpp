// Per-atom radii and element-pair cutoffs, and ASE's test of a scalar cutoff:
// one search at the largest cutoff, whose pairs are tested as the search
// emits them. The kept pairs are those
// a second pass over the full search result would keep, in the same order;
// the full result is simply never built.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "errors.hpp"
#include "pair_filters.hpp"
#include "search_limits.hpp"

namespace brellix {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// d < radii[i] + radii[j]; a pair whose atom has no radius is an internal error.
class RadiiFilter final : public PairFilter {
public:
    explicit RadiiFilter(const View1D<double>& radii) : radii_(radii) {}
    std::unique_ptr<PairFilter> clone() const override {
        return std::make_unique<RadiiFilter>(*this);
    }

    bool keep(int64_t i, int64_t j, double d) override {
        if (i >= radii_.size || j >= radii_.size) throw InternalError("atom index outside radii");
        if (i != last_i_) {
            last_i_ = i;
            r_i_ = radii_(i);
        }
        return d < r_i_ + radii_(j);
    }

    // With r_min the smallest radius, atom i keeps at least the images within
    // r_i + r_min of every atom (NaN radii and non-finite atoms left out).
    double pairs_at_least(const limits::ImageCount& images) const override {
        const int64_t n = std::min<int64_t>(radii_.size, images.atoms());
        double r_min = INFINITY, m = 0.0;
        for (int64_t a = 0; a < n; ++a) {
            if (!images.finite(a) || std::isnan(radii_(a))) continue;
            r_min = std::min(r_min, radii_(a));
            m += 1.0;
        }
        double per_atom = 0.0;
        for (int64_t a = 0; a < n; ++a)
            if (images.finite(a) && !std::isnan(radii_(a)))
                per_atom += images.at_least(radii_(a) + r_min);
        return std::max(0.0, m * per_atom - m);
    }

private:
    View1D<double> radii_;
    int64_t last_i_ = -1;
    double r_i_ = 0.0;
};

// d < cutoff(Z_i, Z_j) from the table of key pairs. Each atomic number of
// the keys gets a dense species id; cutoffs live in a square matrix over the
// ids (a hash map of id pairs when there are too many ids for a matrix). A
// missing element pair reads as NaN, which fails the strict test exactly as
// a missing key does.
class PairTableFilter final : public PairFilter {
public:
    PairTableFilter(const View1D<int64_t>& numbers, int64_t n_atoms, const PairTable& t)
        : numbers_(numbers), n_atoms_(n_atoms), zi_(t.zi), zj_(t.zj), cutoffs_(t.cutoffs),
          n_zi_(t.n_zi), n_zj_(t.n_zj), n_cutoffs_(t.n_cutoffs) {}
    std::unique_ptr<PairFilter> clone() const override {
        return std::make_unique<PairTableFilter>(*this);
    }

    // Built after the search has passed its singular-cell test.
    void prepare() override {
        if (n_zj_ < n_zi_ || n_cutoffs_ < n_zi_)
            throw InternalError("zj_keys and cutoff_vals must be at least as long as zi_keys");
        for (std::size_t k = 0; k < n_zi_; ++k) {
            species_.emplace(zi_[k], species_.size());
            species_.emplace(zj_[k], species_.size());
        }
        ns_ = species_.size();
        dense_ = ns_ <= 2048;
        if (dense_) matrix_.assign(ns_ * ns_, kNaN);
        for (std::size_t k = 0; k < n_zi_; ++k) {
            const std::size_t a = species_[zi_[k]], b = species_[zj_[k]];
            set(a, b, cutoffs_[k]);
            set(b, a, cutoffs_[k]);
        }
        // Pair indices stay below the number of atoms, which bounds the cache.
        atom_species_.assign(static_cast<std::size_t>(std::min<int64_t>(numbers_.size, n_atoms_)),
                             kUnknown);
    }

    // Per pair of species, (atoms of one) x (atoms of the other) x images.
    double pairs_at_least(const limits::ImageCount& images) const override {
        std::vector<double> count(ns_, 0.0);
        const int64_t n = std::min(numbers_.size, n_atoms_);
        double atoms = 0.0;
        for (int64_t a = 0; a < n; ++a) {
            if (!images.finite(a)) continue;
            auto it = species_.find(numbers_(a));
            if (it == species_.end()) continue;
            count[it->second] += 1.0;
            atoms += 1.0;
        }
        std::vector<std::size_t> present;
        for (std::size_t a = 0; a < ns_; ++a)
            if (count[a] != 0.0) present.push_back(a);
        double pairs = 0.0;
        for (std::size_t a : present)
            for (std::size_t b : present)
                pairs += count[a] * count[b] * images.at_least(cutoff(a, b));
        return std::max(0.0, pairs - atoms);
    }

    bool keep(int64_t i, int64_t j, double d) override {
        const std::size_t a = species_of(i), b = species_of(j);
        if (a == ns_ || b == ns_) return false;
        return d < cutoff(a, b);
    }

private:
    static constexpr std::size_t kUnknown = SIZE_MAX;

    void set(std::size_t a, std::size_t b, double c) {
        if (dense_) matrix_[a * ns_ + b] = c;
        else sparse_[a * ns_ + b] = c;
    }
    double cutoff(std::size_t a, std::size_t b) const {
        if (dense_) return matrix_[a * ns_ + b];
        auto it = sparse_.find(a * ns_ + b);
        return it == sparse_.end() ? kNaN : it->second;
    }
    // Species id of an atom (ns_ when its number is in no key).
    std::size_t species_of(int64_t atom) {
        if (atom >= numbers_.size) throw InternalError("atom index outside numbers");
        std::size_t& id = atom_species_[atom];
        if (id == kUnknown) {
            auto it = species_.find(numbers_(atom));
            id = it == species_.end() ? ns_ : it->second;
        }
        return id;
    }

    View1D<int64_t> numbers_;
    int64_t n_atoms_;
    const int64_t *zi_, *zj_;
    const double* cutoffs_;
    std::size_t n_zi_, n_zj_, n_cutoffs_;
    std::unordered_map<int64_t, std::size_t> species_;
    std::size_t ns_ = 0;
    bool dense_ = true;
    std::vector<double> matrix_;
    std::unordered_map<uint64_t, double> sparse_;
    std::vector<std::size_t> atom_species_;
};

// d < cutoff, ASE's test of a scalar cutoff.
class DistanceBelow final : public PairFilter {
public:
    explicit DistanceBelow(double cutoff) : cutoff_(cutoff) {}
    std::unique_ptr<PairFilter> clone() const override {
        return std::make_unique<DistanceBelow>(*this);
    }
    bool keep(int64_t, int64_t, double d) override { return d < cutoff_; }
    bool only_distance(double& below) const override {
        below = cutoff_;
        return true;
    }
    double pairs_at_least(const limits::ImageCount& images) const override {
        return images.pairs_at_least(cutoff_);
    }

private:
    double cutoff_;
};

// IEEE 754 maxNum folded from -infinity: NaN entries are ignored.
template <class Get>
double max_num(int64_t n, Get get) {
    double m = -std::numeric_limits<double>::infinity();
    for (int64_t k = 0; k < n; ++k) {
        const double v = get(k);
        if (v > m) m = v;
    }
    return m;
}

double largest(const View1D<double>& values) {
    return max_num(values.size, [&](int64_t k) { return values(k); });
}

double largest(const double* values, std::size_t count) {
    return max_num(static_cast<int64_t>(count), [&](int64_t k) { return values[k]; });
}

}  // namespace

CutoffPlan plan_cutoff(const System& system, const Cutoff& cutoff) {
    CutoffPlan plan;
    switch (cutoff.kind) {
        case Cutoff::Kind::scalar:
            plan.search_cutoff = cutoff.value;
            if (cutoff.ase_test) plan.filter = std::make_unique<DistanceBelow>(cutoff.value);
            break;
        case Cutoff::Kind::radii: {
            const double r = largest(system.radii);
            plan.search_cutoff = r + r;
            plan.filter = std::make_unique<RadiiFilter>(system.radii);
            plan.no_pairs = system.radii.size == 0;
            break;
        }
        case Cutoff::Kind::pair_table: {
            const PairTable& t = cutoff.table;
            plan.search_cutoff = largest(t.cutoffs, t.n_cutoffs);
            plan.filter = std::make_unique<PairTableFilter>(system.numbers, system.positions.rows,
                                                            t);
            plan.no_pairs = t.n_cutoffs == 0;
            break;
        }
    }
    return plan;
}

}  // namespace brellix
