#include "frame_scan.hpp"

#include <algorithm>
#include <cstring>

#include "comment_line.hpp"
#include "line_skip.hpp"

namespace brellix {

namespace {

// The largest atom count read here; larger counts go to the line reader.
constexpr int64_t kMaxAtoms = int64_t{1} << 48;

class LineCursor {
public:
    LineCursor(std::string_view text, int64_t line) : text_(text), line_(line) {}

    // The next complete line (without its '\n'); false at the end of the
    // text, or before a last line without '\n' (its end is unknown when the
    // block is not final; when it is final, that line is given).
    bool next(std::string_view& line, bool final) {
        if (pos_ >= text_.size()) return false;
        const void* nl = std::memchr(text_.data() + pos_, '\n', text_.size() - pos_);
        std::size_t end = nl ? static_cast<const char*>(nl) - text_.data() : text_.size();
        if (!nl && !final) return false;
        line = text_.substr(pos_, end - pos_);
        pos_ = nl ? end + 1 : end;
        ++line_;
        return true;
    }

    // Skips n lines; false if the text ends first.
    bool skip(int64_t n, bool final) {
        const char* const base = text_.data();
        if (const char* after = after_lines(base + pos_, base + text_.size(), n)) {
            pos_ = static_cast<std::size_t>(after - base);
            line_ += n;
            return true;
        }
        // the text ends within them: line by line, as next() reads a last line
        std::string_view line;
        for (int64_t k = 0; k < n; ++k)
            if (!next(line, final)) return false;
        return true;
    }

    std::size_t pos() const { return pos_; }
    int64_t line() const { return line_; }  // lines consumed so far
    void rewind(std::size_t pos, int64_t line) {
        pos_ = pos;
        line_ = line;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    int64_t line_;
};

enum class Blank { no, ascii, other };

Blank blank(std::string_view line) {
    for (const char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) return Blank::other;  // may be Unicode whitespace
        if (!is_ascii_space(u)) return Blank::no;
    }
    return Blank::ascii;
}

// A count line of ASCII digits with optional whitespace and '+' around them.
bool plain_count(std::string_view line, int64_t& n) {
    std::string_view digits = strip_ascii_space(line);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 15) return false;
    n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    return n <= kMaxAtoms;
}

// Whether the start of a count line, not ended yet, already shows that the
// line is no plain count: a word after the number, or more characters than
// a plain count has. (Only blanks before the number leave it open.)
bool cannot_be_plain_count(std::string_view start) {
    std::size_t k = 0;
    while (k < start.size() && is_ascii_space(static_cast<unsigned char>(start[k]))) ++k;
    const std::size_t first = k;
    if (k < start.size() && start[k] == '+') ++k;
    while (k < start.size() && start[k] >= '0' && start[k] <= '9') ++k;
    if (k - first > 16) return true;
    while (k < start.size() && is_ascii_space(static_cast<unsigned char>(start[k]))) ++k;
    return k < start.size();
}

bool is_vec_line(std::string_view line) {
    std::size_t k = 0;
    while (k < line.size() && is_ascii_space(static_cast<unsigned char>(line[k]))) ++k;
    return line.substr(k, 3) == "VEC";
}

// Whether the first byte after ASCII whitespace is outside ASCII.
bool starts_with_non_ascii(std::string_view line) {
    std::size_t k = 0;
    while (k < line.size() && is_ascii_space(static_cast<unsigned char>(line[k]))) ++k;
    return k < line.size() && static_cast<unsigned char>(line[k]) >= 0x80;
}

}  // namespace

FrameScan scan_frames(std::string_view text, bool final, int64_t first_line) {
    FrameScan out;
    LineCursor cur(text, first_line - 1);
    const auto size = static_cast<int64_t>(text.size());
    // The rest of the block, from `start`, left to the line reader.
    auto irregular = [&](std::size_t start, int64_t line) {
        FrameSpan f;
        f.start = f.comment = f.atoms = f.atoms_end = static_cast<int64_t>(start);
        f.end = size;
        f.line = line;
        f.kind = FrameSpan::irregular;
        out.frames.push_back(f);
        out.consumed = size;
    };
    for (;;) {
        const std::size_t frame_pos = cur.pos();
        const int64_t frame_line = cur.line() + 1;
        std::string_view line;
        std::size_t line_pos = 0;
        bool have = false;
        for (;;) {  // blank lines before the count line
            line_pos = cur.pos();
            if (!(have = cur.next(line, final))) break;
            const Blank b = blank(line);
            if (b == Blank::no) break;
            if (b == Blank::other) {
                irregular(frame_pos, frame_line);
                return out;
            }
        }
        if (!have) {  // only blank lines left: they belong to no frame
            if (final) {
                out.consumed = size;
                out.lines = cur.line() - (first_line - 1);
            } else if (cannot_be_plain_count(text.substr(line_pos))) {
                // the line reader's, found before the line's end: a count
                // line of megabytes does not grow the block to hold it
                irregular(line_pos, cur.line() + 1);
            }
            return out;
        }
        FrameSpan f;
        f.start = static_cast<int64_t>(line_pos);
        f.line = cur.line();
        if (!plain_count(line, f.natoms)) {
            irregular(line_pos, f.line);
            return out;
        }
        f.comment = static_cast<int64_t>(cur.pos());
        std::string_view comment;
        if (!cur.next(comment, final) || !cur.skip(f.natoms, final)) {
            if (final) irregular(line_pos, f.line);
            return out;
        }
        f.atoms = std::min(f.comment + static_cast<int64_t>(comment.size()) + 1, size);
        f.atoms_end = static_cast<int64_t>(cur.pos());
        int64_t nvec = 0;
        for (;;) {  // VEC lines
            const std::size_t pos = cur.pos();
            const int64_t at = cur.line();
            std::string_view vec;
            if (!cur.next(vec, final)) {
                if (!final) return out;  // the next block may hold one
                break;
            }
            if (starts_with_non_ascii(vec)) {  // may be Unicode whitespace before "VEC"
                irregular(line_pos, f.line);
                return out;
            }
            if (!is_vec_line(vec)) {
                cur.rewind(pos, at);
                break;
            }
            if (++nvec > 3) {
                irregular(line_pos, f.line);
                return out;
            }
        }
        f.end = static_cast<int64_t>(cur.pos());
        f.kind = nvec ? FrameSpan::with_vec : FrameSpan::regular;
        out.frames.push_back(f);
        out.consumed = f.end;
        out.lines = cur.line() - (first_line - 1);
    }
}

}  // namespace brellix
