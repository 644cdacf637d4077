// The flat JSON reader on arbitrary bytes: parse, then interpret every member
// as a string, a number and an integer, and quote what was read.  Whatever
// the bytes, a quoted text and a shown path are well-formed UTF-8, and a
// shown path and the reader's error (which names a key) hold no control
// character and no line or paragraph separator.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fs_utf8.h"
#include "base/mini_json.h"
#include "base/utf8_text.h"

namespace {

// Well-formed UTF-8 throughout, and (with `plain`) no control character
// and no separator: no byte below 0x20, no 0x7F, no U+0080 to U+009F, no
// U+2028 or U+2029.
bool well_formed(const std::string& text, bool plain) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = kyr::utf8::character_length(text, i);
        if (n == 0) return false;
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
        const bool separator = c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9);
        if (plain && (c < 0x20 || c == 0x7F || (c == 0xC2 && next(1) < 0xA0) || separator)) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<kyr::json::Member> members;
    std::string error;
    kyr::json::parse_object(text, members, &error);
    if (!well_formed(error, true)) __builtin_trap();
    for (const auto& m : members) {
        std::string s;
        double d = 0;
        int64_t i = 0;
        kyr::json::as_string(m, &s);
        kyr::json::as_number(m, &d);
        kyr::json::as_integer(m, &i);
        if (!well_formed(kyr::json::quote(m.key), false)) __builtin_trap();
    }
    if (!members.empty()) (void)kyr::json::find(members, members.back().key);
    if (!well_formed(kyr::json::quote(text), false)) __builtin_trap();
    const std::string shown = kyr::fs_utf8::shown_path(text);
    if (!well_formed(shown, true) || shown.size() > 160) __builtin_trap();
    return 0;
}
