// Growable pair lists (plain C++): the five quantities of a neighbor list,
// i, j, d, D and S, in buffers that grow together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cell_list.hpp"
#include "owned_buffer.hpp"

namespace brellix {

// Growable pair lists: five buffers that grow together, by the buffers' own
// rule, so that one test of the shared capacity covers all five. Only the
// quantities in `keep` (i, j, d, D, S) are stored.
class PairLists {
public:
    PairLists() = default;
    explicit PairLists(const bool keep[5]) {
        for (int q = 0; q < 5; ++q) keep_[q] = keep[q];
    }

    void reserve_more(int64_t extra) {
        const std::size_t need = size_ + static_cast<std::size_t>(extra);
        if (need <= cap_) return;
        const std::size_t cap = OwnedBuffer<int64_t>::grown_capacity(cap_, need);
        if (keep_[0]) i_.set_capacity(cap);
        if (keep_[1]) j_.set_capacity(cap);
        if (keep_[2]) d_.set_capacity(cap);
        if (keep_[3]) D_.set_capacity(3 * cap);
        if (keep_[4]) S_.set_capacity(3 * cap);
        cap_ = cap;
    }

    // Caller has reserved room. The pairs are written in place and the
    // buffers take their size once, in finish().
    void push(int64_t i, int64_t j, double d, double dx, double dy, double dz, int64_t s0,
              int64_t s1, int64_t s2) {
        const std::size_t k = size_++;
        if (keep_[0]) i_[k] = i;
        if (keep_[1]) j_[k] = j;
        if (keep_[2]) d_[k] = d;
        if (keep_[3]) {
            double* D = D_.data() + 3 * k;
            D[0] = dx;
            D[1] = dy;
            D[2] = dz;
        }
        if (keep_[4]) {
            int64_t* S = S_.data() + 3 * k;
            S[0] = s0;
            S[1] = s1;
            S[2] = s2;
        }
    }

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return cap_; }

    // Empties the lists, keeping their memory.
    void clear() { size_ = 0; }

    // Room for `total` pairs in all, filled by copy_at and taken by
    // set_size (the lists of a result assembled from parts).
    void reserve_total(std::size_t total) {
        if (total > cap_) reserve_more(static_cast<int64_t>(total - size_));
    }
    void set_size(std::size_t total) { size_ = total; }

    // Copies the pairs of `part` (same quantities kept) to positions `at`
    // onward; the caller has reserved room.
    void copy_at(std::size_t at, const PairLists& part) {
        copy_at(at, part.size_, part.i_.data(), part.j_.data(), part.d_.data(), part.D_.data(),
                part.S_.data());
    }
    void copy_at(std::size_t at, const NeighborListResult& part) {
        copy_at(at, static_cast<std::size_t>(part.size), part.i.data(), part.j.data(),
                part.d.data(), part.D.data(), part.S.data());
    }

    // Adds `by` to i and j of the pairs at positions from .. to - 1 (a
    // structure's pairs counted from its first atom in a joined batch).
    void offset_ij(std::size_t from, std::size_t to, int64_t by) {
        if (by == 0) return;
        if (keep_[0])
            for (std::size_t k = from; k < to; ++k) i_[k] += by;
        if (keep_[1])
            for (std::size_t k = from; k < to; ++k) j_[k] += by;
    }

    // Trims every buffer to the exact pair count and hands them over.
    NeighborListResult finish() {
        NeighborListResult r;
        if (keep_[0]) i_.advance(size_);
        if (keep_[1]) j_.advance(size_);
        if (keep_[2]) d_.advance(size_);
        if (keep_[3]) D_.advance(3 * size_);
        if (keep_[4]) S_.advance(3 * size_);
        for (auto* b : {&i_, &j_, &S_}) b->shrink_to_fit();
        for (auto* b : {&d_, &D_}) b->shrink_to_fit();
        r.i = std::move(i_);
        r.j = std::move(j_);
        r.d = std::move(d_);
        r.D = std::move(D_);
        r.S = std::move(S_);
        r.size = static_cast<int64_t>(size_);
        return r;
    }

private:
    void copy_at(std::size_t at, std::size_t n, const int64_t* i, const int64_t* j, const double* d,
                 const double* D, const int64_t* S) {
        if (n == 0) return;
        if (keep_[0]) std::memcpy(i_.data() + at, i, n * sizeof(int64_t));
        if (keep_[1]) std::memcpy(j_.data() + at, j, n * sizeof(int64_t));
        if (keep_[2]) std::memcpy(d_.data() + at, d, n * sizeof(double));
        if (keep_[3]) std::memcpy(D_.data() + 3 * at, D, 3 * n * sizeof(double));
        if (keep_[4]) std::memcpy(S_.data() + 3 * at, S, 3 * n * sizeof(int64_t));
    }

    bool keep_[5] = {true, true, true, true, true};
    OwnedBuffer<int64_t> i_, j_;
    OwnedBuffer<double> d_, D_;
    OwnedBuffer<int64_t> S_;
    std::size_t size_ = 0, cap_ = 0;
};

}  // namespace brellix
