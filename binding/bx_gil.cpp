#include "bx_gil.hpp"

namespace bx {

namespace {
constexpr std::chrono::milliseconds kSignalPeriod{20};
// A call that has run this long is long: the lock is released.
constexpr std::chrono::milliseconds kLong{1};
}  // namespace

NativeWork::NativeWork(Lock mode) : mode_(mode), owner_(std::this_thread::get_id()) {
    if (mode_ == Lock::released) release();
    if (mode_ == Lock::released_when_long) next_check_ = std::chrono::steady_clock::now() + kLong;
}

NativeWork::~NativeWork() {
    if (state_) PyEval_RestoreThread(state_);
}

void NativeWork::release() {
    state_ = PyEval_SaveThread();
    next_check_ = std::chrono::steady_clock::now() + kSignalPeriod;
}

bool NativeWork::requested() {
    if (stop_.load(std::memory_order_relaxed)) return true;
    if (std::this_thread::get_id() != owner_) return false;
    if (mode_ == Lock::held) {
        if (PyErr_CheckSignals() != 0) stop_.store(true, std::memory_order_relaxed);
        return stop_.load(std::memory_order_relaxed);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check_) return false;
    if (!state_) {
        release();  // a long call: others may run from now on
        return false;
    }
    PyEval_RestoreThread(state_);
    const bool raised = PyErr_CheckSignals() != 0;  // its exception stays pending
    state_ = PyEval_SaveThread();
    next_check_ = std::chrono::steady_clock::now() + kSignalPeriod;
    if (raised) stop_.store(true, std::memory_order_relaxed);
    return raised;
}

}  // namespace bx
