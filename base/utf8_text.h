// UTF-8 byte strings: where a well-formed character begins and ends, so that
// a text is cut between characters and the bytes that are no UTF-8 are
// found; and how a text from outside (a path, a line of ffmpeg's, a name
// read from a file) is shown in a message.  No state; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kyr::utf8 {

// The length (1 to 4) of the well-formed UTF-8 character at `at` of
// `text`: no overlong form, no surrogate, nothing above U+10FFFF, no
// continuation byte missing.  0 when the bytes there are not one (a stray
// continuation byte, a lead byte cut short, 0xC0, 0xC1, 0xF5 to 0xFF), or
// when `at` is at or past the end.
inline size_t character_length(std::string_view text, size_t at) noexcept {
    if (at >= text.size()) return 0;
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80;  // the range of the byte after the lead
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong form
        if (lead == 0xED) high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong form
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

// The length of the longest start of `text` of at most `most` bytes that
// ends between two characters: a well-formed character is never cut (a
// byte that is no UTF-8 counts as one of its own).
inline size_t whole_prefix(std::string_view text, size_t most) noexcept {
    if (text.size() <= most) return text.size();
    size_t at = 0;
    while (at < most) {
        const size_t n = character_length(text, at);
        const size_t step = n == 0 ? 1 : n;
        if (at + step > most) break;
        at += step;
    }
    return at;
}

// Whether the well-formed character of two or three bytes that begins with
// `lead`, `second`, `third` is one that a terminal or a line reader takes
// for a new line or for a turn of the text's direction.
constexpr bool breaks_or_turns(unsigned char lead, unsigned char second, unsigned char third) noexcept {
    if (lead == 0xD8) return second == 0x9C;  // U+061C, the Arabic letter mark
    if (lead != 0xE2) return false;
    if (second == 0x80) {
        return third == 0x8E || third == 0x8F        // U+200E, U+200F: the marks
               || (third >= 0xA8 && third <= 0xA9)   // U+2028, U+2029: the separators
               || (third >= 0xAA && third <= 0xAE);  // U+202A to U+202E: embeddings, overrides
    }
    return second == 0x81 && third >= 0xA6 && third <= 0xA9;  // U+2066 to U+2069: the isolates
}

// `text` as every message, event, printed line and report field shows a
// text from outside: one line of well-formed UTF-8 whatever bytes it
// holds.  Each well-formed character stays as it is, except the backslash,
// doubled; a line feed, a tab and a carriage return, shown as \n, \t and
// \r; and what a terminal or a line reader may take for a command or a new
// line, or that turns the text around it: any other C0 control character,
// DEL, the C1 controls U+0080 to U+009F, the line and paragraph separators
// U+2028 and U+2029, and the bidirectional controls (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069: a right-to-left override in
// a name would make the rest of the line read backwards), shown as \x and
// two upper-case hexadecimal digits for each of its bytes.  Each
// byte that is no UTF-8 is shown as \x and its two digits too.  The result
// is made of units (a character or an escape), and is only ever cut
// between two of them (whole_units_prefix, whole_units_suffix).  `starts`,
// when given, receives where each character's escape or text begins in the
// result, then the result's end.
inline std::string escaped(std::string_view text, std::vector<size_t>* starts = nullptr) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 8);
    if (starts != nullptr) {
        starts->clear();
        starts->reserve(text.size() + 1);
    }
    const auto byte_escape = [&](unsigned char c) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    };
    size_t at = 0;
    while (at < text.size()) {
        if (starts != nullptr) starts->push_back(out.size());
        const auto c = static_cast<unsigned char>(text[at]);
        const size_t n = character_length(text, at);
        if (n == 0) {
            byte_escape(c);
            ++at;
            continue;
        }
        const auto next = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
        const bool c1 = c == 0xC2 && next(1) < 0xA0;  // U+0080 to U+009F
        const bool shown_as_bytes = c1 || (n > 1 && breaks_or_turns(next(0), next(1), n > 2 ? next(2) : 0));
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F || shown_as_bytes) {
            for (size_t i = 0; i < n; ++i) byte_escape(next(i));
        } else {
            out.append(text, at, n);
        }
        at += n;
    }
    if (starts != nullptr) starts->push_back(out.size());
    return out;
}

