#include "tokens.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <system_error>

#include "unicode_tables.hpp"

namespace brellix {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Eight digits at a time: the eight bytes at p read as one 64-bit word,
// character k in bits 8k..8k+7 (little endian, which the masks rely on).
static_assert(std::endian::native == std::endian::little);

constexpr uint64_t every_byte(uint8_t b) { return b * 0x0101010101010101ull; }

uint64_t load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Whether p[0..8) are all ASCII digits. A byte is one of '0'..'9'
// (0x30..0x39) exactly when its high nibble is 3 and its low nibble is at
// most 9; the low nibble is at most 9 exactly when adding 6 to it stays
// below 16, so that nothing reaches the high nibble. Only the low nibbles
// enter the addition, so each byte of the sum is at most 15 + 6 and no carry
// crosses into the next byte: every byte is tested on its own.
bool eight_digits(const char* p) {
    const uint64_t v = load8(p);
    constexpr uint64_t kLow = every_byte(0x0F), kHigh = every_byte(0xF0);
    const uint64_t high_not_3 = (v & kHigh) ^ every_byte(0x30);
    const uint64_t low_above_9 = ((v & kLow) + every_byte(6)) & kHigh;
    return (high_not_3 | low_above_9) == 0;
}

// The value of eight digits (eight_digits(p) holds), combined in halving
// steps, each lane holding a number in base 10 of the digits it covers:
//   8 lanes of 8 bits, one digit each: the low nibble of each character;
//   4 lanes of 16 bits, 0..99:     10 * (digit 2k) + digit 2k+1;
//   2 lanes of 32 bits, 0..9999:   100 * (pair 2k) + pair 2k+1;
//   1 lane of 64 bits:             10000 * (quad 0) + quad 1.
// In each step the earlier (more significant) part is the lower half of a
// lane and the later part the upper half. Both are masked out, the upper one
// after a shift down, before the multiply-add, and every result stays within
// its lane (99 < 2^16, 9999 < 2^32): no lane spills into the next. Step one
// masks the low nibble only, which is the digit (the high nibble is 3).
uint64_t parse_eight_digits_word(uint64_t v) {
    constexpr uint64_t kDigitOfLane16 = 0x000F000F000F000Full;
    constexpr uint64_t kLowHalfOfLane32 = 0x0000FFFF0000FFFFull;
    const uint64_t pairs = (v & kDigitOfLane16) * 10 + ((v >> 8) & kDigitOfLane16);
    const uint64_t quads = (pairs & kLowHalfOfLane32) * 100 + ((pairs >> 16) & kLowHalfOfLane32);
    return (quads & 0xFFFFFFFFull) * 10000 + (quads >> 32);
}

uint64_t parse_eight_digits(const char* p) { return parse_eight_digits_word(load8(p)); }

bool equals_ignore_case(std::string_view s, const char* word) {
    const std::size_t n = std::strlen(word);
    if (s.size() != n) return false;
    for (std::size_t k = 0; k < n; ++k) {
        char c = s[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[k]) return false;
    }
    return true;
}

// Flips the sign bit when `negative` (without a branch: signs are random).
double with_sign(double v, bool negative) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    bits ^= static_cast<uint64_t>(negative) << 63;
    std::memcpy(&v, &bits, 8);
    return v;
}

constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The pieces of a decimal token that passed the grammar.
struct Decimal {
    std::string_view integer, fraction;  // digit runs (either may be empty)
    std::string_view body;               // from the first digit or point to the end
    std::size_t mantissa_len = 0;        // bytes of body before the exponent
    int64_t exponent = 0;                // capped at the first value >= 65536
    bool exponent_negative = false;
    bool exponent_capped = false;  // digits were left out of `exponent`
};

// Exact conversion for the cases the fast path does not take.
double convert_exactly(const Decimal& d) {
    const char* first = d.body.data();
    const char* last = first + d.body.size();
    std::string rewritten;
    if (d.exponent_capped) {
        rewritten.assign(first, d.mantissa_len);
        rewritten += d.exponent_negative ? "e-" : "e";
        rewritten += std::to_string(d.exponent);
        first = rewritten.data();
        last = first + rewritten.size();
    }
    double v = 0.0;
    const auto r = std::from_chars(first, last, v);
    if (r.ec != std::errc::result_out_of_range) return v;
    // Out of range: infinity when the decimal magnitude is at least 1, else
    // zero. Out-of-range values lie far from 1, so the order of magnitude of
    // the first significant digit decides.
    int64_t magnitude;
    const std::size_t int_zeros = std::min(d.integer.find_first_not_of('0'), d.integer.size());
    if (int_zeros < d.integer.size()) {
        magnitude = static_cast<int64_t>(d.integer.size() - int_zeros) - 1;
    } else {
        const std::size_t frac_zeros = d.fraction.find_first_not_of('0');
        magnitude = -static_cast<int64_t>(frac_zeros) - 1;
    }
    magnitude += d.exponent_negative ? -d.exponent : d.exponent;
    return magnitude >= 0 ? __builtin_inf() : 0.0;
}

}  // namespace

