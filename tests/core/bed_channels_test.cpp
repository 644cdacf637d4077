/*
 * Checks the kyr::joc bed-channel lookups against a table worked by hand. Each of the 17 channel
 * values must give its short name, label, ADM position and Q15 room position. A value past that
 * range, or a null buffer, must fail without writing. The reference-position table must come back
 * at one address, with every row but the LFE's inside the room.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/bed_channels.h"

namespace {

using kyr::joc::BedChannel;

// One row per channel value. For example, Ltf's x of -0.5 and y of 0.5 both map to 8191.75,
// truncated to 8191.
struct ChannelCase {
    unsigned value;
    const char* name;
    const char* label;
    double x, y, z;
    uint16_t qx, qy, qz;
};

// Names, labels and positions per channel; the room positions are
// (1 + x) / 2 * 32767, (1 - y) / 2 * 32767, z * 32767 truncated, worked by hand.
const ChannelCase kCases[] = {
    {0, "L", "RC_L", -1, 1, 0, 0, 0, 0},
    {1, "R", "RC_R", 1, 1, 0, 32767, 0, 0},
    {2, "C", "RC_C", 0, 1, 0, 16383, 0, 0},
    {3, "LFE", "RC_LFE", 0, 0, 0, 16383, 16383, 0},
    {4, "Ls", "RC_LS", -1, 0, 0, 0, 16383, 0},
    {5, "Rs", "RC_RS", 1, 0, 0, 32767, 16383, 0},
    {6, "Lrs", "RC_LB", -1, -1, 0, 0, 32767, 0},
    {7, "Rrs", "RC_RB", 1, -1, 0, 32767, 32767, 0},
    {8, "Ltf", "RC_TFL", -0.5, 0.5, 1, 8191, 8191, 32767},
    {9, "Rtf", "RC_TFR", 0.5, 0.5, 1, 24575, 8191, 32767},
    {10, "Ltm", "RC_TSL", -1, 0, 1, 0, 16383, 32767},
    {11, "Rtm", "RC_TSR", 1, 0, 1, 32767, 16383, 32767},
    {12, "Ltr", "RC_TBL", -0.5, -0.5, 1, 8191, 24575, 32767},
    {13, "Rtr", "RC_TBR", 0.5, -0.5, 1, 24575, 24575, 32767},
    {14, "Lw", "RC_LW", -1, 0.5, 0, 0, 8191, 0},
    {15, "Rw", "RC_RW", 1, 0.5, 0, 32767, 8191, 0},
    {16, "LFE2", "RC_LFE2", 0, 0, 0, 16383, 16383, 0},
};

TEST(BedChannels, EveryChannelHasItsNamesAndPositions) {
    for (const ChannelCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // The cast relies on BedChannel numbering L as 0 up to LFE2 as 16, in the order of kCases.
        const auto ch = static_cast<BedChannel>(c.value);
        EXPECT_STREQ(kyr::joc::bed_channel_short_name(ch), c.name);
        EXPECT_STREQ(kyr::joc::bed_channel_label(ch), c.label);
        // The sentinels 9, and 1 below, differ from every expected coordinate, so a coordinate
        // left unwritten fails the comparison.
        double pos[3] = {9, 9, 9};
        ASSERT_TRUE(kyr::joc::bed_channel_adm_position(ch, pos));
        EXPECT_EQ(pos[0], c.x);
        EXPECT_EQ(pos[1], c.y);
        EXPECT_EQ(pos[2], c.z);
        uint16_t q[3] = {1, 1, 1};
        ASSERT_TRUE(kyr::joc::bed_channel_q15(ch, q));
        EXPECT_EQ(q[0], c.qx);
        EXPECT_EQ(q[1], c.qy);
        EXPECT_EQ(q[2], c.qz);
    }
}

TEST(BedChannels, UnknownChannelOrNullOutWritesNothing) {
    // 17 and 18 lie just past LFE2; 200 and 255 lie far beyond it.
    for (unsigned v : {17u, 18u, 200u, 255u}) {
        const auto ch = static_cast<BedChannel>(v);
        EXPECT_STREQ(kyr::joc::bed_channel_short_name(ch), "");
        EXPECT_STREQ(kyr::joc::bed_channel_label(ch), "");
        // The 7s and 5s must survive, so a failed lookup writes no coordinate at all, not even a
        // partial one.
        double pos[3] = {7, 7, 7};
        EXPECT_FALSE(kyr::joc::bed_channel_adm_position(ch, pos));
        EXPECT_EQ(pos[0], 7);
        EXPECT_EQ(pos[1], 7);
        EXPECT_EQ(pos[2], 7);
        uint16_t q[3] = {5, 5, 5};
        EXPECT_FALSE(kyr::joc::bed_channel_q15(ch, q));
        EXPECT_EQ(q[0], 5);
        EXPECT_EQ(q[1], 5);
        EXPECT_EQ(q[2], 5);
    }
    EXPECT_FALSE(kyr::joc::bed_channel_adm_position(BedChannel::Ltf, nullptr));
    EXPECT_FALSE(kyr::joc::bed_channel_q15(BedChannel::C, nullptr));
}

TEST(BedChannels, ReferencePositions) {
    // The rows are read as three int32 coordinates each, 38 of them, indexed 0 to 37 below.
    const int32_t(*rows)[3] = kyr::joc::bed_reference_positions_q15();
    ASSERT_NE(rows, nullptr);
    // A second call must return the same address: one shared table, not a fresh copy per call.
    EXPECT_EQ(rows, kyr::joc::bed_reference_positions_q15());
    // A sample of rows across the table, including the no-position row.
    struct Row {
        int index;
        int32_t x, y, z;
    };
    const Row expected[] = {
        {0, 0, 0, 0},          {2, 16384, 0, 0},          {3, -1, -1, -1},          {9, 5285, 0, 0},
        {13, 7928, 0, 32767},  {20, 24840, 24840, 32767}, {26, 32767, 11099, 0},    {31, 5285, 32767, 0},
        {34, 21669, 32767, 0}, {36, 16384, 16384, 32767}, {37, 16384, 32767, 32767}};
    for (const Row& r : expected) {
        SCOPED_TRACE(r.index);
        EXPECT_EQ(rows[r.index][0], r.x);
        EXPECT_EQ(rows[r.index][1], r.y);
        EXPECT_EQ(rows[r.index][2], r.z);
    }
    // Every row but the LFE lies in the room, on the floor or the ceiling.
    for (int i = 0; i < 38; ++i) {
        // Row 3 holds (-1, -1, -1), the no-position row, and would fail the range checks.
        if (i == 3) continue;
        for (int a = 0; a < 3; ++a) {
            EXPECT_GE(rows[i][a], 0) << i;
            EXPECT_LE(rows[i][a], 32767) << i;
        }
        EXPECT_TRUE(rows[i][2] == 0 || rows[i][2] == 32767) << i;
    }
}

}  // namespace