// The length of the unit of `shown` (a text as escaped() shows it) that
// begins at `at`: a character, or an escape ("\\", "\n", "\t", "\r"), or
// the "\x" escapes of one character's bytes ("\x0B", "\xE2\x80\xA8"), as
// escaped() gives each unit in `starts`.  A backslash that begins none of
// these, in a text of the library's own words, and a byte that is no UTF-8
// are units of one byte.  0 when `at` is at or past the end.
inline size_t unit_length(std::string_view shown, size_t at) noexcept {
    if (at >= shown.size()) return 0;
    if (shown[at] != '\\') {
        const size_t n = character_length(shown, at);
        return n == 0 ? 1 : n;
    }
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // The byte that the "\xHH" escape at `from` stands for, or -1.
    const auto escaped_byte = [&](size_t from) -> int {
        if (from > shown.size() || shown.size() - from < 4 || shown[from] != '\\' || shown[from + 1] != 'x') return -1;
        const int high = hex(shown[from + 2]);
        const int low = hex(shown[from + 3]);
        return high < 0 || low < 0 ? -1 : high * 16 + low;
    };
    const int lead = escaped_byte(at);
    if (lead < 0) {
        const char next = at + 1 < shown.size() ? shown[at + 1] : '\0';
        return next == '\\' || next == 'n' || next == 't' || next == 'r' ? 2 : 1;
    }
    // A character escaped byte by byte (a C1 control, U+2028, U+202E) is one unit
    // when the escapes that follow complete it.
    char bytes[4] = {static_cast<char>(lead), 0, 0, 0};
    size_t count = 1;
    while (count < 4) {
        const int b = escaped_byte(at + 4 * count);
        if (b < 0) break;
        bytes[count++] = static_cast<char>(b);
    }
    const size_t n = character_length(std::string_view(bytes, count), 0);
    return 4 * (n > 1 ? n : 1);
}

// The length of the longest start of `shown` (a text as escaped() shows
// it) of at most `most` bytes that ends between two units (unit_length):
// neither a character nor an escape ("\x0B", "\\", "\xC2\x85") is cut.
inline size_t whole_units_prefix(std::string_view shown, size_t most) noexcept {
    if (shown.size() <= most) return shown.size();
    size_t at = 0;
    while (at < most) {
        const size_t step = unit_length(shown, at);
        if (at + step > most) break;
        at += step;
    }
    return at;
}

// Where the shortest end of `shown` of at most `most` bytes begins that
// starts between two units: `shown` is scanned from `from`, itself the
// start of a unit.
inline size_t whole_units_suffix(std::string_view shown, size_t most, size_t from = 0) noexcept {
    const size_t earliest = shown.size() > most ? shown.size() - most : 0;
    size_t at = from;
    while (at < earliest) at += unit_length(shown, at);
    return at;
}

// `shown` (a text as escaped() shows it) with its middle given as "...":
// at most `head` bytes of its start and `tail` of its end, each cut between
// two units.
inline std::string elided(std::string_view shown, size_t head, size_t tail) {
    std::string out(shown.substr(0, whole_units_prefix(shown, head)));
    out += "...";
    out.append(shown.substr(whole_units_suffix(shown, tail)));
    return out;
}

// A text from outside as a message shows it: escaped() and, when that is
// longer than 160 bytes, its first and last 72 bytes around "...", cut
// between units, so that a long text (a name or a value read from a file,
// a path) leaves the words after it their room in the task's records.
inline std::string shown_text(std::string_view text) {
    constexpr size_t kShownWhole = 160;
    constexpr size_t kShownEnd = 72;
    std::string shown = escaped(text);
    return shown.size() <= kShownWhole ? shown : elided(shown, kShownEnd, kShownEnd);
}

}  // namespace kyr::utf8
