// Exact number formatting for atom blocks.
//
// format_fixed8 writes x in fixed point with exactly 8 decimals: the digits
// of the exact binary value rounded to the nearest multiple of 1e-8, ties to
// the even last digit; a minus sign whenever the sign bit is set (so -0.0 and
// -1e-10 give "-0.00000000"); "NaN" for any NaN ("nan", ASE's spelling, with
// NanText::lower), "inf" and "-inf"; never an
// exponent, however large the value (up to 319 characters). It returns the
// number of characters written to `out`, which must hold kMaxFixed8 bytes.
//
// format_int writes a signed 64-bit integer in decimal (at most 20 bytes).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace brellix {

inline constexpr std::size_t kMaxFixed8 = 330;

// How a NaN is written: "NaN", or "nan" as Python's '%f' writes it.
enum class NanText { mixed, lower };

std::size_t format_fixed8(double x, char* out, NanText nan = NanText::mixed) noexcept;

// What every float spelling here shares: a NaN as `nan`, an infinity as
// "inf" or "-inf" (returning their length); else a '-' when the sign bit is
// set, returning 0 with `p` past it, where the digits go.
// Inline: it runs before every float of an atom block.
inline std::size_t write_special_or_sign(double x, char* out, char*& p, NanText nan) noexcept {
    p = out;
    if (std::isnan(x)) {
        std::memcpy(out, nan == NanText::lower ? "nan" : "NaN", 3);
        return 3;
    }
    if (std::signbit(x)) *p++ = '-';
    if (std::isinf(x)) {
        std::memcpy(p, "inf", 3);
        return static_cast<std::size_t>(p - out) + 3;
    }
    return 0;
}
std::size_t format_int(int64_t v, char* out) noexcept;

// The float field of an atom line: format_fixed8 right-justified with
// spaces to 16 characters (longer texts whole). `out` needs kMaxFixed8 bytes.
std::size_t write_float_field(double x, char* out, NanText nan = NanText::mixed) noexcept;

}  // namespace brellix
