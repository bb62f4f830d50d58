#include "frame_columns.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <string_view>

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

int64_t width_of(const InfoValue& v) {
    if (is_int(v.kind)) return static_cast<int64_t>(v.ints.size());
    if (is_float(v.kind)) return static_cast<int64_t>(v.floats.size());
    if (is_bool(v.kind)) return static_cast<int64_t>(v.bools.size());
    return 1;
}

bool skipped_key(const std::string& key) {
    return key == "Properties" || key == "Lattice" || key == "pbc";
}

// Code points of UTF-8 text, or -1 where it is not valid UTF-8.
int64_t code_points(std::string_view s) {
    int64_t n = 0;
    for (std::size_t k = 0; k < s.size();) {
        const auto c = static_cast<unsigned char>(s[k]);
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
        for (std::size_t m = 1; m < len; ++m)
            cp = (cp << 6) | (static_cast<unsigned char>(s[k + m]) & 0x3F);
        out[n++] = cp;
        k += len;
    }
    for (; n < width; ++n) out[n] = 0;
}

// The info items a frame keeps (the last of a repeated key), in order of
// first appearance.
std::vector<const InfoItem*> kept_items(const ParsedFrame& f) {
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

struct Schema {
    struct Info {
        std::string key;
        Kind kind;
        int64_t width;
        int64_t text_width = 0;
    };
    std::vector<Info> info;  // in order of first appearance
    // (a, b): some frame has key b right after key a.
    std::set<std::pair<std::ptrdiff_t, std::ptrdiff_t>> follows;
    struct Array {
        std::string name;
        char type;
        int64_t cols;
        int64_t text_width = 0;
    };
    std::vector<Array> arrays;
};

// Checks frame f against the schema (growing it with new keys); false with
// the stop set when the columns cannot hold it.
bool fits(const ParsedFrame& f, Schema& schema, bool first, FrameColumns& out) {
    if (!f.ok) return false;
    if (const InfoItem* pbc = find_item(f, "pbc")) {
        const bool one = pbc->value.kind == Kind::boolean;
        const bool three = pbc->value.kind == Kind::bool_list && pbc->value.bools.size() == 3;
        if (!one && !three) return false;  // the line reader says what it is
    }
    const auto columns = kept_columns(f);
    if (first) {
        for (const PropertyColumn* c : columns)
            schema.arrays.push_back({c->name, c->type, c->cols});
    } else {
        bool same = columns.size() == schema.arrays.size();
        for (std::size_t k = 0; same && k < columns.size(); ++k) {
            same = columns[k]->name == schema.arrays[k].name &&
                   columns[k]->type == schema.arrays[k].type &&
                   columns[k]->cols == schema.arrays[k].cols;
        }
        if (!same) {
            // Name the first property that differs.
            std::size_t k = 0;
            while (k < columns.size() && k < schema.arrays.size() &&
                   columns[k]->name == schema.arrays[k].name &&
                   columns[k]->type == schema.arrays[k].type &&
                   columns[k]->cols == schema.arrays[k].cols)
                ++k;
            out.stop_key = k < columns.size() ? columns[k]->name : schema.arrays[k].name;
            out.stop_reason = "the frame's properties differ from the first frame's";
            return false;
        }
    }
    for (std::size_t k = 0; k < columns.size(); ++k) {
        if (columns[k]->type != 'S') continue;
        for (std::string_view s : columns[k]->strs) {
            const int64_t n = code_points(s);
            if (n < 0) return false;  // not UTF-8: the line reader says so
            schema.arrays[k].text_width = std::max(schema.arrays[k].text_width, n);
        }
    }
    std::ptrdiff_t before = -1;  // the frame's previous key, in the schema
    for (const InfoItem* item : kept_items(f)) {
        auto known = std::find_if(schema.info.begin(), schema.info.end(),
                                  [&](const Schema::Info& i) { return i.key == item->key; });
        const int64_t width = width_of(item->value);
        if (known == schema.info.end()) {
            schema.info.push_back({item->key, item->value.kind, width});
            known = schema.info.end() - 1;
        } else if (known->kind != item->value.kind || known->width != width) {
            out.stop_key = item->key;
            out.stop_reason = "the value changes its type or length from an earlier frame";
            return false;
        }
        if (item->value.kind == Kind::text) {
            const int64_t n = code_points(item->value.text);
            if (n < 0) return false;
            known->text_width = std::max(known->text_width, n);
        }
        const std::ptrdiff_t at = known - schema.info.begin();
        if (before >= 0) schema.follows.emplace(before, at);
        before = at;
    }
    return true;
}

// The keys in an order every frame agrees with (each frame's keys in its
// own order), the earliest seen first where the frames leave it open; where
// frames disagree, the earliest seen key breaks the tie.
std::vector<std::size_t> key_order(const Schema& schema) {
    const std::size_t K = schema.info.size();
    std::vector<int> waiting(K, 0);
    for (const auto& [a, b] : schema.follows) ++waiting[static_cast<std::size_t>(b)];
    std::vector<bool> placed(K, false);
    std::vector<std::size_t> order;
    while (order.size() < K) {
        std::size_t next = K;
        for (std::size_t k = 0; k < K && next == K; ++k)
            if (!placed[k] && waiting[k] == 0) next = k;
        if (next == K)  // frames disagree: the earliest key not placed yet
            for (std::size_t k = 0; k < K && next == K; ++k)
                if (!placed[k]) next = k;
        placed[next] = true;
        order.push_back(next);
        for (const auto& [a, b] : schema.follows)
            if (static_cast<std::size_t>(a) == next) --waiting[static_cast<std::size_t>(b)];
    }
    return order;
}

}  // namespace

