#include "comment_line.hpp"

#include "tokens.hpp"

namespace brellix {

namespace {

char closing(char c) {
    switch (c) {
        case '"': return '"';
        case '\'': return '\'';
        case '{': return '}';
        case '[': return ']';
        default: return 0;
    }
}

// The entries of the line, as the character loop splits them: all their
// characters in one arena, each entry a key followed, after its first '=',
// by its value (later '=' of the entry stay in the value, which is how ASE
// joins the parts back).
struct Entry {
    std::size_t start = 0, key_end = 0, end = 0;
    std::size_t part = 0;  // where the part being read (after the last '=') starts
    bool has_value = false;
};

struct Entries {
    std::string chars;
    std::vector<Entry> list;

    bool current_part_empty() const { return list.back().end == list.back().part; }
    void append(const char* p, std::size_t n) {
        chars.append(p, n);
        list.back().end += n;
        if (!list.back().has_value) list.back().key_end += n;
    }
    void new_entry() {
        const std::size_t at = chars.size();
        list.push_back({at, at, at, at, false});
    }
};

bool is_plain(char c) {
    return c != '\\' && c != '=' && !closing(c) && !is_ascii_space(static_cast<unsigned char>(c));
}

// False when the line opens with '=' (ASE fails on it).
bool split_entries(std::string_view line, Entries& entries, bool& unterminated) {
    entries.chars.clear();
    entries.chars.reserve(line.size());
    entries.list.clear();
    entries.new_entry();
    char delimiter = 0;
    const std::size_t n = line.size();
    for (std::size_t k = 0; k < n;) {
        const char c = line[k];
        if (delimiter) {
            // Up to the closing delimiter or a backslash, in one piece.
            std::size_t j = k;
            while (j < n && line[j] != delimiter && line[j] != '\\') ++j;
            entries.append(line.data() + k, j - k);
            k = j;
            if (k == n) break;
            if (line[k] == delimiter) {
                delimiter = 0;
                ++k;
            } else {  // an escape: the next character as it is
                if (k + 1 < n) entries.append(line.data() + k + 1, 1);
                k += 2;
            }
            continue;
        }
        if (c == '\\') {
            if (k + 1 < n) entries.append(line.data() + k + 1, 1);
            k += 2;
        } else if (closing(c)) {
            delimiter = closing(c);
            ++k;
        } else if (is_ascii_space(static_cast<unsigned char>(c))) {
            if (!entries.current_part_empty()) entries.new_entry();
            ++k;
        } else if (c == '=') {
            const Entry& e = entries.list.back();
            if (!e.has_value && e.end == e.start) {  // an empty entry: '=' goes to the one before
                entries.list.pop_back();
                if (entries.list.empty()) return false;
            }
            if (entries.list.back().has_value) {
                entries.append("=", 1);
            } else {
                entries.list.back().has_value = true;
            }
            entries.list.back().part = entries.list.back().end;
            ++k;
        } else {
            std::size_t j = k + 1;
            while (j < n && is_plain(line[j])) ++j;
            entries.append(line.data() + k, j - k);
            k = j;
        }
    }
    unterminated = delimiter != 0;
    return true;
}

bool is_value_separator(char c) {
    return c == ',' || is_ascii_space(static_cast<unsigned char>(c));
}

void value_tokens(std::string_view value, std::vector<std::string_view>& tokens) {
    tokens.clear();
    std::size_t k = 0;
    while (k < value.size()) {
        while (k < value.size() && is_value_separator(value[k])) ++k;
        const std::size_t start = k;
        while (k < value.size() && !is_value_separator(value[k])) ++k;
        if (k > start) tokens.push_back(value.substr(start, k - start));
    }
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
bool type_value(std::string_view key, std::string_view value, InfoValue& out,
                std::vector<std::string_view>& tokens) {
    using Kind = InfoValue::Kind;
    if (is_unprocessed_key(key)) {
        out.kind = Kind::text;
        out.text = value;
        return true;
    }
    value_tokens(value, tokens);
    for (const std::string_view t : tokens)
        if (may_be_grouped_number(t)) return false;

    bool all_ints = true;
    out.ints.resize(tokens.size());
    for (std::size_t k = 0; k < tokens.size() && all_ints; ++k)
        all_ints = parse_int_token(tokens[k], out.ints[k]) == nullptr;
    bool numeric = all_ints;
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
    out.text = value;
    return true;
}

}  // namespace

std::optional<CommentLine> parse_comment_line(std::string_view line) {
    for (const char c : line)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    CommentLine result;
    Entries entries;
    if (!split_entries(strip_ascii_space(line), entries, result.unterminated)) return std::nullopt;
    result.items.resize(entries.list.size());
    std::vector<std::string_view> tokens;
    const std::string_view chars = entries.chars;
    for (std::size_t k = 0; k < entries.list.size(); ++k) {
        const Entry& e = entries.list[k];
        InfoItem& item = result.items[k];
        item.key = chars.substr(e.start, e.key_end - e.start);
        const std::string_view value = e.has_value ? chars.substr(e.key_end, e.end - e.key_end)
                                                   : std::string_view("T");
        if (!type_value(item.key, value, item.value, tokens)) return std::nullopt;
    }
    return result;
}

}  // namespace brellix
