// Speaker positions of the E-AC-3 core channels and the bed plan: which
// channel of the decoded core PCM (the bed) carries each JOC core channel and
// which one is the LFE.
//
// Contract with whoever decodes the core: the decoded PCM carries its channels
// in ascending order of their bit in the WAVEFORMATEXTENSIBLE speaker mask
// (7.1 with back surrounds: L, R, C, LFE, Lrs, Rrs, Ls, Rs).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "core/eac3_reader.h"

namespace kyr::joc {

// Speaker positions of the core channels.  0 is no position; values above 16
// are unknown and display as "?".
enum class Position : uint8_t {
    none = 0,
    L = 1,
    R = 2,
    C = 3,
    LFE = 4,
    Ls = 5,    // side left
    Rs = 6,    // side right
    Lrs = 7,   // back left
    Rrs = 8,   // back right
    Vhl = 9,   // top front left
    Vhr = 10,  // top front right
    Lts = 11,  // top back left
    Rts = 12,  // top back right
    Cs = 13,   // back centre
    Ts = 14,   // top centre
    Vhc = 15,  // top front centre
    LFE2 = 16,
};

using PositionList = std::vector<Position>;

// The bed plan.  Callers start from the defaults below (bed_channels 0, every
// other field -1); the operations write the plan only on success.
struct BedPlan {
    int32_t bed_channels = 0;  // interleaved channels of the decoded core PCM (6 or 8)
    int32_t lfe_index = -1;    // bed index of the LFE, -1 when there is none
    // Bed index of JOC core channel k (0 L, 1 R, 2 C, 3 Ls, 4 Rs, 5 and 6 the
    // extra channels); -1 at and beyond the configuration's core count.
    int32_t core_to_bed[7] = {-1, -1, -1, -1, -1, -1, -1};
    // BedChannel values of the extra pair the downmix configuration implies
    // (6, 7 for configuration 1; 8, 9 for 2 and 4; -1, -1 otherwise).
    int32_t extra_pair[2] = {-1, -1};
};

// BedChannel values of the extra pair per joc_dmx_config_idx 0..4.
inline constexpr int32_t kExtraPairSlots[5][2] = {{-1, -1}, {6, 7}, {8, 9}, {-1, -1}, {8, 9}};

// Display name ("L", "Vhl", ...); "?" for 0 and for values above 16.
const char* position_name(Position position);

// "[" + display names joined by "," + "]"; "[]" for an empty list.
std::string position_list(const PositionList& positions);

// Sort key of the bed order: 2^(speaker-mask bit), 0 where there is no bit.
uint32_t position_speaker_key(Position position);

// The list operations append to *out (never clearing it); a null out does
// nothing.

// Positions of an audio coding mode (acmod 7 and above give L C R Ls Rs).
void acmod_positions(uint8_t acmod, PositionList* out);

// Positions named by a dependent substream's custom channel map, bit 0 being
// the most significant bit of the 16-bit field, in bit order.
void expand_chanmap(uint16_t chanmap, PositionList* out);

// The chanmap's positions that `base` lacks, without repeats, in chanmap order.
void chanmap_extra_pair(const PositionList& base, uint16_t chanmap, PositionList* out);

// The extra pair a downmix configuration implies: Lrs, Rrs for 1; Vhl, Vhr for
// 2 and 4; nothing otherwise.
void expected_pair(uint8_t joc_dmx_config_idx, PositionList* out);

// 8 for 7 core channels, else 6.
int32_t bed_channels_for_core(int32_t core_channels);

// Distinct non-zero positions (first occurrence kept) sorted by speaker key.
PositionList bed_order(const PositionList& candidates);

// The positions of the decoded core PCM's channels, in its interleaved
// order: the bed that compute_bed_plan maps, from the same headers (its
// checks aside).
PositionList bed_positions(const eac3::Frame* frame, bool has_independent, bool has_dependent, bool chanmap_present,
                           uint16_t chanmap);

// "channel 3 (LFE)": a core PCM channel by its index and, when `bed` (from
// bed_positions) names it, its position.
std::string core_channel_text(const PositionList& bed, uint32_t channel);

// The plan from the substream headers.  `frame` (may be null) is the
// independent substream's header, of which only acmod and lfeon are read;
// the chanmap counts only when both has_dependent and chanmap_present are set.
Status compute_bed_plan(const eac3::Frame* frame, bool has_independent, bool has_dependent, bool chanmap_present,
                        uint16_t chanmap, uint8_t joc_dmx_config_idx, BedPlan* plan);

// The plan of a bed made of exactly the configuration's channels.
Status compute_bed_plan_for_config(uint8_t joc_dmx_config_idx, BedPlan* plan);

}  // namespace kyr::joc
