// The extracted stream against what its container declares: a stream more
// than three frames short of a container of one stream, or one that ffmpeg
// reported cut or broken, fails; a container of several streams (whose
// duration is its longest stream's), a delayed start, a frame limit before
// the cut and a broken packet of another stream do not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "task/extraction.h"

namespace kyr::task {
namespace {

FfmpegLog dump(double declared, double start, std::vector<ContainerStream> streams,
               std::vector<std::string> cut_reports = {}) {
    FfmpegLog log;
    log.dump_seen = true;
    log.declared_seconds = declared;
    log.start_seconds = start;
    log.streams = std::move(streams);
    log.cut_reports = std::move(cut_reports);
    return log;
}

const ContainerStream kEac3{0, "Audio", "eac3"};
const ContainerStream kVideo{0, "Video", "h264"};
const ContainerStream kEac3Second{1, "Audio", "eac3"};

TEST(Extraction, JudgesTheLengthAContainerDeclares) {
    const std::string ended = "File ended prematurely";
    const std::string corrupt = "Packet corrupt (stream = 0, dts = 912240).";
    struct Case {
        const char* name;
        FfmpegLog log;
        int track;
        uint64_t held;
        uint64_t limit;
        std::string message;  // empty: no failure
    };
    const Case cases[] = {
        // 625 frames of 32 ms are 20 s.
        {"whole", dump(20.0, 0.0, {kEac3}), 0, 625, 0, ""},
        {"three frames short", dump(20.0, 0.0, {kEac3}), 0, 622, 0, ""},
        {"four frames short", dump(20.0, 0.0, {kEac3}), 0, 621, 0,
         "in.mkv is cut: its container declares 20.00 s, its E-AC-3 stream holds 19.87 s"},
        {"cut, and ffmpeg says so", dump(20.0, 0.0, {kEac3}, {ended}), 0, 301, 0,
         "in.mkv is cut: its container declares 20.00 s, its E-AC-3 stream holds 9.63 s (ffmpeg: File ended "
         "prematurely)"},
        {"longer than declared", dump(19.97, 1.4, {kEac3}), 0, 625, 0, ""},
        {"delayed start", dump(21.0, 1.0, {kEac3}), 0, 625, 0, ""},
        {"delayed start, cut", dump(21.0, 1.0, {kEac3}), 0, 301, 0,
         "in.mkv is cut: its container declares 20.00 s, its E-AC-3 stream holds 9.63 s"},
        {"duration unknown", dump(-1.0, 0.0, {kEac3}), 0, 301, 0, ""},
        {"no dump", FfmpegLog{}, -1, 301, 0, ""},
        {"a longer video beside it", dump(25.0, 0.0, {kVideo, kEac3Second}), 1, 625, 0, ""},
        {"limit before the cut", dump(20.0, 0.0, {kEac3}, {ended}), 0, 156, 156, ""},
        {"limit past the cut", dump(20.0, 0.0, {kEac3}), 0, 301, 500,
         "in.mkv is cut: its container declares 20.00 s, its E-AC-3 stream holds 9.63 s"},
        {"limit past the end", dump(20.0, 0.0, {kEac3}), 0, 625, 1000, ""},
        {"ffmpeg says cut, no duration", dump(8.74, 1.4, {kEac3}, {corrupt}), 0, 272, 0,
         "in.mkv is cut or damaged: ffmpeg reports \"Packet corrupt (stream = 0, dts = 912240).\"; its E-AC-3 "
         "stream holds 8.70 s"},
        {"ffmpeg says cut beside a video", dump(25.0, 0.0, {kVideo, kEac3Second}, {ended}), 1, 301, 0,
         "in.mkv is cut or damaged: ffmpeg reports \"File ended prematurely\"; its E-AC-3 stream holds 9.63 s"},
        // A broken packet of the video (stream 0) is not the programme's
        // (stream 1); one of the programme's own is.
        {"the video's packet is broken", dump(25.0, 0.0, {kVideo, kEac3Second}, {corrupt}), 1, 625, 0, ""},
        {"the programme's packet is broken",
         dump(25.0, 0.0, {kVideo, kEac3Second}, {corrupt, "Packet corrupt (stream = 1, dts = 3)."}), 1, 620, 0,
         "in.mkv is cut or damaged: ffmpeg reports \"Packet corrupt (stream = 1, dts = 3).\"; its E-AC-3 stream "
         "holds 19.84 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Status s = judge_extracted_length("in.mkv", c.log, c.track, c.held, c.limit);
        if (c.message.empty()) {
            EXPECT_TRUE(s.ok()) << s.message;
            continue;
        }
        EXPECT_EQ(s.code, KYR_ERR_INPUT_FORMAT);
        EXPECT_EQ(s.stage, "input");
        EXPECT_EQ(s.message, c.message);
    }
}

TEST(Extraction, AudioTracksText) {
    EXPECT_EQ(audio_tracks_text(dump(1.0, 0.0, {kVideo})), "");
    EXPECT_EQ(audio_tracks_text(dump(1.0, 0.0, {kVideo, {1, "Audio", "aac"}})), "its audio track is AAC");
    EXPECT_EQ(audio_tracks_text(dump(1.0, 0.0, {{0, "Audio", "aac"}, {1, "Audio", "mp2"}})),
              "its audio tracks are AAC, MP2");
}

}  // namespace
}  // namespace kyr::task
