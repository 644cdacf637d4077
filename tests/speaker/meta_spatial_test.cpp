// Metadata renderer spatial gains: dynamic objects (point, snap, divergence,
// size, trims, warp), beds, ISF objects with the basis cache, and sweeps over
// the room on 5.1, 7.1.4 and 9.1.6.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "oamd/oamd_math_bed.h"
#include "oamd/oamd_params.h"
#include "speaker/meta_fixture.h"
#include "speaker/meta_renderer_impl.h"
#include "speaker/speaker_renderer.h"
#include "speaker/speaker_trim.h"

namespace {

using kyr::oamd::ObjectRenderState;
using Impl = kyr::speaker::MetaRenderer::Impl;
// π/2, used to build expected sine/cosine pan gains.
constexpr double kHalfPi = 1.5707963267948966;

Impl configured(const char* name) {
    Impl impl;
    EXPECT_TRUE(impl.configure(kyr::test::layout_named(name)).ok()) << name;
    return impl;
}

// Default controls with only the warp and trim modes replaced.
ekyr_speaker_controls controls(uint32_t warp, uint32_t trim) {
    ekyr_speaker_controls c = kyr::speaker::default_controls();
    c.warp_mode = warp;
    c.trim_mode = trim;
    return c;
}

// Runs the dynamic-object gain computation for one object and returns one gain per channel of
// impl's layout.
std::vector<double> dynamic(Impl& impl, const ObjectRenderState& rs, uint32_t warp, uint32_t trim) {
    std::vector<double> g;
    impl.dynamic_spatial(rs, warp, controls(warp, trim), nullptr, 1, false, g);
    return g;
}

// Sum of squared gains; a power-preserving pan gives 1.0.
double power(const std::vector<double>& g) {
    double p = 0.0;
    for (double v : g) p += v * v;
    return p;
}

// Sizes must match before gains are compared one by one. A tolerance of 0 demands exact equality.
void expect_near(const std::vector<double>& a, const std::vector<double>& b, double tol, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tol) << what << " speaker " << i;
}

// On 2.0, an object at x = 0 lands wholly on speaker 0, so that gain is the trim factor itself.
// Under trim mode 0 it reaches the full -4.5 dB at y ≥ 0.6 and never goes beyond it. y = 0.3 gives
// -2.25 dB. With y = 0 and z near 1, the cut is -4.5 × (z − 0.2) / 0.8 dB. Trim mode 1 applies no
// cut.
TEST(MetaSpatialDynamic, TrimModes) {
    Impl impl = configured("2.0");
    const double full = std::pow(10.0, -4.5 / 20.0);
    const struct {
        int32_t y, z;
        uint32_t trim;
        double gain;
    } cases[] = {
        {0, 0, 0, 1.0},
        {19661, 0, 0, full},                         // y >= 0.6
        {32767, 32767, 0, full},                     // capped at the full attenuation
        {9830, 0, 0, std::pow(10.0, -2.25 / 20.0)},  // y = 0.3: half of it in dB
        {0, 32767, 0, std::pow(10.0, -4.5 * (32767.0 / 32768 - 0.2) / 0.8 / 20.0)},
        {32767, 32767, 1, 1.0},  // no trims
    };
    for (const auto& c : cases) {
        ObjectRenderState rs = kyr::test::point(0, c.y, c.z);
        const std::vector<double> g = dynamic(impl, rs, 0, c.trim);
        EXPECT_NEAR(g[0], c.gain, 1e-4) << c.y << " " << c.z;  // 9830 / 32768 is about 0.3
        EXPECT_EQ(g[1], 0.0);
    }
}

