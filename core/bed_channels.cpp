/*
 * Holds the per-channel table and the reference-position table, and answers lookups by BedChannel
 * value, converting ADM cartesian positions to the 0..32767 room scale on request.
 */
#include "core/bed_channels.h"

namespace kyr::joc {

// clang-format off
const BedChannelInfo kChannels[kBedChannelCount] = {
    {BedChannel::L, "L", "RC_L", -1.0, 1.0, 0.0},
    {BedChannel::R, "R", "RC_R", 1.0, 1.0, 0.0},
    {BedChannel::C, "C", "RC_C", 0.0, 1.0, 0.0},
    {BedChannel::LFE, "LFE", "RC_LFE", 0.0, 0.0, 0.0},
    {BedChannel::Ls, "Ls", "RC_LS", -1.0, 0.0, 0.0},
    {BedChannel::Rs, "Rs", "RC_RS", 1.0, 0.0, 0.0},
    {BedChannel::Lrs, "Lrs", "RC_LB", -1.0, -1.0, 0.0},
    {BedChannel::Rrs, "Rrs", "RC_RB", 1.0, -1.0, 0.0},
    {BedChannel::Ltf, "Ltf", "RC_TFL", -0.5, 0.5, 1.0},
    {BedChannel::Rtf, "Rtf", "RC_TFR", 0.5, 0.5, 1.0},
    {BedChannel::Ltm, "Ltm", "RC_TSL", -1.0, 0.0, 1.0},
    {BedChannel::Rtm, "Rtm", "RC_TSR", 1.0, 0.0, 1.0},
    {BedChannel::Ltr, "Ltr", "RC_TBL", -0.5, -0.5, 1.0},
    {BedChannel::Rtr, "Rtr", "RC_TBR", 0.5, -0.5, 1.0},
    {BedChannel::Lw, "Lw", "RC_LW", -1.0, 0.5, 0.0},
    {BedChannel::Rw, "Rw", "RC_RW", 1.0, 0.5, 0.0},
    {BedChannel::LFE2, "LFE2", "RC_LFE2", 0.0, 0.0, 0.0},
};

// Row order is the position index used by the bed mapping; row 3 alone is all -1, and
// nearest-position searches skip it.
const int32_t kReferencePositions[kReferencePositionCount][3] = {
    {0, 0, 0},             // 0
    {32767, 0, 0},         // 1
    {16384, 0, 0},         // 2
    {-1, -1, -1},          // 3: no position (LFE)
    {0, 16384, 0},         // 4
    {32767, 16384, 0},     // 5
    {0, 32767, 0},         // 6
    {32767, 32767, 0},     // 7
    {16384, 32767, 0},     // 8
    {5285, 0, 0},          // 9
    {27483, 0, 0},         // 10
    {0, 5285, 0},          // 11
    {32767, 5285, 0},      // 12
    {7928, 0, 32767},      // 13
    {24840, 0, 32767},     // 14
    {7928, 7928, 32767},   // 15
    {24840, 7928, 32767},  // 16
    {7928, 16384, 32767},  // 17
    {24840, 16384, 32767}, // 18
    {7928, 24840, 32767},  // 19
    {24840, 24840, 32767}, // 20
    {7928, 32767, 32767},  // 21
    {24840, 32767, 32767}, // 22
    {11099, 0, 0},         // 23
    {21669, 0, 0},         // 24
    {0, 11099, 0},         // 25
    {32767, 11099, 0},     // 26
    {0, 21669, 0},         // 27
    {32767, 21669, 0},     // 28
    {0, 27483, 0},         // 29
    {32767, 27483, 0},     // 30
    {5285, 32767, 0},      // 31
    {27483, 32767, 0},     // 32
    {11099, 32767, 0},     // 33
    {21669, 32767, 0},     // 34
    {16384, 0, 32767},     // 35
    {16384, 16384, 32767}, // 36
    {16384, 32767, 32767}, // 37
};
// clang-format on

namespace {

// The row of a known channel, or null.
const BedChannelInfo* find(BedChannel channel) {
    // Rows sit at their channel value, so the value is the index; 17 and above find no row.
    const unsigned index = static_cast<uint8_t>(channel);
    return index < kBedChannelCount ? &kChannels[index] : nullptr;
}

// Clamp to 0..32767, truncating toward zero inside the range.
uint16_t to_q15(double v) {
    // Negative values clamp to 0 and values past 32767 to 32767; inside the range the cast
    // truncates, so 16383.5 becomes 16383.
    if (v < 0.0) return 0;
    if (v > 32767.0) return 32767;
    return static_cast<uint16_t>(v);
}

}  // namespace

const char* bed_channel_short_name(BedChannel channel) {
    const BedChannelInfo* row = find(channel);
    return row != nullptr ? row->short_name : "";
}

const char* bed_channel_label(BedChannel channel) {
    const BedChannelInfo* row = find(channel);
    return row != nullptr ? row->adm_label : "";
}

// Copies the table row unchanged, with no scaling.
bool bed_channel_adm_position(BedChannel channel, double out[3]) {
    const BedChannelInfo* row = find(channel);
    if (row == nullptr || out == nullptr) return false;
    out[0] = row->x;
    out[1] = row->y;
    out[2] = row->z;
    return true;
}

bool bed_channel_q15(BedChannel channel, uint16_t out[3]) {
    const BedChannelInfo* row = find(channel);
    if (row == nullptr || out == nullptr) return false;
    // x maps -1..1 onto 0..32767: L gives 0, R gives 32767, and C gives 16383.5, truncated to
    // 16383.
    out[0] = to_q15((1.0 + row->x) * 0.5 * 32767.0);
    // y is flipped so that the front is 0: L (y 1) gives 0, Ls (y 0) gives 16383 and Lrs (y -1)
    // gives 32767.
    out[1] = to_q15((1.0 - row->y) * 0.5 * 32767.0);
    // z 0..1 scales straight, so the top channels give 32767 and the floor ones 0.
    out[2] = to_q15(32767.0 * row->z);
    return true;
}

// Returns the table itself, decayed to a pointer to its rows of three.
const int32_t (*bed_reference_positions_q15())[3] {
    return kReferencePositions;
}

}  // namespace kyr::joc
