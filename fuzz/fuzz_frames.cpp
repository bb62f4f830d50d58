// Fuzz target: whole extended XYZ text through scan_frames and parse_frames.
//
// The first byte chooses whether the text is a final block; the rest is the
// text. No crash or UB for any bytes; the frames found lie inside the text,
// in order, and parsing them on one thread and on three gives the same
// frames: the same verdicts, info items, columns and atomic numbers.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "frame_columns.hpp"
#include "frame_reader.hpp"
#include "frame_scan.hpp"

using namespace brellix;

namespace {

[[noreturn]] void fail(const char* what) {
    __builtin_printf("differs: %s\n", what);
    __builtin_trap();
}

template <class T>
bool same_buffer(const OwnedBuffer<T>& a, const OwnedBuffer<T>& b, std::size_t n) {
    return n == 0 || std::memcmp(a.data(), b.data(), n * sizeof(T)) == 0;
}

bool same_value(const InfoValue& a, const InfoValue& b) {
    if (a.kind != b.kind || a.text != b.text || a.bools != b.bools || a.ints != b.ints ||
        a.floats.size() != b.floats.size())
        return false;
    return a.floats.empty() ||
           std::memcmp(a.floats.data(), b.floats.data(), a.floats.size() * sizeof(double)) == 0;
}

void compare(const ParsedFrame& a, const ParsedFrame& b) {
    if (a.ok != b.ok) fail("verdict");
    if (!a.ok) return;
    if (a.natoms != b.natoms || a.info.size() != b.info.size() ||
        a.columns.size() != b.columns.size())
        fail("shape");
    for (std::size_t k = 0; k < a.info.size(); ++k)
        if (a.info[k].key != b.info[k].key || !same_value(a.info[k].value, b.info[k].value))
            fail("info");
    const auto n = static_cast<std::size_t>(a.natoms);
    for (std::size_t k = 0; k < a.columns.size(); ++k) {
        const PropertyColumn& x = a.columns[k];
        const PropertyColumn& y = b.columns[k];
        const std::size_t cells = n * static_cast<std::size_t>(x.cols);
        if (x.name != y.name || x.kind != y.kind || x.cols != y.cols || x.strs != y.strs ||
            !same_buffer(x.floats, y.floats, x.kind == brellix::ColumnKind::real ? cells : 0) ||
            !same_buffer(x.ints, y.ints, x.kind == brellix::ColumnKind::integer ? cells : 0) ||
            !same_buffer(x.bools, y.bools, x.kind == brellix::ColumnKind::logical ? cells : 0))
            fail("column");
    }
    if (!same_buffer(a.numbers, b.numbers, n)) fail("numbers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool final = data[0] & 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const FrameScan scan = scan_frames(text, final, 1);
    const auto length = static_cast<int64_t>(text.size());
    if (scan.consumed < 0 || scan.consumed > length) fail("consumed");
    int64_t previous_end = 0, previous_line = 0;
    std::vector<FrameSpan> regular;
    for (const FrameSpan& f : scan.frames) {
        const bool inside = previous_end <= f.start && f.start <= f.comment &&
                            f.comment <= f.atoms && f.atoms <= f.atoms_end &&
                            f.atoms_end <= f.end && f.end <= length && f.line > previous_line;
        if (!inside) fail("span");
        previous_end = f.end;
        previous_line = f.line;
        if (f.kind == FrameSpan::regular && f.natoms <= 4096) regular.push_back(f);
    }
    static const SymbolTable symbols({"X", "H", "He", "C", "N", "O", "Cu", "Og"});
    std::vector<ParsedFrame> one = parse_frames(text, regular, symbols, 1);
    const std::vector<ParsedFrame> three = parse_frames(text, regular, symbols, 3);
    for (std::size_t k = 0; k < one.size(); ++k) compare(one[k], three[k]);
    // the frames as columns: every joined or declined frame accounted for,
    // every group's frames within the joined ones
    const std::size_t parsed = one.size();
    const FrameColumns columns = join_frames(one);
    if (static_cast<std::size_t>(columns.frames) + columns.declined.size() != parsed)
        fail("joined and declined frames");
    for (const InfoColumn& c : columns.info)
        for (std::size_t k = 0; k < c.frames.size(); ++k)
            if (c.frames[k] < 0 || c.frames[k] >= columns.frames) fail("info group frames");
    for (const ArrayColumn& c : columns.arrays)
        for (std::size_t k = 0; k < c.frames.size(); ++k)
            if (c.frames[k] < 0 || c.frames[k] >= columns.frames) fail("array group frames");
    return 0;
}