// Warp 1 doubles the floor depth on 5.1 (and matches the panner); 7.1 has a
// rear pair and keeps the depth.
TEST(MetaSpatialDynamic, WarpOneAndThePanner) {
    // For each layout and warp, the metadata renderer's point gains must match render_point of the
    // exported panner, configured with the same group bitfield, to 1e-12. The panner writes up to
    // 16 gains; only the first channel_count are compared.
    for (const char* name : {"5.1", "7.1", "5.1.4", "9.1.6"}) {
        Impl impl = configured(name);
        ekyr::speaker::Renderer panner;
        ASSERT_TRUE(panner.configure(impl.layout.group_bitfield));
        for (uint32_t warp : {0u, 1u, 2u, 3u}) {
            for (int32_t y : {0, 9830, 16384, 30000}) {
                for (int32_t z : {0, 12000, 32767}) {
                    const ObjectRenderState rs = kyr::test::point(5000, y, z);
                    const std::vector<double> g = dynamic(impl, rs, warp, 0);
                    const uint16_t pos[3] = {5000, static_cast<uint16_t>(y), static_cast<uint16_t>(z)};
                    double p[16];
                    panner.render_point(pos, 0, true, 1.0, controls(warp, 0), false, p);
                    const std::vector<double> pv(p, p + impl.channel_count);
                    expect_near(g, pv, 1e-12, std::string(name) + " warp " + std::to_string(warp));
                }
            }
        }
    }
    // y = 0.3 on 5.1 with warp 1 pans at 0.6 on the floor: beyond the
    // surround row (0.5), so the surround speaker alone.
    Impl five = configured("5.1");
    const std::vector<double> g = dynamic(five, kyr::test::point(0, 9830), 1, 1);
    expect_near(g, {0, 0, 0, 0, 1, 0}, 1e-12, "5.1 warp 1");
    Impl seven = configured("7.1");
    const std::vector<double> h = dynamic(seven, kyr::test::point(0, 9830), 1, 1);
    // t = 0.3 / 0.5 = 0.6, so speaker 0 gets cos(0.6·π/2) ≈ 0.588 and speaker 4 gets sin(0.6·π/2)
    // ≈ 0.809.
    const double t = (9830.0 / 32768) / 0.5;
    expect_near(h, {std::cos(t * kHalfPi), 0, 0, 0, std::sin(t * kHalfPi), 0, 0, 0}, 1e-12, "7.1 warp 1");
}

TEST(MetaSpatialDynamic, Snap) {
    // Snap is tested on either side of a threshold: 6226/32768 ≈ 0.19 must snap, and 6881/32768 ≈
    // 0.21 must not.
    Impl impl = configured("2.0");
    // 0.19 from L: lands on L; its automatic trim uses L's position (gain 1).
    ObjectRenderState near = kyr::test::point(0, 6226);
    near.snap = true;
    expect_near(dynamic(impl, near, 0, 0), {1.0, 0.0}, 0.0, "snap at 0.19");
    // 0.21 away: plain point gains with the object's own trim.
    ObjectRenderState far = kyr::test::point(0, 6881);
    far.snap = true;
    // Unsnapped, the trim grows linearly in dB up to y = 0.6: -4.5 × (0.21 / 0.6) ≈ -1.58 dB.
    const double trim = std::pow(10.0, -4.5 * (6881.0 / 32768 / 0.6) / 20.0);
    expect_near(dynamic(impl, far, 0, 0), {trim, 0.0}, 1e-12, "snap at 0.21");
    // On 5.1 the loudest speaker of the region is the one picked.
    Impl five = configured("5.1");
    // x = 14000/32768 ≈ 0.43 at the front. With trims off, the snapped gain must be exactly 1 on
    // speaker 2.
    ObjectRenderState c = kyr::test::point(14000, 0);
    c.snap = true;
    expect_near(dynamic(five, c, 0, 1), {0, 0, 1, 0, 0, 0}, 0.0, "snap to C");
}

TEST(MetaSpatialDynamic, DivergenceStopsAtTheWall) {
    Impl impl = configured("2.0");
    ObjectRenderState rs = kyr::test::point(1638, 0);  // x = 0.05
    rs.divergence = 3277;                              // 0.1
    const double x = 1638.0 / 32768;
    const double t = 2 * x / (32767.0 / 32768);
    const double l = 1.0 + std::cos(t * kHalfPi);
    const double r = std::sin(t * kHalfPi);
    const double n = std::sqrt(l * l + r * r);
    const std::vector<double> g = dynamic(impl, rs, 0, 1);
    expect_near(g, {l / n, r / n}, 1e-12, "divergence");
    EXPECT_NEAR(power(g), 1.0, 1e-12);
}

