// Native work and the interpreter lock, in one place: every entry that lets
// other Python threads run while it works does it through NativeWork.
//
// NativeWork is also the work's Interrupt (pass it to the core): asked now
// and then from the work's threads, it runs the signal handlers on the
// thread that made it, and a handler that raises (Ctrl-C's
// KeyboardInterrupt) stops the work: every thread's next question is
// answered yes, the core throws brellix::Interrupted, and the handler's
// exception is the one the entry returns.
//
//   Lock::held               the lock is kept; each question runs the handlers
//   Lock::released           the lock is released at once
//   Lock::released_when_long the lock is kept until a question on the making
//                            thread comes 1 ms or more after the start (the
//                            core asks every ~65,000 units of work), then
//                            released: a short call pays nothing, a long one
//                            lets others run
//
// While released, the making thread takes the lock back for a moment at most
// every 20 ms to run the handlers. The lock is taken back when the object
// goes (on every path, exceptions included). Nothing that touches Python
// objects may run while it is released.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "bx_ref.hpp"
#include "interrupt.hpp"

namespace bx {

class NativeWork final : public brellix::Interrupt {
public:
    enum class Lock { held, released, released_when_long };

    explicit NativeWork(Lock mode);
    ~NativeWork() override;
    NativeWork(const NativeWork&) = delete;
    NativeWork& operator=(const NativeWork&) = delete;

    bool requested() override;

private:
    void release();

    Lock mode_;
    std::thread::id owner_;
    PyThreadState* state_ = nullptr;  // set while the lock is released
    std::chrono::steady_clock::time_point next_check_{};
    std::atomic<bool> stop_{false};
};

}  // namespace bx
