// Cell-list neighbor search.
//
// The pairs come out in their final order without any sort: visiting the
// atoms in index order, each atom's neighbor bins in offset order
// (dz, dy, dx ascending) and each bin's atoms in index order yields exactly
// the bin-by-bin search order stably sorted by i.
#include "cell_list.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "cell_bins.hpp"
#include "cell_grid.hpp"
#include "internal_error.hpp"
#include "search_limits.hpp"

namespace brellix {

namespace {

using grid::AtomCell;
using grid::AxisSplit;
using grid::Bins;
using grid::i128;
using grid::reportable_shift;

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
    bool keep_[5] = {true, true, true, true, true};
    OwnedBuffer<int64_t> i_, j_;
    OwnedBuffer<double> d_, D_;
    OwnedBuffer<int64_t> S_;
    std::size_t size_ = 0, cap_ = 0;
};

// Cartesian (R) and fractional (F) positions, N x 3 each, row-major.
// Returns false for a singular cell (Cartesian input), with `det` set.
bool make_positions(const View2D<double>& pos, const double c[3][3], bool scaled,
                    std::vector<double>& R, std::vector<double>& F, double& det) {
    const int64_t N = pos.rows;
    R.resize(3 * static_cast<std::size_t>(N));
    F.resize(3 * static_cast<std::size_t>(N));
    if (scaled) {
        if (pos.cols < 3) throw InternalError("positions must have at least 3 columns");
        for (int64_t a = 0; a < N; ++a) {
            for (int k = 0; k < 3; ++k) F[3 * a + k] = pos(a, k);
            for (int k = 0; k < 3; ++k) {
                R[3 * a + k] = ((0.0 + F[3 * a + 0] * c[0][k]) + F[3 * a + 1] * c[1][k]) +
                               F[3 * a + 2] * c[2][k];
            }
        }
        return true;
    }
    det = (c[0][0] * (c[1][1] * c[2][2] - c[1][2] * c[2][1]) +
           c[0][1] * (c[1][2] * c[2][0] - c[1][0] * c[2][2])) +
          c[0][2] * (c[1][0] * c[2][1] - c[1][1] * c[2][0]);
    if (std::fabs(det) < 1e-15) return false;
    if (pos.cols < 3) throw InternalError("positions must have at least 3 columns");
    const double r = 1.0 / det;
    const double M[3][3] = {
        {(c[1][1] * c[2][2] - c[1][2] * c[2][1]) * r, (c[0][2] * c[2][1] - c[0][1] * c[2][2]) * r,
         (c[0][1] * c[1][2] - c[0][2] * c[1][1]) * r},
        {(c[1][2] * c[2][0] - c[1][0] * c[2][2]) * r, (c[0][0] * c[2][2] - c[0][2] * c[2][0]) * r,
         (c[0][2] * c[1][0] - c[0][0] * c[1][2]) * r},
        {(c[1][0] * c[2][1] - c[1][1] * c[2][0]) * r, (c[0][1] * c[2][0] - c[0][0] * c[2][1]) * r,
         (c[0][0] * c[1][1] - c[0][1] * c[1][0]) * r},
    };
    for (int64_t a = 0; a < N; ++a) {
        for (int k = 0; k < 3; ++k) R[3 * a + k] = pos(a, k);
        for (int k = 0; k < 3; ++k) {
            F[3 * a + k] = (R[3 * a + 0] * M[0][k] + R[3 * a + 1] * M[1][k]) +
                           R[3 * a + 2] * M[2][k];
        }
    }
    return true;
}

// Component k of the shift vector S . cell: ((S0 c0k + S1 c1k) + S2 c2k).
inline double shift_component(const int64_t S[3], const double (&c)[3][3], int k) {
    return (static_cast<double>(S[0]) * c[0][k] + static_cast<double>(S[1]) * c[1][k]) +
           static_cast<double>(S[2]) * c[2][k];
}

// Everything the pair loop of one atom reads.
struct SearchContext {
    SearchContext(const Bins& b, const std::vector<AtomCell>& cells, const std::vector<double>& r,
                  Periodic p, uint64_t nx, uint64_t ny, double cut2, bool self)
        : bins(b), ac(cells), R(r), pbc(p), n0(nx), n1(ny), cutoff2(cut2), self_interaction(self) {}

