// Module `_extxyz`: extended XYZ work done without the interpreter lock.
//
// format_atoms formats a whole atom block like _atomblock.write_atoms_nx,
// with the spelling of NaN as an option ("nan" by default, as ASE writes
// it), and releases the interpreter lock while it formats. The arrays are
// borrowed for the call: like NumPy's own functions, it reads them while
// other threads run, so a caller must not change them meanwhile.
#include <string_view>
#include <vector>

#include "bx_convert.hpp"
#include "bx_errors.hpp"
#include "bx_gil.hpp"
#include "bx_module.hpp"
#include "bx_numpy.hpp"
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

bx::Function kFunctions[] = {
    {&kFormatSig, format_atoms, kFormatDoc},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_extxyz", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__extxyz() { return bx::init_module_guarded(&kModule, kFunctions); }
