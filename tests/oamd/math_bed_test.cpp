// Bed rendering gains: gain rows, weights, candidates, distribution on
// layouts, reference positions and compensation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "layouts/speaker_layouts.h"
#include "oamd/oamd_math.h"
#include "oamd/oamd_math_bed.h"

namespace {

using kyr::oamd::bed_candidates;
using kyr::oamd::bed_compensation;
using kyr::oamd::bed_distribution;
using kyr::oamd::bed_reference_position;
using kyr::oamd::bed_rows;
using kyr::oamd::bed_weight;
using kyr::oamd::BedDistribution;
using kyr::speaker::LayoutInfo;

LayoutInfo layout(const char* name) {
    LayoutInfo info;
    EXPECT_TRUE(kyr::speaker::layout_by_name(name, &info)) << name;
    return info;
}

std::vector<float> one_hot(size_t n, size_t at) {
    std::vector<float> v(n, 0.0f);
    v[at] = 1.0f;
    return v;
}

TEST(BedRows, RowChoice) {
    EXPECT_NE(bed_rows(9, 0), nullptr);
    EXPECT_EQ(bed_rows(9, 0), bed_rows(9, 0xffff));  // overhead rows ignore the mask
    EXPECT_EQ(bed_rows(5, 0), nullptr);
    EXPECT_EQ(bed_rows(7, 0x30), nullptr);  // side surrounds only: rows for 5 and 6
    ASSERT_NE(bed_rows(5, 0x30), nullptr);
    EXPECT_EQ(bed_rows(5, 0x30)->size(), 8u);
    ASSERT_NE(bed_rows(5, 0xf0), nullptr);
    EXPECT_EQ(bed_rows(5, 0xf0)->size(), 3u);  // rear bits take precedence
    ASSERT_NE(bed_rows(8, 0x80), nullptr);
    EXPECT_EQ((*bed_rows(8, 0x80))[1].reference, 8);
    EXPECT_EQ((*bed_rows(8, 0x80))[1].gain, 0.3548134f);
    EXPECT_EQ(bed_rows(1, 0xff), nullptr);
}

TEST(BedWeight, Rules) {
    // Unknown channels weigh only the LFE reference.
    EXPECT_EQ(bed_weight(0, 0, 3), 1.0f);
    EXPECT_EQ(bed_weight(18, 0, 2), 0.0f);
    // No surround bits: direct label only.
    EXPECT_EQ(bed_weight(5, 0x7, 4), 1.0f);
    EXPECT_EQ(bed_weight(5, 0x7, 6), 0.0f);
    // Ls without Lw reaches the wide position at -6 dB.
    EXPECT_EQ(bed_weight(5, 0x3f, 11), 0.5011872f);
    EXPECT_EQ(bed_weight(5, 0x3f | (1u << 14), 11), 0.0f);
    EXPECT_EQ(bed_weight(6, 0x3f, 12), 0.5011872f);
    EXPECT_EQ(bed_weight(5, 0x3f, 6), 0.5370318f);
    // Overhead channels take their row, else the direct label.
    EXPECT_EQ(bed_weight(11, 0, 19), 0.7079458f);
    EXPECT_EQ(bed_weight(11, 0, 17), 1.0f);
    EXPECT_EQ(bed_weight(9, 0, 21), 0.0f);
}

TEST(BedCandidates, MiddleChannelRules) {
    auto allowed = [](int ch, uint32_t mask, std::vector<int32_t> refs) {
        const auto c = bed_candidates(ch, mask, refs);
        return std::vector<int>(c.allowed, c.allowed + 5);
    };
    // A front and a rear pair and the middle channel itself: nothing allowed.
    EXPECT_EQ(allowed(11, 1u << 10, {13, 14, 21, 22}), (std::vector<int>{0, 0, 0, 0, 0}));
    // Without the middle bit the same references are allowed.
    EXPECT_EQ(allowed(11, 0, {13, 14, 21, 22}), (std::vector<int>{1, 0, 0, 0, 1}));
    // With the front bit, position 13 is left to the front channel.
    EXPECT_EQ(allowed(11, 1u << 8, {13, 15, 17}), (std::vector<int>{0, 1, 1, 0, 0}));
    EXPECT_EQ(allowed(12, 1u << 9, {15, 17}), (std::vector<int>{0, 0, 1, 0, 0}));
    // Rear bit (right side: bit 13).
    EXPECT_EQ(allowed(12, 1u << 13, {19, 20}), (std::vector<int>{0, 0, 0, 0, 0}));
    EXPECT_EQ(allowed(12, 1u << 13, {19, 20, 21}), (std::vector<int>{0, 0, 0, 1, 0}));
    EXPECT_EQ(allowed(12, 0, {19, 20, 21}), (std::vector<int>{0, 0, 0, 1, 1}));
    // Front and rear channels.
    EXPECT_EQ(allowed(9, 0, {13, 15, 17}), (std::vector<int>{1, 1, 1, 0, 0}));
    EXPECT_EQ(allowed(9, 1u << 10, {17}), (std::vector<int>{0, 0, 0, 0, 0}));
    EXPECT_EQ(allowed(14, 0, {17, 19, 21}), (std::vector<int>{0, 0, 1, 1, 1}));
    EXPECT_EQ(allowed(5, 0, {13, 15, 17, 19, 21}), (std::vector<int>{0, 0, 0, 0, 0}));
}

TEST(BedDistribution, DirectChannels) {
    const LayoutInfo l51 = layout("5.1");
    BedDistribution d = bed_distribution(l51, 1, 0x3f, false);
    EXPECT_EQ(d.reference, -1);
    EXPECT_EQ(d.gains, one_hot(6, 0));
    d = bed_distribution(l51, 1, 0x3f, true);
    EXPECT_EQ(d.reference, -1);
    EXPECT_EQ(d.gains, one_hot(6, 0));
    d = bed_distribution(l51, 5, 0x3f, true);
    EXPECT_EQ(d.reference, -1);
    EXPECT_EQ(d.gains, one_hot(6, 4));
    // LFE on a layout without one: silent.
    d = bed_distribution(layout("2.0"), 4, 0x3f, true);
    EXPECT_EQ(d.reference, -1);
    EXPECT_EQ(d.gains, std::vector<float>(2, 0.0f));
    // Unknown channel.
    d = bed_distribution(l51, 0, 0x3f, true);
    EXPECT_EQ(d.reference, -1);
    EXPECT_EQ(d.gains, std::vector<float>(6, 0.0f));
}

TEST(BedDistribution, SurroundSpreadsOverSubstitutes) {
    // Ls on 9.1.6 with mask 0x3f (no Lw): speaker 4 (reference 4) 1.0,
    // speaker 6 (reference 6) 0.5370318, speaker 8 (reference 11) 0.5011872,
    // normalised to unit norm.
    const BedDistribution d = bed_distribution(layout("9.1.6"), 5, 0x3f, true);
    EXPECT_EQ(d.reference, -1);
    ASSERT_EQ(d.gains.size(), 16u);
    const double n = std::sqrt(1.0 + 0.5370318 * 0.5370318 + 0.5011872 * 0.5011872);
    for (size_t i = 0; i < 16; ++i) {
        double expected = 0.0;
        if (i == 4) expected = 1.0 / n;
        if (i == 6) expected = 0.5370318 / n;
        if (i == 8) expected = 0.5011872 / n;
        EXPECT_NEAR(d.gains[i], expected, 1e-6) << i;
    }
}

TEST(BedDistribution, OverheadChannels) {
    // Ltf on 5.1 has no speaker and no overhead reference: point source at 13.
    for (bool distribute : {true, false}) {
        const BedDistribution d = bed_distribution(layout("5.1"), 9, 0x3f, distribute);
        EXPECT_EQ(d.reference, 13) << distribute;
        EXPECT_EQ(d.gains, std::vector<float>(6, 0.0f));
    }
    // Ltf on 5.1.2 (Ltm, Rtm at references 17, 18): the middle position is
    // allowed while the bed has no Ltm; one weight, so one-hot at speaker 6.
    const LayoutInfo l512 = layout("5.1.2");
    BedDistribution d = bed_distribution(l512, 9, 0x3f | (1u << 8), true);
    EXPECT_EQ(d.reference, -1);
    EXPECT_EQ(d.gains, one_hot(8, 6));
    d = bed_distribution(l512, 9, 0x3f | (1u << 8) | (1u << 10), true);
    EXPECT_EQ(d.reference, 13);
    // Ltm on 5.1.4 (Ltf, Ltr at 15, 19 ... the layout's overhead references).
    d = bed_distribution(layout("5.1.4"), 11, 0x3f, true);
    EXPECT_EQ(d.reference, -1);
    float power = 0.0f;
    for (float g : d.gains) power += g * g;
    EXPECT_NEAR(power, 1.0f, 1e-5f);
    EXPECT_EQ(d.gains[6], d.gains[8]);  // left front and rear top speakers share the channel
    EXPECT_EQ(d.gains[7], 0.0f);        // nothing on the right side
}

TEST(BedReference, Positions) {
    int32_t out[3] = {9, 9, 9};
    bed_reference_position(38, out);
    EXPECT_EQ(out[0] | out[1] | out[2], 0);
    out[0] = out[1] = out[2] = 9;
    bed_reference_position(-1, out);
    EXPECT_EQ(out[0] | out[1] | out[2], 0);
    bed_reference_position(13, out);
    EXPECT_EQ(out[0], 7928);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 32767);
    bed_reference_position(3, out);
    EXPECT_EQ(out[0], -1);
    bed_reference_position(5, nullptr);  // no crash
}

