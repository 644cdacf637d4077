// Metadata renderer scheduling and block rendering: argument checks, the
// block a metadata block takes effect at, ramps, the size-object cap, the
// panner fallback before the first targets, and side-effect-free targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "layouts/speaker_tables.h"
#include "speaker/meta_fixture.h"
#include "speaker/meta_renderer_impl.h"
#include "speaker/panner_fixture.h"

namespace {

using kyr::speaker::MetaRenderer;
using Impl = kyr::speaker::MetaRenderer::Impl;

// Default speaker controls, passed wherever a test does not vary the controls.
const ekyr_speaker_controls kNoTrims = kyr::speaker::default_controls();

// Constant 1.0 on plane 1, silence elsewhere.
std::vector<float> steady() {
    // Input is 1536 samples of 16 interleaved planes: sample n of plane p sits at n * 16 + p.
    std::vector<float> pcm(1536 * 16, 0.0f);
    for (int n = 0; n < 1536; ++n) pcm[n * 16 + 1] = 1.0f;
    return pcm;
}

// Returns a renderer already configured for the named layout; a failed configure fails the calling
// test but still returns the renderer.
MetaRenderer configured(const char* name) {
    MetaRenderer r;
    EXPECT_TRUE(r.configure(kyr::test::layout_named(name)).ok());
    return r;
}

// Checks the order of validation. An unconfigured renderer reports a state error before looking at
// any argument. A configured one rejects null PCM before a bad sample count (the first case has
// both), and a bad count before a bad offset (the third has both). Argument errors leave
// last_error empty.
TEST(MetaProcessFrame, ChecksInOrder) {
    const std::vector<float> in(1536 * 16);
    std::vector<double> out(1536 * 2);
    MetaRenderer idle;
    kyr::Status s = idle.process_frame(nullptr, nullptr, 1500, nullptr, 0, kNoTrims, nullptr, 0, 0, nullptr);
    EXPECT_EQ(s.code, KYR_ERR_STATE);
    EXPECT_EQ(s.message, "speaker: metadata renderer is not configured");
    MetaRenderer r = configured("2.0");
    const struct {
        const float* in;
        uint32_t samples;
        uint32_t offset;
        double* out;
        const char* message;
    } cases[] = {
        {nullptr, 1500, 2000, out.data(), "speaker: null PCM pointer passed to the metadata renderer"},
        {in.data(), 1536, 0, nullptr, "speaker: null PCM pointer passed to the metadata renderer"},
        {in.data(), 1500, 2000, out.data(), "speaker: sample_count must be a multiple of 32"},
        {in.data(), 0, 0, out.data(), "speaker: sample_count must be a multiple of 32"},
        {in.data(), 1536, 1537, out.data(), "speaker: metadata offset outside process call"},
    };
    // Zero samples is rejected as not a multiple of 32, and an offset of 1537 lies past a
    // 1536-sample call.
    for (const auto& c : cases) {
        s = r.process_frame(nullptr, c.in, c.samples, nullptr, c.offset, kNoTrims, nullptr, 0, 0, c.out);
        EXPECT_EQ(s.code, KYR_ERR_INVALID_ARGUMENT) << c.message;
        EXPECT_EQ(s.stage, "render");
        EXPECT_EQ(s.message, c.message);
        EXPECT_STREQ(r.last_error(), "");
    }
}

// The effective block key is (metadata offset + sample offset + block offset + 15) / 32, a
// 32-sample block index rounded to the nearest boundary, with exactly 16 past rounding down. For
// example 1473 gives 1488 / 32 = 46, and 1473 + 8 + 64 gives 1560 / 32 = 48, so the fixture's
// shift of the block offset is counted once.
TEST(MetaSchedule, KeysOfTheEffectiveBlock) {
    const struct {
        uint32_t metadata_offset;
        uint32_t sample_offset;
        uint32_t block_offset;
        uint32_t key;
    } cases[] = {{0, 0, 0, 0},       {16, 0, 0, 0},    {17, 0, 0, 1},     {1473, 0, 0, 46},  {1536, 0, 0, 48},
                 {1473, 0, 768, 70}, {1473, 8, 0, 46}, {1473, 24, 0, 47}, {1473, 8, 64, 48}, {0, 31, 0, 1}};
    for (const auto& c : cases) {
        Impl impl;
        ASSERT_TRUE(impl.configure(kyr::test::layout_named("5.1")).ok());
        const kyr::oamd::OamdUpdate u =
            kyr::test::frame_update({kyr::test::dynamic(0, 0)}, {{c.block_offset, 0}}, c.sample_offset);
        ASSERT_TRUE(impl.schedule(u, c.metadata_offset, kNoTrims, nullptr, 0).ok());
        ASSERT_EQ(impl.pending.size(), 1u);
        EXPECT_EQ(impl.pending.begin()->first, c.key)
            << c.metadata_offset << " " << c.sample_offset << " " << c.block_offset;
    }
}

// The ramp length in blocks is (ramp + 15) / 32: 16 gives 0 and a jump, 17 gives 1, 49 gives 2 and
// 1536 gives 48. For 0xFFFFFFFF the expected 134217728 (2^27) holds only if the sum is not wrapped
// to 32 bits, where it would become 14 and give 0.
TEST(MetaApplyTargets, RampLengths) {
    const struct {
        uint32_t ramp;
        int32_t blocks;
    } cases[] = {{0, 0}, {16, 0}, {17, 1}, {48, 1}, {49, 2}, {512, 16}, {1536, 48}, {0xFFFFFFFFu, 134217728}};
    for (const auto& c : cases) {
        Impl impl;
        ASSERT_TRUE(impl.configure(kyr::test::layout_named("2.0")).ok());
        impl.apply_targets({0.5, 0.00005}, c.ramp);
        EXPECT_EQ(impl.ramp_blocks_left[0], c.blocks) << c.ramp;
        // With a ramp, the current gain stays at the old value 0 and the step is target / blocks,
        // e.g. 0.5 / 16 for a 512-sample ramp.
        EXPECT_EQ(impl.current_gain[0], c.blocks == 0 ? 0.5 : 0.0);
        if (c.blocks != 0) {
            EXPECT_EQ(impl.gain_step[0], 0.5 / c.blocks);
        }
        // A change below 1e-4 jumps whatever the ramp.
        EXPECT_EQ(impl.ramp_blocks_left[1], 0);
        EXPECT_EQ(impl.current_gain[1], 0.00005);
        EXPECT_TRUE(impl.targets_ready);
    }
}

// The gain of one object on one speaker as the description gives it, sample
// by sample on the programme's timeline: each target set takes effect at the
// block boundary nearest its own sample position (16 past a boundary takes
// the earlier one) and ramps linearly, block by block with k / 32 within a
// block, from the gain in force at that moment.
class GainTimeline {
public:
    // Sets are given in the order they were filed.
    void set(int64_t position, double target, uint32_t ramp) {
        // Rounds the position to the nearest block boundary as the renderer does: 1473 becomes
        // 1472, and 1497 becomes 1504.
        sets_.push_back({(position + 15) / 32 * 32, target, ramp});
    }
    // Lays the sets out on the timeline; call once, after the last set().
    void finish() {
        // The stable sort keeps filing order among sets on the same boundary, so the one filed
        // later ends up last and wins in value().
        std::stable_sort(sets_.begin(), sets_.end(), [](const Set& a, const Set& b) { return a.at < b.at; });
        for (const Set& s : sets_) {
            Segment g;
            g.start = s.at;
            // The ramp starts from whatever the earlier segments give at this boundary, so
            // segments must be built in time order, which the sort above provides.
            g.from = value(s.at);
            g.to = s.target;
            // Uses the same block count as the renderer, widened to 64 bits before adding 15.
            g.blocks = (static_cast<int64_t>(s.ramp) + 15) / 32;
            // A change under 1e-4 jumps at once, as RampLengths checks.
            if (std::fabs(g.to - g.from) < 1e-4) g.blocks = 0;
            segments_.push_back(g);
        }
    }
    // The gain at sample t comes from the last segment starting at or before t, and is 0 before
    // any set.
    double value(int64_t t) const {
        const Segment* in_force = nullptr;
        for (const Segment& g : segments_) {
            if (g.start <= t) in_force = &g;
        }
        if (in_force == nullptr) return 0.0;
        const Segment& g = *in_force;
        // q counts whole blocks into the ramp; within block q the gain moves a further (t - start)
        // % 32 / 32 of one block's step. For example, with blocks = 8 and t - start = 40, q = 1
        // and the remainder is 8, giving from + 1.25 × (to - from) / 8.
        const int64_t q = (t - g.start) / 32;
        if (g.blocks == 0 || q >= g.blocks) return g.to;
        return g.from + (static_cast<double>(q) + static_cast<double>((t - g.start) % 32) / 32.0) * (g.to - g.from) /
                            static_cast<double>(g.blocks);
    }

private:
    // A target as filed: its rounded boundary, the target gain and the ramp in samples.
    struct Set {
        int64_t at;
        double target;
        uint32_t ramp;
    };
    // One linear ramp from `from` to `to` over `blocks` blocks starting at `start`; zero blocks
    // means `to` holds from `start` on.
    struct Segment {
        int64_t start = 0;
        double from = 0.0, to = 0.0;
        int64_t blocks = 0;
    };
    std::vector<Set> sets_;
    std::vector<Segment> segments_;
};

// Three objects, each update carrying three metadata blocks (at 0, 512 and
// 1024 samples, each with its own positions and ramp) in frames 0 and 1,
// then frames without updates: every set sounds from its own block, in the
// next frame when it falls past the end of its own, and matches the
// per-sample timeline.
TEST(MetaProcessFrame, EveryMetadataBlockTakesEffectAtItsOwnBlock) {
    const kyr::speaker::LayoutInfo layout = kyr::test::layout_named("7.1.4");
    const auto* geometry = ekyr::speaker_tables::geometry_by_bitfield(layout.group_bitfield);
    ASSERT_NE(geometry, nullptr);
    // The renderer writes channel_count interleaved outputs per sample.
    const int channels = geometry->channel_count;
    // Positions (x, y, z) per frame, block and object: the front left,
    // centre and right speakers and places between and above them.
    const int32_t places[2][3][3][3] = {
        {{{0, 0, 0}, {32767, 32767, 0}, {8000, 20000, 16000}},
         {{16384, 0, 0}, {0, 32767, 0}, {24000, 9000, 32767}},
         {{32767, 0, 0}, {16384, 32767, 8000}, {0, 16384, 0}}},
        {{{5000, 5000, 0}, {32767, 16384, 32767}, {16384, 0, 0}},
         {{0, 0, 0}, {20000, 30000, 0}, {32767, 32767, 32767}},
         {{32767, 0, 0}, {0, 0, 0}, {12000, 12000, 12000}}},
    };
    // Ramps in samples, per frame and metadata block; 0 jumps, while 1536 spans 48 blocks and so
    // runs past the end of its frame.
    const uint32_t ramps[2][3] = {{0, 256, 1536}, {64, 0, 512}};
    std::vector<kyr::oamd::OamdUpdate> updates;
    for (int f = 0; f < 2; ++f) {
        std::vector<kyr::oamd::ObjectElementState> elements;
        for (int o = 0; o < 3; ++o) {
            std::vector<kyr::oamd::ObjectRenderState> blocks;
            for (int b = 0; b < 3; ++b) {
                blocks.push_back(kyr::test::point(places[f][b][o][0], places[f][b][o][1], places[f][b][o][2]));
            }
            elements.push_back(kyr::test::element(kyr::oamd::ObjectKind::dynamic, blocks));
        }
        updates.push_back(
            kyr::test::frame_update(elements, {{0, ramps[f][0]}, {512, ramps[f][1]}, {1024, ramps[f][2]}}));
    }
    constexpr int kFrames = 4;
    // Four frames of input: two with updates and two without, long enough for ramps and late
    // blocks to play out.
    const std::vector<float> in = kyr::test::noise(kFrames * 1536 * 16, 21);

    // Metadata offsets range from 0 to a whole frame; with 961 or more, the block at 1024 lands
    // past the 1536 samples of its frame and must wait for the next one.
    for (uint32_t offset : {0u, 961u, 1473u, 1536u}) {
        SCOPED_TRACE("metadata offset " + std::to_string(offset));
        // One expected timeline per object and speaker, indexed object * channels + speaker, the
        // same layout as the targets' gains.
        std::vector<GainTimeline> gains(3 * static_cast<size_t>(channels));
        for (int f = 0; f < 2; ++f) {
            for (uint32_t b = 0; b < 3; ++b) {
                kyr::speaker::MetadataTargets t;
                // The reference targets are computed apart from any renderer, for this update and
                // block.
                ASSERT_TRUE(kyr::speaker::metadata_block_targets(layout, updates[f], b, kNoTrims, nullptr, 0, &t).ok());
                const kyr::oamd::BlockTiming& timing = updates[f].frame_state.blocks[b];
                for (size_t e = 0; e < gains.size(); ++e) {
                    // Each set is filed at its absolute sample position: the frame start plus the
                    // metadata offset plus the block's offset in the update.
                    gains[e].set(int64_t{1536} * f + offset + timing.offset, t.gains[e], timing.ramp_duration);
                }
            }
        }
        for (GainTimeline& g : gains) g.finish();
        MetaRenderer r = configured("7.1.4");
        std::vector<double> out(1536 * static_cast<size_t>(channels));
        for (int f = 0; f < kFrames; ++f) {
            const float* frame = in.data() + static_cast<size_t>(f) * 1536 * 16;
            // Frames 2 and 3 pass no update, so only waiting sets and ramps in progress change the
            // gains.
            const kyr::oamd::OamdUpdate* u = f < 2 ? &updates[f] : nullptr;
            ASSERT_TRUE(r.process_frame(nullptr, frame, 1536, u, offset, kNoTrims, nullptr, 0, 0, out.data()).ok());
            for (int n = 0; n < 1536; ++n) {
                const int64_t t = int64_t{1536} * f + n;
                for (int k = 0; k < channels; ++k) {
                    const int j = geometry->channel_order[k];  // output channel k plays speaker j
                    double want = 0.0;
                    // Object o is read from plane 1 + o, and the expected output sums each
                    // object's timeline gain times its input sample.
                    for (int o = 0; o < 3; ++o) want += gains[o * channels + j].value(t) * frame[n * 16 + 1 + o];
                    // A tolerance of 1e-9 allows for rounding differences between the renderer's
                    // sum and this one.
                    ASSERT_NEAR(out[n * channels + k], want, 1e-9)
                        << "frame " << f << " sample " << n << " channel " << k;
                }
            }
        }
    }
}

// Sets still waiting from an update whose programme had another object
// mapping are not applied to the new mapping's planes.
TEST(MetaProcessFrame, WaitingSetsEndWithTheirProgramme) {
    // Frame 0's update is filed at offset 1473. Its first block takes effect at block 46 (sample
    // 1472), and its second at 1473 + 1600 = 3073, which rounds to block 96, the first block of
    // frame 2. Frame 1's update replaces the programme before then, so left must stay at 1 and
    // right at 0 through frame 2; a leftover set would move slot 0 to the right.
    MetaRenderer r = configured("2.0");
    const std::vector<float> in = steady();
    std::vector<double> out(1536 * 2);
    // Slot 0 on L at block 46, then on R at 1473 + 1600: block 0 of frame 2.
    const kyr::oamd::OamdUpdate first = kyr::test::frame_update(
        {kyr::test::element(kyr::oamd::ObjectKind::dynamic, {kyr::test::point(0, 0), kyr::test::point(32767, 0)})},
        {{0, 0}, {1600, 0}});
    // Frame 1 brings two objects (plane 1 on L, plane 2 silent).
    const kyr::oamd::OamdUpdate second =
        kyr::test::frame_update({kyr::test::dynamic(0, 0), kyr::test::dynamic(32767, 0)}, {{0, 0}});
    const kyr::oamd::OamdUpdate* updates[3] = {&first, &second, nullptr};
    for (int f = 0; f < 3; ++f) {
        ASSERT_TRUE(
            r.process_frame(nullptr, in.data(), 1536, updates[f], 1473, kNoTrims, nullptr, 0, 0, out.data()).ok());
        // Output before sample 1472 of frame 0 precedes the first targets and is not checked here.
        for (int n = f == 0 ? 1472 : 0; n < 1536; ++n) {
            ASSERT_EQ(out[2 * n], 1.0) << f << " " << n;
            ASSERT_EQ(out[2 * n + 1], 0.0) << f << " " << n;
        }
    }
}

// The panner first renders one frame with a pan event at x = 32767 and gains 1 to 14 zeroed. The
// metadata update at offset 1473 then takes effect at block 46, so samples 0 to 1471 must come
// from the panner (right) and samples from 1472 on from the metadata target (left).
TEST(MetaProcessFrame, PannerPlaysTheBlocksBeforeTheFirstTargets) {
    ekyr_speaker_renderer* panner = ekyr_speaker_renderer_create(1);
    ASSERT_NE(panner, nullptr);
    const std::vector<float> in = steady();
    std::vector<double> out(1536 * 2);
    kyr::test::PanEvent right;
    for (int k = 1; k < 15; ++k) right.gain[k] = 0.0;
    right.position[0][0] = 32767;
    ASSERT_EQ(kyr::test::process(panner, in.data(), 0, {right}, nullptr, out.data()), 0);
    MetaRenderer r = configured("2.0");
    const kyr::oamd::OamdUpdate u = kyr::test::frame_update({kyr::test::dynamic(0, 0)});
    ASSERT_TRUE(r.process_frame(panner, in.data(), 1536, &u, 1473, kNoTrims, nullptr, 0, 0, out.data()).ok());
    for (int n = 0; n < 1536; ++n) {
        ASSERT_EQ(out[2 * n], n >= 1472 ? 1.0 : 0.0) << n;
        ASSERT_EQ(out[2 * n + 1], n >= 1472 ? 0.0 : 1.0) << n;
    }
    // Without a panner those blocks are silent.
    MetaRenderer q = configured("2.0");
    ASSERT_TRUE(q.process_frame(nullptr, in.data(), 1536, &u, 1473, kNoTrims, nullptr, 0, 0, out.data()).ok());
    // Only the right channel is checked, because that is where the panner's output would show.
    for (int n = 0; n < 1472; ++n) ASSERT_EQ(out[2 * n + 1], 0.0);
    ekyr_speaker_renderer_destroy(panner);
}

// A frame state naming two bed objects that the programme lacks fails with an unsupported-variant
// error. Blocks before 1472 were already rendered by the panner and stay in the output; from 1472
// on the output is zero rather than the 9.0 it was filled with. The renderer is left not engaged,
// and unlike argument errors this error is kept in last_error.
TEST(MetaProcessFrame, FailedSetUpKeepsTheRenderedBlocks) {
    ekyr_speaker_renderer* panner = ekyr_speaker_renderer_create(1);
    kyr::test::PanEvent left;
    for (int k = 1; k < 15; ++k) left.gain[k] = 0.0;
    const std::vector<float> in = steady();
    std::vector<double> out(1536 * 2, 9.0);
    ASSERT_EQ(kyr::test::process(panner, in.data(), 0, {left}, nullptr, out.data()), 0);
    MetaRenderer r = configured("2.0");
    kyr::oamd::OamdUpdate u = kyr::test::frame_update({kyr::test::dynamic(0, 0)});
    u.frame_state.program.bed_object_count = 2;  // no such beds
    const kyr::Status s = r.process_frame(panner, in.data(), 1536, &u, 1473, kNoTrims, nullptr, 0, 0, out.data());
    EXPECT_EQ(s.code, KYR_ERR_OAMD_UNSUPPORTED_VARIANT);
    EXPECT_EQ(std::string(r.last_error()), s.message);
    for (int n = 0; n < 1536; ++n) ASSERT_EQ(out[2 * n], n < 1472 ? 1.0 : 0.0) << n;
    EXPECT_FALSE(r.engaged());
    ekyr_speaker_renderer_destroy(panner);
}

// Nine dynamic objects, three of them given a size. With a cap of two, the two highest priorities
// keep their size: slot 5 at 32767 and, of the tied slots 2 and 7 at 20480, slot 2, while slot 7
// is rendered as a point. The inactive slot 4 gives zeros, and slot 6 at gain 2048 gets half of
// its unscaled spatial gains.
TEST(MetaComputeTargets, SizeCapByPriorityAndInactiveObjects) {
    Impl impl;
    ASSERT_TRUE(impl.configure(kyr::test::layout_named("7.1.4")).ok());
    std::vector<kyr::oamd::ObjectElementState> elements;
    for (int i = 0; i < 9; ++i) elements.push_back(kyr::test::dynamic(3000 * i, 20000, 6000));
    auto sized = [&](int slot, int32_t priority) {
        auto& rs = elements[slot].render_states[0];
        rs.size_mode = 1;
        rs.width = rs.depth = rs.height = 16384;
        rs.priority = priority;
    };
    sized(5, 32767);
    sized(2, 20480);
    sized(7, 20480);
    elements[4].render_states[0].inactive = true;
    elements[4].render_states[0].gain = 0;
    elements[6].render_states[0].gain = 2048;  // half
    const kyr::oamd::OamdUpdate u = kyr::test::frame_update(elements);
    // init_meta runs first on the same frame state, and every compute_targets call here follows
    // it.
    ASSERT_TRUE(impl.init_meta(u.frame_state).ok());
    std::vector<double> capped, free, point7;
    // The fifth argument is the size-object cap; with 0, slots 2, 5 and 7 all keep their size.
    ASSERT_TRUE(impl.compute_targets(u.frame_state, 0, kNoTrims, nullptr, 2, capped).ok());
    ASSERT_TRUE(impl.compute_targets(u.frame_state, 0, kNoTrims, nullptr, 0, free).ok());
    impl.dynamic_spatial(u.frame_state.elements[7].render_states[0], 0, kNoTrims, nullptr, 7, true, point7);
    // 7.1.4 renders to 12 speakers, so object i's gains are entries i * 12 to i * 12 + 11.
    const size_t c = 12;
    for (size_t j = 0; j < c; ++j) {
        EXPECT_EQ(capped[7 * c + j], point7[j]) << j;        // reduced to a point
        EXPECT_EQ(capped[2 * c + j], free[2 * c + j]) << j;  // keeps its size
        EXPECT_EQ(capped[5 * c + j], free[5 * c + j]) << j;
        EXPECT_EQ(capped[4 * c + j], 0.0);  // inactive
    }
    std::vector<double> g6;
    impl.dynamic_spatial(u.frame_state.elements[6].render_states[0], 0, kNoTrims, nullptr, 6, false, g6);
    // Gain 2048 out of 4096 halves the spatial gains.
    for (size_t j = 0; j < c; ++j) EXPECT_EQ(free[6 * c + j], g6[j] * 2048 / 4096.0);
    bool differs = false;
    // Confirms that the cap really changed slot 7: its point gains differ from its sized ones.
    for (size_t j = 0; j < c; ++j) differs = differs || capped[7 * c + j] != free[7 * c + j];
    EXPECT_TRUE(differs);
    // A block past the frame state's blocks gives zeros.
    std::vector<double> none;
    ASSERT_TRUE(impl.compute_targets(u.frame_state, 1, kNoTrims, nullptr, 0, none).ok());
    for (double v : none) EXPECT_EQ(v, 0.0);
}

// Two renderers process the same first update. Asking one of them for the targets of a second
// update must not disturb it, so both must then render the next frame byte for byte alike.
TEST(MetaBlockTargets, LeavesTheRendererAlone) {
    const std::vector<float> in = kyr::test::noise(1536 * 16, 4);
    const kyr::oamd::OamdUpdate first =
        kyr::test::frame_update({kyr::test::dynamic(0, 0), kyr::test::dynamic(20000, 9000)}, {{0, 1536}});
    const kyr::oamd::OamdUpdate second =
        kyr::test::frame_update({kyr::test::dynamic(32767, 32767), kyr::test::dynamic(100, 100)}, {{0, 0}});
    MetaRenderer a = configured("5.1.4");
    MetaRenderer b = configured("5.1.4");
    std::vector<double> oa(1536 * 10), ob(1536 * 10);
    ASSERT_TRUE(a.process_frame(nullptr, in.data(), 1536, &first, 0, kNoTrims, nullptr, 0, 0, oa.data()).ok());
    ASSERT_TRUE(b.process_frame(nullptr, in.data(), 1536, &first, 0, kNoTrims, nullptr, 0, 0, ob.data()).ok());
    kyr::speaker::MetadataTargets t;
    t.gains = {1, 2, 3};
    // The preset gains {1, 2, 3} are replaced, and the result is resized to 2 objects × 10
    // channels = 20.
    ASSERT_TRUE(a.block_targets(second, 0, kNoTrims, nullptr, 0, &t).ok());
    EXPECT_EQ(t.object_count, 2u);
    EXPECT_EQ(t.channel_count, 10u);
    ASSERT_EQ(t.gains.size(), 20u);
    kyr::speaker::MetadataTargets fresh;
    ASSERT_TRUE(
        kyr::speaker::metadata_block_targets(kyr::test::layout_named("5.1.4"), second, 0, kNoTrims, nullptr, 0, &fresh)
            .ok());
    // The renderer's targets match those of the free function for the same layout.
    EXPECT_EQ(fresh.gains, t.gains);
    EXPECT_EQ(t.gains[0 * 10 + 5], 1.0);  // the right back corner on the floor: Rs
    // Both renderers go on identically: the ramp of `a` was not touched.
    ASSERT_TRUE(a.process_frame(nullptr, in.data(), 1536, nullptr, 0, kNoTrims, nullptr, 0, 0, oa.data()).ok());
    ASSERT_TRUE(b.process_frame(nullptr, in.data(), 1536, nullptr, 0, kNoTrims, nullptr, 0, 0, ob.data()).ok());
    EXPECT_EQ(std::memcmp(oa.data(), ob.data(), oa.size() * sizeof(double)), 0);

    kyr::speaker::LayoutInfo bogus;
    bogus.name = "x";
    bogus.group_bitfield = 2;
    // A made-up layout with group bitfield 2 is rejected as unsupported.
    const kyr::Status s = kyr::speaker::metadata_block_targets(bogus, second, 0, kNoTrims, nullptr, 0, &fresh);
    EXPECT_EQ(s.code, KYR_ERR_LAYOUT_UNSUPPORTED);
    MetaRenderer idle;
    // An unconfigured renderer and a null result pointer both give a state error, not an argument
    // error.
    EXPECT_EQ(idle.block_targets(second, 0, kNoTrims, nullptr, 0, &fresh).code, KYR_ERR_STATE);
    EXPECT_EQ(a.block_targets(second, 0, kNoTrims, nullptr, 0, nullptr).code, KYR_ERR_STATE);
}

}  // namespace

