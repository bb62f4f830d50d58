// The comment line of an extended XYZ frame, as ASE's writer builds it
// (plain C++, no Python).
//
// The line is `Lattice="..." Properties=... key=value ...`:
//   * Lattice only when some cell element is nonzero (NaN counts as
//     nonzero): the nine elements of the cell in row order, each as
//     Python's repr of a float, joined by spaces and quoted;
//   * Properties: NAME:TYPE:NCOLS of each column, joined by ':' as given;
//   * the info items in order: `key=value`, or `key` alone for a value of
//     None. Keys and text values are escaped: a text holding a space, a
//     quote of either kind or a brace or bracket has its double quotes
//     backslashed and is put in double quotes. Numbers are written one
//     after the other, joined by spaces (then escaped like a text): a
//     boolean as T or F, an integer in decimal, a real as Python's repr.
// ASE strips whitespace from both ends of the info part; `info_keeps_ends`
// tells whether that would change anything, in which case this formatter
// does not write the same line and the caller must not use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "column_types.hpp"
#include "owned_buffer.hpp"

namespace brellix {

struct InfoNumber {
    enum class Kind : uint8_t { boolean, integer, real };
    Kind kind = Kind::integer;
    int64_t integer = 0;  // also the boolean, 0 or 1
    double real = 0.0;
};

struct WrittenValue {
    enum class Kind : uint8_t { none, text, numbers };
    Kind kind = Kind::none;
    std::string text;                 // UTF-8
    std::vector<InfoNumber> numbers;  // joined by spaces
};

struct WrittenItem {
    std::string key;  // UTF-8
    WrittenValue value;
};

struct PropertySpec {
    std::string name;  // UTF-8, written as it is
    ColumnKind kind = ColumnKind::real;
    int64_t ncols = 1;
};

struct CommentFields {
    double cell[9] = {};  // row by row, as ASE's Atoms.cell
    std::vector<PropertySpec> properties;
    std::vector<WrittenItem> info;
};

// Appends `text` escaped as ASE escapes keys and values.
void append_escaped(TextBuffer& out, std::string_view text);

// Appends the comment line (without its line break).
void append_comment_line(TextBuffer& out, const CommentFields& line);

// False when the info part, as written, would start or end with a byte that
// Python's str.strip() may remove (ASCII whitespace or any non-ASCII byte).
bool info_keeps_ends(const std::vector<WrittenItem>& info);

}  // namespace brellix
