// The extended XYZ atom-block writer (plain C++, no Python).
//
// write_atom_block formats natoms lines (natoms = rows of `symbols`), each
// ending in "\n", from the column-type codes of one line:
//   's'  the atom's symbol, left-justified with spaces to sym_width characters
//   'f'  " " + next float column, fixed point with 8 decimals, right-justified to 16
//        (a NaN as "NaN", or as "nan" with NanText::lower)
//   'i'  " " + next integer column, right-justified to 8
//   'b'  "  T" or "  F" from the next logical column (nonzero is true)
//   any other byte: nothing.
// Symbols are UTF-32 code points, read only from rows stored contiguously
// (column stride of 4 bytes, or at most one column); a 0 ends a symbol and
// values that are not Unicode scalar values are skipped. Width counts
// characters. Numbers and symbols longer than their field are written whole.
//
// Throws brellix::InternalError when the reservation natoms * (sym_width +
// 17F + 9I + 3B + 2) exceeds 2^63 - 1, when a code reaches a row or column its
// matrix does not have, or when a symbol is written with sym_width > 65535;
// std::bad_alloc when memory runs out, including when the reservation itself
// cannot be had. Never fails otherwise.
#pragma once

#include <cstdint>
#include <vector>

#include "number_format.hpp"
#include "owned_buffer.hpp"
#include "strided_view.hpp"

namespace brellix {

TextBuffer write_atom_block(const View2D<uint32_t>& symbols, uint64_t sym_width,
                            const View2D<double>& floats, const View2D<int64_t>& ints,
                            const View2D<uint8_t>& bools, const std::vector<unsigned char>& codes,
                            NanText nan = NanText::mixed);

// The same lines appended to `out` (on a throw, `out` may end in part of them).
void append_atom_block(TextBuffer& out, const View2D<uint32_t>& symbols, uint64_t sym_width,
                       const View2D<double>& floats, const View2D<int64_t>& ints,
                       const View2D<uint8_t>& bools, const std::vector<unsigned char>& codes,
                       NanText nan = NanText::mixed);

}  // namespace brellix
