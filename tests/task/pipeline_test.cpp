// Rings, failure board, output progress and stage joiner of the conversion
// pipeline, single-threaded and with real producer and consumer threads.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "task/pipeline.h"
#include "tools/test_env.h"

namespace kyr::task {
namespace {

// One failure to put on the board: its frame, its stage rank and a message that identifies it.
struct Rec {
    uint64_t frame;
    StageRank rank;
    const char* message;
};

TEST(FailureBoard, EarliestFrameWinsThenStageRankThenFirstRecorded) {
    struct Case {
        const char* name;
        std::vector<Rec> records;
        Rec kept;
    };
    // Taken together, the cases show that bitstream wins over render and over output within a
    // frame. A lower frame wins whatever its rank, and an exact tie keeps the first record.
    const std::vector<Case> cases = {
        {"render then bitstream, same frame",
         {{5, StageRank::render, "r"}, {5, StageRank::bitstream, "b"}},
         {5, StageRank::bitstream, "b"}},
        {"bitstream then render, same frame",
         {{5, StageRank::bitstream, "b"}, {5, StageRank::render, "r"}},
         {5, StageRank::bitstream, "b"}},
        {"later stage, earlier frame",
         {{7, StageRank::bitstream, "b7"}, {6, StageRank::output, "o6"}},
         {6, StageRank::output, "o6"}},
        {"same frame and stage: first stays",
         {{3, StageRank::output, "first"}, {3, StageRank::output, "second"}},
         {3, StageRank::output, "first"}},
        {"output then bitstream at frame 3",
         {{3, StageRank::output, "o"}, {3, StageRank::bitstream, "b"}},
         {3, StageRank::bitstream, "b"}},
        {"frames compare unsigned",
         {{0xFFFFFFFFFFFFFFFFull, StageRank::bitstream, "max"}, {1ull << 63, StageRank::output, "half"}},
         {1ull << 63, StageRank::output, "half"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FailureBoard board;
        // Every record has the same code and stage, so only the frame, the rank and the message
        // tell them apart.
        for (const Rec& r : c.records) board.record(r.frame, r.rank, KYR_ERR_INTERNAL, "stage", r.message);
        StageFailure out;
        ASSERT_TRUE(board.earliest(&out));
        EXPECT_TRUE(out.present);
        EXPECT_EQ(out.frame, c.kept.frame);
        EXPECT_EQ(out.rank, c.kept.rank);
        EXPECT_EQ(out.message, c.kept.message);
        EXPECT_EQ(out.stage, "stage");
        EXPECT_EQ(out.code, KYR_ERR_INTERNAL);
    }
}

// With nothing recorded, earliest returns false and does not write to the record. earlier_than(n)
// answers only for a failure at a frame below n: with one at frame 4, earlier_than(4) is false and
// earlier_than(5) is true.
TEST(FailureBoard, EmptyBoardLeavesTheRecordAndEarlierThanIsStrict) {
    FailureBoard board;
    StageFailure out;
    out.message = "untouched";
    EXPECT_FALSE(board.earliest(&out));
    EXPECT_FALSE(out.present);
    EXPECT_EQ(out.message, "untouched");
    board.record(4, StageRank::render, KYR_ERR_RENDER_FAILED, "render", "frame 4: bad");
    EXPECT_FALSE(board.earlier_than(4, &out));
    EXPECT_FALSE(out.present);
    EXPECT_TRUE(board.earlier_than(5, &out));
    EXPECT_EQ(out.frame, 4u);
    EXPECT_EQ(out.code, KYR_ERR_RENDER_FAILED);
}

// The payload repeats the frame number, so after a pop the data, not only the frame field, shows
// which job came back.
JocJob job_of(uint64_t frame) {
    JocJob j;
    j.frame = frame;
    j.objects16.assign(8, static_cast<float>(frame));
    return j;
}

// A push exchanges the producer's job with the slot's contents. On a fresh ring, that hands back a
// default job.
TEST(FrameRing, ClosedRingDrainsInOrderAndRefusesPushes) {
    FrameRing<JocJob> ring(4);
    for (uint64_t f = 0; f < 3; ++f) {
        JocJob j = job_of(f);
        ASSERT_TRUE(ring.push(j));
        // The producer gets back what the slot held: a default job.
        EXPECT_EQ(j.frame, 0u);
        EXPECT_TRUE(j.objects16.empty());
    }
    ring.close();
    JocJob refused = job_of(9);
    EXPECT_FALSE(ring.push(refused));  // free slots, but closed
    EXPECT_EQ(refused.frame, 9u);
    EXPECT_EQ(refused.objects16.size(), 8u);
    JocJob got;
    for (uint64_t f = 0; f < 3; ++f) {
        ASSERT_TRUE(ring.pop(got));
        EXPECT_EQ(got.frame, f);
        EXPECT_EQ(got.objects16[0], static_cast<float>(f));
    }
    EXPECT_FALSE(ring.pop(got));
}

// An abort, unlike a close, also drops held jobs: pop answers false while size() still counts the
// job left in its slot.
TEST(FrameRing, AbortedRingDropsHeldJobs) {
    FrameRing<OutputJob> ring(4);
    OutputJob j;
    j.frame = 1;
    ASSERT_TRUE(ring.push(j));
    ring.abort();
    EXPECT_TRUE(ring.closed());
    OutputJob got;
    EXPECT_FALSE(ring.pop(got));
    EXPECT_EQ(ring.size(), 1u);
}

// Six laps on a ring of two reuse each slot three times. The exchange gives the producer a record
// that earlier laps had allocated.
TEST(FrameRing, SlotsKeepTheirStorageAcrossExchanges) {
    FrameRing<JocJob> ring(2);
    JocJob producer;
    JocJob consumer;
    for (uint64_t f = 0; f < 6; ++f) {
        producer.frame = f;
        producer.objects16.assign(16, 1.0f);
        ASSERT_TRUE(ring.push(producer));
        ASSERT_TRUE(ring.pop(consumer));
        EXPECT_EQ(consumer.frame, f);
    }
    // After the first laps the producer receives records used before.
    EXPECT_GE(producer.objects16.capacity(), 16u);
}

// Whether the thread whose id `tid` holds (0 until it has noted it) sleeps
// in futex(2), where a ring's push or pop waits for room or for a job.
bool waits_in_futex(const std::atomic<pid_t>& tid) {
    return tid.load() != 0 && test::waiting_call(::getpid(), tid.load()).number == SYS_futex;
}

// The kernel thread id from gettid is what waiting_call is given; std::thread::id cannot be used
// for that.
pid_t this_thread_id() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// A ring of 4 filled, then a fifth push from another thread, which is
// released once it waits for room, however late a busy machine runs it.
class BlockedPush : public ::testing::Test {
protected:
    // The fifth push only waits if these four jobs leave no room, which is the ring size the
    // test's comment states.
    void fill() {
        for (uint64_t f = 0; f < 4; ++f) {
            OutputJob j;
            j.frame = f;
            ASSERT_TRUE(ring_.push(j));
        }
    }
    void start_fifth() {
        pusher_ = std::thread([this] {
            // The id is noted before the push, so waits_in_futex sees 0 until the thread can be
            // looked up.
            pusher_id_ = this_thread_id();
            OutputJob j;
            j.frame = 4;
            pushed_ = ring_.push(j);
            // The job's frame after the call shows where it ended up: 4 when the ring refused it.
            // The start value of 99 shows when the line never ran.
            left_frame_ = j.frame;
            done_ = true;
        });
        // The test acts only once the pusher really sleeps in the ring. That way the release under
        // test is a wake-up, not a push that found room.
        EXPECT_TRUE(test::wait_until([this] { return waits_in_futex(pusher_id_); }));
    }
    void TearDown() override {
        // Joining here covers tests that left early through a failed assertion.
        if (pusher_.joinable()) pusher_.join();
    }
    FrameRing<OutputJob> ring_{kOutputRingCapacity};
    std::thread pusher_;
    std::atomic<bool> pushed_{false};
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> left_frame_{99};
    std::atomic<pid_t> pusher_id_{0};
};

TEST_F(BlockedPush, ReleasedByAPop) {
    fill();
    start_fifth();
    OutputJob got;
    // This pop frees one slot. The waiting pusher wakes and queues frame 4 behind frames 1 to 3,
    // hence the order 0 to 4 below.
    ASSERT_TRUE(ring_.pop(got));
    EXPECT_EQ(got.frame, 0u);
    pusher_.join();
    EXPECT_TRUE(pushed_);
    for (uint64_t f = 1; f <= 4; ++f) {
        ASSERT_TRUE(ring_.pop(got));
        EXPECT_EQ(got.frame, f);
    }
}

TEST_F(BlockedPush, ReleasedByClose) {
    fill();
    start_fifth();
    // A close wakes the pusher with a refusal, yet keeps the four held jobs for the pops that
    // follow.
    ring_.close();
    pusher_.join();
    EXPECT_FALSE(pushed_);
    EXPECT_EQ(left_frame_, 4u);  // the job stays with its producer
    OutputJob got;
    for (uint64_t f = 0; f < 4; ++f) {
        ASSERT_TRUE(ring_.pop(got));
        EXPECT_EQ(got.frame, f);
    }
    EXPECT_FALSE(ring_.pop(got));
}

TEST_F(BlockedPush, ReleasedByAbort) {
    fill();
    start_fifth();
    ring_.abort();
    pusher_.join();
    EXPECT_FALSE(pushed_);
    OutputJob got;
    EXPECT_FALSE(ring_.pop(got));
}

TEST(FrameRing, BlockedPopReleasedByCloseAndByAbort) {
    // An answer of -1 means pop has not returned. Either release must make pop return false,
    // stored as 0.
    for (bool abort : {false, true}) {
        FrameRing<JocJob> ring(kJobRingCapacity);
        std::atomic<int> answer{-1};
        std::atomic<pid_t> consumer_id{0};
        std::thread consumer([&] {
            consumer_id = this_thread_id();
            JocJob j;
            answer = ring.pop(j) ? 1 : 0;
        });
        // Released once it waits for a job, however late it runs.
        EXPECT_TRUE(test::wait_until([&] { return waits_in_futex(consumer_id); }));
        if (abort) {
            ring.abort();
        } else {
            ring.close();
        }
        consumer.join();
        EXPECT_EQ(answer, 0);
    }
}

// advance(f) marks frames up to f as written, so frames_written() is the highest frame plus one:
// 10 after frame 9. wait_past(9) returns once that count passes 9. The second part shows that
// finish() alone also lets a waiter go.
TEST(OutputProgress, WaitIsReleasedByProgressOrByFinish) {
    OutputProgress progress;
    std::thread writer([&] {
        for (uint64_t f = 0; f < 10; ++f) progress.advance(f);
    });
    progress.wait_past(9);
    EXPECT_EQ(progress.frames_written(), 10u);
    writer.join();
    progress.advance(3);  // never goes back
    EXPECT_EQ(progress.frames_written(), 10u);

    OutputProgress stopped;
    std::thread ender([&] { stopped.finish(); });
    stopped.wait_past(1000);
    EXPECT_TRUE(stopped.finished());
    ender.join();
}

// Three stages in miniature: a producer thread, the calling thread in the
// middle and a consumer thread, joined by a StageJoiner.
struct MiniPipeline {
    FrameRing<JocJob> jobs{kJobRingCapacity};
    FrameRing<OutputJob> outputs{kOutputRingCapacity};
    StopRequest stop;
    OutputProgress progress;
    FailureBoard board;
    std::thread producer;
    std::thread consumer;
    std::vector<uint64_t> written;
    std::atomic<uint64_t> produced{0};

    // The producer stops at fail_at after recording a bitstream failure, on a refused push, or on
    // a stop. Whichever it is, it closes the job ring. The consumer writes outputs until its ring
    // ends, then marks progress finished and aborts its ring.
    void start(uint64_t frames, uint64_t fail_at) {
        producer = std::thread([this, frames, fail_at] {
            JocJob j;
            for (uint64_t f = 0; f < frames && !stop.requested(); ++f) {
                if (f == fail_at) {
                    board.record(f, StageRank::bitstream, KYR_ERR_INPUT_FORMAT, "bed_path", "short");
                    break;
                }
                j.frame = f;
                j.objects16.assign(4, static_cast<float>(f));
                if (!jobs.push(j)) break;
                ++produced;
            }
            jobs.close();
        });
        consumer = std::thread([this] {
            OutputJob o;
            while (outputs.pop(o)) {
                written.push_back(o.frame);
                progress.advance(o.frame);
            }
            progress.finish();
            outputs.abort();
        });
    }
};

TEST(StageJoiner, NormalEndDrainsEveryJobInOrder) {
    MiniPipeline p;
    StageJoiner joiner(&p.jobs, &p.outputs, &p.stop, &p.producer, &p.consumer);
    // A fail_at of UINT64_MAX is never reached, so every frame is produced.
    p.start(500, UINT64_MAX);
    JocJob j;
    OutputJob o;
    uint64_t rendered = 0;
    // This loop plays the middle stage: each job's samples move into the output by swap. After
    // every 100 jobs it waits for the consumer. For example, after 100 jobs wait_past(99) returns
    // only once frames 0 to 99 are written.
    while (p.jobs.pop(j)) {
        o.frame = j.frame;
        o.objects16.swap(j.objects16);
        ASSERT_TRUE(p.outputs.push(o));
        ++rendered;
        if (rendered % 100 == 0) {
            p.progress.wait_past(rendered - 1);
            EXPECT_GE(p.progress.frames_written(), rendered);
        }
    }
    // After this normal shutdown returns, all 500 outputs have been written in order. The queued
    // outputs were drained before the consumer ended.
    joiner.shutdown(false);
    ASSERT_EQ(p.written.size(), 500u);
    for (uint64_t f = 0; f < 500; ++f) EXPECT_EQ(p.written[f], f);
    joiner.shutdown(true);  // a second shutdown only sets flags again
    EXPECT_FALSE(p.producer.joinable());
    EXPECT_FALSE(p.consumer.joinable());
}

TEST(StageJoiner, EarlyStopReleasesABlockedProducerAndKeepsTheFailure) {
    MiniPipeline p;
    {
        StageJoiner joiner(&p.jobs, &p.outputs, &p.stop, &p.producer, &p.consumer);
        // Without a stop, the producer would fail at frame 300 of 100000. The middle takes only
        // three jobs, so the producer soon fills the ring and waits.
        p.start(100000, 300);
        JocJob j;
        // Take a few jobs, then stop early: the producer is blocked on a
        // full ring or about to record its failure.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.jobs.pop(j));
        joiner.shutdown(true);
        EXPECT_TRUE(p.stop.requested());
        EXPECT_TRUE(p.jobs.aborted());
        EXPECT_TRUE(p.outputs.aborted());
    }  // the destructor shuts down again without harm
    // The producer can have pushed no more than the three jobs taken, a full ring and one more.
    EXPECT_LE(p.produced.load(), 3u + kJobRingCapacity + 1);
    StageFailure f;
    // The failure is only there if the producer reached frame 300 before the stop. When it is
    // there, it must be at that frame.
    if (p.board.earliest(&f)) {
        EXPECT_EQ(f.frame, 300u);
    }
}

// The joiner's destructor alone stops both running threads and joins them. progress.finished()
// shows that the consumer ran its ending steps.
TEST(StageJoiner, DestructorStopsRunningStages) {
    MiniPipeline p;
    {
        StageJoiner joiner(&p.jobs, &p.outputs, &p.stop, &p.producer, &p.consumer);
        p.start(100000, UINT64_MAX);
    }
    EXPECT_FALSE(p.producer.joinable());
    EXPECT_FALSE(p.consumer.joinable());
    EXPECT_TRUE(p.progress.finished());
}

TEST(Jobs, DefaultsAreEmpty) {
    JocJob j;
    EXPECT_EQ(j.frame, 0u);
    EXPECT_FALSE(j.has_update);
    EXPECT_EQ(j.clip_gain, 0.0);
    EXPECT_FALSE(j.fixed_beds.present);
    // A fresh update holds -1 in its position entries, for example positions[5][0].
    EXPECT_EQ(j.update.positions[5][0], -1);
    OutputJob o;
    EXPECT_TRUE(o.pcm.empty());
    EXPECT_EQ(o.pcm_frames, 0u);
}

}  // namespace
}  // namespace kyr::task
