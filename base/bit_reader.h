// Most-significant-bit-first reader over a byte window with a sticky error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kyr_base.h"

namespace kyr::bits {

inline constexpr const char* kTextReadPastEnd = "bit read past end of buffer";
inline constexpr const char* kTextGroupsExceeded = "variable_bits extension groups exceeded";

// A plain record its users fill: data, bit_pos (first bit to read) and
// bit_limit (end of the window, exclusive, in bits).  Bit k is bit 7 - k%8 of
// byte k/8.  Once error is non-zero it is never overwritten, so the first
// failure's code and text survive any number of later reads.
struct BitReader {
    const uint8_t* data = nullptr;
    uint64_t bit_pos = 0;
    uint64_t bit_limit = 0;
    uint64_t failed_request = 0;
    int32_t error = 0;
    const char* error_text = "";

    // Reads n (0..32) bits; 0 on failure (check error to tell).
    uint32_t read(unsigned n);

    // Sets the sticky error unless one is already set.
    void set_error(int32_t code, const char* text) {
        if (error == 0) {
            error = code;
            error_text = text;
        }
    }
};

// Reader over the whole of `len` bytes from bit 0.
inline BitReader make_reader(const uint8_t* data, size_t len) {
    BitReader r;
    r.data = data;
    r.bit_limit = static_cast<uint64_t>(len) * 8u;
    return r;
}

// The EMDF variable_bits(n) element: at most max_groups n-bit groups, each
// followed by a continuation flag.  False on failure with nothing stored.
bool variable_bits(BitReader& reader, unsigned n, unsigned max_groups, uint32_t* value);

}  // namespace kyr::bits
