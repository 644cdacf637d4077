// Object audio metadata (EMDF payload id 11) parser: payload header,
// programme assignment, the element list with the object, extended object
// and trim elements, and the bed-assignment and trim scans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "core/oamd_types.h"

namespace kyr::oamd {

// Standard bed mask bit n -> bed channels (count, first, second) and the
// 17-bit bed channel mask bits it stands for.
struct StandardBedEntry {
    uint8_t count;
    uint8_t first;
    uint8_t second;
};
inline constexpr StandardBedEntry kStandardBedBits[10] = {
    {2, 0, 1}, {1, 2, 0}, {1, 3, 0}, {2, 4, 5}, {2, 6, 7}, {2, 8, 9}, {2, 10, 11}, {2, 12, 13}, {2, 14, 15}, {1, 16, 0},
};
inline constexpr uint32_t kStandardBedMask17[10] = {
    0x3, 0x4, 0x8, 0x30, 0xC0, 0x300, 0xC00, 0x3000, 0xC000, 0x10000,
};

// Non-standard mask bit n stands for bed channel n.
inline constexpr uint8_t kNonStandardBedBits[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Objects of each intermediate spatial format configuration (index 0..5).
inline constexpr int32_t kIsfObjectCounts[6] = {4, 8, 10, 14, 15, 30};

// Object element tables.
inline constexpr int32_t kSampleOffsetIndex[4] = {8, 16, 18, 24};
inline constexpr int32_t kRampDurations[3] = {0, 512, 1536};
inline constexpr int32_t kRampDurationIndex[16] = {32,   64,   128,  256,  320,  480,  1000, 1001,
                                                   1024, 1600, 1601, 1602, 1920, 2000, 2002, 2048};
inline constexpr int32_t kPositionDelta[8] = {0, 1, 2, 3, -4, -3, -2, -1};
inline constexpr int32_t kDivergenceTable[64] = {
    0,     0,     66,    117,   209,   331,   467,   659,   829,   1042,  1309,  1643,  2059,  2302,  2573,  2872,
    3202,  3564,  3960,  4391,  4856,  5354,  5882,  6437,  7014,  7605,  8204,  8803,  9394,  9970,  10524, 11051,
    11548, 12011, 12441, 12835, 13197, 13525, 13823, 14092, 14335, 14553, 14748, 14924, 15081, 15221, 15347, 15459,
    15559, 15649, 15728, 15799, 15863, 15970, 16055, 16123, 16176, 16219, 16267, 16301, 16332, 16355, 16368, 16384};
inline constexpr int32_t kDivergenceQuickIndex[4] = {26, 29, 32, 63};
inline constexpr int32_t kRefineDelta[4] = {1, 2, -1, -2};

// Trim codes -> dB.
inline constexpr double kTrimLut[16] = {6.0,  3.0,  1.5,  0.75,  -0.75, -1.5,  -3.0,  -4.5,
                                        -6.0, -7.5, -9.0, -10.5, -12.0, -13.5, -15.0, -36.0};

// Status builders: code 14 with the text alone; code 15 with "kind: text".
Status syntax(const std::string& text);
Status variant(const std::string& kind, const std::string& text);

// The OR of the 17-bit mask bits of the set bits of a 10-bit standard mask
// (bits above 9 ignored).
uint32_t standard_bed_mask(unsigned mask10);

// min(floor(a * 32768 / b + 0.5), 32767) in double precision.
int q_of(int a, int b);

// Strict parse: full parse, then object count <= 16 and a single block.
Status parse_id11(const uint8_t* data, size_t size, OamdUpdate* out);
// Strict parse with an optional trace (filled after a successful full parse).
Status parse_id11_verbose(const uint8_t* data, size_t size, OamdUpdate* out, ParseTrace* trace);
// Lenient parse: the full parse without the strict checks.
Status parse_id11_state(const uint8_t* data, size_t size, OamdUpdate* out);
// Header and programme assignment only: the bed instances in stream order.
Status parse_id11_bed_assignments(const uint8_t* data, size_t size, std::vector<BedAssignment>* out);
// Scans the payload for its first trim element; *found tells whether one was.
Status parse_trim(const uint8_t* data, size_t size, OamdTrim* trim, bool* found);

}  // namespace kyr::oamd
