// Region pan tables, size window, edge weights, region size tables and the
// size kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "layouts/speaker_tables.h"
#include "oamd/oamd_math.h"
#include "oamd/oamd_math_detail.h"

namespace {

namespace d = kyr::oamd::detail;
using ekyr::speaker_tables::kLayouts;
using ekyr::speaker_tables::RegionGeometry;
using kyr::oamd::boundary;
using kyr::oamd::size_curve_value;
using kyr::oamd::size_kernel;
using kyr::oamd::size_targets;

constexpr size_t k20 = 0, k31 = 1, k51 = 3, k512 = 5, k514 = 6, k916 = 10;

// A region with one row of three speakers at x = 0, 0.5, 1 and, on request,
// further rows at y = 0.5 and 1.
d::RegionCoordinates three_rows() {
    d::RegionCoordinates c;
    c.count = 7;
    c.points[0] = {0.0f, 0.0f, 0.0f};
    c.points[1] = {0.5f, 0.0f, 0.0f};
    c.points[2] = {1.0f, 0.0f, 0.0f};
    c.points[3] = {0.0f, 0.5f, 0.0f};
    c.points[4] = {1.0f, 0.5f, 0.0f};
    c.points[5] = {0.0f, 1.0f, 0.0f};
    c.points[6] = {1.0f, 1.0f, 0.0f};
    return c;
}

TEST(PanTables, RowAlongX) {
    const auto c = three_rows();
    const d::SpeakerGroups row = {{0, 1, 2}};
    struct Case {
        float x;
        float g[3];
    };
    const Case cases[] = {{0.0f, {1.0f, 0.0f, 0.0f}},  {0.25f, {0.70710677f, 0.70710677f, 0.0f}},
                          {0.5f, {0.0f, 1.0f, 0.0f}},  {1.0f, {0.0f, 0.0f, 1.0f}},
                          {-0.5f, {1.0f, 0.0f, 0.0f}}, {1.5f, {0.0f, 0.0f, 1.0f}}};
    for (const Case& k : cases) {
        std::vector<float> out(7, 0.0f);
        d::group_pan_x(c, row, k.x, out);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[static_cast<size_t>(i)], k.g[i], 1e-7f) << k.x << " " << i;
    }
    // Constant power everywhere along the row.
    for (float x = 0.0f; x <= 1.0f; x += 0.03125f) {
        std::vector<float> out(7, 0.0f);
        d::group_pan_x(c, row, x, out);
        EXPECT_NEAR(out[0] * out[0] + out[1] * out[1] + out[2] * out[2], 1.0f, 1e-6f) << x;
    }
    // A group of one member gets 1.0 wherever the source is.
    for (float x : {0.0f, 0.3f, 1.0f}) {
        std::vector<float> out(7, 0.0f);
        d::group_pan_x(c, {{1}}, x, out);
        EXPECT_EQ(out[1], 1.0f) << x;
    }
}

TEST(PanTables, RowsAlongY) {
    const auto c = three_rows();
    const d::SpeakerGroups rows = {{0, 1, 2}, {3, 4}, {5, 6}};
    std::vector<float> out(7, 0.0f);
    d::group_pan_y(c, rows, 0.0f, out);
    EXPECT_EQ(out, (std::vector<float>{1, 1, 1, 0, 0, 0, 0}));
    out.assign(7, 0.0f);
    d::group_pan_y(c, rows, 0.75f, out);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], 0.0f);
    for (int i = 3; i < 7; ++i) EXPECT_NEAR(out[static_cast<size_t>(i)], 0.70710677f, 1e-7f);
    out.assign(7, 0.0f);
    d::group_pan_y(c, rows, 2.0f, out);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0, 0, 1, 1}));
}

TEST(PanTables, LayersAndEdgeRows) {
    // 5.1.2 region 0: floor {L C R} {Ls Rs}, top {Ltm Rtm}.
    const RegionGeometry& r = kLayouts[k512].regions[0];
    const auto c = d::region_coordinates(r);
    ASSERT_EQ(c.count, 7);
    const auto floor = d::collect_groups(r.axis0, r.axis0_count);
    const auto top = d::collect_groups(r.axis1, r.axis1_count);
    ASSERT_EQ(floor.size(), 2u);
    ASSERT_EQ(top.size(), 1u);
    const auto flat = d::pan_x_all(c, floor, top, 0.0f, 2);
    EXPECT_EQ(flat[5], 0.0f);  // dims 2 ignores the top row
    const auto full = d::pan_x_all(c, floor, top, 0.0f, 3);
    EXPECT_EQ(full[5], 1.0f);  // x 0 lies left of Ltm: the top row's own gain
    EXPECT_EQ(full[6], 0.0f);
    const auto edges = d::boundary_rows(c, floor, top, 3);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(edges[4][static_cast<size_t>(i)], i >= 5 ? 1.0f : 0.0f) << i;
    const auto edges2 = d::boundary_rows(c, floor, top, 2);
    for (float v : edges2[4]) EXPECT_EQ(v, 0.0f);
}

