// Whole extended XYZ frames parsed from their text (plain C++, no Python).
//
// parse_frames reads the frames that scan_frames found: the comment line
// (comment_line.hpp), the Properties string, and the atom lines straight
// from the bytes with the atom-line token rules (reader.hpp), into one typed
// column per property. Frames are spread over `threads` threads, and so are
// the rows of large frames; every output is written by exactly one worker,
// so the result does not depend on the thread count.
//
// A frame comes back with `ok` false whenever reading it here could differ
// from the line-by-line reader in any way: its comment line is one the
// comment parser leaves to ASE, its Properties are unusual (a type other
// than R, I, S, L, a repeated name, no species:S:1 or pos:R:3, a Z column,
// initial_charges not R:1, both charge and charges or either not numbers,
// move_mask not L:1 or L:3), it has VEC lines, or any atom
// line fails (a bad token, too few tokens, an unknown element, an integer
// beyond 32 bits, non-ASCII bytes after the last column). The caller reads
// such a frame with its line reader, which gives the frame or the error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "column_types.hpp"
#include "comment_line.hpp"
#include "frame_scan.hpp"
#include "owned_buffer.hpp"

namespace brellix {

// Atomic numbers of element symbols, looked up after capitalising the token
// (first letter upper case, the rest lower case) as ASE does.
class SymbolTable {
public:
    explicit SymbolTable(const std::vector<std::string>& symbols);  // symbols[Z]
    // -1 for a token that is not a symbol of the table.
    int lookup(std::string_view token) const;

private:
    static int slot(std::string_view token);
    std::vector<int16_t> numbers_;
};

struct PropertyColumn {
    std::string name;  // as in the file
    ColumnKind kind = ColumnKind::real;
    int64_t cols = 1;
    bool species = false;                // the species column: its values go to `numbers`
    OwnedBuffer<double> floats;          // R: natoms x cols
    OwnedBuffer<int32_t> ints;           // I
    OwnedBuffer<uint8_t> bools;          // L
    std::vector<std::string_view> strs;  // S (not species): views into the text
};

struct ParsedFrame {
    bool ok = false;
    int64_t natoms = 0;
    std::vector<InfoItem> info;  // the comment line's items, Properties included
    std::vector<PropertyColumn> columns;
    OwnedBuffer<int64_t> numbers;
};

std::vector<ParsedFrame> parse_frames(std::string_view text, const std::vector<FrameSpan>& spans,
                                      const SymbolTable& symbols, int threads);

}  // namespace brellix
