// Objects16 and speaker-layout PCM through a stream: joined partial pushes,
// the planar order of objects16 output, back-pressure, flush, reset, and
// the same output whatever the sizes of the pushes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kyr_core.h"
#include "stream/stream_fixture.h"

namespace kyr::stream_test {
namespace {

kyr_stream_config speaker_config(uint32_t input_kind, const char* layout) {
    kyr_stream_config c = config(input_kind, KYR_STREAM_OUTPUT_SPEAKER);
    c.speaker_layout_name = layout;
    return c;
}

// PCM input rendered as objects16: one rendered frame is 1536 pulled frames
// of 16 values, the planes one after another.
TEST(StreamQueue, Objects16OutputIsPlanar) {
    kyr_stream_config c = config(KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_OBJECTS16);
    c.gain_db = -20.0;
    StreamPtr s = make_stream(c);
    const std::vector<float> pcm = noise(2 * kFrame, 3);
    uint32_t consumed = 0;
    ASSERT_EQ(push_pcm(s.get(), pcm.data(), kFrame, 2, &consumed), KYR_OK);
    EXPECT_EQ(consumed, kFrame);
    kyr_stream_stats st = stats(s.get());
    EXPECT_EQ(st.frames_ready, kFrame);
    EXPECT_EQ(st.samples_output, kFrame);
    EXPECT_EQ(st.frames_processed, 1u);
    EXPECT_EQ(st.frames_rendered, 1u);
    EXPECT_EQ(st.samples_processed, kFrame);

    std::vector<float> out(kFrameFloats, -1.0f);
    kyr_stream_output o{};
    o.struct_size = 64;
    o.samples = out.data();
    o.capacity_frames = static_cast<uint32_t>(kFrame);
    ASSERT_EQ(kyr_stream_pull(s.get(), &o, nullptr), KYR_OK);
    ASSERT_EQ(o.capacity_frames, kFrame);
    for (size_t k = 0; k < kFrame; ++k) {
        ASSERT_EQ(out[k], 0.0f) << "plane 0 (no LFE in 2.0) first";
        ASSERT_EQ(out[kFrame + k], 0.1f * pcm[2 * k]) << "then plane 1, left";
        ASSERT_EQ(out[2 * kFrame + k], 0.1f * pcm[2 * k + 1]) << "then plane 2, right";
    }
    for (size_t i = 3 * kFrame; i < kFrameFloats; ++i) ASSERT_EQ(out[i], 0.0f);
}

TEST(StreamQueue, PcmPushesReportWhatTheyQueued) {
    StreamPtr s = make_stream(config(KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_OBJECTS16));
    const std::vector<float> pcm = noise(6 * 4000, 4);
    uint32_t consumed = 0;
    ASSERT_EQ(push_pcm(s.get(), pcm.data(), 1000, 6, &consumed), KYR_OK);
    EXPECT_EQ(consumed, 1000u) << "queued samples count as taken";
    EXPECT_EQ(stats(s.get()).frames_processed, 0u);
    ASSERT_EQ(push_pcm(s.get(), pcm.data() + 6 * 1000, 536, 6, &consumed), KYR_OK);
    EXPECT_EQ(consumed, 536u);
    EXPECT_EQ(stats(s.get()).frames_processed, 1u);
    // Another channel count is refused and takes nothing.
    consumed = 9;
    EXPECT_EQ(push_pcm(s.get(), pcm.data(), 100, 2, &consumed), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(consumed, 0u);
    EXPECT_STREQ(kyr_last_error_detail(), "render: PCM channel count changed mid-stream");
    EXPECT_EQ(stats(s.get()).frames_processed, 1u);

    // A configured layout fixes the channel count from the start: another
    // count never fits it, on the first push or a later one.
    kyr_stream_config c = config(KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_OBJECTS16);
    c.pcm_layout_name = "5.1";
    StreamPtr named = make_stream(c);
    const char* never_fits =
        "render: PCM layout does not match the channel count: the configured 5.1 takes 6 channels, the push has 2";
    consumed = 9;
    EXPECT_EQ(push_pcm(named.get(), pcm.data(), 100, 2, &consumed), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(kyr_last_error_detail(), never_fits);
    EXPECT_EQ(consumed, 0u);
    ASSERT_EQ(push_pcm(named.get(), pcm.data(), 100, 6, &consumed), KYR_OK);
    EXPECT_EQ(consumed, 100u);
    EXPECT_EQ(push_pcm(named.get(), pcm.data(), 100, 2), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(kyr_last_error_detail(), never_fits);
    StreamPtr fresh = make_stream(config(KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_OBJECTS16));
    EXPECT_EQ(push_pcm(fresh.get(), pcm.data(), 100, 4), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(kyr_last_error_detail(), "render: PCM layout does not match the channel count");
}

// A push that ends inside a frame waits for the next one: 1000 + 536
// samples make one frame equal to one push of 1536.
TEST(StreamQueue, Objects16PartialPushesAreJoined) {
    const Objects16Programme p = objects16_programme(3 * kFrame, 5);
    StreamPtr whole = make_stream(speaker_config(KYR_STREAM_INPUT_OBJECTS16, "5.1"));
    StreamPtr parts = make_stream(speaker_config(KYR_STREAM_INPUT_OBJECTS16, "5.1"));

    const std::vector<float> all = objects16_blocks(p, 0, 3 * kFrame);
    uint32_t consumed = 0;
    ASSERT_EQ(push_objects16(whole.get(), all.data(), 3 * kFrame, &consumed), KYR_OK);
    EXPECT_EQ(consumed, 3 * kFrame);

    std::vector<float> a = objects16_blocks(p, 0, 1000);
    ASSERT_EQ(push_objects16(parts.get(), a.data(), 1000, &consumed), KYR_OK);
    EXPECT_EQ(consumed, 1000u);
    kyr_stream_stats st = stats(parts.get());
    EXPECT_EQ(st.frames_processed, 0u) << "the partial frame waits";
    EXPECT_EQ(st.frames_ready, 0u);
    a = objects16_blocks(p, 1000, 536);
    ASSERT_EQ(push_objects16(parts.get(), a.data(), 536, &consumed), KYR_OK);
    EXPECT_EQ(consumed, 536u);
    EXPECT_EQ(stats(parts.get()).frames_processed, 1u);
    // 3072 - 1536 more in one push spanning two blocks, starting mid-frame.
    a = objects16_blocks(p, 1536, 2 * kFrame);
    ASSERT_EQ(push_objects16(parts.get(), a.data(), 2 * kFrame), KYR_OK);
    EXPECT_EQ(stats(parts.get()).frames_processed, 3u);

    const std::vector<float> expected = pull_all(whole.get(), 6);
    ASSERT_EQ(expected.size(), 3 * kFrame * 6);
    EXPECT_EQ(pull_all(parts.get(), 6), expected);
}

// A frame left partly filled at the end is rendered by flush with silence
// after its last sample.
TEST(StreamQueue, FlushCompletesAPartialFrame) {
    const Objects16Programme p = objects16_programme(kFrame + 1000, 6);
    StreamPtr s = make_stream(speaker_config(KYR_STREAM_INPUT_OBJECTS16, "2.0"));
    const std::vector<float> blocks = objects16_blocks(p, 0, kFrame + 1000);
    ASSERT_EQ(push_objects16(s.get(), blocks.data(), kFrame + 1000), KYR_OK);
    EXPECT_EQ(stats(s.get()).frames_processed, 1u);
    ASSERT_EQ(kyr_stream_flush(s.get()), KYR_OK);
    kyr_stream_stats st = stats(s.get());
    EXPECT_EQ(st.frames_processed, 2u);
    EXPECT_EQ(st.flushed, 1u);
    const std::vector<float> streamed = pull_all(s.get(), 2);

    // The same programme padded by hand.
    Objects16Programme padded = objects16_programme(2 * kFrame, 6);
    for (size_t k = 0; k < 16; ++k) {
        for (size_t t = 0; t < 2 * kFrame; ++t) {
            padded.planes[k * 2 * kFrame + t] = t < kFrame + 1000 ? p.at(k, t) : 0.0f;
        }
    }
    StreamPtr ref = make_stream(speaker_config(KYR_STREAM_INPUT_OBJECTS16, "2.0"));
    const std::vector<float> ref_blocks = objects16_blocks(padded, 0, 2 * kFrame);
    ASSERT_EQ(push_objects16(ref.get(), ref_blocks.data(), 2 * kFrame), KYR_OK);
    EXPECT_EQ(pull_all(ref.get(), 2), streamed);
}

// Rendering stops once more than 16383 frames wait; pulling lets it go on;
// flush renders regardless.
TEST(StreamQueue, BackPressure) {
    StreamPtr s = make_stream(config(KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_OBJECTS16));
    const size_t frames = 20;
    const std::vector<float> pcm = noise(2 * kFrame * frames, 8);
    uint32_t consumed = 0;
    ASSERT_EQ(push_pcm(s.get(), pcm.data(), kFrame * frames, 2, &consumed), KYR_OK);
    EXPECT_EQ(consumed, kFrame * frames);
    // 10 frames leave 15360 waiting (go on); 11 leave 16896 (stop).
    kyr_stream_stats st = stats(s.get());
    EXPECT_EQ(st.frames_processed, 11u);
    EXPECT_EQ(st.frames_ready, 11 * kFrame);

    std::vector<float> buffer(16 * 2048);
    kyr_stream_output o{};
    o.struct_size = 64;
    o.samples = buffer.data();
    o.capacity_frames = 2048;
    ASSERT_EQ(kyr_stream_pull(s.get(), &o, nullptr), KYR_OK);
    EXPECT_EQ(stats(s.get()).frames_processed, 11u) << "a pull renders nothing";
    // The next push (even of nothing new to frame) renders what fits.
    ASSERT_EQ(push_pcm(s.get(), pcm.data(), 100, 2), KYR_OK);
    st = stats(s.get());
    EXPECT_EQ(st.frames_processed, 12u);
    EXPECT_EQ(st.frames_ready, 12 * kFrame - 2048);

    ASSERT_EQ(kyr_stream_flush(s.get()), KYR_OK);
    st = stats(s.get());
    EXPECT_EQ(st.frames_processed, 21u) << "20 frames and the padded 100 samples";
    EXPECT_EQ(st.frames_ready, 21 * kFrame - 2048);
}

// A caller that pushes a long programme before pulling: the stream takes
// 256 frames of input, then only what rendering makes room for (11 frames
// fill the output), and the caller keeps the rest.  Going on from what was
// taken, pulling in between, it gets exactly the output of a caller that
// pushes one frame at a time.  Objects16 is taken in whole blocks unless
// the rest of the push fits.
TEST(StreamQueue, InputIsBoundedAndNothingIsLost) {
    const size_t total = 300 * kFrame - 500;
    const Objects16Programme p = objects16_programme(total, 11);
    const std::vector<float> blocks = objects16_blocks(p, 0, total);
    const std::vector<float> pcm = noise(2 * total, 12);
    for (bool objects16 : {true, false}) {
        SCOPED_TRACE(objects16 ? "objects16" : "PCM layout");
        const uint32_t kind = objects16 ? KYR_STREAM_INPUT_OBJECTS16 : KYR_STREAM_INPUT_PCM_LAYOUT;
        auto push = [&](kyr_stream* s, size_t from, size_t n, uint32_t* consumed) {
            return objects16 ? push_objects16(s, blocks.data() + from / kFrame * kFrameFloats, n, consumed)
                             : push_pcm(s, pcm.data() + 2 * from, n, 2, consumed);
        };
        StreamPtr ref = make_stream(speaker_config(kind, "2.0"));
        std::vector<float> expected;
        for (size_t t = 0; t < total; t += kFrame) {
            ASSERT_EQ(push(ref.get(), t, std::min(kFrame, total - t), nullptr), KYR_OK);
            const std::vector<float> got = pull_all(ref.get(), 2);
            expected.insert(expected.end(), got.begin(), got.end());
        }
        ASSERT_EQ(kyr_stream_flush(ref.get()), KYR_OK);
        const std::vector<float> tail = pull_all(ref.get(), 2);
        expected.insert(expected.end(), tail.begin(), tail.end());
        ASSERT_EQ(expected.size(), 2 * 300 * kFrame);

        StreamPtr s = make_stream(speaker_config(kind, "2.0"));
        uint32_t consumed = 0;
        ASSERT_EQ(push(s.get(), 0, total, &consumed), KYR_OK);
        EXPECT_EQ(consumed, 267 * kFrame);
        EXPECT_EQ(stats(s.get()).frames_processed, 11u);
        ASSERT_EQ(push(s.get(), consumed, total - consumed, &consumed), KYR_OK);
        EXPECT_EQ(consumed, 0u) << "nothing fits until the caller pulls";
        std::vector<float> out;
        size_t taken = 267 * kFrame;
        while (taken < total) {
            const std::vector<float> got = pull_all(s.get(), 2);
            ASSERT_FALSE(got.empty());
            out.insert(out.end(), got.begin(), got.end());
            ASSERT_EQ(push(s.get(), taken, total - taken, &consumed), KYR_OK);
            taken += consumed;
        }
        ASSERT_EQ(kyr_stream_flush(s.get()), KYR_OK);
        const std::vector<float> rest = pull_all(s.get(), 2);
        out.insert(out.end(), rest.begin(), rest.end());
        EXPECT_EQ(out, expected);
    }
}

TEST(StreamQueue, FlushOnceThenRefusePushesUntilReset) {
    StreamPtr s = make_stream(speaker_config(KYR_STREAM_INPUT_PCM_LAYOUT, "5.1"));
    const std::vector<float> pcm = noise(6 * 3 * kFrame, 9);
    ASSERT_EQ(push_pcm(s.get(), pcm.data(), 3 * kFrame, 6), KYR_OK);
    ASSERT_EQ(kyr_stream_flush(s.get()), KYR_OK);
    const kyr_stream_stats first = stats(s.get());
    EXPECT_EQ(first.flushed, 1u);
    ASSERT_EQ(kyr_stream_flush(s.get()), KYR_OK);
    const kyr_stream_stats second = stats(s.get());
    EXPECT_EQ(second.samples_output, first.samples_output);
    EXPECT_EQ(second.frames_ready, first.frames_ready);

    uint32_t consumed = 5;
    EXPECT_EQ(push_pcm(s.get(), pcm.data(), kFrame, 6, &consumed), KYR_ERR_STATE);
    EXPECT_EQ(consumed, 0u);
    std::vector<float> blocks(kFrameFloats, 0.0f);
    EXPECT_EQ(push_objects16(s.get(), blocks.data(), kFrame, &consumed), KYR_ERR_STATE);
    EXPECT_EQ(consumed, 0u);
    const std::vector<float> out = pull_all(s.get(), 6);
    EXPECT_EQ(out.size(), 3 * kFrame * 6);

    // After a reset the stream renders a new programme exactly like a new
    // stream does.
    ASSERT_EQ(kyr_stream_reset(s.get()), KYR_OK);
    kyr_stream_stats st = stats(s.get());
    EXPECT_EQ(st.flushed, 0u);
    EXPECT_EQ(st.frames_rendered, 0u);
    EXPECT_EQ(st.samples_output, 0u);
    EXPECT_EQ(st.output_channels, 6u);
    ASSERT_EQ(push_pcm(s.get(), pcm.data(), 3 * kFrame, 6), KYR_OK);
    EXPECT_EQ(pull_all(s.get(), 6), out);
}

TEST(StreamQueue, ResetDropsPendingInput) {
    StreamPtr s = make_stream(config(KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_OBJECTS16));
    const std::vector<float> pcm = noise(2 * 2 * kFrame, 10);
    ASSERT_EQ(push_pcm(s.get(), pcm.data(), kFrame + 700, 2), KYR_OK);
    ASSERT_EQ(kyr_stream_reset(s.get()), KYR_OK);
    EXPECT_EQ(stats(s.get()).frames_ready, 0u);
    // The 700 pending samples are gone: a full frame now renders from the
    // new samples only.
    ASSERT_EQ(push_pcm(s.get(), pcm.data(), kFrame, 2), KYR_OK);
    const std::vector<float> out = pull_all(s.get(), 16);
    ASSERT_EQ(out.size(), kFrameFloats);
    EXPECT_EQ(out[kFrame], pcm[0]);
    // Speaker-layout PCM configured at the first push stays configured.
    EXPECT_EQ(push_pcm(s.get(), pcm.data(), 10, 6), KYR_ERR_INVALID_ARGUMENT);
}

// One push of a whole programme gives the same output, bit for bit, as
// pushes of 1, 7 or 1536 samples.
TEST(StreamQueue, PushGranularityObjects16) {
    const size_t total = 4 * kFrame + 321;
    const Objects16Programme p = objects16_programme(total, 11);
    std::vector<float> reference;
    for (size_t step : {total, size_t{1536}, size_t{7}, size_t{1}}) {
        SCOPED_TRACE(step);
        StreamPtr s = make_stream(speaker_config(KYR_STREAM_INPUT_OBJECTS16, "7.1.4"));
        for (size_t t = 0; t < total; t += step) {
            const size_t n = std::min(step, total - t);
            const std::vector<float> blocks = objects16_blocks(p, t, n);
            ASSERT_EQ(push_objects16(s.get(), blocks.data(), n), KYR_OK);
        }
        ASSERT_EQ(kyr_stream_flush(s.get()), KYR_OK);
        const std::vector<float> out = pull_all(s.get(), 12, 1000);
        ASSERT_EQ(out.size(), 5 * kFrame * 12);
        if (reference.empty()) {
            reference = out;
        } else {
            ASSERT_EQ(out, reference);
        }
    }
}

TEST(StreamQueue, PushGranularityPcm) {
    const size_t total = 3 * kFrame + 99;
    const std::vector<float> pcm = noise(6 * total, 12);
    std::vector<float> reference;
    for (size_t step : {total, size_t{1536}, size_t{7}, size_t{1}}) {
        SCOPED_TRACE(step);
        kyr_stream_config c = speaker_config(KYR_STREAM_INPUT_PCM_LAYOUT, "7.1.4");
        c.gain_db = -3.0;
        StreamPtr s = make_stream(c);
        for (size_t t = 0; t < total; t += step) {
            const size_t n = std::min(step, total - t);
            ASSERT_EQ(push_pcm(s.get(), pcm.data() + 6 * t, n, 6), KYR_OK);
        }
        ASSERT_EQ(kyr_stream_flush(s.get()), KYR_OK);
        const std::vector<float> out = pull_all(s.get(), 12, 777);
        ASSERT_EQ(out.size(), 4 * kFrame * 12);
        if (reference.empty()) {
            reference = out;
            double energy = 0.0;
            for (float v : out) energy += static_cast<double>(v) * v;
            EXPECT_GT(energy, 1.0) << "the loudspeakers carry the signal";
        } else {
            ASSERT_EQ(out, reference);
        }
    }
}

}  // namespace
}  // namespace kyr::stream_test
