// Module `_extxyz`: extended XYZ work done without the interpreter lock.
//
// scan_frames and parse_frames read whole files: the first finds frame
// boundaries in a block of bytes, the second parses chosen frames on
// several threads into the objects of frame_objects.hpp. The block is read
// through the buffer protocol and held (a bytearray cannot be resized)
// while the lock is released.
//
// format_atoms formats a whole atom block like _atomblock.write_atoms_nx,
// with the spelling of NaN as an option ("nan" by default, as ASE writes
// it), and releases the interpreter lock while it formats. The arrays are
// borrowed for the call: like NumPy's own functions, it reads them while
// other threads run, so a caller must not change them meanwhile.
//
// format_frames writes whole frames (count line, comment line built as
// ASE's writer builds it, atom lines), many in one call, on several
// threads without the interpreter lock (the frames are read into the
// core's FrameInput first, see frame_args.hpp). Its arrays are borrowed
// the same way.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atom_block_glue.hpp"
#include "bx_convert.hpp"
#include "bx_errors.hpp"
#include "bx_module.hpp"
#include "bx_numpy.hpp"
#include "column_objects.hpp"
#include "frame_args.hpp"
#include "frame_columns.hpp"
#include "frame_objects.hpp"
#include "frame_reader.hpp"
#include "frame_scan.hpp"
#include "frame_writer.hpp"
#include "writer.hpp"

namespace {

using brellix::View2D;

// format_atoms: write_atoms_nx's request, NaN as ASE writes it by default.
struct FormatRequest : atom_block_glue::Request {
    FormatRequest() { nan = brellix::NanText::lower; }
};
using FormatRow = atom_block_glue::Rows<FormatRequest>;

constexpr auto kFormatParams = bx::rows(FormatRow::block, FormatRow::one(FormatRow::nan_text));
bx::Entry<FormatRequest> kFormat{"format_atoms", kFormatParams, [](FormatRequest& r) {
    return atom_block_glue::format(r, bx::NativeWork::Lock::released);
}};

constexpr const char kFormatDoc[] =
    "The extended XYZ atom block of `natoms` lines as one str, formatted without\n"
    "the interpreter lock. Arguments as for `_atomblock.write_atoms_nx`; a NaN is\n"
    "written as `nan_text`, 'nan' (ASE's spelling) or 'NaN'.";

// A contiguous read-only view of a bytes-like object, released on every path.
class BytesView {
public:
    BytesView() = default;
    BytesView(const BytesView&) = delete;
    BytesView& operator=(const BytesView&) = delete;
    ~BytesView() {
        if (held_) PyBuffer_Release(&view_);
    }
    bool acquire(PyObject* o) {
        if (PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE) < 0) return false;
        held_ = true;
        return true;
    }
    std::string_view text() const {
        return {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

constexpr int kSpanFields = 8;  // FrameSpan's fields, in order

struct ScanRequest {
    BytesView data;
    bool final = false;
    uint64_t first_line = 1;
};

constexpr bx::Param<ScanRequest> kScanParams[] = {
    {"data", nullptr, [](PyObject* o, ScanRequest& r) { return r.data.acquire(o); }},
    {"final", nullptr, [](PyObject* o, ScanRequest& r) { return bx::to_bool(o, r.final); }},
    {"first_line", nullptr,
     [](PyObject* o, ScanRequest& r) { return bx::to_size(o, r.first_line); }}};

PyObject* scan_frames(ScanRequest& r) {
    brellix::FrameScan scan;
    {
        bx::NativeWork work(bx::NativeWork::Lock::released);
        scan = brellix::scan_frames(r.data.text(), r.final, static_cast<int64_t>(r.first_line));
    }
    const int64_t dims[2] = {static_cast<int64_t>(scan.frames.size()), kSpanFields};
    brellix::OwnedBuffer<int64_t> table(scan.frames.size() * kSpanFields);
    for (std::size_t f = 0; f < scan.frames.size(); ++f) {
        const brellix::FrameSpan& s = scan.frames[f];
        const int64_t row[kSpanFields] = {s.start, s.line,      s.natoms, s.comment,
                                          s.atoms, s.atoms_end, s.end,    s.kind};
        std::memcpy(table.data() + f * kSpanFields, row, sizeof row);
    }
    bx::Ref array(bx::owned_array(std::move(table), bx::Dtype::int64, 2, dims));
    if (!array) return nullptr;
    return Py_BuildValue("(OLL)", array.get(), static_cast<long long>(scan.consumed),
                         static_cast<long long>(scan.lines));
}

bx::Entry<ScanRequest> kScan{"scan_frames", kScanParams, scan_frames};

constexpr const char kScanDoc[] =
    "Frames of a block of extended XYZ bytes (lines ending in b'\\n'), found\n"
    "without parsing them: (table, consumed, lines). table has one int64 row\n"
    "per frame: start, line, natoms, comment, atoms, atoms_end, end, kind\n"
    "(byte offsets into data; line is the count line's number counted from\n"
    "first_line; kind 0 plain, 1 with VEC lines, 2 irregular: the rest of the\n"
    "block, for the line reader). With final false a frame that may go on\n"
    "past the block is left out; consumed and lines say how far the frames go.";

// The symbol table of the last symbols sequence given, kept while the same
// object comes again (the reader passes ASE's list each time): building it
// costs more than parsing a small frame. Read and replaced with the lock
// held; a call keeps its own reference to the table while it parses.
struct SymbolCache {
    PyObject* key = nullptr;  // strong reference, kept for the process's life
    std::shared_ptr<const brellix::SymbolTable> table;
};
SymbolCache g_symbols;

bool to_symbols(PyObject* o, std::shared_ptr<const brellix::SymbolTable>& out) {
    if (o == g_symbols.key) {
        out = g_symbols.table;
        return true;
    }
    bx::Ref seq(PySequence_Fast(o, "symbols must be a sequence of str"));
    if (!seq) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    std::vector<std::string> symbols;
    symbols.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), k);
        Py_ssize_t size = 0;
        const char* text = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
        if (!text) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "symbols[%zd] is not a str", k);
            return false;
        }
        symbols.emplace_back(text, static_cast<std::size_t>(size));
    }
    out = std::make_shared<const brellix::SymbolTable>(symbols);
    // Only a list or tuple is kept: its identity says its content the next
    // time only if nobody changes it, which holds for ASE's table.
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        Py_INCREF(o);
        Py_XDECREF(std::exchange(g_symbols.key, o));
        g_symbols.table = out;
    }
    return true;
}

