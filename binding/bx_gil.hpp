// Releases the interpreter lock for the life of the object (the calling
// thread must hold it when it is created), and takes it back on every path,
// exceptions included. Nothing that touches Python objects may run inside.
#pragma once

#include "bx_ref.hpp"

namespace bx {

class WithoutGil {
public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    ~WithoutGil() { PyEval_RestoreThread(state_); }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace bx
