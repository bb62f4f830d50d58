// Parsed extended XYZ frames joined into columns (plain C++, no Python):
// per frame the atom count, cell and pbc and every comment-line key; per
// atom the numbers, positions and every property, frame after frame.
//
// A column keeps one kind and shape: a key whose value changes kind or
// length between frames, a property that changes type or column count, a
// property missing from a frame, and a frame the parser left to the line
// reader (ok false) all stop the joining at that frame (`stop`), with the
// key or property and the reason; the frames before it stay joined. A key
// missing from some frames is held as absent there (`present` is 0, the
// value zero, NaN for floats, empty for text).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "comment_line.hpp"
#include "frame_reader.hpp"
#include "owned_buffer.hpp"

namespace brellix {

// One comment-line key over the frames: `width` values per frame (1 for a
// scalar, the length of an array or list, 9 for a 3x3 matrix).
struct InfoColumn {
    std::string key;
    InfoValue::Kind kind = InfoValue::Kind::text;
    int64_t width = 1;
    OwnedBuffer<int64_t> ints;     // int kinds: frames x width
    OwnedBuffer<double> floats;    // float kinds
    OwnedBuffer<uint8_t> bools;    // boolean, bool_list
    OwnedBuffer<uint32_t> text;    // text: frames x text_width code points, 0-padded
    int64_t text_width = 0;        // the longest text, in code points
    OwnedBuffer<uint8_t> present;  // frames: 1 where the frame has the key
};

// One property over the atoms: `cols` values per atom.
struct ArrayColumn {
    std::string name;  // as in the file
    char type = 'R';   // R, I, L or S
    int64_t cols = 1;
    OwnedBuffer<double> floats;  // R: atoms x cols
    OwnedBuffer<int32_t> ints;   // I
    OwnedBuffer<uint8_t> bools;  // L
    OwnedBuffer<uint32_t> text;  // S: atoms x cols x text_width code points, 0-padded
    int64_t text_width = 0;
};

struct FrameColumns {
    int64_t frames = 0, atoms = 0;
    OwnedBuffer<int64_t> natoms;      // frames
    OwnedBuffer<double> cell;         // frames x 9, the Lattice transposed (zeros without)
    OwnedBuffer<uint8_t> pbc;         // frames x 3
    OwnedBuffer<int64_t> numbers;     // atoms
    OwnedBuffer<double> positions;    // atoms x 3
    std::vector<InfoColumn> info;     // in order of first appearance, without
                                      // Properties, Lattice and pbc
    std::vector<ArrayColumn> arrays;  // in file order, without species and pos
    // The first frame the columns cannot hold (-1: none), and why.
    int64_t stop = -1;
    std::string stop_key;     // the key or property, where one is to blame
    std::string stop_reason;  // empty: the parser left the frame to the line reader
};

// The columns of `frames` (parsed from one text, in order), which it empties
// frame by frame.
FrameColumns join_frames(std::vector<ParsedFrame>& frames);

}  // namespace brellix
