// How long-running work learns that it should stop (plain C++).
#pragma once

namespace brellix {

// Asked now and then by work that may run long (every ~65,000 units of it)
// whether to stop; the work then throws brellix::Interrupted. Work spread
// over threads asks from every thread, so an implementation must be
// thread-safe.
class Interrupt {
public:
    virtual ~Interrupt() = default;
    virtual bool requested() = 0;
};

}  // namespace brellix
