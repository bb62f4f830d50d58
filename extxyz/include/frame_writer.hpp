// Whole extended XYZ frames (count line, comment line, atom lines), many at
// once and on several threads (plain C++, no Python).
//
// A frame is either text written as it is, or columns of atom data with a
// comment line (a ready text, or one built by append_comment_line). The
// atom lines are those of write_atom_block with ASE's layout: the first
// column is the symbols (left-justified to 2 characters), then each value
// after one space: reals as "%16.8f" (NaN as "nan"), integers as "%8d",
// booleans as " T"/" F".
//
// The work is cut into tasks of about `rows_per_task` atom lines: runs of
// whole small frames, or row ranges of a big frame. Each task writes its
// own text and the texts are kept in frame order, so the bytes do not depend
// on the number of threads. Throws brellix::InternalError for a column
// whose rows do not match the frame's or a first column that is not
// symbols, std::bad_alloc when memory runs out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "comment_format.hpp"
#include "owned_buffer.hpp"

namespace brellix {

// One column of atom data, read through its strides.
struct AtomColumn {
    // text: symbols as UTF-32 code points (one symbol a row, 0 ends it),
    // real: float64, integer: int64, logical: uint8 (nonzero is true).
    ColumnKind kind = ColumnKind::real;
    const char* data = nullptr;
    int64_t rows = 0, cols = 1;
    int64_t row_stride = 0, col_stride = 0;
};

struct FrameInput {
    bool verbatim = false;       // the whole frame is `text`
    bool comment_ready = false;  // the comment line is `text`, else `comment`
    std::string text;
    CommentFields comment;
    int64_t natoms = 0;
    std::vector<AtomColumn> columns;  // symbols first
};

// The frames' text, in order, as consecutive pieces.
std::vector<TextBuffer> write_frames(const std::vector<FrameInput>& frames, int threads,
                                     int64_t rows_per_task = 4096);

}  // namespace brellix