// The size path is tested at a fixed point on 7.1.4 in three branches. Size 0 yields the plain
// point vector. A large size yields only the size targets. A small size yields a normalised mix of
// the point vector and the size targets.
TEST(MetaSpatialDynamic, SizeBranches) {
    Impl impl = configured("7.1.4");
    const auto& params = *kyr::oamd::metadata_params();
    const int32_t x = 9000, y = 20000, z = 8000;
    auto sized = [&](uint16_t s) {
        ObjectRenderState rs = kyr::test::point(x, y, z);
        rs.size_mode = 1;
        rs.width = rs.depth = rs.height = s;
        return dynamic(impl, rs, 0, 1);
    };
    const std::vector<double> p =
        kyr::speaker::region_vector(*impl.geometry, 0, x / 32768.0, y / 32768.0, y / 32768.0, z / 32768.0, true);
    const double zz = z / 32768.0, yy = y / 32768.0;
    // Both rows of the blend use the same y, so pos[1] is simply y.
    const double pos[3] = {x / 32768.0, (1 - zz) * yy + zz * yy, zz};
    // Size 0: the point.
    expect_near(sized(0), p, 0.0, "size 0");
    // A large size: the size targets alone.
    {
        const std::vector<float> t = kyr::oamd::size_targets(params, *impl.geometry, 0, pos, 0.5, true);
        expect_near(sized(16384), std::vector<double>(t.begin(), t.end()), 0.0, "size 0.5");
    }
    // A small size (curve value about 0.025): the normalised mix.
    {
        // 2185/32768 ≈ 0.067, whose curve value is checked to fall between 0.02 and 0.03. That
        // keeps phi = 20·c·π/2 between 0.2π and 0.3π, inside the mixing branch.
        const uint16_t s = 2185;
        const double size = s / 32768.0;
        const float c = kyr::oamd::size_curve_value(size);
        ASSERT_GT(c, 0.02f);
        ASSERT_LT(c, 0.03f);
        const std::vector<float> t = kyr::oamd::size_targets(params, *impl.geometry, 0, pos, size, true);
        const double phi = 20.0 * c * kHalfPi;
        std::vector<double> m(p.size());
        double e = 0.0;
        for (size_t j = 0; j < m.size(); ++j) {
            // Each source is weighted by half the cosine or sine of phi. The result is then
            // rescaled to unit power.
            m[j] = 0.5 * std::cos(phi) * p[j] + 0.5 * std::sin(phi) * t[j];
            e += m[j] * m[j];
        }
        for (double& v : m) v /= std::sqrt(e);
        expect_near(sized(s), m, 1e-12, "small size");
    }
}

// A single point object moved over the room: constant power, gains that
// change by little between neighbouring positions, nothing on the LFE.
TEST(MetaSpatialDynamic, SweepsAreSmoothAndKeepPower) {
    // The sweep steps by 256 from 0 to 32768, clamping positions to 32767. Each position must keep
    // unit power to 1e-12 and leave channel 3 silent. Neighbouring x positions must differ by less
    // than 0.12 per speaker. Changes along y are checked only on the x = 16384 column.
    for (const char* name : {"5.1", "7.1.4", "9.1.6"}) {
        Impl impl = configured(name);
        for (int32_t z : {0, 10000, 24000, 32767}) {
            std::vector<double> previous_row;
            for (int32_t y = 0; y <= 32768; y += 256) {
                // previous is cleared for each new row, so x steps are never compared across rows.
                std::vector<double> previous;
                for (int32_t x = 0; x <= 32768; x += 256) {
                    const ObjectRenderState rs = kyr::test::point(std::min(x, 32767), std::min(y, 32767), z);
                    const std::vector<double> g = dynamic(impl, rs, 0, 1);
                    ASSERT_NEAR(power(g), 1.0, 1e-12) << name << " " << x << "," << y << "," << z;
                    ASSERT_EQ(g[3], 0.0);
                    if (!previous.empty()) {
                        for (size_t s = 0; s < g.size(); ++s) {
                            ASSERT_LT(std::fabs(g[s] - previous[s]), 0.12) << name << " x step at " << x << "," << y;
                        }
                    }
                    if (x == 16384 && !previous_row.empty()) {
                        for (size_t s = 0; s < g.size(); ++s) {
                            ASSERT_LT(std::fabs(g[s] - previous_row[s]), 0.12) << name << " y step at " << y;
                        }
                    }
                    if (x == 16384) previous_row = g;
                    previous = g;
                }
            }
        }
        // Divergent objects keep unit power through the normalisation.
        for (int32_t x = 0; x <= 32767; x += 1024) {
            ObjectRenderState rs = kyr::test::point(x, 12000, 5000);
            rs.divergence = 8000;
            ASSERT_NEAR(power(dynamic(impl, rs, 0, 1)), 1.0, 1e-12) << name << " divergence at " << x;
        }
    }
}

