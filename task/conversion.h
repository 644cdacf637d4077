// The product sections of a conversion, after its preparation: set-up of
// the renderer, the product's sink and the stage threads, the render stage
// on the calling thread, and the finish (product, digest, result, clean-up,
// events).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/status.h"
#include "core/oamd_types.h"
#include "kyr_task.h"
#include "task/core_pcm.h"
#include "task/task_settings.h"
#include "task/work_directory.h"

namespace kyr::telemetry {
class EventBus;
}

namespace kyr::fs_utf8 {
class MadeFolders;
class PendingText;
}  // namespace kyr::fs_utf8

namespace kyr::task {

struct HeldFiles;

// What the preparation hands on.
struct PreparedTask {
    const Settings* settings = nullptr;
    telemetry::EventBus* bus = nullptr;
    kyr_task_result* result = nullptr;  // may be null
    std::chrono::steady_clock::time_point start;
    // Removes the task's work folder and what is in it (when one was made).
    std::function<void()> remove_work_dir;
    // The folders the task makes for what it writes (the product, its
    // spool, the work folder, the report of its result), which it removes
    // at its very end when they are empty.
    fs_utf8::MadeFolders* made_folders = nullptr;
    // The files decided at validation.
    HeldFiles* held = nullptr;
    // The E-AC-3 stream every step reads (a file of the work directory is
    // reached through its descriptor, and so is the input), as ffmpeg is
    // given it, and how messages name it.
    std::string stream_path;
    std::string stream_argument;
    std::string stream_shown;
    WorkNames work;
    std::string pcm_path;          // supplied core PCM; empty while ffmpeg decodes it
    std::string pcm_shown;         // how messages name it
    CoreDecode* decode = nullptr;  // ffmpeg decoding the core PCM, read while it runs
    int stream_config = -1;        // joc_dmx_config_idx of the probe, -1 without one
    int joc_core_channels = 5;
    int core_channels = 6;
    uint64_t frame_total = 0;
    double decode_seconds = 0.0;
    bool trim_found = false;  // the first OAMD trim of the stream, for the ADM master
    oamd::OamdTrim trim{};
    // The metadata JSON the report wrote, put in place with the product;
    // null or nothing pending when there is none.
    fs_utf8::PendingText* metadata_json = nullptr;
};

// The task failure report of the driver: raises the error events, fills the
// result and returns the Status.
using FailureReport = std::function<Status(kyr_error, const std::string&, const std::string&)>;

// Reports a cancellation after `frames` rendered audio frames: fills the
// result (status cancelled, code 29), raises the cancellation event and
// returns (29, "output", "task cancelled").
Status report_cancellation(telemetry::EventBus& bus, kyr_task_result* result,
                           std::chrono::steady_clock::time_point start, uint64_t frames);

// What a finished core decode means for the task: ffmpeg's failure, a
// decode without output, or (with `check_length`) a decode that does not
// hold `frames` audio frames of `channels` interleaved float32 channels, as
// a failure Status with the stage word "decode"; success otherwise.
// ffmpeg's words name the work directory as `work` shows it.
Status judge_core_decode(const CoreDecode::Outcome& outcome, uint64_t frames, int channels, bool check_length,
                         const WorkNames& work);

// Runs set-up, render stage and finish of the task's product.
Status convert(const PreparedTask& task, const FailureReport& fail);

// The warning text of each frame class, in reporting order.
extern const char* const kFrameClassTexts[8];

}  // namespace kyr::task
