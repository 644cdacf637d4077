// The per-frame speaker step: checks, default and OAMD controls, routing to
// the panner or the metadata renderer, bed anchors, and the handover from
// the panner to the metadata renderer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "speaker/meta_fixture.h"
#include "speaker/panner_fixture.h"
#include "speaker/speaker_step.h"

namespace {

using kyr::speaker::SpeakerStep;

// A step as its owners set it up.
std::unique_ptr<SpeakerStep> open_step(const char* name) {
    auto s = std::make_unique<SpeakerStep>();
    EXPECT_TRUE(kyr::speaker::layout_by_name(name, &s->layout));
    s->panner = ekyr_speaker_renderer_create(s->layout.group_bitfield);
    return s;
}

struct Closer {
    SpeakerStep* s;
    ~Closer() { ekyr_speaker_renderer_destroy(s->panner); }
};

// Plane-major frame: plane c holds `value(c, n)`.
std::vector<float> planes(float (*value)(int, int)) {
    std::vector<float> v(16 * 1536);
    for (int c = 0; c < 16; ++c) {
        for (int n = 0; n < 1536; ++n) v[c * 1536 + n] = value(c, n);
    }
    return v;
}

float ramp_planes(int c, int n) {
    return static_cast<float>(c + 1) * 0.01f + static_cast<float>(n % 7) * 0.001f;
}

kyr::oamd::OamdUpdate positions_only() {
    kyr::oamd::OamdUpdate u;
    u.ramp_duration = 0;
    return u;
}

TEST(SpeakerStep, ChecksBeforeAnything) {
    const std::vector<float> frame(16 * 1536);
    std::string error = "untouched";
    kyr::Status s = kyr::speaker::step(nullptr, frame, nullptr, &error);
    EXPECT_EQ(s.code, KYR_ERR_STATE);
    EXPECT_EQ(s.stage, "render");
    EXPECT_EQ(s.message, "speaker renderer is not open");
    SpeakerStep closed;
    EXPECT_EQ(kyr::speaker::step(&closed, frame, nullptr, &error).code, KYR_ERR_STATE);
    auto st = open_step("5.1");
    Closer c{st.get()};
    s = kyr::speaker::step(st.get(), std::vector<float>(16 * 1535), nullptr, &error);
    EXPECT_EQ(s.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s.message, "objects16 must be [16][1536]");
    EXPECT_EQ(error, "untouched");
    EXPECT_FALSE(st->controls_ready);
}

TEST(SpeakerStep, FirstFrameWithoutUpdate) {
    auto st = open_step("5.1");
    Closer c{st.get()};
    const std::vector<float> frame = planes(ramp_planes);
    ASSERT_TRUE(kyr::speaker::step(st.get(), frame, nullptr, nullptr).ok());
    EXPECT_TRUE(st->controls_ready);
    EXPECT_EQ(st->controls.trim_mode, 0u);  // 5.1: automatic trims
    EXPECT_FALSE(st->has_update);
    ASSERT_EQ(st->output.size(), 6u * 1536);
    for (int n = 0; n < 1536; ++n) {
        for (int ch = 0; ch < 6; ++ch) {
            ASSERT_EQ(st->output[n * 6 + ch], ch == 3 ? static_cast<double>(frame[n]) : 0.0);
        }
    }
}

TEST(SpeakerStep, PositionsAnchorsAndTheEvent) {
    auto st = open_step("5.1");
    Closer c{st.get()};
    const std::vector<float> frame = planes(ramp_planes);
    kyr::oamd::OamdUpdate u = positions_only();
    u.positions[3][0] = 7000;
    u.positions[3][1] = 8000;
    u.positions[3][2] = 0;
    ASSERT_TRUE(kyr::speaker::step(st.get(), frame, &u, nullptr).ok());
    EXPECT_TRUE(st->has_update);
    kyr::oamd::OamdUpdate v = positions_only();
    v.positions[3][0] = 1000;
    ASSERT_TRUE(kyr::speaker::step(st.get(), frame, &v, nullptr).ok());
    EXPECT_EQ(st->positions[3][0], 1000);
    EXPECT_EQ(st->positions[3][1], 8000);
    EXPECT_EQ(st->positions[3][2], 0);

    // Object 1 at its anchor (the front left corner) whatever the update
    // says; the event takes effect at frame 1472.
    auto an = open_step("5.1");
    Closer c2{an.get()};
    an->bed_anchor_set[0] = true;
    kyr::oamd::OamdUpdate w = positions_only();
    for (int slot = 1; slot < 16; ++slot) {
        w.positions[slot][0] = 32767;  // every object on the right wall ...
        w.positions[slot][1] = slot == 1 ? 32767 : 0;
        w.positions[slot][2] = 0;
    }
    ASSERT_TRUE(kyr::speaker::step(an.get(), frame, &w, nullptr).ok());
    for (int n = 0; n < 1536; ++n) {
        ASSERT_EQ(an->output[n * 6 + 0], n >= 1472 ? static_cast<double>(frame[1 * 1536 + n]) : 0.0) << n;
        ASSERT_EQ(an->output[n * 6 + 5], 0.0);  // ... but object 1, which is not behind
    }
}

TEST(SpeakerStep, ReservedTrimModeFailsTheFrameAndKeepsTheControls) {
    auto st = open_step("5.1");
    Closer c{st.get()};
    const std::vector<float> frame(16 * 1536, 0.5f);
    ASSERT_TRUE(kyr::speaker::step(st.get(), frame, nullptr, nullptr).ok());
    const ekyr_speaker_controls before = st->controls;
    kyr::oamd::OamdUpdate u = positions_only();
    u.trim_present = true;
    u.trim.global_trim_mode = 3;
    std::string error;
    const kyr::Status s = kyr::speaker::step(st.get(), frame, &u, &error);
    EXPECT_EQ(s.code, KYR_ERR_NOT_SUPPORTED);
    EXPECT_EQ(error, s.message);
    EXPECT_EQ(std::memcmp(&before, &st->controls, sizeof before), 0);
    EXPECT_FALSE(st->trim_present);
    for (double v : st->output) ASSERT_EQ(v, 0.0);
    // A valid trim replaces the controls and is kept.
    u.trim.global_trim_mode = 1;
    u.trim.warp_mode = 2;
    ASSERT_TRUE(kyr::speaker::step(st.get(), frame, &u, &error).ok());
    EXPECT_EQ(st->controls.warp_mode, 2u);
    EXPECT_EQ(st->controls.trim_mode, 1u);
    EXPECT_TRUE(st->trim_present);
    EXPECT_EQ(st->trim_mode_word, 1u);
}

TEST(SpeakerStep, MetadataOffsetBeyondTheFrame) {
    auto st = open_step("2.0");
    Closer c{st.get()};
    st->metadata_offset = 1600;
    const std::vector<float> frame(16 * 1536, 0.25f);
    const kyr::oamd::OamdUpdate u = positions_only();
    std::string error;
    const kyr::Status s = kyr::speaker::step(st.get(), frame, &u, &error);
    EXPECT_EQ(s.code, KYR_ERR_RENDER_FAILED);
    EXPECT_EQ(s.message, "ekyr_speaker_renderer_process failed (-1): metadata offset exceeds sample_count");
    EXPECT_EQ(error, s.message);
    EXPECT_TRUE(kyr::speaker::step(st.get(), frame, nullptr, nullptr).ok());
}

// A programme of the LFE bed in slot 0 and 15 dynamic objects in slots 1 to
// 15 (planes 0 to 15, as the panner path numbers them).
kyr::oamd::OamdUpdate lfe_and_objects(const uint16_t pos[15][3], uint32_t ramp = 0) {
    std::vector<kyr::oamd::ObjectElementState> elements;
    elements.push_back(kyr::test::element(kyr::oamd::ObjectKind::bed, {kyr::test::point(0, 0)}));
    for (int k = 0; k < 15; ++k) elements.push_back(kyr::test::dynamic(pos[k][0], pos[k][1], pos[k][2]));
    kyr::oamd::OamdUpdate u = kyr::test::frame_update(elements, {{0, ramp}});
    u.frame_state.program.dynamic_object_only = false;
    u.frame_state.program.bed_channels = {3};
    u.frame_state.program.bed_object_count = 1;
    u.frame_state.program.bed_channel_mask = 1u << 3;
    u.frame_state.program.dynamic_object_count = 15;
    return u;
}

TEST(SpeakerStep, MetadataEngagesAndIgnoresLaterPositions) {
    auto st = open_step("7.1.4");
    Closer c{st.get()};
    uint16_t pos[15][3] = {};
    const kyr::oamd::OamdUpdate full = lfe_and_objects(pos);
    const std::vector<float> frame = planes(ramp_planes);
    ASSERT_TRUE(kyr::speaker::step(st.get(), frame, &full, nullptr).ok());
    EXPECT_TRUE(st->meta_configured);
    EXPECT_TRUE(st->meta_engaged);
    kyr::oamd::OamdUpdate moved = positions_only();
    moved.positions[2][0] = 30000;
    ASSERT_TRUE(kyr::speaker::step(st.get(), frame, &moved, nullptr).ok());
    EXPECT_EQ(st->positions[2][0], 0);  // ignored while engaged
    EXPECT_TRUE(st->meta_engaged);
}

// Frames handed from the panner to the metadata renderer: both paths give
// the same gains for the same positions, and the metadata renderer's first
// ramps start from the gains the panner was applying (its running ramp
// included), so the frame of the handover (blocks 0-45 from the panner's
// state, 46-47 from the metadata targets) and the frames after it match a
// panner given the same positions and ramp, whatever the ramp: objects held
// in place and the LFE keep their level, moved objects ramp from where the
// panner had them.
TEST(SpeakerStepHandover, NoDiscontinuityAtTheFirstMetadataFrame) {
    const struct {
        const char* layout;
        uint32_t warp;
        uint32_t panner_ramp;  // of the panner's frame before the handover
        uint32_t ramp;         // of the handover
        bool moved;            // the handover moves the objects
    } cases[] = {
        {"5.1", 0, 0, 0, false},       {"5.1", 2, 0, 512, true},     {"7.1.4", 0, 0, 0, false},
        {"7.1.4", 0, 0, 32, false},    {"7.1.4", 0, 0, 512, false},  {"7.1.4", 0, 0, 1536, false},
        {"7.1.4", 0, 0, 32, true},     {"7.1.4", 0, 0, 512, true},   {"7.1.4", 0, 0, 1536, true},
        {"7.1.4", 0, 2000, 512, true}, {"7.1.4", 0, 2000, 0, false}, {"9.1.6", 0, 0, 512, true},
        {"5.1.4", 1, 0, 1536, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " warp " + std::to_string(c.warp) + " panner ramp " +
                     std::to_string(c.panner_ramp) + " ramp " + std::to_string(c.ramp) +
                     (c.moved ? " moved" : " held"));
        uint16_t before[15][3];
        uint16_t after[15][3];
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> q(0, 32767);
        for (int k = 0; k < 15; ++k) {
            for (int a = 0; a < 3; ++a) before[k][a] = static_cast<uint16_t>(q(rng));
            for (int a = 0; a < 3; ++a) after[k][a] = c.moved ? static_cast<uint16_t>(q(rng)) : before[k][a];
        }
        auto positions = [](const uint16_t pos[15][3], uint32_t ramp) {
            kyr::oamd::OamdUpdate u = positions_only();
            u.ramp_duration = ramp;
            for (int k = 0; k < 15; ++k) {
                for (int a = 0; a < 3; ++a) u.positions[k + 1][a] = static_cast<int16_t>(pos[k][a]);
            }
            return u;
        };
        const kyr::oamd::OamdUpdate first = positions(before, c.panner_ramp);
        const kyr::oamd::OamdUpdate moving = positions(after, c.ramp);
        const kyr::oamd::OamdUpdate full = lfe_and_objects(after, c.ramp);

        auto handed = open_step(c.layout);
        auto alone = open_step(c.layout);
        Closer c1{handed.get()};
        Closer c2{alone.get()};
        for (SpeakerStep* s : {handed.get(), alone.get()}) {
            ASSERT_TRUE(kyr::speaker::parameters_from_oamd(nullptr, s->layout, &s->controls).ok());
            s->controls.warp_mode = c.warp;
            s->controls_ready = true;
        }
        ASSERT_TRUE(kyr::speaker::step(handed.get(), kyr::test::noise(16 * 1536, 1), &first, nullptr).ok());
        ASSERT_TRUE(kyr::speaker::step(alone.get(), kyr::test::noise(16 * 1536, 1), &first, nullptr).ok());
        ASSERT_EQ(handed->output, alone->output);
        const int channels = handed->layout.channel_count;
        // The handover, then two frames in which the ramps run on and end.
        for (int f = 1; f < 4; ++f) {
            const std::vector<float> frame = kyr::test::noise(16 * 1536, static_cast<uint32_t>(f + 1));
            ASSERT_TRUE(kyr::speaker::step(handed.get(), frame, f == 1 ? &full : nullptr, nullptr).ok());
            ASSERT_TRUE(kyr::speaker::step(alone.get(), frame, f == 1 ? &moving : nullptr, nullptr).ok());
            ASSERT_TRUE(handed->meta_engaged);
            for (size_t i = 0; i < handed->output.size(); ++i) {
                const size_t n = i / channels;
                if (f == 1 && n < 1472) {
                    ASSERT_EQ(handed->output[i], alone->output[i]) << "frame 1 sample " << n;  // the panner's state
                } else {
                    ASSERT_NEAR(handed->output[i], alone->output[i], 1e-12)
                        << "frame " << f << " sample " << n << " channel " << i % channels;
                }
            }
        }
    }
}

}  // namespace
