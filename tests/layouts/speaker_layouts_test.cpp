/*
 * Checks the speaker-layout table against a hand-written copy of its twelve rows. Each row is
 * fetched three ways (by index through layout_at, by name through layout_by_name, by bitfield
 * through layout_by_bitfield), and all three must give identical fields. Failed lookups must
 * return false and leave the output struct unchanged. Further tests pin how
 * expand_speaker_bitfield maps group bits to speaker bits, and the contents of kZoneToRegion.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "ekyr_speaker.h"
#include "layouts/speaker_layouts.h"
#include "layouts/speaker_tables.h"

namespace kyr::speaker {
namespace {

// Mirrors LayoutInfo field by field. One comparison of labels checks the channel_labels count and
// order together.
struct ExpectedLayout {
    const char* name;
    const char* tag;
    int32_t code;
    uint32_t bitfield;
    int32_t channels;
    int32_t surround;
    int32_t height;
    bool trims;
    const char* labels;  // blank-separated
};

// Rows are in layout_at index order, because the first test uses the array index as the layout
// index. The code 255 appears on two rows, so code cannot serve as a lookup key.
const ExpectedLayout kExpected[] = {
    {"2.0", "20", 0, 1, 2, 0, 0, true, "L R"},
    {"3.1", "31", 3, 7, 4, 0, 0, true, "L R C LFE"},
    {"4.0", "40", 255, 9, 4, 2, 0, true, "L R Lrs Rrs"},
    {"5.1", "51", 7, 15, 6, 2, 0, true, "L R C LFE Ls Rs"},
    {"7.1", "71", 11, 31, 8, 4, 0, true, "L R C LFE Ls Rs Lrs Rrs"},
    {"5.1.2", "512", 13, 1039, 8, 2, 2, true, "L R C LFE Ls Rs Ltm Rtm"},
    {"5.1.4", "514", 14, 2575, 10, 2, 4, true, "L R C LFE Ls Rs Ltf Rtf Ltr Rtr"},
    {"7.1.2", "712", 15, 1055, 10, 4, 2, false, "L R C LFE Ls Rs Lrs Rrs Ltm Rtm"},
    {"7.1.4", "714", 16, 2591, 12, 4, 4, false, "L R C LFE Ls Rs Lrs Rrs Ltf Rtf Ltr Rtr"},
    {"9.1.4", "914", 19, 2719, 14, 4, 4, false, "L R C LFE Ls Rs Lrs Rrs Lw Rw Ltf Rtf Ltr Rtr"},
    {"9.1.6", "916", 20, 3743, 16, 4, 6, false, "L R C LFE Ls Rs Lrs Rrs Lw Rw Ltf Rtf Ltm Rtm Ltr Rtr"},
    {"6.0", "60", 255, 25, 6, 4, 0, false, "L R Ls Rs Lrs Rrs"},
};

// Joins the first channel_count labels with a space before every label but the first, so 2.0 gives
// "L R".
std::string joined_labels(const LayoutInfo& info) {
    std::string s;
    for (int32_t i = 0; i < info.channel_count; ++i) {
        if (i) s += ' ';
        s += info.channel_labels[i];
    }
    return s;
}

// Uses EXPECT so that one mismatch still reports every other field. The ASSERT on channel_labels
// returns before joined_labels would dereference a null array.
void expect_row(const LayoutInfo& info, const ExpectedLayout& e) {
    EXPECT_STREQ(info.name, e.name);
    EXPECT_STREQ(info.tag, e.tag);
    EXPECT_EQ(info.code, e.code);
    EXPECT_EQ(info.group_bitfield, e.bitfield);
    EXPECT_EQ(info.channel_count, e.channels);
    EXPECT_EQ(info.surround_count, e.surround);
    EXPECT_EQ(info.height_count, e.height);
    EXPECT_EQ(info.trims_apply, e.trims);
    ASSERT_NE(info.channel_labels, nullptr);
    EXPECT_EQ(joined_labels(info), e.labels);
}

// The bound 12 is both the size of kExpected and the first index that layout_at rejects.
TEST(SpeakerLayouts, EveryLookupYieldsTheTableRow) {
    for (int32_t i = 0; i < 12; ++i) {
        const ExpectedLayout& e = kExpected[i];
        SCOPED_TRACE(e.name);
        LayoutInfo by_index, by_name, by_bits;
        ASSERT_TRUE(layout_at(i, &by_index));
        expect_row(by_index, e);
        ASSERT_TRUE(layout_by_name(e.name, &by_name));
        expect_row(by_name, e);
        ASSERT_TRUE(layout_by_bitfield(e.bitfield, &by_bits));
        expect_row(by_bits, e);
        // For example, bitfield 15 (5.1) must give 6, matching both the table and the popcount
        // below.
        EXPECT_EQ(ekyr_speaker_layout_channel_count(e.bitfield), e.channels);
        // The channel count is the number of speakers the bitfield expands to.
        EXPECT_EQ(std::popcount(ekyr::speaker::expand_speaker_bitfield(e.bitfield)), e.channels);
    }
}

TEST(SpeakerLayouts, NameLookupIsExactAndPointsAtTheTable) {
    const std::string caller = "5.1";
    LayoutInfo info;
    ASSERT_TRUE(layout_by_name(caller.c_str(), &info));
    // The returned name points into the table, not at the caller's buffer, so it stays valid after
    // the caller's string goes away.
    EXPECT_NE(info.name, caller.c_str());
    EXPECT_STREQ(info.name, "5.1");
    EXPECT_EQ(info.code, 7);
    EXPECT_EQ(info.group_bitfield, 15u);
    EXPECT_EQ(info.channel_count, 6);
    EXPECT_EQ(joined_labels(info), "L R C LFE Ls Rs");

    // The sentinel 12345 exposes any write made by a failing lookup.
    LayoutInfo untouched;
    untouched.code = 12345;
    // The name must match exactly. Padding, the tag "51", an empty string, an extra ".0" component
    // or a trailing newline are all rejected.
    for (const char* bad : {"5.1 ", "51", "", " 5.1", "5.1.0", "9.1.6\n", "6.0.0"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(layout_by_name(bad, &untouched));
        EXPECT_EQ(untouched.code, 12345);
    }
    // A null name or a null output pointer both give false rather than a result.
    EXPECT_FALSE(layout_by_name(nullptr, &untouched));
    EXPECT_FALSE(layout_by_name("5.1", nullptr));
    EXPECT_EQ(untouched.code, 12345);
}

TEST(SpeakerLayouts, BitfieldAndIndexLookupsRejectEverythingElse) {
    LayoutInfo info;
    ASSERT_TRUE(layout_by_bitfield(25, &info));
    EXPECT_STREQ(info.name, "6.0");
    EXPECT_EQ(info.code, 255);

    info.code = 777;
    // Neither subsets nor supersets of a layout's bits match.
    for (uint32_t bad : {0u, 3u, 8u, 63u, 1u | (1u << 22), 3743u | (1u << 31), 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(layout_by_bitfield(bad, &info));
        EXPECT_EQ(ekyr_speaker_layout_channel_count(bad), 0);
    }
    EXPECT_FALSE(layout_by_bitfield(15, nullptr));
    // 12 is one past the last valid index.
    for (int32_t bad : {-1, 12, INT32_MIN, INT32_MAX}) EXPECT_FALSE(layout_at(bad, &info));
    EXPECT_FALSE(layout_at(0, nullptr));
    EXPECT_EQ(info.code, 777);
    // After all the rejections, a real bitfield still counts normally.
    EXPECT_EQ(ekyr_speaker_layout_channel_count(3743), 16);
}

TEST(SpeakerLayouts, BitfieldExpansion) {
    using ekyr::speaker::expand_speaker_bitfield;
    uint64_t want_916 = 0;
    // These are the sixteen speaker bits that the groups of 3743 expand to.
    for (int b : {0, 1, 2, 3, 4, 5, 6, 7, 11, 12, 15, 16, 17, 18, 19, 20}) want_916 |= 1ull << b;
    EXPECT_EQ(expand_speaker_bitfield(3743), want_916);
    // Some groups expand to a single high bit, group 18 expands to two, and groups 22 and above
    // expand to nothing at all.
    EXPECT_EQ(expand_speaker_bitfield(1u << 17), 1ull << 31);
    EXPECT_EQ(expand_speaker_bitfield(1u << 18), (1ull << 33) | (1ull << 34));
    EXPECT_EQ(expand_speaker_bitfield(1u << 21), 1ull << 37);
    EXPECT_EQ(expand_speaker_bitfield(1u << 22), 0u);
    EXPECT_EQ(expand_speaker_bitfield(0xFFC00000u), 0u);
    // All 22 groups: bits 0..31 and 33..37, never bit 32.
    const uint64_t all = expand_speaker_bitfield(0x3FFFFFu);
    // (1<<38)-1 sets bits 0 through 37, and the mask then clears bit 32.
    EXPECT_EQ(all, ((1ull << 38) - 1) & ~(1ull << 32));
    // 9 is groups 0 and 3. Group 0 gives bits 0 and 1, and group 3 gives bits 4 and 5, which makes
    // 0x33. Adding group 4 (25 = 9 + 16) brings in bits 6 and 7.
    EXPECT_EQ(expand_speaker_bitfield(9), 0x33u);   // 4.0: L R and bits 4, 5
    EXPECT_EQ(expand_speaker_bitfield(25), 0xF3u);  // 6.0
}

TEST(SpeakerLayouts, ZoneToRegion) {
    // Zones 0 to 6 map to the region of the same number, and zone 7 falls back to region 0.
    const int32_t want[8] = {0, 1, 2, 3, 4, 5, 6, 0};
    for (int z = 0; z < 8; ++z) EXPECT_EQ(kZoneToRegion[z], want[z]) << z;
}

}  // namespace
}  // namespace kyr::speaker
