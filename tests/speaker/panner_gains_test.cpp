// The panner's gains: layout constants, the Part's edge cases as one table,
// and geometric properties checked on every layout (constant power, a
// position on a speaker lands on that speaker alone).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "layouts/speaker_layouts.h"
#include "speaker/panner_gains.h"
#include "speaker/speaker_renderer.h"
#include "speaker/speaker_trim.h"

namespace {

using ekyr::speaker::Gains16;
using ekyr::speaker::Renderer;
constexpr double kHalfPi = 1.5707963267948966;

const uint32_t kBitfields[12] = {1, 7, 9, 15, 31, 1039, 2575, 1055, 2591, 2719, 3743, 25};

Renderer make(uint32_t bitfield) {
    Renderer r;
    EXPECT_TRUE(r.configure(bitfield)) << bitfield;
    return r;
}

ekyr_speaker_controls controls(uint32_t warp, uint32_t trim) {
    ekyr_speaker_controls c = kyr::speaker::default_controls();
    c.warp_mode = warp;
    c.trim_mode = trim;
    return c;
}

TEST(PannerLayoutConstants, ExponentAndAttenuation) {
    const int32_t exponents[12] = {0, 0, 1, 1, 0, 1, 1, 0, 0, 0, 0, 0};
    const double attenuation[12] = {-4.5, -4.5, -3, -3, -1.5, -2.25, -1.5, -0.75, 0, 0, 0, -1.5};
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(ekyr::speaker::floor_y_exponent(kBitfields[i]), exponents[i]) << kBitfields[i];
        EXPECT_EQ(ekyr::speaker::layout_attenuation_db(kBitfields[i]), attenuation[i]) << kBitfields[i];
    }
    // Groups in no layout count as well: group 17 (one speaker at bit 31)
    // counts as a surround pair, group 8 (bits 13, 14) as a height pair.
    EXPECT_EQ(ekyr::speaker::layout_attenuation_db(1u | (1u << 17)), -3.0);
    EXPECT_EQ(ekyr::speaker::layout_attenuation_db(1u | (1u << 8)), -3.75);
    EXPECT_EQ(ekyr::speaker::floor_y_exponent(1u | (1u << 5)), 1);  // bit 8 alone is a surround
}

TEST(PannerFoldMatrix, FiveOneFromSevenOne) {
    const Renderer r = make(15);
    ASSERT_TRUE(r.fold_active);
    EXPECT_EQ(r.render_channel_count, 8);
    // Render speakers of 7.1: L R C LFE Ls Rs Lrs Rrs; primary 5.1: L R C LFE Ls Rs.
    for (int k = 0; k < 6; ++k) {
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(r.fold_a[i][k], i == k ? 1.0 : 0.0);
            EXPECT_EQ(r.fold_b[i][k], i == k ? 1.0 : 0.0);
        }
    }
    EXPECT_EQ(r.fold_a[4][6], std::sqrt(3.0) / 2.0);
    EXPECT_EQ(r.fold_a[5][6], 0.5);
    EXPECT_EQ(r.fold_a[5][7], std::sqrt(3.0) / 2.0);
    EXPECT_EQ(r.fold_a[4][7], 0.5);
    EXPECT_EQ(r.fold_b[4][6], 1.0);
    EXPECT_EQ(r.fold_b[5][6], 0.0);
    EXPECT_EQ(r.fold_b[5][7], 1.0);
    EXPECT_EQ(r.fold_b[4][7], 0.0);
    // 4.0 from 6.0: L R Ls Rs Lrs Rrs onto L R Ls Rs.
    const Renderer q = make(9);
    EXPECT_EQ(q.render_channel_count, 6);
    EXPECT_EQ(q.fold_a[2][4], std::sqrt(3.0) / 2.0);
    EXPECT_EQ(q.fold_a[3][4], 0.5);
    EXPECT_EQ(q.fold_a[0][0], 1.0);
    for (uint32_t plain : {1u, 7u, 31u, 1055u, 2591u, 2719u, 3743u, 25u}) EXPECT_FALSE(make(plain).fold_active);
}

// One row of the edge-case table: a layout, a position and settings, and the
// expected gain of every primary speaker (by index).
struct GainCase {
    std::string what;
    uint32_t bitfield;
    uint16_t x, y, z;
    int32_t region;
    bool elevation;
    uint32_t warp;
    uint32_t trim;
    bool bypass;
    std::vector<double> expected;
};

