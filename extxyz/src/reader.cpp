/*
 * Turns a block of atom lines into typed columns, one code letter per column saying how to read
 * its token. The codes are counted first, so that each numeric type gets one flat row-major buffer
 * of its final size; a single pass then parses tokens straight into their cells. A short line or
 * an unparsable token ends the whole parse with an InputError naming the zero-based row.
 */
#include "reader.hpp"

#include "errors.hpp"
#include "tokens.hpp"

namespace brellix {

namespace {

std::string row_prefix(std::size_t row) { return "row " + std::to_string(row) + ": "; }

}  // namespace

ParsedAtomLines parse_atom_lines(const LineBlock& lines, const std::vector<unsigned char>& codes) {
    ParsedAtomLines r;
    std::size_t n_str_cols = 0;
    for (unsigned char c : codes) {
        r.n_float_cols += c == 'f';
        r.n_int_cols += c == 'i';
        r.n_bool_cols += c == 'b';
        n_str_cols += c == 's';
    }
    const std::size_t natoms = lines.count;
    // A wrapped product would give a buffer too small for the loop below, so an oversized count
    // throws. Testing cols first avoids a division by zero.
    auto cells = [natoms](std::size_t cols) {
        if (cols != 0 && natoms > SIZE_MAX / cols) throw std::bad_alloc();
        return natoms * cols;
    };
    r.floats = OwnedBuffer<double>(cells(r.n_float_cols), true);
    r.ints = OwnedBuffer<int64_t>(cells(r.n_int_cols), true);
    r.bools = OwnedBuffer<uint8_t>(cells(r.n_bool_cols), true);
    r.strs.resize(n_str_cols);
    for (auto& column : r.strs) column.reserve(natoms);
    // Returning only after the sizing keeps the column counts and the empty string columns right
    // for a block without atoms.
    if (natoms == 0 || codes.empty()) return r;

    double* floats = r.floats.data();
    int64_t* ints = r.ints.data();
    uint8_t* bools = r.bools.data();
    for (std::size_t row = 0; row < natoms; ++row) {
        LineTokens tokens(lines.line(row));
        // One column cursor per type: with codes f, i, f, row 2 stores its second float at
        // floats[2 * 2 + 1] and its int at ints[2 * 1 + 0].
        std::size_t fc = 0, ic = 0, bc = 0, sc = 0;
        for (const unsigned char code : codes) {
            std::string_view token;
            if (!tokens.next(token)) {
                throw InputError(row_prefix(row) + "expected " + std::to_string(codes.size()) +
                                 " tokens, ran out");
            }
            const char* reason = nullptr;
            const char* kind = nullptr;
            switch (code) {
                case 'f':
                    reason = parse_float_token(token, floats[row * r.n_float_cols + fc++]);
                    kind = "float";
                    break;
                case 'i':
                    reason = parse_int_token(token, ints[row * r.n_int_cols + ic++]);
                    kind = "int";
                    break;
                case 'b': {
                    bool value = false;
                    if (!parse_bool_token(token, value)) {
                        throw InputError(row_prefix(row) + "cannot parse " + quote_token(token) +
                                         " as bool");
                    }
                    bools[row * r.n_bool_cols + bc++] = value ? 1 : 0;
                    break;
                }
                case 's': r.strs[sc++].push_back(token); break;
                default: break;
            }
            // The number parsers return null on success, and the other codes leave reason null.
            if (reason) {
                throw InputError(row_prefix(row) + "cannot parse " + quote_token(token) + " as " +
                                 kind + ": " + reason);
            }
        }
    }
    return r;
}

}  // namespace brellix
