/*
 * Takes one flat JSON object apart into key/value members and writes fields back out as a
 * pretty-printed object. parse_object moves a position cursor through the text. It uses skip_space
 * between tokens, read_string for keys and string values, and scan_container to copy nested
 * objects and arrays as raw text. Numbers and literals are cut at the next comma or brace.
 * as_number and as_integer interpret that raw text only later, under a C locale kept in a
 * function-local static. quote and pretty_object form the writing side. Apart from that locale,
 * nothing is kept between calls.
 */
#include "base/mini_json.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "base/utf8_text.h"

namespace kyr::json {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skip_space(const std::string& text, size_t pos) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    return pos;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string* out, unsigned value) {
    if (value < 0x80u) {
        out->push_back(static_cast<char>(value));
    } else if (value < 0x800u) {
        out->push_back(static_cast<char>(0xC0u | (value >> 6)));
        out->push_back(static_cast<char>(0x80u | (value & 0x3Fu)));
    } else {
        out->push_back(static_cast<char>(0xE0u | (value >> 12)));
        out->push_back(static_cast<char>(0x80u | ((value >> 6) & 0x3Fu)));
        out->push_back(static_cast<char>(0x80u | (value & 0x3Fu)));
    }
}

// Reads the string whose opening quote is at `pos`; on success `pos` is just
// after the closing quote and `out` (when given) holds the unescaped text.
bool read_string(const std::string& text, size_t& pos, std::string* out) {
    // `pos` moves only when the closing quote is reached, so after a failure it still points at
    // the opening quote. Unescaped bytes, control bytes included, are copied unchanged.
    if (pos >= text.size() || text[pos] != '"') return false;
    size_t i = pos + 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            pos = i + 1;
            return true;
        }
        if (c != '\\') {
            if (out != nullptr) out->push_back(c);
            ++i;
            continue;
        }
        // A backslash as the text's last byte means the string never closes.
        if (i + 1 >= text.size()) return false;
        const char e = text[i + 1];
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '/': plain = '/'; break;
            case '\\': plain = '\\'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                // The escape needs the bytes i+2 through i+5, so i+6 may equal the size but must
                // not exceed it.
                if (i + 6 > text.size()) return false;
                unsigned value = 0;
                for (size_t k = 0; k < 4; ++k) {
                    const int h = hex_value(text[i + 2 + k]);
                    if (h < 0) return false;
                    value = (value << 4) | static_cast<unsigned>(h);
                }
                if (out != nullptr) append_utf8(out, value);
                i += 6;
                continue;
            }
            default: return false;
        }
        if (out != nullptr) out->push_back(plain);
        i += 2;
    }
    return false;
}

// Scans the nested value whose opening bracket is at `pos`; on success `end`
// is just after the matching closing bracket.
bool scan_container(const std::string& text, size_t pos, size_t& end) {
    // Only the bracket kind that opened is counted; the other kind is ignored. Strings are skipped
    // whole through read_string, so in {"a":"}"} the quoted brace does not close the object.
    const char open = text[pos];
    const char close = open == '{' ? '}' : ']';
    // Starts at zero because the first character examined is the opening bracket itself, which
    // raises the depth to one.
    size_t depth = 0;
    size_t i = pos;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            if (!read_string(text, i, nullptr)) return false;
            continue;
        }
        if (c == open) {
            ++depth;
        } else if (c == close) {
            --depth;
            if (depth == 0) {
                end = i + 1;
                return true;
            }
        }
        ++i;
    }
    return false;
}

bool fail(std::string* error, std::string message) {
    if (error != nullptr) *error = std::move(message);
    return false;
}

