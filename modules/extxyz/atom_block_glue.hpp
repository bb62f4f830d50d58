// The atom-block writer's arguments, shared by _atomblock.write_atoms_nx
// (lock held, NaN as "NaN") and _extxyz.format_atoms (lock released, NaN as
// the caller says): one request, its parameter rows and its running.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bx_convert.hpp"
#include "bx_entry.hpp"
#include "bx_gil.hpp"
#include "bx_numpy.hpp"
#include "writer.hpp"

namespace atom_block_glue {

struct Request {
    brellix::View2D<uint32_t> symbols;
    uint64_t sym_width = 0;
    brellix::View2D<double> floats;
    brellix::View2D<int64_t> ints;
    brellix::View2D<uint8_t> bools;
    std::vector<unsigned char> codes;
    brellix::NanText nan = brellix::NanText::mixed;
};

// "nan" or "NaN"; anything else is refused.
inline bool to_nan_text(PyObject* o, brellix::NanText& out) {
    std::string_view s;
    if (!bx::to_str(o, s)) return false;
    if (s == "nan" || s == "NaN") {
        out = s == "nan" ? brellix::NanText::lower : brellix::NanText::mixed;
        return true;
    }
    PyErr_Format(PyExc_ValueError, "nan_text must be 'nan' or 'NaN', got %R", o);
    return false;
}

template <class R>
struct Rows {
    static constexpr bx::Param<R> sym_codepoints{"sym_codepoints", nullptr, [](PyObject* o, R& r) {
        return bx::to_matrix<uint32_t, bx::Dtype::uint32>(o, r.symbols);
    }};
    static constexpr bx::Param<R> sym_width{
        "sym_width", nullptr, [](PyObject* o, R& r) { return bx::to_size(o, r.sym_width); }};
    static constexpr bx::Param<R> float_mat{"float_mat", nullptr, [](PyObject* o, R& r) {
        return bx::to_matrix<double, bx::Dtype::float64>(o, r.floats);
    }};
    static constexpr bx::Param<R> int_mat{"int_mat", nullptr, [](PyObject* o, R& r) {
        return bx::to_matrix<int64_t, bx::Dtype::int64>(o, r.ints);
    }};
    static constexpr bx::Param<R> bool_mat{"bool_mat", nullptr, [](PyObject* o, R& r) {
        return bx::to_matrix<uint8_t, bx::Dtype::uint8>(o, r.bools);
    }};
    static constexpr bx::Param<R> col_types{
        "col_types", nullptr, [](PyObject* o, R& r) { return bx::to_byte_list(o, r.codes); }};
    static constexpr bx::Param<R> nan_text{"nan_text", "'nan'",
                                           [](PyObject* o, R& r) { return to_nan_text(o, r.nan); }};

    // The parameters of write_atoms_nx, which format_atoms starts with.
    static constexpr std::array<bx::Param<R>, 6> block{sym_codepoints, sym_width, float_mat,
                                                       int_mat,        bool_mat,  col_types};
    static constexpr std::array<bx::Param<R>, 1> one(const bx::Param<R>& row) { return {row}; }
};

// The block as one str, formatted with the lock held or released.
inline PyObject* format(const Request& r, bx::NativeWork::Lock lock) {
    brellix::TextBuffer text;
    {
        bx::NativeWork work(lock);
        text = brellix::write_atom_block(r.symbols, r.sym_width, r.floats, r.ints, r.bools, r.codes,
                                         r.nan);
    }
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

}  // namespace atom_block_glue
