// What the fuzz targets ask of a message built from the bytes they feed:
// one line of well-formed UTF-8 without a control character (below 0x20,
// 0x7F, U+0080 to U+009F) or a line or paragraph separator, as every text
// read from a file reaches a message (kyr::utf8::shown_text).
#pragma once

#include <string>

#include "base/utf8_text.h"

namespace kyr::fuzz {

inline bool shown_plainly(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8::character_length(text, i);
        if (n == 0) return false;
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
        const bool separator = c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9);
        if (c < 0x20 || c == 0x7F || (c == 0xC2 && next(1) < 0xA0) || separator) return false;
        i += n;
    }
    return true;
}

}  // namespace kyr::fuzz
