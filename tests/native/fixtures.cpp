// Prints the results of the plain C++ cores on fixed, generated inputs, with
// every double as its bit pattern, so that builds for different platforms
// (native x86-64 and aarch64 under qemu-user) can be compared byte for byte.
// A fused multiply-add or a platform-dependent formatting path shows up here.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cell_list.hpp"
#include "float_repr.hpp"
#include "frame_reader.hpp"
#include "frame_scan.hpp"
#include "reader.hpp"
#include "tokens.hpp"
#include "writer.hpp"

using namespace brellix;

namespace {

// One generator, whose state lives here, supplies the random inputs for the neighbor search, the
// atom-line writer and parser, the token parser and the frame reader. Each fixture function
// carries on from where the one before left the state, so adding, dropping or reordering a draw
// changes the inputs that follow. Nothing is judged here: results go to stdout and main returns 0,
// leaving the comparison to whoever holds two outputs.
uint64_t state = 0x9E3779B97F4A7C15ull;
uint64_t next() {  // splitmix64: the same sequence everywhere
    // Unsigned arithmetic wraps modulo 2^64 by definition, so these steps give the same bits on
    // any compiler.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
double uniform(double lo, double hi) {
    // The top 53 bits fit a double exactly, and scaling by 2^-53 puts them in [0, 1). A draw of
    // 2^63 gives 0.5, the midpoint of the range.
    return lo + (hi - lo) * (static_cast<double>(next() >> 11) * 0x1.0p-53);
}

// Copies the representation, so signed zeros and NaN payloads stay distinguishable in the output.
uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, 8);
    return b;
}

void neighbor_fixtures() {
    for (int system = 0; system < 12; ++system) {
        double cell[9];
        for (int m = 0; m < 3; ++m)
            for (int k = 0; k < 3; ++k)
                cell[3 * m + k] = m == k ? uniform(3, 9) : uniform(-2.5, 2.5);  // one draw each
        // The three low bits of system pick the periodic axes: 0 to 7 cover all eight
        // combinations, and 8 to 11 repeat the first four with other cells and more atoms.
        const Periodic pbc{{(system & 1) != 0, (system & 2) != 0, (system & 4) != 0}};
        const int64_t n = 10 + system * 7;
        std::vector<double> pos(static_cast<std::size_t>(3 * n));
        // The range reaches below zero and past the largest cell diagonal of 9, so atoms outside
        // the cell occur too.
        for (double& x : pos) x = uniform(-3, 12);
        const double cutoff = uniform(1.0, 7.0);
        const View2D<double> c{reinterpret_cast<const char*>(cell), 3, 3, 24, 8};
        const View2D<double> p{reinterpret_cast<const char*>(pos.data()), n, 3, 24, 8};
        // Systems 0, 3, 6 and 9 ask for self pairs; 0, 5 and 10 pass 2 as the last argument
        // instead of 1000000, so both settings are exercised.
        const NeighborListResult r = build_neighbor_list(pbc, c, p, cutoff, system % 3 == 0, false,
                                                         system % 5 ? 1000000 : 2);
        std::printf("system %d: %" PRId64 " pairs\n", system, r.size);
        for (int64_t k = 0; k < r.size; ++k) {
            // D and S are flat arrays with three entries per pair. Pairs are printed in the order
            // returned, so a change of order shows up as well.
            std::printf("%" PRId64 " %" PRId64 " %016" PRIx64 " %016" PRIx64 " %016" PRIx64
                        " %016" PRIx64 " %" PRId64 " %" PRId64 " %" PRId64 "\n",
                        r.i[k], r.j[k], bits(r.d[k]), bits(r.D[3 * k]), bits(r.D[3 * k + 1]),
                        bits(r.D[3 * k + 2]), r.S[3 * k], r.S[3 * k + 1], r.S[3 * k + 2]);
        }
    }
}

