/*
 * Joins parsed frames into shared columns, in two passes over the frames. The first pass declines
 * frames the columns cannot hold, sorts each info item and property column into a group of equal
 * name and form, and adds up the sizes. The buffers are then allocated once, and the second pass
 * copies each frame's values behind those of the frames before it. Both passes walk a frame
 * through kept_items and kept_columns, so the k-th id in a frame's layout belongs to its k-th item
 * or column; the two must keep the same order.
 */
#include "frame_columns.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>

namespace brellix {

namespace {

using Kind = InfoValue::Kind;

bool is_int(Kind k) {
    return k == Kind::int_scalar || k == Kind::int_array || k == Kind::int_matrix;
}
bool is_float(Kind k) {
    return k == Kind::float_scalar || k == Kind::float_array || k == Kind::float_matrix;
}
bool is_bool(Kind k) { return k == Kind::boolean || k == Kind::bool_list; }

// Number of values a frame contributes. Text counts as 1 whatever its length, so texts of
// different lengths share one group and only its text_width grows.
int64_t width_of(const InfoValue& v) {
    if (is_int(v.kind)) return static_cast<int64_t>(v.ints.size());
    if (is_float(v.kind)) return static_cast<int64_t>(v.floats.size());
    if (is_bool(v.kind)) return static_cast<int64_t>(v.bools.size());
    return 1;
}

// Lattice and pbc are delivered through out.cell and out.pbc, so they would otherwise appear
// twice.
bool skipped_key(const std::string& key) {
    return key == "Properties" || key == "Lattice" || key == "pbc";
}

// Code points of UTF-8 text, or -1 where it is not valid UTF-8.
int64_t code_points(std::string_view s) {
    int64_t n = 0;
    for (std::size_t k = 0; k < s.size();) {
        const auto c = static_cast<unsigned char>(s[k]);
        // The top bits of the first byte give the length: 110 means 2 bytes, 1110 means 3 and
        // 11110 means 4. A continuation byte in first place gives 0 and is refused.
        const std::size_t len = c < 0x80         ? 1
                                : (c >> 5) == 6  ? 2
                                : (c >> 4) == 14 ? 3
                                : (c >> 3) == 30 ? 4
                                                 : 0;
        if (len == 0 || k + len > s.size()) return -1;
        for (std::size_t m = 1; m < len; ++m)
            if ((static_cast<unsigned char>(s[k + m]) >> 6) != 2) return -1;
        k += len;
        ++n;
    }
    return n;
}

// Writes the code points of valid UTF-8 text to out (0-padded to width).
void write_code_points(std::string_view s, uint32_t* out, int64_t width) {
    int64_t n = 0;
    for (std::size_t k = 0; k < s.size();) {
        const auto c = static_cast<unsigned char>(s[k]);
        uint32_t cp;
        std::size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c >> 5) == 6) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c >> 4) == 14) {
            cp = c & 0x0F;
            len = 3;
        } else {
            cp = c & 0x07;
            len = 4;
        }
        // Each further byte adds six bits: for é, the bytes C3 A9, cp starts as 0x03 and becomes
        // (0x03 << 6) | 0x29 = 0xE9.
        for (std::size_t m = 1; m < len; ++m)
            cp = (cp << 6) | (static_cast<unsigned char>(s[k + m]) & 0x3F);
        // n is not checked against width, so width must be at least code_points(s). The callers
        // pass the group's text_width, the maximum found in the first pass.
        out[n++] = cp;
        k += len;
    }
    for (; n < width; ++n) out[n] = 0;
}

// The info items a frame keeps (the last of a repeated key), in order of
// first appearance.
std::vector<const InfoItem*> kept_items(const ParsedFrame& f) {
    // The pointers refer into f.info and last only as long as it is unchanged. Items a=1 b=2 a=3
    // give a=3, b=2: the later value takes the earlier place.
    std::vector<const InfoItem*> items;
    for (const InfoItem& item : f.info) {
        if (skipped_key(item.key)) continue;
        auto same = std::find_if(items.begin(), items.end(),
                                 [&](const InfoItem* k) { return k->key == item.key; });
        if (same == items.end()) items.push_back(&item);
        else *same = &item;
    }
    return items;
}

// The last match wins, the same rule as in kept_items; null when the key is absent.
const InfoItem* find_item(const ParsedFrame& f, const char* key) {
    const InfoItem* found = nullptr;
    for (const InfoItem& item : f.info)
        if (item.key == key) found = &item;
    return found;
}

// The property columns of a frame other than species and pos.
std::vector<const PropertyColumn*> kept_columns(const ParsedFrame& f) {
    std::vector<const PropertyColumn*> out;
    for (const PropertyColumn& c : f.columns)
        if (!c.species && c.name != "pos") out.push_back(&c);
    return out;
}

