#include "number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace brellix {

namespace {

using u128 = unsigned __int128;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes exactly 8 digits of v (< 10^8), with leading zeros.
[[gnu::always_inline]] inline void write8(uint32_t v, char* out) noexcept {
    const uint32_t hi = v / 10000, lo = v % 10000;
    std::memcpy(out + 0, kDigitPairs + 2 * (hi / 100), 2);
    std::memcpy(out + 2, kDigitPairs + 2 * (hi % 100), 2);
    std::memcpy(out + 4, kDigitPairs + 2 * (lo / 100), 2);
    std::memcpy(out + 6, kDigitPairs + 2 * (lo % 100), 2);
}

// Decimal digits of v, no leading zeros ("0" for 0).
std::size_t write_u64(uint64_t v, char* out) noexcept {
    return static_cast<std::size_t>(std::to_chars(out, out + 20, v).ptr - out);
}

// Decimal digits of v < 10^19 from digit pairs.
std::size_t write_small_u64(uint64_t v, char* out) noexcept {
    if (v < 10) {
        *out = static_cast<char>('0' + v);
        return 1;
    }
    if (v < 100) {
        std::memcpy(out, kDigitPairs + 2 * v, 2);
        return 2;
    }
    char tmp[20];
    std::size_t k = 20;
    while (v >= 100) {
        k -= 2;
        std::memcpy(tmp + k, kDigitPairs + 2 * (v % 100), 2);
        v /= 100;
    }
    if (v >= 10) {
        k -= 2;
        std::memcpy(tmp + k, kDigitPairs + 2 * v, 2);
    } else {
        tmp[--k] = static_cast<char>('0' + v);
    }
    std::memcpy(out, tmp + k, 20 - k);
    return 20 - k;
}

std::size_t write_u128(u128 v, char* out) noexcept {
    if (v <= UINT64_MAX) return write_u64(static_cast<uint64_t>(v), out);
    char tmp[40];
    std::size_t n = 0;
    while (v > 0) {
        tmp[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    }
    for (std::size_t k = 0; k < n; ++k) out[k] = tmp[n - 1 - k];
    return n;
}

}  // namespace

std::size_t format_fixed8(double x, char* out, NanText nan) noexcept {
    char* p = out;
    if (const std::size_t n = write_special_or_sign(x, out, p, nan)) return n;
    uint64_t bits;
    std::memcpy(&bits, &x, 8);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t m = bits & ((uint64_t{1} << 52) - 1);
    int e;
    if (biased == 0) {
        e = -1074;
    } else {
        m |= uint64_t{1} << 52;
        e = biased - 1075;
    }
    // |x| = m * 2^e exactly. N = round-half-even(|x| * 10^8) in 128 bits
    // whenever that fits comfortably (|x| < 2^83); beyond, the exact
    // shortest-free fixed formatting of to_chars takes over.
    if (e > 30) {
        const double a = std::fabs(x);
        auto r = std::to_chars(p, out + kMaxFixed8, a, std::chars_format::fixed, 8);
        return static_cast<std::size_t>(r.ptr - out);
    }
    const u128 scaled = static_cast<u128>(m) * 100000000u;  // < 2^80
    const int s = -e;
    if (s >= 17 && s < 64) {
        // The common case (2^-47 <= |x| < 2^36 or so): everything fits in
        // 64-bit halves, and N = scaled >> s is below 2^63.
        const uint64_t hi = static_cast<uint64_t>(scaled >> 64);
        const uint64_t lo = static_cast<uint64_t>(scaled);
        uint64_t n = (hi << (64 - s)) | (lo >> s);
        const uint64_t rest = lo & ((uint64_t{1} << s) - 1);
        const uint64_t half = uint64_t{1} << (s - 1);
        n += (rest > half || (rest == half && (n & 1))) ? 1 : 0;
        p += write_small_u64(n / 100000000u, p);
        *p++ = '.';
        write8(static_cast<uint32_t>(n % 100000000u), p);
        return static_cast<std::size_t>(p - out) + 8;
    }
    u128 n;
    if (e >= 0) {
        n = scaled << e;
    } else if (s >= 90) {
        n = 0;  // below 2^80 / 2^89: less than half a unit of 1e-8
    } else {
        n = scaled >> s;
        const u128 rest = scaled & ((static_cast<u128>(1) << s) - 1);
        const u128 half = static_cast<u128>(1) << (s - 1);
        if (rest > half || (rest == half && (n & 1))) ++n;
    }
    p += write_u128(n / 100000000u, p);
    *p++ = '.';
    write8(static_cast<uint32_t>(n % 100000000u), p);
    return static_cast<std::size_t>(p - out) + 8;
}

std::size_t write_float_field(double x, char* out, NanText nan) noexcept {
    // The text goes after 16 spaces, so that a short one is copied
    // right-justified as one fixed-size block of 16 bytes.
    char padded[16 + kMaxFixed8];
    std::memset(padded, ' ', 16);
    const std::size_t n = format_fixed8(x, padded + 16, nan);
    if (n > 16) {
        std::memcpy(out, padded + 16, n);
        return n;
    }
    std::memcpy(out, padded + n, 16);
    return 16;
}

std::size_t format_int(int64_t v, char* out) noexcept {
    return static_cast<std::size_t>(std::to_chars(out, out + 20, v).ptr - out);
}

}  // namespace brellix
