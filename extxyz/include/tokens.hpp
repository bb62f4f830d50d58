// The token rules of atom lines (plain C++, no Python). A token is a
// non-empty run of bytes without separators; the number and boolean rules
// look at its bytes, and any byte outside their grammar fails the token.
//
// parse_float_token: [+-]? then "inf" | "infinity" | "nan" (any case), or
//   digits ["." digits] | "." digits, then optionally [eE][+-]?digits.
//   The value is the double nearest to the exact decimal (ties to even),
//   overflowing to infinity and underflowing to subnormals or zero. Exponent
//   digits accumulate only while the exponent is below 65536. "nan" is the
//   quiet NaN 0x7FF8000000000000; a leading '-' flips the sign bit of any
//   result (so "-nan" is 0xFFF8000000000000 and "-0" is -0.0).
// parse_int_token: [+-]? digits, in the signed 64-bit range; the first
//   failing character decides the reason.
// parse_bool_token: exactly T, True, TRUE, true, F, False, FALSE, false.
// quote_token: the token in double quotes, with \0 \t \n \r \\ \" escapes and
//   \u{hex} for Grapheme_Extend and non-printable characters. The whole
//   token is quoted, however long: the caller of the atom-line reader holds
//   the line already. (Layers that read files cut long quotes themselves.)
//
// None of them allocates except quote_token (and parse_float_token for
// tokens whose exponent had to be capped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brellix {

inline constexpr const char* kInvalidFloat = "invalid float literal";
inline constexpr const char* kInvalidDigit = "invalid digit found in string";
inline constexpr const char* kTooLarge = "number too large to fit in target type";
inline constexpr const char* kTooSmall = "number too small to fit in target type";

// Returns nullptr on success, else the reason text.
const char* parse_float_token(std::string_view token, double& out);
const char* parse_int_token(std::string_view token, int64_t& out);
bool parse_bool_token(std::string_view token, bool& out);
// The common float shape, [sign] digits [. digits] with at most 19 digits
// and no exponent, read from p up to the first byte that cannot continue it:
// returns that position, or nullptr when what is there has another shape.
// When the token ends at the returned position, `out` is exactly what
// parse_float_token gives for it; otherwise the caller must use that.
const char* parse_plain_float_prefix(const char* p, const char* end, double& out);
std::string quote_token(std::string_view token);

}  // namespace brellix