FrameColumns join_frames(std::vector<ParsedFrame>& frames) {
    FrameColumns out;
    Schema schema;
    int64_t F = 0, N = 0;
    for (const ParsedFrame& f : frames) {
        if (!fits(f, schema, F == 0, out)) {
            out.stop = F;
            break;
        }
        ++F;
        N += f.natoms;
    }
    out.frames = F;
    out.atoms = N;
    const auto n = static_cast<std::size_t>(N), nf = static_cast<std::size_t>(F);
    out.natoms = OwnedBuffer<int64_t>(nf);
    out.cell = OwnedBuffer<double>(9 * nf, true);
    out.pbc = OwnedBuffer<uint8_t>(3 * nf);
    out.numbers = OwnedBuffer<int64_t>(n);
    out.positions = OwnedBuffer<double>(3 * n);
    for (std::size_t k : key_order(schema)) {
        const Schema::Info& s = schema.info[k];
        InfoColumn c;
        c.key = s.key;
        c.kind = s.kind;
        c.width = s.width;
        const std::size_t cells = nf * static_cast<std::size_t>(s.width);
        if (is_int(s.kind)) c.ints = OwnedBuffer<int64_t>(cells, true);
        if (is_float(s.kind)) {
            c.floats = OwnedBuffer<double>(cells);
            std::fill(c.floats.data(), c.floats.data() + cells,
                      std::numeric_limits<double>::quiet_NaN());
        }
        if (is_bool(s.kind)) c.bools = OwnedBuffer<uint8_t>(cells, true);
        if (s.kind == Kind::text) {
            c.text_width = std::max<int64_t>(s.text_width, 1);
            c.text = OwnedBuffer<uint32_t>(nf * static_cast<std::size_t>(c.text_width), true);
        }
        c.present = OwnedBuffer<uint8_t>(nf, true);
        out.info.push_back(std::move(c));
    }
    for (const Schema::Array& s : schema.arrays) {
        ArrayColumn c;
        c.name = s.name;
        c.type = s.type;
        c.cols = s.cols;
        const std::size_t cells = n * static_cast<std::size_t>(s.cols);
        if (s.type == 'R') c.floats = OwnedBuffer<double>(cells);
        if (s.type == 'I') c.ints = OwnedBuffer<int32_t>(cells);
        if (s.type == 'L') c.bools = OwnedBuffer<uint8_t>(cells);
        if (s.type == 'S') {
            c.text_width = std::max<int64_t>(s.text_width, 1);
            c.text = OwnedBuffer<uint32_t>(cells * static_cast<std::size_t>(c.text_width));
        }
        out.arrays.push_back(std::move(c));
    }

    std::size_t atom = 0;
    for (std::size_t fi = 0; fi < nf; ++fi) {
        ParsedFrame& f = frames[fi];
        const auto na = static_cast<std::size_t>(f.natoms);
        out.natoms[fi] = f.natoms;
        const InfoItem* lattice = find_item(f, "Lattice");
        const InfoItem* pbc = find_item(f, "pbc");
        if (lattice) {
            const InfoValue& v = lattice->value;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    out.cell[9 * fi + 3 * r + c] = v.kind == Kind::int_matrix
                                                       ? static_cast<double>(v.ints[c * 3 + r])
                                                       : v.floats[c * 3 + r];
        }
        for (int k = 0; k < 3; ++k) {
            uint8_t p = lattice != nullptr;
            if (pbc) p = pbc->value.bools[pbc->value.kind == Kind::boolean ? 0 : k];
            out.pbc[3 * fi + k] = p;
        }
        if (na) std::memcpy(out.numbers.data() + atom, f.numbers.data(), 8 * na);
        for (const PropertyColumn& c : f.columns)
            if (c.name == "pos" && !c.species && na)
                std::memcpy(out.positions.data() + 3 * atom, c.floats.data(), 24 * na);
        const auto columns = kept_columns(f);
        for (std::size_t k = 0; k < columns.size(); ++k) {
            const PropertyColumn& src = *columns[k];
            ArrayColumn& dst = out.arrays[k];
            const std::size_t cells = na * static_cast<std::size_t>(dst.cols);
            const std::size_t at = atom * static_cast<std::size_t>(dst.cols);
            if (cells == 0) continue;
            if (dst.type == 'R') std::memcpy(dst.floats.data() + at, src.floats.data(), 8 * cells);
            if (dst.type == 'I') std::memcpy(dst.ints.data() + at, src.ints.data(), 4 * cells);
            if (dst.type == 'L') std::memcpy(dst.bools.data() + at, src.bools.data(), cells);
            if (dst.type == 'S') {
                for (std::size_t t = 0; t < cells; ++t) {
                    write_code_points(
                        src.strs[t],
                        dst.text.data() + (at + t) * static_cast<std::size_t>(dst.text_width),
                        dst.text_width);
                }
            }
        }
        for (const InfoItem* item : kept_items(f)) {
            auto it = std::find_if(out.info.begin(), out.info.end(),
                                   [&](const InfoColumn& c) { return c.key == item->key; });
            InfoColumn& c = *it;
            const InfoValue& v = item->value;
            const std::size_t w = static_cast<std::size_t>(c.width);
            c.present[fi] = 1;
            if (is_int(c.kind)) std::copy(v.ints.begin(), v.ints.end(), c.ints.data() + fi * w);
            if (is_float(c.kind))
                std::copy(v.floats.begin(), v.floats.end(), c.floats.data() + fi * w);
            if (is_bool(c.kind)) std::copy(v.bools.begin(), v.bools.end(), c.bools.data() + fi * w);
            if (c.kind == Kind::text)
                write_code_points(v.text,
                                  c.text.data() + fi * static_cast<std::size_t>(c.text_width),
                                  c.text_width);
        }
        atom += na;
        f = ParsedFrame{};  // frees its buffers early
    }
    return out;
}

}  // namespace brellix
