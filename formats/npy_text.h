// Two text helpers of the NPY archive writer: the shortest decimal text of a
// double as Python's float repr writes it, and UTF-8 text as the UTF-32
// little-endian payload of a unicode NPY array.  Both are pure: no state, no
// locale.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kyr::io {

// Shortest text that reads back as exactly `value`, always with a point or an
// exponent ("1.0", "0.0001", "1e+16", "1.8446744073709551616e+19"); "NaN",
// "Infinity" and "-Infinity" for the non-finite values.
std::string python_float_repr(double value);

// Four bytes per decoded code point, no terminator, no byte-order mark.
// Malformed input is decoded leniently: a stray continuation byte or a byte
// 0xF8..0xFF gives U+FFFD, continuation bytes are not validated, and a
// sequence cut off by the end gives the bits read so far.
std::vector<uint8_t> utf8_to_utf32le(const std::string& text);

}  // namespace kyr::io
