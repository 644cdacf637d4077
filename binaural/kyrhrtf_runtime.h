// The compiled-HRTF binaural runtime: drives the exported ekyr_kyrhrtf_*
// renderer for a conversion or a stream.  It takes Objects16 frames (16
// planes of 1536 floats, plane 0 the LFE, planes 1..15 the objects) with
// their OAMD updates, keeps the object positions on its timeline, renders in
// blocks of 512 samples (three per frame) and collects interleaved stereo
// doubles that the owner moves out after every frame.
//
// The renderer drops the first 961 samples of a stream (its filterbank
// latency), so the first frame yields 575 stereo frames and every later one
// 1536; finish renders the tail that gives the programme its length back.
//
// The owner reaches `timeline` (to pin bed objects) and `output` directly.
// Not thread-safe: the owner serialises every call.  With set_threads the
// renderer spreads each frame over worker threads of its own; the output
// is the same for every count.
#pragma once

#include <cstdint>
#include <vector>

#include "base/status.h"
#include "binaural/binaural_defaults.h"
#include "binaural/position_timeline.h"
#include "core/oamd_types.h"
#include "ekyr_binaural.h"
#include "hrtf/kernel_tables.h"
#include "hrtf/kyrhrtf.h"

namespace kyr::binaural {

// The source position of the LFE slot: straight ahead at ear level.
inline constexpr double kLfePosition[3] = {0.0, 1.0, 0.0};

// "near", "mid", "far" (exactly) into *out; false for any other text or a
// null argument, leaving *out unchanged.
bool profile_from_name(const char* name, Profile* out);

class KyrhrtfRuntime {
public:
    static constexpr uint32_t kBlockFrames = 512;
    static constexpr uint32_t kFrameSamples = 1536;
    static constexpr uint32_t kChannels = 16;

    KyrhrtfRuntime() = default;
    ~KyrhrtfRuntime();
    KyrhrtfRuntime(const KyrhrtfRuntime&) = delete;
    KyrhrtfRuntime& operator=(const KyrhrtfRuntime&) = delete;

    // Creates and configures the renderer.  A field of the wrong size is
    // refused before anything is created; a failure after the creation keeps
    // the renderer (the runtime then counts as open and is abandoned).
    Status open(const hrtf::Field& field, const hrtf::Kernels& kernels, Profile profile, const RoomConstants& room);

    // What open refuses in the kernel tables and in the field, with its
    // code and words, without making a renderer: the array sizes, then the
    // values the renderer's configure_kernels and configure_field refuse.
    // Success when open takes them (the room is the owner's own constants).
    static Status check_kernels(const hrtf::Kernels& kernels);
    static Status check_field(const hrtf::Field& field);

    // One Objects16 frame with its update (may be null), the frame's index,
    // the transport's extra offset and the object metadata delay in samples.
    Status submit_frame(const float* pcm, const oamd::OamdUpdate* update, int64_t frame_index, int64_t outer_offset,
                        int64_t object_delay);

    // Renders the full input block; submit_frame's step for a frame that
    // does not start a block.
    Status process_block();

    // Participants (the calling thread included) of every later frame; 0
    // and 1 render on the calling thread alone.  Kept for a later open.
    // The output is the same for every count.
    void set_threads(unsigned participants);

    // Frames (1 to kMaxFramesPerCall) rendered together in one call of the
    // renderer: more give worker threads more work at a time.  With more
    // than one, a frame's output arrives only with the frame that completes
    // its batch (or at finish); the samples are the same.  Taken at open and
    // reset (the start of a programme).  False for a count out of range or
    // when the memory for it cannot be had.
    static constexpr uint32_t kMaxFramesPerCall = 4;
    bool set_frames_per_call(uint32_t frames);

    // Renders the frames waiting for their batch into `output`.
    Status flush();

    // Stereo frames finish may produce for a tail of `tail_seconds`: a
    // multiple of 64 frames covering the field's delay, the room and the
    // filterbank.  A negative or NaN tail stands for default_tail_samples;
    // a tail too long for 32 bits gives the largest multiple of 64 that is.
    uint32_t finish_capacity(double tail_seconds) const;

    // finish_capacity for a tail the owner was given: a negative or
    // non-finite tail is refused (code 1) instead of standing for the
    // default.
    Status checked_finish_capacity(double tail_seconds, uint32_t* frames) const;

    // Renders at most max_frames tail frames (a multiple of 64) into *out,
    // which is emptied first; frames still waiting for their batch (see
    // flush) come ahead of them.
    Status finish(uint32_t max_frames, std::vector<double>* out);

    // Back to the start of a programme: same renderer configuration, same
    // profile and pinned positions.
    Status reset();

    ekyr_kyrhrtf* handle = nullptr;  // non-null: open
    Profile profile = Profile::mid;
    timeline::OamdPositionTimeline timeline{15};
    std::vector<double> input;         // one block, sample-major: channel c of sample j at 16 j + c
    uint64_t input_fill = 0;           // samples held in input
    std::vector<double> block_output;  // one block of stereo frames from the renderer
    std::vector<double> output;        // rendered stereo not yet taken by the owner
    uint64_t submitted_samples = 0;    // input samples taken in
    uint64_t rendered_samples = 0;     // input samples rendered; positions are queried here
    uint32_t delay_blocks = 1;         // the field's largest delay in 64-sample blocks
    uint32_t default_tail_samples = 61200;

private:
    static constexpr uint32_t kBlocks = kFrameSamples / kBlockFrames;  // 3

    Status renderer_failure(kyr_error code, const char* what) const;
    // Takes a frame's planes and its blocks' positions, and renders the
    // frames waiting once there are frames_per_call_ of them.
    Status take_frame(const float* pcm);
    // The frames waiting and `partial_blocks` blocks of the next, in one
    // renderer call, straight from their planes.
    Status render_pending(uint32_t partial_blocks);
    bool apply_frames_per_call();
    Status source_failure(uint32_t slot) const;
    unsigned threads_ = 1;
    uint32_t frames_per_call_ = 1;  // asked for
    uint32_t batch_ = 1;            // in force since the programme started
    uint32_t pending_frames_ = 0;
    std::vector<float> pending_pcm_;  // 16 planes of frames_per_call_ x 1536
    std::vector<double> positions_ = std::vector<double>(3 * 15 * kBlocks, 0.0);  // per block of the waiting frames
    std::vector<double> tail_block_;
};

}  // namespace kyr::binaural
