// One conversion task from start to end: kyr::task::run and the steps of its
// preparation (input extraction, JOC probe, core decode, frame count,
// metadata report) that later sections and the tests reach directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/constants.h"
#include "base/status.h"
#include "core/oamd_types.h"
#include "kyr_task.h"
#include "task/task_settings.h"

namespace kyr::telemetry {
class EventBus;
}

namespace kyr::task {

// Runs the task on the calling thread.  `sink` and `result` may be null.
Status run(const kyr_task_config& config, const kyr_event_sink* sink, kyr_task_result* result);

// Whether the input names an E-AC-3 elementary stream (".eac3"/".ec3", any
// ASCII case); anything else is a container that ffmpeg must open.
bool is_elementary_stream(const std::string& input_path);

// The path as ffmpeg must see it: "file:" and the absolute path, so that a
// name such as "-" or "concat:a|b" is read as the file it names.
std::string ffmpeg_file_argument(const std::string& utf8_path);

// ffmpeg argument vectors of the two runs.
std::vector<std::string> extraction_arguments(const Settings& settings, const std::string& input_path,
                                              const std::string& stream_path);
std::vector<std::string> decoding_arguments(const Settings& settings, const std::string& stream_path,
                                            int joc_core_channels, const std::string& pcm_path);

// joc_dmx_config_idx of the first syncframe whose JOC payload parses; -1
// when none does or the stream cannot be read.
int probe_joc_config(const std::string& stream_path);

// JOC core channel count (5 or 7) from the first syncframe whose JOC payload
// parses; 5 when none does or the stream cannot be read.
int probe_joc_core_channels(const std::string& stream_path);

// Audio frames of the stream (syncframes grouped by their repeated
// (E-AC-3, stream type, substream id) key); stops at the first reader error.
uint64_t count_audio_frames(const std::string& stream_path);

// The metadata scan: frame lines and summary on standard output (by
// print_metadata), the summary JSON (metadata_json_path) and one event.
Status report_metadata(const Settings& settings, telemetry::EventBus* bus, const std::string& stream_path,
                       uint64_t frame_limit);

// The first OAMD trim element among the first 64 audio frames.  Never fails;
// `trim` is written only when `*found` becomes true.
Status probe_object_trim(const std::string& stream_path, oamd::OamdTrim* trim, bool* found);

}  // namespace kyr::task
