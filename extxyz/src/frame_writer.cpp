#include "frame_writer.hpp"

#include <charconv>
#include <cstring>

#include "errors.hpp"
#include "float_repr.hpp"
#include "parallel_tasks.hpp"
#include "strided_view.hpp"
#include "writer.hpp"

namespace brellix {

namespace {

// A verbatim frame counts as this many bytes a row when tasks are cut.
constexpr int64_t kBytesPerRow = 64;
// Beyond the expected text: the longest line the block writer may reserve
// (kMaxFixed8 a number) for a few columns, and a longer number or two.
constexpr std::size_t kLineSlack = 16 * 1024;
constexpr std::size_t kMaxFloatReprBound = 40;

// Frames [first, last), or rows [row_begin, row_end) of frame `first` alone.
struct Task {
    std::size_t first = 0, last = 0;
    int64_t row_begin = 0, row_end = -1;  // row_end < 0: whole frames
};

void check_columns(const FrameInput& frame) {
    if (frame.columns.empty() || frame.columns.front().kind != ColumnKind::text)
        throw InternalError("the first column of a frame must be its symbols");
    for (std::size_t k = 0; k < frame.columns.size(); ++k) {
        const AtomColumn& c = frame.columns[k];
        if (c.rows != frame.natoms) throw InternalError("a column has the wrong number of rows");
        if (k > 0 && c.kind == ColumnKind::text)
            throw InternalError("only the first column may hold symbols");
    }
}

// Copies rows [r0, r1) of the columns of one type side by side.
template <class T>
View2D<T> gather(const FrameInput& frame, ColumnKind kind, int64_t r0, int64_t r1,
                 OwnedBuffer<T>& storage) {
    int64_t width = 0;
    for (std::size_t k = 1; k < frame.columns.size(); ++k)
        if (frame.columns[k].kind == kind) width += frame.columns[k].cols;
    const int64_t rows = r1 - r0;
    storage = OwnedBuffer<T>(static_cast<std::size_t>(rows * width));
    int64_t offset = 0;
    for (std::size_t k = 1; k < frame.columns.size(); ++k) {
        const AtomColumn& c = frame.columns[k];
        if (c.kind != kind) continue;
        for (int64_t r = 0; r < rows; ++r) {
            const char* row = c.data + (r0 + r) * c.row_stride;
            T* dest = storage.data() + r * width + offset;
            for (int64_t j = 0; j < c.cols; ++j)
                std::memcpy(dest + j, row + j * c.col_stride, sizeof(T));
        }
        offset += c.cols;
    }
    View2D<T> view;
    view.data = reinterpret_cast<const char*>(storage.data());
    view.rows = rows;
    view.cols = width;
    view.row_stride = static_cast<int64_t>(sizeof(T)) * width;
    view.col_stride = sizeof(T);
    return view;
}

void append_rows(TextBuffer& out, const FrameInput& frame, int64_t r0, int64_t r1) {
    std::vector<unsigned char> codes;
    for (const AtomColumn& c : frame.columns) {
        codes.insert(codes.end(), c.kind == ColumnKind::text ? 1 : static_cast<std::size_t>(c.cols),
                     static_cast<unsigned char>(column_type(c.kind).code));
    }
    const AtomColumn& s = frame.columns.front();
    View2D<uint32_t> symbols;
    symbols.data = s.data + r0 * s.row_stride;
    symbols.rows = r1 - r0;
    symbols.cols = s.cols;
    symbols.row_stride = s.row_stride;
    symbols.col_stride = s.col_stride;
    OwnedBuffer<double> reals;
    OwnedBuffer<int64_t> ints;
    OwnedBuffer<uint8_t> flags;
    append_atom_block(out, symbols, 2, gather(frame, ColumnKind::real, r0, r1, reals),
                      gather(frame, ColumnKind::integer, r0, r1, ints),
                      gather(frame, ColumnKind::logical, r0, r1, flags), codes, NanText::lower);
}

// Room for rows [r0, r1) of a frame and its header, at most a few bytes a
// number too many, so that the text is written without growing its buffer.
std::size_t text_bound(const FrameInput& frame, int64_t r0, int64_t r1, bool header) {
    if (frame.verbatim) return frame.text.size();
    int64_t per_line = 2;
    for (const AtomColumn& c : frame.columns) {
        per_line += column_type(c.kind).written * c.cols + (c.kind == ColumnKind::text ? 2 : 0);
    }
    std::size_t bound = static_cast<std::size_t>(per_line * (r1 - r0));
    if (header) {
        bound += 256 + frame.text.size();
        for (const PropertySpec& p : frame.comment.properties) bound += p.name.size() + 24;
        for (const WrittenItem& item : frame.comment.info)
            bound += 2 * (item.key.size() + item.value.text.size()) + 8 +
                     kMaxFloatReprBound * item.value.numbers.size();
    }
    return bound;
}

void append_header(TextBuffer& out, const FrameInput& frame) {
    char count[24];
    const char* end = std::to_chars(count, count + sizeof count, frame.natoms).ptr;
    out.reserve_more(static_cast<std::size_t>(end - count) + 1);
    out.put(count, static_cast<std::size_t>(end - count));
    out.put('\n');
    if (frame.comment_ready) {
        out.reserve_more(frame.text.size());
        out.put(frame.text.data(), frame.text.size());
    } else {
        append_comment_line(out, frame.comment);
    }
    out.reserve_more(1);
    out.put('\n');
}

void append_frame(TextBuffer& out, const FrameInput& frame) {
    if (frame.verbatim) {
        out.reserve_more(frame.text.size());
        out.put(frame.text.data(), frame.text.size());
        return;
    }
    append_header(out, frame);
    append_rows(out, frame, 0, frame.natoms);
}

std::vector<Task> cut_tasks(const std::vector<FrameInput>& frames, int64_t rows_per_task) {
    std::vector<Task> tasks;
    int64_t pending = 0;  // rows in the open run of whole frames
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const FrameInput& f = frames[k];
        const int64_t rows = f.verbatim ? static_cast<int64_t>(f.text.size()) / kBytesPerRow + 1
                                        : f.natoms + 1;
        if (!f.verbatim && f.natoms > rows_per_task) {
            for (int64_t r = 0; r < f.natoms; r += rows_per_task)
                tasks.push_back({k, k + 1, r, std::min(f.natoms, r + rows_per_task)});
            pending = 0;
            continue;
        }
        if (pending > 0 && pending + rows <= rows_per_task) {
            tasks.back().last = k + 1;
            pending += rows;
        } else {
            tasks.push_back({k, k + 1, 0, -1});
            pending = rows;
        }
    }
    return tasks;
}

}  // namespace

