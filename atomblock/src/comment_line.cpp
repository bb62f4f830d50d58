/*
 * Reads a line of key=value entries the way ASE does and gives each value a type, or gives the
 * whole line up with nullopt when the result must come from Python. parse_comment_line strips the
 * line, split_entries cuts it into entries with quotes and escapes already removed, and type_value
 * then tries integers, floats, booleans and plain text in that order. The order decides the
 * result, because the first kind that fits all tokens of a value wins. One value that cannot be
 * settled here discards the items already built, so a caller gets the full line or nothing.
 */
#include "comment_line.hpp"

#include "tokens.hpp"

namespace brellix {

namespace {

// The entries of the line: each a key followed by the value's parts (the
// text between further '='), as the character loop splits them.
using Entry = std::vector<std::string>;

std::string_view strip(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_ascii_space(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_ascii_space(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Maps an opening quote or bracket to the character that ends it. Zero means that the character
// opens nothing, so the result also serves as a condition.
char closing(char c) {
    switch (c) {
        case '"': return '"';
        case '\'': return '\'';
        case '{': return '}';
        case '[': return ']';
        default: return 0;
    }
}

// False when the line opens with '=' (ASE fails on it).
bool split_entries(std::string_view line, std::vector<Entry>& entries, bool& unterminated) {
    // Starts with one entry holding one empty part. The loop relies on back().back() existing,
    // which is why it returns as soon as removing an entry leaves none.
    entries.assign(1, Entry(1));
    bool escaped = false;
    char delimiter = 0;
    for (const char c : line) {
        // Tested before the delimiter, so an escaped quote inside quotes is kept as text and does
        // not close them. The backslash itself is dropped.
        if (escaped) {
            entries.back().back() += c;
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (delimiter) {
            // Until the matching closer arrives, spaces, '=' and other openers are ordinary text.
            // The delimiters themselves are not stored.
            if (c == delimiter) {
                delimiter = 0;
            } else {
                entries.back().back() += c;
            }
        } else if (closing(c)) {
            delimiter = closing(c);
        } else if (is_ascii_space(static_cast<unsigned char>(c))) {
            // A run of spaces starts only one new entry, since the part it opened is still empty
            // at the next space.
            if (!entries.back().back().empty()) entries.emplace_back(1);
        } else if (c == '=') {
            // An empty entry here comes from spaces before '='. For "a = b" the space after "a"
            // opened it; dropping it lets the '=' attach to "a", and the space after '=' opens
            // nothing, which leaves the parts "a" and "b".
            if (entries.back().size() == 1 && entries.back()[0].empty()) {
                entries.pop_back();
                if (entries.empty()) return false;
            }
            entries.back().emplace_back();
        } else {
            entries.back().back() += c;
        }
    }
    unterminated = delimiter != 0;
    return true;
}

bool is_value_separator(char c) {
    return c == ',' || is_ascii_space(static_cast<unsigned char>(c));
}

// Commas and spaces separate alike and runs of them count once, so "1, 2,,3" gives three tokens.
// The tokens are views into the value and must not outlive it.
std::vector<std::string_view> value_tokens(std::string_view value) {
    std::vector<std::string_view> tokens;
    std::size_t k = 0;
    while (k < value.size()) {
        while (k < value.size() && is_value_separator(value[k])) ++k;
        const std::size_t start = k;
        while (k < value.size() && !is_value_separator(value[k])) ++k;
        if (k > start) tokens.push_back(value.substr(start, k - start));
    }
    return tokens;
}

// Python's int() and float() also take digits grouped by single '_'. Such a
// token is a number for Python only if it is one without its underscores,
// so only those tokens are left to Python.
bool may_be_grouped_number(std::string_view token) {
    if (token.find('_') == std::string_view::npos) return false;
    std::string plain;
    for (const char c : token)
        if (c != '_') plain += c;
    double v = 0;
    return parse_float_token(plain, v) == nullptr;
}

bool bool_word(std::string_view t, uint8_t& out) {
    if (t == "T" || t == "true" || t == "True" || t == "TRUE") {
        out = 1;
        return true;
    }
    if (t == "F" || t == "false" || t == "False" || t == "FALSE") {
        out = 0;
        return true;
    }
    return false;
}

bool is_special_matrix_key(std::string_view key) {
    return key == "Lattice" || key == "virial" || key == "stress";
}

bool is_unprocessed_key(std::string_view key) {
    if (key.size() != 3) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(key[0]) == 'u' && lower(key[1]) == 'i' && lower(key[2]) == 'd';
}

// Types one value; false when the result must be left to Python.
bool type_value(std::string_view key, std::string value, InfoValue& out) {
    using Kind = InfoValue::Kind;
    // These keys skip typing altogether, so a value such as 007 keeps its leading zeros as text.
    if (is_unprocessed_key(key)) {
        out.kind = Kind::text;
        out.text = std::move(value);
        return true;
    }
    const std::vector<std::string_view> tokens = value_tokens(value);
    for (const std::string_view t : tokens)
        if (may_be_grouped_number(t)) return false;

    // With no tokens this stays true, so an empty value becomes an int_array of length zero. The
    // loop stops at the first token that is not an integer.
    bool all_ints = true;
    out.ints.resize(tokens.size());
    for (std::size_t k = 0; k < tokens.size() && all_ints; ++k)
        all_ints = parse_int_token(tokens[k], out.ints[k]) == nullptr;
    bool numeric = all_ints;
    // One non-integer token sends the whole value through the float parser again: "1 2.5" becomes
    // two floats, not a mixture.
    if (!all_ints) {
        out.ints.clear();
        out.floats.resize(tokens.size());
        numeric = true;
        for (std::size_t k = 0; k < tokens.size() && numeric; ++k)
            numeric = parse_float_token(tokens[k], out.floats[k]) == nullptr;
        if (!numeric) out.floats.clear();
    }
    if (is_special_matrix_key(key)) {
        if (!numeric || tokens.size() != 9) return false;  // ASE raises; its message is kept
        // Column order: element (r, c) is token r + 3c.
        if (all_ints) {
            // Nine tokens 1 to 9 give the rows 1 4 7, 2 5 8 and 3 6 9. A second vector is needed
            // because writing in place would overwrite elements not yet read.
            std::vector<int64_t> m(9);
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) m[r * 3 + c] = out.ints[r + 3 * c];
            out.ints = std::move(m);
            out.kind = Kind::int_matrix;
        } else {
            std::vector<double> m(9);
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) m[r * 3 + c] = out.floats[r + 3 * c];
            out.floats = std::move(m);
            out.kind = Kind::float_matrix;
        }
        return true;
    }
    if (numeric) {
        if (all_ints) {
            out.kind = tokens.size() == 1 ? Kind::int_scalar : Kind::int_array;
        } else {
            out.kind = tokens.size() == 1 ? Kind::float_scalar : Kind::float_array;
        }
        return true;
    }
    // Reached only when the value is not numeric. All tokens must be boolean words, so "T F" is a
    // bool_list while "T 1" ends up as text.
    out.bools.resize(tokens.size());
    bool all_bools = true;
    for (std::size_t k = 0; k < tokens.size() && all_bools; ++k)
        all_bools = bool_word(tokens[k], out.bools[k]);
    if (all_bools) {
        out.kind = tokens.size() == 1 ? Kind::boolean : Kind::bool_list;
        return true;
    }
    out.bools.clear();
    if (value.starts_with("_JSON ")) return false;
    out.kind = Kind::text;
    // The tokens view this string, so it may be moved only here, after their last use.
    out.text = std::move(value);
    return true;
}

}  // namespace

std::optional<CommentLine> parse_comment_line(std::string_view line) {
    // Splitting and typing work on single bytes, so any byte outside ASCII leaves the line to
    // Python before other work is done.
    for (const char c : line)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    CommentLine result;
    std::vector<Entry> entries;
    if (!split_entries(strip(line), entries, result.unterminated)) return std::nullopt;
    result.items.reserve(entries.size());
    for (Entry& entry : entries) {
        InfoItem item;
        item.key = std::move(entry[0]);
        // A key without '=' means true: the "T" goes through type_value like a written value and
        // comes out as a boolean.
        std::string value = "T";
        if (entry.size() > 1) {
            value = std::move(entry[1]);
            // Puts back each '=' that split the value, so "a=b=c" gives key "a" and value "b=c".
            for (std::size_t k = 2; k < entry.size(); ++k) {
                value += '=';
                value += entry[k];
            }
        }
        if (!type_value(item.key, std::move(value), item.value)) return std::nullopt;
        // Items keep the order of the line, and a repeated key yields a repeated item.
        result.items.push_back(std::move(item));
    }
    return result;
}

}  // namespace brellix
