// The Rosella runtime end to end: opening and its checks, the state
// machine, output counts and latency, chunking, finish, reset and the
// left/right symmetry of a mirrored model.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>

#include "binaural/rosella_direction.h"
#include "binaural/rosella_renderer.h"
#include "rosella_test_support.h"

namespace kyr::hrtf {
namespace {

using rosella_test::ModelFiles;
using rosella_test::noise_frame;
using rosella_test::run_programme;

// Loads the "demo" fixture once, through a function-local static, and shares it by const
// reference. Tests that need a changed model copy it first, as the model cases and the flat model
// below do.
const RosellaModel& demo() {
    static const RosellaModel m = ModelFiles::load("demo");
    return m;
}

// The defaults give filterbank 1, which has a latency of 961 samples. A chunk of 1 frame renders
// each submitted frame at once. Every other field keeps its RosellaRenderOptions default.
RosellaRenderOptions small_options(uint32_t kind = 1, int32_t chunk = 1, int32_t slots = 64) {
    RosellaRenderOptions o;
    o.filterbank = kind;
    o.chunk_frames = chunk;
    o.room_impulse_slots = slots;
    return o;
}

// Each case changes a valid base. The first case and the "bank 3, mode 9" case set two bad fields
// and expect only one message. That shows the order of the checks: chunk_frames before
// room_impulse_slots, and filterbank before mode. The last two cases show that a zero tail, a zero
// gain and a negative gain are all accepted.
TEST(RosellaRuntime, OpenChecksOptionsInOrder) {
    struct Case {
        const char* name;
        std::function<void(RosellaRenderOptions&)> mutate;
        const char* message;  // empty: accepted
    };
    // The lambdas below capture these by reference. This holds only because the cases are used
    // inside this scope.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"chunk and slots 0",
         [](RosellaRenderOptions& o) {
             // Both fields are bad, but only the chunk_frames message is expected, so that check
             // comes first.
             o.chunk_frames = 0;
             o.room_impulse_slots = 0;
         },
         "chunk_frames must be positive"},
        {"slots 0", [](RosellaRenderOptions& o) { o.room_impulse_slots = 0; }, "room_impulse_slots must be positive"},
        {"tail negative", [](RosellaRenderOptions& o) { o.tail_seconds = -0.5; }, "tail_seconds must be non-negative"},
        {"tail nan", [&](RosellaRenderOptions& o) { o.tail_seconds = nan; }, "tail_seconds must be non-negative"},
        {"gain inf", [&](RosellaRenderOptions& o) { o.output_gain = inf; }, "output_gain must be finite"},
        {"gain nan", [&](RosellaRenderOptions& o) { o.output_gain = nan; }, "output_gain must be finite"},
        {"delay", [](RosellaRenderOptions& o) { o.object_delay_samples = -1; },
         "object_delay_samples must be non-negative"},
        {"bank 0", [](RosellaRenderOptions& o) { o.filterbank = 0; }, "unknown Rosella filterbank"},
        {"bank 3, mode 9",
         [](RosellaRenderOptions& o) {
             // The filterbank message wins over the bad mode, so the filterbank is checked before
             // the distance mode.
             o.filterbank = 3;
             o.mode = 9;
         },
         "unknown Rosella filterbank"},
        {"mode 0", [](RosellaRenderOptions& o) { o.mode = 0; }, "Rosella distance mode must be 1, 2 or 3"},
        {"mode 4", [](RosellaRenderOptions& o) { o.mode = 4; }, "Rosella distance mode must be 1, 2 or 3"},
        {"tail 0, gain 0", [](RosellaRenderOptions& o) { o.tail_seconds = 0.0, o.output_gain = 0.0; }, ""},
        {"negative gain, mode 1", [](RosellaRenderOptions& o) { o.output_gain = -2.0, o.mode = 1; }, ""},
    };
    // A fresh runtime per case means a refused open leaves nothing behind for the next case.
    for (const Case& c : cases) {
        RosellaRuntime rt;
        // The base must open cleanly, so each failure comes only from the case's own mutation.
        RosellaRenderOptions o = small_options();
        c.mutate(o);
        const Status s = rt.open(demo(), o);
        // The check that owners run before opening says the same.
        const Status checked = RosellaRuntime::check(demo(), o);
        EXPECT_EQ(checked.code, s.code) << c.name;
        EXPECT_EQ(checked.message, s.message) << c.name;
        // An empty message marks a case that must open. Every other case must be refused with an
        // invalid-argument status on the "render" stage, and the runtime must stay closed.
        if (c.message[0] == '\0') {
            EXPECT_TRUE(s.ok()) << c.name << ": " << s.message;
            EXPECT_TRUE(rt.is_open());
        } else {
            EXPECT_EQ(s.code, KYR_ERR_INVALID_ARGUMENT) << c.name;
            EXPECT_EQ(s.stage, "render") << c.name;
            EXPECT_EQ(s.message, c.message) << c.name;
            EXPECT_FALSE(rt.is_open()) << c.name;
        }
    }
}

