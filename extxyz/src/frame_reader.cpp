#include "frame_reader.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "page_advice.hpp"
#include "parallel_tasks.hpp"
#include "reader.hpp"
#include "tokens.hpp"

namespace brellix {

namespace {

constexpr std::string_view kDefaultProperties = "species:S:1:pos:R:3";
// Rows of one frame given to one worker at a time.
constexpr int64_t kRowsPerTask = 2048;

bool plain_columns(std::string_view s, int64_t& n) {
    if (s.empty() || s.size() > 9) return false;
    n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    return n >= 1;
}

// The Properties string as columns; false for anything unusual (see the
// header), which the line reader then handles or reports.
bool plan_columns(std::string_view properties, std::vector<PropertyColumn>& columns) {
    std::vector<std::string_view> fields;
    for (std::size_t k = 0;;) {
        const std::size_t colon = properties.find(':', k);
        fields.push_back(properties.substr(k, colon == std::string_view::npos ? colon : colon - k));
        if (colon == std::string_view::npos) break;
        k = colon + 1;
    }
    if (fields.size() % 3 != 0) return false;
    bool species = false, pos = false, charges = false;
    // the names seen so far: a repeated one is the line reader's (a set, so
    // that a Properties string of many columns is planned in linear time)
    std::unordered_set<std::string_view> names;
    names.reserve(fields.size() / 3);
    columns.reserve(fields.size() / 3);
    for (std::size_t k = 0; k < fields.size(); k += 3) {
        PropertyColumn c;
        c.name = fields[k];
        if (c.name.empty() || fields[k + 1].size() != 1) return false;
        const std::optional<ColumnKind> kind = kind_of_letter(fields[k + 1][0]);
        if (!kind) return false;
        c.kind = *kind;
        if (!plain_columns(fields[k + 2], c.cols)) return false;
        if (!names.insert(fields[k]).second) return false;
        const std::string_view n = c.name;
        if (n == "Z" || n == "numbers" || n == "positions" || n == "symbols") return false;
        if (n == "initial_charges" && (c.kind != ColumnKind::real || c.cols != 1)) return false;
        if (n == "charge" || n == "charges") {
            // both are ASE's "charges", a calculator result: one, of numbers
            if (charges || (c.kind != ColumnKind::real && c.kind != ColumnKind::integer))
                return false;
            charges = true;
        }
        if (n == "species") {
            if (c.kind != ColumnKind::text || c.cols != 1) return false;
            c.species = species = true;
        }
        if (n == "pos") {
            if (c.kind != ColumnKind::real || c.cols != 3) return false;
            pos = true;
        }
        if (n == "move_mask" && (c.kind != ColumnKind::logical || (c.cols != 1 && c.cols != 3)))
            return false;
        columns.push_back(std::move(c));
    }
    return species && pos;
}

// The columns of a prepared frame, allocated by the calling thread: memory a
// worker thread allocates comes from that thread's own malloc arena, and
// returning it from another thread makes glibc hand pages back and forth
// (page faults that cost more than the parsing).
void allocate_columns(ParsedFrame& frame) {
    const auto natoms = static_cast<std::size_t>(frame.natoms);
    frame.numbers = OwnedBuffer<int64_t>(natoms);
    prefault(frame.numbers.data(), natoms * sizeof(int64_t));
    for (PropertyColumn& c : frame.columns) {
        const std::size_t cells = natoms * static_cast<std::size_t>(c.cols);
        switch (c.kind) {
            case ColumnKind::real:
                c.floats = OwnedBuffer<double>(cells);
                prefault(c.floats.data(), cells * sizeof(double));
                break;
            case ColumnKind::integer: c.ints = OwnedBuffer<int32_t>(cells); break;
            case ColumnKind::logical: c.bools = OwnedBuffer<uint8_t>(cells); break;
            default:
                if (!c.species) c.strs.resize(cells);
                break;
        }
    }
}

// Per frame: where its atom lines start, and whether any of them failed.
struct FrameWork {
    std::vector<int64_t> line_starts;  // natoms + 1 offsets
    std::atomic<bool> failed{false};
};

void prepare(std::string_view text, const FrameSpan& span, ParsedFrame& frame, FrameWork& work) {
    frame.ok = false;
    if (span.kind != FrameSpan::regular) return;
    frame.natoms = span.natoms;
    std::string_view comment = text.substr(span.comment, span.atoms - span.comment);
    if (!comment.empty() && comment.back() == '\n') comment.remove_suffix(1);
    comment = strip_ascii_space(comment);
    if (!comment.empty()) {
        std::optional<CommentLine> parsed = parse_comment_line(comment);
        if (!parsed || parsed->unterminated) return;
        frame.info = std::move(parsed->items);
    }
    std::string_view properties = kDefaultProperties;
    for (const InfoItem& item : frame.info) {
        if (item.key != "Properties") continue;
        if (item.value.kind != InfoValue::Kind::text) return;
        properties = item.value.text;
    }
    if (!plan_columns(properties, frame.columns)) return;

    const auto natoms = static_cast<std::size_t>(span.natoms);
    const char* base = text.data();
    int64_t pos = span.atoms;
    for (std::size_t row = 0; row < natoms; ++row) {
        work.line_starts[row] = pos;
        const void* nl = std::memchr(base + pos, '\n',
                                     static_cast<std::size_t>(span.atoms_end - pos));
        pos = nl ? static_cast<const char*>(nl) - base + 1 : span.atoms_end;
    }
    work.line_starts[natoms] = span.atoms_end;
    frame.ok = true;
}

bool non_ascii(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

// The fields of one atom line, read in place: the same tokens as
// LineTokens, with runs of spaces skipped eight bytes at a time and the
// common float shape parsed without first finding the token's end.
class FieldCursor {
public:
    FieldCursor(const char* p, const char* end) : p_(p), end_(end) {}

    bool token(std::string_view& out) {
        skip_separators();
        if (p_ == end_) return false;
        const char* start = p_;
        while (p_ < end_ && !is_separator(static_cast<unsigned char>(*p_))) ++p_;
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        return true;
    }

    bool float_field(double& out) {
        skip_separators();
        if (p_ == end_) return false;
        const char* q = parse_plain_float_prefix(p_, end_, out);
        if (q && q > p_ && (q == end_ || is_separator(static_cast<unsigned char>(*q)))) {
            p_ = q;
            return true;
        }
        std::string_view t;
        return token(t) && parse_float_token(t, out) == nullptr;
    }

    std::string_view rest() const {
        return std::string_view(p_, static_cast<std::size_t>(end_ - p_));
    }

private:
    void skip_separators() {
        constexpr uint64_t kSpaces = 0x2020202020202020ull;
        while (end_ - p_ >= 8) {
            uint64_t v;
            std::memcpy(&v, p_, 8);
            const uint64_t diff = v ^ kSpaces;
            if (diff != 0) {
                p_ += std::countr_zero(diff) / 8;
                break;
            }
            p_ += 8;
        }
        while (p_ < end_ && is_separator(static_cast<unsigned char>(*p_))) ++p_;
    }

    const char* p_;
    const char* end_;
};

// Rows [begin, end) of a prepared frame; false at the first failing token.
bool parse_rows(std::string_view text, ParsedFrame& frame, const FrameWork& work,
                const SymbolTable& symbols, int64_t begin, int64_t end) {
    const char* const base = text.data();
    for (int64_t row = begin; row < end; ++row) {
        FieldCursor fields(base + work.line_starts[row], base + work.line_starts[row + 1]);
        std::string_view token;
        for (PropertyColumn& c : frame.columns) {
            const int64_t at = row * c.cols;
            if (c.kind == ColumnKind::real) {
                for (int64_t k = 0; k < c.cols; ++k)
                    if (!fields.float_field(c.floats[at + k])) return false;
                continue;
            }
            for (int64_t k = 0; k < c.cols; ++k) {
                if (!fields.token(token)) return false;
                switch (c.kind) {
                    case ColumnKind::integer: {
                        int64_t v = 0;
                        if (parse_int_token(token, v) || v < INT32_MIN || v > INT32_MAX)
                            return false;
                        c.ints[at + k] = static_cast<int32_t>(v);
                        break;
                    }
                    case ColumnKind::logical: {
                        bool v = false;
                        if (!parse_bool_token(token, v)) return false;
                        c.bools[at + k] = v;
                        break;
                    }
                    default:
                        if (c.species) {
                            const int z = symbols.lookup(token);
                            if (z < 0) return false;
                            frame.numbers[row] = z;
                        } else {
                            c.strs[at + k] = token;
                        }
                }
            }
        }
        if (non_ascii(fields.rest())) return false;  // left to the line reader's checks
    }
    return true;
}

}  // namespace

SymbolTable::SymbolTable(const std::vector<std::string>& symbols) : numbers_(26 * 27 * 27, -1) {
    for (std::size_t z = 0; z < symbols.size() && z <= INT16_MAX; ++z) {
        const int s = slot(symbols[z]);
        if (s < 0) continue;
        // Only symbols already in capitalised form can be found by ASE.
        const std::string& sym = symbols[z];
        bool capitalised = sym[0] >= 'A' && sym[0] <= 'Z';
        for (std::size_t k = 1; k < sym.size(); ++k) capitalised &= sym[k] >= 'a' && sym[k] <= 'z';
        if (capitalised) numbers_[s] = static_cast<int16_t>(z);
    }
}

int SymbolTable::slot(std::string_view token) {
    if (token.empty() || token.size() > 3) return -1;
    int s = 0;
    for (std::size_t k = 0; k < 3; ++k) {
        int letter = 0;  // none
        if (k < token.size()) {
            const char c = token[k];
            if (c >= 'a' && c <= 'z') {
                letter = c - 'a' + 1;
            } else if (c >= 'A' && c <= 'Z') {
                letter = c - 'A' + 1;
            } else {
                return -1;
            }
            if (k == 0) --letter;
        }
        s = s * (k == 0 ? 1 : 27) + letter;
    }
    return s;
}

int SymbolTable::lookup(std::string_view token) const {
    const int s = slot(token);
    return s < 0 ? -1 : numbers_[s];
}

std::vector<ParsedFrame> parse_frames(std::string_view text, const std::vector<FrameSpan>& spans,
                                      const SymbolTable& symbols, int threads) {
    std::vector<ParsedFrame> frames(spans.size());
    std::vector<FrameWork> work(spans.size());
    for (std::size_t f = 0; f < spans.size(); ++f)
        if (spans[f].kind == FrameSpan::regular)
            work[f].line_starts.resize(static_cast<std::size_t>(spans[f].natoms) + 1);
    run_tasks(spans.size(), threads,
              [&](std::size_t f) { prepare(text, spans[f], frames[f], work[f]); });
    for (ParsedFrame& frame : frames)
        if (frame.ok) allocate_columns(frame);

    struct RowTask {
        std::size_t frame;
        int64_t begin, end;
    };
    std::vector<RowTask> tasks;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        if (!frames[f].ok) continue;
        const int64_t n = frames[f].natoms;
        for (int64_t b = 0; b < n; b += kRowsPerTask)
            tasks.push_back({f, b, std::min(n, b + kRowsPerTask)});
    }
    run_tasks(tasks.size(), threads, [&](std::size_t k) {
        const RowTask& t = tasks[k];
        FrameWork& w = work[t.frame];
        if (w.failed.load(std::memory_order_relaxed)) return;
        if (!parse_rows(text, frames[t.frame], w, symbols, t.begin, t.end))
            w.failed.store(true, std::memory_order_relaxed);
    });
    for (std::size_t f = 0; f < frames.size(); ++f) {
        if (frames[f].ok && work[f].failed.load()) frames[f] = ParsedFrame{};
    }
    return frames;
}

}  // namespace brellix
