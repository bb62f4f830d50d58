#include "batch_search.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "ordered_placement.hpp"
#include "pair_lists.hpp"
#include "parallel_tasks.hpp"
#include "search_into.hpp"

namespace brellix {

BatchResult search_batch(const std::vector<System>& systems, const SearchOptions& options) {
    const std::size_t n = systems.size();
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
        } catch (...) {
            placement.stop();
            throw;
        }
    });
    if (failure.error) throw failure;
    joined.set_size(placement.total());
    batch.pairs = joined.finish();
    return batch;
}

}  // namespace brellix
