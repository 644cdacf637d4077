// The machinery between the three stages of a conversion: the bounded rings
// that carry one job per audio frame, the job records, the failure board
// that keeps the failure that wins, the stop request, the stage joiner and
// the output progress the render stage waits on.
//
// Everything here belongs to one conversion: the driver makes these objects
// before it starts the two stage threads and destroys them after joining.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/oamd_types.h"
#include "kyr_base.h"

namespace kyr::task {

inline constexpr size_t kJobRingCapacity = 64;
inline constexpr size_t kOutputRingCapacity = 4;

// Pins of the objects that carry bed channels, indexed by object number
// n = 1..15 at element n - 1.
struct FixedBedPositions {
    bool present = false;
    bool has_position[15] = {};
    double position[15][3] = {};  // ADM cartesian x, y, z
    bool has_anchor[15] = {};
    uint16_t anchor[15][3] = {};  // Q15 x, y, z of the loudspeaker (speaker output)
};

// One audio frame from the bitstream stage to the render stage.
struct JocJob {
    uint64_t frame = 0;
    std::vector<float> objects16;  // 16 planes x 1536, plane 0 the LFE
    oamd::OamdUpdate update;
    bool has_update = false;
    uint64_t sample_offset = 0;
    uint32_t object_count = 0;
    double clip_gain = 0.0;
    FixedBedPositions fixed_beds;
};

// One audio frame from the render stage to the output stage: the job it was
// made from, whose planes, OAMD update and bed pins travel on unchanged (the
// render stage exchanges them in, never copies them), and the rendered PCM.
struct OutputJob : JocJob {
    std::vector<double> pcm;  // interleaved rendered PCM; empty for ADM
    uint64_t pcm_frames = 0;
};

// Bounded blocking ring.  Jobs travel by exchange: push swaps the
// producer's record with the free slot (the producer gets back whatever the
// slot held), pop swaps the oldest job with the consumer's record.
template <class Job>
class FrameRing {
public:
    explicit FrameRing(size_t capacity) : slots_(capacity) {}
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    // Blocks while full and open.  False (job untouched) once closed.
    bool push(Job& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (closed_) return false;
            if (count_ < slots_.size()) break;
            not_full_.wait(lock);
        }
        using std::swap;
        swap(job, slots_[(head_ + count_) % slots_.size()]);
        ++count_;
        not_empty_.notify_one();
        return true;
    }

    // Blocks while empty and open.  False when aborted, or closed and empty.
    bool pop(Job& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (count_ == 0) {
            if (closed_) return false;
            not_empty_.wait(lock);
        }
        if (aborted_) return false;
        using std::swap;
        swap(job, slots_[head_]);
        head_ = (head_ + 1) % slots_.size();
        --count_;
        not_full_.notify_one();
        return true;
    }

    // No further job is accepted; held jobs may still be taken.
    void close() { set_flags(false); }
    // Closed, and consumers stop at once.
    void abort() { set_flags(true); }

    size_t capacity() const { return slots_.size(); }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    bool closed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }
    bool aborted() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return aborted_;
    }

private:
    void set_flags(bool abort) {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        if (abort) aborted_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::vector<Job> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
    bool closed_ = false;
    bool aborted_ = false;
};

// Order of the stages for ties on the board.
enum class StageRank : uint32_t { bitstream = 0, render = 1, output = 2 };

struct StageFailure {
    bool present = false;
    uint64_t frame = 0;
    StageRank rank = StageRank::bitstream;
    kyr_error code = KYR_OK;
    std::string stage;
    std::string message;
};

// Keeps the failure of the smallest frame; on equal frames the earlier
// stage; on equal frame and stage the first recorded.
class FailureBoard {
public:
    void record(uint64_t frame, StageRank rank, kyr_error code, const std::string& stage, const std::string& message);
    // Fills *out (present = true) and returns true when a failure is held;
    // otherwise returns false and leaves *out unchanged.
    bool earliest(StageFailure* out) const;
    // As earliest, but only for a failure whose frame is below `frame`.
    bool earlier_than(uint64_t frame, StageFailure* out) const;

private:
    mutable std::mutex mutex_;
    bool has_failure_ = false;
    uint64_t frame_ = 0;
    StageRank rank_ = StageRank::bitstream;
    kyr_error code_ = KYR_OK;
    std::string stage_;
    std::string message_;
};

class StopRequest {
public:
    void request() {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_ = true;
    }
    bool requested() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requested_;
    }

private:
    mutable std::mutex mutex_;
    bool requested_ = false;
};

// How far the output stage has written; the render stage waits on it.
class OutputProgress {
public:
    // After the job of `frame` was written.
    void advance(uint64_t frame);
    // When the output stage ends, for whatever reason.
    void finish();
    // Waits until finished or frames_written > frame.
    void wait_past(uint64_t frame);
    uint64_t frames_written() const;
    bool finished() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t frames_written_ = 0;
    bool finished_ = false;
};

// Stops, closes or aborts both rings and joins both stage threads.  Owns
// nothing; destruction shuts down with abort.
class StageJoiner {
public:
    StageJoiner(FrameRing<JocJob>* jobs, FrameRing<OutputJob>* outputs, StopRequest* stop, std::thread* bitstream,
                std::thread* output)
        : jobs_(jobs), outputs_(outputs), stop_(stop), bitstream_(bitstream), output_(output) {}
    ~StageJoiner() { shutdown(true); }
    StageJoiner(const StageJoiner&) = delete;
    StageJoiner& operator=(const StageJoiner&) = delete;

    void shutdown(bool abort);

private:
    FrameRing<JocJob>* jobs_;
    FrameRing<OutputJob>* outputs_;
    StopRequest* stop_;
    std::thread* bitstream_;
    std::thread* output_;
};

}  // namespace kyr::task
