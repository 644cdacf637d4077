// Direction and distance model of the Rosella runtime: the direction terms,
// the field unpacking, the requantisation, the per-source records and the
// source cache.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "binaural/rosella_core.h"
#include "binaural/rosella_direction.h"
#include "rosella_test_support.h"

namespace kyr::hrtf::rosella {
namespace {

using rosella_test::ModelFiles;

// The writer's own transcription of the 36 terms (basis.txt) against ours.
TEST(RosellaDirection, BasisMatchesTheModelWritersTerms) {
    std::ifstream in(ModelFiles::dir() + "/basis.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int vectors = 0;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        double v[39] = {};
        for (double& x : v) row >> x;
        double got[kDirectionTerms] = {};
        direction_basis(v[0], v[1], v[2], got);
        for (int k = 0; k < kDirectionTerms; ++k)
            EXPECT_NEAR(got[k], v[3 + k], 1e-15) << "vector " << vectors << " term " << k;
        ++vectors;
    }
    EXPECT_EQ(vectors, 5);
}

TEST(RosellaDirection, BasisSpotValues) {
    double t[kDirectionTerms] = {};
    direction_basis(1.0, 0.0, 0.0, t);  // straight ahead
    EXPECT_EQ(t[0], 1.0);
    EXPECT_EQ(t[1], 1.0);
    EXPECT_EQ(t[4], 1.0 - 1.0 / 3.0);
    EXPECT_EQ(t[7], -1.0 / 3.0);
    EXPECT_EQ(t[9], 1.0 - 0.6);
    EXPECT_EQ(t[16], 0.8);
    EXPECT_EQ(t[19], -1.0 / 15.0);
    EXPECT_EQ(t[25], 1.0 - 3.0 / 7.0);
    EXPECT_EQ(t[28], -3.0 / 35.0);
    direction_basis(0.0, 0.0, 1.0, t);  // overhead: only the up-odd terms and constants
    EXPECT_EQ(t[3], 1.0);
    EXPECT_EQ(t[11], -0.2);
    EXPECT_EQ(t[27], -3.0 / 35.0);
    EXPECT_EQ(t[31], -1.0 / 35.0);
    EXPECT_EQ(t[35], -3.0 / 35.0);
    // a = 0.48, b = 0.6, c = 0.64: a3bc = 0.110592 x 0.384.
    direction_basis(0.48, 0.6, 0.64, t);
    EXPECT_NEAR(t[29], 0.042467328, 1e-15);
    EXPECT_NEAR(t[13], 0.18432, 1e-15);
    EXPECT_NEAR(t[34], 0.6 * (0.1296 - 3.0 / 7.0), 1e-15);
}

TEST(RosellaDirection, LogicalFieldIndexing) {
    std::vector<float> packed(5760);
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<float>(i);
    std::vector<double> f;
    logical_field(packed, f);
    ASSERT_EQ(f.size(), 5544u);
    auto re = [&](int band, int term) { return f[2 * (36 * static_cast<size_t>(band) + static_cast<size_t>(term))]; };
    auto im = [&](int band, int term) {
        return f[2 * (36 * static_cast<size_t>(band) + static_cast<size_t>(term)) + 1];
    };
    EXPECT_EQ(re(0, 0), 0.0);
    EXPECT_EQ(im(0, 0), 4.0);
    EXPECT_EQ(re(1, 0), 1.0);
    EXPECT_EQ(re(5, 2), 288.0 + 16.0 + 1.0);
    EXPECT_EQ(im(5, 2), 288.0 + 16.0 + 1.0 + 4.0);
    EXPECT_EQ(re(76, 35), 288.0 * 19 + 280.0);
    EXPECT_EQ(im(76, 35), 288.0 * 19 + 284.0);

    // A short list reads 0 beyond its end.
    packed.resize(300);
    logical_field(packed, f);
    ASSERT_EQ(f.size(), 5544u);
    EXPECT_EQ(re(4, 1), 296.0);
    EXPECT_EQ(im(4, 1), 0.0);  // 300
    EXPECT_EQ(re(4, 2), 0.0);  // 304
    EXPECT_EQ(re(8, 0), 0.0);
}

TEST(RosellaDirection, Requantisation) {
    struct Case {
        std::array<double, 3> in;
        std::array<double, 3> out;  // f, l, u
    };
    const Case cases[] = {
        {{0.0, 1.0, 0.0}, {1.0, 0.0, 0.0}},                     // straight ahead: iy 0, ix 16384
        {{1.0, 1.0, 0.0}, {1.0, -(1.0 - 1.0 / 16384.0), 0.0}},  // ix capped at 32767
        {{-1.0, 1.0, 0.0}, {1.0, 1.0, 0.0}},                    // ix 0
        {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}},                     // the centre
        {{0.0, -1.0, 1.0}, {-(1.0 - 1.0 / 16384.0), 0.0, 32767.0 / 32768.0}},
        {{0.0, 1.0, -1.0}, {1.0, 0.0, -1.0}},  // z down to -1 is kept
        {{0.0, 1.0, -3.0}, {1.0, 0.0, -1.0}},
        {{3.0, 5.0, 0.0}, {1.0, -(1.0 - 1.0 / 16384.0), 0.0}},        // clamped before rounding
        {{0.3, 0.25, 0.0}, {0.25, -(21299.0 / 16384.0 - 1.0), 0.0}},  // 21299.2 rounds down
    };
    for (const Case& c : cases) {
        const auto q = requantise(c.in);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(q[i], c.out[i]) << c.in[0] << " " << c.in[1] << " " << c.in[2];
    }
    // Halves round away from zero: x = -1 + 2 * 0.5 / 32768 gives 0.5 -> ix 1.
    const auto half = requantise({-1.0 + 1.0 / 32768.0, 1.0, 0.0});
    EXPECT_EQ(half[1], -(2.0 / 32768.0 - 1.0));
}

TEST(RosellaDirection, LfeRecord) {
    const DirectSend& lfe = special_lfe_direct();
    EXPECT_EQ(&lfe, &special_lfe_direct());
    const float gains[16] = {2.6029f,         1.807418f,      0.6593424f,     -0.027585592f,
                             -0.10580329f,    -0.06995092f,   0.07490564f,    -0.009198099f,
                             0.0034901465f,   -0.015860075f,  -0.000723022f,  0.0018818956f,
                             -0.00042173543f, 3.2925276e-05f, 3.1739797e-05f, 5.80377e-07f};
    for (int i = 0; i < 77; ++i) {
        const double want = i < 16 ? static_cast<double>(gains[i]) : 0.0;
        EXPECT_EQ(lfe.h[static_cast<size_t>(i)], Complex(want, 0.0)) << i;
        EXPECT_EQ(lfe.h[static_cast<size_t>(77 + i)], Complex(want, 0.0)) << i;
    }
    EXPECT_EQ(lfe.room_send, 0.0);
    EXPECT_EQ(lfe.delay, 0.0);
    EXPECT_EQ(lfe.distance, 0.0);
    EXPECT_EQ(lfe.farther_ear, -1);
}

class RosellaDirectModel : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = ModelFiles::load("demo");
        tables_ = tables_of(model_);
        logical_field(tables_.left_direction_field, left_);
        logical_field(tables_.right_direction_field, right_);
    }
    DirectSend at(const std::array<double, 3>& p, int mode) {
        tables_ = tables_of(model_);
        return direct_and_room_send(tables_, left_, right_, p, mode);
    }
    RosellaModel model_;
    RosellaTables tables_;
    std::vector<double> left_;
    std::vector<double> right_;
};