struct ParseRequest {
    BytesView data;
    View2D<int64_t> table;
    std::shared_ptr<const brellix::SymbolTable> symbols;
    uint64_t threads = 1;
};

constexpr bx::Param<ParseRequest> kParseParams[] = {
    {"data", nullptr, [](PyObject* o, ParseRequest& r) { return r.data.acquire(o); }},
    {"table", nullptr,
     [](PyObject* o, ParseRequest& r) {
    return bx::to_matrix<int64_t, bx::Dtype::int64>(o, r.table);
}},
    {"symbols", nullptr, [](PyObject* o, ParseRequest& r) { return to_symbols(o, r.symbols); }},
    {"n_threads", "1",
     [](PyObject* o, ParseRequest& r) { return bx::to_thread_count(o, r.threads); }}};

// The frame spans of a scan_frames table, checked against the text.
bool to_spans(const View2D<int64_t>& table, std::string_view text,
              std::vector<brellix::FrameSpan>& spans) {
    if (table.cols != kSpanFields) {
        PyErr_Format(PyExc_ValueError, "table must have %d columns", kSpanFields);
        return false;
    }
    const auto size = static_cast<int64_t>(text.size());
    spans.resize(static_cast<std::size_t>(table.rows));
    for (int64_t f = 0; f < table.rows; ++f) {
        int64_t v[kSpanFields];
        for (int c = 0; c < kSpanFields; ++c) v[c] = table(f, c);
        brellix::FrameSpan& s = spans[static_cast<std::size_t>(f)];
        s = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
        const bool inside = 0 <= s.start && s.start <= s.comment && s.comment <= s.atoms &&
                            s.atoms <= s.atoms_end && s.atoms_end <= s.end && s.end <= size &&
                            s.natoms >= 0 && s.natoms <= s.atoms_end - s.atoms;
        if (!inside) {
            PyErr_Format(PyExc_ValueError, "table row %lld does not describe a frame of data",
                         static_cast<long long>(f));
            return false;
        }
    }
    return true;
}

PyObject* parse_frames(ParseRequest& r) {
    const std::string_view text = r.data.text();
    std::vector<brellix::FrameSpan> spans;
    if (!to_spans(r.table, text, spans)) return nullptr;
    std::vector<brellix::ParsedFrame> frames;
    {
        bx::NativeWork work(bx::NativeWork::Lock::released);
        frames = brellix::parse_frames(text, spans, *r.symbols, static_cast<int>(r.threads));
    }
    bx::Ref list(PyList_New(static_cast<Py_ssize_t>(frames.size())));
    if (!list) return nullptr;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        PyObject* item = frame_objects(frames[f]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(f), item);
        frames[f] = brellix::ParsedFrame{};  // frees its buffers early
    }
    return list.release();
}

bx::Entry<ParseRequest> kParse{"parse_frames", kParseParams, parse_frames};

PyObject* parse_columns(ParseRequest& r) {
    const std::string_view text = r.data.text();
    std::vector<brellix::FrameSpan> spans;
    if (!to_spans(r.table, text, spans)) return nullptr;
    brellix::FrameColumns columns;
    {
        bx::NativeWork work(bx::NativeWork::Lock::released);
        std::vector<brellix::ParsedFrame> frames = brellix::parse_frames(
            text, spans, *r.symbols, static_cast<int>(r.threads));
        columns = brellix::join_frames(frames);
    }
    return column_objects(columns);
}

bx::Entry<ParseRequest> kColumns{"parse_columns", kParseParams, parse_columns};

