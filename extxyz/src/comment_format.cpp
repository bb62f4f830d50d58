/*
 * Writes the comment line of a frame into a TextBuffer: a Lattice entry when the cell is not all
 * zero, then Properties, then the info items in the order given. Keys and text values go through
 * append_escaped, number lists through append_number, and each helper reserves the most it can
 * need before it writes. info_keeps_ends writes nothing; it predicts from the same quoting rule
 * how the info part will start and end.
 */
#include "comment_format.hpp"

#include <charconv>

#include "float_repr.hpp"

namespace brellix {

namespace {

bool needs_quotes(std::string_view text) {
    return text.find_first_of(" \"'{}[]") != std::string_view::npos;
}

// A byte that str.strip() may remove: ASCII whitespace (as Python counts it,
// including the separators 0x1C-0x1F) or part of a non-ASCII character,
// which could be Unicode whitespace.
bool strippable(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F) || c >= 0x80;
}

void append_text(TextBuffer& out, std::string_view text) {
    out.reserve_more(text.size());
    out.put(text.data(), text.size());
}

// kMaxFloatRepr bytes cover each kind, as a 64-bit integer takes at most 20 characters. Numbers
// are formatted straight into the reserved space at out.end(), and advance then counts them in.
void append_number(TextBuffer& out, const InfoNumber& number) {
    out.reserve_more(kMaxFloatRepr);
    switch (number.kind) {
        case InfoNumber::Kind::boolean: out.put(number.integer ? 'T' : 'F'); break;
        case InfoNumber::Kind::integer:
            out.advance(static_cast<std::size_t>(
                std::to_chars(out.end(), out.end() + 24, number.integer).ptr - out.end()));
            break;
        case InfoNumber::Kind::real: out.advance(format_float_repr(number.real, out.end())); break;
    }
}

void append_value(TextBuffer& out, const WrittenValue& value) {
    switch (value.kind) {
        case WrittenValue::Kind::none: break;
        case WrittenValue::Kind::text: append_escaped(out, value.text); break;
        case WrittenValue::Kind::numbers: {
            // Only the spaces between numbers call for quotes.
            const bool quoted = value.numbers.size() > 1;
            out.reserve_more(1);
            if (quoted) out.put('"');
            for (std::size_t k = 0; k < value.numbers.size(); ++k) {
                if (k > 0) {
                    out.reserve_more(1);
                    out.put(' ');
                }
                append_number(out, value.numbers[k]);
            }
            out.reserve_more(1);
            if (quoted) out.put('"');
            break;
        }
    }
}

}  // namespace

void append_escaped(TextBuffer& out, std::string_view text) {
    if (!needs_quotes(text)) {
        append_text(out, text);
        return;
    }
    // The worst case is a text of double quotes only, each gaining a backslash, plus the outer
    // pair: a"b reserves 2 * 3 + 2 = 8 and writes the six characters "a\"b".
    out.reserve_more(2 * text.size() + 2);
    out.put('"');
    for (const char c : text) {
        if (c == '"') out.put('\\');
        out.put(c);
    }
    out.put('"');
}

void append_comment_line(TextBuffer& out, const CommentFields& line) {
    bool has_cell = false;
    // -0.0 equals 0.0, so zeros of either sign give no Lattice, while a single NaN gives one.
    for (const double x : line.cell) has_cell = has_cell || x != 0.0 || x != x;
    if (has_cell) {
        append_text(out, "Lattice=\"");
        for (int k = 0; k < 9; ++k) {
            out.reserve_more(kMaxFloatRepr + 1);
            if (k > 0) out.put(' ');
            out.advance(format_float_repr(line.cell[k], out.end()));
        }
        append_text(out, "\" ");
    }
    append_text(out, "Properties=");
    for (std::size_t k = 0; k < line.properties.size(); ++k) {
        const PropertySpec& p = line.properties[k];
        if (k > 0) append_text(out, ":");
        append_text(out, p.name);
        char field[32] = {':', letter_of(p.kind), ':'};
        // The count goes behind the three characters already set, which leaves 29 bytes; a 64-bit
        // integer needs at most 20.
        const char* end = std::to_chars(field + 3, field + sizeof field, p.ncols).ptr;
        append_text(out, std::string_view(field, static_cast<std::size_t>(end - field)));
    }
    // ASE always writes at least pbc; an empty info part still adds the space.
    append_text(out, " ");
    for (std::size_t k = 0; k < line.info.size(); ++k) {
        const WrittenItem& item = line.info[k];
        if (k > 0) append_text(out, " ");
        append_escaped(out, item.key);
        if (item.value.kind != WrittenValue::Kind::none) {
            append_text(out, "=");
            append_value(out, item.value);
        }
    }
}

// True when the info part, as append_comment_line writes it, neither starts nor ends with a
// strippable byte. The test leans towards false: a last value ending in é ends in a byte above
// 0x7F and fails, although strip() would keep it.
bool info_keeps_ends(const std::vector<WrittenItem>& info) {
    if (info.empty()) return true;
    const WrittenItem& first = info.front();
    if (!needs_quotes(first.key)) {
        if (first.key.empty()) {
            // "=value" starts with '='; a lone empty key writes nothing.
            if (first.value.kind == WrittenValue::Kind::none) return false;
        } else if (strippable(static_cast<unsigned char>(first.key.front()))) {
            return false;
        }
    }
    const WrittenItem& last = info.back();
    switch (last.value.kind) {
        case WrittenValue::Kind::none:
            if (needs_quotes(last.key)) return true;
            // After an empty last key the line ends in a separating space.
            return !last.key.empty() && !strippable(static_cast<unsigned char>(last.key.back()));
        case WrittenValue::Kind::text:
            // Quoted text ends in '"' and an empty value in '=', and neither is stripped.
            if (needs_quotes(last.value.text) || last.value.text.empty()) return true;
            return !strippable(static_cast<unsigned char>(last.value.text.back()));
        case WrittenValue::Kind::numbers: return true;
    }
    return true;
}

}  // namespace brellix