TEST(BedCompensation, TrimModes) {
    const LayoutInfo l514 = layout("5.1.4");
    const double trims[3] = {-2.0, -4.0, 3.0};
    // Centre in explicit mode: the centre trim alone.
    EXPECT_EQ(bed_compensation(l514, 3, 2, false, trims), kyr::oamd::exp2_approx(3.0f * 0.1660964f));
    EXPECT_NEAR(bed_compensation(l514, 3, 2, false, trims), std::pow(10.0, 3.0 / 20.0), 1e-3);
    // Automatic mode: the centre is at the front floor, no attenuation.
    EXPECT_EQ(bed_compensation(l514, 3, 0, false, trims), 1.0f);
    // Ltf in automatic mode: w just under 1 times the layout's -1.5 dB.
    // The level goes through the cubic 2^x approximation (within 0.06 %).
    const float w = static_cast<float>((static_cast<double>(32767.0f / 32768.0f) - 0.2) / 0.8);
    const float db = static_cast<float>(static_cast<double>(w) * -1.5);
    EXPECT_EQ(bed_compensation(l514, 9, 0, false, trims), kyr::oamd::exp2_approx(db * 0.1660964f));
    EXPECT_NEAR(bed_compensation(l514, 9, 0, false, trims), std::pow(10.0, w * -1.5 / 20.0), 1e-3);
    // Ls (reference 4, y 0.5) in explicit mode: height 0, surround weight 1.
    EXPECT_EQ(bed_compensation(l514, 5, 2, false, trims), kyr::oamd::exp2_approx(-2.0f * 0.1660964f));
    // Lrs on 7.1 (reference 6, y 1) keeps the surround trim too; L (y 0) none.
    EXPECT_EQ(bed_compensation(layout("7.1"), 7, 2, false, trims), kyr::oamd::exp2_approx(-2.0f * 0.1660964f));
    EXPECT_EQ(bed_compensation(layout("7.1"), 1, 2, false, trims), 1.0f);
    // Neutral cases.
    EXPECT_EQ(bed_compensation(l514, 4, 2, false, trims), 1.0f);
    EXPECT_EQ(bed_compensation(l514, 17, 0, false, trims), 1.0f);
    EXPECT_EQ(bed_compensation(l514, 5, 2, true, trims), 1.0f);
    EXPECT_EQ(bed_compensation(l514, 5, 1, false, trims), 1.0f);
    EXPECT_EQ(bed_compensation(l514, 18, 2, false, trims), 1.0f);
    EXPECT_EQ(bed_compensation(l514, 5, 2, false, nullptr), 1.0f);
    EXPECT_EQ(kyr::oamd::bed_attenuation_db(layout("5.1")), -3.0f);
    EXPECT_EQ(kyr::oamd::bed_attenuation_db(layout("7.1.4")), 0.0f);
}

}  // namespace
