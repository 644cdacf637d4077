/*
 * Tests of the bit reader and of variable_bits, checked against bytes built by hand or by the test
 * BitWriter. A failed read returns 0, leaves bit_pos where it was, and keeps the first error code
 * and text, while failed_request is updated to the size of the latest failed read. variable_bits
 * reads n-bit groups, each followed by a continue flag, up to a group limit.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/bit_reader.h"
#include "tools/bit_writer.h"

namespace kyr::bits {
namespace {

BitReader reader_over(const std::vector<uint8_t>& bytes) {
    return make_reader(bytes.data(), bytes.size());
}

// read(0) returns 0 without moving, and after a failure it does not overwrite failed_request,
// which stays at the 1 of the failed read(1).
TEST(BitReader, ReadZeroChangesNothingEvenWhenFailed) {
    const std::vector<uint8_t> bytes{0xFF};
    BitReader r = reader_over(bytes);
    EXPECT_EQ(r.read(0), 0u);
    EXPECT_EQ(r.bit_pos, 0u);
    r.read(8);
    r.read(1);
    ASSERT_EQ(r.error, KYR_ERR_BITSTREAM_TRUNCATED);
    ASSERT_EQ(r.failed_request, 1u);
    EXPECT_EQ(r.read(0), 0u);
    EXPECT_EQ(r.failed_request, 1u);
}

// Bits 1010 0101 0011: read(4) gives 1010 = 0xA and read(8) gives 0101 0011 = 0x53, which ends
// exactly at the 12-bit limit, so the next bit fails.
TEST(BitReader, ReadUpToLimitThenPastIt) {
    const std::vector<uint8_t> bytes{0xA5, 0x3C};
    BitReader r = reader_over(bytes);
    r.bit_limit = 12;
    EXPECT_EQ(r.read(4), 0xAu);
    EXPECT_EQ(r.read(8), 0x53u);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.read(1), 0u);
    EXPECT_EQ(r.error, KYR_ERR_BITSTREAM_TRUNCATED);
    EXPECT_STREQ(r.error_text, "bit read past end of buffer");
    EXPECT_EQ(r.failed_request, 1u);
    EXPECT_EQ(r.bit_pos, 12u);
    // Later reads keep the first failure and record their own size.
    EXPECT_EQ(r.read(5), 0u);
    EXPECT_EQ(r.failed_request, 5u);
    EXPECT_EQ(r.error, KYR_ERR_BITSTREAM_TRUNCATED);
    EXPECT_STREQ(r.error_text, "bit read past end of buffer");
}

// The bytes 0x80 0x00 0x00 0x01 read as 2^31 + 1. A bit_pos near UINT64_MAX makes bit_pos + 8
// wrap, and the read must still be refused rather than pass the limit check.
TEST(BitReader, Read32AndLimitArithmeticCannotOverflow) {
    const std::vector<uint8_t> bytes{0x80, 0x00, 0x00, 0x01};
    BitReader r = reader_over(bytes);
    EXPECT_EQ(r.read(32), 2147483649u);
    BitReader small = reader_over(bytes);
    small.bit_limit = 3;
    small.bit_pos = 2;
    EXPECT_EQ(small.read(32), 0u);
    EXPECT_EQ(small.error, KYR_ERR_BITSTREAM_TRUNCATED);
    BitReader huge = reader_over(bytes);
    huge.bit_pos = UINT64_MAX - 3;
    huge.bit_limit = 32;
    EXPECT_EQ(huge.read(8), 0u);
    EXPECT_EQ(huge.error, KYR_ERR_BITSTREAM_TRUNCATED);
}

// The fixed seed makes the bytes the same on every run. Sixteen start offsets cover every
// alignment within a byte, and each n-bit read must equal n single-bit reads.
TEST(BitReader, AlignedAndUnalignedReadsMatchBitByBit) {
    std::mt19937 rng(7);
    std::vector<uint8_t> bytes(64);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    for (unsigned start = 0; start < 16; ++start) {
        for (unsigned n = 1; n <= 32; ++n) {
            BitReader fast = reader_over(bytes);
            fast.bit_pos = start;
            BitReader slow = reader_over(bytes);
            slow.bit_pos = start;
            uint32_t expect = 0;
            for (unsigned i = 0; i < n; ++i) expect = (expect << 1) | slow.read(1);
            EXPECT_EQ(fast.read(n), expect) << start << " " << n;
            EXPECT_EQ(fast.bit_pos, start + n);
        }
    }
}

struct VarBitsCase {
    const char* bits;
    unsigned n;
    uint32_t value;
};

// Only '0' and '1' become bits, so spaces can mark groups and flags in the case texts.
std::vector<uint8_t> from_bit_text(const char* text) {
    test::BitWriter w;
    for (const char* p = text; *p; ++p) {
        if (*p == '0' || *p == '1') w.put_bit(*p == '1');
    }
    return w.bytes();
}

// With n=2, "11 1 00 0" reads 3, then the flag shifts and adds 4 to give 16, then adds 00 for 16.
// "11 1 11 1 11 0" goes 3, 16, 19, 80, 83. With n=0, each set flag adds 1, so "1 1 1 0" gives 3.
TEST(VariableBits, WorkedValues) {
    const VarBitsCase cases[] = {
        {"01 0", 2, 1}, {"11 1 00 0", 2, 16}, {"11 1 11 1 11 0", 2, 83}, {"0", 0, 0}, {"1 1 1 0", 0, 3},
    };
    for (const auto& c : cases) {
        const auto bytes = from_bit_text(c.bits);
        BitReader r = reader_over(bytes);
        uint32_t v = 999;
        ASSERT_TRUE(variable_bits(r, c.n, 8, &v)) << c.bits;
        EXPECT_EQ(v, c.value) << c.bits;
    }
}

TEST(VariableBits, WriterRoundTripsValues) {
    for (uint32_t value : {0u, 1u, 3u, 4u, 5u, 100u, 1000u, 65535u, 1u << 20}) {
        for (unsigned n : {2u, 3u, 4u, 5u, 8u}) {
            if (value >= 65535u && n < 4) continue;  // more than eight groups
            test::BitWriter w;
            w.variable_bits(value, n);
            BitReader r = make_reader(w.bytes().data(), w.bytes().size());
            // The limit stops the read at the writer's last bit, so padding bits in the final byte
            // cannot be mistaken for a group.
            r.bit_limit = w.bit_count();
            uint32_t v = 0;
            ASSERT_TRUE(variable_bits(r, n, 8, &v)) << value << " n=" << n;
            EXPECT_EQ(v, value);
            EXPECT_EQ(r.bit_pos, w.bit_count());
        }
    }
}

// Nine groups of "10 1" are written. The limit of 8 stops after eight groups, that is 8 × 3 = 24
// bits.
TEST(VariableBits, GroupLimitConsumesAllGroups) {
    test::BitWriter w;
    for (int i = 0; i < 9; ++i) w.put(2, 2).put_bit(true);
    BitReader r = make_reader(w.bytes().data(), w.bytes().size());
    EXPECT_FALSE(variable_bits(r, 2, 8, nullptr));
    EXPECT_EQ(r.error, KYR_ERR_EMDF_SYNTAX);
    EXPECT_STREQ(r.error_text, "variable_bits extension groups exceeded");
    EXPECT_EQ(r.bit_pos, 24u);
}

// Limit 2 lets group 11 be read and fails the 1-bit flag. Limit 4 fails the second 2-bit group.
// With n=0 and limit 0, read(0) succeeds and the flag read fails.
TEST(VariableBits, TruncationAtFlagAndInsideGroup) {
    const std::vector<uint8_t> bytes{0xFF};
    BitReader at_flag = reader_over(bytes);
    at_flag.bit_limit = 2;
    EXPECT_FALSE(variable_bits(at_flag, 2, 8, nullptr));
    EXPECT_EQ(at_flag.error, KYR_ERR_BITSTREAM_TRUNCATED);
    EXPECT_EQ(at_flag.failed_request, 1u);

    BitReader in_group = reader_over(bytes);
    in_group.bit_limit = 4;  // 11 1 then only one bit of the next group
    EXPECT_FALSE(variable_bits(in_group, 2, 8, nullptr));
    EXPECT_EQ(in_group.error, KYR_ERR_BITSTREAM_TRUNCATED);
    EXPECT_EQ(in_group.failed_request, 2u);

    BitReader empty = reader_over(bytes);
    empty.bit_limit = 0;
    EXPECT_FALSE(variable_bits(empty, 0, 8, nullptr));
    EXPECT_EQ(empty.failed_request, 1u);
}

// A group limit of 0 is a syntax error before any bit is read, and v keeps its value. On an
// already failed reader, failed_request still takes the new read's 3, but the error stays
// truncated.
TEST(VariableBits, ZeroGroupsAndFailedReader) {
    const std::vector<uint8_t> bytes{0x00};
    BitReader r = reader_over(bytes);
    uint32_t v = 5;
    EXPECT_FALSE(variable_bits(r, 2, 0, &v));
    EXPECT_EQ(r.error, KYR_ERR_EMDF_SYNTAX);
    EXPECT_EQ(r.bit_pos, 0u);
    EXPECT_EQ(v, 5u);

    BitReader failed = reader_over(bytes);
    failed.bit_limit = 0;
    failed.read(1);
    EXPECT_FALSE(variable_bits(failed, 3, 8, &v));
    EXPECT_EQ(failed.failed_request, 3u);
    EXPECT_EQ(failed.error, KYR_ERR_BITSTREAM_TRUNCATED);
    EXPECT_FALSE(variable_bits(failed, 2, 0, &v));
    EXPECT_EQ(failed.error, KYR_ERR_BITSTREAM_TRUNCATED);  // first failure kept
}

}  // namespace
}  // namespace kyr::bits