// Model data that would crash the room or poison the filters is refused
// at open (the loader takes the data as they come).
TEST(RosellaRuntime, OpenRefusesUnusableModels) {
    struct Case {
        const char* name;
        std::function<void(RosellaModel&)> mutate;
        // The distance mode the case opens with. Profile 2 with a zero minimum distance is refused
        // in mode 2 and accepted in mode 3, so which profiles are checked depends on this mode.
        int mode;
        kyr_error code;
        const char* message;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"inf field", [&](RosellaModel& m) { m.field_1[17] = inf; }, 3, KYR_ERR_HRTF_FORMAT,
         "Rosella model direction fields must be finite"},
        {"min distance 0 (mid, always used)",
         [](RosellaModel& m) { m.distance_profiles[3].values[kProfileMinDistance] = 0.0f; }, 1, KYR_ERR_HRTF_FORMAT,
         "Rosella model distance profile 3 minimum distance must be positive"},
        {"min distance 0 (far, in use)",
         [](RosellaModel& m) { m.distance_profiles[2].values[kProfileMinDistance] = 0.0f; }, 2, KYR_ERR_HRTF_FORMAT,
         "Rosella model distance profile 2 minimum distance must be positive"},
        {"min distance 0 (far, unused)",
         [](RosellaModel& m) { m.distance_profiles[2].values[kProfileMinDistance] = 0.0f; }, 3, KYR_OK, ""},
        {"box off the origin", [](RosellaModel& m) { m.distance_profiles[3].values[kProfileUpMin] = 0.5f; }, 3,
         KYR_ERR_HRTF_FORMAT, "Rosella model distance profile 3 box must hold the origin"},
        {"inf length scale", [&](RosellaModel& m) { m.distance_profiles[1].values[kProfileLengthScale] = inf; }, 1,
         KYR_ERR_HRTF_FORMAT, "Rosella model distance profile 1 must be finite"},
        {"negative send weight", [](RosellaModel& m) { m.b_scalar_1 = -1.0f; }, 3, KYR_ERR_HRTF_FORMAT,
         "Rosella model room send scale and weight must be finite, the weight non-negative"},
        {"missing phase step", [](RosellaModel& m) { m.hybrid_values.pop_back(); }, 3, KYR_ERR_HRTF_FORMAT,
         "Rosella model has fewer phase steps than phase codes 1"},
        {"short path terms", [](RosellaModel& m) { m.ear_terms_0.resize(35); }, 3, KYR_ERR_HRTF_FORMAT,
         "Rosella model path terms must hold 36 values per ear"},
        {"short head", [](RosellaModel& m) { m.b_values_5.resize(4); }, 3, KYR_ERR_HRTF_FORMAT,
         "Rosella model head geometry must hold 5 finite values"},
        {"no FDN line",
         [](RosellaModel& m) {
             m.a_length_words = {0, 0, 0, 0};
         },
         3, KYR_ERR_HRTF_FORMAT, "Rosella model FDN delays must include a line of at least 1 slot"},
        {"tap outside", [](RosellaModel& m) { m.a_item_words[2] = 26; }, 3, KYR_ERR_HRTF_FORMAT,
         "Rosella model tap delay 26 reaches outside the FDN buffer of 13 slots"},
        {"growing room", [](RosellaModel& m) { std::fill(m.a_grid_8.begin(), m.a_grid_8.end(), 1e30f); }, 3,
         KYR_ERR_HRTF_FORMAT,
         "Rosella model room feedback is unstable: the line gains times the feedback matrix exceed 1 in band 0"},
        // The room's bounds: what circulates in it may be kept (unit line
        // gains through the orthogonal matrix, allpass gains of magnitude
        // 1), never made to grow.
        {"lossless room",
         [](RosellaModel& m) {
             // Each run of eight floats holds four real parts, then four imaginary parts, so this
             // sets every line gain to 1 + 0i. The "one band grows" case writes its real part at
             // +0 and its imaginary part at +4 in the same way.
             for (size_t i = 0; i < m.a_grid_8.size(); ++i) m.a_grid_8[i] = i % 8 < 4 ? 1.0f : 0.0f;
             // Allpass gains of magnitude exactly 1 sit on the allowed bound of -1..1. They are
             // accepted, unlike the -1.25 in the "allpass gain beyond 1" case.
             m.a_pair_values = {1.0f, -1.0f, 1.0f};
         },
         3, KYR_OK, ""},
        // A lossless matrix stored as floats: the reflection I - 2 v v^T /
        // |v|^2 of v = (1, 2, 3, 4), each value k / 30 rounded to 24 bits,
        // whose largest singular value comes out 7e-8 above 1 (numpy).
        {"lossless room through a rounded reflection",
         [](RosellaModel& m) {
             // Here |v|^2 = 1 + 4 + 9 + 16 = 30. So element (i, k) is (30·δik − 2·vi·vk) / 30,
             // stored row-major at 4i + k.
             const float v[4] = {1.0f, 2.0f, 3.0f, 4.0f};
             for (size_t i = 0; i < 4; ++i) {
                 for (size_t k = 0; k < 4; ++k) {
                     // Worked values: (0,0) = (30 − 2) / 30 = 28/30, (3,3) = (30 − 32) / 30 =
                     // −2/30, and (0,3) = −8/30. Each is rounded to float on storage.
                     m.a_values_16[4 * i + k] = static_cast<float>(((i == k ? 30.0 : 0.0) - 2.0 * v[i] * v[k]) / 30.0);
                 }
             }
             // Unit line gains in every band leave the stability check to the rounded reflection
             // alone. The check must therefore allow its tiny excess over 1.
             for (size_t i = 0; i < m.a_grid_8.size(); ++i) m.a_grid_8[i] = i % 8 < 4 ? 1.0f : 0.0f;
         },
         3, KYR_OK, ""},
        {"one band grows",
         [](RosellaModel& m) {
             // Band 37 (group 9, lane 1): line gains 0.6 + 0.9i, of
             // magnitude 1.08.
             for (size_t r = 0; r < 4; ++r) {
                 // Group 9, row r starts at 32·9 + 8r. Lane 1 puts the real part at +1 and the
                 // imaginary part at +5. The magnitude is √(0.36 + 0.81) = √1.17 ≈ 1.08, and the
                 // band number is 4·9 + 1 = 37.
                 m.a_grid_8[32 * 9 + 1 + 8 * r] = 0.6f;
                 m.a_grid_8[32 * 9 + 1 + 8 * r + 4] = 0.9f;
             }
         },
         3, KYR_ERR_HRTF_FORMAT,
         "Rosella model room feedback is unstable: the line gains times the feedback matrix exceed 1 in band 37"},
        {"allpass gain beyond 1", [](RosellaModel& m) { m.a_pair_values[1] = -1.25f; }, 3, KYR_ERR_HRTF_FORMAT,
         "Rosella model allpass gains must lie within -1..1"},
        {"alternate room with broken tables",
         [](RosellaModel& m) {
             // The FDN lengths are also broken, yet the expected answer is "not supported". So the
             // room mode is judged before the FDN tables.
             m.a_mode_value = 0.75f;
             m.a_length_words = {0, 0, 0, 0};
         },
         3, KYR_ERR_NOT_SUPPORTED, "alternate Rosella table-A room mode"},
    };
    for (const Case& c : cases) {
        // Each case mutates its own copy, so the shared demo model stays untouched for later
        // cases.
        RosellaModel m = demo();
        c.mutate(m);
        RosellaRuntime rt;
        RosellaRenderOptions o = small_options();
        o.mode = c.mode;
        const Status s = rt.open(m, o);
        EXPECT_EQ(s.code, c.code) << c.name << ": " << s.message;
        EXPECT_EQ(s.message, c.message) << c.name;
        // The runtime is open exactly when the expected code is KYR_OK.
        EXPECT_EQ(rt.is_open(), c.code == KYR_OK) << c.name;
        // The check that owners run before opening, which builds nothing,
        // says the same.
        const Status checked = RosellaRuntime::check(m, o);
        EXPECT_EQ(checked.code, s.code) << c.name;
        EXPECT_EQ(checked.message, s.message) << c.name;
        if (c.code != KYR_OK) {
            EXPECT_EQ(s.stage, "render");
            // A refused open may be repeated with a usable model.
            EXPECT_TRUE(rt.open(demo(), o).ok()) << c.name;
        }
    }
    // A model file whose allpass stage has 0 slots loads, and open refuses it.
    const RosellaModel zero = ModelFiles::load("allpass_zero");
    RosellaRuntime rt;
    // small_options uses mode 3. This file's allpass lengths fail whatever profile checks that
    // mode selects.
    const Status s = rt.open(zero, small_options());
    EXPECT_EQ(s.code, KYR_ERR_HRTF_FORMAT);
    EXPECT_EQ(s.message, "Rosella model allpass lengths must be at least 1 slot");
    EXPECT_EQ(RosellaRuntime::check(zero, small_options()).message, s.message);
}

