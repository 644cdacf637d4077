// The bitstream and output stages driven directly, with synthetic streams
// and in-memory core PCM.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <thread>

#include "core/eac3kyr_core.h"
#include "task/adm_master_sink.h"
#include "task/bitstream_stage.h"
#include "task/core_pcm.h"
#include "task/held_files.h"
#include "task/output_stage.h"
#include "task/pipeline_fixtures.h"
#include "tools/test_env.h"
#include "writers/adm_tracks.h"
#include "writers/adm_writer.h"

namespace kyr::task {
namespace {

class BitstreamStage : public ::testing::Test {
protected:
    // Runs the stage on this thread (the ring holds every job of these
    // short programmes) and collects the jobs.
    void run(const std::vector<uint8_t>& stream, uint64_t core_frames, uint64_t limit, int config) {
        // The stage runs to its end before anything is popped, so a programme with more jobs than
        // kJobRingCapacity would block this call for good.
        run_bitstream_stage(inputs(stream, core_frames, limit, config));
        // In every case these tests run, the stage closes the ring on its way out, whether it
        // ended well or failed. A closed ring still hands out the jobs it holds, so the loop below
        // drains them and then ends.
        EXPECT_TRUE(ring_.closed());
        JocJob job;
        while (ring_.pop(job)) {
            frames_.push_back(job.frame);
            object_counts_.push_back(job.object_count);
            updates_.push_back(job.has_update);
            // Every job carries 16 object planes of 1536 samples each, that is 24576 floats, even
            // when it carries no update.
            EXPECT_EQ(job.objects16.size(), 16u * 1536u);
        }
    }

    BitstreamStageInputs inputs(const std::vector<uint8_t>& stream, uint64_t core_frames, uint64_t limit, int config) {
        stream_.str(test::as_string(stream));
        // Each core frame is 1536 samples of 6 interleaved channels, all 0.25, turned into raw
        // float bytes. For example, 12 frames give 12 × 1536 × 6 floats.
        core_.str(test::as_string(test::float_bytes(test::core_pcm(core_frames, 6, 0.25f))));
        BitstreamStageInputs in;
        in.stop = &stop_;
        in.stream = &stream_;
        in.frame_limit = limit;
        in.stream_config = config;
        in.joc_core_channels = 5;
        in.core = &core_file_;
        in.core_channels = 6;
        in.renderer = renderer_.get();
        in.ring = &ring_;
        in.board = &board_;
        in.bed_layout_reported = &bed_reported_;
        in.counters = &counters_;
        in.seconds = &seconds_;
        return in;
    }

