// SHA-256 (FIPS 180-4) over a byte stream fed in pieces of any size.  The
// digest is shown as 64 lower-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kyr::crypto {

// Plain value object without heap memory.  Call reset() before the first
// update() and again before reusing the object after finish().
class Sha256 {
public:
    Sha256() { reset(); }

    void reset();
    void update(const void* data, size_t size);
    void finish(uint8_t out[32]);
    std::string finish_hex();

private:
    void transform(const uint8_t block[64]);

    uint32_t state_[8] = {};
    uint64_t bit_count_ = 0;
    uint8_t block_[64] = {};
    uint64_t fill_ = 0;
};

// Lower-case hexadecimal digest of one buffer.
std::string sha256_hex(const void* data, size_t size);

// True when `expected` is exactly 64 bytes and equals sha256_hex of the
// buffer, upper-case A-F counting as lower-case.
bool sha256_hex_matches(const void* data, size_t size, const std::string& expected);

}  // namespace kyr::crypto