TEST(RosellaRuntime, AlternateRoomModeIsNotSupported) {
    const RosellaModel alt = ModelFiles::load("alternate_room");
    RosellaRuntime rt;
    // The refusal leaves the runtime closed, so the submit below reports "not open". A later open
    // with the demo model then works on the same object.
    Status s = rt.open(alt, small_options());
    EXPECT_EQ(s.code, KYR_ERR_NOT_SUPPORTED);
    EXPECT_EQ(s.stage, "render");
    EXPECT_EQ(s.message, "alternate Rosella table-A room mode");
    // One frame is 16 planes of 1536 samples each, laid out plane after plane, as noise_frame
    // fills them.
    const std::vector<float> pcm(16 * 1536, 0.0f);
    s = rt.submit_frame(pcm.data(), nullptr, 0, 0, 1473);
    EXPECT_EQ(s.code, KYR_ERR_STATE);
    EXPECT_EQ(s.message, "Rosella runtime is not open");
    EXPECT_TRUE(rt.open(demo(), small_options()).ok());
}

TEST(RosellaRuntime, StateMachine) {
    RosellaRuntime rt;
    const std::vector<float> pcm(16 * 1536, 0.0f);
    std::vector<double> out{1.0};
    struct Expect {
        Status s;
        kyr_error code;
        const char* message;
    };
    // These statuses are computed while the array is built, in order, on a runtime that was never
    // opened. All three must report "not open" on the "render" stage.
    const Expect closed[] = {
        {rt.submit_frame(pcm.data(), nullptr, 0, 0, 1473), KYR_ERR_STATE, "Rosella runtime is not open"},
        {rt.finish(0, &out), KYR_ERR_STATE, "Rosella runtime is not open"},
        {rt.reset(), KYR_ERR_STATE, "Rosella runtime is not open"},
    };
    for (const Expect& e : closed) {
        EXPECT_EQ(e.s.code, e.code);
        EXPECT_EQ(e.s.stage, "render");
        EXPECT_EQ(e.s.message, e.message);
    }
    // Before open the default kind's latency of 961 is used. Five seconds at 48000 samples gives
    // 240000 + 961 + 512 = 241473 samples, which rounds up to 472 blocks of 512 = 241664.
    EXPECT_EQ(rt.finish_capacity(5.0), 241664u);  // default kind before open

    ASSERT_TRUE(rt.open(demo(), small_options(1, 1)).ok());
    // A second open is refused even with different options. The runtime keeps filterbank 1 with
    // chunk 1, which the output count below relies on.
    Status s = rt.open(demo(), small_options(2, 64));
    EXPECT_EQ(s.code, KYR_ERR_STATE);
    EXPECT_EQ(s.message, "Rosella runtime is already open");
    s = rt.submit_frame(nullptr, nullptr, 0, 0, 1473);
    EXPECT_EQ(s.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s.message, "null frame");
    // The first configuration stays: one frame of chunk 1 renders at once.
    ASSERT_TRUE(rt.submit_frame(pcm.data(), nullptr, 0, 0, 1473).ok());
    // Output is interleaved stereo. The first frame loses the 961-sample latency: 2 × (1536 − 961)
    // = 1150 values.
    EXPECT_EQ(rt.output().size(), 2u * (1536 - 961));
    EXPECT_EQ(rt.metadata_block_updates(), 0);
    EXPECT_EQ(rt.input_samples(), 1536);
    EXPECT_EQ(rt.processed_input_samples(), 1536);
    // A timeline failure comes back as it is, before any sample is taken:
    // here the first OAMD state after samples were rendered.
    oamd::OamdUpdate late;
    // A default-constructed update given at frame 1, after samples were rendered, is refused.
    // Input, metadata and output counters all stay where they were.
    s = rt.submit_frame(pcm.data(), &late, 1, 0, 1473);
    EXPECT_EQ(s.code, KYR_ERR_OAMD_UNSUPPORTED_VARIANT);
    EXPECT_EQ(s.stage, "oamd");
    EXPECT_EQ(rt.input_samples(), 1536);
    EXPECT_EQ(rt.metadata_block_updates(), 0);
    EXPECT_EQ(rt.output().size(), 2u * (1536 - 961));

    // Finishing with a capacity of 0 still succeeds. A finished runtime refuses submits but still
    // counts as open, so open keeps saying "already open".
    ASSERT_TRUE(rt.finish(0, &out).ok());
    EXPECT_TRUE(rt.is_finished());
    s = rt.submit_frame(pcm.data(), nullptr, 1, 0, 1473);
    EXPECT_EQ(s.code, KYR_ERR_STATE);
    EXPECT_EQ(s.message, "Rosella runtime is already finished");
    s = rt.open(demo(), small_options());
    EXPECT_EQ(s.message, "Rosella runtime is already open");

    // Reset clears the output, the counters and the finished flag but keeps the runtime open. A
    // frame with an initial update is then accepted and initialises the timeline.
    ASSERT_TRUE(rt.reset().ok());
    EXPECT_FALSE(rt.is_finished());
    EXPECT_TRUE(rt.output().empty());
    EXPECT_EQ(rt.input_samples(), 0);
    oamd::OamdUpdate u;
    ASSERT_TRUE(rt.submit_frame(pcm.data(), &u, 0, 0, 1473).ok());
    EXPECT_EQ(rt.metadata_block_updates(), 1);
    EXPECT_TRUE(rt.timeline().initialised());

    std::vector<double> a;
    std::vector<double> b{5.0};
    // take_output hands over everything pending. A second call gets nothing and clears b's old
    // value, and a null target is accepted.
    rt.take_output(&a);
    rt.take_output(&b);
    EXPECT_EQ(a.size(), 2u * (1536 - 961));
    EXPECT_TRUE(b.empty());
    rt.take_output(nullptr);
}

