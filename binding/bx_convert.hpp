// Conversion of Python argument objects to native values, one function per
// kind. Each returns false with a Python error set when the object cannot be
// converted; the entry (bx_entry.hpp) adds the "argument '{name}': " prefix
// to a TypeError and leaves defaults in place for absent arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bx_args.hpp"
#include "bx_errors.hpp"

namespace bx {

// Python bool or NumPy bool scalar; "'{type}' object cannot be converted to 'PyBool'".
bool to_bool(PyObject* o, bool& out);
// Python float read directly; anything else through float().
bool to_double(PyObject* o, double& out);
// int or __index__ object in 0 .. 2^64 - 1 (the interpreter's OverflowError outside).
bool to_size(PyObject* o, uint64_t& out);
// A thread count: to_size, then ValueError "n_threads must be from 1 to 4096".
bool to_thread_count(PyObject* o, uint64_t& out);
// A str, as a view of its UTF-8 text (valid while the object lives);
// TypeError "expected str, got '{type}'" for anything else.
bool to_str(PyObject* o, std::string_view& out);
// Sequence of exactly three booleans.
bool to_bool3(PyObject* o, bool out[3]);
// Sequences other than str, iterated once, item by item.
bool to_int64_list(PyObject* o, std::vector<int64_t>& out);
bool to_double_list(PyObject* o, std::vector<double>& out);
bool to_byte_list(PyObject* o, std::vector<unsigned char>& out);

// Lines of text copied as UTF-8 into one arena: line k is
// text[offsets[k] .. offsets[k + 1]).
struct TextList {
    std::string text;
    std::vector<std::size_t> offsets{0};
    std::size_t size() const { return offsets.size() - 1; }
};
bool to_text_list(PyObject* o, TextList& out);

}  // namespace bx
