// Module `_atomblock`: the atom-block writer and the atom-line reader.
#include <vector>

#include "bx_convert.hpp"
#include "bx_errors.hpp"
#include "bx_module.hpp"
#include "bx_numpy.hpp"
#include "writer.hpp"

namespace {

using brellix::View2D;

// --- write_atoms_nx -----------------------------------------------------------

const char* const kWriteNames[] = {"sym_codepoints", "sym_width", "float_mat",
                                   "int_mat",        "bool_mat",  "col_types"};
// The position of a name is the index used for values and args.get in write_atoms_nx, so
// reordering the names means renumbering those calls and changing the first line of kWriteDoc. It
// is not const because intern_signature stores the interned names in it, which keyword matching
// reads.
bx::Signature kWriteSig{"write_atoms_nx", kWriteNames, 6, 6};

template <class T, bx::Dtype D>
bool matrix(PyObject* o, View2D<T>& v) {
    // Indexed by the numeric value of D, so the rows must stay in the order of the bx::Dtype
    // enumerators.
    static constexpr const char* kNames[] = {"numpy.ndarray[float64, ndim=2]",
                                             "numpy.ndarray[int64, ndim=2]",
                                             "numpy.ndarray[uint32, ndim=2]",
                                             "numpy.ndarray[uint8, ndim=2]"};
    return bx::to_view2d(o, D, kNames[static_cast<int>(D)], v);
}

PyObject* write_atoms_nx(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
    // The body runs inside guarded because a C++ exception must not unwind into the interpreter's
    // C frames.
    return bx::guarded([&]() -> PyObject* {
        // match_arguments writes one slot per parameter, so this size must follow the count in
        // kWriteSig. The objects are borrowed from the caller.
        PyObject* values[6];
        if (!bx::match_arguments(kWriteSig, argv, nargs, kwnames, values)) return nullptr;
        bx::Arguments args(kWriteSig, values);
        View2D<uint32_t> symbols;
        uint64_t sym_width = 0;
        View2D<double> floats;
        View2D<int64_t> ints;
        View2D<uint8_t> bools;
        std::vector<unsigned char> codes;
        // Conversion follows parameter order and stops at the first failure, so the earliest bad
        // argument is the one reported.
        if (!args.get(0, symbols, matrix<uint32_t, bx::Dtype::uint32>) ||
            !args.get(1, sym_width, bx::to_size) ||
            !args.get(2, floats, matrix<double, bx::Dtype::float64>) ||
            !args.get(3, ints, matrix<int64_t, bx::Dtype::int64>) ||
            !args.get(4, bools, matrix<uint8_t, bx::Dtype::uint8>) ||
            !args.get(5, codes, bx::to_byte_list)) {
            return nullptr;
        }
        const brellix::TextBuffer text =
            brellix::write_atom_block(symbols, sym_width, floats, ints, bools, codes);
        // Decoding copies the bytes into a new str, after which the buffer can be freed on return.
        // Invalid UTF-8 gives null with a UnicodeDecodeError set.
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    });
}

// CPython takes the text signature from the first line only when the "--" line and a blank line
// follow it, so these lines must keep their form.
constexpr const char kWriteDoc[] =
    "write_atoms_nx(sym_codepoints, sym_width, float_mat, int_mat, bool_mat, col_types)\n"
    "--\n"
    "\n"
    "Build the complete extxyz atom block (all `natoms` lines) as a Python str.\n"
    "\n"
    "Replaces the Python loop `for i in range(natoms): fileobj.write(fmt % tuple(data[i]))`.\n"
    "\n"
    "`sym_codepoints` is a (natoms, max_str_len) uint32 array of UTF-32 LE codepoints,\n"
    "obtained from `symbols_array.view(np.uint32).reshape(natoms, -1)`.  We decode these\n"
    "codepoints in place without creating Python string objects, avoiding O(N) Python overhead.\n"
    "\n"
    "Column layout is described by `col_types` (list of ints: ord('s'), ord('f'), etc.):\n"
    "  ord('s') \u2192 next symbol from sym_codepoints (left-justified to `sym_width`)\n"
    "  ord('f') \u2192 next column from `float_mat`  (%16.8f)\n"
    "  ord('i') \u2192 next column from `int_mat`    (%8d)\n"
    "  ord('b') \u2192 next column from `bool_mat`   (' %.1s' \u2192 \"  T\" / \"  F\")\n"
    "\n"
    "`float_mat`, `int_mat`, `bool_mat` may have 0 columns.";

// --- module -------------------------------------------------------------------

constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

// The flags make the interpreter call with an argument array, a count and a tuple of keyword
// names; they must match the real parameter list, since the cast hides any mismatch from the
// compiler.
bx::Function kFunctions[] = {
    {{"write_atoms_nx",
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_atoms_nx)), kFastKw,
      kWriteDoc},
     &kWriteSig},
};

// The method slot is null because the functions reach the module through kFunctions. The zero size
// declares that there is no per-module state.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_atomblock", "", 0, nullptr,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The import system looks for PyInit_ followed by the module name, so this name and the one in
// kModule must change together.
PyMODINIT_FUNC PyInit__atomblock() {
    return bx::guarded([]() -> PyObject* {
        return bx::init_module(&kModule, kFunctions, sizeof kFunctions / sizeof kFunctions[0]);
    });
}