std::vector<TextBuffer> write_frames(const std::vector<FrameInput>& frames, int threads,
                                     int64_t rows_per_task) {
    for (const FrameInput& f : frames)
        if (!f.verbatim) check_columns(f);
    const std::vector<Task> tasks = cut_tasks(frames, rows_per_task < 1 ? 1 : rows_per_task);
    std::vector<TextBuffer> pieces(tasks.size());
    // Room for each piece's text and one more longest line, which the block
    // writer reserves line by line, taken here on the calling thread: a
    // worker's allocations come from its own malloc arena, which glibc hands
    // back to the system when the calling thread frees them, and every batch
    // would then pay the page faults of new memory again.
    for (std::size_t t = 0; t < tasks.size(); ++t) {
        const Task& task = tasks[t];
        std::size_t bound = kLineSlack;
        if (task.row_end < 0) {
            for (std::size_t k = task.first; k < task.last; ++k)
                bound += text_bound(frames[k], 0, frames[k].natoms, true);
        } else {
            bound += text_bound(frames[task.first], task.row_begin, task.row_end,
                                task.row_begin == 0);
        }
        pieces[t].reserve_more(bound);
    }
    run_tasks(tasks.size(), threads, [&](std::size_t t) {
        const Task& task = tasks[t];
        // The piece is written through a copy of its owner on this thread's
        // stack: the owners stand side by side in `pieces`, several to a cache
        // line, and growing them in place from two threads made every append
        // wait for the line (two threads ran slower than one).
        TextBuffer out = std::move(pieces[t]);
        if (task.row_end < 0) {
            for (std::size_t k = task.first; k < task.last; ++k) append_frame(out, frames[k]);
        } else {
            const FrameInput& frame = frames[task.first];
            if (task.row_begin == 0) append_header(out, frame);
            append_rows(out, frame, task.row_begin, task.row_end);
        }
        pieces[t] = std::move(out);
    });
    return pieces;
}

}  // namespace brellix
