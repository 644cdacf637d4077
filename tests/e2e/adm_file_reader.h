// A small RIFF/RF64 chunk reader for the ADM master tests: the chunk bodies
// by id, the 64-bit data size from ds64, and 24-bit sample access.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace kyr::test {

struct RiffFile {
    std::string form;                           // "RIFF" or "RF64"
    std::map<std::string, std::string> chunks;  // id -> body (data excluded)
    uint64_t data_offset = 0;
    uint64_t data_size = 0;
    bool ok = false;
};

inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t le64(const uint8_t* p) {
    return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}
inline uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline RiffFile read_riff(const std::vector<uint8_t>& b) {
    RiffFile f;
    if (b.size() < 12) return f;
    f.form.assign(reinterpret_cast<const char*>(b.data()), 4);
    uint64_t ds64_data = 0;
    size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::string id(reinterpret_cast<const char*>(b.data() + at), 4);
        uint64_t size = le32(b.data() + at + 4);
        const size_t body = at + 8;
        if (id == "data") {
            if (size == 0xFFFFFFFFu) size = ds64_data;
            f.data_offset = body;
            f.data_size = size;
        } else {
            if (body + size > b.size()) return f;
            f.chunks[id].assign(reinterpret_cast<const char*>(b.data() + body), static_cast<size_t>(size));
            if (id == "ds64" && size >= 16) ds64_data = le64(b.data() + body + 8);
        }
        at = body + static_cast<size_t>(size) + (size & 1);
    }
    f.ok = f.data_offset != 0 && f.data_offset + f.data_size <= b.size();
    return f;
}

// Signed 24-bit little-endian sample.
inline int32_t s24(const uint8_t* p) {
    const int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
    return v >= 0x800000 ? v - 0x1000000 : v;
}

// The int24 value of a float sample: above 1 (and +inf) full scale,
// otherwise max(x, -1) * 8388607 in single precision truncated toward zero,
// NaN 0.
inline int32_t int24_of(float x) {
    if (x != x) return 0;
    if (x > 1.0f) return 8388607;
    const float y = (x < -1.0f ? -1.0f : x) * 8388607.0f;
    return static_cast<int32_t>(y);
}

}  // namespace kyr::test