// Must select the same columns in the same order as the const overload: the first pass of
// join_frames stores group ids in that one's order, and the second reads them back in this one's.
std::vector<PropertyColumn*> kept_columns(ParsedFrame& f) {
    std::vector<PropertyColumn*> out;
    for (PropertyColumn& c : f.columns)
        if (!c.species && c.name != "pos") out.push_back(&c);
    return out;
}

// Whether the columns can hold frame f exactly (else the line reader reads
// it and gives the frame or its error).
bool joinable(const ParsedFrame& f) {
    if (!f.ok) return false;
    // The fill loop reads pbc from bools only, at index 0 or at 0 to 2, so other forms are
    // declined here, for example the integers 1 1 1.
    if (const InfoItem* pbc = find_item(f, "pbc")) {
        const bool one = pbc->value.kind == Kind::boolean;
        const bool three = pbc->value.kind == Kind::bool_list && pbc->value.bools.size() == 3;
        if (!one && !three) return false;
    }
    for (const PropertyColumn* c : kept_columns(f))
        if (c->kind == ColumnKind::text)
            for (std::string_view s : c->strs)
                if (code_points(s) < 0) return false;
    for (const InfoItem* item : kept_items(f))
        if (item->value.kind == Kind::text && code_points(item->value.text) < 0) return false;
    return true;
}

// One future InfoColumn. count is the number of values and so of rows to allocate; text_width is
// the longest text in code points.
struct InfoPlan {
    std::string key;
    Kind kind;
    int64_t width;
    int64_t count = 0, text_width = 0;
};

// One future ArrayColumn. count is the number of entries from frames, while rows adds up the atoms
// of those frames.
struct ArrayPlan {
    std::string name;
    ColumnKind kind;
    int64_t cols;
    int64_t count = 0, rows = 0, text_width = 0;
};

// The group of (name, form) among `plans`, added when new.
template <class Plan, class Same, class Make>
int32_t group_of(std::unordered_map<std::string, std::vector<int32_t>>& index,
                 std::vector<Plan>& plans, const std::string& name, Same same, Make make) {
    // One name can own several groups: energy=1 in one frame and energy=1.5 in another make an
    // integer and a float group. The id is the position in `plans`, and later the position of the
    // finished column in `out`.
    std::vector<int32_t>& ids = index[name];
    for (int32_t id : ids)
        if (same(plans[static_cast<std::size_t>(id)])) return id;
    const auto id = static_cast<int32_t>(plans.size());
    plans.push_back(make());
    ids.push_back(id);
    return id;
}

}  // namespace

