#include "batch_search.hpp"

#include <algorithm>
#include <optional>

#include "ordered_placement.hpp"
#include "pair_lists.hpp"
#include "parallel_tasks.hpp"

namespace brellix {

BatchOutcome join_searches(
    std::size_t n, int threads, const bool keep[5],
    const std::function<NeighborListOutcome(std::size_t, PairLists&)>& search) {
    BatchOutcome batch;
    batch.counts = OwnedBuffer<int64_t>(n);
    PairLists joined(keep);
    OrderedPlacement placement;
    // Growing to the total the structures so far project, not by half again:
    // one or two moves for the whole batch.
    const auto grow = [&](std::size_t unit, std::size_t total) {
        const double projected = 1.05 * static_cast<double>(total) * static_cast<double>(n) /
                                 static_cast<double>(unit + 1);
        joined.reserve_total(std::max(total, static_cast<std::size_t>(std::min(projected, 1e12))));
    };
    run_tasks_with(n, threads, [&] { return PairLists(keep); },
                   [&](PairLists& lists, std::size_t k) {
        try {
            if (placement.stopped()) return;  // an earlier structure failed
            lists.clear();
            NeighborListOutcome one = search(k, lists);
            const std::size_t count = one.ok() ? lists.size() : 0;
            const std::optional<std::size_t> at = placement.place(k, count, [&](std::size_t total) {
                return total <= joined.capacity();
            }, [&](std::size_t total) { grow(k, total); });
            if (!at) return;
            batch.counts[k] = static_cast<int64_t>(count);
            if (!one.ok()) {
                // Units after this one wait for it and then see the stop.
                batch.failed = static_cast<int64_t>(k);
                batch.error = std::move(one.error);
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
    joined.set_size(placement.total());
    batch.pairs = joined.finish();
    return batch;
}

}  // namespace brellix
