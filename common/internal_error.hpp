// Failure of an internal precondition inside a native core (an index outside
// an input, a size that overflows, a width above a formatter limit).
//
// The cores know nothing of Python: they throw this, and the binding layer
// turns it into the module's internal-error exception class, which derives
// from BaseException so that ordinary `except Exception` handlers do not
// swallow a broken call.
#pragma once

#include <stdexcept>
#include <string>

namespace brellix {

class InternalError : public std::runtime_error {
public:
    explicit InternalError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace brellix
