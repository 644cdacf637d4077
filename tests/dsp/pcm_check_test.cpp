// The look for values that are not finite numbers, alone and fused into a
// copy: every bit pattern of a NaN or an infinity is found, at every place
// of a block (its head, the vector body, a run boundary, the tail), and
// nothing finite is (the largest value, denormals, -0); the position in
// interleaved PCM and the words of a refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/pcm_check.h"

namespace kyr::dsp {
namespace {

struct Pattern {
    const char* name;
    uint32_t bits;
    const char* kind;  // "finite" for a value that must pass
};

const Pattern kPatterns[] = {
    {"quiet NaN", 0x7fc00000u, "NaN"},
    {"signalling NaN", 0x7f800001u, "NaN"},
    {"negative quiet NaN", 0xffc00000u, "NaN"},
    {"NaN with every payload bit", 0xffffffffu, "NaN"},
    {"+Inf", 0x7f800000u, "+Inf"},
    {"-Inf", 0xff800000u, "-Inf"},
    {"largest finite", 0x7f7fffffu, "finite"},
    {"most negative finite", 0xff7fffffu, "finite"},
    {"smallest denormal", 0x00000001u, "finite"},
    {"largest denormal", 0x007fffffu, "finite"},
    {"negative denormal", 0x807fffffu, "finite"},
    {"-0", 0x80000000u, "finite"},
};

float from_bits(uint32_t bits) {
    return std::bit_cast<float>(bits);
}

// Finite values of every exponent, so that only the planted one can match.
std::vector<float> finite_block(size_t n) {
    std::vector<float> v(n);
    uint32_t x = 12345u;
    for (float& f : v) {
        x = x * 1664525u + 1013904223u;
        const uint32_t exponent = (x >> 9) % 255u;  // 0 .. 254: never all ones
        f = from_bits((x & 0x807fffffu) | (exponent << 23));
    }
    return v;
}

TEST(PcmCheck, EveryPatternAtEveryPlace) {
    // Lengths below, at and past the 256-float runs, and a 5.1 frame.
    for (const size_t n : {size_t{1}, size_t{7}, size_t{255}, size_t{256}, size_t{257}, size_t{1100}}) {
        const std::vector<float> clean = finite_block(n);
        ASSERT_EQ(first_nonfinite(clean.data(), n), n);
        for (const Pattern& p : kPatterns) {
            SCOPED_TRACE(std::string(p.name) + ", block of " + std::to_string(n));
            const bool finite = std::string(p.kind) == "finite";
            EXPECT_STREQ(nonfinite_kind(from_bits(p.bits)), p.kind);
            std::vector<float> block = clean;
            std::vector<float> copy(n);
            for (size_t at = 0; at < n; ++at) {
                block[at] = from_bits(p.bits);
                ASSERT_EQ(first_nonfinite(block.data(), n), finite ? n : at) << "at " << at;
                // The copying form finds the same, and copies all before it.
                std::fill(copy.begin(), copy.end(), 0.0f);
                ASSERT_EQ(copy_until_nonfinite(copy.data(), block.data(), n), finite ? n : at) << "at " << at;
                const size_t copied = finite ? n : at;
                ASSERT_EQ(std::memcmp(copy.data(), block.data(), copied * sizeof(float)), 0) << "at " << at;
                block[at] = clean[at];
            }
        }
    }
    const std::vector<float> frame = finite_block(6 * 1536);
    for (const size_t at : {size_t{0}, size_t{255}, size_t{256}, size_t{4711}, size_t{9215}}) {
        std::vector<float> block = frame;
        block[at] = from_bits(0x7fc00000u);
        EXPECT_EQ(first_nonfinite(block.data(), block.size()), at);
    }
}

TEST(PcmCheck, TheFirstOfSeveralIsFound) {
    std::vector<float> block = finite_block(1000);
    block[900] = from_bits(0x7f800000u);
    block[300] = from_bits(0xff800000u);
    block[301] = from_bits(0x7fc00000u);
    EXPECT_EQ(first_nonfinite(block.data(), block.size()), 300u);
    EXPECT_EQ(first_nonfinite(block.data(), 300), 300u) << "only the floats asked about are read";
    EXPECT_EQ(first_nonfinite(nullptr, 0), 0u);
}

// Sample frame 1536 x 7 + 5 of a programme starts the block: a NaN 2000
// frames later in channel 4 of 6 is in frame 8 (7 + (5 + 2000) / 1536),
// sample 469 (2005 - 1536).
TEST(PcmCheck, PlaceInInterleavedPcm) {
    std::vector<float> pcm = finite_block(6 * 3000);
    pcm[6 * 2000 + 4] = from_bits(0xffc00000u);
    const NonfiniteSample at = find_nonfinite_frame(pcm.data(), 3000, 6, 1536 * 7 + 5);
    ASSERT_TRUE(at.found);
    EXPECT_EQ(at.frame, 8u);
    EXPECT_EQ(at.sample, 469u);
    EXPECT_EQ(at.channel, 4u);
    EXPECT_STREQ(nonfinite_kind(at.value), "NaN");
    EXPECT_EQ(nonfinite_message("core PCM /x/bed.raw", at, "channel 4 (Ls)"),
              "frame 8: core PCM /x/bed.raw holds NaN in channel 4 (Ls) at sample 469 of the frame; every sample "
              "must be a finite number");

    EXPECT_FALSE(find_nonfinite_frame(pcm.data(), 2000, 6, 0).found) << "the frames before it";
    EXPECT_FALSE(find_nonfinite_frame(nullptr, 0, 6, 0).found);
}

}  // namespace
}  // namespace kyr::dsp
