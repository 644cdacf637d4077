// The compiled-HRTF renderer refuses numbers it cannot render (not finite,
// beyond their range, a position too far to measure, a reverberator that
// would grow, delay bounds it cannot honour), and a refused call changes
// nothing: the renderer goes on exactly as a twin that never saw the call.
// Within the ranges, the largest values on full-scale input render finite
// samples.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "ekyr_binaural.h"
#include "kyrhrtf_fixtures.h"
#include "tools/sign_patterns.h"

namespace {

using namespace kyrhrtf_test;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

constexpr const char* kKernels = "invalid sofa binaural kernel configuration";
constexpr const char* kField = "invalid sofa binaural field configuration";
constexpr const char* kRoom = "invalid sofa binaural room configuration";
constexpr const char* kPosition = "sofa binaural source position is not finite or too far to measure";
constexpr const char* kGain = "sofa binaural source gain is not finite";
constexpr const char* kProcessGain = "sofa binaural process gain is not finite";
constexpr const char* kGainRange = "sofa binaural source gain must lie within -1e6..1e6";
constexpr const char* kProcessGainRange = "sofa binaural process gain must lie within -1e6..1e6";
constexpr double kMax = EKYR_KYRHRTF_MAX_MAGNITUDE;

std::vector<double> noise(size_t frames, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    std::vector<double> v(frames * 16);
    for (double& x : v) x = u(rng);
    return v;
}

bool all_finite(const std::vector<double>& v) {
    for (double x : v) {
        if (!std::isfinite(x)) return false;
    }
    return true;
}

// Four sources placed (ramped once audio has run) and `blocks` blocks of
// noise rendered: the histories, rings, crossfades and reverberator then
// hold signal.
std::vector<double> play(Handle& h, double shift, size_t blocks, uint32_t seed) {
    for (uint32_t s = 0; s < 4; ++s) h.set(s, 0.3 * s - 0.5 + shift, 0.8, 0.1 * s, s % 3, 0.5 + 0.1 * s);
    return h.run(noise(512 * blocks, seed), 512 * blocks, 512);
}

struct Refusal {
    const char* name;
    std::function<int(ekyr_kyrhrtf*)> call;
    const char* text;
};

TEST(KyrhrtfValues, RefusedValuesChangeNothing) {
    const Tables t = random_tables(2);
    const Field f = mirror_field(5);
    const Room room;

    auto source = [](double x, double y, double z, double gain) {
        return [x, y, z, gain](ekyr_kyrhrtf* h) {
            const double p[3] = {x, y, z};
            return ekyr_kyrhrtf_set_source(h, 2, p, 1, gain, 1, 0, 1);
        };
    };
    auto room_with = [&](std::function<void(Room&)> edit) {
        return [&room, edit](ekyr_kyrhrtf* h) {
            Room r = room;
            edit(r);
            return configure_room(h, r);
        };
    };
    auto field_with = [&](std::function<void(Field&)> edit) {
        return [&f, edit](ekyr_kyrhrtf* h) {
            Field g = f;
            edit(g);
            return configure_field(h, g);
        };
    };
    auto bounds = [&](double left_low, double left_high, double right_low, double right_high) {
        return field_with([=](Field& g) { g.bounds = {left_low, left_high, right_low, right_high}; });
    };
    auto kernels_with = [&](std::function<void(Tables&)> edit) {
        return [&t, edit](ekyr_kyrhrtf* h) {
            Tables k = t;
            edit(k);
            return configure_kernels(h, k);
        };
    };

    std::vector<Refusal> cases = {
        {"position NaN", source(kNan, 1, 0, 1.0), kPosition},
        {"position infinite", source(0, kInf, 0, 1.0), kPosition},
        {"position 1e300", source(1e300, 0, 0, 1.0), kPosition},
        // Each coordinate finite, the squared length not.
        {"position 1e154 twice", source(1e154, -1e154, 0, 1.0), kPosition},
        {"gain NaN", source(0, 1, 0, kNan), kGain},
        {"gain infinite", source(0, 1, 0, -kInf), kGain},
        {"gain 1e308", source(0, 1, 0, 1e308), kGainRange},
        {"gain just beyond -1e6", source(0, 1, 0, -std::nextafter(kMax, kInf)), kGainRange},
        {"wall reflection 1.5e6", room_with([](Room& r) { r.walls[4] = 1.5e6; }), kRoom},
        {"late level -1e308", room_with([](Room& r) { r.level = -1e308; }), kRoom},
        {"field coefficient 1e308", field_with([](Field& g) { g.coefficients[777] = 1e308; }), kField},
        {"radius just beyond 1e6 m", field_with([](Field& g) { g.radius = std::nextafter(kMax, kInf); }), kField},
        {"analysis tap 1e308", kernels_with([](Tables& k) { k.analysis[5] = 1e308; }), kKernels},
        {"low kernel -2e6", kernels_with([](Tables& k) { k.low_kernel[100] = -2e6; }), kKernels},
        {"synthesis value just beyond 1e6", kernels_with([](Tables& k) { k.values[0] = std::nextafter(kMax, kInf); }),
         kKernels},
        {"synthesis basis 1e7", kernels_with([](Tables& k) { k.basis[4000] = 1e7; }), kKernels},
        {"synthesis tap -1e300", kernels_with([](Tables& k) { k.taps[2559] = -1e300; }), kKernels},
        {"room size NaN", room_with([](Room& r) { r.size[0] = kNan; }), kRoom},
        {"room size 0", room_with([](Room& r) { r.size[1] = 0.0; }), kRoom},
        {"room size negative", room_with([](Room& r) { r.size[2] = -14.0; }), kRoom},
        {"room size above 1e6 m", room_with([](Room& r) { r.size[0] = 1.000001e6; }), kRoom},
        {"listener infinite", room_with([](Room& r) { r.listener[1] = kInf; }), kRoom},
        {"listener beyond 1e6 m", room_with([](Room& r) { r.listener[2] = -2e6; }), kRoom},
        {"wall reflection NaN", room_with([](Room& r) { r.walls[3] = kNan; }), kRoom},
        {"late feedback NaN", room_with([](Room& r) { r.feedback[2] = kNan; }), kRoom},
        {"late feedback above 1", room_with([](Room& r) { r.feedback[0] = 1.5; }), kRoom},
        {"late feedback below -1", room_with([](Room& r) { r.feedback[3] = -1.01; }), kRoom},
        {"late level NaN", room_with([](Room& r) { r.level = kNan; }), kRoom},
        {"late level infinite", room_with([](Room& r) { r.level = kInf; }), kRoom},
        {"speed of sound infinite", room_with([](Room& r) { r.speed = kInf; }), kRoom},
        {"allpass gain above 1", room_with([](Room& r) { r.allpass_gain[1] = 1.5; }), kRoom},
        {"allpass gain NaN", room_with([](Room& r) { r.allpass_gain[0] = kNan; }), kRoom},
        {"low bound below 0", bounds(0.0, 100.0, -1.0, 100.0), kField},
        {"high bound below 0 under a low of 0", bounds(0.0, -1.0, 0.0, 100.0), kField},
        {"inverted row with a low bound above 4800", bounds(0.0, 100.0, 4800.5, 100.0), kField},
        {"band centre above 24 kHz", field_with([](Field& g) { g.band_hz[76] = 24000.5; }), kField},
        {"band centre below 0", field_with([](Field& g) { g.band_hz[0] = -1.0; }), kField},
        {"band centre 1e300", field_with([](Field& g) { g.band_hz[30] = 1e300; }), kField},
        {"analysis tap NaN", kernels_with([](Tables& k) { k.analysis[17] = kNan; }), kKernels},
        {"low kernel infinite", kernels_with([](Tables& k) { k.low_kernel[2495] = kInf; }), kKernels},
        {"synthesis value NaN", kernels_with([](Tables& k) { k.values[3] = kNan; }), kKernels},
        {"synthesis basis infinite", kernels_with([](Tables& k) { k.basis[32767] = -kInf; }), kKernels},
        {"synthesis tap NaN", kernels_with([](Tables& k) { k.taps[0] = kNan; }), kKernels},
    };
    const std::pair<double, const char*> process_gains[] = {
        {kNan, kProcessGain}, {kInf, kProcessGain}, {1e308, kProcessGainRange}, {-2e6, kProcessGainRange}};
    for (const auto& process_gain : process_gains) {
        const double gain = process_gain.first;
        const char* text = process_gain.second;
        cases.push_back({"process gain",
                         [gain](ekyr_kyrhrtf* h) {
                             std::vector<double> out(1024, 7.0);
                             const int n = ekyr_kyrhrtf_process(h, nullptr, 512, out.data(), gain);
                             for (double v : out) EXPECT_EQ(v, 7.0);
                             return n;
                         },
                         text});
    }

    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h(t, f, room);
        Handle twin(t, f, room);
        ASSERT_EQ(play(h, 0.0, 3, 1), play(twin, 0.0, 3, 1));

        EXPECT_EQ(c.call(h.get()), -1);
        EXPECT_STREQ(ekyr_kyrhrtf_last_error(h.get()), c.text);

        const std::vector<double> after = play(h, 0.25, 4, 2);
        EXPECT_TRUE(all_finite(after));
        EXPECT_EQ(after, play(twin, 0.25, 4, 2));
    }
}