TEST(SizeWindow, Shape) {
    for (float s : {2.5e-5f, 0.01f, 0.3f, 0.7f}) {
        EXPECT_EQ(d::size_window(0.0f, s), 1.0f) << s;
        EXPECT_EQ(d::size_window(4.0f * s * 1.001f, s), 0.0f) << s;
        EXPECT_NEAR(d::size_window(4.0f * s, s), 8.65e-6f, 0.05e-6f) << s;
    }
    EXPECT_NEAR(d::size_window(0.5f, 0.5f), 0.9558f, 1e-3f);  // |f| = s/4
    EXPECT_NEAR(d::size_window(1.0f, 0.5f), 0.4828f, 1e-3f);  // |f| = s/2
    EXPECT_EQ(d::size_window(0.0f, 2.4e-5f), 0.0f);
}

TEST(SizeWindow, Boundary) {
    EXPECT_NEAR(boundary(2, 1, 1.0f, 0.1f), 0.2034559f, 1e-6f);
    EXPECT_EQ(boundary(0, 0, 0.5f, 0.1f), 0.0f);
    EXPECT_EQ(boundary(0, 0, 0.2f, 1e-5f), 0.0f);
    EXPECT_EQ(boundary(0, 0, 0.0f, 0.1f), 1.0f);
    // Weights below 2^-32 are dropped: |f| just under s makes about 8.7e-6,
    // which stays; the window is never between 0 and 2^-32 otherwise.
    EXPECT_GT(boundary(1, 1, 0.61f, 0.1f), 0.0f);
}

TEST(SizeCurve, Values) {
    struct Case {
        double raw;
        float v;
    };
    const Case cases[] = {{0.1, 0.0375f},  {0.2, 0.075f}, {0.35, 0.1625f}, {0.6, 0.33f}, {0.9, 0.6f},
                          {0.999, 0.699f}, {1.0, 1.0f},   {1.5, 1.0f},     {-0.1, 0.0f}, {0.0, 0.0f}};
    for (const Case& c : cases) EXPECT_NEAR(size_curve_value(c.raw), c.v, 1e-6f) << c.raw;
    EXPECT_EQ(size_curve_value(std::numeric_limits<double>::quiet_NaN()), 1.0f);
    EXPECT_NEAR(size_curve_value(32767.0 / 32768.0), 0.69997f, 1e-5f);
}

TEST(RegionTables, FlatRegionShape) {
    const RegionGeometry& r = kLayouts[k51].regions[0];  // L R C Ls Rs, dims 2
    const d::RegionSizeTables t = d::build_region_size_tables(r);
    EXPECT_EQ(t.floor_count, 5);
    EXPECT_EQ(t.top_count, 0);
    EXPECT_EQ(t.dims, 2);
    EXPECT_EQ(t.floor_group_count, 2);
    EXPECT_EQ(t.top_group_count, 0);
    EXPECT_TRUE(t.x_table.top_values.empty());
    EXPECT_TRUE(t.y_table.top_values.empty());
    EXPECT_EQ(t.z_table.positions, 4);
    EXPECT_EQ(t.z_table.sizes, 20);
    EXPECT_EQ(t.z_table.floor_columns, 1);
    EXPECT_EQ(t.z_table.top_columns, 1);
    EXPECT_TRUE(t.z_table.floor_values.empty());
    EXPECT_TRUE(t.z_table.top_values.empty());
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(t.edges[i], t.edges_2d[i]);
    ASSERT_EQ(t.x_table.floor_values.size(), 35u * 20u * 5u);
    EXPECT_EQ(t.x_table.floor_columns, 5);
}

TEST(RegionTables, SizeRowZeroIsZero) {
    for (size_t layout : {k20, k51, k514, k916}) {
        const d::RegionSizeTables t = d::build_region_size_tables(kLayouts[layout].regions[0]);
        for (const d::AxisTable* table : {&t.x_table, &t.y_table, &t.z_table}) {
            for (int i = 0; i < table->positions; ++i) {
                for (const auto* values : {&table->floor_values, &table->top_values}) {
                    const int cols = values == &table->floor_values ? table->floor_columns : table->top_columns;
                    if (values->empty()) continue;
                    for (int c = 0; c < cols; ++c) {
                        EXPECT_EQ((*values)[static_cast<size_t>((i * 20 + 0) * cols + c)], 0.0f);
                    }
                }
            }
        }
    }
}

