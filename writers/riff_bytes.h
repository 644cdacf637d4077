// Little-endian field writers and the file opening rule shared by the WAV
// and ADM BWF writers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kyr::io {

inline void put_u16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

inline void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline void put_u64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// fopen through the UTF-8 helpers; on failure create the parent directory
// chain (errors ignored) and try once more.
std::FILE* open_creating_parents(const std::string& path, const char* mode);

}  // namespace kyr::io