class RosellaBankKinds : public ::testing::TestWithParam<uint32_t> {
protected:
    // The number of samples each filterbank kind withholds from the start of the output: 448 for
    // kind 2 and 961 otherwise.
    size_t latency() const { return GetParam() == 2 ? 448 : 961; }
};

// Only the first frame loses the latency. The second take holds exactly one frame, so take_output
// replaces *taken rather than appending to it.
TEST_P(RosellaBankKinds, OutputCountsAndFinish) {
    RosellaRuntime rt;
    ASSERT_TRUE(rt.open(demo(), small_options(GetParam(), 1)).ok());
    std::mt19937 rng(4);
    std::vector<double> taken;
    std::vector<float> pcm = noise_frame(rng, {0, 3});
    ASSERT_TRUE(rt.submit_frame(pcm.data(), nullptr, 0, 0, 1473).ok());
    rt.take_output(&taken);
    EXPECT_EQ(taken.size(), 2 * (1536 - latency()));  // 575 public, 1088 captured
    pcm = noise_frame(rng, {0, 3});
    ASSERT_TRUE(rt.submit_frame(pcm.data(), nullptr, 1, 0, 1473).ok());
    rt.take_output(&taken);
    EXPECT_EQ(taken.size(), 2u * 1536);

    const uint32_t cap = rt.finish_capacity(0.05);
    // For 0.05 s, 2400 tail samples plus the latency plus one block are rounded up to whole
    // 512-sample blocks. Kind 1 gives 3873 → 4096, and kind 2 gives 3360 → 3584.
    EXPECT_EQ(cap, static_cast<uint32_t>(std::ceil((2400.0 + static_cast<double>(latency()) + 512) / 512) * 512));
    std::vector<double> out{1.0, 2.0};
    // finish replaces out's old {1, 2} with 2 × cap values. It also appends them to the output,
    // which was emptied by the last take, so the two match.
    ASSERT_TRUE(rt.finish(cap, &out).ok());
    EXPECT_EQ(out.size(), 2u * cap);
    EXPECT_EQ(rt.output().size(), 2u * cap);  // the output keeps them too
    EXPECT_EQ(std::vector<double>(rt.output().begin(), rt.output().end()), out);

    // A repeated finish succeeds, yields nothing and leaves the output as it was.
    ASSERT_TRUE(rt.finish(cap, &out).ok());  // second finish: nothing
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(rt.output().size(), 2u * cap);
}

