// Runs tasks 0 .. n-1 on up to `threads` threads (the calling thread is one
// of them): each worker takes the next task number in turn, so any task may
// run on any thread and the caller must make each task's result independent
// of that. The first exception a task throws is rethrown here once every
// worker has stopped; the tasks not yet started are then skipped. When the
// system refuses more threads, the ones running do all the work.
// run_tasks_with gives each worker its own state, made by `make_state()` on
// the worker's thread before its first task and passed to every task it runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace brellix {

template <class MakeState, class Task>
void run_tasks_with(std::size_t n, int threads, const MakeState& make_state, const Task& task) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first_error;
    std::mutex error_mutex;
    auto work = [&]() noexcept {
        try {
            auto state = make_state();
            for (;;) {
                const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
                if (k >= n || failed.load(std::memory_order_relaxed)) return;
                task(state, k);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(error_mutex);
            if (!first_error) first_error = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    };
    {
        // One task or one thread: no helper (starting one costs more than a
        // small task).
        const std::size_t extra = threads > 1 && n > 1
                                      ? std::min<std::size_t>(static_cast<std::size_t>(threads) - 1,
                                                              n - 1)
                                      : 0;
        std::vector<std::jthread> helpers;
        helpers.reserve(extra);
        for (std::size_t t = 0; t < extra; ++t) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error&) {
                break;
            }
        }
        work();
    }  // joins the helpers
    if (first_error) std::rethrow_exception(first_error);
}

template <class Task>
void run_tasks(std::size_t n, int threads, const Task& task) {
    run_tasks_with(n, threads, [] { return 0; }, [&](int, std::size_t k) { task(k); });
}

}  // namespace brellix
