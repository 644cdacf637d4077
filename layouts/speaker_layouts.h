// The twelve speaker output layouts (2.0 ... 9.1.6, 6.0): their descriptions,
// the speaker-group bitfield that names each of them and its expansion into a
// per-speaker mask, and the lookups by name, bitfield and index.
//
// Speaker index: within one layout, the rank of a speaker's bit among the set
// bits of the layout's speaker mask, counted from 0 in ascending bit order.
// Regions, panner gains and fold matrices are indexed by speaker index, and so
// are `channel_labels`.  The speaker carried by output channel k is entry k of
// the geometry's `channel_order` (speaker_tables.h), which differs from the
// speaker index for 7.1, 7.1.2, 7.1.4, 9.1.4 and 9.1.6.
//
// All data here is constant; any thread may read it without locking.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ekyr::speaker {

// Speaker-mask bits of each speaker-group bit 0..21 (groups 22..31 are
// ignored).  Each group is one speaker or a left/right pair; several groups
// occur in none of the twelve layouts but count towards the mask all the same.
inline constexpr uint64_t kGroupSpeakerBits[22] = {
    (1ull << 0) | (1ull << 1),    // 0: L, R
    (1ull << 2),                  // 1: C
    (1ull << 3),                  // 2: LFE
    (1ull << 4) | (1ull << 5),    // 3: Ls, Rs
    (1ull << 6) | (1ull << 7),    // 4: Lrs, Rrs
    (1ull << 8),                  // 5: single, in no layout
    (1ull << 9) | (1ull << 10),   // 6: pair, in no layout
    (1ull << 11) | (1ull << 12),  // 7: Lw, Rw
    (1ull << 13) | (1ull << 14),  // 8: pair, in no layout
    (1ull << 15) | (1ull << 16),  // 9: Ltf, Rtf
    (1ull << 17) | (1ull << 18),  // 10: Ltm, Rtm
    (1ull << 19) | (1ull << 20),  // 11: Ltr, Rtr
    (1ull << 21) | (1ull << 22),  // 12: pair, in no layout
    (1ull << 23) | (1ull << 24),  // 13: pair, in no layout
    (1ull << 25) | (1ull << 26),  // 14: pair, in no layout
    (1ull << 27) | (1ull << 28),  // 15: pair, in no layout
    (1ull << 29) | (1ull << 30),  // 16: pair, in no layout
    (1ull << 31),                 // 17: single, in no layout
    (1ull << 33) | (1ull << 34),  // 18: pair, in no layout (bit 32 is never set)
    (1ull << 35),                 // 19: single, in no layout
    (1ull << 36),                 // 20: single, in no layout
    (1ull << 37),                 // 21: single, in no layout
};

// Speaker-mask bit numbers of the speakers that occur in the twelve layouts.
inline constexpr uint8_t kBitL = 0;
inline constexpr uint8_t kBitR = 1;
inline constexpr uint8_t kBitC = 2;
inline constexpr uint8_t kBitLFE = 3;
inline constexpr uint8_t kBitLs = 4;
inline constexpr uint8_t kBitRs = 5;
inline constexpr uint8_t kBitLrs = 6;
inline constexpr uint8_t kBitRrs = 7;
inline constexpr uint8_t kBitLw = 11;
inline constexpr uint8_t kBitRw = 12;
inline constexpr uint8_t kBitLtf = 15;
inline constexpr uint8_t kBitRtf = 16;
inline constexpr uint8_t kBitLtm = 17;
inline constexpr uint8_t kBitRtm = 18;
inline constexpr uint8_t kBitLtr = 19;
inline constexpr uint8_t kBitRtr = 20;

// The speaker mask of a speaker-group bitfield: the speaker bits of every set
// group bit among bits 0 to 21, ORed together.
constexpr uint64_t expand_speaker_bitfield(uint32_t group_bitfield) {
    uint64_t mask = 0;
    for (unsigned g = 0; g < 22; ++g) {
        if ((group_bitfield >> g) & 1u) mask |= kGroupSpeakerBits[g];
    }
    return mask;
}

}  // namespace ekyr::speaker

namespace kyr::speaker {

// Description of one layout, filled by the lookups below and copied by value.
struct LayoutInfo {
    const char* name = "";                        // "2.0" ... "9.1.6", "6.0"
    const char* tag = "";                         // the name's digits without points
    int32_t code = 0;                             // OAMD output-layout index; 255 for 4.0 and 6.0
    uint32_t group_bitfield = 0;                  // speaker-group bitfield
    int32_t channel_count = 0;                    // output channels, LFE included
    const char* const* channel_labels = nullptr;  // channel_count labels, in speaker-index order
    int32_t surround_count = 0;                   // surround speakers for the trim configuration
    int32_t height_count = 0;                     // height speakers for the trim configuration
    bool trims_apply = false;                     // whether OAMD trims drive the speaker controls
};

// One row of the layout table.  The channel count is not stored here: the
// lookups take it from the geometry (ekyr_speaker_layout_channel_count).
struct LayoutRow {
    const char* name;
    const char* tag;
    int32_t code;
    uint32_t group_bitfield;
    const char* const* channel_labels;
    int32_t surround_count;
    int32_t height_count;
    bool trims_apply;
};

inline constexpr size_t kLayoutCount = 12;

// The twelve layouts in table order: 2.0, 3.1, 4.0, 5.1, 7.1, 5.1.2, 5.1.4,
// 7.1.2, 7.1.4, 9.1.4, 9.1.6, 6.0.
extern const LayoutRow kLayouts[kLayoutCount];

// An OAMD object's zone value (low three bits) to a geometry region 0..6.
inline constexpr int32_t kZoneToRegion[8] = {0, 1, 2, 3, 4, 5, 6, 0};

// Exact, case-sensitive name match.  False (out untouched) for a null
// argument or an unknown name; the filled name points at the table's string.
bool layout_by_name(const char* name, LayoutInfo* out);

// Exact bitfield match among the twelve layouts (no subset matching).
bool layout_by_bitfield(uint32_t group_bitfield, LayoutInfo* out);

// Row `index` (0..11, table order); false for a null out or any other index.
bool layout_at(int32_t index, LayoutInfo* out);

}  // namespace kyr::speaker
