// Module `_atomblock`: the atom-block writer and the atom-line reader.
//
// write_atoms_nx formats a whole atom block into one str; read_atom_lines_nx
// parses atom lines into float, int and uint8 matrices (owned NumPy arrays
// over the reader's buffers) and lists of str.
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atom_block_glue.hpp"
#include "bx_convert.hpp"
#include "bx_module.hpp"
#include "bx_numpy.hpp"
#include "reader.hpp"

namespace {

using brellix::View2D;

// --- write_atoms_nx -----------------------------------------------------------

using WriteRequest = atom_block_glue::Request;
using WriteRow = atom_block_glue::Rows<WriteRequest>;

// WriteRow::block has no nan_text row, so r.nan keeps the default from Request, NanText::mixed, on
// each call.
constexpr auto kWriteParams = bx::rows(WriteRow::block);
bx::Entry<WriteRequest> kWrite{"write_atoms_nx", kWriteParams, [](WriteRequest& r) {
    return atom_block_glue::format(r, bx::NativeWork::Lock::held);
}};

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

struct ReadRequest {
    bx::TextList lines;
    std::vector<unsigned char> codes;
};

// One str per distinct short token: species columns repeat a handful of
// symbols, and sharing their str objects saves an allocation per atom.
class StrCache {
public:
    // Drops only the references the map holds; strings already placed in a column keep the
    // reference that the list owns. It also runs when string_columns returns early on an error.
    ~StrCache() {
        for (auto& kv : cache_) Py_DECREF(kv.second);
    }
    // Returns a new reference that the caller owns, or null with the Python error set by the
    // decoder.
    PyObject* get(std::string_view token) {
        // The limit counts UTF-8 bytes, not characters. A longer token is decoded afresh each time
        // and never enters the map.
        if (token.size() > 8) return decode(token);
        auto it = cache_.find(token);
        if (it != cache_.end()) return Py_NewRef(it->second);
        PyObject* s = decode(token);
        // Two references exist here: the one from decode goes to the caller, the extra one to the
        // map. Nothing is evicted, so once 1024 tokens are stored, those still hit, while a new
        // one is decoded at each occurrence.
        if (s && cache_.size() < 1024) cache_.emplace(token, Py_NewRef(s));
        return s;
    }

private:
    // With "strict", bytes that are not valid UTF-8 give null and a UnicodeDecodeError, which get
    // passes on.
    static PyObject* decode(std::string_view t) {
        return PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "strict");
    }
    std::unordered_map<std::string_view, PyObject*> cache_;  // views into the lines' text
};

// Builds the list so that columns[k][row] is the token of string column k on that line. One cache
// serves all the columns, so a token repeated in another column can share its str too.
PyObject* string_columns(const brellix::ParsedAtomLines& parsed) {
    bx::Ref columns(PyList_New(static_cast<Py_ssize_t>(parsed.strs.size())));
    if (!columns) return nullptr;
    StrCache cache;
    for (std::size_t k = 0; k < parsed.strs.size(); ++k) {
        const auto& tokens = parsed.strs[k];
        PyObject* column = PyList_New(static_cast<Py_ssize_t>(tokens.size()));
        if (!column) return nullptr;
        // The outer list takes ownership before the column is filled, so a later failure frees
        // both through the Ref. Slots not yet filled are null, which list deallocation accepts.
        PyList_SET_ITEM(columns.get(), static_cast<Py_ssize_t>(k), column);
        for (std::size_t row = 0; row < tokens.size(); ++row) {
            PyObject* s = cache.get(tokens[row]);
            if (!s) return nullptr;
            // The macro steals the reference returned by get, so there is no Py_DECREF here.
            PyList_SET_ITEM(column, static_cast<Py_ssize_t>(row), s);
        }
    }
    return columns.release();
}

PyObject* read_atom_lines(ReadRequest& request) {
    // The block holds a raw pointer into request.lines.offsets, so the lines must not be changed
    // while it is in use.
    const brellix::LineBlock block{request.lines.text, request.lines.offsets.data(),
                                   request.lines.size()};
    brellix::ParsedAtomLines r = brellix::parse_atom_lines(block, request.codes);
    const int64_t natoms = static_cast<int64_t>(block.count);
    bx::Ref result(PyDict_New());
    if (!result) return nullptr;
    // The shapes come from separate counts, not from the buffers moved below. For 3 lines with
    // codes s, f, f, f, floats is (3, 3), while ints and bools are (3, 0).
    const int64_t fdims[2] = {natoms, static_cast<int64_t>(r.n_float_cols)};
    const int64_t idims[2] = {natoms, static_cast<int64_t>(r.n_int_cols)};
    const int64_t bdims[2] = {natoms, static_cast<int64_t>(r.n_bool_cols)};
    bx::Ref floats(bx::owned_array(std::move(r.floats), bx::Dtype::float64, 2, fdims));
    // PyDict_SetItemString adds its own reference, so the Ref still releases the local one at the
    // end.
    if (!floats || PyDict_SetItemString(result.get(), "floats", floats.get()) < 0) return nullptr;
    bx::Ref ints(bx::owned_array(std::move(r.ints), bx::Dtype::int64, 2, idims));
    if (!ints || PyDict_SetItemString(result.get(), "ints", ints.get()) < 0) return nullptr;
    bx::Ref bools(bx::owned_array(std::move(r.bools), bx::Dtype::uint8, 2, bdims));
    if (!bools || PyDict_SetItemString(result.get(), "bools", bools.get()) < 0) return nullptr;
    // Only the numeric buffers have been moved out of r by now; its strs are still intact.
    bx::Ref strs(string_columns(r));
    if (!strs || PyDict_SetItemString(result.get(), "strs", strs.get()) < 0) return nullptr;
    return result.release();
}

constexpr bx::Param<ReadRequest> kReadParams[] = {
    {"lines", nullptr, [](PyObject* o, ReadRequest& r) { return bx::to_text_list(o, r.lines); }},
    {"col_types", nullptr,
     [](PyObject* o, ReadRequest& r) { return bx::to_byte_list(o, r.codes); }}};
bx::Entry<ReadRequest> kRead{"read_atom_lines_nx", kReadParams, read_atom_lines};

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

}  // namespace

// The entries are template arguments, so kWrite and kRead must be objects with static storage
// duration, not locals.
BX_MODULE(_atomblock, bx::function<kWrite>(kWriteDoc), bx::function<kRead>(kReadDoc))
