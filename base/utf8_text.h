// UTF-8 byte strings: where a well-formed character begins and ends, so that
// a text is cut between characters and the bytes that are no UTF-8 are
// found.  No state; any thread.
#pragma once

#include <cstddef>
#include <string_view>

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

}  // namespace kyr::utf8
