/*
 * Gathers per-frame JOC and OAMD values during the stream survey and writes the resulting report.
 * For each syncframe carrying a container, MetadataScan parses the frame parameters and any OAMD
 * payload into an Entry. It folds the entry into the summary once the entry's index is known to
 * fall within the frame total; until then the entry waits in waiting_. The first failure is held
 * with its index. finish() settles the total, drops entries beyond it, and returns the failure
 * only if it lies within that total. write_metadata_report prints, writes the JSON and emits the
 * event.
 */
#include "task/metadata_report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/fs_utf8.h"
#include "base/mini_json.h"
#include "core/joc_frame.h"
#include "kyr_inspect.h"
#include "oamd/oamd_parser.h"
#include "task/event_bus.h"
#include "task/task_records.h"

namespace kyr::task {

namespace {

// Keeps the failure's code and stage and prefixes its message with "frame N: ".
Status with_frame_prefix(const Status& status, uint64_t index) {
    return Status::fail(status.code, status.stage,
                        fmt("frame %llu: ", static_cast<unsigned long long>(index)) + status.message);
}

}  // namespace

void MetadataScan::syncframe(const eac3::Frame& frame, uint64_t audio_frame, const Status& search, bool present,
                             const emdf::Container& found) {
    // Once failed or at the limit, later frames are ignored; this also keeps the first held
    // failure from being overwritten.
    if (done()) return;
    // audio_frame counts from 0, so audio_frame + 1 frames are known; this may release waiting
    // entries.
    known_frames(audio_frame + 1);
    if (!search.ok()) {
        // A failed search is charged to the index the next entry would have taken.
        fail_at(reported_, search);
        return;
    }
    // A syncframe without a container is not a reported frame and does not advance reported_.
    if (!present) return;
    const size_t size = static_cast<size_t>(frame.size);
    // A mutable copy, since the parse is handed the container by pointer.
    emdf::Container container = found;
    kyr_frame_params params{};
    Status status = joc::parse_eac3_frame(frame.data, size, &params, &container, nullptr);
    if (!status.ok()) {
        fail_at(reported_, with_frame_prefix(status, reported_));
        return;
    }
    oamd::OamdUpdate update;
    Entry entry;
    entry.index = reported_;
    if (const emdf::Payload* ref = emdf::first_payload(container, emdf::kPayloadIdOamd)) {
        // oamd_bytes_ is reused from frame to frame as the payload buffer.
        status = emdf::extract_payload_bytes(frame.data, size, *ref, &oamd_bytes_);
        if (!status.ok()) {
            fail_at(reported_, status);
            return;
        }
        status = oamd::parse_id11(oamd_bytes_.data(), oamd_bytes_.size(), &update);
        if (!status.ok()) {
            fail_at(reported_, with_frame_prefix(status, reported_));
            return;
        }
        entry.oamd = true;
    }
    entry.objects = params.num_objects;
    entry.clip_gain = params.clip_gain;
    if (lines_) {
        entry.line = fmt("frame %6llu: bytes=%5u containers=%u objects=%u clipgain=%.9g oamd=%s(%u updates)",
                         static_cast<unsigned long long>(reported_), static_cast<unsigned>(frame.size),
                         static_cast<unsigned>(container.payload_count), static_cast<unsigned>(params.num_objects),
                         params.clip_gain, "yes", static_cast<unsigned>(update.object_count));
    }
    ++reported_;
    // With count limiting, certain_ starts at 0, so an entry with index 5 seen at audio frame 3
    // waits until six audio frames are known.
    if (entry.index < certain_) {
        fold(entry);
    } else {
        waiting_.push_back(std::move(entry));
    }
}

void MetadataScan::reader_failed(const eac3::FrameReader& reader) {
    if (done()) return;
    fail_at(reported_, eac3::failure_status(reader));
}

void MetadataScan::fail_at(uint64_t index, Status status) {
    failure_held_ = true;
    failure_index_ = index;
    failure_ = std::move(status);
}

// certain_ only grows and never exceeds limit_. Entries are queued in increasing index order, so
// draining from the front folds them in order.
void MetadataScan::known_frames(uint64_t audio_frames) {
    certain_ = std::max(certain_, std::min(audio_frames, limit_));
    while (!waiting_.empty() && waiting_.front().index < certain_) {
        fold(waiting_.front());
        waiting_.pop_front();
    }
}

void MetadataScan::fold(Entry& entry) {
    MetadataSummary& s = summary_;
    // The first folded frame seeds the clip range, which otherwise starts at 0; object_min needs
    // no seed because it starts at UINT32_MAX.
    if (s.frames == 0) {
        s.clip_min = entry.clip_gain;
        s.clip_max = entry.clip_gain;
    } else {
        s.clip_min = std::min(s.clip_min, entry.clip_gain);
        s.clip_max = std::max(s.clip_max, entry.clip_gain);
    }
    if (entry.oamd) ++s.oamd_payloads;
    if (lines_) s.lines.push_back(std::move(entry.line));
    s.object_sum += entry.objects;
    s.object_min = std::min(s.object_min, entry.objects);
    s.object_max = std::max(s.object_max, entry.objects);
    ++s.frames;
}

// With total 100, a failure held at index 120 is ignored and a 100-frame summary is returned. The
// summary is moved out, so finish() gives its result once.
Status MetadataScan::finish(uint64_t frame_total, MetadataSummary* out) {
    const uint64_t total = std::min(frame_total, limit_);
    known_frames(total);
    waiting_.clear();
    if (failure_held_ && failure_index_ < total) return failure_;
    *out = std::move(summary_);
    return Status{};
}

Status write_metadata_report(const Settings& settings, telemetry::EventBus* bus, const MetadataSummary& summary,
                             fs_utf8::PendingText* json_file, const fs_utf8::HeldName* json_name) {
    const uint64_t frames = summary.frames;
    // Hides the UINT32_MAX start value when no frame was folded; the mean likewise avoids dividing
    // by zero.
    const uint32_t shown_min = frames == 0 ? 0 : summary.object_min;
    const double mean = frames == 0 ? 0.0 : static_cast<double>(summary.object_sum) / static_cast<double>(frames);
    const kyr_cancel_token* token = settings.cancel_token;
    // Level 2 prints the frame lines and the summary; level 1 prints the summary only.
    if (settings.print_metadata >= 2) {
        for (const std::string& line : summary.lines) {
            // A cancelled task prints no more: its standard output may be a
            // pipe that nobody drains.
            if (cancel_requested(token)) return Status::fail(KYR_ERR_CANCELLED, "output", "task cancelled");
            std::printf("%s\n", line.c_str());
        }
    }
    if (settings.print_metadata >= 1) {
        std::printf("%s\n",
                    fmt("metadata summary: frames=%llu objects(min/mean/max)=%u/%.3f/%u clipgain=%.9g..%.9g "
                        "oamd_payloads=%llu",
                        static_cast<unsigned long long>(frames), shown_min, mean, summary.object_max, summary.clip_min,
                        summary.clip_max, static_cast<unsigned long long>(summary.oamd_payloads))
                        .c_str());
    }
    if (!settings.metadata_json_path.empty()) {
        const std::string text =
            json::pretty_object(
                {{"input", json::quote(fs_utf8::shown_path(settings.input_path))},
                 {"frames", fmt("%llu", static_cast<unsigned long long>(frames))},
                 {"objects_min", fmt("%u", shown_min)},
                 {"objects_mean", fmt("%.6f", mean)},
                 {"objects_max", fmt("%u", summary.object_max)},
                 {"clipgain_min", fmt("%.9g", summary.clip_min)},
                 {"clipgain_max", fmt("%.9g", summary.clip_max)},
                 {"oamd_payloads", fmt("%llu", static_cast<unsigned long long>(summary.oamd_payloads))}}) +
            "\n";
        // A file is replaced whole (a unique name beside it, then renamed),
        // so a failure never leaves half a summary at the user's path; with
        // `json_file` the rename waits for the task's success.  A FIFO or a
        // device is written in place, a FIFO's reader waited for only as
        // long as the task is not cancelled.
        fs_utf8::PendingText at_once;
        // Without a caller's PendingText, a local one is used and committed right away.
        fs_utf8::PendingText& file = json_file != nullptr ? *json_file : at_once;
        const fs_utf8::StopCheck stop = [token] { return cancel_requested(token); };
        fs_utf8::TextWrite written = json_name != nullptr ? file.write(*json_name, text, stop)
                                                          : file.write(settings.metadata_json_path, text, stop);
        if (written.ok() && json_file == nullptr) written = file.commit();
        if (!written.ok()) {
            // Flushes what was already printed before the failure is returned.
            std::fflush(stdout);
            // ECANCELED counts as cancellation only when the token really was cancelled; otherwise
            // it is reported as an output error.
            if (written.error == ECANCELED && cancel_requested(token)) {
                return Status::fail(KYR_ERR_CANCELLED, "output",
                                    "cancelled while writing " + fs_utf8::shown_path(settings.metadata_json_path));
            }
            return Status::fail(
                KYR_ERR_OUTPUT_OPEN, "output",
                "cannot write " + fs_utf8::shown_path(settings.metadata_json_path) + ": " + written.reason);
        }
    }
    if (bus != nullptr) {
        bus->emit(KYR_EVENT_INPUT_SUMMARY, KYR_STAGE_METADATA, KYR_LEVEL_INFO,
                  fmt("metadata: %llu frames, oamd payloads %llu", static_cast<unsigned long long>(frames),
                      static_cast<unsigned long long>(summary.oamd_payloads)));
    }
    std::fflush(stdout);
    return Status{};
}

}  // namespace kyr::task