// With default options nothing renders for 63 frames, and everything renders on the 64th. So the
// default chunk holds 64 frames, and the latency is withheld once over the whole burst.
TEST_P(RosellaBankKinds, DefaultChunkRendersInBursts) {
    RosellaRuntime rt;
    RosellaRenderOptions o;
    o.filterbank = GetParam();
    ASSERT_TRUE(rt.open(demo(), o).ok());
    const std::vector<float> pcm(16 * 1536, 0.0f);
    for (int f = 0; f < 63; ++f) {
        ASSERT_TRUE(rt.submit_frame(pcm.data(), nullptr, f, 0, 1473).ok());
        ASSERT_TRUE(rt.output().empty()) << f;
    }
    EXPECT_EQ(rt.processed_input_samples(), 0);
    ASSERT_TRUE(rt.submit_frame(pcm.data(), nullptr, 63, 0, 1473).ok());
    EXPECT_EQ(rt.output().size(), 2 * (64 * 1536 - latency()));
    // Silence in, silence out (the room tail starts at zero).
    for (double v : rt.output()) ASSERT_EQ(v, 0.0);
    // finish renders the buffered frames and the flush.
    ASSERT_TRUE(rt.submit_frame(pcm.data(), nullptr, 64, 0, 1473).ok());
    std::vector<double> out;
    ASSERT_TRUE(rt.finish(1536, &out).ok());
    EXPECT_EQ(out.size(), 2u * (1536 + 1536));
    for (double v : out) ASSERT_EQ(v, 0.0);
}