// Consumes the frames it joins: each is reset once its values are stored. Declined frames stay
// untouched, with their indices in out.declined for the caller to handle.
FrameColumns join_frames(std::vector<ParsedFrame>& frames) {
    FrameColumns out;
    std::vector<InfoPlan> info_plans;
    std::vector<ArrayPlan> array_plans;
    std::unordered_map<std::string, std::vector<int32_t>> info_index, array_index;
    // Maps the info and array ids of a frame to a position in out.layouts, so frames with the same
    // groups in the same order share one layout. An ordered map works here because vectors compare
    // but have no standard hash.
    std::map<std::pair<std::vector<int32_t>, std::vector<int32_t>>, int32_t> layout_ids;
    std::vector<int32_t> frame_layout;
    std::vector<std::size_t> joined;
    int64_t N = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const ParsedFrame& f = frames[i];
        if (!joinable(f)) {
            out.declined.push_back(static_cast<int64_t>(i));
            continue;
        }
        ColumnLayout layout;
        for (const InfoItem* item : kept_items(f)) {
            const InfoValue& v = item->value;
            const int64_t width = width_of(v);
            const int32_t id = group_of(info_index, info_plans, item->key, [&](const InfoPlan& p) {
                return p.kind == v.kind && p.width == width;
            }, [&] { return InfoPlan{item->key, v.kind, width}; });
            InfoPlan& plan = info_plans[static_cast<std::size_t>(id)];
            ++plan.count;
            if (v.kind == Kind::text)
                plan.text_width = std::max(plan.text_width, code_points(v.text));
            layout.info.push_back(id);
        }
        for (const PropertyColumn* c : kept_columns(f)) {
            const int32_t id = group_of(array_index, array_plans, c->name, [&](const ArrayPlan& p) {
                return p.kind == c->kind && p.cols == c->cols;
            }, [&] { return ArrayPlan{c->name, c->kind, c->cols}; });
            ArrayPlan& plan = array_plans[static_cast<std::size_t>(id)];
            ++plan.count;
            plan.rows += f.natoms;
            if (c->kind == ColumnKind::text)
                for (std::string_view s : c->strs)
                    plan.text_width = std::max(plan.text_width, code_points(s));
            layout.arrays.push_back(id);
        }
        // The key holds copies of the id lists, so `layout` is still whole when it is moved into
        // out.layouts below. The proposed id is the size before that push, which is the index the
        // new layout gets.
        auto [at, added] = layout_ids.emplace(std::make_pair(layout.info, layout.arrays),
                                              static_cast<int32_t>(out.layouts.size()));
        if (added) out.layouts.push_back(std::move(layout));
        frame_layout.push_back(at->second);
        // Indices stored in the columns count joined frames only: when frame 1 of 0, 1, 2 is
        // declined, frame 2 becomes number 1.
        joined.push_back(i);
        N += f.natoms;
    }
    const int64_t F = static_cast<int64_t>(joined.size());
    out.frames = F;
    out.atoms = N;
    const auto n = static_cast<std::size_t>(N), nf = static_cast<std::size_t>(F);
    // A lone frame's numbers, positions and numeric properties are its parsed
    // buffers, taken over rather than copied: a large frame then costs its
    // arrays once, not twice.
    const bool take_over = nf == 1;
    out.natoms = OwnedBuffer<int64_t>(nf);
    // A frame without a Lattice writes nothing here later, so its nine values stay as this
    // constructor leaves them.
    out.cell = OwnedBuffer<double>(9 * nf, true);
    out.pbc = OwnedBuffer<uint8_t>(3 * nf);
    if (!take_over) {
        out.numbers = OwnedBuffer<int64_t>(n);
        out.positions = OwnedBuffer<double>(3 * n);
    }
    out.layout = OwnedBuffer<int32_t>(nf);
    // With no joined frame the vector's data() may be null, which memcpy does not allow even for
    // zero bytes.
    if (nf) std::memcpy(out.layout.data(), frame_layout.data(), 4 * nf);
    for (const InfoPlan& p : info_plans) {
        InfoColumn c;
        c.key = p.key;
        c.kind = p.kind;
        c.width = p.width;
        const auto count = static_cast<std::size_t>(p.count);
        const std::size_t cells = count * static_cast<std::size_t>(p.width);
        c.frames = OwnedBuffer<int64_t>(count);
        if (is_int(p.kind)) c.ints = OwnedBuffer<int64_t>(cells);
        if (is_float(p.kind)) c.floats = OwnedBuffer<double>(cells);
        if (is_bool(p.kind)) c.bools = OwnedBuffer<uint8_t>(cells);
        if (p.kind == Kind::text) {
            // A group of empty texts still gets one code point per value, which write_code_points
            // sets to 0.
            c.text_width = std::max<int64_t>(p.text_width, 1);
            c.text = OwnedBuffer<uint32_t>(count * static_cast<std::size_t>(c.text_width));
        }
        out.info.push_back(std::move(c));
    }
    for (const ArrayPlan& p : array_plans) {
        ArrayColumn c;
        c.name = p.name;
        c.kind = p.kind;
        c.cols = p.cols;
        c.rows = p.rows;
        c.frames = OwnedBuffer<int64_t>(static_cast<std::size_t>(p.count));
        const std::size_t cells = static_cast<std::size_t>(p.rows) *
                                  static_cast<std::size_t>(p.cols);
        // With take_over the numeric buffers stay unallocated, since the parsed ones are moved in
        // below. Text is allocated either way because it has to be converted from UTF-8.
        if (p.kind == ColumnKind::real && !take_over) c.floats = OwnedBuffer<double>(cells);
        if (p.kind == ColumnKind::integer && !take_over) c.ints = OwnedBuffer<int32_t>(cells);
        if (p.kind == ColumnKind::logical && !take_over) c.bools = OwnedBuffer<uint8_t>(cells);
        if (p.kind == ColumnKind::text) {
            c.text_width = std::max<int64_t>(p.text_width, 1);
            c.text = OwnedBuffer<uint32_t>(cells * static_cast<std::size_t>(c.text_width));
        }
        out.arrays.push_back(std::move(c));
    }

    // Write positions per group: the next info row, the next entry of an array column's frames,
    // and its next atom row. They differ between groups, because a group skips the frames that
    // lack it.
    std::vector<std::size_t> info_filled(out.info.size(), 0), array_filled(out.arrays.size(), 0),
        array_rows(out.arrays.size(), 0);
    std::size_t atom = 0;
    for (std::size_t fi = 0; fi < nf; ++fi) {
        ParsedFrame& f = frames[joined[fi]];
        const auto na = static_cast<std::size_t>(f.natoms);
        out.natoms[fi] = f.natoms;
        const InfoItem* lattice = find_item(f, "Lattice");
        const InfoItem* pbc = find_item(f, "pbc");
        if (lattice) {
            const InfoValue& v = lattice->value;
            // type_value stores a Lattice transposed, with element (r, c) taken from token r + 3c.
            // Swapping the indices again restores the order of the line, so row 0 of the cell is
            // tokens 0, 1 and 2.
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    out.cell[9 * fi + 3 * r + c] = v.kind == Kind::int_matrix
                                                       ? static_cast<double>(v.ints[c * 3 + r])
                                                       : v.floats[c * 3 + r];
        }
        // Without a pbc item, a frame is periodic in all three directions if it has a Lattice and
        // in none otherwise. A single boolean applies to all three.
        for (int k = 0; k < 3; ++k) {
            uint8_t p = lattice != nullptr;
            if (pbc) p = pbc->value.bools[pbc->value.kind == Kind::boolean ? 0 : k];
            out.pbc[3 * fi + k] = p;
        }
        if (take_over) out.numbers = std::move(f.numbers);
        else if (na) std::memcpy(out.numbers.data() + atom, f.numbers.data(), 8 * na);
        for (PropertyColumn& c : f.columns) {
            if (c.name != "pos" || c.species) continue;
            if (take_over) out.positions = std::move(c.floats);
            else if (na) std::memcpy(out.positions.data() + 3 * atom, c.floats.data(), 24 * na);
        }
        const ColumnLayout& layout = out.layouts[static_cast<std::size_t>(out.layout[fi])];
        const auto columns = kept_columns(f);
        for (std::size_t k = 0; k < columns.size(); ++k) {
            const auto id = static_cast<std::size_t>(layout.arrays[k]);
            PropertyColumn& src = *columns[k];
            ArrayColumn& dst = out.arrays[id];
            dst.frames[array_filled[id]++] = static_cast<int64_t>(fi);
            const std::size_t cells = na * static_cast<std::size_t>(dst.cols);
            // Offset in cells, not atoms: with 3 columns, a frame following one of 2 atoms starts
            // at 2 * 3 = 6.
            const std::size_t at = array_rows[id] * static_cast<std::size_t>(dst.cols);
            array_rows[id] += na;
            if (take_over && dst.kind == ColumnKind::real) dst.floats = std::move(src.floats);
            if (take_over && dst.kind == ColumnKind::integer) dst.ints = std::move(src.ints);
            if (take_over && dst.kind == ColumnKind::logical) dst.bools = std::move(src.bools);
            // Comes after the moves, so a lone frame without atoms hands over its buffers too.
            // Text passes on to the conversion below even with take_over.
            if (cells == 0 || (take_over && dst.kind != ColumnKind::text)) continue;
            if (dst.kind == ColumnKind::real)
                std::memcpy(dst.floats.data() + at, src.floats.data(), 8 * cells);
            if (dst.kind == ColumnKind::integer)
                std::memcpy(dst.ints.data() + at, src.ints.data(), 4 * cells);
            if (dst.kind == ColumnKind::logical)
                std::memcpy(dst.bools.data() + at, src.bools.data(), cells);
            if (dst.kind == ColumnKind::text) {
                for (std::size_t t = 0; t < cells; ++t) {
                    write_code_points(
                        src.strs[t],
                        dst.text.data() + (at + t) * static_cast<std::size_t>(dst.text_width),
                        dst.text_width);
                }
            }
        }
        const auto items = kept_items(f);
        for (std::size_t k = 0; k < items.size(); ++k) {
            const auto id = static_cast<std::size_t>(layout.info[k]);
            InfoColumn& c = out.info[id];
            const InfoValue& v = items[k]->value;
            // The group was matched on width, so each numeric or boolean value fills exactly w
            // cells from row * w on.
            const std::size_t row = info_filled[id]++;
            c.frames[row] = static_cast<int64_t>(fi);
            const std::size_t w = static_cast<std::size_t>(c.width);
            if (is_int(c.kind)) std::copy(v.ints.begin(), v.ints.end(), c.ints.data() + row * w);
            if (is_float(c.kind))
                std::copy(v.floats.begin(), v.floats.end(), c.floats.data() + row * w);
            if (is_bool(c.kind))
                std::copy(v.bools.begin(), v.bools.end(), c.bools.data() + row * w);
            if (c.kind == Kind::text)
                write_code_points(v.text,
                                  c.text.data() + row * static_cast<std::size_t>(c.text_width),
                                  c.text_width);
        }
        atom += na;
        // Has to come last, as `items` and `columns` point into f and dangle from here on.
        f = ParsedFrame{};  // frees its buffers early
    }
    return out;
}

}  // namespace brellix
