// How a stream drives a binaural runtime, with stand-in runtimes of both
// kinds: frame indices, offsets and updates handed over, output taken frame
// by frame or released from bursts, tails at flush, reset.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "stream/stream.h"
#include "stream/stream_fixture.h"
#include "tools/joc_syncframe.h"

namespace kyr::stream_test {
namespace {

using stream::BinauralRuntime;
using stream::Config;
using stream::Stream;

// What the stream did to a stand-in runtime.
struct Log {
    std::vector<int64_t> frame_indices;
    std::vector<int64_t> outer_offsets;
    std::vector<int64_t> delays;
    std::vector<bool> had_update;
    std::vector<int16_t> left_x;  // slot 1 x of the update, -2 without one
    int finishes = 0;
    uint32_t finish_max = 0;
    int resets = 0;
};

// Stereo frame n of a runtime's output is (n, -n), so order is visible.
class FakeRuntime : public BinauralRuntime {
public:
    FakeRuntime(Kind kind, Log* log) : kind_(kind), log_(log) {}
    Kind kind() const override { return kind_; }
    void set_fixed_position(int, const double*) override {}
    Status submit_frame(const float* objects16, const oamd::OamdUpdate* update, int64_t frame_index,
                        int64_t outer_offset, int64_t object_delay) override {
        if (objects16 == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, "render", "null frame");
        if (fail_at_ == frame_index) return Status::fail(KYR_ERR_RENDER_FAILED, "oamd", "stand-in failure");
        log_->frame_indices.push_back(frame_index);
        log_->outer_offsets.push_back(outer_offset);
        log_->delays.push_back(object_delay);
        log_->had_update.push_back(update != nullptr);
        log_->left_x.push_back(update != nullptr ? update->positions[1][0] : -2);
        if (kind_ == Kind::kyrhrtf) {
            // The filterbank latency swallows the start of the first frame.
            emit(frame_index == 0 ? 1536 - 961 : 1536);
        } else if (frame_index % 4 == 3) {
            emit(4 * 1536);  // a chunk of four frames at once
        }
        if (frame_index == spoil_frame_) spoil();
        return Status{};
    }
    void take_output(std::vector<double>* out) override {
        out->swap(output_);
        output_.clear();
    }
    uint32_t finish_capacity(double tail_seconds) const override {
        return static_cast<uint32_t>(tail_seconds * 48000.0);
    }
    Status finish(uint32_t max_frames, std::vector<double>* tail) override {
        ++log_->finishes;
        log_->finish_max = max_frames;
        if (kind_ == Kind::rosella && finished_) return Status{};
        finished_ = true;
        emit(std::min<uint32_t>(max_frames, 2000));
        if (spoil_tail_) spoil();
        tail->swap(output_);
        output_.clear();
        return Status{};
    }
    Status reset() override {
        ++log_->resets;
        finished_ = false;
        next_ = 0;
        output_.clear();
        return Status{};
    }
    int64_t fail_at_ = -1;
    // The right sample of frame 100 of what the call of that frame (or the
    // tail) hands out becomes spoil_value_.
    int64_t spoil_frame_ = -1;
    bool spoil_tail_ = false;
    double spoil_value_ = 0.0;

private:
    void spoil() { output_.at(2 * 100 + 1) = spoil_value_; }
    void emit(size_t frames) {
        for (size_t i = 0; i < frames; ++i) {
            output_.push_back(static_cast<double>(next_));
            output_.push_back(-static_cast<double>(next_));
            ++next_;
        }
    }
    Kind kind_;
    Log* log_;
    std::vector<double> output_;
    uint64_t next_ = 0;
    bool finished_ = false;
};

struct Harness {
    std::unique_ptr<Stream> stream;
    Log log;
    FakeRuntime* runtime = nullptr;
};

std::unique_ptr<Harness> open(BinauralRuntime::Kind kind, uint32_t input_kind = stream::kInputObjects16) {
    auto h = std::make_unique<Harness>();
    h->stream.reset(Stream::make());
    Config c;
    c.input_kind = input_kind;
    c.output_kind = stream::kOutputBinaural;
    c.binaural_tail_seconds = 0.05;
    c.object_delay_samples = 1000;
    Harness* raw = h.get();
    const Status s = h->stream->create(c, [raw, kind](const Config&, std::unique_ptr<BinauralRuntime>* out) {
        auto rt = std::make_unique<FakeRuntime>(kind, &raw->log);
        raw->runtime = rt.get();
        *out = std::move(rt);
        return Status{};
    });
    EXPECT_TRUE(s.ok()) << s.message;
    return h;
}

void push_frames(Stream& s, size_t frames) {
    const Objects16Programme p = objects16_programme(frames * kFrame, 21);
    const std::vector<float> blocks = objects16_blocks(p, 0, frames * kFrame);
    size_t consumed = 0;
    const Status st = s.push_objects16(blocks.data(), frames * kFrame, &consumed);
    ASSERT_TRUE(st.ok()) << st.message;
}

std::vector<float> pull(Stream& s, size_t capacity) {
    std::vector<float> out(2 * capacity);
    size_t pulled = 0;
    EXPECT_TRUE(s.pull(out.data(), capacity, &pulled).ok());
    out.resize(2 * pulled);
    return out;
}

// Values (n, -n) for n in [first, first + count).
void expect_run(const std::vector<float>& out, size_t first, size_t count) {
    ASSERT_EQ(out.size(), 2 * count);
    for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(out[2 * i], static_cast<float>(first + i)) << i;
        ASSERT_EQ(out[2 * i + 1], -static_cast<float>(first + i)) << i;
    }
}

TEST(StreamBinaural, CompiledRuntimeFrameByFrame) {
    auto h = open(BinauralRuntime::Kind::kyrhrtf);
    Stream& s = *h->stream;
    push_frames(s, 3);
    stream::Stats st = s.stats();
    EXPECT_EQ(st.output_channels, 2u);
    EXPECT_EQ(st.frames_rendered, 3u);
    EXPECT_EQ(st.samples_output, 575u + 2 * 1536u);
    EXPECT_EQ(st.frames_ready, 575u + 2 * 1536u);
    EXPECT_EQ(h->log.frame_indices, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(h->log.delays, (std::vector<int64_t>{1000, 1000, 1000}));
    EXPECT_EQ(h->log.outer_offsets, (std::vector<int64_t>{0, 0, 0}));
    EXPECT_EQ(h->log.had_update, (std::vector<bool>{false, false, false})) << "objects16 input has no update";

    ASSERT_TRUE(s.flush().ok());
    EXPECT_EQ(h->log.finishes, 1);
    EXPECT_EQ(h->log.finish_max, 2400u) << "the configured tail seconds";
    st = s.stats();
    EXPECT_EQ(st.frames_rendered, 3u) << "the tail is no frame";
    EXPECT_EQ(st.samples_output, 575u + 2 * 1536u + 2000u);
    expect_run(pull(s, 100000), 0, 575 + 2 * 1536 + 2000);

    // A second flush renders no second tail.
    ASSERT_TRUE(s.flush().ok());
    EXPECT_EQ(h->log.finishes, 1);
    EXPECT_EQ(s.stats().frames_ready, 0u);
}

TEST(StreamBinaural, PersonalizedRuntimeBurstsAreReleasedFrameByFrame) {
    auto h = open(BinauralRuntime::Kind::rosella);
    Stream& s = *h->stream;
    push_frames(s, 3);
    stream::Stats st = s.stats();
    EXPECT_EQ(st.frames_rendered, 3u);
    EXPECT_EQ(st.samples_output, 0u);
    EXPECT_EQ(st.frames_ready, 0u);

    push_frames(s, 1);  // frame 3 brings a burst of 6144
    st = s.stats();
    EXPECT_EQ(st.samples_output, 6144u) << "what the runtime produced";
    EXPECT_EQ(st.frames_ready, 6144u) << "released or still held";
    push_frames(s, 1);  // frame 4 produces nothing, releases 1536 more
    EXPECT_EQ(s.stats().frames_ready, 6144u);

    // 3072 are in the output queue, 3072 held; a pull of 4096 moves 4096
    // into the queue first and returns them in order.
    expect_run(pull(s, 4096), 0, 4096);
    EXPECT_EQ(s.stats().frames_ready, 2048u);
    push_frames(s, 2);  // frames 5 and 6 release the rest
    EXPECT_EQ(s.stats().frames_ready, 2048u);
    expect_run(pull(s, 1000), 4096, 1000);

    // Flush: what is held keeps its place before the tail.
    push_frames(s, 1);  // frame 7: a second burst
    EXPECT_EQ(s.stats().frames_ready, 1048u + 6144u);
    ASSERT_TRUE(s.flush().ok());
    st = s.stats();
    EXPECT_EQ(st.samples_output, 2 * 6144u + 2000u);
    expect_run(pull(s, 100000), 5096, 1048 + 6144 + 2000);

    // Flushing again adds nothing; pushes are refused until a reset.
    ASSERT_TRUE(s.flush().ok());
    EXPECT_EQ(h->log.finishes, 1);
    size_t consumed = 7;
    std::vector<float> blocks(kFrameFloats, 0.0f);
    const Status refused = s.push_objects16(blocks.data(), kFrame, &consumed);
    EXPECT_EQ(refused.code, KYR_ERR_STATE);
    EXPECT_EQ(consumed, 0u);

    ASSERT_TRUE(s.reset().ok());
    EXPECT_EQ(h->log.resets, 2) << "creation and reset";
    push_frames(s, 1);
    EXPECT_EQ(h->log.frame_indices.back(), 0) << "frame indices restart";
}

TEST(StreamBinaural, HeldBurstsCountAgainstBackPressure) {
    auto h = open(BinauralRuntime::Kind::rosella);
    Stream& s = *h->stream;
    // Bursts of 6144 every fourth frame: after 12 frames 3 x 6144 = 18432
    // frames wait (most of them held), which stops rendering.
    push_frames(s, 16);
    const stream::Stats st = s.stats();
    EXPECT_EQ(st.frames_processed, 12u);
    EXPECT_EQ(st.frames_ready, 3 * 6144u);
    ASSERT_TRUE(s.flush().ok());
    EXPECT_EQ(s.stats().frames_processed, 16u);
}

TEST(StreamBinaural, SpeakerLayoutPcmPassesItsPositions) {
    auto h = open(BinauralRuntime::Kind::kyrhrtf, stream::kInputPcmLayout);
    Stream& s = *h->stream;
    const std::vector<float> pcm = noise(2 * kFrame, 22);
    size_t consumed = 0;
    ASSERT_TRUE(s.push_pcm_layout(pcm.data(), kFrame, 2, &consumed).ok());
    ASSERT_EQ(h->log.had_update.size(), 1u);
    EXPECT_TRUE(h->log.had_update[0]);
    EXPECT_EQ(h->log.left_x[0], 0) << "left loudspeaker on the left wall";
}

// E-AC-3 input: each frame's OAMD update reaches the runtime with the EMDF
// sample offset of its payload as the outer offset and the frame's index; a
// frame without a JOC payload renders with neither update nor offset.
TEST(StreamBinaural, Eac3FramesPassTheirUpdatesAndOffsets) {
    auto h = open(BinauralRuntime::Kind::kyrhrtf, stream::kInputEac3);
    Stream& s = *h->stream;
    auto joc_frame = [](uint32_t sample_offset) {
        test::JocFrameSpec spec;
        test::Eac3HeaderSpec header;
        header.frame_bytes = spec.frame_bytes;
        std::vector<uint8_t> frame = test::make_eac3_frame(header);
        test::EmdfContainerSpec container;
        container.payloads.push_back(test::payload(11, test::oamd_payload_for(spec)).with_sample_offset(sample_offset));
        container.payloads.push_back(test::payload(14, test::joc_payload_for(spec)));
        const std::vector<uint8_t> bytes = test::emdf_container_bytes(container);
        std::copy(bytes.begin(), bytes.end(), frame.begin() + spec.container_byte);
        return frame;
    };
    test::Eac3HeaderSpec plain_header;
    plain_header.frame_bytes = 512;
    const std::vector<std::vector<uint8_t>> frames = {joc_frame(300), joc_frame(0), test::make_eac3_frame(plain_header),
                                                      joc_frame(1000)};
    std::vector<uint8_t> bytes;
    for (const std::vector<uint8_t>& f : frames) bytes.insert(bytes.end(), f.begin(), f.end());
    size_t consumed = 0;
    ASSERT_TRUE(s.push_eac3(bytes.data(), bytes.size(), &consumed).ok());
    const std::vector<float> pcm = noise(6 * 4 * kFrame, 24);
    const Status st = s.push_bed(pcm.data(), 4 * kFrame, 6, &consumed);
    ASSERT_TRUE(st.ok()) << st.message;
    ASSERT_TRUE(s.flush().ok());
    EXPECT_EQ(h->log.frame_indices, (std::vector<int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(h->log.outer_offsets, (std::vector<int64_t>{300, 0, 0, 1000}));
    EXPECT_EQ(h->log.had_update, (std::vector<bool>{true, true, false, true}));
    EXPECT_EQ(h->log.delays, (std::vector<int64_t>{1000, 1000, 1000, 1000}));
    EXPECT_EQ(s.stats().silent_frames, 1u);
}

TEST(StreamBinaural, RuntimeFailuresPassUnchanged) {
    auto h = open(BinauralRuntime::Kind::kyrhrtf);
    Stream& s = *h->stream;
    h->runtime->fail_at_ = 1;
    const Objects16Programme p = objects16_programme(2 * kFrame, 23);
    const std::vector<float> blocks = objects16_blocks(p, 0, 2 * kFrame);
    size_t consumed = 0;
    const Status st = s.push_objects16(blocks.data(), 2 * kFrame, &consumed);
    EXPECT_EQ(st.code, KYR_ERR_RENDER_FAILED);
    EXPECT_EQ(st.stage, "oamd");
    EXPECT_EQ(st.message, "stand-in failure");
    EXPECT_EQ(consumed, 2 * kFrame);
    const stream::Stats stats = s.stats();
    EXPECT_EQ(stats.frames_rendered, 1u);
    EXPECT_EQ(stats.frames_processed, 1u);
    EXPECT_EQ(stats.samples_output, 575u);

    // A frame that could not be rendered leaves a hole in the programme:
    // every later push and flush fails the same way, taking nothing and
    // rendering no tail, until a reset.
    for (int round = 0; round < 2; ++round) {
        consumed = 7;
        const Status again = s.push_objects16(blocks.data(), kFrame, &consumed);
        EXPECT_EQ(again.code, KYR_ERR_RENDER_FAILED);
        EXPECT_EQ(again.message, "stand-in failure");
        EXPECT_EQ(consumed, 0u);
        const Status flushed = s.flush();
        EXPECT_EQ(flushed.code, KYR_ERR_RENDER_FAILED);
        EXPECT_EQ(flushed.message, "stand-in failure");
    }
    EXPECT_EQ(h->log.finishes, 0);
    EXPECT_EQ(s.stats().frames_processed, 1u);
    ASSERT_TRUE(s.reset().ok());
    h->runtime->fail_at_ = -1;
    ASSERT_TRUE(s.push_objects16(blocks.data(), 2 * kFrame, &consumed).ok());
    EXPECT_EQ(consumed, 2 * kFrame);
    EXPECT_EQ(s.stats().frames_rendered, 2u);
}

// A rendered sample that the output, in float, would hold as NaN or an
// infinity fails the frame that rendered it (or the flush of the tail) as a
// failed rendering does: nothing of what that call rendered is handed out,
// what came before it is, and every later push and flush gives the same
// failure until a reset.
TEST(StreamBinaural, OutputThatIsNotFiniteFailsItsFrame) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        BinauralRuntime::Kind kind;
        int64_t frame;  // -1: the tail
        double value;
        const char* message;
        size_t pullable;  // frames rendered before it
    };
    const Case cases[] = {
        {"compiled frame", BinauralRuntime::Kind::kyrhrtf, 2, inf,
         "frame 2: the rendered output is not finite: +Inf in channel 1 at sample 2211 of the output", 575 + 1536},
        {"beyond the float range", BinauralRuntime::Kind::kyrhrtf, 2, -1e39,
         "frame 2: the rendered output is not finite: -Inf in channel 1 at sample 2211 of the output", 575 + 1536},
        {"personalized burst", BinauralRuntime::Kind::rosella, 7, std::nan(""),
         "frame 7: the rendered output is not finite: NaN in channel 1 at sample 6244 of the output", 6144},
        {"tail", BinauralRuntime::Kind::kyrhrtf, -1, inf,
         "tail: the rendered output is not finite: +Inf in channel 1 at sample 3747 of the output", 575 + 2 * 1536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = open(c.kind);
        Stream& s = *h->stream;
        h->runtime->spoil_frame_ = c.frame;
        h->runtime->spoil_tail_ = c.frame < 0;
        h->runtime->spoil_value_ = c.value;
        const size_t frames = c.frame < 0 ? 3 : 8;
        const Objects16Programme p = objects16_programme(frames * kFrame, 29);
        const std::vector<float> blocks = objects16_blocks(p, 0, frames * kFrame);
        size_t consumed = 0;
        Status failed = s.push_objects16(blocks.data(), frames * kFrame, &consumed);
        if (c.frame < 0) {
            ASSERT_TRUE(failed.ok()) << failed.message;
            failed = s.flush();
        }
        EXPECT_EQ(failed.code, KYR_ERR_RENDER_FAILED);
        EXPECT_EQ(failed.stage, "render");
        EXPECT_EQ(failed.message, c.message);
        EXPECT_EQ(s.stats().frames_rendered, c.frame < 0 ? 3u : static_cast<uint64_t>(c.frame));
        expect_run(pull(s, 100000), 0, c.pullable);
        const Status pushed = s.push_objects16(blocks.data(), kFrame, &consumed);
        EXPECT_EQ(pushed.message, c.message);
        EXPECT_EQ(consumed, 0u);
        EXPECT_EQ(s.flush().message, c.message);
        EXPECT_TRUE(pull(s, 100000).empty());
    }
}

TEST(StreamBinaural, OpenerFailureIsTheCreationsResult) {
    std::unique_ptr<Stream> s(Stream::make());
    Config c;
    c.input_kind = stream::kInputObjects16;
    c.output_kind = stream::kOutputBinaural;
    const Status st = s->create(c, [](const Config&, std::unique_ptr<BinauralRuntime>*) {
        return Status::fail(KYR_ERR_HRTF_NOT_FOUND, "hrtf", "cannot read x.kyrhrtf");
    });
    EXPECT_EQ(st.code, KYR_ERR_HRTF_NOT_FOUND);
    EXPECT_EQ(st.stage, "hrtf");
    EXPECT_EQ(st.message, "cannot read x.kyrhrtf");
    // A stream whose creation failed cannot be reset.
    const Status r = s->reset();
    EXPECT_EQ(r.code, KYR_ERR_STATE);
    EXPECT_EQ(r.message, "stream is not created");
}

}  // namespace
}  // namespace kyr::stream_test