    const Bins& bins;
    const std::vector<AtomCell>& ac;
    const std::vector<double>& R;
    const AxisSplit* axis = nullptr;
    Periodic pbc;
    int64_t ext[3] = {};
    uint64_t n0, n1;
    double c[3][3] = {};
    double cutoff2;
    bool self_interaction;
    std::vector<double> qbuf;  // squared distances of one neighbor bin
    std::vector<int64_t> sel;  // slots of that bin that pass the test
    struct GroupShift {
        double v[3];  // Cartesian shift vector S . cell
        int64_t S[3];
        bool zero;  // S == (0, 0, 0)
    };
    std::vector<GroupShift> groups;  // per shift group of the neighbor bin
    std::vector<GroupShift> global;  // per global shift group (runs of bins)
    bool by_runs = false;            // scan runs of bins (visit_atom_by_runs)

    // Shift vectors S . cell for |S_k| <= kTable, computed once per call by
    // the same operations as shift_component (so the bits are the same).
    static constexpr int64_t kTable = 3;
    static constexpr int64_t kSide = 2 * kTable + 1;
    bool small_shifts = false;  // every u and w below 2^40 in magnitude
    std::vector<double> table;  // kSide^3 rows of 3
    double scratch[3] = {};

    // Work done since the interrupt was last asked, counted down.
    static constexpr int64_t kPollEvery = int64_t{1} << 16;
    Interrupt* interrupt = nullptr;
    int64_t budget = kPollEvery;
    void tick(int64_t units) {
        budget -= units;
        if (budget < 0) poll();
    }
    void poll() {
        budget = kPollEvery;
        if (interrupt && interrupt->requested()) throw SearchInterrupted{};
    }