// The demonstration model's tables under the runtime's names, as its
// writer (scripts/rosella_writer.py, demo_model) laid them out.
TEST_F(RosellaDirectModel, LoaderFieldsCarryTheRuntimeTables) {
    EXPECT_EQ(tables_.room_bands, 64);
    EXPECT_EQ(tables_.room_mode, 0.0f);
    EXPECT_EQ(std::vector<int32_t>(tables_.allpass_lengths.begin(), tables_.allpass_lengths.end()),
              (std::vector<int32_t>{1, 2, 3}));
    EXPECT_NEAR(tables_.allpass_gains[1], 0.4f, 1.0 / 32768);  // Q15 lanes
    EXPECT_EQ(tables_.fdn_delays, (std::array<int32_t, 4>{5, 7, 11, 13}));
    EXPECT_EQ(tables_.fdn_tap_delay, 4);
    EXPECT_EQ(std::vector<int32_t>(tables_.tap_delays.begin(), tables_.tap_delays.end()),
              (std::vector<int32_t>{2, 3, 5}));
    // Householder feedback, F[m][r] = delta - 0.5.
    EXPECT_EQ(tables_.fdn_matrix[0], 0.5f);
    EXPECT_EQ(tables_.fdn_matrix[1], -0.5f);
    // FDN gain of group g, line r: real 0.72 - 0.3 g / 16 at 32 g + 8 r + lane, imaginary 0.
    for (int g : {0, 7, 15}) {
        for (int r = 0; r < 4; ++r) {
            EXPECT_NEAR(tables_.fdn_gains[static_cast<size_t>(32 * g + 8 * r + 2)], 0.72 - 0.3 * g / 16.0, 1.0 / 32768);
            EXPECT_EQ(tables_.fdn_gains[static_cast<size_t>(32 * g + 8 * r + 6)], 0.0f);
        }
    }
    // Output mix: left real 0.2 s[r], right real 0.2 s[r + 1], imaginary 0.
    const float s[4] = {1, -1, 1, -1};
    for (int r = 0; r < 4; ++r) {
        EXPECT_NEAR(tables_.room_output_mix[static_cast<size_t>(64 * 3 + 16 * r + 1)], 0.2f * s[r], 1e-4);
        EXPECT_EQ(tables_.room_output_mix[static_cast<size_t>(64 * 3 + 16 * r + 4 + 1)], 0.0f);
        EXPECT_NEAR(tables_.room_output_mix[static_cast<size_t>(64 * 3 + 16 * r + 8 + 1)], 0.2f * s[(r + 1) % 4], 1e-4);
    }
    EXPECT_NEAR(tables_.tap_gains[8 * 5 + 2], 0.08f, 1e-4);  // tap 0, group 5, real
    EXPECT_EQ(tables_.tap_gains[8 * 5 + 6], 0.0f);
    EXPECT_EQ(std::vector<float>(tables_.head_geometry.begin(), tables_.head_geometry.end()),
              (std::vector<float>{0, 1, 1, 0, 0}));
    EXPECT_EQ(tables_.room_send_scale, 0.25f);
    EXPECT_EQ(tables_.room_send_weight, 1.0f);
    EXPECT_EQ(tables_.cube_to_sphere, 1);
    EXPECT_NEAR(tables_.left_path_terms[2], -0.3f, 1.0 / 32768);
    EXPECT_NEAR(tables_.right_path_terms[2], 0.3f, 1.0 / 32768);
    EXPECT_EQ(tables_.phase_codes.size(), 20u);
    EXPECT_EQ(tables_.profile(2).values[kProfileLengthScale], 4.0f);
}

