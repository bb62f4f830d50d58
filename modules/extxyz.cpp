// Module `_extxyz`: extended XYZ work done without the interpreter lock.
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
#include <string_view>
#include <vector>

#include "bx_convert.hpp"
#include "bx_errors.hpp"
#include "bx_gil.hpp"
#include "bx_module.hpp"
#include "bx_numpy.hpp"
#include "frame_args.hpp"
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

constexpr bx::Param kFramesParams[] = {
    {"frames"}, {"n_threads", "1"}, {"fallback", "None"}, {"rows_per_task", "4096"}};
bx::Signature kFramesSig{"format_frames", kFramesParams};

bool to_thread_count(PyObject* o, uint64_t& out) {
    if (!bx::to_size(o, out)) return false;
    if (out >= 1 && out <= 4096) return true;
    PyErr_SetString(PyExc_ValueError, "n_threads must be from 1 to 4096");
    return false;
}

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
        if (!args.get(1, n_threads, to_thread_count) ||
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
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_extxyz", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__extxyz() { return bx::init_module_guarded(&kModule, kFunctions); }
