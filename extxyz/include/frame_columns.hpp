// Parsed extended XYZ frames grouped into columns (plain C++, no Python):
// per frame the atom count, cell and pbc; per atom the numbers and
// positions; and every comment-line key and property as the groups the
// frames give them.
//
// A group is one key (or property) with one kind (or type) and width (or
// column count): it holds the frames that have the key in that form (their
// numbers among the joined frames, ascending) and their values, one after
// another, nothing for the frames without it. A key that changes its kind
// or width between frames is two groups; a key that few frames have costs
// only those frames. Which rule joins the groups of one key (a fill, a
// float column for ints and floats, one value a frame) is the caller's.
//
// Each frame's layout says which groups it has, in the frame's own order;
// frames with the same keys in the same order share one layout.
//
// A frame the parser left to the line reader (ok false), or whose pbc or
// text the columns cannot hold exactly (the line reader then gives the frame
// or its error), is not joined: its number is in `declined`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "comment_line.hpp"
#include "frame_reader.hpp"
#include "owned_buffer.hpp"

namespace brellix {

// One comment-line key in one kind over the frames that have it: `width`
// values a frame (1 for a scalar, the length of an array or list, 9 for a
// 3x3 matrix).
struct InfoColumn {
    std::string key;
    InfoValue::Kind kind = InfoValue::Kind::text;
    int64_t width = 1;
    OwnedBuffer<int64_t> frames;  // count: the joined frames that have it
    OwnedBuffer<int64_t> ints;    // int kinds: count x width
    OwnedBuffer<double> floats;   // float kinds
    OwnedBuffer<uint8_t> bools;   // boolean, bool_list
    OwnedBuffer<uint32_t> text;   // text: count x text_width code points, 0-padded
    int64_t text_width = 0;       // the longest text, in code points
};

// One property in one type and column count over the frames that have it:
// `cols` values an atom, the atoms of those frames one after another.
struct ArrayColumn {
    std::string name;  // as in the file
    ColumnKind kind = ColumnKind::real;
    int64_t cols = 1;
    OwnedBuffer<int64_t> frames;  // count: the joined frames that have it
    int64_t rows = 0;             // the atoms of those frames
    OwnedBuffer<double> floats;   // real: rows x cols
    OwnedBuffer<int32_t> ints;    // integer
    OwnedBuffer<uint8_t> bools;   // logical
    OwnedBuffer<uint32_t> text;   // text: rows x cols x text_width code points, 0-padded
    int64_t text_width = 0;
};

// The groups one frame has, in the frame's order (indices into
// FrameColumns::info and ::arrays).
struct ColumnLayout {
    std::vector<int32_t> info;
    std::vector<int32_t> arrays;
};

struct FrameColumns {
    int64_t frames = 0, atoms = 0;    // joined
    OwnedBuffer<int64_t> natoms;      // frames
    OwnedBuffer<double> cell;         // frames x 9, the Lattice transposed (zeros without)
    OwnedBuffer<uint8_t> pbc;         // frames x 3
    OwnedBuffer<int64_t> numbers;     // atoms
    OwnedBuffer<double> positions;    // atoms x 3
    std::vector<InfoColumn> info;     // in order of first appearance, without
                                      // Properties, Lattice and pbc
    std::vector<ArrayColumn> arrays;  // in order of first appearance, without species and pos
    OwnedBuffer<int32_t> layout;      // frames: the frame's layout
    std::vector<ColumnLayout> layouts;
    std::vector<int64_t> declined;  // input frames left to the line reader, ascending
};

// The columns of `frames` (parsed from one text, in order), which it empties
// frame by frame.
FrameColumns join_frames(std::vector<ParsedFrame>& frames);

}  // namespace brellix