// The edges of every range are accepted and render finite samples.
TEST(KyrhrtfValues, RangeEdgesRenderFinite) {
    const Tables t = random_tables(3);
    Field f = mirror_field(6);
    f.bounds = {0.0, 0.0, 4800.0, 4800.0};
    f.band_hz[0] = 0.0;
    f.band_hz[76] = 24000.0;
    Room room;
    room.size[0] = 1e6;
    room.listener[1] = -1e6;
    room.feedback[0] = 1.0;
    room.feedback[1] = -1.0;
    room.allpass_gain[0] = 1.0;
    room.allpass_gain[1] = -1.0;
    Handle h(t, f, room);
    h.set(0, 1e150, -1e150, 1e150, 2);  // a length of 1.7e150 m
    h.set(1, 0.0, 0.0, 0.0, 0);
    h.set(2, -1e-300, 0.0, 0.0, 1);
    const std::vector<double> out = h.run(noise(512 * 6, 3), 512 * 6, 512);
    ASSERT_EQ(out.size(), 2u * (512 * 6 - 961));
    EXPECT_TRUE(all_finite(out));
}

// A row whose low bound lies above its high one is taken as it stands: the
// paths take the high bound, as a row holding the high bound twice does.
TEST(KyrhrtfValues, InvertedBoundsTakeTheHighBound) {
    const Tables t = random_tables(7);
    Field inverted = mirror_field(8);
    inverted.bounds = {300.0, 128.0, 4800.0, 0.0};
    Field pinned = inverted;
    pinned.bounds = {128.0, 128.0, 0.0, 0.0};
    Handle a(t, inverted, Room{});
    Handle b(t, pinned, Room{});
    const std::vector<double> out = play(a, 0.0, 4, 9);
    EXPECT_EQ(out, play(b, 0.0, 4, 9));
    EXPECT_TRUE(all_finite(out));
}