// Rendering frame by frame and rendering in chunks of 64 must give the same samples. With 70
// frames the chunked runtime still holds 6 frames at finish, so this also covers finish rendering
// a partial chunk.
TEST_P(RosellaBankKinds, ChunkingDoesNotChangeTheSignal) {
    std::vector<double> outs[2];
    const int32_t chunks[2] = {1, 64};
    for (int i = 0; i < 2; ++i) {
        RosellaRuntime rt;
        ASSERT_TRUE(rt.open(demo(), small_options(GetParam(), chunks[i], 200)).ok());
        ASSERT_TRUE(run_programme(rt, 70, &outs[i]).ok());
        std::vector<double> tail;
        ASSERT_TRUE(rt.finish(rt.finish_capacity(0.02), &tail).ok());
        outs[i].insert(outs[i].end(), tail.begin(), tail.end());
    }
    ASSERT_EQ(outs[0].size(), outs[1].size());
    // For 0.02 s the capacity is 960 tail samples plus the latency plus one block, rounded up to
    // blocks of 512. Kind 1 gives 2433 → 2560, and kind 2 gives 1920 → 2048.
    const size_t cap = static_cast<size_t>(std::ceil((960.0 + static_cast<double>(latency()) + 512) / 512)) * 512;
    EXPECT_EQ(outs[0].size(), 2 * (70 * 1536 + cap - latency()));
    double peak = 0.0;
    double diff = 0.0;
    for (size_t i = 0; i < outs[0].size(); ++i) {
        peak = std::max(peak, std::fabs(outs[0][i]));
        diff = std::max(diff, std::fabs(outs[0][i] - outs[1][i]));
    }
    // The peak check keeps the comparison from passing on silence.
    EXPECT_GT(peak, 1e-3);
    EXPECT_LE(diff, 1e-12);
}

TEST_P(RosellaBankKinds, ResetRendersTheSameProgrammeAgain) {
    RosellaRuntime rt;
    // A chunk of 3 frames divides the 9-frame programme evenly. run_programme reuses its default
    // seed, so both passes submit the same input.
    ASSERT_TRUE(rt.open(demo(), small_options(GetParam(), 3, 300)).ok());
    const double pin[3] = {0.5, -0.25, 0.5};
    rt.set_fixed_position(7, pin);
    std::vector<double> first;
    std::vector<double> second;
    for (std::vector<double>* out : {&first, &second}) {
        ASSERT_TRUE(run_programme(rt, 9, out).ok());
        std::vector<double> tail;
        // A zero tail still flushes one whole block past the latency: 1536 samples for kind 1 and
        // 1024 for kind 2.
        ASSERT_TRUE(rt.finish(rt.finish_capacity(0.0), &tail).ok());
        out->insert(out->end(), tail.begin(), tail.end());
        ASSERT_TRUE(rt.reset().ok());
    }
    ASSERT_EQ(first.size(), second.size());
    EXPECT_EQ(first, second);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RosellaBankKinds, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                             return i.param == 1 ? std::string("Public") : std::string("Captured");
                         });

TEST(RosellaRuntime, FinishCapacityExamples) {
    RosellaRuntime pub;
    EXPECT_EQ(pub.finish_capacity(5.0), 241664u);
    EXPECT_EQ(pub.finish_capacity(0.0), 1536u);
    EXPECT_EQ(pub.finish_capacity(-1.0), 1536u);
    // A huge tail is clamped to the largest multiple of 512 a uint32 holds, 2^32 − 512. A negative
    // tail counts as zero: 961 + 512 = 1473 rounds up to 1536.
    EXPECT_EQ(pub.finish_capacity(1e12), 4294966784u);  // whole blocks a uint32 holds
    RosellaRuntime cap;
    ASSERT_TRUE(cap.open(demo(), small_options(2)).ok());
    // Kind 2 withholds 448 samples. So 240000 + 448 + 512 = 240960 → 241152, and with no tail 960
    // → 1024.
    EXPECT_EQ(cap.finish_capacity(5.0), 241152u);
    EXPECT_EQ(cap.finish_capacity(0.0), 1024u);
}

TEST(RosellaRuntime, FinishRendersWholeBlocks) {
    RosellaRuntime rt;
    ASSERT_TRUE(rt.open(demo(), small_options(1, 1)).ok());
    const std::vector<float> pcm(16 * 1536, 0.0f);
    ASSERT_TRUE(rt.submit_frame(pcm.data(), nullptr, 0, 0, 1473).ok());
    std::vector<double> out;
    // finish rounds the requested 100 samples up to one whole block of 512 and renders that much
    // extra input.
    ASSERT_TRUE(rt.finish(100, &out).ok());
    EXPECT_EQ(out.size(), 2u * 512);
    EXPECT_EQ(rt.processed_input_samples(), 1536 + 512);
}

