/*
 * Reads most-significant-bit-first fields from a BitReader's byte window. read() and
 * variable_bits() check for room with fits() before take_bits() moves bit_pos. Both return at once
 * when the reader already holds an error, and then record only the size of the request that
 * failed. variable_bits() joins n-bit groups with continuation flags.
 */
#include "base/bit_reader.h"

namespace kyr::bits {

namespace {

// Takes n (1..32) bits at bit_pos, which the caller has bounds-checked.
// Whole bytes are taken while the position is byte aligned; the result is
// identical to a bit-by-bit read.
inline uint32_t take_bits(BitReader& r, unsigned n) {
    // The value is 64-bit so that shifting in up to 32 bits loses nothing before the final cast.
    uint64_t value = 0;
    uint64_t pos = r.bit_pos;
    unsigned left = n;
    // Leading bits up to the next byte boundary.
    while (left > 0 && (pos & 7u) != 0) {
        value = (value << 1) | ((r.data[pos >> 3] >> (7u - (pos & 7u))) & 1u);
        ++pos;
        --left;
    }
    while (left >= 8) {
        value = (value << 8) | r.data[pos >> 3];
        pos += 8;
        left -= 8;
    }
    while (left > 0) {
        value = (value << 1) | ((r.data[pos >> 3] >> (7u - (pos & 7u))) & 1u);
        ++pos;
        --left;
    }
    r.bit_pos = pos;
    return static_cast<uint32_t>(value);
}

inline bool fits(const BitReader& r, unsigned n) {
    // The test is bit_limit - n >= bit_pos, not bit_pos + n <= bit_limit, so neither side can
    // wrap; checking bit_limit >= n first keeps the subtraction from going below zero.
    return r.bit_limit >= n && r.bit_limit - n >= r.bit_pos;
}

}  // namespace

uint32_t BitReader::read(unsigned n) {
    // A zero-width read returns 0 even on a reader that already failed, and leaves failed_request
    // alone.
    if (n == 0) return 0;
    if (error != 0) {
        failed_request = n;
        return 0;
    }
    if (!fits(*this, n)) {
        error = KYR_ERR_BITSTREAM_TRUNCATED;
        error_text = kTextReadPastEnd;
        failed_request = n;
        return 0;
    }
    return take_bits(*this, n);
}

bool variable_bits(BitReader& reader, unsigned n, unsigned max_groups, uint32_t* value) {
    if (max_groups == 0) {
        reader.set_error(KYR_ERR_EMDF_SYNTAX, kTextGroupsExceeded);
        return false;
    }
    if (reader.error != 0) {
        if (n > 0) reader.failed_request = n;
        return false;
    }
    uint32_t acc = 0;
    unsigned groups = 0;
    for (;;) {
        if (n > 0) {
            if (!fits(reader, n)) {
                reader.error = KYR_ERR_BITSTREAM_TRUNCATED;
                reader.error_text = kTextReadPastEnd;
                reader.failed_request = n;
                return false;
            }
            acc += take_bits(reader, n);
        }
        // The continuation flag needs its own room check, so failed_request 1 names that single
        // bit.
        if (reader.bit_pos >= reader.bit_limit) {
            reader.error = KYR_ERR_BITSTREAM_TRUNCATED;
            reader.error_text = kTextReadPastEnd;
            reader.failed_request = 1;
            return false;
        }
        if (take_bits(reader, 1) == 0) {
            if (value != nullptr) *value = acc;
            return true;
        }
        // With n = 2 over the bits 10 1 01 0: acc is 2, the set flag gives (2+1)<<2 = 12, the next
        // group gives 13, and the clear flag returns 13.
        acc = (acc + 1u) << (n % 32u);
        ++groups;
        // A set flag on the max_groups-th group fails here instead of reading one more group.
        if (groups == max_groups) {
            reader.set_error(KYR_ERR_EMDF_SYNTAX, kTextGroupsExceeded);
            return false;
        }
    }
}

}  // namespace kyr::bits
