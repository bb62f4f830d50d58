/*
 * Formats per-atom arrays as text, one line per atom, with the code letters fixing the order of
 * the fields. The total size is estimated and reserved up front, then each line reserves its own
 * worst case, because long numbers can exceed the estimate. Symbols are padded on the right, while
 * numbers are right-justified behind a separating space. Shapes that don't match the codes raise
 * InternalError, and lines appended before that stay in the caller's buffer.
 */
#include "writer.hpp"

#include "errors.hpp"
#include "number_format.hpp"

namespace brellix {

namespace {

constexpr uint64_t kMaxSymbolWidth = 65535;

// Appends the UTF-8 form of code point cp (a Unicode scalar value).
void put_utf8(TextBuffer& out, uint32_t cp) {
    if (cp < 0x80) {
        out.put(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // For example U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        out.put(static_cast<char>(0xC0 | (cp >> 6)));
        out.put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.put(static_cast<char>(0xE0 | (cp >> 12)));
        out.put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.put(static_cast<char>(0xF0 | (cp >> 18)));
        out.put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.put(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Surrogates are excluded because UTF-8 has no form for them.
bool is_scalar_value(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Writes one symbol up to its first zero code point and pads it to width, counted in characters
// rather than bytes. A longer symbol is not cut.
void put_symbol(TextBuffer& out, const View2D<uint32_t>& symbols, int64_t row, uint64_t width) {
    // Rows are decoded only when stored contiguously in increasing address
    // order; any other layout gives an empty symbol.
    const bool readable = symbols.cols <= 1 || symbols.col_stride == 4;
    uint64_t chars = 0;
    if (readable && symbols.cols > 0) {
        // Four bytes is the longest UTF-8 form, so the loop can't outgrow this reservation.
        out.reserve_more(4 * static_cast<std::size_t>(symbols.cols));
        for (int64_t k = 0; k < symbols.cols; ++k) {
            const uint32_t cp = symbols(row, k);
            if (cp == 0) break;
            // A skipped value is not counted, so padding takes its place.
            if (!is_scalar_value(cp)) continue;
            put_utf8(out, cp);
            ++chars;
        }
    }
    if (width > kMaxSymbolWidth) throw InternalError("sym_width above 65535");
    if (chars < width) {
        out.reserve_more(width - chars);
        out.fill(' ', width - chars);
    }
}

[[noreturn]] void missing(const char* what) {
    throw InternalError(std::string("column code reaches a missing element of ") + what);
}

}  // namespace

void append_atom_block(TextBuffer& out, const View2D<uint32_t>& symbols, uint64_t sym_width,
                       const View2D<double>& floats, const View2D<int64_t>& ints,
                       const View2D<uint8_t>& bools, const std::vector<unsigned char>& codes,
                       NanText nan) {
    const int64_t natoms = symbols.rows;
    using u128 = unsigned __int128;
    // A float takes a space and at least 16 characters, an int a space and at least 8, a bool
    // exactly 3. With sym_width 2 and three floats a line is estimated at 2 + 51 + 2 = 55 bytes.
    const u128 per_line = static_cast<u128>(sym_width) + 17 * static_cast<u128>(floats.cols) +
                          9 * static_cast<u128>(ints.cols) + 3 * static_cast<u128>(bools.cols) + 2;
    const u128 reservation = static_cast<u128>(natoms) * per_line;
    if (reservation > static_cast<u128>(INT64_MAX))
        throw InternalError("atom block size overflows");

    if (natoms == 0) return;
    // A block whose estimated size cannot even be reserved would not fit
    // once written either: fail now (std::bad_alloc) rather than after
    // formatting gigabytes, as a broadcast array claiming 10^12 rows would.
    out.reserve_more(static_cast<std::size_t>(reservation));

    // Room for the longest possible line, reserved once per line so that the
    // fields below write without capacity checks (symbols reserve their own).
    std::size_t line_bound = 1;
    // Starts from 1 for the newline. An int needs at most 20 characters, a sign and 19 digits;
    // symbols add nothing here.
    for (const unsigned char code : codes) {
        line_bound += code == 'f' ? 1 + kMaxFixed8 : code == 'i' ? 1 + 20 : code == 'b' ? 3 : 0;
    }
    for (int64_t a = 0; a < natoms; ++a) {
        int64_t fc = 0, ic = 0, bc = 0;
        out.reserve_more(line_bound);
        for (const unsigned char code : codes) {
            switch (code) {
                case 's':
                    put_symbol(out, symbols, a, sym_width);
                    // The symbol may have used up the room reserved for this line, so it is
                    // secured again for the fields that follow.
                    out.reserve_more(line_bound);
                    break;
                case 'f': {
                    // The row count comes from symbols alone, so both indices are checked before
                    // the element is read.
                    if (a >= floats.rows || fc >= floats.cols) missing("float_mat");
                    out.put(' ');
                    // The field is written directly past the current end, and advance then takes
                    // in its length: 1.5 becomes six spaces and "1.50000000".
                    out.advance(write_float_field(floats(a, fc++), out.end(), nan));
                    break;
                }
                case 'i': {
                    if (a >= ints.rows || ic >= ints.cols) missing("int_mat");
                    char number[24];
                    const std::size_t n = format_int(ints(a, ic++), number);
                    out.put(' ');
                    // Eight is a minimum width: 42 gets six spaces of padding, while a longer
                    // number is written whole.
                    if (n < 8) out.fill(' ', 8 - n);
                    out.put(number, n);
                    break;
                }
                case 'b': {
                    if (a >= bools.rows || bc >= bools.cols) missing("bool_mat");
                    out.put(' ');
                    out.put(' ');
                    out.put(bools(a, bc++) ? 'T' : 'F');
                    break;
                }
                default: break;
            }
        }
        out.put('\n');
    }
}

// Starts from an empty buffer, so a failure discards any partial text.
TextBuffer write_atom_block(const View2D<uint32_t>& symbols, uint64_t sym_width,
                            const View2D<double>& floats, const View2D<int64_t>& ints,
                            const View2D<uint8_t>& bools, const std::vector<unsigned char>& codes,
                            NanText nan) {
    TextBuffer out;
    append_atom_block(out, symbols, sym_width, floats, ints, bools, codes, nan);
    return out;
}

}  // namespace brellix
