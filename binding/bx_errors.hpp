// Translation of C++ failures into Python exceptions, in one place.
//
// Every entry point runs its body through `guarded`, so that no C++
// exception crosses into the interpreter:
//   PythonError            -> the Python error already set is returned
//   brellix::InputError    -> ValueError with its text
//   brellix::OutOfMemory   -> MemoryError with its text
//   std::bad_alloc         -> MemoryError
//   brellix::Interrupted   -> the exception a signal handler raised (pending)
//   brellix::InternalError -> the module's internal-error class (BaseException)
//   anything else          -> the internal-error class with a description
#pragma once

#include <exception>

#include "bx_ref.hpp"

namespace bx {

// Thrown after a Python error has been set, to unwind to `guarded`.
struct PythonError {};

// Creates "{module}.InternalError" (deriving directly from BaseException)
// once per process; later calls return the same class. Returns a borrowed
// reference, or null with a Python error set.
PyObject* internal_error_class(const char* module_name);

// Raises the internal-error class with `message`.
void set_internal_error(const char* message);

void translate_current_exception() noexcept;
// The same for a stored exception.
void translate_exception(std::exception_ptr error) noexcept;

// Puts `prefix` before the message of the pending exception, keeping its
// class (for a failure inside one item of a batch).
void prefix_message(const char* prefix);

template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

// If the pending exception is exactly TypeError, replaces it with a new
// TypeError "argument '{name}': {message}" that keeps the original's cause
// but not the original itself. Other exception types are left unchanged.
void prefix_type_error(const char* name);

}  // namespace bx
