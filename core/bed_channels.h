// The 17 bed channels of the object audio metadata, their names, ADM labels
// and positions, and the fixed reference positions in room coordinates.
#pragma once

#include <cstdint>

namespace kyr::joc {

// Bed channels in bed order; a bed channel mask has bit n for channel n.
// Only the low 8 bits are examined; values above 16 are unknown channels.
enum class BedChannel : uint8_t {
    L = 0,
    R = 1,
    C = 2,
    LFE = 3,
    Ls = 4,
    Rs = 5,
    Lrs = 6,
    Rrs = 7,
    Ltf = 8,
    Rtf = 9,
    Ltm = 10,
    Rtm = 11,
    Ltr = 12,
    Rtr = 13,
    Lw = 14,
    Rw = 15,
    LFE2 = 16,
};

inline constexpr unsigned kBedChannelCount = 17;
inline constexpr unsigned kReferencePositionCount = 38;

// One row of the channel table: short name, ADM speaker label, ADM cartesian
// position (x -1 left .. +1 right, y +1 front .. -1 back, z 0 floor .. 1 top).
struct BedChannelInfo {
    BedChannel channel;
    const char* short_name;
    const char* adm_label;
    double x;
    double y;
    double z;
};

// The channel table, indexed by channel value.
extern const BedChannelInfo kChannels[kBedChannelCount];

// Room positions (x 0 left .. 32767 right, y 0 front .. 32767 back,
// z 0 floor .. 32767 top); row 3 is (-1, -1, -1): no position (the LFE).
extern const int32_t kReferencePositions[kReferencePositionCount][3];

// Short name / ADM label of a channel; "" for an unknown channel.
const char* bed_channel_short_name(BedChannel channel);
const char* bed_channel_label(BedChannel channel);

// Writes the ADM cartesian x, y, z of the channel; false (nothing written)
// for an unknown channel or a null out.
bool bed_channel_adm_position(BedChannel channel, double out[3]);

// Writes the room position: x' = (1 + x) * 0.5 * 32767, y' = (1 - y) * 0.5 *
// 32767, z' = 32767 * z, clamped to 0..32767 and truncated toward zero.
// False (nothing written) for an unknown channel or a null out.
bool bed_channel_q15(BedChannel channel, uint16_t out[3]);

// The 38 rows of kReferencePositions (never null, the same on every call).
const int32_t (*bed_reference_positions_q15())[3];

}  // namespace kyr::joc
