// Places the items of units finished out of order one after another in unit
// order (plain C++, thread-safe).
//
// Workers take units 0, 1, 2, ... in turn and finish them in any order;
// each unit's items go to one shared result right after those of the units
// before it. A worker that has finished unit k calls place(k, count): it
// waits until units 0 .. k-1 are placed (their counts, not their copies, are
// needed), learns where its items start, and copies them there under
// copying() while the other workers go on. When the result must grow, which
// may move it, place() grows it with no copy running. stop() wakes every
// waiter for good: a failed worker calls it so that none waits for its unit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace brellix {

class OrderedPlacement {
public:
    // The start of unit `unit`'s `count` items, or nothing once stopped.
    // `fits(total)` tells whether the result holds `total` items, and
    // `grow(total)` makes it hold them.
    template <class Fits, class Grow>
    std::optional<std::size_t> place(std::size_t unit, std::size_t count, Fits fits, Grow grow) {
        std::unique_lock<std::mutex> lock(mutex_);
        turn_.wait(lock, [&] { return stopped_ || placed_ == unit; });
        if (stopped_) return std::nullopt;
        const std::size_t at = total_;
        if (!fits(at + count)) {
            const std::unique_lock<std::shared_mutex> alone(moving_);
            grow(at + count);
        }
        total_ = at + count;
        ++placed_;
        turn_.notify_all();
        return at;
    }

    // Held while copying into a placed range: the result does not move.
    std::shared_lock<std::shared_mutex> copying() {
        return std::shared_lock<std::shared_mutex>(moving_);
    }

    void stop() {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        turn_.notify_all();
    }

    bool stopped() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return stopped_;
    }

    // Items placed so far (all of them once every unit is placed).
    std::size_t total() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return total_;
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::shared_mutex moving_;
    std::size_t total_ = 0, placed_ = 0;
    bool stopped_ = false;
};

}  // namespace brellix
