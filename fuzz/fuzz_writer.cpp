// Fuzz target: write_atom_block on random matrices, strides, widths and codes.
//
// No crash or UB for any layout; a failure is only ever the internal error.
// When every symbol is a non-empty run of printable ASCII without blanks, the
// text reads back through parse_atom_lines with the same codes to the same
// symbols, integers and logicals, and to floats equal to the text's value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "errors.hpp"
#include "fuzz_input.hpp"
#include "number_format.hpp"
#include "reader.hpp"
#include "writer.hpp"

using namespace brellix;

namespace {

// A view of `rows` x `cols` values stored in `store`, with a layout chosen
// by `mode`: row-major, column-major, reversed rows, reversed columns.
template <class T>
View2D<T> layout(std::vector<T>& store, int64_t rows, int64_t cols, uint8_t mode) {
    View2D<T> v;
    v.rows = rows;
    v.cols = cols;
    const int64_t e = sizeof(T);
    const bool column_major = mode & 1;
    v.row_stride = column_major ? e : cols * e;
    v.col_stride = column_major ? rows * e : e;
    v.data = reinterpret_cast<const char*>(store.data());
    if (store.empty()) return v;
    if ((mode & 2) && rows > 0) {
        v.data += (rows - 1) * v.row_stride;
        v.row_stride = -v.row_stride;
    }
    if ((mode & 4) && cols > 0) {
        v.data += (cols - 1) * v.col_stride;
        v.col_stride = -v.col_stride;
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzInput in{data, size};
    const int64_t natoms = in.take<uint8_t>() % 9;
    const int64_t sym_cols = in.take<uint8_t>() % 5;
    const int64_t F = in.take<uint8_t>() % 4, I = in.take<uint8_t>() % 3,
                  B = in.take<uint8_t>() % 3;
    const uint64_t width = in.take<uint8_t>() % 6;
    const uint8_t modes = in.take<uint8_t>();
    const std::size_t ncodes = in.take<uint8_t>() % 10;
    std::vector<unsigned char> codes;
    const char alphabet[] = "sfibxS";
    for (std::size_t k = 0; k < ncodes; ++k) codes.push_back(alphabet[in.take<uint8_t>() % 6]);

    std::vector<uint32_t> sym(static_cast<std::size_t>(natoms * sym_cols));
    for (auto& cp : sym) {
        const uint8_t kind = in.take<uint8_t>();
        cp = kind < 200 ? 'A' + kind % 26 : kind < 230 ? 0 : in.take<uint32_t>();
    }
    std::vector<double> fl(static_cast<std::size_t>(natoms * F));
    for (auto& x : fl) x = in.take<double>();
    std::vector<int64_t> it(static_cast<std::size_t>(natoms * I));
    for (auto& x : it) x = in.take<int64_t>();
    std::vector<uint8_t> bo(static_cast<std::size_t>(natoms * B));
    for (auto& x : bo) x = in.take<uint8_t>();

    const View2D<uint32_t> symbols = layout(sym, natoms, sym_cols, modes & 7);
    const View2D<double> floats = layout(fl, natoms, F, (modes >> 3) & 7);
    const View2D<int64_t> ints = layout(it, natoms, I, (modes >> 6) & 3);
    const View2D<uint8_t> bools = layout(bo, natoms, B, 0);
    std::string text;
    try {
        const TextBuffer out = write_atom_block(symbols, width, floats, ints, bools, codes);
        text.assign(out.data(), out.size());
    } catch (const InternalError&) {
        return 0;
    }

    // Round trip when every symbol is a plain word (or no symbol is written).
    bool plain = true;
    std::vector<std::string> words(static_cast<std::size_t>(natoms));
    const bool readable = sym_cols <= 1 || symbols.col_stride == 4;
    for (int64_t a = 0; a < natoms; ++a) {
        for (int64_t k = 0; readable && k < sym_cols; ++k) {
            const uint32_t cp = symbols(a, k);
            if (cp == 0) break;
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
            if (cp <= 0x20 || cp >= 0x7F) plain = false;
            words[a] += static_cast<char>(cp);
        }
        if (words[a].empty()) plain = false;
    }
    // The writer skips unknown codes while the reader consumes a token for
    // each, and a symbol field has no separator before it (a full-width
    // symbol runs into the field before), so only layouts of the four known
    // codes with the symbol first can round-trip.
    bool has_s = false;
    for (std::size_t k = 0; k < codes.size(); ++k) {
        const unsigned char c = codes[k];
        if (c != 's' && c != 'f' && c != 'i' && c != 'b') return 0;
        if (c == 's' && k != 0) return 0;
        has_s = has_s || c == 's';
    }
    if (has_s && !plain) return 0;

    std::vector<std::size_t> offsets{0};
    std::string joined;
    std::size_t pos = 0;
    for (int64_t a = 0; a < natoms; ++a) {
        const std::size_t next = text.find('\n', pos);
        if (next == std::string::npos) std::abort();
        joined.append(text, pos, next - pos);
        offsets.push_back(joined.size());
        pos = next + 1;
    }
    if (pos != text.size()) std::abort();
    const LineBlock lines{joined, offsets.data(), static_cast<std::size_t>(natoms)};
    ParsedAtomLines r;
    try {
        r = parse_atom_lines(lines, codes);
    } catch (const InputError& e) {
        std::fprintf(stderr, "re-read failed: %s\n", e.what());
        std::abort();
    }
    for (int64_t a = 0; a < natoms; ++a) {
        int64_t fc = 0, ic = 0, bc = 0, sc = 0;
        for (unsigned char c : codes) {
            if (c == 'f') {
                // The value read is the value of the text written.
                char field[kMaxFixed8 + 1];
                field[format_fixed8(floats(a, fc), field)] = '\0';
                const double want = std::strtod(field, nullptr);
                const double y = r.floats[a * r.n_float_cols + fc++];
                if (std::isnan(want) ? !std::isnan(y) : std::memcmp(&want, &y, 8) != 0)
                    std::abort();
            } else if (c == 'i') {
                if (ints(a, ic) != r.ints[a * r.n_int_cols + ic]) std::abort();
                ++ic;
            } else if (c == 'b') {
                if ((bools(a, bc) != 0) != (r.bools[a * r.n_bool_cols + bc] != 0)) std::abort();
                ++bc;
            } else if (c == 's') {
                if (r.strs[sc++][a] != words[a]) std::abort();
            }
        }
    }
    return 0;
}