constexpr const char kColumnsDoc[] =
    "Parses the frames of `table` (rows of scan_frames) in data on n_threads\n"
    "threads and groups them into columns: a dict of arrays, per frame (natoms,\n"
    "cell, pbc) and per atom (numbers, positions), and for each key and\n"
    "property the groups of frames that give it one kind and width ('info',\n"
    "'arrays': the frames that have it and their values), with no object per\n"
    "frame. 'layout' and 'layouts' give each frame's groups in its own order;\n"
    "'declined' lists the frames left to the line reader, which are not joined.";

constexpr const char kParseDoc[] =
    "Parses the frames of `table` (rows of scan_frames) in data on n_threads\n"
    "threads. One item per row: (info, numbers, positions, arrays, cell, pbc),\n"
    "or None for a frame to be read line by line (its fault, if any, is then\n"
    "reported there). symbols[Z] is the element symbol of atomic number Z.";

struct FramesRequest {
    PyObject* frames = nullptr;
    uint64_t threads = 1;
    PyObject* fallback = Py_None;
    uint64_t rows_per_task = 4096;
};

bool to_rows_per_task(PyObject* o, uint64_t& out) {
    if (!bx::to_size(o, out)) return false;
    if (out >= 1 && out <= (uint64_t{1} << 40)) return true;
    PyErr_SetString(PyExc_ValueError, "rows_per_task must be from 1 to 2**40");
    return false;
}

constexpr bx::Param<FramesRequest> kFramesParams[] = {
    {"frames", nullptr, [](PyObject* o, FramesRequest& r) { return bx::to_object(o, r.frames); }},
    {"n_threads", "1",
     [](PyObject* o, FramesRequest& r) { return bx::to_thread_count(o, r.threads); }},
    {"fallback", "None",
     [](PyObject* o, FramesRequest& r) { return bx::to_object(o, r.fallback); }},
    {"rows_per_task", "4096",
     [](PyObject* o, FramesRequest& r) { return to_rows_per_task(o, r.rows_per_task); }}};

PyObject* format_frames(FramesRequest& r) {
    PyObject* fallback = r.fallback;
    if (fallback != Py_None && !PyCallable_Check(fallback)) {
        PyErr_SetString(PyExc_TypeError, "fallback must be callable or None");
        return nullptr;
    }
    // A tuple of the frames: the items stay alive, whatever the fallback does.
    bx::Ref frames(PySequence_Tuple(r.frames));
    if (!frames) return nullptr;
    frame_args::NumpyTypes np;
    if (!bx::ensure_numpy() || !np.load()) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(frames.get());
    std::vector<brellix::FrameInput> inputs(static_cast<std::size_t>(n));
    std::vector<bx::Ref> keep;
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (!frame_args::to_frame(PyTuple_GET_ITEM(frames.get(), k), k, fallback, np,
                                  inputs[static_cast<std::size_t>(k)], keep)) {
            return nullptr;
        }
    }
    std::vector<brellix::TextBuffer> pieces;
    {
        bx::NativeWork work(bx::NativeWork::Lock::released);
        pieces = brellix::write_frames(inputs, static_cast<int>(r.threads),
                                       static_cast<int64_t>(r.rows_per_task));
    }
    // Each piece becomes a uint8 array over its own buffer (no copy).
    bx::Ref out(PyList_New(0));
    if (!out) return nullptr;
    for (brellix::TextBuffer& piece : pieces) {
        if (piece.size() == 0) continue;
        const int64_t size = static_cast<int64_t>(piece.size());
        piece.shrink_to_fit();
        bx::Ref array(bx::owned_array(std::move(piece), bx::Dtype::uint8, 1, &size));
        if (!array || PyList_Append(out.get(), array.get()) < 0) return nullptr;
    }
    return out.release();
}

bx::Entry<FramesRequest> kFrames{"format_frames", kFramesParams, format_frames};

constexpr const char kFramesDoc[] =
    "Whole extended XYZ frames (count line, comment line, atom lines) as UTF-8\n"
    "text in consecutive pieces, a list of uint8 arrays, formatted without the interpreter lock on "
    "`n_threads` threads; the\n"
    "bytes do not depend on the thread count. Each frame is a str (written as it\n"
    "is) or a tuple (comment, columns): comment a str, or (cell, info) with cell\n"
    "a 3x3 float64 array and info a dict written as ASE writes it; columns a\n"
    "sequence of (name, type, 2-D array), type 'S' (symbols as uint32 code\n"
    "points, first), 'R' (float64), 'I' (int64) or 'L' (uint8). A frame whose\n"
    "info has values ASE would write otherwise (JSON, objects, ...) is replaced\n"
    "by the str `fallback(index)` returns. Big frames are cut into tasks of\n"
    "`rows_per_task` atom lines.";

}  // namespace

BX_MODULE(_extxyz, bx::function<kFormat>(kFormatDoc), bx::function<kFrames>(kFramesDoc),
          bx::function<kScan>(kScanDoc), bx::function<kParse>(kParseDoc),
          bx::function<kColumns>(kColumnsDoc))
