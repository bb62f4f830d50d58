// The failures a core reports, all of them as C++ exceptions of these classes
// (plus std::bad_alloc from an allocation). The cores know nothing of Python:
// the binding layer turns each class into one Python exception, in one place
// (binding/bx_errors.cpp):
//   InputError     -> ValueError with the text (a singular cell, a search
//                     that cannot finish, a malformed atom line)
//   OutOfMemory    -> MemoryError with the text (a result that provably
//                     cannot be held, said before anything is allocated)
//   std::bad_alloc -> MemoryError (an allocation that failed)
//   Interrupted    -> the exception the signal handler raised (Ctrl-C)
//   InternalError  -> the module's InternalError (derives from
//                     BaseException, so that `except Exception` does not
//                     swallow a broken call)
//   BatchFailure   -> the exception of the item it holds, its message
//                     prefixed with the item's place
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace brellix {

// A fault of the input that the caller can mend.
class InputError : public std::runtime_error {
public:
    explicit InputError(const std::string& what) : std::runtime_error(what) {}
};

// Failure of an internal precondition (an index outside an input, a size
// that overflows, a width above a formatter limit).
class InternalError : public std::runtime_error {
public:
    explicit InternalError(const std::string& what) : std::runtime_error(what) {}
};

// Memory that cannot be had, with what it was for.
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(std::string what) : what_(std::move(what)) {}
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string what_;
};

// Thrown by work whose Interrupt asked it to stop.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

// The failure of item `index` of a batch (any of the classes above).
struct BatchFailure {
    int64_t index;
    std::exception_ptr error;
};

}  // namespace brellix