TEST(RegionTables, HeightRegion) {
    const RegionGeometry& r = kLayouts[k514].regions[0];  // 5 floor, 4 top speakers
    const d::RegionSizeTables t = d::build_region_size_tables(r);
    EXPECT_EQ(t.floor_count, 5);
    EXPECT_EQ(t.top_count, 4);
    EXPECT_EQ(t.top_group_count, 2);
    EXPECT_EQ(t.x_table.top_values.size(), 35u * 20u * 4u);
    ASSERT_EQ(t.z_table.floor_values.size(), 80u);
    ASSERT_EQ(t.z_table.top_values.size(), 80u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(t.edges[4][static_cast<size_t>(i)], i >= 5 ? 1.0f : 0.0f);
    for (float v : t.edges_2d[4]) EXPECT_EQ(v, 0.0f);
    // Size row 1: the floor value at z position 0 is the sample at z = 0
    // (1.0) plus a negligible neighbour; the top value at z position 3 is
    // the sample at z = 1 times the cosine factor 0.2034559, to the 6th.
    EXPECT_NEAR(t.z_table.floor_values[0 * 20 + 1], 1.0f, 1e-5f);
    EXPECT_NEAR(t.z_table.top_values[3 * 20 + 1], 7.3e-5f, 0.3e-5f);
    EXPECT_EQ(t.z_table.top_values[3 * 20 + 1], kyr::oamd::pow_approx(std::cos(0.34147748f * 4.0f), 6.0f));
}

TEST(RegionTables, CacheKeysByAddress) {
    const RegionGeometry& r = kLayouts[k31].regions[1];
    const int64_t before = d::region_size_tables_built();
    const d::RegionSizeTables& a = d::region_size_tables(r);
    const d::RegionSizeTables& b = d::region_size_tables(r);
    EXPECT_EQ(&a, &b);
    static const RegionGeometry copy = r;  // same contents, another address
    const d::RegionSizeTables& c = d::region_size_tables(copy);
    EXPECT_NE(&a, &c);
    EXPECT_EQ(d::region_size_tables_built() - before, 2);
    EXPECT_EQ(a.x_table.floor_values, c.x_table.floor_values);
}

bool all_finite_in_unit(const std::vector<float>& v) {
    for (float x : v) {
        if (!std::isfinite(x) || x < 0.0f || x > 1.0001f) return false;
    }
    return true;
}

TEST(SizeTargets, ZeroSizeAndBadRegions) {
    const auto& layout = kLayouts[k916];
    const double centre[3] = {0.5, 0.5, 0.5};
    const auto zero = size_targets(*kyr::oamd::metadata_params(), layout, 0, centre, 0.0, true);
    EXPECT_EQ(zero, std::vector<float>(16, 0.0f));
    for (int region : {7, -1, 1000}) {
        EXPECT_EQ(size_targets(*kyr::oamd::metadata_params(), layout, region, centre, 0.5, true),
                  std::vector<float>(16, 0.0f))
            << region;
    }
    EXPECT_EQ(size_targets(*kyr::oamd::metadata_params(), layout, 0, nullptr, 0.5, true), std::vector<float>(16, 0.0f));
}

TEST(SizeTargets, HeightSpeakersOnlyWithHeight) {
    const auto& layout = kLayouts[k916];
    const double pos[3] = {0.4, 0.5, 0.6};
    const auto flat = size_targets(*kyr::oamd::metadata_params(), layout, 0, pos, 0.5, false);
    const auto full = size_targets(*kyr::oamd::metadata_params(), layout, 0, pos, 0.5, true);
    ASSERT_EQ(flat.size(), 16u);
    for (int s = 10; s < 16; ++s) {
        EXPECT_EQ(flat[static_cast<size_t>(s)], 0.0f) << s;  // Ltf .. Rtr
        EXPECT_GT(full[static_cast<size_t>(s)], 0.0f) << s;
    }
    EXPECT_EQ(flat[3], 0.0f);  // LFE
    EXPECT_EQ(full[3], 0.0f);
    for (int s : {0, 1, 2, 4, 5, 6, 7, 8, 9}) EXPECT_GT(flat[static_cast<size_t>(s)], 0.0f) << s;
    EXPECT_TRUE(all_finite_in_unit(flat));
    EXPECT_TRUE(all_finite_in_unit(full));
}

TEST(SizeKernel, OneAxisRegionIsANormalisedPower) {
    // 3.1 region 0: one floor row {L C R}; the result is pow(norm(K_x), 1/e),
    // so the e-th powers of the weights have a Euclidean norm of about 1.
    const RegionGeometry& r = kLayouts[k31].regions[0];
    const float pos[3] = {0.3f, 0.2f, 0.0f};
    for (float s : {0.05f, 0.3f, 0.7f}) {
        const auto k = size_kernel(r, pos, s, false);
        ASSERT_EQ(k.size(), 3u);
        const float e = d::size_exponent(s);
        float sum = 0.0f;
        for (float w : k) sum += std::pow(w, 2.0f * e);
        EXPECT_NEAR(sum, 1.0f, 0.02f) << s;
        EXPECT_GT(k[0], k[1]) << s;  // L (x 0) closer than R (x 1)
    }
    // Mirror symmetry: L at x and R at 1 - x.
    const float left[3] = {0.2f, 0.5f, 0.0f};
    const float right[3] = {0.8f, 0.5f, 0.0f};
    const auto kl = size_kernel(kLayouts[k20].regions[0], left, 0.4f, false);
    const auto kr = size_kernel(kLayouts[k20].regions[0], right, 0.4f, false);
    EXPECT_NEAR(kl[0], kr[1], 1e-4f);
    EXPECT_NEAR(kl[1], kr[0], 1e-4f);
}

TEST(SizeKernel, InteriorAndWallObjects) {
    // 5.1 region 0 (two axes).  Far from the walls with a small size, the
    // interior part dominates: the centre gets the speakers around it.
    const RegionGeometry& r = kLayouts[k51].regions[0];
    const float centre[3] = {0.5f, 0.25f, 0.0f};
    const auto k = size_kernel(r, centre, 0.03f, false);
    ASSERT_EQ(k.size(), 5u);
    EXPECT_TRUE(all_finite_in_unit(k));
    // On a wall with a size, only the edge part remains: still finite.
    const float wall[3] = {0.0f, 0.5f, 0.0f};
    const auto w = size_kernel(r, wall, 0.4f, false);
    EXPECT_TRUE(all_finite_in_unit(w));
    EXPECT_GT(w[3], w[4]);  // Ls on the left wall over Rs
}

TEST(SizeKernel, HostileInputsStayInsideTheTables) {
    // Positions out of range, negative or NaN, and sizes of 1 or more, NaN
    // or negative: the kernel clamps them and returns finite weights.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float positions[][3] = {{-0.5f, -3.0f, -1.0f}, {1.5f, 2.0f, 7.0f}, {nan, nan, nan},
                                  {inf, -inf, inf},      {1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
    const float sizes[] = {1.0f, 1.5f, 100.0f, nan, -0.2f, inf, 0.7f, 0.0f};
    for (size_t layout : {k20, k51, k512, k916}) {
        for (const auto& region : kLayouts[layout].regions) {
            if (region.speaker_count == 0) continue;
            for (const auto& p : positions) {
                for (float s : sizes) {
                    for (bool h : {false, true}) {
                        const auto k = size_kernel(region, p, s, h);
                        EXPECT_TRUE(all_finite_in_unit(k)) << layout << " " << p[0] << " " << s << " " << h;
                    }
                }
            }
        }
    }
    // A clamped position and size behave as their clamped values.
    const RegionGeometry& r = kLayouts[k51].regions[0];
    const float out_of_range[3] = {1.7f, -0.4f, 0.0f};
    const float clamped[3] = {1.0f, 0.0f, 0.0f};
    EXPECT_EQ(size_kernel(r, out_of_range, 1.0f, false), size_kernel(r, clamped, 0.7f, false));
    const float nan_pos[3] = {nan, 0.5f, 0.0f};
    const float zero_pos[3] = {0.0f, 0.5f, 0.0f};
    EXPECT_EQ(size_kernel(r, nan_pos, 0.3f, false), size_kernel(r, zero_pos, 0.3f, false));
    // Raw sizes from 1 on (kernel size 1.0) through size_targets.
    const double pos[3] = {0.5, 0.5, 0.5};
    for (double raw : {1.0, 2.0, std::numeric_limits<double>::quiet_NaN()}) {
        const auto t = size_targets(*kyr::oamd::metadata_params(), kLayouts[k916], 0, pos, raw, true);
        EXPECT_TRUE(all_finite_in_unit(t)) << raw;
    }
}

}  // namespace
