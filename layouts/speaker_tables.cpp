/*
 * Builds, at compile time, the constant panning geometry of the twelve layouts from a description
 * written by speaker-mask bit, and finds a layout by its exact speaker-group bitfield. make_layout
 * turns each layout's channel order into speaker indices through speaker_index and checks that the
 * order names as many speakers as the mask holds. It then builds the seven regions with
 * make_region, which pairs each stored speaker with its position and converts its rows through
 * fill_rows and entry_of. Every check throws inside a constant expression, so a wrong table stops
 * the build instead of failing at run time.
 */
#include "layouts/speaker_tables.h"

#include <bit>
#include <initializer_list>
#include <stdexcept>

#include "ekyr_speaker.h"
#include "layouts/speaker_layouts.h"

namespace ekyr::speaker_tables {

namespace {

// The table is written the way it is read: each layout lists its speakers
// (speaker-mask bit and position) and each region its speakers in stored
// order, its dims and its rows, all by speaker-mask bit.  The builders below
// turn bits into speaker indices and region entry indices at compile time;
// a bit that is not a speaker of the layout, or of the region, stops the
// compilation (a throw in a constant expression).

using ekyr::speaker::expand_speaker_bitfield;
using Bits = std::initializer_list<uint8_t>;
using Rows = std::initializer_list<Bits>;

// Short names for the speaker-mask bits, so that the table below reads by speaker. The values are
// bit numbers, not speaker indices: the same bit gets a different index in each layout, for
// example Ltm (bit 17) is index 6 in 5.1.2 but index 8 in 7.1.2.
constexpr uint8_t L = ekyr::speaker::kBitL, R = ekyr::speaker::kBitR, C = ekyr::speaker::kBitC;
constexpr uint8_t Ls = ekyr::speaker::kBitLs, Rs = ekyr::speaker::kBitRs;
constexpr uint8_t Lrs = ekyr::speaker::kBitLrs, Rrs = ekyr::speaker::kBitRrs;
constexpr uint8_t Lw = ekyr::speaker::kBitLw, Rw = ekyr::speaker::kBitRw;
constexpr uint8_t Ltf = ekyr::speaker::kBitLtf, Rtf = ekyr::speaker::kBitRtf;
constexpr uint8_t Ltm = ekyr::speaker::kBitLtm, Rtm = ekyr::speaker::kBitRtm;
constexpr uint8_t Ltr = ekyr::speaker::kBitLtr, Rtr = ekyr::speaker::kBitRtr;

// One speaker's position in a layout, in the Q15 room coordinates of RegionSpeaker; bit names the
// speaker by its speaker-mask bit.
struct Placed {
    uint8_t bit;
    uint16_t x, y, z;
};
using Placement = std::initializer_list<Placed>;

// One region as written. stored gives the entries in order; floor and height give the rows by bit,
// each row left to right and the rows front to back. The floor rows are meant to cover the first
// entries and the height rows the rest, as RegionGeometry describes; entry_of checks only that
// each row bit is stored.
struct RegionDesc {
    Bits stored;
    uint8_t dims;
    Rows floor;
    Rows height;
};

// Speaker index of `bit` in the layout: its rank among the mask's set bits.
constexpr uint8_t speaker_index(uint32_t group_bitfield, uint8_t bit) {
    const uint64_t mask = expand_speaker_bitfield(group_bitfield);
    // A bit outside the mask has no index, and throwing here turns a misspelt speaker in a channel
    // order or region into a compile error, because the whole table is constexpr.
    if (!((mask >> bit) & 1u)) throw std::logic_error("speaker not in layout");
    uint8_t rank = 0;
    // Example: in 7.1 (bitfield 31, groups 0 to 4) the mask is bits 0 to 7, so Lrs (bit 6) gets
    // index 6; in 6.0 (bitfield 25, groups 0, 3 and 4) the set bits below 6 are 0, 1, 4 and 5, so
    // Lrs gets index 4.
    for (uint8_t b = 0; b < bit; ++b) rank = static_cast<uint8_t>(rank + ((mask >> b) & 1u));
    return rank;
}

// Position of bit in a region's stored list, which is the region entry index that AxisGroup
// members hold. For example, Ls in a region stored as {L, R, C, Ls, Rs} is entry 3. A bit that is
// listed twice resolves to its first entry.
constexpr uint8_t entry_of(Bits stored, uint8_t bit) {
    uint8_t i = 0;
    for (uint8_t b : stored) {
        if (b == bit) return i;
        ++i;
    }
    // Reached when a row names a speaker that the region does not store.
    throw std::logic_error("row member not in region");
}

// Converts each row of bits into an AxisGroup of entry indices, keeping the written order, and
// stores the number of rows through count. A row may have at most three members and a region at
// most four rows of each kind, the sizes of the arrays written; anything larger cannot be
// evaluated as a constant expression and fails the build.
constexpr void fill_rows(AxisGroup* rows, uint8_t* count, Bits stored, Rows desc) {
    uint8_t n = 0;
    for (Bits row : desc) {
        AxisGroup g{};
        for (uint8_t bit : row) g.member[g.count++] = entry_of(stored, bit);
        rows[n++] = g;
    }
    *count = n;
}

// Builds one region. Entries are emitted in stored order, each taking its position from the
// layout's placement list and its speaker index from the layout's mask; then dims and both row
// sets are copied through fill_rows.
constexpr RegionGeometry make_region(uint32_t group_bitfield, Placement placed, const RegionDesc& desc) {
    RegionGeometry r{};
    for (uint8_t bit : desc.stored) {
        bool found = false;
        Placed p{};
        // The scan does not stop at a match, so when a bit is placed twice, the later placement
        // wins.
        for (const Placed& q : placed) {
            if (q.bit == bit) {
                p = q;
                found = true;
            }
        }
        // Every stored speaker needs a position. LFE is never placed, so it can appear in a
        // channel order but never in a region.
        if (!found) throw std::logic_error("speaker has no position");
        r.speakers[r.speaker_count++] = RegionSpeaker{p.x, p.y, p.z, speaker_index(group_bitfield, bit)};
    }
    r.dims = desc.dims;
    fill_rows(r.axis0, &r.axis0_count, desc.stored, desc.floor);
    fill_rows(r.axis1, &r.axis1_count, desc.stored, desc.height);
    return r;
}

// Builds one layout row. The written channel_order becomes speaker indices in channel order, so
// channel_count is the length of that list. The popcount check requires that length to equal the
// number of speakers in the mask, and the region list must hold exactly kRegionCount entries.
constexpr LayoutGeometry make_layout(uint32_t group_bitfield, uint8_t code, Bits channel_order, Placement placed,
                                     std::initializer_list<RegionDesc> regions) {
    LayoutGeometry g{};
    g.group_bitfield = group_bitfield;
    g.code = code;
    // Example for 7.1: {L, R, C, LFE, Lrs, Rrs, Ls, Rs} becomes {0, 1, 2, 3, 6, 7, 4, 5}, so
    // output channel 4 carries speaker index 6.
    for (uint8_t bit : channel_order) g.channel_order[g.channel_count++] = speaker_index(group_bitfield, bit);
    if (std::popcount(expand_speaker_bitfield(group_bitfield)) != g.channel_count)
        throw std::logic_error("channel order must name every speaker");
    size_t i = 0;
    for (const RegionDesc& desc : regions) g.regions[i++] = make_region(group_bitfield, placed, desc);
    // Fewer than seven region descriptions stop the build here. More than seven cannot be stored
    // in regions, which also fails in a constant expression.
    if (i != kRegionCount) throw std::logic_error("seven regions per layout");
    return g;
}

// Positions shared by most layouts.
constexpr Placed pL{L, 0, 0, 0}, pR{R, 32767, 0, 0}, pC{C, 16384, 0, 0};
// Coordinates are Q15, where 0 and 32767 are the room's edges and 16384 its middle. Ls/Rs
// therefore sit halfway back on the side walls, the rear surrounds sit at the back corners, and
// every top speaker sits at z 32767. 4.0 passes its own Ls/Rs positions at the back corners
// instead of these.
constexpr Placed pLs{Ls, 0, 16384, 0}, pRs{Rs, 32767, 16384, 0};
constexpr Placed pLrs{Lrs, 0, 32767, 0}, pRrs{Rrs, 32767, 32767, 0};
constexpr Placed pLw{Lw, 0, 5285, 0}, pRw{Rw, 32767, 5285, 0};
constexpr Placed pLtf{Ltf, 7928, 7928, 32767}, pRtf{Rtf, 24840, 7928, 32767};
constexpr Placed pLtm{Ltm, 7928, 16384, 32767}, pRtm{Rtm, 24840, 16384, 32767};
constexpr Placed pLtr{Ltr, 7928, 24840, 32767}, pRtr{Rtr, 24840, 24840, 32767};

// LFE has no Placed position and no region lists it, so it gets an output channel but is never
// panned.
constexpr uint8_t LFE = ekyr::speaker::kBitLFE;

}  // namespace

// channel_order is written as the speakers (by bit) that output channels
// 0, 1, ... carry; the builder turns them into speaker indices.
constexpr LayoutGeometry kLayouts[kLayoutCount] = {
    // 2.0
    make_layout(1, 0, {L, R}, {pL, pR},
                {
                    {{L, R}, 1, {{L, R}}, {}},
                    {{L, R}, 1, {{L, R}}, {}},
                    {{L, R}, 1, {{L, R}}, {}},
                    {{L, R}, 1, {{L, R}}, {}},
                    {{L, R}, 1, {{L, R}}, {}},
                    {{L, R}, 1, {{L, R}}, {}},
                    {{L, R}, 1, {{L, R}}, {}},
                }),
    // 3.1
    make_layout(7, 3, {L, R, C, LFE}, {pL, pR, pC},
                {
                    {{L, R, C}, 1, {{L, C, R}}, {}},
                    {{L, R, C}, 1, {{L, C, R}}, {}},
                    {{L, R, C}, 1, {{L, C, R}}, {}},
                    {{C}, 1, {{C}}, {}},
                    {{L, R, C}, 1, {{L, C, R}}, {}},
                    {{L, R, C}, 1, {{L, C, R}}, {}},
                    {{L, R, C}, 1, {{L, C, R}}, {}},
                }),
    // 4.0: the surround pair (group 3, bits Ls/Rs) stands at the rear corners.
    make_layout(9, 255, {L, R, Ls, Rs}, {pL, pR, {Ls, 0, 32767, 0}, {Rs, 32767, 32767, 0}},
                {
                    {{L, R, Ls, Rs}, 2, {{L, R}, {Ls, Rs}}, {}},
                    {{L, R, Ls, Rs}, 2, {{L, R}, {Ls, Rs}}, {}},
                    {{L, R, Ls, Rs}, 2, {{L, R}, {Ls, Rs}}, {}},
                    {{L, R, Ls, Rs}, 2, {{L, R}, {Ls, Rs}}, {}},
                    {{L, R}, 1, {{L, R}}, {}},
                    {{Ls, Rs}, 1, {{Ls, Rs}}, {}},
                    {{L, R}, 1, {{L, R}}, {}},
                }),
    // 5.1
    make_layout(15, 7, {L, R, C, LFE, Ls, Rs}, {pL, pR, pC, pLs, pRs},
                {
                    {{L, R, C, Ls, Rs}, 2, {{L, C, R}, {Ls, Rs}}, {}},
                    {{L, R, C, Ls, Rs}, 2, {{L, C, R}, {Ls, Rs}}, {}},
                    {{L, R, C, Ls, Rs}, 2, {{L, C, R}, {Ls, Rs}}, {}},
                    {{C, Ls, Rs}, 2, {{C}, {Ls, Rs}}, {}},
                    {{L, R, C}, 1, {{L, C, R}}, {}},
                    {{Ls, Rs}, 1, {{Ls, Rs}}, {}},
                    {{L, R, C}, 1, {{L, C, R}}, {}},
                }),
    // 7.1
    make_layout(31, 11, {L, R, C, LFE, Lrs, Rrs, Ls, Rs}, {pL, pR, pC, pLs, pRs, pLrs, pRrs},
                {
                    {{L, R, C, Ls, Rs, Lrs, Rrs}, 2, {{L, C, R}, {Ls, Rs}, {Lrs, Rrs}}, {}},
                    {{L, R, C, Ls, Rs}, 2, {{L, C, R}, {Ls, Rs}}, {}},
                    {{L, R, C, Lrs, Rrs}, 2, {{L, C, R}, {Lrs, Rrs}}, {}},
                    {{C, Lrs, Rrs}, 2, {{C}, {Lrs, Rrs}}, {}},
                    {{L, R, C}, 1, {{L, C, R}}, {}},
                    {{Ls, Rs, Lrs, Rrs}, 2, {{Ls, Rs}, {Lrs, Rrs}}, {}},
                    {{L, R, C}, 1, {{L, C, R}}, {}},
                }),
    // 5.1.2
    make_layout(1039, 13, {L, R, C, LFE, Ls, Rs, Ltm, Rtm}, {pL, pR, pC, pLs, pRs, pLtm, pRtm},
                {
                    {{L, R, C, Ls, Rs, Ltm, Rtm}, 3, {{L, C, R}, {Ls, Rs}}, {{Ltm, Rtm}}},
                    {{L, R, C, Ls, Rs, Ltm, Rtm}, 3, {{L, C, R}, {Ls, Rs}}, {{Ltm, Rtm}}},
                    {{L, R, C, Ls, Rs, Ltm, Rtm}, 3, {{L, C, R}, {Ls, Rs}}, {{Ltm, Rtm}}},
                    {{C, Ls, Rs, Ltm, Rtm}, 3, {{C}, {Ls, Rs}}, {{Ltm, Rtm}}},
                    {{L, R, C, Ltm, Rtm}, 3, {{L, C, R}}, {{Ltm, Rtm}}},
                    {{Ls, Rs, Ltm, Rtm}, 3, {{Ls, Rs}}, {{Ltm, Rtm}}},
                    {{L, R, C}, 1, {{L, C, R}}, {}},
                }),
    // 5.1.4
    make_layout(2575, 14, {L, R, C, LFE, Ls, Rs, Ltf, Rtf, Ltr, Rtr}, {pL, pR, pC, pLs, pRs, pLtf, pRtf, pLtr, pRtr},
                {
                    {{L, R, C, Ls, Rs, Ltf, Rtf, Ltr, Rtr}, 3, {{L, C, R}, {Ls, Rs}}, {{Ltf, Rtf}, {Ltr, Rtr}}},
                    {{L, R, C, Ls, Rs, Ltf, Rtf, Ltr, Rtr}, 3, {{L, C, R}, {Ls, Rs}}, {{Ltf, Rtf}, {Ltr, Rtr}}},
                    {{L, R, C, Ls, Rs, Ltf, Rtf, Ltr, Rtr}, 3, {{L, C, R}, {Ls, Rs}}, {{Ltf, Rtf}, {Ltr, Rtr}}},
                    {{C, Ls, Rs, Ltf, Rtf, Ltr, Rtr}, 3, {{C}, {Ls, Rs}}, {{Ltf, Rtf}, {Ltr, Rtr}}},
                    {{L, R, C, Ltf, Rtf, Ltr, Rtr}, 3, {{L, C, R}}, {{Ltf, Rtf}, {Ltr, Rtr}}},
                    {{Ls, Rs, Ltf, Rtf, Ltr, Rtr}, 3, {{Ls, Rs}}, {{Ltf, Rtf}, {Ltr, Rtr}}},
                    {{L, R, C, Ltf, Rtf}, 3, {{L, C, R}}, {{Ltf, Rtf}}},
                }),
    // 7.1.2
    make_layout(1055, 15, {L, R, C, LFE, Lrs, Rrs, Ls, Rs, Ltm, Rtm}, {pL, pR, pC, pLs, pRs, pLrs, pRrs, pLtm, pRtm},
                {
                    {{L, R, C, Ls, Rs, Lrs, Rrs, Ltm, Rtm}, 3, {{L, C, R}, {Ls, Rs}, {Lrs, Rrs}}, {{Ltm, Rtm}}},
                    {{L, R, C, Ls, Rs, Ltm, Rtm}, 3, {{L, C, R}, {Ls, Rs}}, {{Ltm, Rtm}}},
                    {{L, R, C, Lrs, Rrs, Ltm, Rtm}, 3, {{L, C, R}, {Lrs, Rrs}}, {{Ltm, Rtm}}},
                    {{C, Lrs, Rrs, Ltm, Rtm}, 3, {{C}, {Lrs, Rrs}}, {{Ltm, Rtm}}},
                    {{L, R, C, Ltm, Rtm}, 3, {{L, C, R}}, {{Ltm, Rtm}}},
                    {{Ls, Rs, Lrs, Rrs, Ltm, Rtm}, 3, {{Ls, Rs}, {Lrs, Rrs}}, {{Ltm, Rtm}}},
                    {{L, R, C}, 1, {{L, C, R}}, {}},
                }),
    // 7.1.4
    make_layout(2591, 16, {L, R, C, LFE, Lrs, Rrs, Ls, Rs, Ltf, Rtf, Ltr, Rtr},
                {pL, pR, pC, pLs, pRs, pLrs, pRrs, pLtf, pRtf, pLtr, pRtr},
                {
                    {{L, R, C, Ls, Rs, Lrs, Rrs, Ltf, Rtf, Ltr, Rtr},
                     3,
                     {{L, C, R}, {Ls, Rs}, {Lrs, Rrs}},
                     {{Ltf, Rtf}, {Ltr, Rtr}}},
                    {{L, R, C, Ls, Rs, Ltf, Rtf, Ltr, Rtr}, 3, {{L, C, R}, {Ls, Rs}}, {{Ltf, Rtf}, {Ltr, Rtr}}},
                    {{L, R, C, Lrs, Rrs, Ltf, Rtf, Ltr, Rtr}, 3, {{L, C, R}, {Lrs, Rrs}}, {{Ltf, Rtf}, {Ltr, Rtr}}},
                    {{C, Lrs, Rrs, Ltf, Rtf, Ltr, Rtr}, 3, {{C}, {Lrs, Rrs}}, {{Ltf, Rtf}, {Ltr, Rtr}}},
                    {{L, R, C, Ltf, Rtf, Ltr, Rtr}, 3, {{L, C, R}}, {{Ltf, Rtf}, {Ltr, Rtr}}},
                    {{Ls, Rs, Lrs, Rrs, Ltf, Rtf, Ltr, Rtr}, 3, {{Ls, Rs}, {Lrs, Rrs}}, {{Ltf, Rtf}, {Ltr, Rtr}}},
                    {{L, R, C, Ltf, Rtf}, 3, {{L, C, R}}, {{Ltf, Rtf}}},
                }),
    // 9.1.4
    make_layout(2719, 19, {L, R, C, LFE, Lrs, Rrs, Ls, Rs, Ltf, Rtf, Ltr, Rtr, Lw, Rw},
                {pL, pR, pC, pLs, pRs, pLrs, pRrs, pLw, pRw, pLtf, pRtf, pLtr, pRtr},
                {
                    {{L, R, C, Ls, Rs, Lrs, Rrs, Lw, Rw, Ltf, Rtf, Ltr, Rtr},
                     3,
                     {{L, C, R}, {Lw, Rw}, {Ls, Rs}, {Lrs, Rrs}},
                     {{Ltf, Rtf}, {Ltr, Rtr}}},
                    {{L, R, C, Ls, Rs, Lw, Rw, Ltf, Rtf, Ltr, Rtr},
                     3,
                     {{L, C, R}, {Lw, Rw}, {Ls, Rs}},
                     {{Ltf, Rtf}, {Ltr, Rtr}}},
                    {{L, R, C, Lrs, Rrs, Ltf, Rtf, Ltr, Rtr}, 3, {{L, C, R}, {Lrs, Rrs}}, {{Ltf, Rtf}, {Ltr, Rtr}}},
                    {{C, Lrs, Rrs, Ltf, Rtf, Ltr, Rtr}, 3, {{C}, {Lrs, Rrs}}, {{Ltf, Rtf}, {Ltr, Rtr}}},
                    {{L, R, C, Ltf, Rtf, Ltr, Rtr}, 3, {{L, C, R}}, {{Ltf, Rtf}, {Ltr, Rtr}}},
                    {{Ls, Rs, Lrs, Rrs, Ltf, Rtf, Ltr, Rtr}, 3, {{Ls, Rs}, {Lrs, Rrs}}, {{Ltf, Rtf}, {Ltr, Rtr}}},
                    {{L, R, C, Lw, Rw, Ltf, Rtf}, 3, {{L, C, R}, {Lw, Rw}}, {{Ltf, Rtf}}},
                }),
    // 9.1.6
    make_layout(
        3743, 20, {L, R, C, LFE, Lrs, Rrs, Ls, Rs, Ltf, Rtf, Ltr, Rtr, Ltm, Rtm, Lw, Rw},
        {pL, pR, pC, pLs, pRs, pLrs, pRrs, pLw, pRw, pLtf, pRtf, pLtm, pRtm, pLtr, pRtr},
        {
            {{L, R, C, Ls, Rs, Lrs, Rrs, Lw, Rw, Ltf, Rtf, Ltm, Rtm, Ltr, Rtr},
             3,
             {{L, C, R}, {Lw, Rw}, {Ls, Rs}, {Lrs, Rrs}},
             {{Ltf, Rtf}, {Ltm, Rtm}, {Ltr, Rtr}}},
            {{L, R, C, Ls, Rs, Lw, Rw, Ltf, Rtf, Ltm, Rtm, Ltr, Rtr},
             3,
             {{L, C, R}, {Lw, Rw}, {Ls, Rs}},
             {{Ltf, Rtf}, {Ltm, Rtm}, {Ltr, Rtr}}},
            {{L, R, C, Lrs, Rrs, Ltf, Rtf, Ltm, Rtm, Ltr, Rtr},
             3,
             {{L, C, R}, {Lrs, Rrs}},
             {{Ltf, Rtf}, {Ltm, Rtm}, {Ltr, Rtr}}},
            {{C, Lrs, Rrs, Ltf, Rtf, Ltm, Rtm, Ltr, Rtr}, 3, {{C}, {Lrs, Rrs}}, {{Ltf, Rtf}, {Ltm, Rtm}, {Ltr, Rtr}}},
            {{L, R, C, Ltf, Rtf, Ltm, Rtm, Ltr, Rtr}, 3, {{L, C, R}}, {{Ltf, Rtf}, {Ltm, Rtm}, {Ltr, Rtr}}},
            {{Ls, Rs, Lrs, Rrs, Ltf, Rtf, Ltm, Rtm, Ltr, Rtr},
             3,
             {{Ls, Rs}, {Lrs, Rrs}},
             {{Ltf, Rtf}, {Ltm, Rtm}, {Ltr, Rtr}}},
            {{L, R, C, Lw, Rw, Ltf, Rtf}, 3, {{L, C, R}, {Lw, Rw}}, {{Ltf, Rtf}}},
        }),
    // 6.0
    make_layout(25, 255, {L, R, Ls, Rs, Lrs, Rrs}, {pL, pR, pLs, pRs, pLrs, pRrs},
                {
                    {{L, R, Ls, Rs, Lrs, Rrs}, 2, {{L, R}, {Ls, Rs}, {Lrs, Rrs}}, {}},
                    {{L, R, Ls, Rs}, 2, {{L, R}, {Ls, Rs}}, {}},
                    {{L, R, Lrs, Rrs}, 2, {{L, R}, {Lrs, Rrs}}, {}},
                    {{Lrs, Rrs}, 2, {{Lrs, Rrs}}, {}},
                    {{L, R}, 1, {{L, R}}, {}},
                    {{Ls, Rs, Lrs, Rrs}, 2, {{Ls, Rs}, {Lrs, Rrs}}, {}},
                    {{L, R}, 1, {{L, R}}, {}},
                }),
};

// Linear search of the twelve rows for an exact bitfield match. A subset or superset of a layout's
// groups matches nothing and yields null. The returned pointer points into the constant table and
// stays valid for the life of the process.
const LayoutGeometry* geometry_by_bitfield(uint32_t group_bitfield) {
    for (const LayoutGeometry& g : kLayouts) {
        if (g.group_bitfield == group_bitfield) return &g;
    }
    return nullptr;
}

}  // namespace ekyr::speaker_tables

// C entry point. It returns the output channels, LFE included, of the layout whose bitfield
// matches exactly, for example 8 for 7.1 (bitfield 31), and 0 for any bitfield not in the table.
KYR_API int32_t ekyr_speaker_layout_channel_count(uint32_t group_bitfield) {
    const ekyr::speaker_tables::LayoutGeometry* g = ekyr::speaker_tables::geometry_by_bitfield(group_bitfield);
    return g != nullptr ? g->channel_count : 0;
}
