// End to end inside the library: OAMD payloads written bit by bit and parsed,
// Objects16 frames of one object, compiled HRTF caches written by numpy and
// loaded by the cache loader, the built-in filterbank tables, the runtime.
// The lateral cache (tests/tools/make_kyrhrtf_lateral_cache.py) is
// 1 - 0.8 x at the left ear and 1 + 0.8 x at the right, so the level
// difference between the ears follows an object moving from left to right.
// The bounds cache (tests/tools/make_kyrhrtf_bounds_cache.py) sets the
// ears' delays by its delay bounds alone, one row of them inverted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "binaural/kyrhrtf_runtime.h"
#include "hrtf/kernel_tables.h"
#include "hrtf/kyrhrtf.h"
#include "oamd/oamd_parser.h"
#include "oamd/oamd_payloads.h"
#include "tools/test_env.h"

namespace kyr::binaural {
namespace {

constexpr size_t kFrame = 1536;

class LateralCache : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new kyr::test::TempDir();
        const std::string path = dir_->file("lateral.kyrhrtf");
        kyr::test::fixture_step("/usr/bin/python3 " KYR_SOURCE_DIR "/tests/tools/make_kyrhrtf_lateral_cache.py " +
                                kyr::test::quoted(path));
        field_ = new hrtf::Field();
        const Status s = hrtf::load_kyrhrtf(path, field_);
        if (!s.ok()) kyr::test::fixture_failed("the lateral cache does not load", s.message);
    }
    static void TearDownTestSuite() {
        delete field_;
        delete dir_;
        field_ = nullptr;
        dir_ = nullptr;
    }
    static kyr::test::TempDir* dir_;
    static hrtf::Field* field_;
};
kyr::test::TempDir* LateralCache::dir_ = nullptr;
hrtf::Field* LateralCache::field_ = nullptr;

// An OAMD payload of objects 0..object (all dynamic, one block): `object`
// at coarse x `cx` (0 left .. 62 right) along the front wall at ear level;
// the others in the centre.
std::vector<uint8_t> payload(unsigned object, unsigned cx) {
    namespace w = kyr::test::oamd;
    const unsigned n = object + 1;
    kyr::test::BitWriter bits;
    w::put_header(bits, 0, n);
    w::put_dynamic_program(bits, n);
    w::put_element_list_header(bits, false, 1);
    kyr::test::BitWriter body;
    oamd_test::put_update_info(body);
    for (unsigned k = 0; k < n; ++k)
        oamd_test::put_dynamic_block0(body, k == object ? cx : 31, k == object ? 0 : 31, 0);
    w::put_element(bits, 1, body);
    return w::finish(bits);
}

// Left over right ear energy in dB, per 1536-sample window of the output.
std::vector<double> level_differences(const std::vector<double>& stereo) {
    std::vector<double> out;
    for (size_t start = 0; start + kFrame <= stereo.size() / 2; start += kFrame) {
        double left = 0.0, right = 0.0;
        for (size_t t = start; t < start + kFrame; ++t) {
            left += stereo[2 * t] * stereo[2 * t];
            right += stereo[2 * t + 1] * stereo[2 * t + 1];
        }
        out.push_back(10.0 * std::log10(left / right));
    }
    return out;
}

TEST_F(LateralCache, LevelDifferenceFollowsAnObjectFromLeftToRight) {
    // The object holds still for three frames at either end and moves one
    // coarse step pattern in between; the update of frame f takes effect
    // 1473 samples later, rounded to 32.
    constexpr size_t kFrames = 24, kMoving = 18;
    // From the front left corner (-1, 1, 0) the direction's x is -1 / sqrt 2
    // and the ears get 1 + 0.8 / sqrt 2 and 1 - 0.8 / sqrt 2.
    const double side = 0.8 / std::sqrt(2.0);
    const double full = 20.0 * std::log10((1.0 + side) / (1.0 - side));
    const struct {
        unsigned object;
        uint32_t room;
    } cases[] = {{1, 0}, {9, 0}, {15, 0}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE("object " + std::to_string(c.object) + " room " + std::to_string(c.room));
        KyrhrtfRuntime rt;
        ASSERT_TRUE(rt.open(*field_, hrtf::builtin_kernels(), Profile::mid, room_constants(c.room)).ok());
        std::mt19937 rng(c.object);
        std::normal_distribution<float> noise(0.0f, 0.1f);
        std::vector<double> stereo;
        for (size_t f = 0; f < kFrames; ++f) {
            const size_t step = f < 3 ? 0 : std::min(f - 3, kMoving - 1);
            const unsigned cx = static_cast<unsigned>((62 * step + (kMoving - 1) / 2) / (kMoving - 1));
            const std::vector<uint8_t> bytes = payload(c.object, cx);
            oamd::OamdUpdate update;
            const Status parsed = oamd::parse_id11(bytes.data(), bytes.size(), &update);
            ASSERT_TRUE(parsed.ok()) << parsed.message;
            // The coarse grid on Q15: min(floor(cx 32768 / 62 + 0.5), 32767).
            const double q15 = std::min(std::floor(cx * 32768.0 / 62.0 + 0.5), 32767.0);
            ASSERT_EQ(update.positions[c.object][0], static_cast<int16_t>(q15)) << cx;

            std::vector<float> pcm(16 * kFrame, 0.0f);
            for (size_t t = 0; t < kFrame; ++t) pcm[c.object * kFrame + t] = noise(rng);
            const Status s = rt.submit_frame(pcm.data(), &update, static_cast<int64_t>(f), 0, 1473);
            ASSERT_TRUE(s.ok()) << s.message;
            stereo.insert(stereo.end(), rt.output.begin(), rt.output.end());
            rt.output.clear();
        }
        // The renderer drops its 961 samples of latency: output sample t is
        // input sample t, and the last frame is not complete without a tail.
        const std::vector<double> ild = level_differences(stereo);
        ASSERT_EQ(ild.size(), kFrames - 1);
        std::printf("level differences (dB):");
        for (double d : ild) std::printf(" %.1f", d);
        std::printf("\n");
        // Image sources and reverberation reach both ears: a little less
        // difference, and some wobble from the noise.
        const double tolerance = c.room == 0 ? 0.05 : 1.0;
        EXPECT_NEAR(ild.front(), full, tolerance);
        EXPECT_NEAR(ild.back(), -full, tolerance);
        for (size_t w = 1; w < ild.size(); ++w) EXPECT_LE(ild[w], ild[w - 1] + tolerance / 2) << w;
        // The object crosses the middle while it moves.
        EXPECT_GT(ild[11], 1.0);
        EXPECT_LT(ild[13], -1.0);
    }
}

