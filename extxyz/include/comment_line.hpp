// The key=value comment line of extended XYZ frames (plain C++, no Python).
//
// parse_comment_line reads the line the way ASE's key_val_str_to_dict reads
// it, character by character:
//   - whitespace separates entries, '=' separates a key from its value, and
//     a key without '=' has the value "T";
//   - '"', '\'', '{' and '[' open a delimited run that ends at '"', '\'',
//     '}' or ']' respectively, inside which whitespace and '=' are text;
//   - a backslash takes the next character verbatim, everywhere;
//   - further '=' in one entry join the value back with '='.
// A value is then typed from its tokens (runs of characters other than
// whitespace and ','): all integers give an int (one token) or an int array,
// else all floats give a float or a float array, else all of T, F, true,
// false, True, False, TRUE, FALSE give a bool or a list of bools, else the
// value stays text. No token gives an empty int array. The key "uid" (any
// case) keeps its text. Lattice, virial and stress must hold nine numbers:
// a 3x3 matrix, read in column order.
//
// The line is only typed here when the result is certain to be ASE's: a
// line with bytes outside ASCII (Unicode whitespace), a token that is a
// number written with '_' separators, a "_JSON " value, a special 3x3 key
// that does not hold nine numbers, or an '=' that opens the line returns
// nullopt, and the caller hands the line to ASE's parser instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brellix {

struct InfoValue {
    enum class Kind {
        text,
        boolean,
        bool_list,
        int_scalar,
        float_scalar,
        int_array,
        float_array,
        int_matrix,
        float_matrix
    };
    Kind kind = Kind::text;
    std::string text;            // text
    std::vector<uint8_t> bools;  // boolean (one), bool_list
    std::vector<int64_t> ints;   // int_scalar (one), int_array, int_matrix (row-major 3x3)
    std::vector<double> floats;  // float_scalar (one), float_array, float_matrix (row-major)
};

struct InfoItem {
    std::string key;
    InfoValue value;
};

// Whether the closing delimiter of a quoted or bracketed run is missing.
struct CommentLine {
    std::vector<InfoItem> items;  // in the line's order; a repeated key repeats
    bool unterminated = false;    // a quote or bracket left open at the end
};

std::optional<CommentLine> parse_comment_line(std::string_view line);

// Whitespace as Python's str.isspace() sees it among ASCII characters.
constexpr bool is_ascii_space(unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

// s without the ASCII whitespace str.strip() would remove at either end.
constexpr std::string_view strip_ascii_space(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_ascii_space(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_ascii_space(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

}  // namespace brellix