TEST_F(RosellaDirectModel, StraightAheadHasNoInterauralDelay) {
    const DirectSend d = at({0.0, 1.0, 0.0}, 3);
    EXPECT_EQ(d.farther_ear, -1);
    EXPECT_EQ(d.delay, 0.0);
    EXPECT_EQ(d.distance, 1.0);  // front scale 1, inside the box
    EXPECT_EQ(d.scaled_distance, 2.0);
    const DirectSend side = at({1.0, 1.0, 0.0}, 3);
    EXPECT_EQ(side.farther_ear, 0);  // source on the right: the left ear is farther
    EXPECT_GT(side.delay, 0.0);
    const DirectSend other = at({-1.0, 1.0, 0.0}, 3);
    EXPECT_EQ(other.farther_ear, 1);
}

TEST_F(RosellaDirectModel, CentreGetsOnlyTheBlendedConstantResponse) {
    const DirectSend d = at({0.0, 0.0, 0.0}, 3);
    EXPECT_EQ(d.distance, 0.0);
    EXPECT_EQ(d.effective_distance, static_cast<double>(model_.distance_profiles[3].values[kProfileMinDistance]));
    EXPECT_EQ(d.room_send, 0.0);
    // Equal level paths: wL = 1/sqrt(2); nearness 0: H = wL x 0.99984896 x term 0.
    const double h = (1.0 / std::sqrt(2.0)) * static_cast<double>(0.99984896f);
    for (int i : {0, 10, 40, 76}) {
        const size_t t0 = 2 * 36 * static_cast<size_t>(i);
        EXPECT_NEAR(std::abs(d.h[static_cast<size_t>(i)] - h * Complex(left_[t0], left_[t0 + 1])), 0.0, 1e-15);
        EXPECT_NEAR(std::abs(d.h[static_cast<size_t>(77 + i)] - h * Complex(right_[t0], right_[t0 + 1])), 0.0, 1e-15);
    }
}

TEST_F(RosellaDirectModel, BoxPullsBackOnlyOutsidePositions) {
    auto& p3 = model_.distance_profiles[3].values;
    p3[kProfileFrontMin] = -0.5f;
    p3[kProfileFrontMax] = 0.5f;
    EXPECT_EQ(at({0.0, 1.0, 0.0}, 3).distance, 0.5);    // f = 1 pulled back to the box
    EXPECT_EQ(at({0.0, 0.25, 0.0}, 3).distance, 0.25);  // inside: kept
    // Pulled back along its own direction: direction unchanged.
    const DirectSend in = at({0.0, 0.75, 0.0}, 3);
    EXPECT_EQ(in.distance, 0.5);
}

