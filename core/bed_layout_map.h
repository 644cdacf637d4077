// The bed layout described by a programme's OAMD bed assignments, the speaker
// of an output layout that carries a bed channel, and how the bed channels
// land on one speaker output layout.  Every function is pure and may be
// called from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "core/bed_channels.h"
#include "core/oamd_types.h"
#include "layouts/speaker_layouts.h"

namespace kyr::joc {

// The bed layout of a set of bed assignments.
struct BedLayout {
    bool valid = false;                // at least one channel bit was collected
    bool flag = false;                 // the caller's flag, copied unchanged
    bool all_standard = true;          // false once an LFE-only or non-standard assignment is seen
    const char* name = "";             // kLayoutNames entry whose mask equals bed_mask exactly, else ""
    uint32_t bed_mask = 0;             // bit n set when BedChannel n is present
    std::vector<BedChannel> channels;  // present channels except LFE and LFE2, ascending
};

struct BedLayoutName {
    uint32_t mask;
    const char* name;
};
extern const BedLayoutName kLayoutNames[17];

// Channel labels of the speaker layouts that have an OAMD layout code, in
// speaker-index order.
struct BedLayoutChannels {
    int32_t code;
    uint32_t label_count;
    const char* labels[16];
};
extern const BedLayoutChannels kLayoutChannels[11];

// ADM positions against which bed channels are matched to speakers and
// reference positions (the LFE channels at z -1).
struct BedTablePosition {
    int32_t channel;
    double x, y, z;
};
extern const BedTablePosition kTableB10[17];

// Bed attenuation in dB per speaker layout tag.
struct BedAttenuation {
    const char* tag;
    double db;
};
extern const BedAttenuation kAttenuation[12];

// How the bed channels land on one output layout.  Speakers are the layout's
// channels in label (speaker-index) order, not in output channel order.
struct BedOutputDescription {
    // Per speaker (the first min(channel_count, 16)): nearest reference
    // position, or 3 when the speaker has no known position.
    std::vector<int32_t> speaker_reference;
    // Per BedChannel: the speaker index that carries it; -1 for LFE/LFE2
    // without an LFE speaker; -2 for any other channel without a speaker.
    int32_t bed_speaker[17] = {};
    // Per BedChannel: the reference position nearest to its kTableB10 row;
    // 3 for LFE and LFE2.
    int32_t bed_reference[17] = {};
    double attenuation_db = 0.0;
};

// ORs the channels of every assignment into one mask and names it.
BedLayout resolve_bed_layout(const std::vector<oamd::BedAssignment>& assignments, bool flag);

// Room position (Q15) of the speaker of layout `code` whose label is the
// channel's short name; false for LFE, an unknown channel or code, a channel
// the layout lacks, or a null out.
bool layout_bed_anchor(uint32_t code, BedChannel channel, uint16_t out[3]);

// Where a speaker render of layout `code` holds a pinned bed channel: the
// layout's own speaker for it, else the channel's room position.  False
// when there is neither (the LFE, an unknown channel, a null out).
bool speaker_bed_anchor(uint32_t code, BedChannel channel, uint16_t out[3]);

// True when an update pins the bed channels to their positions: it carries
// beds and neither ISF nor dynamic objects (a programme of beds alone).
inline bool update_pins_beds(const oamd::OamdUpdate& update) {
    return update.beds_present && !update.isf_present && !update.dynamic_present;
}

BedOutputDescription bed_output_description(const speaker::LayoutInfo& layout);

}  // namespace kyr::joc