void block_fixtures() {
    const int64_t n = 400;
    std::vector<double> floats(static_cast<std::size_t>(3 * n));
    // Every draw in its own statement: argument evaluation order differs
    // between compilers, and the inputs must be the same everywhere.
    for (int64_t k = 0; k < 3 * n; ++k) {
        const uint64_t kind = next() % 4;
        if (kind == 0) {
            floats[k] = uniform(-1e3, 1e3);
        } else if (kind == 1) {
            // Odd multiples of 1/512 have exactly nine decimals ending in 5, so at eight decimals
            // they are true ties: 1/512 = 0.001953125 lies midway between 0.00195312 and
            // 0.00195313. The cast to signed comes before the subtraction so that values can go
            // negative.
            floats[k] = static_cast<double>(static_cast<int64_t>(next() % 2000001) - 1000000) /
                        512.0;
        } else if (kind == 2) {
            const double m = uniform(1, 2);
            const int e = static_cast<int>(next() % 200) - 100;
            floats[k] = std::ldexp(m, e);
        } else {
            // Raw bits can give NaN, infinities, subnormals and huge magnitudes.
            const uint64_t b = next();
            std::memcpy(&floats[k], &b, 8);
        }
    }
    std::vector<int64_t> ints(static_cast<std::size_t>(n));
    for (auto& v : ints) v = static_cast<int64_t>(next());
    std::vector<uint8_t> bools(static_cast<std::size_t>(n));
    // Includes 2, a nonzero byte other than 1.
    for (auto& v : bools) v = static_cast<uint8_t>(next() % 3);
    std::vector<uint32_t> sym(static_cast<std::size_t>(2 * n));
    for (int64_t a = 0; a < n; ++a) {
        sym[2 * a] = 'A' + static_cast<uint32_t>(next() % 26);
        const bool ascii = next() % 2;
        // About half the symbols end in U+00E9, a character outside ASCII.
        sym[2 * a + 1] = ascii ? 'a' + static_cast<uint32_t>(next() % 26) : 0x00E9;
    }
    const View2D<uint32_t> s{reinterpret_cast<const char*>(sym.data()), n, 2, 8, 4};
    const View2D<double> f{reinterpret_cast<const char*>(floats.data()), n, 3, 24, 8};
    const View2D<int64_t> i{reinterpret_cast<const char*>(ints.data()), n, 1, 8, 8};
    const View2D<uint8_t> b{reinterpret_cast<const char*>(bools.data()), n, 1, 1, 1};
    const std::vector<unsigned char> codes{'s', 'f', 'f', 'f', 'i', 'b'};
    const TextBuffer text = write_atom_block(s, 2, f, i, b, codes);
    std::fwrite(text.data(), 1, text.size(), stdout);

    // Strips the newlines and records the boundaries: line k spans offsets[k] to offsets[k + 1],
    // so there is one more offset than lines. "ab\ncde\n" becomes "abcde" with 0, 2, 5. The loop
    // relies on a newline after the last line as well; without it npos + 1 would wrap to 0 and
    // start over.
    std::vector<std::size_t> offsets{0};
    std::string joined;
    const std::string all(text.data(), text.size());
    for (std::size_t pos = 0; pos < all.size();) {
        const std::size_t nl = all.find('\n', pos);
        joined.append(all, pos, nl - pos);
        offsets.push_back(joined.size());
        pos = nl + 1;
    }
    const ParsedAtomLines back = parse_atom_lines({joined, offsets.data(), offsets.size() - 1},
                                                  codes);
    // These are the values after rounding to the written decimals, so they need not equal the
    // inputs.
    for (int64_t k = 0; k < 3 * n; ++k) std::printf("%016" PRIx64 "\n", bits(back.floats[k]));
}

