// The atom-line reader (plain C++, no Python).
//
// parse_atom_lines splits each line on exactly the bytes tab, line feed,
// form feed, carriage return and space, takes one token per column-type code
// ('f' float, 'i' integer, 'b' boolean, 's' string, anything else skipped)
// and fills typed columns. All result buffers are allocated once, at their
// final size, before the first line is read. The first bad token of the
// first bad line ends the call with a row-numbered message and no result:
//   "row {row}: expected {n} tokens, ran out"
//   "row {row}: cannot parse {token} as float: {reason}"
//   "row {row}: cannot parse {token} as int: {reason}"
//   "row {row}: cannot parse {token} as bool"
// with {token} in the quoted form of tokens.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "owned_buffer.hpp"

namespace brellix {

// Lines as one UTF-8 text and the offsets where each begins: line k is
// text[offsets[k] .. offsets[k + 1]).
struct LineBlock {
    std::string_view text;
    const std::size_t* offsets = nullptr;
    std::size_t count = 0;

    std::string_view line(std::size_t k) const {
        return text.substr(offsets[k], offsets[k + 1] - offsets[k]);
    }
};

// Tab, line feed, form feed, carriage return and space, as one bit mask.
constexpr bool is_separator(unsigned char c) {
    constexpr uint64_t kMask = (uint64_t{1} << 0x09) | (uint64_t{1} << 0x0A) |
                               (uint64_t{1} << 0x0C) | (uint64_t{1} << 0x0D) |
                               (uint64_t{1} << 0x20);
    return c <= 0x20 && ((kMask >> c) & 1);
}

// The tokens of one atom line, on demand.
class LineTokens {
public:
    explicit LineTokens(std::string_view line) : line_(line) {}

    bool next(std::string_view& token) {
        const std::size_t n = line_.size();
        while (pos_ < n && is_separator(static_cast<unsigned char>(line_[pos_]))) ++pos_;
        if (pos_ == n) return false;
        const std::size_t start = pos_;
        while (pos_ < n && !is_separator(static_cast<unsigned char>(line_[pos_]))) ++pos_;
        token = line_.substr(start, pos_ - start);
        return true;
    }

    // What follows the tokens taken so far.
    std::string_view rest() const { return line_.substr(pos_); }

private:
    std::string_view line_;
    std::size_t pos_ = 0;
};

struct ParsedAtomLines {
    OwnedBuffer<double> floats;  // natoms x n_float_cols, row-major
    OwnedBuffer<int64_t> ints;   // natoms x n_int_cols
    OwnedBuffer<uint8_t> bools;  // natoms x n_bool_cols, 0 or 1
    // String column k, line by line: tokens as views into the lines' text.
    std::vector<std::vector<std::string_view>> strs;
    std::size_t n_float_cols = 0, n_int_cols = 0, n_bool_cols = 0;
};

// Throws InputError "row R: ..." for the first bad token or short line.
ParsedAtomLines parse_atom_lines(const LineBlock& lines, const std::vector<unsigned char>& codes);

}  // namespace brellix
