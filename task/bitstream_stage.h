// The bitstream stage: reads the E-AC-3 elementary stream, gathers the
// syncframes of each audio frame, parses its JOC and OAMD payloads, reads
// the frame's core PCM and rebuilds the 16 object planes, and hands one
// JocJob per audio frame to the render stage.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>

#include "task/pipeline.h"

namespace ekyr {
class Renderer;
}
namespace kyr::telemetry {
class EventBus;
}

namespace kyr::task {

class CorePcmSource;

// Frame classes counted by the bitstream stage, reported after the pipeline.
struct FrameClassCounters {
    uint64_t frames_passed_through = 0;
    uint64_t frames_objects_capped = 0;
    uint64_t frames_unknown_band_count = 0;
    uint64_t frames_invalid_offset_ts = 0;
    uint64_t frames_data_after_padding = 0;
    uint64_t frames_truncated_payload = 0;
    uint64_t frames_auto_selected_container = 0;
    uint64_t frames_chanmap_pair_differs = 0;
};

// What the driver hands the stage; everything is owned by the driver and
// stays alive until the stage's thread has been joined.
struct BitstreamStageInputs {
    StopRequest* stop = nullptr;
    std::istream* stream = nullptr;  // the elementary stream, open for reading
    uint64_t frame_limit = 0;
    int stream_config = -1;         // joc_dmx_config_idx from the probe, -1 without one
    int joc_core_channels = 5;      // 5 or 7
    CorePcmSource* core = nullptr;  // raw interleaved float32 core PCM
    int core_channels = 6;          // 6 or 8
    // How a failure of the core PCM names it ("core PCM /x/bed.raw") and
    // its stage word.
    std::string core_what = "core PCM";
    std::string core_stage = "bed_path";
    ekyr::Renderer* renderer = nullptr;
    float gain = 1.0f;
    bool speaker_output = false;
    int32_t speaker_layout_code = -1;
    FrameRing<JocJob>* ring = nullptr;
    // Without core PCM and object planes: each job carries the frame's
    // metadata alone (OAMD update, sample offset, bed pins), handed to
    // `deliver` instead of the ring (false from it stops the stage).
    bool metadata_only = false;
    std::function<bool(JocJob&)> deliver;
    FailureBoard* board = nullptr;
    telemetry::EventBus* bus = nullptr;  // may be null
    bool* bed_layout_reported = nullptr;
    FrameClassCounters* counters = nullptr;
    double* seconds = nullptr;  // receives the busy time
};

// Body of the stage's thread.  Always ends by closing the ring.  A core
// PCM read interrupted while it waits (a stop or a cancellation) ends the
// stage without a failure of its own.
void run_bitstream_stage(const BitstreamStageInputs& in);

}  // namespace kyr::task
