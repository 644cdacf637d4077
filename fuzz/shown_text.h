// What the fuzz targets ask of a message built from the bytes they feed:
// one line of well-formed UTF-8 without a control character (below 0x20,
// 0x7F, U+0080 to U+009F), a line or paragraph separator or a
// bidirectional control, as every text read from a file reaches a message
// (kyr::utf8::shown_text).
#pragma once

#include <cstdint>
#include <string>

#include "base/utf8_text.h"

namespace kyr::fuzz {

inline bool shown_plainly(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8::character_length(text, i);
        if (n == 0) return false;
        // The code point, from the bits each byte carries.
        const auto c = static_cast<unsigned char>(text[i]);
        uint32_t point = n == 1 ? c : n == 2 ? c & 0x1Fu : n == 3 ? c & 0x0Fu : c & 0x07u;
        for (size_t k = 1; k < n; ++k) point = point << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        const bool control = point < 0x20 || (point >= 0x7F && point <= 0x9F);
        const bool separator = point == 0x2028 || point == 0x2029;
        const bool bidirectional = point == 0x061C || point == 0x200E || point == 0x200F ||
                                   (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
        if (control || separator || bidirectional) return false;
        i += n;
    }
    return true;
}

}  // namespace kyr::fuzz