// After open every source holds the straight-ahead mid filters; the first
// block puts the LFE record on source 0 and recomputes only the objects
// that are elsewhere (or in another mode).
TEST(RosellaRuntime, FirstBlockRecomputesOnlyMovedObjects) {
    struct Case {
        int mode;
        bool move_two;
        uint64_t evaluations;
    };
    // The evaluation counter is cumulative and starts at 16 after open. Mode 3 adds nothing when
    // every object is ahead and one when object 2 moves. Mode 1 adds 15, one for each of objects 1
    // to 15, while source 0 adds none in any case.
    const Case cases[] = {{3, false, 16}, {3, true, 17}, {1, false, 31}};
    const double ahead[3] = {0.0, 1.0, 0.0};
    const double elsewhere[3] = {0.5, 0.5, 0.0};
    for (const Case& c : cases) {
        RosellaRuntime rt;
        RosellaRenderOptions o = small_options();
        o.mode = c.mode;
        ASSERT_TRUE(rt.open(demo(), o).ok());
        EXPECT_EQ(rt.source_evaluations(), 16u);
        // Objects 1 to 15 are pinned straight ahead, except object 2 when the case moves it.
        for (int obj = 1; obj <= 15; ++obj) rt.set_fixed_position(obj, obj == 2 && c.move_two ? elsewhere : ahead);
        const std::vector<float> pcm(16 * 1536, 0.0f);
        oamd::OamdUpdate first;  // the initial state: pinned targets from sample 0
        ASSERT_TRUE(rt.submit_frame(pcm.data(), &first, 0, 0, 1473).ok());
        EXPECT_EQ(rt.source_evaluations(), c.evaluations) << c.mode << " " << c.move_two;
        ASSERT_TRUE(rt.submit_frame(pcm.data(), nullptr, 1, 0, 1473).ok());
        EXPECT_EQ(rt.source_evaluations(), c.evaluations);  // nothing moves
    }
}

// A model whose ears mirror each other renders a mirrored scene with the
// ears exchanged.
TEST(RosellaRuntime, MirroredModelSwapsEarsForMirroredScene) {
    const RosellaModel mirrored = ModelFiles::load("mirrored");
    // Side 1 negates only x, so it renders the same two objects mirrored left to right.
    const double pos[2][3] = {{0.3, 0.5, 0.2}, {-0.6, -0.2, 0.4}};
    std::vector<double> outs[2];
    for (int side = 0; side < 2; ++side) {
        RosellaRuntime rt;
        ASSERT_TRUE(rt.open(mirrored, small_options(2, 2, 400)).ok());
        for (int obj = 0; obj < 2; ++obj) {
            const double p[3] = {side == 0 ? pos[obj][0] : -pos[obj][0], pos[obj][1], pos[obj][2]};
            rt.set_fixed_position(obj + 1, p);
        }
        std::mt19937 rng(9);
        for (int f = 0; f < 8; ++f) {
            const std::vector<float> pcm = noise_frame(rng, {0, 1, 2});
            oamd::OamdUpdate first;
            ASSERT_TRUE(rt.submit_frame(pcm.data(), f == 0 ? &first : nullptr, f, 0, 1473).ok());
        }
        std::vector<double> tail;
        ASSERT_TRUE(rt.finish(rt.finish_capacity(0.1), &tail).ok());
        // finish also keeps its samples in the output, so this take collects the whole render,
        // tail included. The local tail is not needed.
        rt.take_output(&outs[side]);
    }
    ASSERT_EQ(outs[0].size(), outs[1].size());
    double peak = 0.0;
    double diff = 0.0;
    double asym = 0.0;
    // Even indices are the left ear and odd indices the right. The mirrored run's right channel
    // must match the unmirrored run's left channel, and the other way round.
    for (size_t i = 0; i + 1 < outs[0].size(); i += 2) {
        peak = std::max(peak, std::fabs(outs[0][i]));
        diff = std::max(diff, std::fabs(outs[0][i] - outs[1][i + 1]));
        diff = std::max(diff, std::fabs(outs[0][i + 1] - outs[1][i]));
        asym = std::max(asym, std::fabs(outs[0][i] - outs[0][i + 1]));
    }
    EXPECT_GT(peak, 1e-3);
    EXPECT_GT(asym, 1e-3);  // the scene itself is not symmetric
    // The tolerance scales with the peak once the peak exceeds 1.
    EXPECT_LE(diff, 1e-12 * std::max(1.0, peak));
}

