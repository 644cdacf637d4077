// The compiled-HRTF runtime over the exported renderer: output counts per
// frame, the tail capacity, the delay blocks of a field, opening twice and
// with unusable fields, the closed state, the late first OAMD state, reset,
// and the shared room defaults.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "binaural/binaural_defaults.h"
#include "binaural/kyrhrtf_runtime.h"
#include "hrtf/kernel_tables.h"

namespace kyr::binaural {
namespace {

// One frame per channel for `submit_frame`. The first frame yields 1536 - 961 = 575 output
// samples, and later frames yield all 1536.
constexpr size_t kFrame = 1536;
// NaN and the infinities feed the tail-length cases of the capacity checks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Only the omnidirectional term, 1 in every band for both ears; no delay
// unless the bounds say otherwise.
hrtf::Field flat_field(std::vector<double> bounds = {0.0, 0.0, 0.0, 0.0}) {
    hrtf::Field f;
    // 36 terms x 2 ears x 77 bands, stored as pairs, gives 11088 doubles. The open checks below
    // refuse 5543 or 5545 pairs.
    f.coefficients.assign(36 * 2 * 77 * 2, 0.0);
    for (size_t e = 0; e < 2; ++e) {
        // Index (e*77 + b)*2 is the first value of the pair for term 0, ear e and band b; every
        // other term stays 0.
        for (size_t b = 0; b < 77; ++b) f.coefficients[(e * 77 + b) * 2] = std::sqrt(4.0 * M_PI);
    }
    // 36 delay terms for each of 2 ears, all 0. The 71-entry case below shows a shorter array is
    // refused.
    f.delay_coefficients.assign(72, 0.0);
    // Four values; the tests read them as a low and a high bound per ear, and open takes
    // delay_blocks from their largest.
    f.delay_bounds = std::move(bounds);
    f.band_center_frequencies_hz.resize(77);
    // Band centres run 100, 400, …, 22900 Hz; exactly 77 are required.
    for (size_t b = 0; b < 77; ++b) f.band_center_frequencies_hz[b] = 100.0 + 300.0 * static_cast<double>(b);
    // Must be nonzero: configure_field refuses a radius of 0.
    f.measurement_radius_m = 1.0;
    return f;
}

std::vector<float> noise_frame(uint32_t seed) {
    // 16 channels, one after another: channel c's samples start at c * kFrame, as the impulse test
    // relies on.
    std::vector<float> pcm(16 * kFrame);
    // Seeded so every run and every runtime gets the same noise.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.25f, 0.25f);
    for (float& v : pcm) v = u(rng);
    return pcm;
}

// A position-only update: object 1 at Q15 (x, 16384, 0).
oamd::OamdUpdate object1_at(int16_t x) {
    oamd::OamdUpdate u;
    // Positions are indexed by object and then by x, y, z, in Q15.
    u.positions[1][0] = x;
    u.positions[1][1] = 16384;
    u.positions[1][2] = 0;
    return u;
}

// Room option 0 turns early and late reflections off; any other option turns them on.
Status open_flat(KyrhrtfRuntime& rt, uint32_t room_option = 0, Profile profile = Profile::mid) {
    return rt.open(flat_field(), hrtf::builtin_kernels(), profile, room_constants(room_option));
}

TEST(BinauralDefaults, RoomRecordModesAndFilterbank) {
    // Options 0, 1 and 7 share every room constant and differ only in the two enable flags.
    for (uint32_t option : {0u, 1u, 7u}) {
        const RoomConstants r = room_constants(option);
        const uint32_t on = option != 0 ? 1u : 0u;
        EXPECT_EQ(r.early_enabled, on);
        EXPECT_EQ(r.late_enabled, on);
        const double size[3] = {18, 18, 14}, listener[3] = {9, 9, 7};
        const double walls[6] = {0.62, 0.6, 0.58, 0.61, 0.52, 0.56};
        // memcmp requires bit-identical doubles, not merely near ones.
        EXPECT_EQ(std::memcmp(r.room_size_m, size, sizeof size), 0);
        EXPECT_EQ(std::memcmp(r.listener_m, listener, sizeof listener), 0);
        EXPECT_EQ(std::memcmp(r.wall_reflection, walls, sizeof walls), 0);
        EXPECT_EQ(r.speed_of_sound, 343.3);
        EXPECT_EQ(r.late_damping, 0.32);
        EXPECT_EQ(r.late_level, 0.22);
        EXPECT_EQ(r.allpass_delay_samples[0], 113u);
        EXPECT_EQ(r.allpass_delay_samples[1], 331u);
        EXPECT_EQ(r.allpass_gain[0], 0.63);
        EXPECT_EQ(r.allpass_gain[1], 0.51);
        const uint32_t delays[4] = {1427, 1783, 1973, 2099};
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(r.late_delay_samples[k], delays[k]);
            // Each line loses 60 dB in 0.85 s.
            EXPECT_NEAR(r.late_feedback[k], std::pow(10.0, -3.0 * delays[k] / (0.85 * 48000.0)), 1e-15) << k;
        }
    }
    const struct {
        uint32_t mode;
        Profile profile;
        int32_t rosella;
    } modes[] = {{0, Profile::mid, 3}, {1, Profile::near, 1}, {2, Profile::far, 2},
                 {3, Profile::mid, 3}, {4, Profile::mid, 3},  {0xFFFFFFFFu, Profile::mid, 3}};
    for (const auto& m : modes) {
        EXPECT_EQ(profile_for_mode(m.mode), m.profile) << m.mode;
        EXPECT_EQ(rosella_mode_for(m.mode), m.rosella) << m.mode;
    }
    // Of the modes shown, only mode 2 picks filterbank 2.
    EXPECT_EQ(rosella_filterbank_for(0), 1u);
    EXPECT_EQ(rosella_filterbank_for(1), 1u);
    EXPECT_EQ(rosella_filterbank_for(2), 2u);
    EXPECT_EQ(rosella_filterbank_for(3), 1u);
}

TEST(KyrhrtfRuntime, ProfileNames) {
    const struct {
        const char* name;
        bool ok;
        Profile stored;
    } cases[] = {{"near", true, Profile::near}, {"mid", true, Profile::mid}, {"far", true, Profile::far},
                 {"Far", false, Profile::mid},  {"", false, Profile::mid},   {"far ", false, Profile::mid},
                 {nullptr, false, Profile::mid}};
    for (const auto& c : cases) {
        Profile p = Profile::mid;
        // Only exact lower-case names match. A failed parse leaves p at its preset mid, and a null
        // name fails.
        EXPECT_EQ(profile_from_name(c.name, &p), c.ok) << (c.name ? c.name : "null");
        EXPECT_EQ(p, c.stored) << (c.name ? c.name : "null");
    }
    // A null output pointer fails even for a valid name.
    EXPECT_FALSE(profile_from_name("far", nullptr));
}

TEST(KyrhrtfRuntime, FirstFrameYields575ThenEvery1536) {
    KyrhrtfRuntime rt;
    // Defaults of a freshly built runtime, before any open.
    EXPECT_EQ(rt.handle, nullptr);
    EXPECT_EQ(rt.profile, Profile::mid);
    EXPECT_EQ(rt.delay_blocks, 1u);
    EXPECT_EQ(rt.default_tail_samples, 61200u);
    EXPECT_EQ(rt.timeline.track_count(), 15);
    ASSERT_TRUE(open_flat(rt, 1).ok());
    // Buffers are sized by open, not by construction.
    EXPECT_EQ(rt.input.size(), 8192u);
    EXPECT_EQ(rt.block_output.size(), 1024u);
    const oamd::OamdUpdate first = object1_at(0);
    const size_t expected[] = {575, 1536, 1536, 1536};
    for (size_t f = 0; f < 4; ++f) {
        const std::vector<float> pcm = noise_frame(static_cast<uint32_t>(f));
        // Only frame 0 carries an update: the initial state must come with the first audio, as the
        // late-state test shows.
        const Status s = rt.submit_frame(pcm.data(), f == 0 ? &first : nullptr, static_cast<int64_t>(f), 0, 1473);
        ASSERT_TRUE(s.ok()) << s.message;
        // Output is interleaved stereo, so its size is twice the frame count.
        EXPECT_EQ(rt.output.size(), 2 * expected[f]) << f;
        // Both counters count input samples, including the 961 that the renderer holds back.
        EXPECT_EQ(rt.submitted_samples, (f + 1) * kFrame);
        EXPECT_EQ(rt.rendered_samples, (f + 1) * kFrame);
        EXPECT_EQ(rt.input_fill, 0u);
        // Output accumulates across submits unless the owner clears it.
        rt.output.clear();  // the owner takes it
    }
}

TEST(KyrhrtfRuntime, FinishCapacity) {
    const struct {
        uint32_t delay_blocks;
        double tail;
        uint32_t frames;
    } cases[] = {
        {1, 5.0, 241024},  // ceil(240000 - 1e-9) = 240000
        {47, 0.0, 22464},  // the base 64 * 47 + 18432 = 21440
        {1, -1.0, 62208},  // the default 61200 samples, down to 61184
        {1, -kInf, 62208},
        {1, kNaN, 62208},
        {1, 0.5, 25024},  // 24000 -> 23936 + 1024
        {1, 1.0 / 48000.0, 19520},
        {1, 0.4, 20224},  // 19200 + 1024: the base 18496 is smaller
        // The largest lengths that still fit, then saturation at 2^32 - 64.
        {1, 4294966207.0 / 48000.0, 4294967168u},
        {1, 4294966271.0 / 48000.0, 4294967232u},
        {1, 4294966272.0 / 48000.0, 4294967232u},
        {1, 1e300, 4294967232u},
        {1, kInf, 4294967232u},
        {0xFFFFFFFFu, 0.0, 4294967232u},
    };
    for (const auto& c : cases) {
        KyrhrtfRuntime rt;
        // Only delay_blocks is set: finish_capacity needs no open renderer.
        rt.delay_blocks = c.delay_blocks;
        EXPECT_EQ(rt.finish_capacity(c.tail), c.frames) << c.delay_blocks << " " << c.tail;
        // Every capacity is a whole number of 64-frame blocks, as finish requires (finish(100)
        // fails below).
        EXPECT_EQ(c.frames % 64, 0u);
    }
    KyrhrtfRuntime rt;
    uint32_t frames = 7;
    // The checked form refuses every negative length, NaN and both infinities, which the plain
    // form maps to the default or saturates. frames keeps its 7.
    for (double bad : {-1.0, -1e-300, kNaN, kInf, -kInf}) {
        const Status s = rt.checked_finish_capacity(bad, &frames);
        EXPECT_EQ(s.code, KYR_ERR_INVALID_ARGUMENT) << bad;
        EXPECT_EQ(s.stage, "render");
        EXPECT_EQ(frames, 7u);
    }
    // A null output pointer is refused.
    EXPECT_EQ(rt.checked_finish_capacity(5.0, nullptr).code, KYR_ERR_INVALID_ARGUMENT);
    ASSERT_TRUE(rt.checked_finish_capacity(5.0, &frames).ok());
    EXPECT_EQ(frames, 241024u);
    // 1e300 is finite, so it is accepted and saturates like the plain form.
    ASSERT_TRUE(rt.checked_finish_capacity(1e300, &frames).ok());
    EXPECT_EQ(frames, 4294967232u);
}

TEST(KyrhrtfRuntime, DelayBlocksFromTheLargestBound) {
    const struct {
        std::vector<double> bounds;
        uint32_t blocks;
    } cases[] = {
        {{0.0, 0.0, 0.0, 0.0}, 1},
        {{0.0, 30.0, 1.0, 64.0}, 1},
        {{0.0, 64.5, 0.0, 10.0}, 2},  // m = 65
        {{0.0, 20.0, 0.0, 128.0}, 2},
        {{0.0, 20.0, 0.0, 128.0 + 1e-10}, 2},  // a hair above counts as 128
        {{0.0, 20.0, 0.0, 128.5}, 3},
        // The left ear's bounds count as the right ear's do.
        {{4000.0, 4000.0, 0.0, 100.0}, 63},
        {{0.0, 4800.0, 0.0, 4800.0}, 75},
        // A low bound above its high one counts too.
        {{0.0, 10.0, 200.0, 100.0}, 4},
    };
    for (const auto& c : cases) {
        KyrhrtfRuntime rt;
        // Room option 0, so only the field's bounds decide.
        const Status s = rt.open(flat_field(c.bounds), hrtf::builtin_kernels(), Profile::mid, room_constants(0));
        ASSERT_TRUE(s.ok()) << s.message;
        // The largest bound, rounded up to whole samples, is divided by 64 and rounded up, with at
        // least one block. 64.5 becomes 65 and then 2, 4800 gives 75, and 200 gives 4 (200 / 64 =
        // 3.125).
        EXPECT_EQ(rt.delay_blocks, c.blocks) << c.bounds[0] << " " << c.bounds[1] << " " << c.bounds[3];
    }
}

TEST(KyrhrtfRuntime, SecondOpenIsRefusedAndKeepsTheFirst) {
    KyrhrtfRuntime rt;
    // The high bound of 200 makes 4 delay blocks, under the near profile.
    ASSERT_TRUE(
        rt.open(flat_field({0.0, 200.0, 0.0, 10.0}), hrtf::builtin_kernels(), Profile::near, room_constants(1)).ok());
    ekyr_kyrhrtf* first = rt.handle;
    // Every argument differs, so any leak from the second open would show in the checks below.
    const Status s = rt.open(flat_field(), hrtf::builtin_kernels(), Profile::far, room_constants(0));
    EXPECT_EQ(s.code, KYR_ERR_STATE);
    EXPECT_EQ(s.stage, "render");
    EXPECT_EQ(s.message, "binaural runtime already open");
    EXPECT_EQ(rt.handle, first);
    EXPECT_EQ(rt.profile, Profile::near);
    EXPECT_EQ(rt.delay_blocks, 4u);
    const std::vector<float> pcm = noise_frame(3);
    const oamd::OamdUpdate u = object1_at(0);
    // The first renderer still works, and its first frame yields the usual 575.
    ASSERT_TRUE(rt.submit_frame(pcm.data(), &u, 0, 0, 1473).ok());
    EXPECT_EQ(rt.output.size(), 2 * 575u);
}

// The checks that owners run before opening, which make no renderer: the
// field's, then the kernel tables', say what open said of the same tables.
void expect_checks_say(const hrtf::Field& field, const hrtf::Kernels& kernels, const Status& opened, const char* what) {
    // The field is checked first, and the kernels only when it passes, matching the error open
    // reports first.
    Status checked = KyrhrtfRuntime::check_field(field);
    if (checked.ok()) checked = KyrhrtfRuntime::check_kernels(kernels);
    EXPECT_EQ(checked.code, opened.code) << what;
    EXPECT_EQ(checked.message, opened.message) << what;
    // A passing check reports stage "none"; a failure reports "render".
    EXPECT_EQ(checked.stage, checked.ok() ? "none" : "render") << what;
}

TEST(KyrhrtfRuntime, UnusableArraysAreRefusedBeforeTheRendererIsMade) {
    const struct {
        const char* what;
        void (*spoil)(hrtf::Field&, hrtf::Kernels&);
        const char* message;
    } cases[] = {
        {"5543 coefficients", [](hrtf::Field& f, hrtf::Kernels&) { f.coefficients.resize(5543 * 2); },
         "compiled HRTF field has unexpected array sizes"},
        {"5545 coefficients", [](hrtf::Field& f, hrtf::Kernels&) { f.coefficients.resize(5545 * 2); },
         "compiled HRTF field has unexpected array sizes"},
        {"76 band centres", [](hrtf::Field& f, hrtf::Kernels&) { f.band_center_frequencies_hz.resize(76); },
         "compiled HRTF field has unexpected array sizes"},
        {"71 delay coefficients", [](hrtf::Field& f, hrtf::Kernels&) { f.delay_coefficients.resize(71); },
         "compiled HRTF field has unexpected array sizes"},
        {"empty bounds", [](hrtf::Field& f, hrtf::Kernels&) { f.delay_bounds.clear(); },
         "compiled HRTF field has unexpected array sizes"},
        {"short synthesis basis", [](hrtf::Field&, hrtf::Kernels& k) { k.qmf_synthesis_basis.pop_back(); },
         "filterbank kernel tables have unexpected array sizes"},
        {"count above the entries",
         [](hrtf::Field&, hrtf::Kernels& k) {
             // One entry beyond the values actually held.
             k.hybrid_synthesis_count = static_cast<uint32_t>(k.hybrid_synthesis_values.size() + 1);
         },
         "filterbank kernel tables have unexpected array sizes"},
    };
    for (const auto& c : cases) {
        hrtf::Field field = flat_field();
        hrtf::Kernels kernels = hrtf::builtin_kernels();
        // Each case spoils one array of an otherwise valid pair.
        c.spoil(field, kernels);
        KyrhrtfRuntime rt;
        const Status s = rt.open(field, kernels, Profile::mid, room_constants(0));
        EXPECT_EQ(s.code, KYR_ERR_HRTF_FORMAT) << c.what;
        EXPECT_EQ(s.stage, "render");
        EXPECT_EQ(s.message, c.message) << c.what;
        // A refused table leaves no renderer behind.
        EXPECT_EQ(rt.handle, nullptr) << c.what;
        expect_checks_say(field, kernels, s, c.what);
        // Nothing was made, so a correct open still works.
        EXPECT_TRUE(open_flat(rt).ok()) << c.what;
        EXPECT_NE(rt.handle, nullptr);
    }
}

TEST(KyrhrtfRuntime, RendererRefusalsNameTheCall) {
    const struct {
        const char* what;
        void (*spoil)(hrtf::Field&, hrtf::Kernels&, RoomConstants&);
        kyr_error code;
        const char* message;
    } cases[] = {
        {"no synthesis entries", [](hrtf::Field&, hrtf::Kernels& k, RoomConstants&) { k.hybrid_synthesis_count = 0; },
         KYR_ERR_HRTF_FORMAT, "configure_kernels failed: invalid sofa binaural kernel configuration"},
        {"radius 0", [](hrtf::Field& f, hrtf::Kernels&, RoomConstants&) { f.measurement_radius_m = 0.0; },
         KYR_ERR_HRTF_FORMAT, "configure_field failed: invalid sofa binaural field configuration"},
        // Delay bounds the paths cannot honour, or a bound (even a low one
        // above its high one, which the paths never take) that would make
        // the tail of any length.
        {"bounds below 0", [](hrtf::Field& f, hrtf::Kernels&, RoomConstants&) { f.delay_bounds.assign(4, -1.0); },
         KYR_ERR_HRTF_FORMAT, "configure_field failed: invalid sofa binaural field configuration"},
        {"low bound of 1e12 samples", [](hrtf::Field& f, hrtf::Kernels&, RoomConstants&) { f.delay_bounds[0] = 1e12; },
         KYR_ERR_HRTF_FORMAT, "configure_field failed: invalid sofa binaural field configuration"},
        {"speed of sound 0", [](hrtf::Field&, hrtf::Kernels&, RoomConstants& r) { r.speed_of_sound = 0.0; },
         KYR_ERR_RENDER_FAILED, "configure_room failed: invalid sofa binaural room configuration"},
        {"damping 1", [](hrtf::Field&, hrtf::Kernels&, RoomConstants& r) { r.late_damping = 1.0; },
         KYR_ERR_RENDER_FAILED, "configure_room failed: invalid sofa binaural room configuration"},
    };
    for (const auto& c : cases) {
        hrtf::Field field = flat_field();
        hrtf::Kernels kernels = hrtf::builtin_kernels();
        RoomConstants room = room_constants(1);
        // Room option 1, so the room's constants are used and checked by configure_room.
        c.spoil(field, kernels, room);
        KyrhrtfRuntime rt;
        const Status s = rt.open(field, kernels, Profile::mid, room);
        EXPECT_EQ(s.code, c.code) << c.what;
        EXPECT_EQ(s.stage, "render");
        EXPECT_EQ(s.message, c.message) << c.what;
        // The room is the owner's own constants, which the checks leave.
        expect_checks_say(field, kernels, c.code == KYR_ERR_RENDER_FAILED ? Status{} : s, c.what);
        // The renderer was made: the runtime counts as open from here on.
        EXPECT_NE(rt.handle, nullptr) << c.what;
        // Even though configuration failed, a second open on this runtime is refused.
        EXPECT_EQ(open_flat(rt).code, KYR_ERR_STATE) << c.what;
    }
}

TEST(KyrhrtfRuntime, ClosedStateAndNullArguments) {
    KyrhrtfRuntime rt;
    const std::vector<float> pcm = noise_frame(1);
    std::vector<double> out = {1.0, 2.0};
    // All three calls fail alike on an unopened runtime, and finish leaves out untouched.
    for (const Status& s : {rt.submit_frame(pcm.data(), nullptr, 0, 0, 1473), rt.finish(512, &out), rt.reset()}) {
        EXPECT_EQ(s.code, KYR_ERR_STATE);
        EXPECT_EQ(s.stage, "render");
        EXPECT_EQ(s.message, "binaural runtime is not open");
    }
    EXPECT_EQ(out.size(), 2u);
    ASSERT_TRUE(open_flat(rt).ok());
    Status s = rt.submit_frame(nullptr, nullptr, 0, 0, 1473);
    EXPECT_EQ(s.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s.message, "null frame");
    s = rt.finish(512, nullptr);
    EXPECT_EQ(s.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s.message, "null output");
    // A zero-frame finish is allowed and empties out, since 0 is a multiple of 64.
    EXPECT_TRUE(rt.finish(0, &out).ok());
    EXPECT_TRUE(out.empty());
}

TEST(KyrhrtfRuntime, RendererFailuresCarryItsText) {
    // A profile outside the renderer's three is refused at the first block.
    KyrhrtfRuntime rt;
    // open accepts profile 3; the failure appears only when the first block sets its sources.
    ASSERT_TRUE(open_flat(rt, 0, static_cast<Profile>(3)).ok());
    const std::vector<float> pcm = noise_frame(2);
    const oamd::OamdUpdate u = object1_at(0);
    const Status s = rt.submit_frame(pcm.data(), &u, 0, 0, 1473);
    EXPECT_EQ(s.code, KYR_ERR_RENDER_FAILED);
    EXPECT_EQ(s.stage, "render");
    // The failing source is the LFE's, named in the message, and the renderer's own text is kept
    // after the call name.
    EXPECT_EQ(s.message, "set_source(LFE) failed: invalid sofa binaural source update");
    EXPECT_EQ(rt.submitted_samples, 0u);  // the failed frame is not counted
    // A tail request that is not a multiple of 64 frames.
    std::vector<double> out;
    // 100 is not a multiple of 64. The runtime passes the request on, and the renderer's refusal
    // text comes back.
    const Status f = rt.finish(100, &out);
    EXPECT_EQ(f.code, KYR_ERR_RENDER_FAILED);
    EXPECT_EQ(f.message, "sofa finish failed: invalid sofa binaural finish request");
}

TEST(KyrhrtfRuntime, FirstStateAfterAudioFailsTheSecondFrame) {
    KyrhrtfRuntime rt;
    ASSERT_TRUE(open_flat(rt).ok());
    const std::vector<float> pcm = noise_frame(4);
    // The first frame carries no update.
    ASSERT_TRUE(rt.submit_frame(pcm.data(), nullptr, 0, 0, 1473).ok());
    const oamd::OamdUpdate u = object1_at(0);
    // An initial state that arrives after audio has been rendered is refused, with stage "oamd".
    const Status s = rt.submit_frame(pcm.data(), &u, 1, 0, 1473);
    EXPECT_EQ(s.code, KYR_ERR_OAMD_UNSUPPORTED_VARIANT);
    EXPECT_EQ(s.stage, "oamd");
    EXPECT_NE(s.message.find("late_initial_binaural_state"), std::string::npos) << s.message;
    // Only the first frame is counted.
    EXPECT_EQ(rt.submitted_samples, kFrame);
}

TEST(KyrhrtfRuntime, ResetKeepsPinsAndTakesTheNextStateAsInitial) {
    KyrhrtfRuntime rt;
    ASSERT_TRUE(open_flat(rt, 1, Profile::far).ok());
    const timeline::Position pinned = {-1.0, 0.25, 0.5};
    // The pin must outrank the OAMD position given for object 2 below.
    rt.timeline.set_fixed_position(2, pinned);
    const std::vector<float> pcm = noise_frame(5);
    oamd::OamdUpdate u = object1_at(32767);
    u.positions[2][0] = 32767;
    u.positions[2][1] = u.positions[2][2] = 0;
    // Only frame 0 carries the update, with object 1 at Q15 x = 32767.
    for (int64_t f = 0; f < 3; ++f) ASSERT_TRUE(rt.submit_frame(pcm.data(), f == 0 ? &u : nullptr, f, 0, 1473).ok());
    ASSERT_TRUE(rt.reset().ok());
    // Reset clears the output, counters, fill and timeline, but keeps the profile and the pin.
    EXPECT_TRUE(rt.output.empty());
    EXPECT_EQ(rt.submitted_samples, 0u);
    EXPECT_EQ(rt.rendered_samples, 0u);
    EXPECT_EQ(rt.input_fill, 0u);
    EXPECT_FALSE(rt.timeline.initialised());
    EXPECT_EQ(rt.profile, Profile::far);
    // A fresh stream: the update of frame 0 is the initial state again, the
    // pin still holds, and the renderer drops its latency once more.
    const oamd::OamdUpdate v = object1_at(0);
    ASSERT_TRUE(rt.submit_frame(pcm.data(), &v, 0, 0, 1473).ok());
    EXPECT_EQ(rt.output.size(), 2 * 575u);
    double xyz[6] = {};
    // Asks at sample 1536 for objects 1 and 2, three doubles each.
    ASSERT_TRUE(rt.timeline.positions_at(static_cast<int64_t>(rt.rendered_samples), xyz, 2).ok());
    EXPECT_EQ(xyz[0], -1.0);  // object 1 from the new initial state
    EXPECT_EQ(xyz[3], pinned[0]);
    EXPECT_EQ(xyz[4], pinned[1]);
    EXPECT_EQ(xyz[5], pinned[2]);
}

TEST(KyrhrtfRuntime, ProgrammeAndTailKeepAnImpulseAtItsIndex) {
    // One object straight ahead, an impulse at input sample 2500: the
    // frames and the tail together give the programme its full length back,
    // with the impulse where it went in.
    KyrhrtfRuntime rt;
    ASSERT_TRUE(open_flat(rt).ok());
    // x = 16384 together with y = 0 on the next line places object 1 straight ahead.
    oamd::OamdUpdate u = object1_at(16384);
    u.positions[1][1] = 0;  // front
    const size_t frames = 3, at = 2500;
    std::vector<double> all;
    for (size_t f = 0; f < frames; ++f) {
        std::vector<float> pcm(16 * kFrame, 0.0f);
        // Channel 1 is object 1's. 2500 = 1*1536 + 964, so the impulse goes into frame 1 at offset
        // 964.
        if (at / kFrame == f) pcm[1 * kFrame + at % kFrame] = 1.0f;
        ASSERT_TRUE(rt.submit_frame(pcm.data(), f == 0 ? &u : nullptr, static_cast<int64_t>(f), 0, 1473).ok());
        all.insert(all.end(), rt.output.begin(), rt.output.end());
        rt.output.clear();
    }
    // No extra tail: the base 64*1 + 18432 = 18496, plus 1024, gives 19520.
    const uint32_t capacity = rt.finish_capacity(0.0);
    EXPECT_EQ(capacity, 19520u);
    std::vector<double> tail;
    ASSERT_TRUE(rt.finish(capacity, &tail).ok());
    EXPECT_EQ(tail.size(), 2u * capacity);
    all.insert(all.end(), tail.begin(), tail.end());
    // 3*1536 - 961 + 19520 = 23167 stereo frames. The 961 held back at the start are the ones
    // missing, so output index t lines up with input index t.
    EXPECT_EQ(all.size() / 2, frames * kFrame - 961 + capacity);
    size_t peak = 0;
    for (size_t t = 0; t < all.size() / 2; ++t) {
        // Only the left ear is searched, and a tie keeps the earlier index.
        if (std::fabs(all[2 * t]) > std::fabs(all[2 * peak])) peak = t;
        EXPECT_EQ(all[2 * t], all[2 * t + 1]) << t;  // straight ahead: both ears alike
    }
    EXPECT_EQ(peak, at);
    // A second finish continues the silence tail; the renderer keeps going.
    ASSERT_TRUE(rt.finish(64, &tail).ok());
    EXPECT_EQ(tail.size(), 128u);
}

}  // namespace
}  // namespace kyr::binaural
