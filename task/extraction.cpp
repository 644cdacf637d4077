#include "task/extraction.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/constants.h"
#include "base/utf8_text.h"
#include "core/audio_frame_reader.h"
#include "task/task_settings.h"

namespace kyr::task {

namespace {

constexpr double kFrameSeconds = static_cast<double>(kFrameSamples) / kSampleRate;
// Bytes of ffmpeg's report quoted in a message (with a long path the
// message still fits the task's records).
constexpr size_t kReportBytes = 160;

// Packets of an MPEG-TS whose sync bytes tell it.
constexpr size_t kSniffedPackets = 4;

double frames_seconds(uint64_t frames) {
    return static_cast<double>(frames) * kFrameSeconds;
}

// "its E-AC-3 stream holds 1.568 s (49 whole frames of 0.032 s, rounded
// down)": a frame lasts exactly 32 ms, so three decimals give the length of
// the whole frames exactly, a figure that --duration converts back to all
// of them (and no more).
std::string held_text(uint64_t frames) {
    const uint64_t ms = frames * (kFrameSamples * 1000 / kSampleRate);
    return fmt("its E-AC-3 stream holds %llu.%03llu s (%llu whole frames of 0.032 s, rounded down)",
               static_cast<unsigned long long>(ms / 1000), static_cast<unsigned long long>(ms % 1000),
               static_cast<unsigned long long>(frames));
}

// The first of ffmpeg's reports of a cut or a broken packet that may
// concern the stream with index `track`: a report that names another
// stream ("Packet corrupt (stream = 0, dts = ...)", a video's) does not;
// one that names none (a file that ends early) does.  Null when none may.
const std::string* report_for(const FfmpegLog& log, int track) {
    constexpr std::string_view kStream = "(stream = ";
    for (const std::string& report : log.cut_reports) {
        const size_t at = report.find(kStream);
        if (at == std::string::npos || track < 0) return &report;
        int named = 0;
        size_t digits = 0;
        for (size_t i = at + kStream.size(); i < report.size() && report[i] >= '0' && report[i] <= '9'; ++i) {
            if (++digits > 6) break;
            named = named * 10 + (report[i] - '0');
        }
        if (digits == 0 || digits > 6 || named == track) return &report;
    }
    return nullptr;
}

}  // namespace

std::string damage_report(const FfmpegLog& log, int track) {
    const std::string* report = report_for(log, track);
    return report != nullptr ? *report : std::string();
}

double declared_track_seconds(const FfmpegLog& log, int track) {
    if (log.streams.size() != 1 || log.streams[0].index != track || log.declared_seconds < 0.0) return -1.0;
    if (packets_describe_tracks(log)) return log.declared_seconds;
    return std::max(0.0, log.declared_seconds - std::max(0.0, log.start_seconds));
}

Status judge_extracted_length(const std::string& shown_input, const FfmpegLog& log, int track, uint64_t held_frames,
                              uint64_t frame_limit, double jumped_seconds, bool goes_back) {
    const double held = frames_seconds(held_frames);
    const double declared = goes_back && packets_describe_tracks(log) ? -1.0 : declared_track_seconds(log, track);
    // The frames the task converts: a shortfall beyond them is not its.
    double needed = declared;
    if (frame_limit != 0) needed = std::min(needed, frames_seconds(frame_limit));
    // ffmpeg prints the duration in hundredths of a second.
    const double tolerance = frames_seconds(kCutToleranceFrames) + 0.01;
    // The timeline holds the jumps beside the frames: jumps forward that it
    // cannot hold, longer than the whole container, are none of its own
    // and excuse nothing.
    const double jumped = jumped_seconds > 0.0 && jumped_seconds <= declared + tolerance ? jumped_seconds : 0.0;
    if (declared >= 0.0 && needed - held - jumped > tolerance) {
        std::string text =
            shown_input + " is cut: " + fmt("its container declares %.2f s, ", declared) + held_text(held_frames);
        if (!log.cut_reports.empty()) text += " (ffmpeg: " + cut_words(log.cut_reports.front(), kReportBytes) + ")";
        return Status::fail(KYR_ERR_INPUT_FORMAT, "input", text);
    }
    const bool short_of_limit = frame_limit == 0 || held_frames < frame_limit;
    const std::string* report = report_for(log, track);
    if (report != nullptr && short_of_limit) {
        return Status::fail(KYR_ERR_INPUT_FORMAT, "input",
                            shown_input + " is cut or damaged: ffmpeg reports \"" + cut_words(*report, kReportBytes) +
                                "\"; " + held_text(held_frames));
    }
    return Status{};
}

bool may_be_taken(const ContainerStream& track) {
    const std::string& codec = track.codec;
    return track.kind == "Audio" && !track.empty &&
           (codec.empty() || codec == "none" || codec == "eac3" || codec == "ac3");
}

bool packets_describe_tracks(const FfmpegLog& log) {
    // Formats whose header declares every track (Matroska, MP4) describe a
    // track whatever its start: one they do not is damaged.
    return log.input_format == "mpegts" || log.input_format == "mpeg";
}

bool packets_describe_tracks(std::string_view head) {
    const auto byte = [&](size_t at) { return static_cast<uint8_t>(head[at]); };
    struct Packets {
        size_t size;
        size_t sync;  // where the sync byte lies in each
    };
    for (const Packets p : {Packets{188, 0}, Packets{192, 4}, Packets{204, 0}}) {
        if (head.size() <= p.sync + (kSniffedPackets - 1) * p.size) continue;
        bool synced = true;
        for (size_t i = 0; i < kSniffedPackets && synced; ++i) synced = byte(p.sync + i * p.size) == 0x47;
        if (synced) return true;
    }
    return head.size() >= 4 && byte(0) == 0 && byte(1) == 0 && byte(2) == 1 && byte(3) == 0xBA;
}

bool look_stopped_short(const FfmpegLog& log, int first_joc) {
    if (!packets_describe_tracks(log)) return false;
    for (const ContainerStream& stream : log.streams) {
        if (first_joc >= 0 && stream.index >= first_joc) break;
        if (!stream.described && may_be_taken(stream)) return true;
    }
    return false;
}

const ContainerStream* track_in_place_of_first(const FfmpegLog& log) {
    const ContainerStream* first = first_audio_stream(log);
    if (first == nullptr || may_be_taken(*first)) return nullptr;
    if (!first->empty && (!packets_describe_tracks(log) || first->described)) return nullptr;
    const ContainerStream* described = nullptr;
    for (const ContainerStream& stream : log.streams) {
        if (&stream == first || stream.kind != "Audio") continue;
        if (may_be_taken(stream)) return &stream;
        if (described == nullptr && stream.described && !stream.empty) described = &stream;
    }
    return described;
}

std::string too_late_text(const std::string& shown_input, const ContainerStream& track) {
    return track_text(track) + ", of " + shown_input + " starts too late to be read" +
           (track.late ? "" : ", or holds nothing") +
           fmt(": ffmpeg looks for a track's start in the first %llu s of the container (at "
               "most its first %llu MiB) and finds no audio frame of it there",
               static_cast<unsigned long long>(kFurtherLookSeconds),
               static_cast<unsigned long long>(kFurtherLookBytes >> 20));
}

bool container_at_fault(const FfmpegLog& log, bool map_matched_nothing, bool copied_cleanly, int track,
                        std::string* why) {
    const std::string words = input_reason(log);
    const auto fault = [&](const std::string& own) {
        *why = words.empty() ? own : words;
        return true;
    };
    if (log.input_unreadable) return fault(one_line_reason(log));
    if (!log.dump_seen) return false;
    if (log.streams.empty()) return fault("ffmpeg finds no track in it");
    for (const ContainerStream& stream : log.streams) {
        if (!stream.described && !stream.empty) {
            return fault(fmt("ffmpeg cannot tell what its track %d holds", stream.index));
        }
    }
    if (!log.input_errors.empty() || (!map_matched_nothing && !words.empty())) return fault(words);
    if (!map_matched_nothing && copied_cleanly && track >= 0) {
        return fault(fmt("ffmpeg finds nothing to copy in its track %d", track));
    }
    return false;
}

std::string unreadable_container_text(const std::string& shown_input, const std::string& why) {
    // The system refused to open the file: its bytes are not to blame.
    for (const int refusal : {EACCES, EPERM, ENOENT, EISDIR, ELOOP, ENXIO, ENODEV}) {
        if (why == std::strerror(refusal)) {
            return "ffmpeg could not extract E-AC-3: it cannot read the container " + shown_input + ": " + why;
        }
    }
    return "ffmpeg could not extract E-AC-3: it cannot read the container " + shown_input +
           ", which may be cut or damaged: " + why;
}

std::string track_text(const ContainerStream& track) {
    std::string text = fmt("track %d, ", track.index) + codec_label(track.codec);
    if (track.other_rate) text += ", " + eac3::sample_rate_text(track.rate);
    return text;
}

std::string audio_tracks_text(const FfmpegLog& log) {
    size_t audio = 0;
    for (const ContainerStream& stream : log.streams) audio += stream.kind == "Audio" ? 1 : 0;
    if (audio == 0) return std::string();
    return (audio == 1 ? "its audio track is " : "its audio tracks are ") + audio_codecs_text(log);
}

}  // namespace kyr::task