std::vector<GainCase> gain_cases() {
    const double t_mid = 16384.0 / 32767.0;
    const double c75 = std::cos(0.75 * kHalfPi);
    const double s75 = std::sin(0.75 * kHalfPi);
    const double auto20 = std::pow(10.0, -4.5 / 20.0);
    const double t_half = 0.5 / (32767.0 / 32768.0);  // x = 0.5 between Ls (0) and Rs (32767)
    std::vector<GainCase> v;
    v.push_back({"2.0 x=0", 1, 0, 0, 0, 0, true, 0, 1, false, {1, 0}});
    v.push_back({"2.0 x=32767", 1, 32767, 0, 0, 0, true, 0, 1, false, {0, 1}});
    v.push_back(
        {"2.0 x=16384", 1, 16384, 0, 0, 0, true, 0, 1, false, {std::cos(t_mid * kHalfPi), std::sin(t_mid * kHalfPi)}});
    v.push_back({"5.1 beyond the surround row",
                 15,
                 16384,
                 24576,
                 0,
                 0,
                 true,
                 0,
                 1,
                 false,
                 {0, 0, 0, 0, std::cos(t_half * kHalfPi), std::sin(t_half * kHalfPi)}});
    v.push_back({"5.1 y=12288 warp 0", 15, 0, 12288, 0, 0, true, 0, 1, false, {c75, 0, 0, 0, s75, 0}});
    v.push_back({"5.1 y=12288 warp 1", 15, 0, 12288, 0, 0, true, 1, 1, false, {0, 0, 0, 0, 1, 0}});
    v.push_back(
        {"5.1 rear corner warp 2", 15, 0, 32767, 0, 0, true, 2, 1, false, {0, 0, 0, 0, std::sqrt(3.0) / 2.0, 0.5}});
    v.push_back({"5.1 rear corner warp 3", 15, 0, 32767, 0, 0, true, 3, 1, false, {0, 0, 0, 0, 1, 0}});
    v.push_back({"5.1 rear corner warp 0", 15, 0, 32767, 0, 0, true, 0, 1, false, {0, 0, 0, 0, 1, 0}});
    v.push_back(
        {"7.1.4 top, elevation set", 2591, 0, 0, 32767, 0, true, 0, 1, false, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}});
    v.push_back(
        {"7.1.4 top, elevation clear", 2591, 0, 0, 32767, 0, false, 0, 1, false, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
    v.push_back({"2.0 automatic trim at y=0.6", 1, 0, 19661, 0, 0, true, 0, 0, false, {auto20, 0}});
    v.push_back({"2.0 automatic trim at the front", 1, 0, 0, 0, 0, true, 0, 0, false, {1, 0}});
    v.push_back({"2.0 automatic trim bypassed", 1, 0, 30000, 0, 0, true, 0, 0, true, {1, 0}});
    v.push_back({"7.1.4 automatic trim is 0 dB",
                 2591,
                 0,
                 32767,
                 32767,
                 0,
                 true,
                 0,
                 0,
                 false,
                 {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}});
    v.push_back({"3.1 region 3 is the centre", 7, 0, 0, 0, 3, true, 0, 1, false, {0, 0, 1, 0}});
    v.push_back({"3.1 region 3, right wall", 7, 32767, 20000, 0, 3, true, 0, 1, false, {0, 0, 1, 0}});
    return v;
}

TEST(PannerRenderPoint, EdgeCases) {
    for (const GainCase& c : gain_cases()) {
        const Renderer r = make(c.bitfield);
        const uint16_t pos[3] = {c.x, c.y, c.z};
        Gains16 g;
        r.render_point(pos, c.region, c.elevation, 1.0, controls(c.warp, c.trim), c.bypass, g);
        ASSERT_EQ(c.expected.size(), static_cast<size_t>(r.channel_count())) << c.what;
        for (size_t s = 0; s < 16; ++s) {
            const double want = s < c.expected.size() ? c.expected[s] : 0.0;
            EXPECT_NEAR(g[s], want, 1e-12) << c.what << " speaker " << s;
        }
    }
}

TEST(PannerRenderPoint, BypassSkipsBalanceAndTrim) {
    const Renderer r = make(15);
    ekyr_speaker_controls c = controls(0, 2);
    c.trim_db[1] = -12.0;
    c.balance_listener = 1.0;
    const uint16_t pos[3] = {0, 9000, 0};
    Gains16 bypassed, plain, balanced;
    r.render_point(pos, 0, true, 1.0, c, true, bypassed);
    r.render_point(pos, 0, true, 1.0, controls(0, 1), false, plain);
    r.render_point(pos, 0, true, 1.0, c, false, balanced);
    for (int s = 0; s < 16; ++s) EXPECT_EQ(bypassed[s], plain[s]) << s;
    // Without bypass the balance pushes the object back: more surround, and
    // the surround trim lowers the level.
    const double y = 9000.0 / 32768.0;
    const double yb = kyr::speaker::front_back_balance(y, 1.0);
    const double t = yb / 0.5;
    const double g = kyr::speaker::explicit_position_gain(c, 0.0, yb, 0.0);
    EXPECT_NEAR(balanced[0], g * std::cos(t * kHalfPi), 1e-12);
    EXPECT_NEAR(balanced[4], g * std::sin(t * kHalfPi), 1e-12);
}

TEST(PannerRenderPoint, ObjectGainScalesEverySpeaker) {
    const Renderer r = make(3743);
    const uint16_t pos[3] = {12000, 21000, 9000};
    Gains16 unit, half;
    r.render_point(pos, 0, true, 1.0, controls(0, 1), false, unit);
    r.render_point(pos, 0, true, 0.5, controls(0, 1), false, half);
    for (int s = 0; s < 16; ++s) EXPECT_EQ(half[s], 0.5 * unit[s]);
}

double power(const Gains16 g) {
    double p = 0.0;
    for (int s = 0; s < 16; ++s) p += g[s] * g[s];
    return p;
}

// Without fold and trims every region pans with constant power: each row is a
// sine/cosine pair, rows are crossfaded the same way, and so are the floor
// and height layers.
TEST(PannerRenderPoint, ConstantPowerOnEveryLayoutAndRegion) {
    for (uint32_t bitfield : kBitfields) {
        const Renderer r = make(bitfield);
        for (uint32_t warp : {0u, 1u}) {
            for (int32_t region = 0; region < 7; ++region) {
                for (int x = 0; x<32768; x = x + 1489> 32767 && x < 32767 ? 32767 : x + 1489) {
                    for (int y = 0; y<32768; y = y + 1613> 32767 && y < 32767 ? 32767 : y + 1613) {
                        for (int z : {0, 7000, 20000, 32767}) {
                            const uint16_t pos[3] = {static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                                                     static_cast<uint16_t>(z)};
                            Gains16 g;
                            r.render_point(pos, region, true, 1.0, controls(warp, 1), false, g);
                            ASSERT_NEAR(power(g), 1.0, 1e-12)
                                << bitfield << " region " << region << " at " << x << "," << y << "," << z;
                            if ((bitfield & 4u) != 0) {
                                ASSERT_EQ(g[3], 0.0);  // the LFE
                            }
                        }
                    }
                }
            }
        }
    }
}

// A position exactly at one of a region's speakers gives that speaker alone.
TEST(PannerRenderPoint, AtASpeakerOnlyThatSpeakerSounds) {
    for (uint32_t bitfield : kBitfields) {
        const Renderer r = make(bitfield);
        for (int32_t region = 0; region < 7; ++region) {
            const auto& reg = r.primary->regions[region];
            for (int k = 0; k < reg.speaker_count; ++k) {
                const auto& sp = reg.speakers[k];
                const uint16_t pos[3] = {sp.x, sp.y, sp.z};
                Gains16 g;
                r.render_point(pos, region, true, 1.0, controls(0, 1), false, g);
                for (int s = 0; s < 16; ++s) {
                    EXPECT_NEAR(g[s], s == sp.speaker ? 1.0 : 0.0, 1e-12)
                        << bitfield << " region " << region << " entry " << k << " speaker " << s;
                }
            }
        }
    }
}

// Warp 2 on a folded layout keeps the power of a rear position (sqrt(3)/2
// and 1/2 on the surround pair).
TEST(PannerRenderPoint, FoldKeepsTheRearPower) {
    for (uint32_t bitfield : {9u, 15u, 1039u, 2575u}) {
        const Renderer r = make(bitfield);
        for (uint16_t x : {uint16_t{0}, uint16_t{32767}}) {
            const uint16_t pos[3] = {x, 32767, 0};
            Gains16 g;
            r.render_point(pos, 0, true, 1.0, controls(2, 1), false, g);
            EXPECT_NEAR(power(g), 1.0, 1e-12) << bitfield;
        }
    }
}

}  // namespace
