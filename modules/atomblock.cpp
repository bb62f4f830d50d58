// Module `_atomblock`: the atom-block writer and the atom-line reader.
//
// write_atoms_nx formats a whole atom block into one str; read_atom_lines_nx
// parses atom lines into float, int and uint8 matrices (owned NumPy arrays
// over the reader's buffers) and lists of str.
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bx_convert.hpp"
#include "bx_errors.hpp"
#include "bx_module.hpp"
#include "bx_numpy.hpp"
#include "reader.hpp"
#include "writer.hpp"

namespace {

using brellix::View2D;

// --- write_atoms_nx -----------------------------------------------------------

constexpr bx::Param kWriteParams[] = {{"sym_codepoints"}, {"sym_width"}, {"float_mat"},
                                      {"int_mat"},        {"bool_mat"},  {"col_types"}};
// The order of the parameters fixes the indices 0 to 5 that write_atoms_nx passes to args.get, so
// a parameter moved or inserted here must be renumbered there as well.
bx::Signature kWriteSig{"write_atoms_nx", kWriteParams};

// Converts the six arguments, lets write_atom_block build the text and turns that into one str.
// The interpreter lock stays held throughout, unlike in format_atoms of `_extxyz`, which releases
// it while formatting.
PyObject* write_atoms_nx(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
    return bx::guarded([&]() -> PyObject* {
        bx::Arguments args(kWriteSig);
        if (!args.match(argv, nargs, kwnames)) return nullptr;
        View2D<uint32_t> symbols;
        uint64_t sym_width = 0;
        View2D<double> floats;
        View2D<int64_t> ints;
        View2D<uint8_t> bools;
        std::vector<unsigned char> codes;
        // The chain stops at the first conversion that fails, so later arguments are not looked at
        // and nothing is formatted.
        if (!args.get(0, symbols, bx::to_matrix<uint32_t, bx::Dtype::uint32>) ||
            !args.get(1, sym_width, bx::to_size) ||
            !args.get(2, floats, bx::to_matrix<double, bx::Dtype::float64>) ||
            !args.get(3, ints, bx::to_matrix<int64_t, bx::Dtype::int64>) ||
            !args.get(4, bools, bx::to_matrix<uint8_t, bx::Dtype::uint8>) ||
            !args.get(5, codes, bx::to_byte_list)) {
            return nullptr;
        }
        // The NaN spelling is not passed, so the default of write_atom_block applies.
        const brellix::TextBuffer text = brellix::write_atom_block(symbols, sym_width, floats, ints,
                                                                   bools, codes);
        // The str gets its own copy of the characters, so the buffer may go when the lambda
        // returns. Strict decoding turns bytes that are not valid UTF-8 into a UnicodeDecodeError
        // and a null result.
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    });
}

constexpr const char kWriteDoc[] =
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

// --- read_atom_lines_nx --------------------------------------------------------

constexpr bx::Param kReadParams[] = {{"lines"}, {"col_types"}};
bx::Signature kReadSig{"read_atom_lines_nx", kReadParams};

// One str per distinct short token: species columns repeat a handful of
// symbols, and sharing their str objects saves an allocation per atom.
class StrCache {
public:
    // Drops the map's own reference to each str; those handed out by get are separate and stay
    // valid. This needs the interpreter lock.
    ~StrCache() {
        for (auto& kv : cache_) Py_DECREF(kv.second);
    }
    // Returns a new reference that the caller must give away or drop, or null with a Python
    // exception set when decoding fails.
    PyObject* get(std::string_view token) {
        // The limit counts bytes, not characters: a token of 8 bytes is looked up, one of 9 is
        // decoded afresh each time.
        if (token.size() > 8) return decode(token);
        auto it = cache_.find(token);
        if (it != cache_.end()) return Py_NewRef(it->second);
        PyObject* s = decode(token);
        // A newly cached str carries two references, one for the map and one for the caller. At
        // 1024 entries the map stops growing: known tokens are still shared, new ones are decoded
        // on each call.
        if (s && cache_.size() < 1024) cache_.emplace(token, Py_NewRef(s));
        return s;
    }

private:
    static PyObject* decode(std::string_view t) {
        return PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "strict");
    }
    // Keys compare by content, so equal tokens from different rows find the same entry. No
    // characters are copied, hence the text must outlive the cache.
    std::unordered_map<std::string_view, PyObject*> cache_;  // views into the lines' text
};