    ekyr::RendererPtr renderer_ = ekyr::make_renderer();
    std::istringstream stream_;
    std::istringstream core_;
    // core_file_ reads from core_, so core_ must be declared above it; members are built in
    // declaration order.
    CorePcmFile core_file_{core_};
    StopRequest stop_;
    FrameRing<JocJob> ring_{kJobRingCapacity};
    FailureBoard board_;
    bool bed_reported_ = false;
    FrameClassCounters counters_;
    // The value starts negative so that a test can tell whether the stage stored its elapsed time.
    double seconds_ = -1.0;
    std::vector<uint64_t> frames_;
    std::vector<uint32_t> object_counts_;
    std::vector<bool> updates_;
};

// These are the frame numbers a run is expected to hand over, counted from 0: iota(3) gives {0, 1,
// 2}.
std::vector<uint64_t> iota(uint64_t n) {
    std::vector<uint64_t> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

TEST_F(BitstreamStage, FrameLimitGivesExactlyThatManyJobs) {
    // Twelve frames are available on both inputs, but the limit of 10 stops the stage after frame
    // 9, so frames 10 and 11 give no job.
    run(test::joc_programme(12), 12, 10, 0);
    EXPECT_EQ(frames_, iota(10));
    for (size_t i = 0; i < object_counts_.size(); ++i) {
        EXPECT_EQ(object_counts_[i], 3u);
        EXPECT_TRUE(updates_[i]);
    }
    StageFailure f;
    EXPECT_FALSE(board_.earliest(&f));
    EXPECT_GE(seconds_, 0.0);
    // Every frame carries JOC here, so none is counted as passed through.
    EXPECT_EQ(counters_.frames_passed_through, 0u);
}

TEST_F(BitstreamStage, CorePcmOneFrameShort) {
    // The core holds 9 frames for a 10-frame programme. Frames 0 to 8 become jobs, and the
    // shortage is recorded at frame 9, the first frame without PCM.
    run(test::joc_programme(10), 9, 10, 0);
    EXPECT_EQ(frames_, iota(9));
    StageFailure f;
    ASSERT_TRUE(board_.earliest(&f));
    EXPECT_EQ(f.frame, 9u);
    EXPECT_EQ(f.rank, StageRank::bitstream);
    EXPECT_EQ(f.code, KYR_ERR_INPUT_FORMAT);
    EXPECT_EQ(f.stage, "bed_path");
    EXPECT_EQ(f.message, "core PCM ended before frame 9");
}

// A NaN or an infinity in the core fails its frame on the board, with the
// words that name the PCM, the frame, the channel and the sample; the
// frames before it are handed over, none after.
struct NonFiniteCase {
    // The frame whose core PCM gets the bad value.
    uint64_t frame;
    // The sample's position inside its 1536-sample frame.
    size_t sample;
    // The interleaved channel, from 0 to 5.
    size_t channel;
    // The bit pattern copied over that float.
    uint32_t bits;
    const char* message;
};

// gtest prints the expected message when it reports a case, instead of raw struct bytes.
void PrintTo(const NonFiniteCase& c, std::ostream* os) {
    *os << c.message;
}

class BitstreamStageNonFinite : public BitstreamStage, public ::testing::WithParamInterface<NonFiniteCase> {};

TEST_P(BitstreamStageNonFinite, FailsItsFrame) {
    const NonFiniteCase& c = GetParam();
    BitstreamStageInputs in = inputs(test::joc_programme(10), 10, 10, 0);
    in.core_what = "core PCM /x/bed.raw";
    std::vector<float> pcm = test::core_pcm(10, 6, 0.25f);
    // The offset is (frame × 1536 + sample) × 6 + channel. For frame 3, sample 100, channel 3 that
    // gives (4608 + 100) × 6 + 3 = 28251. memcpy puts the exact bits in place without a float
    // conversion.
    std::memcpy(&pcm[(c.frame * 1536 + c.sample) * 6 + c.channel], &c.bits, sizeof c.bits);
    core_.str(test::as_string(test::float_bytes(pcm)));
    run_bitstream_stage(in);
    JocJob job;
    while (ring_.pop(job)) frames_.push_back(job.frame);
    // The frames before the bad one are handed over, so the case at frame 0 expects no job at all.
    EXPECT_EQ(frames_, iota(c.frame));
    StageFailure f;
    ASSERT_TRUE(board_.earliest(&f));
    EXPECT_EQ(f.frame, c.frame);
    EXPECT_EQ(f.rank, StageRank::bitstream);
    EXPECT_EQ(f.code, KYR_ERR_INPUT_FORMAT);
    EXPECT_EQ(f.stage, "bed_path");
    EXPECT_EQ(f.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, BitstreamStageNonFinite,
    ::testing::Values(NonFiniteCase{3, 100, 3, 0x7fc00000u,
                                    "frame 3: core PCM /x/bed.raw holds NaN in channel 3 (LFE) at sample 100 of the "
                                    "frame; every sample must be a finite number"},
                      NonFiniteCase{0, 0, 0, 0x7f800000u,
                                    "frame 0: core PCM /x/bed.raw holds +Inf in channel 0 (L) at sample 0 of the "
                                    "frame; every sample must be a finite number"},
                      NonFiniteCase{9, 1535, 5, 0xff800000u,
                                    "frame 9: core PCM /x/bed.raw holds -Inf in channel 5 (Rs) at sample 1535 of the "
                                    "frame; every sample must be a finite number"}));

TEST_F(BitstreamStage, NoJocAnywhere) {
    // The predicate marks no frame as carrying JOC, so no job is made. The failure belongs to the
    // whole input and is reported at frame 0.
    run(test::joc_programme(4, [](uint64_t) { return false; }), 4, 4, -1);
    EXPECT_TRUE(frames_.empty());
    StageFailure f;
    ASSERT_TRUE(board_.earliest(&f));
    EXPECT_EQ(f.frame, 0u);
    EXPECT_EQ(f.code, KYR_ERR_EMDF_TRANSPORT);
    EXPECT_EQ(f.stage, "emdf");
    EXPECT_EQ(f.message, "no_contiguous_joc_container: the input carries no JOC EMDF container in any audio frame");
}

TEST_F(BitstreamStage, LeadingFramesWithoutJocPassThrough) {
    // Frames 0 to 2 lack JOC. They are still handed over as jobs, without an update, and counted
    // as passed through. Frame 3 is the first to carry an update.
    run(test::joc_programme(6, [](uint64_t f) { return f >= 3; }), 6, 6, 0);
    EXPECT_EQ(frames_, iota(6));
    EXPECT_EQ(counters_.frames_passed_through, 3u);
    EXPECT_FALSE(updates_[2]);
    EXPECT_TRUE(updates_[3]);
    StageFailure f;
    EXPECT_FALSE(board_.earliest(&f));
}

TEST_F(BitstreamStage, StopBeforeTheFirstReadHandsNothingOver) {
    // The stop is requested before the stage starts, so it ends without reading a frame and
    // without recording a failure.
    stop_.request();
    run(test::joc_programme(5), 5, 5, 0);
    EXPECT_TRUE(frames_.empty());
    StageFailure f;
    EXPECT_FALSE(board_.earliest(&f));
}

TEST_F(BitstreamStage, ReaderFailureStillHandsOverTheGatheredFrame) {
    std::vector<uint8_t> stream = test::joc_programme(3);
    // The 64 filler bytes follow the third frame. The reader fails where a fourth frame should
    // start, but the three gathered frames are still handed over, and the failure is recorded at
    // frame 2.
    stream.insert(stream.end(), 64, 0x55);  // no syncword where the next frame should start
    run(stream, 3, 3, 0);
    EXPECT_EQ(frames_, iota(3));
    StageFailure f;
    ASSERT_TRUE(board_.earliest(&f));
    EXPECT_EQ(f.frame, 2u);
    EXPECT_EQ(f.stage, "eac3_transport");
}

// The render stage gives up while the stage runs ahead of it: the frame
// that cannot be handed over is the stage's failure, and the stage ends
// instead of waiting.
TEST_F(BitstreamStage, OutputRingAbortedWhileRendering) {
    // The consumer takes the first five jobs and then aborts the ring while the stage is still
    // pushing.
    std::thread consumer([this] {
        JocJob job;
        while (frames_.size() < 5 && ring_.pop(job)) frames_.push_back(job.frame);
        ring_.abort();
    });
    run_bitstream_stage(inputs(test::joc_programme(120), 120, 120, 0));
    consumer.join();
    EXPECT_EQ(frames_, iota(5));
    StageFailure f;
    ASSERT_TRUE(board_.earliest(&f));
    // The failing frame is at least 5, and at most a ring's worth past it, since the stage cannot
    // get further ahead of the consumer than the ring holds.
    EXPECT_GE(f.frame, 5u);
    EXPECT_LE(f.frame, 5u + kJobRingCapacity);
    EXPECT_EQ(f.rank, StageRank::bitstream);
    EXPECT_EQ(f.code, KYR_ERR_STATE);
    EXPECT_EQ(f.stage, "output");
    EXPECT_EQ(f.message, "the output ring closed while rendering");
}

// A stream buffer that accepts `room` bytes and then refuses.
class FullBuffer : public std::streambuf {
public:
    // No put area is ever set, so every character the stream writes arrives through xsputn or
    // overflow.
    explicit FullBuffer(size_t room) : room_(room) {}

protected:
    // Once the room runs out this returns fewer bytes than asked. std::ostream::write treats that
    // as a failure and sets badbit.
    std::streamsize xsputn(const char*, std::streamsize n) override {
        const auto take = std::min<std::streamsize>(n, static_cast<std::streamsize>(room_));
        room_ -= static_cast<size_t>(take);
        return take;
    }
    int_type overflow(int_type c) override {
        if (room_ == 0) return traits_type::eof();
        --room_;
        return c;
    }

private:
    size_t room_;
};

class OutputStage : public ::testing::Test {
protected:
    // The output file is held before the sink is made, and the sink is opened before the stage
    // thread starts. The thread gets in_ by reference, so in_ must outlive it; it is a member,
    // joined in the test or in TearDown.
    void start(std::ostream* objects16) {
        settings_.output_path = dir_.file("master.wav");
        settings_.object_delay_samples = 1473;
        ASSERT_TRUE(held_.output.hold(settings_.output_path).ok());
        SinkSetup setup;
        setup.settings = &settings_;
        setup.held = &held_;
        sink_ = std::make_unique<AdmMasterSink>(setup);
        ASSERT_TRUE(sink_->open().ok());
        in_.ring = &ring_;
        in_.objects16 = objects16;
        in_.sink = sink_.get();
        in_.board = &board_;
        in_.progress = &progress_;
        in_.seconds = &seconds_;
        thread_ = std::thread(run_output_stage, std::cref(in_));
    }
    // Each job carries 16 planes of 1536 samples, all 0.125. With pins, only bed 1 gets a fixed
    // position, at x = 1.0 and y = 1.0. The return value is false once the ring refuses pushes.
    bool push(uint64_t frame, bool pins = false) {
        OutputJob job;
        job.frame = frame;
        job.objects16.assign(16 * 1536, 0.125f);
        job.pcm_frames = 1536;
        if (pins) {
            job.fixed_beds.present = true;
            job.fixed_beds.has_position[1] = true;
            job.fixed_beds.position[1][0] = 1.0;
            job.fixed_beds.position[1][1] = 1.0;
        }
        return ring_.push(job);
    }
    // Aborting first wakes a stage that still waits on the ring, so the join cannot hang. Tests
    // that joined already skip this.
    void TearDown() override {
        if (thread_.joinable()) {
            ring_.abort();
            thread_.join();
        }
    }
    test::TempDir dir_;
    FrameRing<OutputJob> ring_{kOutputRingCapacity};
    Settings settings_;
    HeldFiles held_;
    std::unique_ptr<AdmMasterSink> sink_;
    FailureBoard board_;
    OutputProgress progress_;
    double seconds_ = -1.0;
    OutputStageInputs in_;
    std::thread thread_;
};

TEST_F(OutputStage, WritesTheIntermediateAndTheMasterAndAppliesPins) {
    std::ostringstream raw;
    start(&raw);
    ASSERT_TRUE(push(0));
    ASSERT_TRUE(push(1, true));
    ASSERT_TRUE(push(2));
    ring_.close();
    thread_.join();
    // Each frame writes 16 planes × 1536 samples × 4 bytes = 98304 bytes of intermediate.
    EXPECT_EQ(raw.str().size(), 3u * 98304u);
    // The master gains the frame's 1536 samples per job, here 4608 in all.
    EXPECT_EQ(sink_->writer().total_frames(), 3u * 1536u);
    EXPECT_TRUE(sink_->trajectories().fixed[1]);
    EXPECT_FALSE(sink_->trajectories().fixed[0]);
    EXPECT_EQ(sink_->trajectories().fixed_position[1].x, 1.0);
    EXPECT_EQ(progress_.frames_written(), 3u);
    EXPECT_TRUE(progress_.finished());
    // The stage aborts its input ring when it ends, even after a normal close.
    EXPECT_TRUE(ring_.aborted());
    EXPECT_GE(seconds_, 0.0);
    StageFailure f;
    EXPECT_FALSE(board_.earliest(&f));
}

// Objects that are not finite fail the master at their frame, in the
// render stage's words: the frames before it are written, none after.
TEST_F(OutputStage, ObjectsThatAreNotFiniteFailTheirFrame) {
    start(nullptr);
    for (uint64_t f = 0; f < 5; ++f) {
        OutputJob job;
        job.frame = f;
        job.objects16.assign(16 * 1536, 0.125f);
        // Frame 2 holds both an Inf in plane 4 and a NaN in plane 1. The message names the NaN at
        // plane 1, sample 5, the one that comes first in plane order.
        if (f == 2) job.objects16[4 * 1536 + 77] = std::numeric_limits<float>::infinity();
        if (f >= 2) job.objects16[1 * 1536 + 5] = std::numeric_limits<float>::quiet_NaN();
        // Once the stage fails it aborts the ring, and the remaining pushes are refused.
        if (!ring_.push(job)) break;
    }
    ring_.close();
    thread_.join();
    StageFailure f;
    ASSERT_TRUE(board_.earliest(&f));
    EXPECT_EQ(f.frame, 2u);
    EXPECT_EQ(f.rank, StageRank::output);
    EXPECT_EQ(f.code, KYR_ERR_RENDER_FAILED);
    EXPECT_EQ(f.stage, "render");
    EXPECT_EQ(f.message, "frame 2: the rendered output is not finite: NaN in object plane 1 at sample 5 of the frame");
    // Only frames 0 and 1 reached the master; frame 2 failed before it was written.
    EXPECT_EQ(progress_.frames_written(), 2u);
}

TEST_F(OutputStage, IntermediateWriteFailureIsReported) {
    // Two whole frames fit (196608 bytes). The third gets only 100 of its bytes in, so its write
    // fails and the failure lands at frame 2.
    FullBuffer full(2 * 98304 + 100);
    std::ostream raw(&full);
    start(&raw);
    for (uint64_t f = 0; f < 6; ++f) {
        if (!push(f)) break;
    }
    ring_.close();
    thread_.join();
    StageFailure f;
    ASSERT_TRUE(board_.earliest(&f));
    EXPECT_EQ(f.frame, 2u);
    EXPECT_EQ(f.rank, StageRank::output);
    EXPECT_EQ(f.code, KYR_ERR_OUTPUT_WRITE);
    EXPECT_EQ(f.stage, "output");
    EXPECT_EQ(f.message, "cannot write the objects16 intermediate");
    EXPECT_EQ(progress_.frames_written(), 2u);
    EXPECT_TRUE(ring_.aborted());
}

}  // namespace
}  // namespace kyr::task