// Speaker-mask bit of each bed channel 1..17.
const int kBedBit[18] = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 15, 16, 17, 18, 19, 20, 11, 12, 3};

// For each layout, every bed whose speaker bit is in the expanded layout mask must put gain 1 on
// exactly one speaker. That speaker's index is the count of set mask bits below the bed's bit. Bed
// 18 is outside kBedBit and must render silence.
TEST(MetaSpatialBed, BedObjectsLandOnTheirOwnSpeaker) {
    for (const char* name : {"5.1", "7.1.4", "9.1.6"}) {
        Impl impl = configured(name);
        const uint64_t mask = ekyr::speaker::expand_speaker_bitfield(impl.layout.group_bitfield);
        kyr::oamd::ProgramState program;
        for (int b = 1; b <= 16; ++b) {
            if (((mask >> kBedBit[b]) & 1u) == 0) continue;
            // Bed b is enabled through bit b − 1 of bed_channel_mask.
            program.bed_channel_mask |= 1u << (b - 1);
        }
        for (int b = 1; b <= 16; ++b) {
            if (((mask >> kBedBit[b]) & 1u) == 0) continue;
            int speaker = 0;
            // Rank of the bed's bit among the set bits. For a mask with bits 0 to 5 set, bit 3
            // gives speaker 3.
            for (int bit = 0; bit < kBedBit[b]; ++bit) speaker += static_cast<int>((mask >> bit) & 1u);
            std::vector<double> g;
            impl.bed_spatial(program, b, 0, controls(0, 1), nullptr, 0, g);
            for (size_t s = 0; s < g.size(); ++s) {
                EXPECT_EQ(g[s], static_cast<int>(s) == speaker ? 1.0 : 0.0) << name << " bed " << b << " " << s;
            }
        }
        std::vector<double> none;
        impl.bed_spatial(program, 18, 0, controls(0, 1), nullptr, 0, none);
        EXPECT_EQ(power(none), 0.0);
    }
}

TEST(MetaSpatialBed, MissingSpeakerPansAtTheReference) {
    Impl impl = configured("5.1");
    kyr::oamd::ProgramState program;
    // Enables beds 1 to 9 in the programme's bed mask.
    program.bed_channel_mask = 0x1FF;
    for (int b : {9, 10, 11, 13}) {  // top speakers that 5.1 lacks
        const kyr::oamd::BedDistribution d =
            kyr::oamd::bed_distribution(impl.layout, b, program.bed_channel_mask, false);
        // Beds that are missing on 5.1 must still have a reference position, and its height must
        // be nonzero.
        ASSERT_NE(d.reference, -1) << b;
        int32_t q[3];
        kyr::oamd::bed_reference_position(d.reference, q);
        ASSERT_GE(q[2], 1);
        // x is pushed to 0 or to the right wall depending on which half the reference lies in. The
        // bed must then equal region_vector at that point exactly.
        const double x = q[0] <= 16384 ? 0.0 : 32767.0 / 32768;
        const double y = q[1] / 32768.0;
        const std::vector<double> want = kyr::speaker::region_vector(*impl.geometry, 0, x, y, y, q[2] / 32768.0, true);
        std::vector<double> g;
        impl.bed_spatial(program, b, 0, controls(0, 1), nullptr, 0, g);
        expect_near(g, want, 0.0, "bed " + std::to_string(b));
    }
}

// Builds a programme that selects ISF configuration config, takes its object count from that
// configuration's parameter table, and precedes the ISF slots with beds bed slots.
kyr::oamd::ProgramState isf_programme(uint32_t config, uint32_t beds) {
    kyr::oamd::ProgramState p;
    p.isf_index = config;
    p.isf_object_count = static_cast<uint32_t>(kyr::oamd::metadata_params()->configs[config].counts[4]);
    p.bed_object_count = beds;
    return p;
}