// A cache whose right ear's delay bounds are inverted (low 192 above high
// 128) renders, and that ear takes the high bound: an impulse reaches the
// left ear (bounds 64, 64) one slot after it enters and the right ear two
// slots after, the same in both.
TEST(BoundsCache, InvertedRowTakesItsHighBound) {
    kyr::test::TempDir dir;
    const std::string path = dir.file("bounds.kyrhrtf");
    kyr::test::fixture_step("/usr/bin/python3 " KYR_SOURCE_DIR "/tests/tools/make_kyrhrtf_bounds_cache.py " +
                            kyr::test::quoted(path));
    hrtf::Field field;
    const Status loaded = hrtf::load_kyrhrtf(path, &field);
    ASSERT_TRUE(loaded.ok()) << loaded.message;
    ASSERT_EQ(field.delay_bounds, (std::vector<double>{64.0, 64.0, 192.0, 128.0}));

    KyrhrtfRuntime rt;
    const Status opened = rt.open(field, hrtf::builtin_kernels(), Profile::mid, room_constants(0));
    ASSERT_TRUE(opened.ok()) << opened.message;
    // The tail counts every bound, the inverted row's low one included:
    // ceil(192 / 64) blocks.
    EXPECT_EQ(rt.delay_blocks, 3u);

    // Object 1 straight ahead from the first frame on; the impulse enters
    // in frame 2, long after its position took effect.
    constexpr size_t kFrames = 4;
    constexpr size_t kImpulse = 2 * kFrame + 100;
    const std::vector<uint8_t> bytes = payload(1, 31);
    oamd::OamdUpdate update;
    ASSERT_TRUE(oamd::parse_id11(bytes.data(), bytes.size(), &update).ok());
    std::vector<double> stereo;
    for (size_t f = 0; f < kFrames; ++f) {
        std::vector<float> pcm(16 * kFrame, 0.0f);
        if (f == kImpulse / kFrame) pcm[kFrame + kImpulse % kFrame] = 1.0f;
        const Status s = rt.submit_frame(pcm.data(), &update, static_cast<int64_t>(f), 0, 1473);
        ASSERT_TRUE(s.ok()) << s.message;
        stereo.insert(stereo.end(), rt.output.begin(), rt.output.end());
        rt.output.clear();
    }
    // The runtime drops the filterbank's latency: an undelayed path gives
    // input sample t as output sample t.
    auto loudest = [&stereo](size_t ear) {
        size_t at = 0;
        for (size_t t = 0; t < stereo.size() / 2; ++t) {
            if (std::fabs(stereo[2 * t + ear]) > std::fabs(stereo[2 * at + ear])) at = t;
        }
        return at;
    };
    ASSERT_GT(stereo.size() / 2, kImpulse + 128 + 64);
    EXPECT_EQ(loudest(0), kImpulse + 64);
    EXPECT_EQ(loudest(1), kImpulse + 128);
    EXPECT_GT(std::fabs(stereo[2 * (kImpulse + 64)]), 0.1);
    // Both ears have the same field: the right ear is the left one a slot
    // later, sample for sample.
    for (size_t t = 0; t + 64 < stereo.size() / 2; ++t) {
        ASSERT_NEAR(stereo[2 * (t + 64) + 1], stereo[2 * t], 1e-12) << t;
    }
}

}  // namespace
}  // namespace kyr::binaural