// Builds one list per string column, each with one str per row. Returns a new reference, or null
// with an exception set.
PyObject* string_columns(const brellix::ParsedAtomLines& parsed) {
    bx::Ref columns(PyList_New(static_cast<Py_ssize_t>(parsed.strs.size())));
    if (!columns) return nullptr;
    // One cache serves all columns, so a symbol that occurs in two of them is shared too.
    StrCache cache;
    for (std::size_t k = 0; k < parsed.strs.size(); ++k) {
        const auto& tokens = parsed.strs[k];
        PyObject* column = PyList_New(static_cast<Py_ssize_t>(tokens.size()));
        if (!column) return nullptr;
        // The outer list takes over the column before it is filled, so an early return below frees
        // both; slots still empty are null, which list deallocation accepts.
        PyList_SET_ITEM(columns.get(), static_cast<Py_ssize_t>(k), column);
        for (std::size_t row = 0; row < tokens.size(); ++row) {
            PyObject* s = cache.get(tokens[row]);
            if (!s) return nullptr;
            // Takes over the reference that get returned, so it must not be dropped here.
            PyList_SET_ITEM(column, static_cast<Py_ssize_t>(row), s);
        }
    }
    return columns.release();
}

PyObject* read_atom_lines_nx(PyObject*, PyObject* const* argv, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return bx::guarded([&]() -> PyObject* {
        bx::Arguments args(kReadSig);
        if (!args.match(argv, nargs, kwnames)) return nullptr;
        bx::TextList lines;
        std::vector<unsigned char> codes;
        if (!args.get(0, lines, bx::to_text_list) || !args.get(1, codes, bx::to_byte_list))
            return nullptr;
        // The block only points into `lines`, which must therefore live until the strings are
        // built. Line k runs from offsets[k] to offsets[k + 1]: "ab" and "c" give the text "abc"
        // with offsets 0, 2, 3 and count 2.
        const brellix::LineBlock block{lines.text, lines.offsets.data(), lines.size()};
        brellix::ParseOutcome parsed = brellix::parse_atom_lines(block, codes);
        if (!parsed.error.empty()) {
            PyErr_SetString(PyExc_ValueError, parsed.error.c_str());
            return nullptr;
        }
        brellix::ParsedAtomLines& r = parsed.result;
        const int64_t natoms = static_cast<int64_t>(block.count);
        bx::Ref result(PyDict_New());
        if (!result) return nullptr;
        // Two lines with the codes f, f, i give the shapes (2, 2), (2, 1) and (2, 0); a type
        // without columns still gets an array.
        const int64_t fdims[2] = {natoms, static_cast<int64_t>(r.n_float_cols)};
        const int64_t idims[2] = {natoms, static_cast<int64_t>(r.n_int_cols)};
        const int64_t bdims[2] = {natoms, static_cast<int64_t>(r.n_bool_cols)};
        // Moving hands over the buffer of this member alone; the column counts and the string
        // tokens in r remain usable.
        bx::Ref floats(bx::owned_array(std::move(r.floats), bx::Dtype::float64, 2, fdims));
        // The dict takes its own reference, unlike PyList_SET_ITEM, so the Ref still drops the one
        // it holds.
        if (!floats || PyDict_SetItemString(result.get(), "floats", floats.get()) < 0)
            return nullptr;
        bx::Ref ints(bx::owned_array(std::move(r.ints), bx::Dtype::int64, 2, idims));
        if (!ints || PyDict_SetItemString(result.get(), "ints", ints.get()) < 0) return nullptr;
        bx::Ref bools(bx::owned_array(std::move(r.bools), bx::Dtype::uint8, 2, bdims));
        if (!bools || PyDict_SetItemString(result.get(), "bools", bools.get()) < 0) return nullptr;
        bx::Ref strs(string_columns(r));
        if (!strs || PyDict_SetItemString(result.get(), "strs", strs.get()) < 0) return nullptr;
        return result.release();
    });
}

constexpr const char kReadDoc[] =
    "Parse `natoms` atom lines, returning a Python dict with keys:\n"
    "  'floats' \u2192 np.ndarray shape (natoms, n_float_cols), dtype float64\n"
    "  'ints'   \u2192 np.ndarray shape (natoms, n_int_cols),   dtype int64\n"
    "  'bools'  \u2192 np.ndarray shape (natoms, n_bool_cols),  dtype uint8 (0/1)\n"
    "  'strs'   \u2192 Python list of lists of str, one sub-list per string column\n"
    "\n"
    "`col_types` is a bytes/list of ints, one per token per line:\n"
    "  b'f'=102 \u2192 float, b'i'=105 \u2192 int, b's'=115 \u2192 string, b'b'=98 \u2192 bool\n"
    "\n"
    "Raises `ValueError` if any line cannot be parsed according to `col_types`.";

// --- module -------------------------------------------------------------------

bx::Function kFunctions[] = {
    {&kWriteSig, write_atoms_nx, kWriteDoc},
    {&kReadSig, read_atom_lines_nx, kReadDoc},
};

// The method table is null because the functions reach the module through kFunctions, passed to
// init_module_guarded.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_atomblock", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Import looks up PyInit_ followed by the module name, so the double underscore is required and a
// rename must change both.
PyMODINIT_FUNC PyInit__atomblock() { return bx::init_module_guarded(&kModule, kFunctions); }
