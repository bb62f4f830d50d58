/*
 * Builds the repr from the shortest scientific digits that std::to_chars gives. They are split
 * into a bare digit string and a decimal exponent, and the exponent alone decides whether they are
 * laid out again in scientific or in positional form.
 */
#include "float_repr.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "number_format.hpp"

namespace brellix {

std::size_t format_float_repr(double x, char* out) noexcept {
    char* p = out;
    if (const std::size_t n = write_special_or_sign(x, out, p, NanText::lower)) return n;
    // The shortest round-trip digits, in the form "d[.ddd]e±XX".
    char sci[kMaxFloatRepr];
    const auto r = std::to_chars(sci, sci + sizeof sci, std::fabs(x),
                                 std::chars_format::scientific);
    const char* const end = r.ptr;
    char digits[20];
    std::size_t n = 0;
    const char* q = sci;
    for (; q < end && *q != 'e'; ++q) {
        if (*q != '.') digits[n++] = *q;
    }
    int exponent = 0;
    // from_chars accepts '-' but not '+', so a '+' is skipped along with the 'e': "1.5e+16" gives
    // 16 and "1e-05" gives -5.
    std::from_chars(q + (q[1] == '+' ? 2 : 1), end, exponent);

    if (exponent < -4 || exponent >= 16) {
        *p++ = digits[0];
        if (n > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, n - 1);
            p += n - 1;
        }
        *p++ = 'e';
        *p++ = exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) *p++ = '0';
        p = std::to_chars(p, p + 4, magnitude).ptr;
        return static_cast<std::size_t>(p - out);
    }
    // Positional: the point goes after `point` digits (0 or fewer: leading zeros).
    const int point = exponent + 1;
    // 0.0001 has the digit 1 and exponent -4, so point is -3: "0.", three zeros, "1".
    if (point <= 0) {
        *p++ = '0';
        *p++ = '.';
        std::memset(p, '0', static_cast<std::size_t>(-point));
        p += -point;
        std::memcpy(p, digits, n);
        p += n;
    } else if (static_cast<std::size_t>(point) >= n) {
        // 1e15 has one digit and point 16, so 15 zeros follow and then ".0". Zero also ends here,
        // as digit 0 with point 1.
        std::memcpy(p, digits, n);
        p += n;
        std::memset(p, '0', static_cast<std::size_t>(point) - n);
        p += static_cast<std::size_t>(point) - n;
        std::memcpy(p, ".0", 2);
        p += 2;
    } else {
        std::memcpy(p, digits, static_cast<std::size_t>(point));
        p += point;
        *p++ = '.';
        std::memcpy(p, digits + point, n - static_cast<std::size_t>(point));
        p += n - static_cast<std::size_t>(point);
    }
    return static_cast<std::size_t>(p - out);
}

}  // namespace brellix
