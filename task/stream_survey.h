// The survey of a task's E-AC-3 elementary stream before the conversion:
// one read of the stream that answers every question the preparation and
// the set-up ask of it (the JOC downmix configuration of the first JOC
// payload that parses, the number of audio frames, the first OAMD trim
// among the first 64 audio frames, and the metadata report's values).  The
// bitstream stage then reads the stream once more, while it converts.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "base/status.h"
#include "core/oamd_types.h"
#include "task/metadata_report.h"
#include "task/task_settings.h"
#include "task/track_listing.h"

namespace kyr::telemetry {
class EventBus;
}

namespace kyr::task {

inline constexpr uint32_t kTrimProbeFrames = 64;
// Audio frames at the start of a container's track that tell whether it
// carries JOC objects.
inline constexpr uint32_t kTrackProbeFrames = 64;

// What a survey looks for.
struct SurveyRequest {
    bool count = false;  // the audio frames of the whole stream
    bool probe = false;  // the first JOC configuration
    bool trim = false;   // the first trim
    bool report = false;
    bool report_lines = false;
    // Reported frames at most; with `count` the report also stops at the
    // frame total (the audio frames counted, limited by this).
    uint64_t report_limit = UINT64_MAX;
    // With `count`: the count may stop once it has found this many audio
    // frames (audio_frames is then at least the limit, not the stream's).
    uint64_t count_limit = UINT64_MAX;
    // With `probe`: audio frames looked at for the first JOC configuration.
    uint64_t probe_limit = UINT64_MAX;
    // How messages name the stream; the path it is read from when empty.
    std::string shown_path;
    // Told where each audio frame starts in the stream (its first
    // syncframe's byte offset), in order, for the first
    // `frame_start_limit` audio frames, which are read for it: a copy's
    // frame clock (packet_timing.h).
    std::function<void(uint64_t offset)> frame_starts;
    uint64_t frame_start_limit = UINT64_MAX;
    // Asked before each piece is read; true ends the survey (`stopped`).
    std::function<bool()> stop;
};

struct StreamSurvey {
    bool opened = false;
    bool stopped = false;  // the stop check ended it: nothing else holds
    int joc_config = -1;   // joc_dmx_config_idx, -1 when no JOC payload parses
    uint64_t audio_frames = 0;
    // The audio frames a conversion can take: audio_frames less a last one
    // whose next syncframe breaks (its end is not known).  What the stream
    // holds, as messages say it.
    uint64_t whole_frames = 0;
    // With `count`: the syncframe reader's failure (eac3::failure_status)
    // when the stream breaks before the count has reached its limit; the
    // count then holds the audio frames before the break.
    Status transport;
    // The stream could not be read from its first syncframe on, which is
    // coded at another rate than 48 kHz: that rate (0 for the reserved
    // sample-rate code).
    bool rate_refused = false;
    uint32_t refused_rate = 0;
    bool trim_found = false;
    oamd::OamdTrim trim{};
    Status report_status;  // the report's failure
    MetadataSummary report;
};

// Reads the stream once, as far as the request needs.  Never fails itself:
// a stream that cannot be opened or read answers what was found before, and
// a broken stream says where it breaks (`transport`, `report_status`).  It
// reads 1 MiB at a time, or at once what is left of a shorter stream that
// can tell its length (a file, a string): a short stream costs its own
// bytes, whatever the results, which do not depend on how it is read.
StreamSurvey survey_stream(const std::string& stream_path, const SurveyRequest& request);
// The same over a stream already open (`opened` is set), from where it is.
StreamSurvey survey_stream(std::istream& in, const SurveyRequest& request);

// Single questions, each a survey of its own.

// joc_dmx_config_idx of the first syncframe whose JOC payload parses; -1
// when none does or the stream cannot be read.
int probe_joc_config(const std::string& stream_path);

// Whether one of the first kTrackProbeFrames audio frames of the stream
// carries a JOC payload that parses; unknown when the stream holds no
// audio frame to tell by (empty, missing, or no E-AC-3 from its first
// byte); other_rate when its first syncframe is coded at another rate than
// 48 kHz (`*rate`, when given, receives it: 0 for the reserved code).
JocCarriage joc_carriage(const std::string& stream_path, uint32_t* rate = nullptr);
JocCarriage joc_carriage(std::istream& stream, uint32_t* rate = nullptr);

// JOC core channel count (5 or 7) of a configuration (5 without one).
int joc_core_channels_of(int joc_config);

// JOC core channel count of the stream's first JOC payload that parses; 5
// when none does or the stream cannot be read.
int probe_joc_core_channels(const std::string& stream_path);

// Audio frames of the stream before its first reader error.
uint64_t count_audio_frames(const std::string& stream_path);

// The metadata report over at most `frame_limit` reported frames: frame
// lines and summary on standard output (by print_metadata), the summary
// JSON (metadata_json_path) and one event.
Status report_metadata(const Settings& settings, telemetry::EventBus* bus, const std::string& stream_path,
                       uint64_t frame_limit);

// The first OAMD trim element among the first 64 audio frames.  Never fails;
// `trim` is written only when `*found` becomes true.
Status probe_object_trim(const std::string& stream_path, oamd::OamdTrim* trim, bool* found);

}  // namespace kyr::task
