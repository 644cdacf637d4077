// The state of a stream and the steps its operations are made of.  Private
// to the stream's sources.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "core/audio_frame_reader.h"
#include "core/bed_plan.h"
#include "core/eac3kyr_core.h"
#include "dsp/pcm_check.h"
#include "speaker/speaker_step.h"
#include "stream/binaural_output.h"
#include "stream/read_queue.h"
#include "stream/stream.h"
#include "stream/stream_config.h"
#include "stream/virtual_speaker.h"

namespace kyr::stream {

// At most this many output frames may wait to be pulled before the stream
// stops rendering queued input (flush renders regardless).
inline constexpr uint64_t kMaxWaitingFrames = 16383;

// Input waits in a stream for at most this many audio frames of each kind:
// E-AC-3 audio frames for their core PCM, core PCM for its audio frames,
// objects16 and speaker-layout PCM for room in the output.  A push takes
// what fits and reports what it took, so a caller that pushes a whole
// programme before pulling keeps it and the stream's memory stays flat.
inline constexpr size_t kMaxQueuedFrames = 256;
// E-AC-3 bytes enter the syncframe reader while it holds fewer unread
// bytes than this.
inline constexpr size_t kMaxUnreadBytes = 65536;

struct Counters {
    uint64_t frames_processed = 0;
    uint64_t frames_rendered = 0;
    uint64_t samples_processed = 0;
    uint64_t samples_output = 0;
    uint64_t bytes_pushed = 0;
    uint64_t silent_frames = 0;
    uint64_t truncated_joc_frames = 0;
    uint64_t capped_frames = 0;
    uint64_t auto_selected_containers = 0;
    uint64_t chanmap_pair_notes = 0;
    uint64_t missing_bed_notes = 0;
};

struct Stream::Impl {
    Impl();
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // stream.cpp
    Status create(const Config& config, const BinauralOpener& opener);
    Status create_speaker_output();
    Status create_binaural_output(const BinauralOpener& opener);
    void reset_state();
    Status refuse_after_flush(const char* stage) const;
    Status keep(Status outcome);

    // stream_render.cpp
    uint64_t frames_waiting() const;
    bool output_full() const { return output_channels != 0 && frames_waiting() > kMaxWaitingFrames; }
    const oamd::OamdUpdate* frame_update() const;
    Status render_objects16(const std::vector<float>& frame);
    Status render_binaural(const std::vector<float>& frame);
    void release_rosella_output(size_t max_frames);
    // Appends the values as floats; false when one of them is then NaN or
    // an infinity.
    bool append_output(const std::vector<double>& values, size_t first, size_t count);
    // append_output of all `values`, taken back when one of them is not
    // finite: then the failure of nonfinite_output, placed after `where`.
    Status append_rendered(const std::vector<double>& values, const std::string& where);
    // The 16 planes of an objects16 frame appended as they are (plane-major),
    // or nothing and the failure of nonfinite_output when one sample is not
    // finite: its plane is the channel.
    Status append_rendered_planes(const std::vector<float>& frame);
    // KYR_ERR_RENDER_FAILED "render" for the rendered `value` in `channel` at
    // `sample` of what was rendered: "<where>: the rendered output is not
    // finite: +Inf in channel 1 at sample S of the output", S counted as
    // samples_output counts.
    Status nonfinite_output(float value, size_t channel, size_t sample, const std::string& where) const;
    // "frame F", F the frame being rendered.
    std::string frame_words() const;
    void apply_bed_positions(const FrameMetadata& frame);
    Status process_objects16_frames(bool flushing);

    // stream_pcm.cpp
    Status push_objects16(const float* samples, size_t frames, size_t* consumed);
    Status push_pcm_layout(const float* samples, size_t frames, uint32_t channels, size_t* consumed);
    bool append_finite_objects16(const float* block, size_t samples);
    static dsp::NonfiniteSample find_nonfinite_objects16(const float* block, size_t samples, uint64_t first);
    Status nonfinite_failure(const std::string& what, const dsp::NonfiniteSample& bad,
                             const std::string& channel) const;
    size_t objects16_room() const;
    void append_objects16_frame(const float* planes, size_t plane_stride, size_t samples);
    void complete_partial_frames();

