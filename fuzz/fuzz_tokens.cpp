// Fuzz target: the token rules and parse_atom_lines.
//
// Differential checks: every float token the grammar accepts converts to the
// same bits as the C library's strtod (correctly rounded; inputs are at most 4 KiB,
// so the exponent freeze at 65536 cannot change a result), and strtod reads
// the whole token; every int token converts to the value of a plain 128-bit
// accumulation, and the first failing character decides the reason.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "reader.hpp"
#include "tokens.hpp"

using namespace brellix;

namespace {

[[noreturn]] void fail(const char* what, std::string_view token) {
    std::fprintf(stderr, "%s: [%.*s]\n", what, static_cast<int>(token.size()), token.data());
    std::abort();
}

bool valid_utf8(std::string_view s) {
    for (std::size_t k = 0; k < s.size();) {
        const auto b = static_cast<unsigned char>(s[k]);
        std::size_t len = b < 0x80         ? 1
                          : (b >> 5) == 6  ? 2
                          : (b >> 4) == 14 ? 3
                          : (b >> 3) == 30 ? 4
                                           : 0;
        if (!len || k + len > s.size()) return false;
        uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t m = 1; m < len; ++m) {
            const auto c = static_cast<unsigned char>(s[k + m]);
            if ((c >> 6) != 2) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        k += len;
    }
    return true;
}

void check_float(std::string_view token) {
    double got;
    if (parse_float_token(token, got)) return;
    const std::string copy(token);
    char* end = nullptr;
    const double want = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) fail("strtod did not read the whole token", token);
    uint64_t a, b;
    std::memcpy(&a, &got, 8);
    std::memcpy(&b, &want, 8);
    if (std::isnan(want)) {
        const bool negative = token[0] == '-';
        if (a != (negative ? 0xFFF8000000000000ull : 0x7FF8000000000000ull))
            fail("NaN bits", token);
    } else if (a != b) {
        fail("float value differs from strtod", token);
    }
}

void check_int(std::string_view token) {
    int64_t got = 0;
    const char* reason = parse_int_token(token, got);
    std::size_t k = 0;
    bool negative = false;
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) negative = token[k++] == '-';
    __int128 v = 0;
    const char* want = k == token.size() ? kInvalidDigit : nullptr;
    for (; k < token.size() && !want; ++k) {
        if (token[k] < '0' || token[k] > '9') {
            want = kInvalidDigit;
            break;
        }
        v = v * 10 + (negative ? -(token[k] - '0') : (token[k] - '0'));
        if (v > INT64_MAX) want = kTooLarge;
        if (v < INT64_MIN) want = kTooSmall;
    }
    if ((reason == nullptr) != (want == nullptr)) fail("int acceptance differs", token);
    if (reason && std::strcmp(reason, want) != 0) fail("int reason differs", token);
    if (!reason && got != static_cast<int64_t>(v)) fail("int value differs", token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The whole input as one token (separators make it an impossible token,
    // but the rules must still not misbehave on it), and each line as atom lines.
    check_float(input);
    check_int(input);
    bool flag;
    parse_bool_token(input, flag);
    if (valid_utf8(input)) {
        const std::string q = quote_token(input);
        if (q.size() < 2 || q.front() != '"' || q.back() != '"') fail("quote form", input);
    }

    // First line: the column-type codes; the rest: atom lines.
    const std::size_t nl = input.find('\n');
    if (nl == std::string_view::npos) return 0;
    std::vector<unsigned char> codes(input.begin(), input.begin() + static_cast<long>(nl));
    std::string text;
    std::vector<std::size_t> offsets{0};
    std::size_t pos = nl + 1;
    while (pos <= input.size()) {
        std::size_t next = input.find('\n', pos);
        if (next == std::string_view::npos) next = input.size();
        text.append(input.substr(pos, next - pos));
        offsets.push_back(text.size());
        pos = next + 1;
    }
    if (!valid_utf8(text)) return 0;  // lines come from Python str, always valid UTF-8
    const LineBlock lines{text, offsets.data(), offsets.size() - 1};
    try {
        const ParsedAtomLines out = parse_atom_lines(lines, codes);
        std::size_t s = 0;
        for (unsigned char c : codes) s += c == 's';
        if (out.strs.size() != s) fail("string columns", input);
        for (const auto& column : out.strs)
            if (column.size() != lines.count) fail("string column length", input);
    } catch (const InputError& e) {
        if (std::string_view(e.what()).rfind("row ", 0) != 0) fail("message without row", input);
    }
    return 0;
}
