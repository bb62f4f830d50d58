// Frame boundaries of extended XYZ text (plain C++, no Python).
//
// A frame is: blank lines (whitespace only) skipped, a count line holding
// the number of atoms N alone, a comment line, N atom lines, then up to three
// lines whose first word starts with "VEC" (cell vectors). Lines end at
// '\n'; the caller has turned "\r\n" and lone '\r' into '\n' first.
//
// scan_frames finds the frames of a block of text without reading their
// contents. With `final` false the block is a prefix of the text: a frame
// that may continue past the block's end is not reported, and `consumed`
// says where the next block must start. A frame whose boundaries cannot be
// read here (a count line that is not a plain number, a frame cut short, a
// fourth VEC line, a blank line of non-ASCII whitespace) ends the scan as a
// frame of kind `irregular` reaching to the end of the block: the caller
// reads the rest with its line-by-line reader, which reports the fault.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace brellix {

struct FrameSpan {
    enum Kind : int64_t { regular = 0, with_vec = 1, irregular = 2 };
    int64_t start = 0;  // byte offset of the count line
    int64_t line = 0;   // its 1-based line number
    int64_t natoms = 0;
    int64_t comment = 0;    // byte offset of the comment line
    int64_t atoms = 0;      // byte offset of the first atom line
    int64_t atoms_end = 0;  // byte offset past the last atom line
    int64_t end = 0;        // byte offset past the frame (and its VEC lines)
    int64_t kind = regular;
};

struct FrameScan {
    std::vector<FrameSpan> frames;
    int64_t consumed = 0;  // bytes of the block that belong to reported frames
    int64_t lines = 0;     // lines in those bytes
};

FrameScan scan_frames(std::string_view text, bool final, int64_t first_line);

}  // namespace brellix