namespace {

// Nonzero exactly in the bytes of v that are not ASCII digits (in their
// high nibble; see eight_digits).
uint64_t non_digit_bytes(uint64_t v) {
    constexpr uint64_t kLow = every_byte(0x0F), kHigh = every_byte(0xF0);
    return ((v & kHigh) ^ every_byte(0x30)) | (((v & kLow) + every_byte(6)) & kHigh);
}

// The fixed-point shape of "%.8f" writers without branches on the digits:
// 1 to 7 integer digits, '.', exactly 8 digits. Both parts are read eight
// bytes at a time; the integer digits are moved to the end of their word,
// where the bytes shifted in are zero, which parse_eight_digits reads as
// leading zeros (it takes the low nibble of each byte). The value is the
// same division as in the general loop below. Returns nullptr for any other
// shape, or when fewer than 17 bytes remain (the loop then decides).
const char* short_decimal(const char* p, const char* const end, bool negative, double& out) {
    if (end - p < 17) return nullptr;
    const uint64_t v = load8(p);
    const uint64_t stops = non_digit_bytes(v);
    if (stops == 0) return nullptr;
    const int n = std::countr_zero(stops) / 8;  // integer digits
    if (n == 0 || ((v >> (8 * n)) & 0xFF) != '.') return nullptr;
    const char* const fraction = p + n + 1;
    if (!eight_digits(fraction) || is_digit(fraction[8])) return nullptr;
    const uint64_t w = parse_eight_digits_word(v << (8 * (8 - n))) * 100000000u +
                       parse_eight_digits(fraction);
    out = with_sign(static_cast<double>(w) / 1e8, negative);
    return fraction + 8;
}

// The shape writers produce almost always: [sign] digits [. digits], at most
// 19 digits in all and no exponent, from p up to the first byte that cannot
// continue it. Returns where it stopped, or nullptr when the digits there are
// not of that shape, which the general path then handles.
const char* plain_decimal(const char* p, const char* const end, double& out) {
    const bool negative = p < end && *p == '-';
    p += (p < end && (*p == '-' || *p == '+')) ? 1 : 0;
    if (const char* q = short_decimal(p, end, negative, out)) return q;
    const char* const first = p;
    uint64_t w = 0;
    while (p < end && is_digit(*p)) w = w * 10 + static_cast<uint64_t>(*p++ - '0');
    const auto n_int = p - first;
    if (n_int > 19) return nullptr;
    int64_t n_frac = 0;
    if (p < end && *p == '.') {
        ++p;
        if (end - p >= 8 && n_int <= 11 && eight_digits(p) && (end - p == 8 || !is_digit(p[8]))) {
            w = w * 100000000u + parse_eight_digits(p);
            p += 8;
            n_frac = 8;
        } else {
            const char* const f = p;
            while (p < end && is_digit(*p)) w = w * 10 + static_cast<uint64_t>(*p++ - '0');
            n_frac = p - f;
            if (n_int + n_frac > 19) return nullptr;
        }
    }
    if (n_int + n_frac == 0 || n_frac > 22 || w > (uint64_t{1} << 53)) return nullptr;
    out = with_sign(static_cast<double>(w) / kExactPowers[n_frac], negative);
    return p;
}

bool parse_plain_decimal(std::string_view token, double& out) {
    const char* const end = token.data() + token.size();
    return plain_decimal(token.data(), end, out) == end;
}

}  // namespace

const char* parse_plain_float_prefix(const char* p, const char* end, double& out) {
    return plain_decimal(p, end, out);
}

