// Flat JSON reader and writer.  The reader takes one JSON object apart into
// an ordered list of members (nested objects and arrays stay as their source
// text; numbers and literals are interpreted only on request); the writer
// renders a list of fields as a pretty-printed object.  No state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kyr::json {

// One member read by parse_object.
struct Member {
    std::string key;         // escapes resolved
    std::string value;       // string: escapes resolved; otherwise the source text
    bool is_string = false;  // the value was a JSON string
};

// One member written by pretty_object: `value` is already JSON text.
struct Field {
    std::string key;
    std::string value;
};

// Reads one JSON object.  `members` is emptied first and then filled in
// document order.  On failure `error` (when given) receives the message,
// which shows a key it names as texts from outside are shown
// (kyr::utf8::shown_text); the members read so far stay in the list.
bool parse_object(const std::string& text, std::vector<Member>& members, std::string* error = nullptr);

// First member whose key equals `key` byte for byte, or null.
const Member* find(const std::vector<Member>& members, const std::string& key);

// String value into `out`; false (out untouched) for a non-string or null out.
bool as_string(const Member& member, std::string* out);

// Number value (text after the number ignored; the decimal separator is the
// full stop whatever the process locale); false for strings, text without a
// number, and values that are not finite.
bool as_number(const Member& member, double* out);

// Like as_number, and the value must be integral and within the int64 range.
bool as_integer(const Member& member, int64_t* out);

// The text as a JSON string literal, quotes included: the quote, the
// backslash and the control bytes escaped, well-formed UTF-8 characters
// as they are, and each byte that is no UTF-8 written as the text \xFF (a
// backslash, x and its two upper-case hexadecimal digits), so that the
// literal is valid UTF-8 whatever the bytes.
std::string quote(const std::string& text);

// The fields as one JSON object: "{", then per field "\n  " (or ",\n  "),
// the quoted key, ": " and the value; then "\n}".  An empty list gives "{}".
std::string pretty_object(const std::vector<Field>& fields);

}  // namespace kyr::json
