#include "frame_reader.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "line_skip.hpp"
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

// Per frame: where the atom lines of each task of kRowsPerTask rows start,
// where the atom lines end, and whether any of them failed. The lines
// within a task are found as its rows are read.
struct FrameWork {
    std::vector<int64_t> task_starts;
    int64_t atoms_end = 0;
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

    // The first row of each task: kRowsPerTask lines on from the previous
    // one. Every line but the frame's last ends in '\n' (the scan counted
    // them), so each of these starts is found.
    const char* base = text.data();
    int64_t pos = span.atoms;
    work.atoms_end = span.atoms_end;
    for (int64_t row = 0; row < span.natoms; row += kRowsPerTask) {
        if (row > 0) {
            const char* next = after_lines(base + pos, base + span.atoms_end, kRowsPerTask);
            if (!next) return;  // not a frame the scan delimited: the line reader's
            pos = next - base;
        }
        work.task_starts.push_back(pos);
    }
    frame.ok = true;
}

// The fields of one atom line, read in place from its start: the same
// tokens as LineTokens, with runs of spaces skipped eight bytes at a time
// and the common float shape parsed without first finding the token's end.
// The line ends at the first '\n' (or at `end`, the end of the atom lines):
// no field is taken beyond it, and finish() steps past it, so that the
// lines are found as they are read.
class FieldCursor {
public:
    FieldCursor(const char* p, const char* end) : p_(p), end_(end) {}

    bool token(std::string_view& out) {
        skip_separators();
        if (at_line_end()) return false;
        const char* start = p_;
        while (p_ < end_ && !is_separator(static_cast<unsigned char>(*p_))) ++p_;
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        return true;
    }

    bool float_field(double& out) {
        skip_separators();
        if (at_line_end()) return false;
        const char* q = parse_plain_float_prefix(p_, end_, out);
        if (q && q > p_ && (q == end_ || is_separator(static_cast<unsigned char>(*q)))) {
            p_ = q;
            return true;
        }
        std::string_view t;
        return token(t) && parse_float_token(t, out) == nullptr;
    }

    // Steps past the rest of the line and its '\n'; false when that rest
    // holds a byte outside ASCII (left to the line reader's checks).
    bool finish() {
        bool ascii = true;
        for (; p_ < end_ && *p_ != '\n'; ++p_) ascii &= static_cast<unsigned char>(*p_) < 0x80;
        if (p_ < end_) ++p_;
        return ascii;
    }

    const char* position() const { return p_; }

private:
    bool at_line_end() const { return p_ == end_ || *p_ == '\n'; }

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
        while (p_ < end_ && *p_ != '\n' && is_separator(static_cast<unsigned char>(*p_))) ++p_;
    }

    const char* p_;
    const char* end_;
};

// Rows [begin, end) of a prepared frame, `begin` the first row of a task;
// false at the first failing token.
bool parse_rows(std::string_view text, ParsedFrame& frame, const FrameWork& work,
                const SymbolTable& symbols, int64_t begin, int64_t end) {
    const char* const base = text.data();
    const char* line = base + work.task_starts[static_cast<std::size_t>(begin / kRowsPerTask)];
    const char* const atoms_end = base + work.atoms_end;
    for (int64_t row = begin; row < end; ++row) {
        FieldCursor fields(line, atoms_end);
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
        if (!fields.finish()) return false;  // left to the line reader's checks
        line = fields.position();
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
