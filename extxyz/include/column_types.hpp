// The property column types of extended XYZ files (plain C++, no Python):
// one enum and one table, read by the frame reader, the columns builder, the
// frame writer and the binding. A new column type is a row here (and in the
// Python mirror, brellix's column-type table) and a case where each of
// those stores its values.
#pragma once

#include <cstdint>
#include <optional>

namespace brellix {

enum class ColumnKind : uint8_t { real, integer, logical, text };

struct ColumnType {
    ColumnKind kind;
    char letter;       // in a Properties string
    char code;         // the atom-line reader's token code (reader.hpp)
    const char* name;  // for messages and the Python side
    int written;       // bytes a written value takes at most, with its separator
                       // (text: per code point, plus 2)
};

inline constexpr ColumnType kColumnTypes[] = {
    {ColumnKind::real, 'R', 'f', "real", 17},
    {ColumnKind::integer, 'I', 'i', "integer", 9},
    {ColumnKind::logical, 'L', 'b', "logical", 3},
    {ColumnKind::text, 'S', 's', "text", 4},
};

constexpr const ColumnType& column_type(ColumnKind kind) {
    return kColumnTypes[static_cast<uint8_t>(kind)];
}

constexpr char letter_of(ColumnKind kind) { return column_type(kind).letter; }

// The kind of a Properties letter, or none for a letter of no column type.
constexpr std::optional<ColumnKind> kind_of_letter(char letter) {
    for (const ColumnType& t : kColumnTypes)
        if (t.letter == letter) return t.kind;
    return std::nullopt;
}

}  // namespace brellix
