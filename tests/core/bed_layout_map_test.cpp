/*
 * Pins down how lists of oamd::BedAssignment resolve to a bed layout, and how speaker output
 * layouts map back onto bed channels. resolve_bed_layout folds the assignments into one 17-bit
 * channel mask, a name from kLayoutNames and the list of non-LFE channels. layout_bed_anchor and
 * bed_output_description find speakers by layout code or LayoutInfo, by label or, lacking labels,
 * by position. A table test ties kTableB10, kLayoutNames and kLayoutChannels to kChannels and the
 * speaker layouts, so a change to one that the other does not follow fails here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/bed_layout_map.h"
#include "layouts/speaker_layouts.h"

namespace kyr::joc {
namespace {

using B = BedChannel;

// A standard mask counts in channel groups, and only bits 0 to 9 count. In the cases below, 0x01
// gives L and R (0x3), 0x0f gives all of 5.1 (0x3f), and 0x20 adds Ltf and Rtf (0x300).
oamd::BedAssignment standard(uint32_t mask) {
    oamd::BedAssignment a;
    a.standard = true;
    a.mask = mask;
    return a;
}

// Non-standard: standard stays false and each set bit names a single channel. Any such entry, even
// one with no bits, clears all_standard.
oamd::BedAssignment non_standard(uint32_t mask) {
    oamd::BedAssignment a;
    a.mask = mask;
    return a;
}

// Carries channel 3 in channels rather than a mask bit. It adds the LFE's 0x8 and also clears
// all_standard.
oamd::BedAssignment lfe_only() {
    oamd::BedAssignment a;
    a.lfe_only = true;
    a.channels = {3};
    return a;
}

std::vector<int> as_ints(const std::vector<BedChannel>& channels) {
    std::vector<int> v;
    for (BedChannel c : channels) v.push_back(static_cast<int>(c));
    return v;
}

// Each case runs with flag false and true. The flag is only echoed into the result and changes
// none of the other fields.
TEST(BedLayout, ResolvesAssignmentSets) {
    struct Case {
        const char* what;
        std::vector<oamd::BedAssignment> assignments;
        bool valid;
        bool all_standard;
        uint32_t mask;
        const char* name;
        std::vector<int> channels;
    };
    // In every case, valid follows a non-zero mask, and all_standard is vacuously true for the
    // empty list. The name is "" whenever the mask is not in kLayoutNames. Channels never list LFE
    // or LFE2, so "LFE only" is valid yet lists none. 0x1ffff misses 9.1.6's 0xffff because of the
    // LFE2 bit.
    const Case cases[] = {
        {"empty list", {}, false, true, 0, "", {}},
        {"no bits", {standard(0), non_standard(0)}, false, false, 0, "", {}},
        {"LFE only", {lfe_only()}, true, false, 0x8, "", {}},
        {"standard 5.1", {standard(0x0f)}, true, true, 0x3f, "5.1", {0, 1, 2, 4, 5}},
        {"5.1 plus top front: no row matches",
         {standard(0x0f), standard(0x20)},
         true,
         true,
         0x33f,
         "",
         {0, 1, 2, 4, 5, 8, 9}},
        {"standard 7.1.4", {standard(0xbf)}, true, true, 0x33ff, "7.1.4", {0, 1, 2, 4, 5, 6, 7, 8, 9, 12, 13}},
        {"standard 9.1.6 with LFE2",
         {standard(0x3ff)},
         true,
         true,
         0x1ffff,
         "",
         {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"standard bits above 9 ignored", {standard(0xfc00)}, false, true, 0, "", {}},
        {"non-standard bit 16 is L", {non_standard(1u << 16)}, true, false, 0x1, "", {0}},
        {"non-standard bit 0 is LFE2", {non_standard(1u)}, true, false, 1u << 16, "", {}},
        {"non-standard bits above 16 ignored", {non_standard(0xfffe0000u)}, false, false, 0, "", {}},
        {"non-standard 5.1 reversed", {non_standard(0x1f800)}, true, false, 0x3f, "5.1", {0, 1, 2, 4, 5}},
        {"LFE-only completes a 5.1", {standard(0x0b), lfe_only()}, true, false, 0x3f, "5.1", {0, 1, 2, 4, 5}},
        {"stereo", {standard(0x01)}, true, true, 0x3, "2.0", {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool flag : {false, true}) {
            const BedLayout l = resolve_bed_layout(c.assignments, flag);
            EXPECT_EQ(l.flag, flag);
            EXPECT_EQ(l.valid, c.valid);
            EXPECT_EQ(l.all_standard, c.all_standard);
            EXPECT_EQ(l.bed_mask, c.mask);
            // The name is checked non-null first, since the string compare would otherwise read
            // through a null.
            ASSERT_NE(l.name, nullptr);
            EXPECT_STREQ(l.name, c.name);
            EXPECT_EQ(as_ints(l.channels), c.channels);
        }
    }
}

// Round trip over every row of kLayoutNames: each mask, written in non-standard bit order, must
// resolve back to its own name.
TEST(BedLayout, EveryNamedMaskResolvesToItsName) {
    for (const BedLayoutName& row : kLayoutNames) {
        // Non-standard masks list channel n at bit 16 - n.
        uint32_t reversed = 0;
        // For example, 5.1's 0x3f sets channels 0 to 5, which become bits 16 to 11, giving
        // 0x1f800, the "non-standard 5.1 reversed" case above.
        for (unsigned n = 0; n < 17; ++n) {
            if ((row.mask >> n) & 1u) reversed |= 1u << (16 - n);
        }
        const BedLayout l = resolve_bed_layout({non_standard(reversed)}, false);
        EXPECT_STREQ(l.name, row.name) << std::hex << row.mask;
    }
}

// Finds the Q15 position of the speaker whose label is the channel's short name, in the layout
// with that code. On a miss it returns false and leaves out untouched.
TEST(BedLayout, AnchorsOnOutputLayouts) {
    struct Case {
        uint32_t code;
        BedChannel channel;
        bool found;
        uint16_t x, y, z;
    };
    // Anchors come from the layout's own speaker positions, not the bed channel positions. 7.1's
    // Ls sits at y 16384 rather than 16383, and 9.1.4 puts Ltf at (7928, 7928, 32767).
    const Case cases[] = {
        {11, B::Ls, true, 0, 16384, 0},           // 7.1: the speaker labelled Ls
        {20, B::Lw, true, 0, 5285, 0},            // 9.1.6
        {19, B::Ltf, true, 7928, 7928, 32767},    // 9.1.4
        {255, B::Lrs, true, 0, 32767, 0},         // 4.0 (code 255 never selects 6.0)
        {255, B::Ls, false, 0, 0, 0},             // 4.0 has no speaker labelled Ls
        {0, B::R, true, 32767, 0, 0},             // 2.0
        {14, B::Rtr, true, 24840, 24840, 32767},  // 5.1.4
        {13, B::Rtm, true, 24840, 16384, 32767},  // 5.1.2
        {16, B::Lw, false, 0, 0, 0},              // 7.1.4 has no wide pair
        {7, B::LFE, false, 0, 0, 0},              // LFE excluded
        {20, B::LFE2, false, 0, 0, 0},            // no layout lists LFE2
        {1, B::L, false, 0, 0, 0},                // unknown code
        {25, B::L, false, 0, 0, 0},               // a bitfield is no code
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + bed_channel_short_name(c.channel));
        uint16_t out[3] = {1, 2, 3};
        EXPECT_EQ(layout_bed_anchor(c.code, c.channel, out), c.found);
        if (c.found) {
            EXPECT_EQ(out[0], c.x);
            EXPECT_EQ(out[1], c.y);
            EXPECT_EQ(out[2], c.z);
        } else {
            EXPECT_EQ(out[0], 1);
            EXPECT_EQ(out[1], 2);
            EXPECT_EQ(out[2], 3);
        }
    }
    uint16_t out[3];
    // Channel 17 is past LFE2; a null out must fail as well.
    EXPECT_FALSE(layout_bed_anchor(7, static_cast<BedChannel>(17), out));
    EXPECT_FALSE(layout_bed_anchor(7, B::L, nullptr));
}

TEST(BedLayout, TablesAgreeWithTheirSources) {
    // kTableB10 repeats the channel positions except for the LFE channels.
    for (int ch : {0, 1, 2, 4, 5, 6, 7}) {
        // kTableB10 has one row per channel, indexed by channel number. It matches kChannels for
        // L, R, C, Ls, Rs, Lrs and Rrs only.
        EXPECT_EQ(kTableB10[ch].x, kChannels[ch].x) << ch;
        EXPECT_EQ(kTableB10[ch].y, kChannels[ch].y) << ch;
        EXPECT_EQ(kTableB10[ch].z, kChannels[ch].z) << ch;
    }
    for (int ch = 0; ch < 17; ++ch) EXPECT_EQ(kTableB10[ch].channel, ch);
    // This is an exact double comparison: the literal is the value of 21.0 / 31.0, which the moved
    // rows below use for Lw and Rw.
    EXPECT_EQ(kTableB10[14].y, 0.6774193548387096);
    // The rows that differ from the channel positions, as listed.
    const double moved[][4] = {{3, -1, 1, -1},          {8, -1, 1, 1},   {9, 1, 1, 1},   {10, -1, 0, 1},
                               {11, 1, 0, 1},           {12, -1, -1, 1}, {13, 1, -1, 1}, {14, -1, 21.0 / 31.0, 0},
                               {15, 1, 21.0 / 31.0, 0}, {16, 1, 1, -1}};
    // Each row is {channel, x, y, z}, with the channel stored as a double and cast back to index
    // the table.
    for (const auto& row : moved) {
        const BedTablePosition& p = kTableB10[static_cast<int>(row[0])];
        EXPECT_EQ(p.x, row[1]) << row[0];
        EXPECT_EQ(p.y, row[2]) << row[0];
        EXPECT_EQ(p.z, row[3]) << row[0];
    }
    // The layout names, in table order.
    const BedLayoutName names[17] = {
        {0x3, "2.0"},      {0x7, "3.0"},      {0xf, "3.1"},      {0x33, "4.0"},     {0x37, "5.0"},     {0x3f, "5.1"},
        {0xf3, "6.0"},     {0xff, "7.1"},     {0xc0ff, "9.1"},   {0xc3f, "5.1.2"},  {0x333f, "5.1.4"}, {0xcff, "7.1.2"},
        {0x33ff, "7.1.4"}, {0x3fff, "7.1.6"}, {0xccff, "9.1.2"}, {0xf3ff, "9.1.4"}, {0xffff, "9.1.6"},
    };
    // Compared index by index, so a reordering fails just as a changed mask or name would.
    for (int i = 0; i < 17; ++i) {
        EXPECT_EQ(kLayoutNames[i].mask, names[i].mask) << i;
        EXPECT_STREQ(kLayoutNames[i].name, names[i].name) << i;
    }
    // The label lists are the speaker layouts' labels, looked up by code.
    for (const BedLayoutChannels& row : kLayoutChannels) {
        speaker::LayoutInfo info;
        bool found = false;
        // The code is searched among the first 12 layouts, and layout_at must succeed for each
        // index up to the match.
        for (int32_t i = 0; i < 12 && !found; ++i) {
            ASSERT_TRUE(speaker::layout_at(i, &info));
            found = info.code == row.code;
        }
        ASSERT_TRUE(found) << row.code;
        // The counts must agree before the labels are compared one by one, so a shorter row cannot
        // pass on a prefix.
        ASSERT_EQ(static_cast<int32_t>(row.label_count), info.channel_count) << info.name;
        for (uint32_t k = 0; k < row.label_count; ++k) EXPECT_STREQ(row.labels[k], info.channel_labels[k]);
    }
}

// Expected bed_reference for every description below, including the unknown and empty layouts.
// There is one entry per bed channel, with LFE (slot 3) and LFE2 (slot 16) both at 3.
const std::vector<int> kBedReference = {0, 1, 2, 3, 4, 5, 6, 7, 13, 14, 17, 18, 21, 22, 11, 12, 3};

// speaker_reference has one entry per speaker. bed_speaker gives, per bed channel, the index of
// the speaker that carries it.
struct DescriptionCase {
    const char* layout;
    std::vector<int> speaker_reference;
    std::vector<int> bed_speaker;
    double attenuation;
};

// In bed_speaker, -2 marks a channel with no speaker. -1 appears only in the LFE and LFE2 slots,
// for layouts without an LFE speaker. Where there is one, LFE2 shares the LFE's speaker, for
// example 3 in 3.1.
TEST(BedLayout, OutputDescriptionOfTheLayouts) {
    const DescriptionCase cases[] = {
        {"2.0", {0, 1}, {0, 1, -2, -1, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -1}, -4.5},
        {"3.1", {0, 1, 2, 3}, {0, 1, 2, 3, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, 3}, -4.5},
        {"4.0", {0, 1, 6, 7}, {0, 1, -2, -1, -2, -2, 2, 3, -2, -2, -2, -2, -2, -2, -2, -2, -1}, -3.0},
        {"5.1", {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, 3}, -3.0},
        {"7.1", {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7, -2, -2, -2, -2, -2, -2, -2, -2, 3}, -1.5},
        {"5.1.2", {0, 1, 2, 3, 4, 5, 17, 18}, {0, 1, 2, 3, 4, 5, -2, -2, -2, -2, 6, 7, -2, -2, -2, -2, 3}, -2.25},
        {"5.1.4", {0, 1, 2, 3, 4, 5, 15, 16, 19, 20}, {0, 1, 2, 3, 4, 5, -2, -2, 6, 7, -2, -2, 8, 9, -2, -2, 3}, -1.5},
        {"7.1.2", {0, 1, 2, 3, 4, 5, 6, 7, 17, 18}, {0, 1, 2, 3, 4, 5, 6, 7, -2, -2, 8, 9, -2, -2, -2, -2, 3}, -0.75},
        {"7.1.4",
         {0, 1, 2, 3, 4, 5, 6, 7, 15, 16, 19, 20},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -2, -2, 10, 11, -2, -2, 3},
         0.0},
        {"9.1.4",
         {0, 1, 2, 3, 4, 5, 6, 7, 11, 12, 15, 16, 19, 20},
         {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, -2, -2, 12, 13, 8, 9, 3},
         0.0},
        {"9.1.6",
         {0, 1, 2, 3, 4, 5, 6, 7, 11, 12, 15, 16, 17, 18, 19, 20},
         {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 8, 9, 3},
         0.0},
        {"6.0", {0, 1, 4, 5, 6, 7}, {0, 1, -2, -1, 2, 3, 4, 5, -2, -2, -2, -2, -2, -2, -2, -2, -1}, -1.5},
    };
    for (const DescriptionCase& c : cases) {
        SCOPED_TRACE(c.layout);
        speaker::LayoutInfo info;
        ASSERT_TRUE(speaker::layout_by_name(c.layout, &info));
        const BedOutputDescription d = bed_output_description(info);
        EXPECT_EQ(std::vector<int>(d.speaker_reference.begin(), d.speaker_reference.end()), c.speaker_reference);
        EXPECT_EQ(std::vector<int>(d.bed_speaker, d.bed_speaker + 17), c.bed_speaker);
        EXPECT_EQ(std::vector<int>(d.bed_reference, d.bed_reference + 17), kBedReference);
        // EXPECT_EQ on doubles needs exact results. Every value listed is a multiple of 0.75 dB,
        // which binary represents exactly.
        EXPECT_EQ(d.attenuation_db, c.attenuation);
    }
}

TEST(BedLayout, OutputDescriptionWithoutGeometryOrLabels) {
    // An unknown bitfield: no positions, speakers only by label.
    const char* labels[] = {"C", "LFE", "Lw", "Ltm"};
    speaker::LayoutInfo odd;
    odd.tag = "99";
    odd.group_bitfield = 63;
    odd.channel_count = 4;
    odd.channel_labels = labels;
    // Labels alone place the channels: C is speaker 0, LFE speaker 1 (with LFE2 following it), Lw
    // speaker 2 and Ltm speaker 3. Rw, Rtm and the rest get -2, and every speaker_reference is 3.
    BedOutputDescription d = bed_output_description(odd);
    EXPECT_EQ(std::vector<int>(d.speaker_reference.begin(), d.speaker_reference.end()), (std::vector<int>{3, 3, 3, 3}));
    EXPECT_EQ(std::vector<int>(d.bed_speaker, d.bed_speaker + 17),
              (std::vector<int>{-2, -2, 0, 1, -2, -2, -2, -2, -2, -2, 3, -2, -2, -2, 2, -2, 1}));
    EXPECT_EQ(std::vector<int>(d.bed_reference, d.bed_reference + 17), kBedReference);
    EXPECT_EQ(d.attenuation_db, 0.0);

    // No channels at all.
    speaker::LayoutInfo none;
    // A default LayoutInfo with a null tag still yields a description, one with no speakers.
    none.tag = nullptr;
    d = bed_output_description(none);
    EXPECT_TRUE(d.speaker_reference.empty());
    // With no speakers, LFE and LFE2 get -1 and every other channel gets -2. This is reused for
    // the negative count below.
    std::vector<int> want(17, -2);
    want[3] = -1;
    want[16] = -1;
    EXPECT_EQ(std::vector<int>(d.bed_speaker, d.bed_speaker + 17), want);
    EXPECT_EQ(std::vector<int>(d.bed_reference, d.bed_reference + 17), kBedReference);

    // A negative channel count counts as none.
    speaker::LayoutInfo negative;
    ASSERT_TRUE(speaker::layout_by_name("5.1", &negative));
    negative.channel_count = -5;
    d = bed_output_description(negative);
    EXPECT_TRUE(d.speaker_reference.empty());
    EXPECT_EQ(std::vector<int>(d.bed_speaker, d.bed_speaker + 17), want);
    // The attenuation stays at 5.1's -3.0 even with no channels read, so it does not follow the
    // channel count.
    EXPECT_EQ(d.attenuation_db, -3.0);

    // 5.1 without labels: speakers found by position within 0.05 of the
    // channel; the LFE has no position, so nothing carries LFE or LFE2.
    speaker::LayoutInfo bare;
    ASSERT_TRUE(speaker::layout_by_name("5.1", &bare));
    bare.channel_labels = nullptr;
    d = bed_output_description(bare);
    EXPECT_EQ(std::vector<int>(d.speaker_reference.begin(), d.speaker_reference.end()),
              (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(std::vector<int>(d.bed_speaker, d.bed_speaker + 17),
              (std::vector<int>{0, 1, 2, -1, 4, 5, -2, -2, -2, -2, -2, -2, -2, -2, -2, -2, -1}));
    EXPECT_EQ(d.attenuation_db, -3.0);

    // More channels than the 16 a description holds.
    speaker::LayoutInfo wide;
    ASSERT_TRUE(speaker::layout_by_name("9.1.6", &wide));
    // Copies 9.1.6's 16 labels and appends a 17th, Lw again, so the array matches the count set
    // next.
    std::vector<const char*> many(wide.channel_labels, wide.channel_labels + 16);
    many.push_back("Lw");
    wide.channel_labels = many.data();
    wide.channel_count = 17;
    d = bed_output_description(wide);
    // speaker_reference stops at 16 entries; the 17th speaker gets none.
    EXPECT_EQ(d.speaker_reference.size(), 16u);
}

}  // namespace
}  // namespace kyr::joc
