#include "batch_search.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

#include "ordered_placement.hpp"
#include "pair_lists.hpp"
#include "parallel_tasks.hpp"
#include "search_into.hpp"

namespace brellix {

namespace {

// Each pair's structure, from the structures' pair counts.
OwnedBuffer<int64_t> structure_of_pairs(const OwnedBuffer<int64_t>& counts, std::size_t total) {
    OwnedBuffer<int64_t> structure(total);
    int64_t* out = structure.data();
    for (std::size_t k = 0; k < counts.size(); ++k) {
        const int64_t s = static_cast<int64_t>(k);
        for (int64_t t = 0; t < counts[k]; ++t) *out++ = s;
    }
    return structure;
}

// The batch on the calling thread: each structure searched straight into
// the joined lists. Before a structure could outgrow them, the lists are
// sized for the whole batch at the pairs per atom found so far, with a
// margin that shrinks as more atoms are searched (50% over after 200 atoms,
// 15% after 5,000): growing a large list copies it into new memory, which
// costs more than the search, while reserved memory costs nothing until
// it is written.
BatchResult search_in_turn(const std::vector<System>& systems, const SearchOptions& options,
                           const int64_t* first_atoms) {
    const std::size_t n = systems.size();
    BatchResult batch;
    batch.counts = OwnedBuffer<int64_t>(n);
    PairLists joined(options.keep);
    double atoms = 0.0, searched = 0.0;
    for (const System& system : systems) atoms += static_cast<double>(system.positions.rows);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t before = joined.size();
        const double rows = static_cast<double>(systems[k].positions.rows);
        if (before > 0) {
            const double per_atom = static_cast<double>(before) / searched;
            if (static_cast<double>(joined.capacity() - before) < 1.5 * per_atom * rows + 64.0) {
                const double margin = 1.05 + 0.5 * std::min(1.0, std::sqrt(200.0 / searched));
                const double projected = std::min(margin * per_atom * atoms + 1024.0, 1e12);
                joined.reserve_total(
                    std::max(static_cast<std::size_t>(projected),
                             before + 2 * static_cast<std::size_t>(per_atom * rows + 64.0)));
            }
        }
        searched += rows;
        try {
            search_into(systems[k], options, joined);
        } catch (const Interrupted&) {
            throw;
        } catch (...) {
            throw BatchFailure{static_cast<int64_t>(k), std::current_exception()};
        }
        batch.counts[k] = static_cast<int64_t>(joined.size() - before);
        if (first_atoms) joined.offset_ij(before, joined.size(), first_atoms[k]);
    }
    if (first_atoms) batch.structure = structure_of_pairs(batch.counts, joined.size());
    batch.pairs = joined.finish();
    return batch;
}

}  // namespace

BatchResult search_batch(const std::vector<System>& systems, const SearchOptions& options,
                         const int64_t* first_atoms) {
    const std::size_t n = systems.size();
    if (options.threads <= 1 || n <= 1) return search_in_turn(systems, options, first_atoms);
    BatchResult batch;
    batch.counts = OwnedBuffer<int64_t>(n);
    PairLists joined(options.keep);
    OrderedPlacement placement;
    BatchFailure failure{-1, nullptr};
    // Growing to the total the structures so far project, not by half again:
    // one or two moves for the whole batch.
    const auto grow = [&](std::size_t unit, std::size_t total) {
        const double projected = 1.05 * static_cast<double>(total) * static_cast<double>(n) /
                                 static_cast<double>(unit + 1);
        joined.reserve_total(std::max(total, static_cast<std::size_t>(std::min(projected, 1e12))));
    };
    const int workers = static_cast<int>(std::min<std::size_t>(
        static_cast<std::size_t>(std::max(1, options.threads)), std::max<std::size_t>(n, 1)));
    run_tasks_with(n, workers, [&] { return PairLists(options.keep); },
                   [&](PairLists& lists, std::size_t k) {
        try {
            if (placement.stopped()) return;  // an earlier structure failed
            lists.clear();
            std::exception_ptr error;
            try {
                search_into(systems[k], options, lists);
            } catch (const Interrupted&) {
                throw;
            } catch (...) {
                error = std::current_exception();
            }
            const std::size_t count = error ? 0 : lists.size();
            const std::optional<std::size_t> at = placement.place(k, count, [&](std::size_t total) {
                return total <= joined.capacity();
            }, [&](std::size_t total) { grow(k, total); });
            if (!at) return;
            batch.counts[k] = static_cast<int64_t>(count);
            if (error) {
                // Units after this one wait for it and then see the stop.
                failure = {static_cast<int64_t>(k), error};
                placement.stop();
                return;
            }
            const auto copying = placement.copying();
            joined.copy_at(*at, lists);
            if (first_atoms) joined.offset_ij(*at, *at + count, first_atoms[k]);
        } catch (...) {
            placement.stop();
            throw;
        }
    });
    if (failure.error) throw failure;
    joined.set_size(placement.total());
    if (first_atoms) batch.structure = structure_of_pairs(batch.counts, joined.size());
    batch.pairs = joined.finish();
    return batch;
}

}  // namespace brellix
