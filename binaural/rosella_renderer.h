// The personalized-headphone (Rosella) binaural runtime: renders Objects16
// frames (plane 0 the LFE, planes 1..15 the JOC objects) to interleaved
// stereo doubles through a personalized headphone model.  Each source gets a
// complex gain per ear and hybrid band from the model's direction fields and
// a real send into one shared subband room; frames are collected in chunks
// and rendered in 512-sample blocks between a 16-channel analysis bank and a
// 2-channel synthesis bank.
//
// Not thread-safe: the owner serialises every call.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/status.h"
#include "binaural/position_timeline.h"
#include "core/oamd_types.h"
#include "hrtf/rosella_model.h"

namespace kyr::hrtf {

struct RosellaRenderOptions {
    int32_t mode = 3;                     // distance profile: 1 near, 2 far, 3 mid
    uint32_t filterbank = 1;              // RosellaBankKind of both banks: 1 public, 2 captured
    int64_t object_delay_samples = 1473;  // checked and kept; callers pass the delay per frame
    double tail_seconds = 5.0;            // checked and kept; callers pass it to finish_capacity
    double output_gain = 1.0;
    int32_t chunk_frames = 64;          // 1536-sample frames collected before rendering
    int32_t room_impulse_slots = 4096;  // room impulse length in 64-sample slots
};

class RosellaRuntime {
public:
    RosellaRuntime();
    ~RosellaRuntime();
    RosellaRuntime(const RosellaRuntime&) = delete;
    RosellaRuntime& operator=(const RosellaRuntime&) = delete;

    // Checks the options and the model, copies both, builds the direction
    // fields, the room impulse, the straight-ahead filters of all 16 sources
    // and the two banks.  A failure before the copies changes nothing; the
    // alternate room mode (31) and an unusable room impulse (19) leave the
    // copies and the runtime closed.  Allocation failure: code 3, "render".
    Status open(const RosellaModel& model, const RosellaRenderOptions& options);

    // What open refuses in the options and the model, with its code and
    // words, in its order, without building anything: the options, the
    // direction tables in the options' mode, the room tables (a room that
    // may grow without end among them) or else the alternate room mode.
    // Success when open would go on to build the runtime; it may then still
    // fail for memory, or for a room impulse or filters that come out
    // non-finite from finite tables.
    static Status check(const RosellaModel& model, const RosellaRenderOptions& options);

    // One Objects16 frame (16 planes of 1536 floats) with its OAMD update
    // (may be null).  Output arrives in bursts of chunk_frames frames.
    Status submit_frame(const float* pcm, const oamd::OamdUpdate* update, int64_t frame_index, int64_t outer_offset,
                        int64_t object_delay);

    // Renders what is buffered and `max_frames` sample frames of silence
    // (rounded up to whole 512-sample blocks); `out` (may be null) receives
    // exactly the samples this call appended.  A second call appends nothing.
    Status finish(uint32_t max_frames, std::vector<double>* out);

    // Tail frames to pass to finish: ceil((48000 t + latency + 512) / 512) *
    // 512, with the latency of the options' filterbank kind.
    uint32_t finish_capacity(double tail_seconds) const;

    // Back to the start of a programme with the same model and options.
    Status reset();

    // Swaps the accumulated output into *out; the runtime keeps the
    // caller's former array, emptied.  Null does nothing.
    void take_output(std::vector<double>* out);

    // Pins object `object` (1..15) to xyz from the timeline's next event on.
    void set_fixed_position(int object, const double* xyz);

    const std::vector<double>& output() const;
    int64_t input_samples() const;
    int64_t processed_input_samples() const;
    int64_t metadata_block_updates() const;
    const timeline::OamdPositionTimeline& timeline() const;
    bool is_open() const;
    bool is_finished() const;
    // Evaluations of the direction and distance model since construction
    // (LFE records not counted); tells which sources were recomputed.
    uint64_t source_evaluations() const;

    // Participants (the calling thread included) that every later chunk of
    // frames is spread over; 0 and 1 render on the calling thread alone.
    // The output is the same for every count.
    void set_threads(unsigned participants);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kyr::hrtf
