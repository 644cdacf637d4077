// Panning geometry of the twelve speaker layouts: per layout the output
// channel order and, for each of seven regions, the speakers that may be
// used, their Q15 room positions (x 0 left .. 32767 right, y 0 front .. 32767
// back, z 0 listener plane .. 32767 ceiling) and the rows along which the
// panner interpolates.
//
// The table is constant and never moves: the address of each of its 84
// regions identifies that region for the life of the process.  Any thread may
// read it without locking.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ekyr::speaker_tables {

// One panning row.  Members are indices into the speaker entries of the same
// region (not speaker indices), listed left to right (ascending x); members
// past `count` are 0.
struct AxisGroup {
    uint8_t count;
    uint8_t member[3];
};

// One speaker entry of a region.  `speaker` is the speaker index (see
// speaker_layouts.h), which is also the index of its label in
// LayoutInfo::channel_labels.
struct RegionSpeaker {
    uint16_t x;
    uint16_t y;
    uint16_t z;
    uint8_t speaker;
};

// The speakers of one region.  The members of the first axis0_count floor rows
// are exactly entries 0..F-1 and, with dims 3, the members of the first
// axis1_count height rows exactly F..speaker_count-1 (otherwise F is
// speaker_count).  Rows are listed front to back (ascending y).  Entries and
// rows past the counts are zero.
struct RegionGeometry {
    uint8_t speaker_count;  // 1..15
    uint8_t dims;           // 1 x only; 2 x and y over the floor rows; 3 as 2 plus the height rows
    uint8_t axis0_count;    // floor rows in use (0..4)
    uint8_t axis1_count;    // height rows in use (0..4)
    RegionSpeaker speakers[15];
    AxisGroup axis0[4];  // floor rows
    AxisGroup axis1[4];  // height rows
};

inline constexpr size_t kRegionCount = 7;

// One layout.  Output channel i carries the speaker whose index is
// channel_order[i]; entries past channel_count are 0.
struct LayoutGeometry {
    uint32_t group_bitfield;
    uint8_t code;  // OAMD output-layout index as uint8 (255 for 4.0 and 6.0)
    uint8_t channel_count;
    uint8_t channel_order[16];
    RegionGeometry regions[kRegionCount];
};

inline constexpr size_t kLayoutCount = 12;

// Rows in the order 2.0, 3.1, 4.0, 5.1, 7.1, 5.1.2, 5.1.4, 7.1.2, 7.1.4,
// 9.1.4, 9.1.6, 6.0 (the order of kyr::speaker::kLayouts).
extern const LayoutGeometry kLayouts[kLayoutCount];

// The row whose group_bitfield equals `group_bitfield` exactly; null when none.
const LayoutGeometry* geometry_by_bitfield(uint32_t group_bitfield);

}  // namespace ekyr::speaker_tables