// End to end through the demonstration model (a rigid-sphere head): an
// object on the left is louder in the left ear and reaches the right ear
// later.  The runtime's share of that lag is the interaural delay of the
// model's geometry, applied as phase steps to the first 20 hybrid bands (up
// to about 2.5 kHz); without the phase codes only the fields' own residual
// lag is left.  Low-passed noise, near mode (no room).
int right_ear_lag(const RosellaModel& model, std::vector<double>* energy) {
    RosellaRuntime rt;
    RosellaRenderOptions o = small_options(2, 4, 64);
    o.mode = 1;
    EXPECT_TRUE(rt.open(model, o).ok());
    // Object 1 at x = −1, the side the test treats as the left.
    const double left[3] = {-1.0, 1.0, 0.0};
    rt.set_fixed_position(1, left);
    // Noise through two 24-sample moving averages: little left above 2 kHz.
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> white(-1.0f, 1.0f);
    std::vector<float> signal(8 * 1536 + 48, 0.0f);
    for (float& v : signal) v = white(rng);
    for (int pass = 0; pass < 2; ++pass) {
        // Running downward, each sum reads samples this pass has not yet overwritten. The first 24
        // samples stay raw.
        for (size_t i = signal.size(); i-- > 24;) {
            float sum = 0.0f;
            for (size_t k = 0; k < 24; ++k) sum += signal[i - k];
            signal[i] = sum / 24.0f;
        }
    }
    for (int f = 0; f < 8; ++f) {
        std::vector<float> pcm(16 * 1536, 0.0f);
        // The first 48 samples are skipped. From index 48 on, every second-pass window covers only
        // once-smoothed samples. The noise goes on plane 1, and plane 0 stays silent.
        std::copy_n(signal.begin() + 48 + f * 1536, 1536, pcm.begin() + 1536);
        oamd::OamdUpdate first;
        EXPECT_TRUE(rt.submit_frame(pcm.data(), f == 0 ? &first : nullptr, f, 0, 1473).ok());
    }
    const std::vector<double>& out = rt.output();
    const size_t frames = out.size() / 2;
    EXPECT_EQ(frames, 8u * 1536 - 448);
    energy->assign(2, 0.0);
    for (size_t i = 0; i < frames; ++i) {
        (*energy)[0] += out[2 * i] * out[2 * i];
        (*energy)[1] += out[2 * i + 1] * out[2 * i + 1];
    }
    int best = 0;
    double peak = -1.0;
    // Starting at 100 and stopping 100 before the end keeps i + lag inside the output for every
    // lag in ±60.
    for (int lag = -60; lag <= 60; ++lag) {
        double c = 0.0;
        for (size_t i = 100; i + 100 < frames; ++i) {
            c += out[2 * i] * out[2 * static_cast<size_t>(static_cast<int>(i) + lag) + 1];
        }
        if (c > peak) {
            peak = c;
            best = lag;
        }
    }
    return best;
}

TEST(RosellaRuntime, LeftObjectLeadsInTheLeftEar) {
    std::vector<double> energy;
    const int lag = right_ear_lag(demo(), &energy);
    // The left ear must carry at least 1.2 times the right ear's energy.
    EXPECT_GT(energy[0], 1.2 * energy[1]);
    RosellaModel flat = demo();
    // The second call overwrites energy, so the energy check must run before it.
    flat.hybrid_group_flags.assign(20, 2);  // hold phase 0 everywhere
    const int residual = right_ear_lag(flat, &energy);

    const auto tables = rosella::tables_of(demo());
    std::vector<double> lf;
    std::vector<double> rf;
    rosella::logical_field(tables.left_direction_field, lf);
    rosella::logical_field(tables.right_direction_field, rf);
    // Computes, from the model's own tables, the direct send for the same position in mode 1.
    // Index 1 as the farther ear is the right channel, matching the interleaving.
    const rosella::DirectSend d = rosella::direct_and_room_send(tables, lf, rf, {-1.0, 1.0, 0.0}, 1);
    EXPECT_EQ(d.farther_ear, 1);
    EXPECT_GT(d.delay, 10.0);
    EXPECT_GT(lag, 0);
    // Only the part of the lag added by the phase steps is compared with the model's delay, to
    // within 2 samples.
    EXPECT_NEAR(lag - residual, d.delay, 2.0) << lag << " " << residual;
}

#ifndef __SANITIZE_ADDRESS__
// Out of memory is a failed status, not an exception (the sanitizer's
// allocator aborts on such requests instead, so this runs in plain builds).
TEST(RosellaRuntime, AllocationFailureIsAStatus) {
    RosellaRuntime rt;
    RosellaRenderOptions o;
    // The other options keep their defaults. Only the buffer size makes open fail, with
    // OUT_OF_MEMORY on the "render" stage, and the runtime stays closed.
    o.chunk_frames = INT32_MAX;  // about 400 TB of input buffer
    const Status s = rt.open(demo(), o);
    EXPECT_EQ(s.code, KYR_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(s.stage, "render");
    EXPECT_FALSE(rt.is_open());
}
#endif

}  // namespace
}  // namespace kyr::hrtf