TEST_F(RosellaDirectModel, NearModeHasNoRoomAndNoRoomScaling) {
    model_.distance_profiles[1] = model_.distance_profiles[3];
    const std::array<double, 3> pos{0.4, 0.3, 0.2};
    const DirectSend near = at(pos, 1);
    const DirectSend mid = at(pos, 3);
    EXPECT_EQ(near.room_send, 0.0);
    EXPECT_GT(mid.room_send, 0.0);
    // mid = near x g, g = 1 / sqrt(1 + w e^2), room send = e g.
    const double e = 0.25 * mid.distance * 2.0;
    const double g = 1.0 / std::sqrt(1.0 + e * e);
    EXPECT_NEAR(mid.room_send, e * g, 1e-15);
    for (size_t i = 0; i < near.h.size(); ++i) EXPECT_NEAR(std::abs(mid.h[i] - near.h[i] * g), 0.0, 1e-14) << i;
}

// Phase codes: bands past the last code keep phase 0; a list longer than
// 77 codes is read for 77 bands.
TEST_F(RosellaDirectModel, PhaseCodesCoverOnlyTheirBands) {
    const std::array<double, 3> pos{0.8, 0.5, 0.0};
    model_.hybrid_group_flags.clear();
    const DirectSend flat = at(pos, 3);
    ASSERT_EQ(flat.farther_ear, 0);
    model_.hybrid_group_flags = {1, 0, 2};
    model_.hybrid_values = {0.1f};
    const DirectSend short_list = at(pos, 3);
    const double s = static_cast<double>(0.1f) * short_list.delay;
    const Complex sigma(std::cos(s), std::sin(s));
    // The phase acts on the directional part of the farther ear only; the
    // blended constant part (nearness 1 here: none) is not rotated.
    ASSERT_GE(flat.distance, static_cast<double>(model_.distance_profiles[3].values[kProfileMinDistance]));
    const Complex want[3] = {sigma, sigma * sigma, sigma * sigma};
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(std::abs(short_list.h[i] - flat.h[i] * want[i]), 0.0, 1e-12) << i;
    for (size_t i = 3; i < 77; ++i) EXPECT_EQ(short_list.h[i], flat.h[i]) << i;
    for (size_t i = 77; i < 154; ++i) EXPECT_EQ(short_list.h[i], flat.h[i]) << i;  // nearer ear untouched

    model_.hybrid_group_flags.assign(90, 0);
    model_.hybrid_group_flags[0] = 1;
    const DirectSend long_list = at(pos, 3);
    Complex phi = 1.0;
    for (size_t i = 0; i < 77; ++i) {
        phi *= sigma;
        EXPECT_NEAR(std::abs(long_list.h[i] - flat.h[i] * phi), 0.0, 1e-12) << i;
    }
}

TEST_F(RosellaDirectModel, SourceCacheRecomputesOnlyOnChange) {
    Core core;
    core.model = &model_;
    core.tables = tables_of(model_);
    core.left_field = &left_;
    core.right_field = &right_;
    core.direct.assign(kFilterValues, Complex());
    const std::array<double, 3> ahead{0.0, 1.0, 0.0};
    const std::array<double, 3> pos{0.25, 0.5, 0.1};

    ASSERT_TRUE(core.set_source(3, pos, 3, false).ok());
    EXPECT_EQ(core.total_evaluations(), 1u);
    core.set_source(3, pos, 3, false);
    EXPECT_EQ(core.total_evaluations(), 1u);
    core.set_source(3, pos, 2, false);  // mode change
    EXPECT_EQ(core.total_evaluations(), 2u);
    core.set_source(3, {0.25, 0.5, std::nan("")}, 2, false);
    core.set_source(3, {0.25, 0.5, std::nan("")}, 2, false);  // NaN never equals
    EXPECT_EQ(core.total_evaluations(), 4u);
    for (size_t i = 3 * 154; i < 4 * 154; ++i) EXPECT_TRUE(std::isfinite(core.direct[i].real())) << i;

    // The LFE record: set once, no evaluation; an object after it recomputes.
    core.set_source(0, ahead, 0, true);
    const Complex first = core.direct[0];
    core.direct[0] = Complex(99.0, 0.0);
    core.set_source(0, ahead, 7, true);  // same position: nothing changes (mode ignored)
    EXPECT_EQ(core.direct[0], Complex(99.0, 0.0));
    EXPECT_EQ(first, Complex(static_cast<double>(2.6029f), 0.0));
    EXPECT_EQ(core.total_evaluations(), 4u);
    core.set_source(0, ahead, 0, false);
    EXPECT_EQ(core.total_evaluations(), 5u);
    EXPECT_FALSE(core.cache[0].lfe);
    EXPECT_EQ(core.direct[0], at(ahead, 0).h[0]);
}

}  // namespace
}  // namespace kyr::hrtf::rosella
