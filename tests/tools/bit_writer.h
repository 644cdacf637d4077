// Most-significant-bit-first bit writer for building test bitstreams
// (syncframe headers, EMDF containers, JOC and OAMD payloads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kyr::test {

class BitWriter {
public:
    // Appends the low `n` bits of `value` (n 0..64), most significant first.
    BitWriter& put(uint64_t value, unsigned n) {
        if (n > 64) throw std::invalid_argument("BitWriter::put: more than 64 bits");
        for (unsigned i = n; i-- > 0;) put_bit(((value >> i) & 1u) != 0);
        return *this;
    }

    BitWriter& put_bit(bool bit) {
        if (bits_ % 8 == 0) bytes_.push_back(0);
        if (bit) bytes_.back() |= static_cast<uint8_t>(0x80u >> (bits_ % 8));
        ++bits_;
        return *this;
    }

    // The EMDF variable_bits(n) element for `value`.
    BitWriter& variable_bits(uint64_t value, unsigned n) {
        // Split value into groups: value = ((g0 + 1) << n) + g1 ... as the
        // reader accumulates (acc + 1) << n between groups.
        std::vector<uint64_t> groups;
        const uint64_t span = uint64_t{1} << n;
        uint64_t v = value;
        groups.push_back(v % span);
        while (v >= span) {
            v = v / span - 1;
            groups.push_back(v % span);
        }
        for (size_t i = groups.size(); i-- > 0;) {
            put(groups[i], n);
            put_bit(i != 0);
        }
        return *this;
    }

    // Zero bits up to the next byte boundary.
    BitWriter& align() {
        while (bits_ % 8 != 0) put_bit(false);
        return *this;
    }

    BitWriter& put_bytes(const std::vector<uint8_t>& bytes) {
        for (uint8_t b : bytes) put(b, 8);
        return *this;
    }

    size_t bit_count() const { return bits_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

    // Overwrites `n` bits at bit position `at` (already written).
    void patch(size_t at, uint64_t value, unsigned n) {
        if (at + n > bits_) throw std::out_of_range("BitWriter::patch past end");
        for (unsigned i = 0; i < n; ++i) {
            const size_t b = at + i;
            const uint8_t mask = static_cast<uint8_t>(0x80u >> (b % 8));
            if ((value >> (n - 1 - i)) & 1u) {
                bytes_[b / 8] |= mask;
            } else {
                bytes_[b / 8] &= static_cast<uint8_t>(~mask);
            }
        }
    }

private:
    std::vector<uint8_t> bytes_;
    size_t bits_ = 0;
};

}  // namespace kyr::test