    const double* shift_vector(const int64_t S[3]) {
        if (S[0] >= -kTable && S[0] <= kTable && S[1] >= -kTable && S[1] <= kTable &&
            S[2] >= -kTable && S[2] <= kTable) {
            return &table[3 * static_cast<std::size_t>(((S[0] + kTable) * kSide + (S[1] + kTable)) *
                                                           kSide +
                                                       (S[2] + kTable))];
        }
        for (int k = 0; k < 3; ++k) scratch[k] = shift_component(S, c, k);
        return scratch;
    }
};

// Tests the slots beg..end of the sorted atoms against atom i, each slot with
// the shift of its group (gr[t] indexes gsh; ng groups), and emits the pairs
// in slot order: squared distances in one branch-free pass, then the passing
// slots, then the pairs (D recomputed by the same operations).
template <class Emit>
inline void scan_slots(SearchContext& cx, int64_t i, int64_t beg, int64_t end,
                       const SearchContext::GroupShift* gsh, const uint32_t* __restrict gr,
                       int64_t ng, Emit& emit) {
    const Bins& bins = cx.bins;
    const double rix = cx.R[3 * i + 0], riy = cx.R[3 * i + 1], riz = cx.R[3 * i + 2];
    const double cutoff2 = cx.cutoff2;
    const int64_t m = end - beg;
    cx.tick(m);
    const double* __restrict xs = bins.x.data() + beg;
    const double* __restrict ys = bins.y.data() + beg;
    const double* __restrict zs = bins.z.data() + beg;
    double* __restrict qb = cx.qbuf.data();
    if (ng == 1) {
        const double svx = gsh[0].v[0], svy = gsh[0].v[1], svz = gsh[0].v[2];
        for (int64_t t = 0; t < m; ++t) {
            const double dx = svx + (xs[t] - rix);
            const double dy = svy + (ys[t] - riy);
            const double dz = svz + (zs[t] - riz);
            qb[t] = (dx * dx + dy * dy) + dz * dz;
        }
    } else {
        for (int64_t t = 0; t < m; ++t) {
            const double* v = gsh[gr[t]].v;
            const double dx = v[0] + (xs[t] - rix);
            const double dy = v[1] + (ys[t] - riy);
            const double dz = v[2] + (zs[t] - riz);
            qb[t] = (dx * dx + dy * dy) + dz * dz;
        }
    }
    int64_t* __restrict sel = cx.sel.data();
    int64_t hits = 0;
    for (int64_t t = 0; t < m; ++t) {
        sel[hits] = t;
        hits += qb[t] < cutoff2 ? 1 : 0;
    }
    for (int64_t h = 0; h < hits; ++h) {
        const int64_t t = sel[h];
        const int64_t j = bins.atom[beg + t];
        const SearchContext::GroupShift& gs = gsh[ng == 1 ? 0 : gr[t]];
        if (j == i && gs.zero && !cx.self_interaction) continue;
        emit(j, qb[t], gs.v[0] + (xs[t] - rix), gs.v[1] + (ys[t] - riy), gs.v[2] + (zs[t] - riz),
             gs.S[0], gs.S[1], gs.S[2]);
    }
}

// Sets the shift S = u_i + w - u_j of a group of neighbors with cell shift
// u_j, its vector S . cell and whether it is zero. Small shifts take 64-bit
// arithmetic and the table; a shift that has no mirror in 64 bits makes the
// vector NaN, so that none of the group's pairs passes.
inline void set_shift(SearchContext& cx, const AtomCell& at, const i128 w[3], const int64_t* uj,
                      SearchContext::GroupShift& gs) {
    if (cx.small_shifts) {
        // Every u and w is below 2^40: no overflow in 64 bits.
        for (int k = 0; k < 3; ++k) gs.S[k] = at.u[k] + static_cast<int64_t>(w[k]) - uj[k];
        const double* v = cx.shift_vector(gs.S);
        gs.v[0] = v[0];
        gs.v[1] = v[1];
        gs.v[2] = v[2];
        gs.zero = (gs.S[0] | gs.S[1] | gs.S[2]) == 0;
        return;
    }
    bool fits = true;
    for (int k = 0; k < 3; ++k) {
        const i128 t = static_cast<i128>(at.u[k]) + w[k] - uj[k];
        fits = fits && reportable_shift(t);
        gs.S[k] = fits ? static_cast<int64_t>(t) : 0;
    }
    for (int k = 0; k < 3; ++k)
        gs.v[k] = fits ? shift_component(gs.S, cx.c, k) : std::numeric_limits<double>::quiet_NaN();
    gs.zero = fits && (gs.S[0] | gs.S[1] | gs.S[2]) == 0;
}

// visit_atom for small grids whose atoms share one cell shift: along
// x, the neighbor bins of one (dz, dy) row that share a wrap count are
// consecutive linear bins, whose atoms are consecutive slots in search order
// (dx ascending, then index); each such run is scanned in one pass.
template <class Emit>
void visit_atom_by_runs(SearchContext& cx, int64_t i, Emit& emit) {
    const Bins& bins = cx.bins;
    const AtomCell& at = cx.ac[i];
    const uint64_t span0 = 2 * static_cast<uint64_t>(cx.ext[0]);
    const int64_t G = static_cast<int64_t>(bins.global_groups());
    i128 w[3];
    int64_t q[3];
    for (uint64_t iz = 0; iz <= 2 * static_cast<uint64_t>(cx.ext[2]); ++iz) {
        cx.tick(1);
        cx.axis[2].split(at.b[2], iz, w[2], q[2]);
        if (!cx.pbc.axis[2] && w[2] != 0) continue;
        for (uint64_t iy = 0; iy <= 2 * static_cast<uint64_t>(cx.ext[1]); ++iy) {
            cx.tick(1);
            cx.axis[1].split(at.b[1], iy, w[1], q[1]);
            if (!cx.pbc.axis[1] && w[1] != 0) continue;
            const uint64_t row = cx.n0 * (static_cast<uint64_t>(q[1]) +
                                          cx.n1 * static_cast<uint64_t>(q[2]));
            for (uint64_t ix = 0; ix <= span0;) {
                cx.tick(1);
                cx.axis[0].split(at.b[0], ix, w[0], q[0]);
                if (!cx.pbc.axis[0] && w[0] != 0) {
                    ++ix;
                    continue;
                }
                // Extend the run while the wrap count stays and bins follow on.
                int64_t last = q[0];
                uint64_t next = ix + 1;
                for (; next <= span0; ++next) {
                    i128 wn;
                    int64_t qn;
                    cx.axis[0].split(at.b[0], next, wn, qn);
                    if (wn != w[0] || qn != last + 1) break;
                    last = qn;
                }
                const int64_t beg = bins.prefix[row + static_cast<uint64_t>(q[0])];
                const int64_t end = bins.prefix[row + static_cast<uint64_t>(last) + 1];
                ix = next;
                if (beg == end) continue;
                for (int64_t g = 0; g < G; ++g)
                    set_shift(cx, at, w, &bins.global_u[3 * g], cx.global[g]);
                scan_slots(cx, i, beg, end, cx.global.data(), bins.global_group.data() + beg, G,
                           emit);
            }
        }
    }
}

// Calls emit(j, q, Dx, Dy, Dz, S0, S1, S2) for every neighbor pair of atom i,
// in search order: offsets dz, dy, dx ascending, then the bin's atoms in
// index order.
template <class Emit>
void visit_atom(SearchContext& cx, int64_t i, Emit&& emit) {
    const Bins& bins = cx.bins;
    const AtomCell& at = cx.ac[i];
    const double rix = cx.R[3 * i + 0], riy = cx.R[3 * i + 1], riz = cx.R[3 * i + 2];
    // With a non-finite coordinate every D of atom i holds a NaN or an
    // infinity, so q is NaN or +inf and no pair passes: skip its offsets.
    if (!std::isfinite(rix) || !std::isfinite(riy) || !std::isfinite(riz)) return;
    if (cx.by_runs) {
        visit_atom_by_runs(cx, i, emit);
        return;
    }
    i128 w[3];
    int64_t q[3];
    // Count-based loops, so that an extent near 2^63 cannot overflow them.
    for (uint64_t iz = 0; iz <= 2 * static_cast<uint64_t>(cx.ext[2]); ++iz) {
        cx.tick(1);
        cx.axis[2].split(at.b[2], iz, w[2], q[2]);
        if (!cx.pbc.axis[2] && w[2] != 0) continue;
        for (uint64_t iy = 0; iy <= 2 * static_cast<uint64_t>(cx.ext[1]); ++iy) {
            cx.tick(1);
            cx.axis[1].split(at.b[1], iy, w[1], q[1]);
            if (!cx.pbc.axis[1] && w[1] != 0) continue;
            for (uint64_t ix = 0; ix <= 2 * static_cast<uint64_t>(cx.ext[0]); ++ix) {
                cx.tick(1);
                cx.axis[0].split(at.b[0], ix, w[0], q[0]);
                if (!cx.pbc.axis[0] && w[0] != 0) continue;
                const int64_t nb = bins.find(
                    static_cast<uint64_t>(q[0]) +
                    cx.n0 * (static_cast<uint64_t>(q[1]) + cx.n1 * static_cast<uint64_t>(q[2])));
                if (nb < 0) continue;
                const int64_t beg = bins.start[nb], end = bins.start[nb + 1];

                // S = u_i + w - u_j and its vector, once per shift group.
                const int64_t g0 = bins.group_start[nb], ng = bins.group_start[nb + 1] - g0;
                for (int64_t g = 0; g < ng; ++g)
                    set_shift(cx, at, w, &bins.group_u[3 * (g0 + g)], cx.groups[g]);
                scan_slots(cx, i, beg, end, cx.groups.data(), bins.group.data() + beg, ng, emit);
            }
        }
    }
}

// Appends the kept quantities of `part` to `out`, growing it by the
// buffers' rule (realloc: large blocks are remapped, not copied).
void append_part(NeighborListResult& out, NeighborListResult& part, const bool keep[5]) {
    const std::size_t n = static_cast<std::size_t>(part.size);
    if (keep[0]) out.i.reserve_more(n);
    if (keep[1]) out.j.reserve_more(n);
    if (keep[2]) out.d.reserve_more(n);
    if (keep[3]) out.D.reserve_more(3 * n);
    if (keep[4]) out.S.reserve_more(3 * n);
    if (keep[0]) out.i.put(part.i.data(), n);
    if (keep[1]) out.j.put(part.j.data(), n);
    if (keep[2]) out.d.put(part.d.data(), n);
    if (keep[3]) out.D.put(part.D.data(), 3 * n);
    if (keep[4]) out.S.put(part.S.data(), 3 * n);
    out.size += part.size;
    part = NeighborListResult();  // freed as soon as it is copied
}

// The atoms in consecutive chunks, taken in turn by plan.threads workers
// (the calling thread is one of them), each with its own copy of the
// context and of the filter. A finished chunk is appended to the result as
// soon as every chunk before it has been, and freed, so that only the
// chunks finished out of order wait beside the result: the peak memory
// stays close to the result's own size.
template <class Visit, class Count>
NeighborListResult run_in_chunks(const SearchContext& base, PairFilter* filter, int64_t N,
                                 const SearchPlan& plan, Visit visit, Count count) {
    const int threads = std::max(1, plan.threads);
    const int64_t chunk = std::max<int64_t>(64, (N + 16 * threads - 1) / (16 * threads));
    const int64_t n_chunks = (N + chunk - 1) / chunk;
    // Pairs per atom from a sample, so that neither the chunks nor the
    // result grow (and copy) more than once or twice.
    double per_atom = 0.0;
    if (N >= 512) {
        SearchContext cx = base;
        cx.interrupt = plan.interrupt;
        const std::unique_ptr<PairFilter> own = filter ? filter->clone() : nullptr;
        const int64_t step = N / 128;
        int64_t sampled = 0, found = 0;
        for (int64_t i = 0; i < N; i += step, ++sampled) found += count(cx, own.get(), i);
        per_atom = 1.05 * static_cast<double>(found) / static_cast<double>(sampled);
    }
    std::vector<NeighborListResult> parts(static_cast<std::size_t>(n_chunks));
    std::vector<char> ready(static_cast<std::size_t>(n_chunks), 0);
    NeighborListResult out;
    const auto expected = [&](int64_t atoms) {
        return static_cast<std::size_t>(std::min(per_atom * static_cast<double>(atoms), 1e12));
    };
    {
        const std::size_t total = expected(N);
        if (plan.keep[0]) out.i.reserve_more(total);
        if (plan.keep[1]) out.j.reserve_more(total);
        if (plan.keep[2]) out.d.reserve_more(total);
        if (plan.keep[3]) out.D.reserve_more(3 * total);
        if (plan.keep[4]) out.S.reserve_more(3 * total);
    }
    int64_t appended = 0;  // chunks 0 .. appended - 1 are in `out`
    std::mutex join_mutex;
    std::atomic<int64_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::exception_ptr error;

    auto work = [&]() noexcept {
        try {
            SearchContext cx = base;
            cx.interrupt = plan.interrupt;
            const std::unique_ptr<PairFilter> own = filter ? filter->clone() : nullptr;
            for (;;) {
                const int64_t c = next.fetch_add(1, std::memory_order_relaxed);
                if (c >= n_chunks || failed.load(std::memory_order_relaxed)) return;
                PairLists pairs(plan.keep);
                const int64_t end = std::min(N, (c + 1) * chunk);
                pairs.reserve_more(static_cast<int64_t>(expected(end - c * chunk)) + 64);
                for (int64_t i = c * chunk; i < end; ++i) visit(cx, own.get(), pairs, i);
                NeighborListResult part = pairs.finish();
                std::lock_guard<std::mutex> lock(join_mutex);
                parts[static_cast<std::size_t>(c)] = std::move(part);
                ready[static_cast<std::size_t>(c)] = 1;
                while (appended < n_chunks && ready[static_cast<std::size_t>(appended)]) {
                    append_part(out, parts[static_cast<std::size_t>(appended)], plan.keep);
                    ++appended;
                }
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!error) error = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    };
    {
        std::vector<std::thread> workers;
        struct Joiner {
            std::vector<std::thread>& w;
            ~Joiner() {
                for (std::thread& t : w) t.join();
            }
        } joiner{workers};
        for (int t = 1; t < threads; ++t) {
            try {
                workers.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // fewer threads: the same result, later
            }
        }
        work();
    }
    if (error) std::rethrow_exception(error);

    if (appended != n_chunks) throw InternalError("a chunk of the search was not joined");
    for (auto* b : {&out.i, &out.j, &out.S}) b->shrink_to_fit();
    for (auto* b : {&out.d, &out.D}) b->shrink_to_fit();
    return out;
}

}  // namespace

NeighborListResult NeighborListResult::empty() {
    NeighborListResult r;
    r.i = OwnedBuffer<int64_t>(0);
    r.j = OwnedBuffer<int64_t>(0);
    r.d = OwnedBuffer<double>(0);
    r.D = OwnedBuffer<double>(0);
    r.S = OwnedBuffer<int64_t>(0);
    return r;
}

std::string singular_cell_message(double det) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3e", det);
    // "%.3e" writes e+XX / e-XX; rewrite the exponent without '+' and zeros.
    std::string s(buf);
    const auto e = s.find('e');
    if (e != std::string::npos) {
        const long ex = std::strtol(s.c_str() + e + 1, nullptr, 10);
        s = s.substr(0, e + 1) + std::to_string(ex);
    }
    return "Cell matrix is singular (det = " + s + "). Cannot compute scaled positions.";
}