void token_fixtures() {
    // 2.4703282292062328e-324 lies just above half the smallest subnormal and its neighbor ending
    // in 7 just below, so they round to that subnormal and to zero. 1.7976931348623158e308 still
    // rounds down to the largest finite double.
    const char* tokens[] = {"0.1",
                            "-0",
                            "1e309",
                            "2.4703282292062328e-324",
                            "2.4703282292062327e-324",
                            "123456789012345678901234567890e-40",
                            "-nan",
                            "INFINITY",
                            ".5e-3",
                            "9007199254740993",
                            "1.7976931348623157e308",
                            "1.7976931348623158e308",
                            "4.9406564584124654e-324",
                            "0.30000000000000004441",
                            "1e-400",
                            "x"};
    for (const char* t : tokens) {
        double v = 0;
        const char* reason = parse_float_token(t, v);
        std::printf("%s -> %s %016" PRIx64 "\n", t, reason ? reason : "ok", bits(v));
    }
    // Up to 11 digits before the point and 20 after exceed what 64 bits can hold, and exponents
    // from -320 to 319 reach both subnormals and overflow. The longest token has 37 characters,
    // well within buf.
    for (int k = 0; k < 2000; ++k) {
        char buf[64];
        const uint64_t whole = next() % 100000000000ull;
        const uint64_t fraction = next();
        const int exponent = static_cast<int>(next() % 640) - 320;
        std::snprintf(buf, sizeof buf, "%" PRIu64 ".%" PRIu64 "e%d", whole, fraction, exponent);
        double v = 0;
        parse_float_token(buf, v);
        std::printf("%016" PRIx64 "\n", bits(v));
    }
    // The input mixes a quote, a backslash, a control byte, a no-break space and a combining
    // accent.
    std::printf("%s\n", quote_token("a\"b\\c\x01\xc2\xa0\xcc\x81").c_str());
}

// Whole frames: random numbers in the comment line (17 significant digits,
// as Python writes them) and in the atom lines, read back by the frame
// reader; and the same numbers as Python's repr.
void frame_fixtures() {
    std::string text;
    char buf[64];
    for (int frame = 0; frame < 6; ++frame) {
        text += "3\nLattice=\"";
        for (int k = 0; k < 9; ++k) {
            std::snprintf(buf, sizeof buf, "%s%.17g", k ? " " : "", uniform(-20, 20));
            text += buf;
        }
        constexpr double kScale[] = {1e-9, 1e-6, 1e-3, 1.0, 1e3, 1e6};  // not pow: libm may differ
        // kScale needs one entry per frame; raising the frame count means extending it.
        std::snprintf(buf, sizeof buf, "%.17g", uniform(-1e3, 1e3) * kScale[frame]);
        text += std::string("\" Properties=species:S:1:pos:R:3:q:I:1 energy=") + buf + "\n";
        for (int atom = 0; atom < 3; ++atom) {
            // one draw per statement: the order of arguments is unspecified
            const double x = uniform(-100, 100);
            const double y = uniform(-1, 1);
            const double z = uniform(-1e5, 1e5);
            const int q = static_cast<int>(next() % 1000);
            // The fields must follow the Properties string above: species, three reals, one
            // integer. z is written with an exponent so that both notations are read back.
            std::snprintf(buf, sizeof buf, "Cu %.8f %.8f %.8e %d\n", x, y, z, q);
            text += buf;
        }
    }
    const FrameScan scan = scan_frames(text, true, 1);
    const SymbolTable symbols({"X", "H", "Cu"});
    for (const ParsedFrame& f : parse_frames(text, scan.frames, symbols, 2)) {
        std::printf("frame ok=%d natoms=%" PRId64 "\n", f.ok, f.natoms);
        for (const InfoItem& item : f.info)
            for (const double v : item.value.floats) std::printf("%016" PRIx64 "\n", bits(v));
        // Only real columns are printed, so q is left out and pos gives 3 * 3 = 9 values per
        // frame.
        for (const PropertyColumn& c : f.columns)
            for (int64_t k = 0; c.kind == ColumnKind::real && k < f.natoms * c.cols; ++k)
                std::printf("%016" PRIx64 "\n", bits(c.floats[k]));
    }
    for (int k = 0; k < 200; ++k) {
        // The powers lie on both sides of 1e-4 and 1e16, where Python's repr changes between plain
        // and exponent notation.
        constexpr double kPowers[] = {1e-20, 1e-15, 1e-10, 1e-5, 1e-4, 1e-1, 1.0,
                                      1e5,   1e10,  1e15,  1e16, 1e20, 1e300};
        const double mantissa = uniform(-1, 1);
        const double v = mantissa * kPowers[next() % (sizeof kPowers / sizeof kPowers[0])];
        // The returned length bounds the print, so no terminating zero in buf is relied on.
        const std::size_t n = format_float_repr(v, buf);
        std::printf("%.*s\n", static_cast<int>(n), buf);
    }
}

}  // namespace

int main() {
    neighbor_fixtures();
    block_fixtures();
    token_fixtures();
    frame_fixtures();
    return 0;
}
