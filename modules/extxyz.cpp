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

#include "bx_convert.hpp"
#include "bx_errors.hpp"
#include "bx_gil.hpp"
#include "bx_module.hpp"
#include "bx_numpy.hpp"
#include "frame_args.hpp"
#include "frame_objects.hpp"
#include "frame_reader.hpp"
#include "frame_scan.hpp"
#include "frame_writer.hpp"
#include "writer.hpp"

namespace {

using brellix::View2D;

constexpr bx::Param kFormatParams[] = {{"sym_codepoints"},   {"sym_width"}, {"float_mat"},
                                       {"int_mat"},          {"bool_mat"},  {"col_types"},
                                       {"nan_text", "'nan'"}};
bx::Signature kFormatSig{"format_atoms", kFormatParams};

// "nan" or "NaN"; anything else is refused.
bool to_nan_text(PyObject* o, brellix::NanText& out) {
    if (!PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "expected str, got '%s'", Py_TYPE(o)->tp_name);
        return false;
    }
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &n);
    if (!text) return false;
    const std::string_view s(text, static_cast<std::size_t>(n));
    if (s == "nan" || s == "NaN") {
        out = s == "nan" ? brellix::NanText::lower : brellix::NanText::mixed;
        return true;
    }
    PyErr_Format(PyExc_ValueError, "nan_text must be 'nan' or 'NaN', got %R", o);
    return false;
}

PyObject* format_atoms(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
    return bx::guarded([&]() -> PyObject* {
        bx::Arguments args(kFormatSig);
        if (!args.match(argv, nargs, kwnames)) return nullptr;
        View2D<uint32_t> symbols;
        uint64_t sym_width = 0;
        View2D<double> floats;
        View2D<int64_t> ints;
        View2D<uint8_t> bools;
        std::vector<unsigned char> codes;
        brellix::NanText nan = brellix::NanText::lower;
        if (!args.get(0, symbols, bx::to_matrix<uint32_t, bx::Dtype::uint32>) ||
            !args.get(1, sym_width, bx::to_size) ||
            !args.get(2, floats, bx::to_matrix<double, bx::Dtype::float64>) ||
            !args.get(3, ints, bx::to_matrix<int64_t, bx::Dtype::int64>) ||
            !args.get(4, bools, bx::to_matrix<uint8_t, bx::Dtype::uint8>) ||
            !args.get(5, codes, bx::to_byte_list) || !args.get(6, nan, to_nan_text)) {
            return nullptr;
        }
        brellix::TextBuffer text;
        {
            bx::WithoutGil unlocked;
            text = brellix::write_atom_block(symbols, sym_width, floats, ints, bools, codes, nan);
        }
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    });
}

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

constexpr bx::Param kScanParams[] = {{"data"}, {"final"}, {"first_line"}};
bx::Signature kScanSig{"scan_frames", kScanParams};

PyObject* scan_frames(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
    return bx::guarded([&]() -> PyObject* {
        bx::Arguments args(kScanSig);
        if (!args.match(argv, nargs, kwnames)) return nullptr;
        BytesView data;
        bool final = false;
        uint64_t first_line = 1;
        if (!data.acquire(argv[0]) || !args.get(1, final, bx::to_bool) ||
            !args.get(2, first_line, bx::to_size))
            return nullptr;
        brellix::FrameScan scan;
        {
            bx::WithoutGil unlocked;
            scan = brellix::scan_frames(data.text(), final, static_cast<int64_t>(first_line));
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
    });
}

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

constexpr bx::Param kParseParams[] = {{"data"}, {"table"}, {"symbols"}, {"n_threads", "1"}};
bx::Signature kParseSig{"parse_frames", kParseParams};

PyObject* parse_frames(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
    return bx::guarded([&]() -> PyObject* {
        bx::Arguments args(kParseSig);
        if (!args.match(argv, nargs, kwnames)) return nullptr;
        BytesView data;
        View2D<int64_t> table;
        std::shared_ptr<const brellix::SymbolTable> symbols;
        uint64_t threads = 1;
        if (!data.acquire(argv[0]) ||
            !args.get(1, table, bx::to_matrix<int64_t, bx::Dtype::int64>) ||
            !args.get(2, symbols, to_symbols) || !args.get(3, threads, bx::to_thread_count))
            return nullptr;
        if (table.cols != kSpanFields) {
            PyErr_Format(PyExc_ValueError, "table must have %d columns", kSpanFields);
            return nullptr;
        }
        const std::string_view text = data.text();
        const auto size = static_cast<int64_t>(text.size());
        std::vector<brellix::FrameSpan> spans(static_cast<std::size_t>(table.rows));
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
                return nullptr;
            }
        }
        std::vector<brellix::ParsedFrame> frames;
        {
            bx::WithoutGil unlocked;
            frames = brellix::parse_frames(text, spans, *symbols, static_cast<int>(threads));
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
    });
}

constexpr const char kParseDoc[] =
    "Parses the frames of `table` (rows of scan_frames) in data on n_threads\n"
    "threads. One item per row: (info, numbers, positions, arrays, cell, pbc),\n"
    "or None for a frame to be read line by line (its fault, if any, is then\n"
    "reported there). symbols[Z] is the element symbol of atomic number Z.";

constexpr bx::Param kFramesParams[] = {
    {"frames"}, {"n_threads", "1"}, {"fallback", "None"}, {"rows_per_task", "4096"}};
bx::Signature kFramesSig{"format_frames", kFramesParams};

bool to_rows_per_task(PyObject* o, uint64_t& out) {
    if (!bx::to_size(o, out)) return false;
    if (out >= 1 && out <= (uint64_t{1} << 40)) return true;
    PyErr_SetString(PyExc_ValueError, "rows_per_task must be from 1 to 2**40");
    return false;
}

PyObject* format_frames(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
    return bx::guarded([&]() -> PyObject* {
        bx::Arguments args(kFramesSig);
        if (!args.match(argv, nargs, kwnames)) return nullptr;
        uint64_t n_threads = 1, rows_per_task = 4096;
        if (!args.get(1, n_threads, bx::to_thread_count) ||
            !args.get(3, rows_per_task, to_rows_per_task)) {
            return nullptr;
        }
        PyObject* fallback = Py_None;
        args.get(2, fallback, [](PyObject* o, PyObject*& out) {
            out = o;
            return true;
        });
        if (fallback != Py_None && !PyCallable_Check(fallback)) {
            PyErr_SetString(PyExc_TypeError, "fallback must be callable or None");
            return nullptr;
        }
        PyObject* frames_arg = nullptr;
        args.get(0, frames_arg, [](PyObject* o, PyObject*& out) {
            out = o;
            return true;
        });
        // A tuple of the frames: the items stay alive, whatever the fallback does.
        bx::Ref frames(PySequence_Tuple(frames_arg));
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
            bx::WithoutGil unlocked;
            pieces = brellix::write_frames(inputs, static_cast<int>(n_threads),
                                           static_cast<int64_t>(rows_per_task));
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
    });
}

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

bx::Function kFunctions[] = {
    {&kFormatSig, format_atoms, kFormatDoc},
    {&kFramesSig, format_frames, kFramesDoc},
    {&kScanSig, scan_frames, kScanDoc},
    {&kParseSig, parse_frames, kParseDoc},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_extxyz", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__extxyz() { return bx::init_module_guarded(&kModule, kFunctions); }
