// Binaural output through the two real runtimes, with an analytic compiled
// HRTF cache and the synthetic personalized model.  The stream must
// hand out exactly what the runtime renders when driven directly, frame by
// frame and then the tail, with the personalized runtime's bursts released
// as the output queue's rules say; a flush is done once, later pushes are
// refused until a reset, and a reset stream renders the programme again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "binaural/binaural_defaults.h"
#include "binaural/kyrhrtf_runtime.h"
#include "binaural/rosella_renderer.h"
#include "hrtf/kernel_tables.h"
#include "hrtf/kyrhrtf.h"
#include "hrtf/rosella_model.h"
#include "stream/stream_fixture.h"
#include "stream/stream_hrtf_files.h"
#include "stream/virtual_speaker.h"

namespace kyr::stream_test {
namespace {

constexpr double kTailSeconds = 0.1;
constexpr int32_t kDelay = 1000;

struct RuntimeCase {
    const char* name;
    bool rosella;
    uint32_t mode;
    uint32_t room;        // compiled cache only
    uint32_t filterbank;  // personalized model only
    size_t frames;        // programme length in frames
};

kyr_stream_config stream_config(const RuntimeCase& c) {
    kyr_stream_config cfg = config(KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_BINAURAL);
    cfg.pcm_layout_name = "5.1";
    cfg.binaural_mode = c.mode;
    cfg.kyrhrtf_room = c.room;
    cfg.rosella_filterbank = c.filterbank;
    cfg.binaural_tail_seconds = kTailSeconds;
    cfg.object_delay_samples = kDelay;
    if (c.rosella) {
        cfg.personalized_headphone_path = hrtf_files().model.c_str();
    } else {
        cfg.hrtf_path = hrtf_files().cache.c_str();
    }
    return cfg;
}

// The runtime of the case driven directly with the same frames and the
// loudspeaker positions of 5.1 input: `taken[f]` is the stereo output taken
// after frame f, `tail` what finish renders.
struct Direct {
    std::vector<std::vector<double>> taken;
    std::vector<double> tail;
};

template <class Runtime>
void drive(Runtime& rt, const std::vector<float>& pcm, size_t frames, Direct* out) {
    virtual_speaker::Input in;
    ASSERT_TRUE(in.configure("5.1", 6, 0.0).ok());
    ASSERT_TRUE(in.append(pcm.data(), frames * kFrame).ok());
    std::vector<float> frame;
    for (size_t f = 0; f < frames; ++f) {
        ASSERT_TRUE(in.take_frame(&frame).ok());
        const Status s = rt.submit_frame(frame.data(), &in.update(), static_cast<int64_t>(f), 0, kDelay);
        ASSERT_TRUE(s.ok()) << s.message;
        std::vector<double> taken;
        if constexpr (std::is_same_v<Runtime, hrtf::RosellaRuntime>) {
            rt.take_output(&taken);
        } else {
            taken.swap(rt.output);
            rt.output.clear();
        }
        out->taken.push_back(std::move(taken));
    }
    const Status s = rt.finish(rt.finish_capacity(kTailSeconds), &out->tail);
    ASSERT_TRUE(s.ok()) << s.message;
}

Direct direct(const RuntimeCase& c, const std::vector<float>& pcm) {
    Direct out;
    if (c.rosella) {
        hrtf::RosellaModel model;
        EXPECT_TRUE(hrtf::load_personalized_headphone(hrtf_files().model, &model).ok());
        hrtf::RosellaRenderOptions options;
        options.mode = binaural::rosella_mode_for(c.mode);
        options.filterbank = binaural::rosella_filterbank_for(c.filterbank);
        options.object_delay_samples = kDelay;
        options.tail_seconds = kTailSeconds;
        hrtf::RosellaRuntime rt;
        const Status s = rt.open(model, options);
        EXPECT_TRUE(s.ok()) << s.message;
        drive(rt, pcm, c.frames, &out);
    } else {
        hrtf::Field field;
        EXPECT_TRUE(hrtf::load_kyrhrtf(hrtf_files().cache, &field).ok());
        binaural::KyrhrtfRuntime rt;
        const Status s = rt.open(field, hrtf::builtin_kernels(), binaural::profile_for_mode(c.mode),
                                 binaural::room_constants(c.room));
        EXPECT_TRUE(s.ok()) << s.message;
        drive(rt, pcm, c.frames, &out);
    }
    return out;
}

std::vector<float> as_floats(const std::vector<double>& v) {
    return std::vector<float>(v.begin(), v.end());
}

uint32_t pull_some(kyr_stream* s, uint32_t capacity, std::vector<float>* out) {
    std::vector<float> buffer(2 * static_cast<size_t>(std::max(capacity, 1u)));
    kyr_stream_output o{};
    o.struct_size = sizeof(kyr_stream_output);
    o.capacity_frames = capacity;
    o.samples = buffer.data();
    uint32_t pulled = 0;
    EXPECT_EQ(kyr_stream_pull(s, &o, &pulled), KYR_OK);
    out->insert(out->end(), buffer.begin(), buffer.begin() + 2 * static_cast<std::ptrdiff_t>(pulled));
    return pulled;
}

class StreamRuntime : public ::testing::TestWithParam<RuntimeCase> {};

TEST_P(StreamRuntime, HandsOutWhatTheRuntimeRenders) {
    const RuntimeCase& c = GetParam();
    const std::vector<float> pcm = noise(6 * c.frames * kFrame, 77);
    const Direct d = direct(c, pcm);
    std::vector<float> expected;
    for (const std::vector<double>& t : d.taken) {
        const std::vector<float> f = as_floats(t);
        expected.insert(expected.end(), f.begin(), f.end());
    }
    const size_t before_tail = expected.size() / 2;
    const std::vector<float> tail = as_floats(d.tail);
    expected.insert(expected.end(), tail.begin(), tail.end());
    ASSERT_GT(d.tail.size(), 0u);
    ASSERT_TRUE(std::any_of(expected.begin(), expected.end(), [](float v) { return v != 0.0f; }));

    StreamPtr s = make_stream(stream_config(c));
    ASSERT_NE(s, nullptr);
    std::vector<float> got;
    uint64_t produced = 0;
    const uint32_t capacities[] = {0, 700, 4096, 100000};
    for (size_t f = 0; f < c.frames; ++f) {
        uint32_t consumed = 0;
        ASSERT_EQ(push_pcm(s.get(), pcm.data() + 6 * f * kFrame, kFrame, 6, &consumed), KYR_OK)
            << kyr_last_error_detail();
        EXPECT_EQ(consumed, kFrame);
        produced += d.taken[f].size() / 2;
        const kyr_stream_stats st = stats(s.get());
        ASSERT_EQ(st.frames_rendered, f + 1);
        ASSERT_EQ(st.samples_output, produced) << "frame " << f;
        const uint64_t waiting = produced - got.size() / 2;
        ASSERT_EQ(st.frames_ready, waiting) << "frame " << f;
        // Frames ready include a burst's frames still held back; a pull
        // moves them into the queue, up to its capacity, and returns them.
        const uint32_t capacity = capacities[f % 4];
        ASSERT_EQ(pull_some(s.get(), capacity, &got), std::min<uint64_t>(capacity, waiting));
    }
    if (c.rosella) {
        EXPECT_EQ(d.taken[0].size(), 0u) << "the personalized runtime renders in chunks";
        EXPECT_GT(produced, kFrame) << "the programme must reach a burst";
    }
    EXPECT_EQ(produced, before_tail);

    ASSERT_EQ(kyr_stream_flush(s.get()), KYR_OK) << kyr_last_error_detail();
    kyr_stream_stats st = stats(s.get());
    EXPECT_EQ(st.flushed, 1u);
    EXPECT_EQ(st.frames_rendered, c.frames) << "the tail is no frame";
    EXPECT_EQ(st.samples_output, expected.size() / 2);
    EXPECT_EQ(st.frames_ready, expected.size() / 2 - got.size() / 2);
    const std::vector<float> rest = pull_all(s.get(), 2, 3000);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "not bit for bit the runtime's output";

    // A second flush does nothing: no second tail in mid-programme.
    ASSERT_EQ(kyr_stream_flush(s.get()), KYR_OK);
    st = stats(s.get());
    EXPECT_EQ(st.samples_output, expected.size() / 2);
    EXPECT_EQ(st.frames_ready, 0u);
    // Pushes after the flush are refused until a reset.
    EXPECT_EQ(push_pcm(s.get(), pcm.data(), kFrame, 6), KYR_ERR_STATE);
    EXPECT_STREQ(kyr_last_error_detail(), "render: stream is flushed; reset it before pushing more input");
    EXPECT_EQ(stats(s.get()).frames_rendered, c.frames);

    // After a reset the whole programme in one push renders the same.
    ASSERT_EQ(kyr_stream_reset(s.get()), KYR_OK);
    st = stats(s.get());
    EXPECT_EQ(st.flushed, 0u);
    EXPECT_EQ(st.frames_ready, 0u);
    EXPECT_EQ(st.samples_output, 0u);
    ASSERT_EQ(push_pcm(s.get(), pcm.data(), c.frames * kFrame, 6), KYR_OK) << kyr_last_error_detail();
    ASSERT_EQ(kyr_stream_flush(s.get()), KYR_OK) << kyr_last_error_detail();
    const std::vector<float> again = pull_all(s.get(), 2, 100000);
    EXPECT_TRUE(again == expected) << "a reset stream renders differently";
}

// The personalized runtime renders in chunks of 64 frames, so its cases
// run one chunk and a little more.
INSTANTIATE_TEST_SUITE_P(Runtimes, StreamRuntime,
                         ::testing::Values(RuntimeCase{"compiled_mid_room", false, 0, 1, 0, 5},
                                           RuntimeCase{"compiled_near_dry", false, 1, 0, 0, 4},
                                           RuntimeCase{"personalized_public", true, 0, 0, 0, 66},
                                           RuntimeCase{"personalized_captured_far", true, 2, 0, 2, 65}),
                         [](const ::testing::TestParamInfo<RuntimeCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kyr::stream_test