// Every gain and table value at the largest magnitude the renderer takes,
// in several sign patterns, on full-scale input: kernel tables, field
// coefficients, the measurement radius, wall reflections and the late level
// at 1e6, lossless late lines and allpass stages, a listener 1 cm from a
// wall (an image 0.1 m away), 16 near sources (no distance loss, the LFE
// among them) at gains of 1e6, and a process gain of 1e6.  Every sample
// rendered, the tail included, is finite.
TEST(KyrhrtfValues, LargestValuesOnFullScaleInputRenderFinite) {
    for (const kyr::test::SignPattern& p : kyr::test::kSignPatterns) {
        SCOPED_TRACE(p.name);
        kyr::test::Signs signs(p, 11);
        Tables t = random_tables(12);
        for (auto* v : {&t.analysis, &t.low_kernel, &t.values, &t.basis, &t.taps}) signs.fill(*v, kMax);
        Field f = mirror_field(13);
        signs.fill(f.coefficients, kMax);
        f.bounds = {0.0, 4800.0, 0.0, 4800.0};
        f.radius = kMax;
        Room room;
        room.listener[0] = 0.01;
        signs.fill(room.walls, kMax);
        room.level = kMax;
        room.damping = 0.0;
        signs.fill(room.feedback, 1.0);
        signs.fill(room.allpass_gain, 1.0);
        Handle h(t, f, room);
        for (uint32_t s = 0; s < 16; ++s) {
            // Toward the wall at x = 0, at the nearest distance, and about.
            const double x = s % 2 == 0 ? -1e-9 : -1.0;
            h.set(s, x, 0.1 * s, -0.05 * s, 0, signs.next() * kMax, 1, s == 0 ? 1 : 0);
        }
        std::vector<double> input(16 * 512 * 6);
        signs.fill(input, 1.0);
        const std::vector<double> out = h.run(input, 512 * 6, 512, kMax);
        ASSERT_EQ(out.size(), 2u * (512 * 6 - 961));
        EXPECT_TRUE(all_finite(out));
        double peak = 0.0;
        for (double v : out) peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 1e6);
        std::vector<double> tail(2 * 512);
        for (int call = 0; call < 4; ++call) {
            ASSERT_EQ(ekyr_kyrhrtf_finish(h.get(), 512, tail.data(), 512), 512);
            EXPECT_TRUE(all_finite(tail));
        }
    }
}

// A source whose image in a wall falls on the listener: in the default room
// (18 m wide, listener at 9 m) a source 18 m to the right has its image in
// the wall at x = 18 m exactly at the listener.  The image is taken at the
// nearest distance a source has, 0.1 m, not at an infinite gain.
TEST(KyrhrtfValues, ImageOnTheListenerStaysFinite) {
    const Tables t = random_tables(4);
    const Field f = mirror_field(7);
    const Room room;
    struct Case {
        uint32_t profile;
        double x;  // kDistanceM[profile] * x is exactly 18 m
    };
    for (const Case c : {Case{1, 8.206889221179754}, Case{2, 2.811719818043488}}) {
        SCOPED_TRACE(c.profile);
        Handle h(t, f, room);
        h.set(5, c.x, 0.0, 0.0, c.profile);
        const std::vector<double> out = h.run(noise(512 * 4, 5), 512 * 4, 512);
        EXPECT_TRUE(all_finite(out));
        double peak = 0.0;
        for (double v : out) peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 0.0);
    }
}

}  // namespace
