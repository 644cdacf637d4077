// The objects16 rebuild: results, the frame input it builds from the JOC
// parameters, and the output vector.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/eac3kyr_core.h"
#include "core/joc_params.h"
#include "core/objects16.h"
#include "renderer_test_support.h"

namespace {

using ekyr::make_renderer;
using kyr::joc::rebuild_objects16;
using kyr::test::kDelay;
using kyr::test::kN;

// Every test starts from the record make_silent_frame_params fills and changes only the fields it
// needs; the unchanged record renders in pass mode with the surround filter off.
struct Params {
    kyr_frame_params p;
    Params() { kyr::joc::make_silent_frame_params(&p); }
};

// A decoded frame: object 0 routes core channel 0 with coefficient 1.
Params routing_params(uint32_t seq) {
    Params a;
    // Clears all object slots, so object 0 is the only one that holds values: every other slot has
    // a zero present flag, zero counts and a zero matrix.
    std::memset(&a.p.objects, 0, sizeof a.p.objects);
    a.p.object_mask = 1;
    a.p.seq_count = seq;
    a.p.objects[0].present = 1;
    a.p.objects[0].num_bands = 1;
    a.p.objects[0].num_dpoints = 1;
    // The matrix is indexed [data point][core channel][band], within 2 x 7 x 23, so this entry
    // routes core channel 0 at data point 0 and band 0.
    a.p.objects[0].matrix[0][0][0] = 1.0;
    return a;
}

// The core is planar, with kN samples per channel, and only channel 0 carries a sine of amplitude
// 0.5. Routed objects from channel 0 therefore carry energy, and routes from any other channel
// stay silent.
std::vector<float> core_tone(unsigned channels) {
    std::vector<float> core(channels * kN, 0.0f);
    for (int n = 0; n < kN; ++n) core[n] = 0.5f * static_cast<float>(std::sin(0.1 * n));
    return core;
}

TEST(Objects16, ArgumentAndChannelCountFailures) {
    auto r = make_renderer();
    Params a;
    std::vector<float> core = core_tone(7);
    std::vector<float> out(5, 2.0f);
    std::string detail = "untouched";

    // A null renderer, core or output pointer is refused before anything else, and detail is left
    // untouched. Only the channel-count failure below writes detail.
    kyr::Status s = rebuild_objects16(nullptr, a.p, core.data(), nullptr, 5, false, 1.0f, &out, &detail);
    EXPECT_EQ(s.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s.stage, "dsp");
    EXPECT_EQ(s.message, "null argument");
    s = rebuild_objects16(r.get(), a.p, nullptr, nullptr, 5, false, 1.0f, &out, &detail);
    EXPECT_EQ(s.message, "null argument");
    s = rebuild_objects16(r.get(), a.p, core.data(), nullptr, 5, false, 1.0f, nullptr, &detail);
    EXPECT_EQ(s.message, "null argument");
    EXPECT_EQ(detail, "untouched");

    // The core buffer holds 7 channels, so a wrong count cannot push a read past it; both 6 and 0
    // are outside 5 and 7.
    for (unsigned channels : {6u, 0u}) {
        s = rebuild_objects16(r.get(), a.p, core.data(), nullptr, channels, false, 1.0f, &out, &detail);
        EXPECT_EQ(s.code, KYR_ERR_JOC_UNSUPPORTED_VARIANT);
        EXPECT_EQ(s.stage, "dsp");
        const std::string text =
            "the reused JOC kernel requires 5 or 7 core channels, the frame has " + std::to_string(channels);
        EXPECT_EQ(s.message, text);
        EXPECT_EQ(detail, text);
    }
    // Refused arguments leave the output at its original 5 samples of 2.0, neither resized nor
    // written.
    EXPECT_EQ(out, std::vector<float>(5, 2.0f));
    auto* renderer = static_cast<ekyr::Renderer*>(r.get());
    EXPECT_EQ(renderer->previous_core_channels(), -1);  // nothing rendered
}

TEST(Objects16, RefusedFrameReportsTheRendererText) {
    auto r = make_renderer();
    Params a;
    a.p.frame_status = 1;
    std::vector<float> core = core_tone(5);
    std::vector<float> out(3, 1.0f);
    std::string detail;
    // frame_status 1 passes rebuild's own checks and reaches the renderer. The renderer's refusal
    // text comes back wrapped with the call name and its -1 code.
    const kyr::Status s = rebuild_objects16(r.get(), a.p, core.data(), nullptr, 5, true, 1.0f, &out, &detail);
    EXPECT_EQ(s.code, KYR_ERR_RENDER_FAILED);
    EXPECT_EQ(s.stage, "dsp");
    EXPECT_EQ(s.message, "ekyr_renderer_render_frame failed (-1): frame_status is not a JOC parse status");
    EXPECT_EQ(detail, s.message);
    // Even when the render fails, the output is resized to 16 channels of kN samples and
    // zero-filled.
    EXPECT_EQ(out, std::vector<float>(16 * kN, 0.0f));
}

TEST(Objects16, OutOfRangeShapeValuesAreRefusedWithoutReadingPastTheMatrix) {
    // A record filled by a caller may carry any byte; the copy stays within
    // the 2 x 7 x 23 matrix and the renderer refuses the values.
    auto r = make_renderer();
    Params a = routing_params(0);
    // The band count is refused first. With 23 bands, the second call fails instead on the
    // data-point count of 9.
    a.p.objects[0].num_bands = 200;
    a.p.objects[0].num_dpoints = 9;
    std::vector<float> core = core_tone(7);
    std::vector<float> out;
    const kyr::Status s = rebuild_objects16(r.get(), a.p, core.data(), nullptr, 7, true, 1.0f, &out, nullptr);
    EXPECT_EQ(s.code, KYR_ERR_RENDER_FAILED);
    EXPECT_EQ(s.message, "ekyr_renderer_render_frame failed (-1): unsupported parameter-band count");
    a.p.objects[0].num_bands = 23;
    const kyr::Status t = rebuild_objects16(r.get(), a.p, core.data(), nullptr, 7, true, 1.0f, &out, nullptr);
    EXPECT_EQ(t.message, "ekyr_renderer_render_frame failed (-1): n_dpoints must be 1 or 2");
}

TEST(Objects16, NeutralFramePassesTheCoreThrough) {
    auto r = make_renderer();
    Params a;
    std::vector<float> core = core_tone(5);
    // A larger buffer filled with 3.0 shows that the output is resized to exactly 16 * kN and
    // fully overwritten.
    std::vector<float> out(100000, 3.0f);
    const kyr::Status s = rebuild_objects16(r.get(), a.p, core.data(), nullptr, 5, false, 0.5f, &out, nullptr);
    ASSERT_TRUE(s.ok()) << s.message;
    ASSERT_EQ(out.size(), static_cast<size_t>(16 * kN));
    auto* renderer = static_cast<ekyr::Renderer*>(r.get());
    EXPECT_EQ(renderer->last_mode(), ekyr::FrameMode::pass);
    // The neutral record has downmix configuration 0: surround filter off.
    EXPECT_FALSE(renderer->surround_on());
    // Output channel 0 is core channel 0 delayed by kDelay samples and scaled by the 0.5 passed
    // in. For example, output sample kDelay + 1 equals core[1] * 0.5, which is 0.25 * sin(0.1).
    for (int n = 0; n < kN; ++n) EXPECT_EQ(out[n], n < kDelay ? 0.0f : core[n - kDelay] * 0.5f) << n;
}

TEST(Objects16, DecodedFrameRendersTheRoutedObject) {
    auto r = make_renderer();
    std::vector<float> core = core_tone(7);
    std::vector<float> out;
    Params a = routing_params(0);
    a.p.num_core_channels = 7;
    // A 7-channel payload with downmix configuration 4 turns the surround filter on, as the check
    // below confirms.
    a.p.joc_dmx_config_idx = 4;
    // Frames with seq_count 0 and then 1 are rendered, and the checks look at the state after the
    // second.
    for (uint32_t i = 0; i < 2; ++i) {
        a.p.seq_count = i;
        ASSERT_TRUE(rebuild_objects16(r.get(), a.p, core.data(), nullptr, 7, true, 1.0f, &out, nullptr).ok());
    }
    auto* renderer = static_cast<ekyr::Renderer*>(r.get());
    EXPECT_EQ(renderer->last_mode(), ekyr::FrameMode::decode);
    EXPECT_TRUE(renderer->surround_on());
    double object0 = 0.0, object1 = 0.0;
    for (int n = 0; n < kN; ++n) {
        // The test reads samples kN..2kN as object 0 and 2kN..3kN as object 1. Object 1 is absent,
        // so its energy must be exactly zero.
        object0 += out[kN + n] * out[kN + n];
        object1 += out[2 * kN + n] * out[2 * kN + n];
    }
    EXPECT_GT(object0, 10.0);
    EXPECT_EQ(object1, 0.0);
}

TEST(Objects16, AbsentObjectSlotsContributeNothing) {
    std::vector<float> core = core_tone(5);
    std::vector<float> clean_out, noisy_out;
    for (int variant = 0; variant < 2; ++variant) {
        // Each variant gets a fresh renderer, so the outputs differ only through the record.
        auto r = make_renderer();
        Params a = routing_params(0);
        if (variant == 1) {
            // Values in a slot whose present flag is clear (and whose mask
            // bit is clear) are not handed to the renderer: num_bands 4
            // would otherwise be refused.
            a.p.objects[3].num_bands = 4;
            a.p.objects[3].num_dpoints = 9;
            a.p.objects[3].matrix[0][0][0] = 5.0;
        }
        std::vector<float>& out = variant == 0 ? clean_out : noisy_out;
        ASSERT_TRUE(rebuild_objects16(r.get(), a.p, core.data(), nullptr, 5, true, 1.0f, &out, nullptr).ok());
    }
    // Identical outputs show that slot 3's values never reached the renderer.
    EXPECT_EQ(clean_out, noisy_out);
}

TEST(Objects16, FiveChannelCoreUnderASevenChannelPayloadIsMuted) {
    auto r = make_renderer();
    std::vector<float> core = core_tone(5);
    std::vector<float> out;
    Params a = routing_params(0);
    ASSERT_TRUE(rebuild_objects16(r.get(), a.p, core.data(), nullptr, 5, true, 1.0f, &out, nullptr).ok());
    Params b = routing_params(1);
    b.p.num_core_channels = 7;
    b.p.objects[0].matrix[0][6][0] = 1.0;  // a row the 5-channel core does not have
    // The payload declares 7 core channels and reads row 6, but only 5 are supplied. The frame is
    // still accepted, and the renderer mutes it to all-zero output.
    ASSERT_TRUE(rebuild_objects16(r.get(), b.p, core.data(), nullptr, 5, true, 1.0f, &out, nullptr).ok());
    auto* renderer = static_cast<ekyr::Renderer*>(r.get());
    EXPECT_EQ(renderer->last_mode(), ekyr::FrameMode::mute);
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

}  // namespace
