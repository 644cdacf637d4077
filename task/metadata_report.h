// The metadata report of a task: the JOC and OAMD payloads of the syncframes
// that carry a JOC container, summed up as frame lines and a summary on
// standard output, a summary JSON and one event.
//
// MetadataScan gathers the values while the stream survey reads the stream
// (task/stream_survey).  The report covers the first L reported frames,
// where L is the task's frame total (the audio frames counted, limited by
// max_frames), which is known only once the whole stream has been read; a
// reported frame whose index may still fall beyond L waits until the audio
// frames counted show that it does not.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/fs_utf8.h"
#include "base/status.h"
#include "core/eac3_reader.h"
#include "core/emdf_parser.h"
#include "task/task_settings.h"

namespace kyr::telemetry {
class EventBus;
}

namespace kyr::task {

// The values of a finished report.
struct MetadataSummary {
    uint64_t frames = 0;
    uint64_t oamd_payloads = 0;
    uint64_t object_sum = 0;
    uint32_t object_min = UINT32_MAX;  // shown as 0 while no frame was reported
    uint32_t object_max = 0;
    double clip_min = 0.0;
    double clip_max = 0.0;
    std::vector<std::string> lines;  // kept only when frame lines are asked for
};

class MetadataScan {
public:
    // `limit`: reported frames at most.  With `limited_by_count` the report
    // also stops at the frame total handed to finish(), so a reported frame
    // counts only once as many audio frames have been seen.
    MetadataScan(bool frame_lines, uint64_t limit, bool limited_by_count)
        : lines_(frame_lines), limit_(limit), certain_(limited_by_count ? 0 : limit) {}

    // True once nothing later in the stream can change the report.
    bool done() const { return failure_held_ || reported_ >= limit_; }

    // One syncframe of audio frame `audio_frame`, with the outcome of its
    // JOC container search (`search` failed, or the container when
    // `present`).
    void syncframe(const eac3::Frame& frame, uint64_t audio_frame, const Status& search, bool present,
                   const emdf::Container& container);
    // The syncframe reader failed: the report fails unless it had already
    // reached its frame total.
    void reader_failed(const eac3::FrameReader& reader);

    // The report over the first `frame_total` reported frames; a failure
    // among them is returned instead.
    Status finish(uint64_t frame_total, MetadataSummary* out);

private:
    struct Entry {
        uint64_t index = 0;
        uint32_t objects = 0;
        double clip_gain = 0.0;
        bool oamd = false;
        std::string line;
    };
    void fail_at(uint64_t index, Status status);
    void known_frames(uint64_t audio_frames);
    void fold(Entry& entry);

    bool lines_;
    uint64_t limit_;
    uint64_t reported_ = 0;  // reported frames so far (entries made)
    uint64_t certain_;       // entries below this index are within the report
    std::deque<Entry> waiting_;
    MetadataSummary summary_;
    bool failure_held_ = false;
    uint64_t failure_index_ = 0;
    Status failure_;
    std::vector<uint8_t> oamd_bytes_;
};

// Prints the frame lines and the summary (by print_metadata), writes the
// summary JSON (metadata_json_path) and emits the metadata event.  With
// `json_file` a regular file's JSON is written under a unique name beside
// it and left there, for the task to put in place when it succeeds
// (PendingText::commit) and to remove otherwise; without it, it is put in
// place at once.  A FIFO or a device is written in place either way.  With
// `json_name` the JSON goes where validation found the name to lead (held),
// else the path is walked now.
Status write_metadata_report(const Settings& settings, telemetry::EventBus* bus, const MetadataSummary& summary,
                             fs_utf8::PendingText* json_file = nullptr, const fs_utf8::HeldName* json_name = nullptr);

}  // namespace kyr::task