// The C locale, so that numbers read the same whatever locale the host
// process has set (a comma-decimal locale must not change JSON numbers).
locale_t c_locale() {
    // Made once, on the first call. If newlocale fails the value is null, and as_number then falls
    // back to plain strtod.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

bool parse_object(const std::string& text, std::vector<Member>& members, std::string* error) {
    // Emptied first, so members from an earlier call never mix in. After a failure, the members
    // read before it stay in the list.
    members.clear();
    std::unordered_set<std::string> seen;
    size_t pos = skip_space(text, 0);
    if (pos >= text.size() || text[pos] != '{') return fail(error, "metadata is not a JSON object");
    ++pos;
    while (true) {
        pos = skip_space(text, pos);
        if (pos >= text.size()) return fail(error, "unterminated JSON object");
        const char c = text[pos];
        // Returns at the object's closing brace; text after it is never examined.
        if (c == '}') return true;
        // A comma is simply stepped over, so the loop does not check that exactly one comma stands
        // between members.
        if (c == ',') {
            ++pos;
            continue;
        }
        Member member;
        if (!read_string(text, pos, &member.key)) return fail(error, "expected a JSON key");
        pos = skip_space(text, pos);
        if (pos >= text.size() || text[pos] != ':') {
            return fail(error, "expected ':' after JSON key " + utf8::shown_text(member.key));
        }
        pos = skip_space(text, pos + 1);
        if (pos >= text.size()) return fail(error, "missing JSON value for " + utf8::shown_text(member.key));
        const char first = text[pos];
        if (first == '"') {
            if (!read_string(text, pos, &member.value)) {
                return fail(error, "bad JSON string for " + utf8::shown_text(member.key));
            }
            member.is_string = true;
        } else if (first == '{' || first == '[') {
            size_t end = 0;
            if (!scan_container(text, pos, end)) {
                return fail(error, "bad JSON container for " + utf8::shown_text(member.key));
            }
            member.value.assign(text, pos, end - pos);
            pos = end;
        } else {
            // A number or literal runs up to the next comma or closing brace, with trailing space
            // trimmed. For example, "n": 12 } stores "12", and true stays the text "true" until
            // interpreted.
            size_t end = pos;
            while (end < text.size() && text[end] != ',' && text[end] != '}') ++end;
            size_t last = end;
            while (last > pos && is_space(text[last - 1])) --last;
            member.value.assign(text, pos, last - pos);
            pos = end;
        }
        // The check runs after the value has been read, so the cursor has already moved past the
        // duplicate's value when the error is returned.
        if (!seen.insert(member.key).second) {
            return fail(error, "duplicate JSON key " + utf8::shown_text(member.key));
        }
        members.push_back(std::move(member));
    }
}

const Member* find(const std::vector<Member>& members, const std::string& key) {
    for (const Member& m : members) {
        if (m.key == key) return &m;
    }
    return nullptr;
}

bool as_string(const Member& member, std::string* out) {
    if (!member.is_string || out == nullptr) return false;
    *out = member.value;
    return true;
}

bool as_number(const Member& member, double* out) {
    if (member.is_string || out == nullptr) return false;
    const char* begin = member.value.c_str();
    char* end = nullptr;
    const locale_t loc = c_locale();
    // The C locale makes "1.5" read as one and a half even when the process has set a
    // comma-decimal locale.
    const double value = loc != static_cast<locale_t>(nullptr) ? strtod_l(begin, &end, loc) : std::strtod(begin, &end);
    // No digits were consumed at all. Text after a number is ignored, so "12abc" reads as 12.
    if (end == begin) return false;
    if (!std::isfinite(value)) return false;
    *out = value;
    return true;
}

bool as_integer(const Member& member, int64_t* out) {
    if (out == nullptr) return false;
    double value = 0;
    if (!as_number(member, &value)) return false;
    // Rejects fractions: 3.0 passes, 3.5 fails.
    if (std::trunc(value) != value) return false;
    // Refuse what does not fit: -2^63 <= value < 2^63, checked before the
    // conversion (converting an out-of-range double is undefined).
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return false;
    *out = static_cast<int64_t>(value);
    return true;
}

std::string quote(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    static constexpr char kUpperHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    size_t i = 0;
    while (i < text.size()) {
        const char ch = text[i];
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            // A well-formed character is written as it is; a byte that is
            // no UTF-8 as the text \xFF (a backslash, x and its two digits),
            // as paths are shown, so that the text stays UTF-8.
            const size_t n = utf8::character_length(text, i);
            if (n != 0) {
                out.append(text, i, n);
                i += n;
            } else {
                // In the C++ literal this is two backslashes and an x, so the JSON string holds
                // \\x. Once read back, that is one backslash, then x, then two digits; byte 0xFF
                // becomes \xFF.
                out += "\\\\x";
                out.push_back(kUpperHex[c >> 4]);
                out.push_back(kUpperHex[c & 0x0F]);
                ++i;
            }
            continue;
        }
        switch (c) {
            case 0x22: out += "\\\""; break;
            case 0x5C: out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0x0F]);
                } else {
                    out.push_back(ch);
                }
        }
        ++i;
    }
    out.push_back('"');
    return out;
}

std::string pretty_object(const std::vector<Field>& fields) {
    // Without this, an empty list would produce "{\n}" instead of the compact "{}".
    if (fields.empty()) return "{}";
    std::string out = "{";
    bool first = true;
    for (const Field& f : fields) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        out += quote(f.key);
        out += ": ";
        // The value is inserted as it is, unquoted, so the caller must pass ready JSON text (a
        // quote() result, a number, a nested object).
        out += f.value;
    }
    out += "\n}";
    return out;
}

}  // namespace kyr::json