namespace {

// The block mix against the per-sample description: objects in ascending
// slot order, each product fused into the running sum (std::fma), ramping
// gains interpolated with k / 32.
TEST(MetaRenderBlock, MatchesTheFusedPerSampleSumBitForBit) {
    // For each layout: one bed object in slot 0 routed to bed channel 3, then twelve dynamic
    // objects spread out in x, y and z.
    for (const char* name : {"2.0", "5.1", "7.1.4", "9.1.6"}) {
        Impl impl;
        ASSERT_TRUE(impl.configure(kyr::test::layout_named(name)).ok());
        std::vector<kyr::oamd::ObjectElementState> elements;
        elements.push_back(kyr::test::element(kyr::oamd::ObjectKind::bed, {kyr::test::point(0, 0)}));
        for (int k = 0; k < 12; ++k) elements.push_back(kyr::test::dynamic(2700 * k, 2900 * k, 1000 * k));
        kyr::oamd::OamdUpdate u = kyr::test::frame_update(elements);
        u.frame_state.program.dynamic_object_only = false;
        u.frame_state.program.bed_channels = {3};
        u.frame_state.program.bed_object_count = 1;
        u.frame_state.program.dynamic_object_count = 12;
        ASSERT_TRUE(impl.init_meta(u.frame_state).ok());
        const size_t c = static_cast<size_t>(impl.channel_count);
        std::mt19937 rng(8);
        std::uniform_real_distribution<double> g(-1.0, 1.0);
        std::vector<double> first(impl.current_gain.size()), second(first.size());
        for (size_t e = 0; e < first.size(); ++e) {
            // Every third first target and every fifth second target is zero, so some entries jump
            // to or stay at zero and the skipping of silent entries is exercised.
            first[e] = e % 3 == 0 ? 0.0 : g(rng);
            second[e] = e % 5 == 0 ? 0.0 : g(rng);
        }
        impl.apply_targets(first, 0);
        impl.apply_targets(second, 100);  // four blocks of ramp
        const std::vector<float> in = kyr::test::noise(1536 * 16, 6);
        std::vector<double> out(1536 * c, 0.0), want(1536 * c, 0.0);
        // Six blocks cover the ramp toward the second targets and the blocks after it has ended.
        for (uint32_t b = 0; b < 6; ++b) {
            // State is copied before rendering because render_meta_block advances gains and ramp
            // counters block by block.
            std::vector<double> cur = impl.current_gain, step = impl.gain_step, target = impl.target_gain;
            std::vector<int32_t> left = impl.ramp_blocks_left;
            impl.render_meta_block(in.data(), b, out.data());
            for (size_t i = 0; i < impl.object_count; ++i) {
                // object_plane gives the input plane read for object i.
                const int p = impl.object_plane[i];
                for (size_t j = 0; j < c; ++j) {
                    const size_t e = i * c + j;
                    // Entries with a zero target and no ramp left are skipped, as in the
                    // description's sum.
                    if (target[e] == 0.0 && left[e] <= 0) continue;
                    for (int k = 0; k < 32; ++k) {
                        const size_t f = 32 * b + k;
                        // At sample k of a ramping block the gain is cur + k / 32 × step; once the
                        // ramp counter is spent, the target is used exactly.
                        const double gk = left[e] <= 0 ? target[e] : cur[e] + (k / 32.0) * step[e];
                        double& o = want[f * c + impl.channel_map[j]];
                        // Each product is fused into the running sum in slot order, into output
                        // column channel_map[j]; a different order, or a separate multiply and
                        // add, could change the last bits.
                        o = std::fma(gk, static_cast<double>(in[f * 16 + p]), o);
                    }
                }
            }
        }
        // memcmp demands bit-identical doubles, not merely close values.
        ASSERT_EQ(std::memcmp(out.data(), want.data(), out.size() * sizeof(double)), 0) << name;
    }
}

}  // namespace