// ISF configuration 1 on 7.1.4 with 2 leading beds. Bed slots are silent. Slots 2 to 9 map to
// basis rows 0 to 7, each scaled by its compensation factor and matched exactly.
TEST(MetaSpatialIsf, BasisRowsAndSilentSlots) {
    Impl impl = configured("7.1.4");
    const auto& params = *kyr::oamd::metadata_params();
    const kyr::oamd::ProgramState program = isf_programme(1, 2);
    const kyr::oamd::IsfBasis basis = kyr::oamd::assemble_isf(params, "714", 1);
    ASSERT_EQ(basis.rows, 8);
    std::vector<double> g;
    impl.isf_spatial(program, 1, 0, nullptr, g);  // a bed slot
    EXPECT_EQ(power(g), 0.0);
    for (uint32_t slot = 2; slot < 10; ++slot) {
        impl.isf_spatial(program, slot, 0, nullptr, g);
        const int k = static_cast<int>(slot) - 2;
        const double comp = kyr::oamd::isf_compensation(params, "714", 1, k, false);
        for (int j = 0; j < 12; ++j) {
            EXPECT_EQ(g[j], static_cast<double>(basis.values[k * basis.cols + j]) * comp) << slot << " " << j;
        }
    }
    // The whole loop reuses a single cached basis.
    EXPECT_EQ(impl.isf_cache.size(), 1u);          // assembled once
    impl.isf_spatial(program, 10, 0, nullptr, g);  // past the configuration
    EXPECT_EQ(power(g), 0.0);
    kyr::oamd::ProgramState none = program;
    // An all-ones ISF index selects no configuration and renders silence.
    none.isf_index = 0xFFFFFFFFu;
    impl.isf_spatial(none, 2, 0, nullptr, g);
    EXPECT_EQ(power(g), 0.0);
}

// 5.1 renders ISF objects on its own speakers at warp 0 and through 7.1 at
// warp 2: a basis cached for one speaker set must not serve the other.
TEST(MetaSpatialIsf, WarpChangeUsesTheBasisOfTheRenderLayout) {
    // Fresh Impls give the reference gains for each warp. One Impl then alternates warp 0, 2, 0
    // and must reproduce those gains exactly. It must hold two cache entries, one per render
    // layout.
    const kyr::oamd::ProgramState program = isf_programme(3, 0);
    for (uint32_t slot = 0; slot < 14; ++slot) {
        Impl fresh = configured("5.1");
        std::vector<double> want2, want0;
        fresh.isf_spatial(program, slot, 2, nullptr, want2);
        Impl fresh0 = configured("5.1");
        fresh0.isf_spatial(program, slot, 0, nullptr, want0);

        Impl impl = configured("5.1");
        std::vector<double> g0, g2, g0_again;
        impl.isf_spatial(program, slot, 0, nullptr, g0);
        impl.isf_spatial(program, slot, 2, nullptr, g2);
        impl.isf_spatial(program, slot, 0, nullptr, g0_again);
        expect_near(g0, want0, 0.0, "warp 0, slot " + std::to_string(slot));
        expect_near(g2, want2, 0.0, "warp 2 after warp 0, slot " + std::to_string(slot));
        expect_near(g0_again, want0, 0.0, "warp 0 again, slot " + std::to_string(slot));
        EXPECT_EQ(impl.isf_cache.size(), 2u);
    }
    // The 7.1 basis has rear columns: folded, some object reaches the
    // surround pair differently from the 5.1 basis.
    bool differs = false;
    // At least one slot's gains on channels 4 or 5 must differ by more than 1e-6 between the two
    // warps.
    for (uint32_t slot = 0; slot < 14; ++slot) {
        Impl a = configured("5.1");
        std::vector<double> g0, g2;
        a.isf_spatial(program, slot, 0, nullptr, g0);
        a.isf_spatial(program, slot, 2, nullptr, g2);
        for (int s = 4; s < 6; ++s) differs = differs || std::fabs(g0[s] - g2[s]) > 1e-6;
    }
    EXPECT_TRUE(differs);
}

}  // namespace
