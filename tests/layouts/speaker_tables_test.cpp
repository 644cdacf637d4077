/*
 * Checks the per-layout speaker geometry: kLayouts holds one LayoutGeometry per layout, in
 * layout_at order. Each entry has a channel_order array and kRegionCount regions of positioned
 * speakers, grouped into floor rows (axis0) and height rows (axis1). The tests compare kLayouts
 * with hand tables of positions and counts, and enforce the structural invariants every region
 * must keep. They also show where channel_order carries a different speaker than the label names,
 * and render every region by speaker name against a string table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ekyr_speaker.h"
#include "layouts/speaker_layouts.h"
#include "layouts/speaker_tables.h"

namespace ekyr::speaker_tables {
namespace {

// Coordinates run from 0 to 32767. x goes left to right, y front to back (L at 0, Lrs at 32767),
// and z is 0 on the floor and 32767 overhead.
struct Pos {
    int x, y, z;  // -1 for the LFE, which has no position
};

constexpr Pos kNone{-1, -1, -1};
constexpr Pos L{0, 0, 0}, R{32767, 0, 0}, C{16384, 0, 0};
constexpr Pos Ls{0, 16384, 0}, Rs{32767, 16384, 0}, Lrs{0, 32767, 0}, Rrs{32767, 32767, 0};
// The wide speakers sit at y 5285, between the front row (0) and the side row (16384). That is why
// their row falls second in the 9.x layouts.
constexpr Pos Lw{0, 5285, 0}, Rw{32767, 5285, 0};
// The top speakers are inset at x 7928 and 24840, and they share those values for y front and
// rear.
constexpr Pos Ltf{7928, 7928, 32767}, Rtf{24840, 7928, 32767};
constexpr Pos Ltm{7928, 16384, 32767}, Rtm{24840, 16384, 32767};
constexpr Pos Ltr{7928, 24840, 32767}, Rtr{24840, 24840, 32767};

// Each per-region array is indexed by region, 0 to 6. floor_rows and height_rows are the expected
// axis0_count and axis1_count.
struct Expected {
    const char* name;
    std::vector<Pos> speakers;       // by speaker index
    // For example, 7.1 gives {0,1,2,3,6,7,4,5}: channel 4 carries speaker 6 (Lrs), and channel 6
    // carries speaker 4 (Ls).
    std::vector<int> channel_order;  // speaker index carried by each output channel
    int speaker_count[7];
    int dims[7];
    int floor_rows[7];
    int height_rows[7];
};

const std::vector<Expected>& expected() {
    // Built on first call and then reused. Rows are indexed by the same i as kLayouts and
    // layout_at.
    static const std::vector<Expected> table = {
        {"2.0",
         {L, R},
         {0, 1},
         {2, 2, 2, 2, 2, 2, 2},
         {1, 1, 1, 1, 1, 1, 1},
         {1, 1, 1, 1, 1, 1, 1},
         {0, 0, 0, 0, 0, 0, 0}},
        {"3.1",
         {L, R, C, kNone},
         {0, 1, 2, 3},
         {3, 3, 3, 1, 3, 3, 3},
         {1, 1, 1, 1, 1, 1, 1},
         {1, 1, 1, 1, 1, 1, 1},
         {0, 0, 0, 0, 0, 0, 0}},
        {"4.0",
         {L, R, Lrs, Rrs},
         {0, 1, 2, 3},
         {4, 4, 4, 4, 2, 2, 2},
         {2, 2, 2, 2, 1, 1, 1},
         {2, 2, 2, 2, 1, 1, 1},
         {0, 0, 0, 0, 0, 0, 0}},
        {"5.1",
         {L, R, C, kNone, Ls, Rs},
         {0, 1, 2, 3, 4, 5},
         {5, 5, 5, 3, 3, 2, 3},
         {2, 2, 2, 2, 1, 1, 1},
         {2, 2, 2, 2, 1, 1, 1},
         {0, 0, 0, 0, 0, 0, 0}},
        {"7.1",
         {L, R, C, kNone, Ls, Rs, Lrs, Rrs},
         {0, 1, 2, 3, 6, 7, 4, 5},
         {7, 5, 5, 3, 3, 4, 3},
         {2, 2, 2, 2, 1, 2, 1},
         {3, 2, 2, 2, 1, 2, 1},
         {0, 0, 0, 0, 0, 0, 0}},
        {"5.1.2",
         {L, R, C, kNone, Ls, Rs, Ltm, Rtm},
         {0, 1, 2, 3, 4, 5, 6, 7},
         {7, 7, 7, 5, 5, 4, 3},
         {3, 3, 3, 3, 3, 3, 1},
         {2, 2, 2, 2, 1, 1, 1},
         {1, 1, 1, 1, 1, 1, 0}},
        {"5.1.4",
         {L, R, C, kNone, Ls, Rs, Ltf, Rtf, Ltr, Rtr},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         {9, 9, 9, 7, 7, 6, 5},
         {3, 3, 3, 3, 3, 3, 3},
         {2, 2, 2, 2, 1, 1, 1},
         {2, 2, 2, 2, 2, 2, 1}},
        {"7.1.2",
         {L, R, C, kNone, Ls, Rs, Lrs, Rrs, Ltm, Rtm},
         {0, 1, 2, 3, 6, 7, 4, 5, 8, 9},
         {9, 7, 7, 5, 5, 6, 3},
         {3, 3, 3, 3, 3, 3, 1},
         {3, 2, 2, 2, 1, 2, 1},
         {1, 1, 1, 1, 1, 1, 0}},
        {"7.1.4",
         {L, R, C, kNone, Ls, Rs, Lrs, Rrs, Ltf, Rtf, Ltr, Rtr},
         {0, 1, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11},
         {11, 9, 9, 7, 7, 8, 5},
         {3, 3, 3, 3, 3, 3, 3},
         {3, 2, 2, 2, 1, 2, 1},
         {2, 2, 2, 2, 2, 2, 1}},
        {"9.1.4",
         {L, R, C, kNone, Ls, Rs, Lrs, Rrs, Lw, Rw, Ltf, Rtf, Ltr, Rtr},
         {0, 1, 2, 3, 6, 7, 4, 5, 10, 11, 12, 13, 8, 9},
         {13, 11, 9, 7, 7, 8, 7},
         {3, 3, 3, 3, 3, 3, 3},
         {4, 3, 2, 2, 1, 2, 2},
         {2, 2, 2, 2, 2, 2, 1}},
        {"9.1.6",
         {L, R, C, kNone, Ls, Rs, Lrs, Rrs, Lw, Rw, Ltf, Rtf, Ltm, Rtm, Ltr, Rtr},
         {0, 1, 2, 3, 6, 7, 4, 5, 10, 11, 14, 15, 12, 13, 8, 9},
         {15, 13, 11, 9, 9, 10, 7},
         {3, 3, 3, 3, 3, 3, 3},
         {4, 3, 2, 2, 1, 2, 2},
         {3, 3, 3, 3, 3, 3, 1}},
        {"6.0",
         {L, R, Ls, Rs, Lrs, Rrs},
         {0, 1, 2, 3, 4, 5},
         {6, 4, 4, 2, 2, 4, 2},
         {2, 2, 2, 2, 1, 2, 1},
         {3, 2, 2, 1, 1, 2, 1},
         {0, 0, 0, 0, 0, 0, 0}},
    };
    return table;
}

// Ties each kLayouts entry to the layout_at row with the same index. The code is compared narrowed
// to uint8_t, which 255 survives.
TEST(SpeakerGeometry, RowsMatchTheLayoutTable) {
    for (size_t i = 0; i < kLayoutCount; ++i) {
        const LayoutGeometry& g = kLayouts[i];
        const Expected& e = expected()[i];
        SCOPED_TRACE(e.name);
        kyr::speaker::LayoutInfo info;
        ASSERT_TRUE(kyr::speaker::layout_at(static_cast<int32_t>(i), &info));
        EXPECT_STREQ(info.name, e.name);
        EXPECT_EQ(g.group_bitfield, info.group_bitfield);
        EXPECT_EQ(g.code, static_cast<uint8_t>(info.code));
        EXPECT_EQ(g.channel_count, e.speakers.size());
        // geometry_by_bitfield must return the address of this very entry, not a copy.
        EXPECT_EQ(geometry_by_bitfield(info.group_bitfield), &g);

        std::vector<int> order(g.channel_order, g.channel_order + g.channel_count);
        EXPECT_EQ(order, e.channel_order);
        // channel_order has 16 slots, which is the channel count of 9.1.6. Slots past
        // channel_count must be zero.
        for (size_t k = g.channel_count; k < 16; ++k) EXPECT_EQ(g.channel_order[k], 0) << k;

        for (size_t r = 0; r < kRegionCount; ++r) {
            SCOPED_TRACE("region " + std::to_string(r));
            const RegionGeometry& reg = g.regions[r];
            EXPECT_EQ(reg.speaker_count, e.speaker_count[r]);
            EXPECT_EQ(reg.dims, e.dims[r]);
            EXPECT_EQ(reg.axis0_count, e.floor_rows[r]);
            EXPECT_EQ(reg.axis1_count, e.height_rows[r]);
            // A speaker has the same position in every region of its layout.
            for (int s = 0; s < reg.speaker_count; ++s) {
                const RegionSpeaker& sp = reg.speakers[s];
                ASSERT_LT(sp.speaker, e.speakers.size());
                const Pos& want = e.speakers[sp.speaker];
                EXPECT_NE(want.x, -1) << "the LFE is in no region";
                EXPECT_EQ(sp.x, want.x);
                EXPECT_EQ(sp.y, want.y);
                EXPECT_EQ(sp.z, want.z);
            }
        }
    }
    // 63 is not any layout's bitfield, so there is no geometry for it.
    EXPECT_EQ(geometry_by_bitfield(63), nullptr);
}

// The properties every consumer of the geometry relies on, over all 84
// regions.
TEST(SpeakerGeometry, RegionInvariants) {
    // Twelve layouts times seven regions gives the 84 regions.
    for (const LayoutGeometry& g : kLayouts) {
        SCOPED_TRACE("layout " + std::to_string(g.group_bitfield));
        for (size_t r = 0; r < kRegionCount; ++r) {
            SCOPED_TRACE("region " + std::to_string(r));
            const RegionGeometry& reg = g.regions[r];
            ASSERT_GE(reg.speaker_count, 1);
            // At most 15 entries, which is 9.1.6's 16 channels less the LFE.
            ASSERT_LE(reg.speaker_count, 15);
            ASSERT_GE(reg.dims, 1);
            ASSERT_LE(reg.dims, 3);
            ASSERT_GE(reg.axis0_count, 1);
            ASSERT_LE(reg.axis0_count, 4);
            ASSERT_LE(reg.axis1_count, 4);
            // A one-dimensional region is a single floor row. Height rows exist exactly when dims
            // is 3.
            if (reg.dims == 1) {
                EXPECT_EQ(reg.axis0_count, 1);
            }
            if (reg.dims == 3) {
                EXPECT_GE(reg.axis1_count, 1);
            } else {
                EXPECT_EQ(reg.axis1_count, 0);
            }

            // Inserting into a set reports a speaker listed twice in one region.
            std::set<int> speakers;
            for (int s = 0; s < reg.speaker_count; ++s) {
                EXPECT_LT(reg.speakers[s].speaker, g.channel_count);
                EXPECT_TRUE(speakers.insert(reg.speakers[s].speaker).second) << "speaker listed twice";
            }
            for (int s = reg.speaker_count; s < 15; ++s) {
                const RegionSpeaker& z = reg.speakers[s];
                // ORing the fields gives zero only if every one is zero, so unused tail entries
                // must be fully cleared.
                EXPECT_EQ(z.x | z.y | z.z | z.speaker, 0) << "entry " << s << " past the count";
            }

            // Rows: floor rows hold entries 0..F-1, height rows F..count-1;
            // members share y, run left to right, rows run front to back.
            std::vector<int> seen;
            // Walks n rows. y comes from each row's first member, and last_y starts at -1 so that
            // a row at y 0 passes. Every member is appended to seen so that coverage can be
            // checked afterwards.
            auto check_rows = [&](const AxisGroup* rows, int n, bool height) {
                int last_y = -1;
                for (int k = 0; k < n; ++k) {
                    const AxisGroup& row = rows[k];
                    ASSERT_GE(row.count, 1);
                    ASSERT_LE(row.count, 3);
                    int last_x = -1;
                    const int y = reg.speakers[row.member[0]].y;
                    EXPECT_GT(y, last_y) << "rows in ascending y";
                    last_y = y;
                    for (int m = 0; m < row.count; ++m) {
                        ASSERT_LT(row.member[m], reg.speaker_count);
                        const RegionSpeaker& sp = reg.speakers[row.member[m]];
                        EXPECT_EQ(sp.y, y) << "a row shares one y";
                        EXPECT_GT(static_cast<int>(sp.x), last_x) << "members in ascending x";
                        last_x = sp.x;
                        // Stored heights are 0 or 32767, so 16384 separates the height members
                        // from the floor members.
                        if (height) {
                            EXPECT_GE(sp.z, 16384);
                        } else {
                            EXPECT_LT(sp.z, 16384);
                        }
                        seen.push_back(row.member[m]);
                    }
                    // Unused member slots and unused row slots (four rows of three) must be zero.
                    for (int m = row.count; m < 3; ++m) EXPECT_EQ(row.member[m], 0);
                }
                for (int k = n; k < 4; ++k) {
                    EXPECT_EQ(rows[k].count | rows[k].member[0] | rows[k].member[1] | rows[k].member[2], 0);
                }
            };
            check_rows(reg.axis0, reg.axis0_count, false);
            // The number of floor members, used to split seen into its floor part and its height
            // part.
            const size_t floor_entries = seen.size();
            check_rows(reg.axis1, reg.axis1_count, true);
            std::vector<int> want(reg.speaker_count);
            for (int s = 0; s < reg.speaker_count; ++s) want[s] = s;
            std::vector<int> sorted_floor(seen.begin(), seen.begin() + static_cast<long>(floor_entries));
            std::sort(sorted_floor.begin(), sorted_floor.end());
            std::sort(seen.begin(), seen.end());
            EXPECT_EQ(seen, want) << "rows cover every entry exactly once";
            // Sorted floor members must be exactly 0 to F-1, so floor entries come first in
            // speakers[] and height entries after. Together with the check above, each entry sits
            // in exactly one row.
            for (size_t k = 0; k < sorted_floor.size(); ++k) EXPECT_EQ(sorted_floor[k], static_cast<int>(k));
        }

        // Region 0 lists every positioned speaker, the LFE in no region.
        const uint64_t mask = ekyr::speaker::expand_speaker_bitfield(g.group_bitfield);
        // Only the LFE is dropped, so region 0 holds every other speaker. For example, 5.1 has 6
        // channels and 5 entries.
        const bool has_lfe = (mask >> ekyr::speaker::kBitLFE) & 1u;
        EXPECT_EQ(g.regions[0].speaker_count, g.channel_count - (has_lfe ? 1 : 0));
    }
}

// Output channels follow channel_order, which for some layouts differs from
// the speaker a channel's label names.
TEST(SpeakerGeometry, ChannelOrderNamesTheCarriedSpeaker) {
    // Maps an output channel to a speaker through channel_order, then looks that speaker up in
    // region 0, which lists every positioned speaker. The LFE is absent there, so it yields
    // "none". For example, 7.1 channel 4 maps to speaker 6, which is at 0,32767,0.
    auto carried = [](const char* layout, int channel) {
        kyr::speaker::LayoutInfo info;
        EXPECT_TRUE(kyr::speaker::layout_by_name(layout, &info));
        const LayoutGeometry* g = geometry_by_bitfield(info.group_bitfield);
        const int speaker = g->channel_order[channel];
        for (int s = 0; s < g->regions[0].speaker_count; ++s) {
            const RegionSpeaker& sp = g->regions[0].speakers[s];
            if (sp.speaker == speaker)
                return std::to_string(sp.x) + "," + std::to_string(sp.y) + "," + std::to_string(sp.z);
        }
        return std::string("none");
    };
    EXPECT_EQ(carried("7.1", 4), "0,32767,0");           // labelled "Ls", carries Lrs
    EXPECT_EQ(carried("7.1", 6), "0,16384,0");           // labelled "Lrs", carries Ls
    EXPECT_EQ(carried("9.1.4", 8), "7928,7928,32767");   // labelled "Lw", carries Ltf
    EXPECT_EQ(carried("9.1.6", 15), "32767,5285,0");     // labelled "Rtr", carries Rw
    EXPECT_EQ(carried("5.1.4", 8), "7928,24840,32767");  // labels agree for 5.1.4
    EXPECT_EQ(carried("3.1", 3), "none");                // the LFE
}

// Every region of every layout, rendered as "stored speakers|dims|floor
// rows|height rows" with speakers named by their speaker-mask bit (bit 4 is
// always Ls, bit 6 Lrs, whatever the channel labels say), against the
// layout tables.
std::string bit_name(int bit) {
    // Covers every speaker bit that the twelve layouts expand to. Any other bit renders as "bitN",
    // so a stray bit shows up in the failure string.
    switch (bit) {
        case 0: return "L";
        case 1: return "R";
        case 2: return "C";
        case 3: return "LFE";
        case 4: return "Ls";
        case 5: return "Rs";
        case 6: return "Lrs";
        case 7: return "Rrs";
        case 11: return "Lw";
        case 12: return "Rw";
        case 15: return "Ltf";
        case 16: return "Rtf";
        case 17: return "Ltm";
        case 18: return "Rtm";
        case 19: return "Ltr";
        case 20: return "Rtr";
        default: return "bit" + std::to_string(bit);
    }
}

// For example, 5.1 region 3 is "C Ls Rs|2|C/Ls Rs|": three entries, two dims, a row with C and a
// row with Ls Rs, and no height rows. Entries keep speaker-index order, which can differ from row
// order. In 9.1.4, Lw is stored after Lrs but sits in the second row, between y 0 and 16384.
TEST(SpeakerGeometry, RegionsMatchTheLayoutTablesByName) {
    struct Layout {
        const char* name;
        std::vector<std::string> regions;
    };
    const std::vector<Layout> want = {
        {"2.0", {"L R|1|L R|", "L R|1|L R|", "L R|1|L R|", "L R|1|L R|", "L R|1|L R|", "L R|1|L R|", "L R|1|L R|"}},
        {"3.1",
         {"L R C|1|L C R|", "L R C|1|L C R|", "L R C|1|L C R|", "C|1|C|", "L R C|1|L C R|", "L R C|1|L C R|",
          "L R C|1|L C R|"}},
        {"4.0",
         {"L R Ls Rs|2|L R/Ls Rs|", "L R Ls Rs|2|L R/Ls Rs|", "L R Ls Rs|2|L R/Ls Rs|", "L R Ls Rs|2|L R/Ls Rs|",
          "L R|1|L R|", "Ls Rs|1|Ls Rs|", "L R|1|L R|"}},
        {"5.1",
         {"L R C Ls Rs|2|L C R/Ls Rs|", "L R C Ls Rs|2|L C R/Ls Rs|", "L R C Ls Rs|2|L C R/Ls Rs|",
          "C Ls Rs|2|C/Ls Rs|", "L R C|1|L C R|", "Ls Rs|1|Ls Rs|", "L R C|1|L C R|"}},
        {"7.1",
         {"L R C Ls Rs Lrs Rrs|2|L C R/Ls Rs/Lrs Rrs|", "L R C Ls Rs|2|L C R/Ls Rs|", "L R C Lrs Rrs|2|L C R/Lrs Rrs|",
          "C Lrs Rrs|2|C/Lrs Rrs|", "L R C|1|L C R|", "Ls Rs Lrs Rrs|2|Ls Rs/Lrs Rrs|", "L R C|1|L C R|"}},
        {"5.1.2",
         {"L R C Ls Rs Ltm Rtm|3|L C R/Ls Rs|Ltm Rtm", "L R C Ls Rs Ltm Rtm|3|L C R/Ls Rs|Ltm Rtm",
          "L R C Ls Rs Ltm Rtm|3|L C R/Ls Rs|Ltm Rtm", "C Ls Rs Ltm Rtm|3|C/Ls Rs|Ltm Rtm",
          "L R C Ltm Rtm|3|L C R|Ltm Rtm", "Ls Rs Ltm Rtm|3|Ls Rs|Ltm Rtm", "L R C|1|L C R|"}},
        {"5.1.4",
         {"L R C Ls Rs Ltf Rtf Ltr Rtr|3|L C R/Ls Rs|Ltf Rtf/Ltr Rtr",
          "L R C Ls Rs Ltf Rtf Ltr Rtr|3|L C R/Ls Rs|Ltf Rtf/Ltr Rtr",
          "L R C Ls Rs Ltf Rtf Ltr Rtr|3|L C R/Ls Rs|Ltf Rtf/Ltr Rtr",
          "C Ls Rs Ltf Rtf Ltr Rtr|3|C/Ls Rs|Ltf Rtf/Ltr Rtr", "L R C Ltf Rtf Ltr Rtr|3|L C R|Ltf Rtf/Ltr Rtr",
          "Ls Rs Ltf Rtf Ltr Rtr|3|Ls Rs|Ltf Rtf/Ltr Rtr", "L R C Ltf Rtf|3|L C R|Ltf Rtf"}},
        {"7.1.2",
         {"L R C Ls Rs Lrs Rrs Ltm Rtm|3|L C R/Ls Rs/Lrs Rrs|Ltm Rtm", "L R C Ls Rs Ltm Rtm|3|L C R/Ls Rs|Ltm Rtm",
          "L R C Lrs Rrs Ltm Rtm|3|L C R/Lrs Rrs|Ltm Rtm", "C Lrs Rrs Ltm Rtm|3|C/Lrs Rrs|Ltm Rtm",
          "L R C Ltm Rtm|3|L C R|Ltm Rtm", "Ls Rs Lrs Rrs Ltm Rtm|3|Ls Rs/Lrs Rrs|Ltm Rtm", "L R C|1|L C R|"}},
        {"7.1.4",
         {"L R C Ls Rs Lrs Rrs Ltf Rtf Ltr Rtr|3|L C R/Ls Rs/Lrs Rrs|Ltf Rtf/Ltr Rtr",
          "L R C Ls Rs Ltf Rtf Ltr Rtr|3|L C R/Ls Rs|Ltf Rtf/Ltr Rtr",
          "L R C Lrs Rrs Ltf Rtf Ltr Rtr|3|L C R/Lrs Rrs|Ltf Rtf/Ltr Rtr",
          "C Lrs Rrs Ltf Rtf Ltr Rtr|3|C/Lrs Rrs|Ltf Rtf/Ltr Rtr", "L R C Ltf Rtf Ltr Rtr|3|L C R|Ltf Rtf/Ltr Rtr",
          "Ls Rs Lrs Rrs Ltf Rtf Ltr Rtr|3|Ls Rs/Lrs Rrs|Ltf Rtf/Ltr Rtr", "L R C Ltf Rtf|3|L C R|Ltf Rtf"}},
        {"9.1.4",
         {"L R C Ls Rs Lrs Rrs Lw Rw Ltf Rtf Ltr Rtr|3|L C R/Lw Rw/Ls Rs/Lrs Rrs|Ltf Rtf/Ltr Rtr",
          "L R C Ls Rs Lw Rw Ltf Rtf Ltr Rtr|3|L C R/Lw Rw/Ls Rs|Ltf Rtf/Ltr Rtr",
          "L R C Lrs Rrs Ltf Rtf Ltr Rtr|3|L C R/Lrs Rrs|Ltf Rtf/Ltr Rtr",
          "C Lrs Rrs Ltf Rtf Ltr Rtr|3|C/Lrs Rrs|Ltf Rtf/Ltr Rtr", "L R C Ltf Rtf Ltr Rtr|3|L C R|Ltf Rtf/Ltr Rtr",
          "Ls Rs Lrs Rrs Ltf Rtf Ltr Rtr|3|Ls Rs/Lrs Rrs|Ltf Rtf/Ltr Rtr",
          "L R C Lw Rw Ltf Rtf|3|L C R/Lw Rw|Ltf Rtf"}},
        {"9.1.6",
         {"L R C Ls Rs Lrs Rrs Lw Rw Ltf Rtf Ltm Rtm Ltr Rtr|3|L C R/Lw Rw/Ls Rs/Lrs Rrs|Ltf Rtf/Ltm Rtm/Ltr Rtr",
          "L R C Ls Rs Lw Rw Ltf Rtf Ltm Rtm Ltr Rtr|3|L C R/Lw Rw/Ls Rs|Ltf Rtf/Ltm Rtm/Ltr Rtr",
          "L R C Lrs Rrs Ltf Rtf Ltm Rtm Ltr Rtr|3|L C R/Lrs Rrs|Ltf Rtf/Ltm Rtm/Ltr Rtr",
          "C Lrs Rrs Ltf Rtf Ltm Rtm Ltr Rtr|3|C/Lrs Rrs|Ltf Rtf/Ltm Rtm/Ltr Rtr",
          "L R C Ltf Rtf Ltm Rtm Ltr Rtr|3|L C R|Ltf Rtf/Ltm Rtm/Ltr Rtr",
          "Ls Rs Lrs Rrs Ltf Rtf Ltm Rtm Ltr Rtr|3|Ls Rs/Lrs Rrs|Ltf Rtf/Ltm Rtm/Ltr Rtr",
          "L R C Lw Rw Ltf Rtf|3|L C R/Lw Rw|Ltf Rtf"}},
        {"6.0",
         {"L R Ls Rs Lrs Rrs|2|L R/Ls Rs/Lrs Rrs|", "L R Ls Rs|2|L R/Ls Rs|", "L R Lrs Rrs|2|L R/Lrs Rrs|",
          "Lrs Rrs|2|Lrs Rrs|", "L R|1|L R|", "Ls Rs Lrs Rrs|2|Ls Rs/Lrs Rrs|", "L R|1|L R|"}},
    };
    // Guards the indexing of want by layout index.
    ASSERT_EQ(want.size(), kLayoutCount);
    for (size_t i = 0; i < kLayoutCount; ++i) {
        const LayoutGeometry& g = kLayouts[i];
        SCOPED_TRACE(want[i].name);
        kyr::speaker::LayoutInfo info;
        ASSERT_TRUE(kyr::speaker::layout_at(static_cast<int32_t>(i), &info));
        ASSERT_STREQ(info.name, want[i].name);
        // Speaker index -> name of its speaker-mask bit.
        std::vector<std::string> names;
        // Scans the bits in ascending order, so names[k] is the name of speaker index k.
        const uint64_t mask = ekyr::speaker::expand_speaker_bitfield(g.group_bitfield);
        for (int bit = 0; bit < 64; ++bit) {
            if ((mask >> bit) & 1u) names.push_back(bit_name(bit));
        }
        // The set bits must match the channel count exactly, or the names would be misaligned.
        ASSERT_EQ(names.size(), g.channel_count);
        ASSERT_EQ(want[i].regions.size(), kRegionCount);
        for (size_t r = 0; r < kRegionCount; ++r) {
            const RegionGeometry& reg = g.regions[r];
            // at() throws on a speaker index past the name list instead of reading beyond it.
            auto entry = [&](int e) { return names.at(reg.speakers[e].speaker); };
            // Rows are joined with '/' and members with spaces, in stored row and member order.
            auto rows = [&](const AxisGroup* groups, int n) {
                std::string s;
                for (int k = 0; k < n; ++k) {
                    if (k) s += '/';
                    for (int m = 0; m < groups[k].count; ++m) {
                        if (m) s += ' ';
                        s += entry(groups[k].member[m]);
                    }
                }
                return s;
            };
            std::string got;
            // The stored entries come first, then dims, floor rows and height rows, separated by
            // '|'. A region with no height rows ends in a bare '|'.
            for (int e = 0; e < reg.speaker_count; ++e) got += (e ? " " : "") + entry(e);
            got += "|" + std::to_string(reg.dims) + "|" + rows(reg.axis0, reg.axis0_count) + "|" +
                   rows(reg.axis1, reg.axis1_count);
            EXPECT_EQ(got, want[i].regions[r]) << "region " << r;
        }
    }
}

}  // namespace
}  // namespace ekyr::speaker_tables