    // stream_eac3.cpp
    Status push_eac3(const uint8_t* bytes, size_t count, size_t* consumed);
    size_t eac3_room() const;
    Status read_syncframes(bool bounded);
    Status take_syncframe(const eac3::Frame& frame);
    Status flush_pending_frame();

    // stream_bed.cpp
    Status push_bed(const float* samples, size_t frames, uint32_t channels, size_t* consumed);
    Status nonfinite_core_failure(const dsp::NonfiniteSample& bad);
    size_t bed_room() const;
    bool resolve_bed_plan();
    Status process_ready_frames(bool flushing);
    Status render_ready_frames(bool flushing);
    // Whether the core PCM pushed so far fits the programme's bed plan (a
    // plan not yet known fits); a plan that cannot be made fits nothing.
    Status check_bed_fit();
    Status pcm_channels_refusal(uint32_t channels) const;
    Status rebuild_frame(FrameMetadata& frame);

    // stream_flush.cpp
    Status flush();
    Status end_eac3_input(Status* transport);
    Status render_tail();
    Status pull(float* out, size_t capacity, size_t* pulled);

    Config config;
    bool created = false;
    Counters counters;
    // Sample frames each kind of sample push has taken since creation or
    // reset (samples per plane for objects16): where a refused sample lies.
    struct InputTaken {
        uint64_t core_pcm = 0;
        uint64_t pcm_layout = 0;
        uint64_t objects16 = 0;
    } input_taken;
    uint32_t reported_channels = 0;
    uint32_t flushed = 0;
    // The failure of the programme (a break in the bytes, a bed plan that
    // cannot be made, core PCM that does not fit the programme, a frame
    // that could not be rendered): every later push and flush returns it,
    // taking nothing, until a reset.  After a break in the bytes the audio
    // frames before it are still rendered, by the first flush.
    Status kept_failure;
    bool break_unflushed = false;

    // E-AC-3 input.
    eac3::AudioFrameSplitter splitter;
    std::deque<FrameMetadata> queue;
    FrameMetadata current;
    FrameMetadata pending;
    std::vector<uint8_t> oamd_bytes;

    // Bed plan and core PCM.
    joc::BedPlan bed_plan;
    uint64_t bed_plan_channels = 0;
    int32_t plan_dmx_config = 0;
    int32_t plan_core_channels = 0;
    bool bed_plan_failed = false;
    Status failure;
    joc::PositionList bed_positions;  // of the core PCM's channels, once the plan is known
    uint32_t core_pcm_channels = 0;
    ReadQueue<float> bed_pending;
    std::vector<float> core_planes;
    std::vector<float> lfe_plane;

    // Speaker-layout PCM and objects16 input.
    virtual_speaker::Input pcm_input;
    ReadQueue<float> objects16_pending;
    // The frame being filled by objects16 pushes that ended inside a frame,
    // and how many samples per plane it holds.
    std::vector<float> objects16_partial;
    size_t objects16_partial_fill = 0;
    std::vector<float> frame_scratch;
    std::vector<float> objects;

    // Output.
    ReadQueue<float> output;
    uint32_t output_channels = 0;
    ekyr::RendererPtr joc_renderer;
    speaker::SpeakerStep speaker;
    std::unique_ptr<BinauralRuntime> binaural;
    ReadQueue<double> rosella_output;
    std::vector<double> binaural_scratch;
    bool speaker_active = false;
    bool binaural_active = false;
    bool kyrhrtf_active = false;
    bool beds_applied = false;
    bool rosella_active = false;
    float gain = 1.0f;
};

}  // namespace kyr::stream
