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
    void compress(const uint8_t* data, size_t blocks);

    uint32_t state_[8] = {};
    uint64_t bit_count_ = 0;
    uint8_t block_[64] = {};
    uint64_t fill_ = 0;
};

// The processor's SHA-256 instructions are used when it has them (a run-time
// check); the portable code otherwise.  Both are reachable for the tests.
namespace detail {
void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, size_t blocks);
// False, the state untouched, when the processor lacks the instructions.
bool sha256_blocks_extensions(uint32_t state[8], const uint8_t* data, size_t blocks);
bool have_sha_extensions();
}  // namespace detail

// Lower-case hexadecimal digest of one buffer.
std::string sha256_hex(const void* data, size_t size);

// True when `expected` is exactly 64 bytes and equals sha256_hex of the
// buffer, upper-case A-F counting as lower-case.
bool sha256_hex_matches(const void* data, size_t size, const std::string& expected);

}  // namespace kyr::crypto
