// Bed rendering gains: how one OAMD bed channel lands on a speaker layout
// (directly on its own speaker, spread over substitute speakers with fixed
// gain rows, or as a point source at a reference position), and the trim or
// attenuation gain of a bed channel.
//
// Bed channels are numbered 1..17 here (1 L, 2 R, 3 C, 4 LFE, 5 Ls, 6 Rs,
// 7 Lrs, 8 Rrs, 9 Ltf, 10 Rtf, 11 Ltm, 12 Rtm, 13 Ltr, 14 Rtr, 15 Lw, 16 Rw,
// 17 LFE2), one more than kyr::joc::BedChannel; a bed mask has bit n for
// BedChannel n.  Reference indices are rows of the 38 reference positions
// (core/bed_channels.h).  All functions are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "layouts/speaker_layouts.h"

namespace kyr::oamd {

struct RowEntry {
    int32_t reference;
    float gain;
};
using GainRow = std::vector<RowEntry>;

struct BedCandidates {
    int32_t allowed[5] = {0, 0, 0, 0, 0};  // per overhead side position front .. rear
};

struct BedDistribution {
    int32_t reference = -1;    // -1: use `gains`; else render at this reference index
    std::vector<float> gains;  // one per layout speaker (speaker-index order)
};

// The constant gain row of a channel under a bed mask, or null.  The twelve
// rows are built once, on the first call, and are read-only afterwards.
const GainRow* bed_rows(int channel, uint32_t mask);

float bed_weight(int channel, uint32_t mask, int reference);

BedCandidates bed_candidates(int channel, uint32_t mask, const std::vector<int32_t>& references);

BedDistribution bed_distribution(const kyr::speaker::LayoutInfo& layout, int channel, uint32_t mask, bool distribute);

// Writes the room position of a reference index; (0, 0, 0) outside 0..37.
void bed_reference_position(int index, int32_t out[3]);

float bed_attenuation_db(const kyr::speaker::LayoutInfo& layout);

// trim_mode: 0 automatic, 1 none, any other value explicit; trims: surround,
// height and centre trim in dB (null reads as zeros).
float bed_compensation(const kyr::speaker::LayoutInfo& layout, int channel, int trim_mode, bool bypass,
                       const double* trims);

}  // namespace kyr::oamd
