// Python's repr of a float, as `str(x)` and `f'{x}'` write it.
//
// The shortest digits that read back as x (ties to the closest), written in
// positional form when the decimal exponent e of the first digit is in
// -4 <= e < 16 ("0.0001", "1000000000000000.0", a ".0" ending integral
// values), else in scientific form with a signed exponent of at least two
// digits ("1e-05", "1.5e+16", "5e-324"). "nan" for any NaN, "inf", "-inf",
// and "-0.0" for negative zero.
#pragma once

#include <cstddef>

namespace brellix {

// The longest repr is 24 characters ("-2.2250738585072014e-308").
inline constexpr std::size_t kMaxFloatRepr = 32;

// Writes the repr of x to `out` (kMaxFloatRepr bytes); returns its length.
std::size_t format_float_repr(double x, char* out) noexcept;

}  // namespace brellix