NeighborListOutcome build_neighbor_list(Periodic pbc, const View2D<double>& cell,
                                        const View2D<double>& positions, double cutoff,
                                        bool self_interaction, bool use_scaled_positions,
                                        uint64_t max_nbins, Interrupt* interrupt) {
    return search_neighbors(pbc, cell, positions, cutoff, self_interaction, use_scaled_positions,
                            max_nbins, nullptr, interrupt);
}

NeighborListOutcome search_neighbors(Periodic pbc, const View2D<double>& cell,
                                     const View2D<double>& positions, double cutoff,
                                     bool self_interaction, bool use_scaled_positions,
                                     uint64_t max_nbins, PairFilter* filter, Interrupt* interrupt,
                                     const SearchPlan* plan) {
    NeighborListOutcome out;
    const int64_t N = positions.rows;
    if (N == 0) {
        if (filter) filter->prepare();
        out.result = NeighborListResult::empty();
        return out;
    }
    if (cell.rows < 3 || cell.cols < 3) throw InternalError("cell must be at least 3 x 3");
    double c[3][3];
    for (int m = 0; m < 3; ++m)
        for (int k = 0; k < 3; ++k) c[m][k] = cell(m, k);

    const grid::Grid g = grid::make_grid(pbc, c, cutoff, max_nbins);

    std::vector<double> R, F;
    double det = 0.0;
    if (!make_positions(positions, c, use_scaled_positions, R, F, det)) {
        out.error = singular_cell_message(det);
        return out;
    }
    if (filter) filter->prepare();

    // Searches that cannot finish, or whose result cannot be held, fail now.
    if (g.e[0] <= static_cast<uint64_t>(INT64_MAX) && g.e[1] <= static_cast<uint64_t>(INT64_MAX) &&
        g.e[2] <= static_cast<uint64_t>(INT64_MAX) && cutoff * cutoff > 0.0) {
        const limits::ImageCount images(pbc, c, R);
        double steps = static_cast<double>(images.finite_atoms());
        for (int k = 0; k < 3; ++k) steps *= 2.0 * static_cast<double>(g.e[k]) + 1.0;
        if (steps > limits::kMaxSteps) {
            out.error = limits::too_many_steps_message(cutoff, c, pbc, steps);
            return out;
        }
        limits::require_memory_for(filter ? filter->pairs_at_least(images)
                                          : images.pairs_at_least(cutoff));
    }

    // A grid whose bin coordinates would leave 64-bit arithmetic is refused
    // as an allocation failure rather than computed with wrapped values.
    if (!g.representable()) throw std::bad_alloc();
    const int64_t n0 = static_cast<int64_t>(g.n[0]);
    const int64_t n1 = static_cast<int64_t>(g.n[1]);
    const int64_t n2 = static_cast<int64_t>(g.n[2]);
    const std::vector<AtomCell> ac = grid::place_atoms(F, g, pbc);
    const Bins bins(ac, R, g);

    // Extents of 2^63 or more read as negative: an empty offset range.
    SearchContext cx(bins, ac, R, pbc, g.n[0], g.n[1], cutoff * cutoff, self_interaction);
    cx.interrupt = interrupt;
    for (int k = 0; k < 3; ++k) {
        cx.ext[k] = g.e[k] > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(g.e[k]);
        for (int m = 0; m < 3; ++m) cx.c[k][m] = c[k][m];
    }
    PairLists pairs;
    // No pair can pass when the offset range is empty or when cutoff^2 is
    // NaN or not positive (q >= 0 never is below it).
    if (cx.ext[0] < 0 || cx.ext[1] < 0 || cx.ext[2] < 0 || !(cx.cutoff2 > 0.0)) {
        out.result = pairs.finish();
        return out;
    }
    cx.poll();
    const AxisSplit axis[3] = {AxisSplit(n0, cx.ext[0]), AxisSplit(n1, cx.ext[1]),
                               AxisSplit(n2, cx.ext[2])};
    cx.axis = axis;
    cx.qbuf.resize(static_cast<std::size_t>(bins.largest));
    cx.sel.resize(static_cast<std::size_t>(bins.largest));
    cx.groups.resize(bins.most_groups);
    // 64-bit shifts suffice when every cell shift and wrap count is small.
    constexpr int64_t kSmall = int64_t{1} << 40;
    bool small = axis[0].tabulated() && axis[1].tabulated() && axis[2].tabulated();
    for (int64_t a = 0; a < N && small; ++a)
        for (int k = 0; k < 3; ++k) small = small && ac[a].u[k] > -kSmall && ac[a].u[k] < kSmall;
    cx.small_shifts = small;
    // Runs of bins need the prefix table (small grids) and one shift group for
    // all atoms (positions inside the cell, say): with several, the gathered
    // shifts cost more than the runs save.
    cx.by_runs = small && !bins.prefix.empty() && bins.global_groups() == 1;
    cx.global.resize(bins.global_groups());
    if (cx.by_runs) {
        cx.qbuf.resize(static_cast<std::size_t>(N));
        cx.sel.resize(static_cast<std::size_t>(N));
    }
    if (small) {
        const int64_t T = SearchContext::kTable, side = SearchContext::kSide;
        cx.table.resize(3 * static_cast<std::size_t>(side * side * side));
        int64_t S[3];
        for (S[0] = -T; S[0] <= T; ++S[0])
            for (S[1] = -T; S[1] <= T; ++S[1])
                for (S[2] = -T; S[2] <= T; ++S[2])
                    for (int k = 0; k < 3; ++k)
                        cx.table[3 * static_cast<std::size_t>(
                                         ((S[0] + T) * side + (S[1] + T)) * side + (S[2] + T)) +
                                 k] = shift_component(S, cx.c, k);
    }

    if (plan) {
        out.result = run_in_chunks(
            cx, filter, N, *plan,
            [](SearchContext& wx, PairFilter* f, PairLists& lists, int64_t i) {
            visit_atom(wx, i,
                       [&](int64_t j, double q, double dx, double dy, double dz, int64_t s0,
                           int64_t s1, int64_t s2) {
                const double d = std::sqrt(q);
                if (f && !f->keep(i, j, d)) return;
                lists.reserve_more(1);
                lists.push(i, j, d, dx, dy, dz, s0, s1, s2);
            });
        }, [](SearchContext& wx, PairFilter* f, int64_t i) {
            int64_t found = 0;
            visit_atom(wx, i,
                       [&](int64_t j, double q, double, double, double, int64_t, int64_t, int64_t) {
                if (!f || f->keep(i, j, std::sqrt(q))) ++found;
            });
            return found;
        });
        return out;
    }

    // Size the pair lists from a sample of the atoms, so that they rarely grow.
    if (N >= 512) {
        const int64_t step = N / 128;
        int64_t sampled = 0, found = 0;
        for (int64_t i = 0; i < N; i += step, ++sampled) {
            visit_atom(cx, i,
                       [&](int64_t j, double q, double, double, double, int64_t, int64_t, int64_t) {
                if (!filter || filter->keep(i, j, std::sqrt(q))) ++found;
            });
        }
        const double estimate = 1.05 * static_cast<double>(found) * static_cast<double>(N) /
                                static_cast<double>(sampled);
        pairs.reserve_more(static_cast<int64_t>(std::min(estimate, 1e12)) + 1024);
    }
    for (int64_t i = 0; i < N; ++i) {
        visit_atom(cx, i,
                   [&](int64_t j, double q, double dx, double dy, double dz, int64_t s0, int64_t s1,
                       int64_t s2) {
            const double d = std::sqrt(q);
            if (filter && !filter->keep(i, j, d)) return;
            pairs.reserve_more(1);
            pairs.push(i, j, d, dx, dy, dz, s0, s1, s2);
        });
    }
    out.result = pairs.finish();
    return out;
}

}  // namespace brellix