const char* parse_float_token(std::string_view token, double& out) {
    if (parse_plain_decimal(token, out)) return nullptr;
    std::size_t k = 0;
    bool negative = false;
    if (k < token.size() && (token[k] == '+' || token[k] == '-')) {
        negative = token[k] == '-';
        ++k;
    }
    const std::string_view rest = token.substr(k);
    if (rest.empty()) return kInvalidFloat;
    if (!is_digit(rest[0]) && rest[0] != '.') {
        if (equals_ignore_case(rest, "inf") || equals_ignore_case(rest, "infinity")) {
            out = with_sign(__builtin_inf(), negative);
            return nullptr;
        }
        if (equals_ignore_case(rest, "nan")) {
            const uint64_t bits = 0x7FF8000000000000ull;
            std::memcpy(&out, &bits, 8);
            out = with_sign(out, negative);
            return nullptr;
        }
        return kInvalidFloat;
    }

    // One pass: check the grammar and gather up to 19 significant digits
    // into w for the fast path.
    Decimal d;
    d.body = rest;
    const char* const first = rest.data();
    const char* const last = first + rest.size();
    const char* p = first;
    uint64_t w = 0;
    int significant = 0;
    auto take_digits = [&] {
        const char* begin = p;
        if (w == 0)
            while (p < last && *p == '0') ++p;
        // Eight digits at a time while they fit the 19 significant digits.
        while (last - p >= 8 && significant <= 11 && (w != 0 || *p != '0') && eight_digits(p)) {
            w = w * 100000000u + parse_eight_digits(p);
            significant += 8;
            p += 8;
        }
        for (; p < last && is_digit(*p); ++p) {
            if (w == 0 && *p == '0') continue;
            if (++significant <= 19) w = w * 10 + static_cast<uint64_t>(*p - '0');
        }
        return std::string_view(begin, static_cast<std::size_t>(p - begin));
    };
    d.integer = take_digits();
    if (p < last && *p == '.') {
        ++p;
        d.fraction = take_digits();
    }
    if (d.integer.empty() && d.fraction.empty()) return kInvalidFloat;
    d.mantissa_len = static_cast<std::size_t>(p - first);
    if (p < last && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < last && (*p == '+' || *p == '-')) {
            d.exponent_negative = *p == '-';
            ++p;
        }
        if (p >= last || !is_digit(*p)) return kInvalidFloat;
        for (; p < last && is_digit(*p); ++p) {
            if (d.exponent < 65536) {
                d.exponent = d.exponent * 10 + (*p - '0');
            } else {
                d.exponent_capped = true;
            }
        }
    }
    if (p != last) return kInvalidFloat;

    // Fast path (Clinger's observation, 1990): at most 19 significant digits
    // forming an integer w <= 2^53 and a power of ten that is exact as a
    // double; w * 10^e or w / 10^e is then one correctly rounded operation.
    if (significant <= 19 && !d.exponent_capped) {
        if (w == 0) {
            out = with_sign(0.0, negative);
            return nullptr;
        }
        const int64_t e = (d.exponent_negative ? -d.exponent : d.exponent) -
                          static_cast<int64_t>(d.fraction.size());
        if (w <= (uint64_t{1} << 53) && e >= -22 && e <= 22) {
            const double m = static_cast<double>(w);
            out = with_sign(e >= 0 ? m * kExactPowers[e] : m / kExactPowers[-e], negative);
            return nullptr;
        }
    }
    out = with_sign(convert_exactly(d), negative);
    return nullptr;
}

const char* parse_int_token(std::string_view token, int64_t& out) {
    std::size_t k = 0;
    bool negative = false;
    if (k < token.size() && (token[k] == '+' || token[k] == '-')) {
        negative = token[k] == '-';
        ++k;
    }
    if (k == token.size()) return kInvalidDigit;
    int64_t v = 0;
    for (; k < token.size(); ++k) {
        const char c = token[k];
        if (!is_digit(c)) return kInvalidDigit;
        const int digit = c - '0';
        if (__builtin_mul_overflow(v, 10, &v) ||
            (negative ? __builtin_sub_overflow(v, digit, &v)
                      : __builtin_add_overflow(v, digit, &v))) {
            return negative ? kTooSmall : kTooLarge;
        }
    }
    out = v;
    return nullptr;
}

bool parse_bool_token(std::string_view token, bool& out) {
    static constexpr std::string_view kTrue[] = {"T", "True", "TRUE", "true"};
    static constexpr std::string_view kFalse[] = {"F", "False", "FALSE", "false"};
    for (std::string_view t : kTrue)
        if (token == t) return out = true, true;
    for (std::string_view t : kFalse)
        if (token == t) return out = false, true;
    return false;
}

namespace {

bool in_table(const unicode::CodeRange* first, const unicode::CodeRange* last, uint32_t cp) {
    const auto* it = std::upper_bound(
        first, last, cp, [](uint32_t v, const unicode::CodeRange& r) { return v < r.first; });
    return it != first && cp <= (it - 1)->last;
}

template <std::size_t N>
bool in_table(const unicode::CodeRange (&table)[N], uint32_t cp) {
    return in_table(table, table + N, cp);
}

// Decodes one character of valid UTF-8 at s[k], advancing k.
uint32_t next_code_point(std::string_view s, std::size_t& k) {
    const auto b = static_cast<unsigned char>(s[k]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (k + static_cast<std::size_t>(len) > s.size()) len = 1;  // cannot happen for valid UTF-8
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int m = 1; m < len; ++m) cp = (cp << 6) | (static_cast<unsigned char>(s[k + m]) & 0x3F);
    k += static_cast<std::size_t>(len);
    return cp;
}

}  // namespace

std::string quote_token(std::string_view token) {
    std::string out;
    out.reserve(token.size() + 2);
    out += '"';
    for (std::size_t k = 0; k < token.size();) {
        const std::size_t start = k;
        const uint32_t cp = next_code_point(token, k);
        switch (cp) {
            case 0: out += "\\0"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            default: break;
        }
        if (in_table(unicode::kGraphemeExtend, cp) || in_table(unicode::kNotPrintable, cp)) {
            char hex[16];
            const auto r = std::to_chars(hex, hex + sizeof hex, cp, 16);
            out += "\\u{";
            out.append(hex, r.ptr);
            out += '}';
        } else {
            out.append(token.substr(start, k - start));
        }
    }
    out += '"';
    return out;
}

}  // namespace brellix
