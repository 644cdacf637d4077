#include "task/extraction.h"

#include <algorithm>

#include "base/constants.h"
#include "task/task_settings.h"

namespace kyr::task {

namespace {

constexpr double kFrameSeconds = static_cast<double>(kFrameSamples) / kSampleRate;
// Bytes of ffmpeg's report quoted in a message (with a long path the
// message still fits the task's records).
constexpr size_t kReportBytes = 160;

double frames_seconds(uint64_t frames) {
    return static_cast<double>(frames) * kFrameSeconds;
}

}  // namespace

double declared_track_seconds(const FfmpegLog& log, int track) {
    if (log.streams.size() != 1 || log.streams[0].index != track || log.declared_seconds < 0.0) return -1.0;
    return std::max(0.0, log.declared_seconds - std::max(0.0, log.start_seconds));
}

Status judge_extracted_length(const std::string& shown_input, const FfmpegLog& log, int track, uint64_t held_frames,
                              uint64_t frame_limit) {
    const double held = frames_seconds(held_frames);
    const double declared = declared_track_seconds(log, track);
    // The frames the task converts: a shortfall beyond them is not its.
    double needed = declared;
    if (frame_limit != 0) needed = std::min(needed, frames_seconds(frame_limit));
    // ffmpeg prints the duration in hundredths of a second.
    const double tolerance = frames_seconds(kCutToleranceFrames) + 0.01;
    if (declared >= 0.0 && needed - held > tolerance) {
        std::string text = shown_input + " is cut: " +
                           fmt("its container declares %.2f s, its E-AC-3 stream holds %.2f s", declared, held);
        if (!log.cut_reports.empty()) text += " (ffmpeg: " + cut_words(log.cut_reports.front(), kReportBytes) + ")";
        return Status::fail(KYR_ERR_INPUT_FORMAT, "input", text);
    }
    const bool short_of_limit = frame_limit == 0 || held_frames < frame_limit;
    if (!log.cut_reports.empty() && short_of_limit) {
        return Status::fail(KYR_ERR_INPUT_FORMAT, "input",
                            shown_input + " is cut or damaged: ffmpeg reports \"" +
                                cut_words(log.cut_reports.front(), kReportBytes) + "\"; " +
                                fmt("its E-AC-3 stream holds %.2f s", held));
    }
    return Status{};
}

std::string audio_tracks_text(const FfmpegLog& log) {
    size_t audio = 0;
    for (const ContainerStream& stream : log.streams) audio += stream.kind == "Audio" ? 1 : 0;
    if (audio == 0) return std::string();
    return (audio == 1 ? "its audio track is " : "its audio tracks are ") + audio_codecs_text(log);
}

}  // namespace kyr::task
