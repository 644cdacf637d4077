// Little-endian field access on file bytes, for the writer tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kyr::test {

// Joins two bytes with the lower address as the low byte. For example, 0x34 then 0x12 gives
// 0x1234. b.at throws std::out_of_range when either byte lies past the end.
inline uint32_t le16(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b.at(at)} | (uint32_t{b.at(at + 1)} << 8);
}

// Builds 32 bits from two 16-bit halves, low half first.
inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return le16(b, at) | (le16(b, at + 2) << 16);
}

// Widens each 32-bit half before the shift, so the high half is not lost.
inline uint64_t le64(const std::vector<uint8_t>& b, size_t at) {
    return uint64_t{le32(b, at)} | (uint64_t{le32(b, at + 4)} << 32);
}

// Takes four raw bytes as a chunk tag. at + 4 must not pass b.size().
inline std::string tag(const std::vector<uint8_t>& b, size_t at) {
    return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

inline std::vector<uint8_t> bytes_of(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace kyr::test
