#include "formats/npy_text.h"

#include <charconv>
#include <cmath>

namespace kyr::io {

std::string python_float_repr(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";

    // std::to_chars without a format gives the shortest text that reads back
    // exactly (nearest to the value, ties to even), plain form on a tie of
    // lengths; only its layout is changed below.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, res.ptr);

    bool negative = false;
    if (!text.empty() && text[0] == '-') {
        negative = true;
        text.erase(0, 1);
    }
    std::string mantissa = text;
    int exponent = 0;
    const size_t e = text.find_first_of("eE");
    if (e != std::string::npos) {
        mantissa = text.substr(0, e);
        // The exponent is written with its sign ("e+16", "e-05").
        const char* first = text.data() + e + 1;
        const char* last = text.data() + text.size();
        const bool minus = first < last && *first == '-';
        if (first < last && (*first == '+' || *first == '-')) ++first;
        std::from_chars(first, last, exponent);
        if (minus) exponent = -exponent;
    }

    // Digit string and the power of ten of its first digit.
    std::string digits;
    int power = 0;
    const size_t point = mantissa.find('.');
    if (point != std::string::npos) {
        digits = mantissa.substr(0, point) + mantissa.substr(point + 1);
        power = exponent + static_cast<int>(point) - 1;
    } else {
        digits = mantissa;
        power = exponent + static_cast<int>(mantissa.size()) - 1;
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int n = static_cast<int>(digits.size());

    std::string out = negative ? "-" : "";
    if (power >= -4 && power < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-power - 1), '0');
        out += digits;
    } else if (power >= 0 && power <= 15) {
        if (n <= power + 1) {
            out += digits;
            out.append(static_cast<size_t>(power + 1 - n), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<size_t>(power + 1));
            out += '.';
            out.append(digits, static_cast<size_t>(power + 1), std::string::npos);
        }
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        // "e%+03d": always a sign, at least two exponent digits.
        out += 'e';
        out += power < 0 ? '-' : '+';
        const int magnitude = power < 0 ? -power : power;
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    }
    return out;
}

std::vector<uint8_t> utf8_to_utf32le(const std::string& text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() * 4);
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        const uint32_t c = static_cast<uint8_t>(text[i++]);
        uint32_t cp = 0;
        size_t follow = 0;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            follow = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            follow = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            follow = 3;
        } else {
            cp = 0xFFFD;
        }
        // Following bytes are taken as they come, whatever their top bits.
        for (; follow > 0 && i < size; --follow) cp = (cp << 6) | (static_cast<uint8_t>(text[i++]) & 0x3Fu);
        out.push_back(static_cast<uint8_t>(cp));
        out.push_back(static_cast<uint8_t>(cp >> 8));
        out.push_back(static_cast<uint8_t>(cp >> 16));
        out.push_back(static_cast<uint8_t>(cp >> 24));
    }
    return out;
}

}  // namespace kyr::io
