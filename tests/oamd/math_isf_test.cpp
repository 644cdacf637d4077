// ISF basis assembly and compensation, and the approximations they use.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "oamd/oamd_math.h"
#include "oamd/oamd_params.h"

namespace {

using kyr::oamd::assemble_isf;
using kyr::oamd::exp2_approx;
using kyr::oamd::isf_compensation;
using kyr::oamd::IsfBasis;
using kyr::oamd::kIsfColumns;
using kyr::oamd::metadata_params;
using kyr::oamd::MetadataParams;
using kyr::oamd::pow_approx;

float m(int config, int row, int col) {
    return metadata_params()
        ->configs[static_cast<size_t>(config)]
        .matrix[static_cast<size_t>(row) * kIsfColumns + static_cast<size_t>(col)];
}

TEST(Approximations, Exp2ExactAtIntegers) {
    for (int n = -40; n <= 40; ++n) {
        EXPECT_EQ(exp2_approx(static_cast<float>(n)), std::ldexp(1.0f, n)) << n;
    }
    EXPECT_NEAR(exp2_approx(0.5f), 1.4142075f, 1e-7f);
    EXPECT_EQ(exp2_approx(-300.0f), 0.0f);
    EXPECT_TRUE(std::isinf(exp2_approx(300.0f)));
    EXPECT_TRUE(std::isnan(exp2_approx(NAN)));
}

TEST(Approximations, PowIdentities) {
    EXPECT_EQ(pow_approx(0.5f, 6.0f), 0.015625f);
    for (float b : {-3.0f, 0.1666f, 1.0f, 6.0f}) EXPECT_EQ(pow_approx(1.0f, b), 1.0f) << b;
    EXPECT_EQ(pow_approx(0.0f, 6.0f), 0.0f);
    EXPECT_EQ(pow_approx(1e-39f, 0.5f), 0.0f);  // subnormal
    EXPECT_EQ(pow_approx(-0.0f, 2.0f), 0.0f);
    EXPECT_EQ(pow_approx(4.0f, 0.5f), 2.0f);  // exact at powers of two
    EXPECT_NEAR(pow_approx(0.7071f, 6.0f), 0.12412f, 2e-5f);
}

TEST(Approximations, Norm) {
    using kyr::oamd::norm;
    EXPECT_EQ(norm({3.0f, 4.0f}), (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(norm({0.0f, 0.0f}), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_TRUE(norm({}).empty());
    // A tiny vector is divided by 1e-5, not by its own norm.
    const auto tiny = norm({1e-7f});
    EXPECT_NEAR(tiny[0], 0.01f, 1e-6f);
}

TEST(IsfCompensation, TaperAcrossTheObjectList) {
    const MetadataParams& p = *metadata_params();
    // "51" (-3 dB), configuration 0 (N = 4).
    const float expected0[4] = {1.0f, 1.0f, 0.707947f, 1.0f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(isf_compensation(p, "51", 0, i, false), expected0[i], 1e-6f) << i;
    // Configuration 5 (N = 30).
    for (int i = 0; i < 30; ++i) {
        float expected = 0.707947f;
        if (i <= 5 || i >= 25) expected = 1.0f;
        if (i == 6 || i == 24) expected = 0.902129f;
        if (i == 7 || i == 23) expected = 0.81331f;
        if (i == 8 || i == 22) expected = 0.732954f;
        EXPECT_NEAR(isf_compensation(p, "51", 5, i, false), expected, 1e-6f) << i;
    }
    // "20" (-4.5 dB), configuration 1 (N = 8).
    const float expected1[8] = {1.0f, 1.0f, 0.677885f, 0.595267f, 0.595267f, 0.595267f, 0.677885f, 1.0f};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(isf_compensation(p, "20", 1, i, false), expected1[i], 1e-6f) << i;
}

TEST(IsfCompensation, NeutralCases) {
    const MetadataParams& p = *metadata_params();
    for (const char* tag : {"714", "914", "916"}) {
        for (int i = 0; i < 30; ++i) EXPECT_EQ(isf_compensation(p, tag, 5, i, false), 1.0f) << tag << i;
    }
    EXPECT_EQ(isf_compensation(p, "51", 0, 2, true), 1.0f);
    EXPECT_EQ(isf_compensation(p, "5.1", 0, 2, false), 1.0f);
    EXPECT_EQ(isf_compensation(p, nullptr, 0, 2, false), 1.0f);
    EXPECT_EQ(isf_compensation(p, "51", -1, 2, false), 1.0f);
    EXPECT_EQ(isf_compensation(p, "51", 6, 2, false), 1.0f);
    // An object index past the list gets the full compensation.
    EXPECT_NEAR(isf_compensation(p, "51", 0, 9, false), 0.707947f, 1e-6f);
    // A negative index, however large, lies at the start of the list: none.
    for (int i : {-1, -1000, INT_MIN}) EXPECT_EQ(isf_compensation(p, "51", 5, i, false), 1.0f) << i;
}

TEST(AssembleIsf, EmptyBasis) {
    const MetadataParams& p = *metadata_params();
    for (const IsfBasis& b : {assemble_isf(p, "5.1", 0), assemble_isf(p, nullptr, 0), assemble_isf(p, "51", -1),
                              assemble_isf(p, "51", 6)}) {
        EXPECT_EQ(b.rows, 0);
        EXPECT_EQ(b.cols, 0);
        EXPECT_TRUE(b.values.empty());
    }
    MetadataParams silent = p;
    silent.layouts["51"].speakers = 0;
    EXPECT_TRUE(assemble_isf(silent, "51", 0).values.empty());
}

TEST(AssembleIsf, StereoSumsFloorColumns) {
    const MetadataParams& p = *metadata_params();
    const IsfBasis b = assemble_isf(p, "20", 0);
    ASSERT_EQ(b.rows, 4);
    ASSERT_EQ(b.cols, 2);
    const int s[4] = {0, 2, 1, 3};
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(b.values[static_cast<size_t>(j) * 2], m(0, j, 0) + m(0, j, 15) + m(0, j, 43)) << j;
        EXPECT_EQ(b.values[static_cast<size_t>(j) * 2 + 1], m(0, s[j], 0) + m(0, s[j], 15) + m(0, s[j], 43)) << j;
    }
}

TEST(AssembleIsf, AdditionalGroupReplacesHeightObjects) {
    const MetadataParams& p = *metadata_params();
    const IsfBasis b = assemble_isf(p, "512", 0);
    ASSERT_EQ(b.rows, 4);
    ASSERT_EQ(b.cols, 8);
    // Row 3 (the second count group) holds only column 58, on speakers 6, 7.
    for (int s = 0; s < 8; ++s) {
        const float expected = (s == 6 || s == 7) ? m(0, 3, 58) : 0.0f;
        EXPECT_EQ(b.values[3 * 8 + static_cast<size_t>(s)], expected) << s;
    }
    // Row 0 keeps its floor contributions: C from column 1 alone, L from
    // columns 2 and 16, Ls from columns 17 and 43, plus column 58 on 6 and 7.
    EXPECT_EQ(b.values[2], m(0, 0, 1));
    EXPECT_EQ(b.values[0], m(0, 0, 2) + m(0, 0, 16));
    EXPECT_EQ(b.values[4], m(0, 0, 17) + m(0, 0, 43));
    EXPECT_EQ(b.values[6], m(0, 0, 58));
    EXPECT_EQ(b.values[3], 0.0f);  // LFE
}

// Which speakers does each matrix column reach on a layout?  A one-object
// configuration whose matrix has a single 1 shows it column by column.
std::map<int, std::set<int>> column_speakers(const char* tag) {
    MetadataParams p = *metadata_params();
    kyr::oamd::IsfConfig one;
    one.counts[0] = 1;
    one.counts[4] = 1;
    one.primary_row_map = {0};
    one.secondary_row_map = {0};
    std::map<int, std::set<int>> reached;
    for (int c = 0; c < kIsfColumns; ++c) {
        one.matrix.assign(kIsfColumns, 0.0f);
        one.matrix[static_cast<size_t>(c)] = 1.0f;
        p.configs = {one};
        const IsfBasis b = assemble_isf(p, tag, 0);
        for (int s = 0; s < b.cols; ++s) {
            if (b.values[static_cast<size_t>(s)] != 0.0f) reached[c].insert(s);
        }
    }
    return reached;
}

TEST(AssembleIsf, CursorWalkFor916) {
    const std::map<int, std::set<int>> expected = {
        {1, {2}},     {2, {0, 1}},  {21, {0, 1}},   {22, {8, 9}},   {23, {4, 5}},
        {24, {6, 7}}, {43, {6, 7}}, {61, {10, 11}}, {62, {12, 13}}, {63, {14, 15}},
    };
    EXPECT_EQ(column_speakers("916"), expected);
}

TEST(AssembleIsf, CursorWalkOtherLayouts) {
    // 2.0: everything lands on the front pair.
    EXPECT_EQ(column_speakers("20"), (std::map<int, std::set<int>>{{0, {0, 1}}, {15, {0, 1}}, {43, {0, 1}}}));
    // 6.0: no centre; floor_a did something, so floor_b starts at k = 0.
    EXPECT_EQ(column_speakers("60"),
              (std::map<int, std::set<int>>{{0, {0, 1}}, {18, {0, 1}}, {19, {2, 3}}, {20, {4, 5}}, {43, {4, 5}}}));
    // 7.1.2: the additional pair follows the rear pair of the height pass.
    EXPECT_EQ(column_speakers("712"),
              (std::map<int, std::set<int>>{
                  {1, {2}}, {2, {0, 1}}, {18, {0, 1}}, {19, {4, 5}}, {20, {6, 7}}, {43, {6, 7}}, {58, {8, 9}}}));
}

TEST(AssembleIsf, FloorAMissingResetsCursor) {
    MetadataParams p = *metadata_params();
    p.layouts["51"].floor_a_key = 9;  // no such entry: the pass does nothing and k becomes 0
    const IsfBasis b = assemble_isf(p, "51", 0);
    ASSERT_EQ(b.cols, 6);
    // floor_b (columns 16, 17) starts at output 0: speakers 2, 0 then 1, 4.
    EXPECT_EQ(b.values[2], m(0, 0, 16));
    EXPECT_EQ(b.values[0], m(0, 0, 16));
    EXPECT_EQ(b.values[6 + 0], m(0, 2, 16));  // object 1 reads its mirror, object 2
    EXPECT_EQ(b.values[6 + 2], m(0, 1, 16));
}

}  // namespace
