// The extracted stream against what its container declares: a stream more
// than three frames short of a container of one stream, or one that ffmpeg
// reported cut or broken, fails; a container of several streams (whose
// duration is its longest stream's), a delayed start, a frame limit before
// the cut and a broken packet of another stream do not.  A copy that gave
// nothing is blamed on the container when ffmpeg's log says so.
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

// The same as ffmpeg's dump of an MPEG-TS names it.
FfmpegLog mpegts(FfmpegLog log) {
    log.input_format = "mpegts";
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
        double jumped = 0.0;
        bool goes_back = false;
    };
    const Case cases[] = {
        // 625 frames of 32 ms are 20 s.
        {"whole", dump(20.0, 0.0, {kEac3}), 0, 625, 0, ""},
        {"three frames short", dump(20.0, 0.0, {kEac3}), 0, 622, 0, ""},
        {"four frames short", dump(20.0, 0.0, {kEac3}), 0, 621, 0,
         "in.mkv is cut: its container declares 20.00 s, its E-AC-3 stream holds 19.872 s (621 whole frames of 0.032 "
         "s, rounded down)"},
        {"cut, and ffmpeg says so", dump(20.0, 0.0, {kEac3}, {ended}), 0, 301, 0,
         "in.mkv is cut: its container declares 20.00 s, its E-AC-3 stream holds 9.632 s (301 whole frames of 0.032 "
         "s, rounded down) (ffmpeg: File ended prematurely)"},
        {"longer than declared", dump(19.97, 1.4, {kEac3}), 0, 625, 0, ""},
        {"delayed start", dump(21.0, 1.0, {kEac3}), 0, 625, 0, ""},
        {"delayed start, cut", dump(21.0, 1.0, {kEac3}), 0, 301, 0,
         "in.mkv is cut: its container declares 20.00 s, its E-AC-3 stream holds 9.632 s (301 whole frames of 0.032 "
         "s, rounded down)"},
        {"duration unknown", dump(-1.0, 0.0, {kEac3}), 0, 301, 0, ""},
        {"no dump", FfmpegLog{}, -1, 301, 0, ""},
        {"a longer video beside it", dump(25.0, 0.0, {kVideo, kEac3Second}), 1, 625, 0, ""},
        {"limit before the cut", dump(20.0, 0.0, {kEac3}, {ended}), 0, 156, 156, ""},
        {"limit past the cut", dump(20.0, 0.0, {kEac3}), 0, 301, 500,
         "in.mkv is cut: its container declares 20.00 s, its E-AC-3 stream holds 9.632 s (301 whole frames of 0.032 "
         "s, rounded down)"},
        {"limit past the end", dump(20.0, 0.0, {kEac3}), 0, 625, 1000, ""},
        {"ffmpeg says cut, no duration", dump(8.74, 1.4, {kEac3}, {corrupt}), 0, 272, 0,
         "in.mkv is cut or damaged: ffmpeg reports \"Packet corrupt (stream = 0, dts = 912240).\"; its E-AC-3 "
         "stream holds 8.704 s (272 whole frames of 0.032 s, rounded down)"},
        {"ffmpeg says cut beside a video", dump(25.0, 0.0, {kVideo, kEac3Second}, {ended}), 1, 301, 0,
         "in.mkv is cut or damaged: ffmpeg reports \"File ended prematurely\"; its E-AC-3 stream holds 9.632 s (301 "
         "whole frames of 0.032 s, rounded down)"},
        // A broken packet of the video (stream 0) is not the programme's
        // (stream 1); one of the programme's own is.
        {"the video's packet is broken", dump(25.0, 0.0, {kVideo, kEac3Second}, {corrupt}), 1, 625, 0, ""},
        // Timestamps that jump 18.75 s forward: the container's timeline
        // holds them beside every frame; a jump does not hide a cut.
        {"a jump", dump(38.75, 0.0, {kEac3}), 0, 625, 0, "", 18.75},
        {"a jump, cut after it", dump(38.75, 0.0, {kEac3}), 0, 301, 0,
         "in.mkv is cut: its container declares 38.75 s, its E-AC-3 stream holds 9.632 s (301 whole frames of 0.032 "
         "s, rounded down)",
         18.75},
        // Jumps longer than the whole container are none of its own: they
        // excuse nothing, while those that fit it excuse their seconds.
        {"a jump longer than the container", dump(20.0, 0.0, {kEac3}), 0, 301, 0,
         "in.mkv is cut: its container declares 20.00 s, its E-AC-3 stream holds 9.632 s (301 whole frames of 0.032 "
         "s, rounded down)",
         1e6},
        {"jumps that fill the container", dump(20.0, 0.0, {kEac3}), 0, 301, 0, "", 10.4},
        // An MPEG-TS's duration (ffmpeg's estimate from its timestamps) is
        // already its length from its start: 188 frames printed as
        // "Duration: 00:00:05.98, start: 1.400000", a copy of 140 of them
        // is cut.
        {"MPEG-TS whole", mpegts(dump(5.98, 1.4, {kEac3})), 0, 188, 0, ""},
        {"MPEG-TS cut", mpegts(dump(5.98, 1.4, {kEac3})), 0, 140, 0,
         "in.mkv is cut: its container declares 5.98 s, its E-AC-3 stream holds 4.480 s (140 whole frames of 0.032 "
         "s, rounded down)"},
        // Two 20-s recordings, the first 100 s later, one after the other:
        // ffmpeg's estimate wraps.  A clock that goes back proves no cut
        // in an MPEG-TS; in a container that declares its length it does
        // not excuse one.
        {"MPEG-TS whose clock goes back", mpegts(dump(95363.69, 101.4, {kEac3})), 0, 1250, 0, "", 0.0, true},
        {"MPEG-TS whose clock goes back, as if it did not", mpegts(dump(95363.69, 101.4, {kEac3})), 0, 1250, 0,
         "in.mkv is cut: its container declares 95363.69 s, its E-AC-3 stream holds 40.000 s (1250 whole frames of "
         "0.032 s, rounded down)"},
        {"MPEG-TS whose clock goes back, ffmpeg says cut", mpegts(dump(95363.69, 101.4, {kEac3}, {ended})), 0, 1250, 0,
         "in.mkv is cut or damaged: ffmpeg reports \"File ended prematurely\"; its E-AC-3 stream holds 40.000 s "
         "(1250 whole frames of 0.032 s, rounded down)",
         0.0, true},
        {"a clock that goes back, cut", dump(20.0, 0.0, {kEac3}), 0, 301, 0,
         "in.mkv is cut: its container declares 20.00 s, its E-AC-3 stream holds 9.632 s (301 whole frames of 0.032 "
         "s, rounded down)",
         0.0, true},
        {"the programme's packet is broken",
         dump(25.0, 0.0, {kVideo, kEac3Second}, {corrupt, "Packet corrupt (stream = 1, dts = 3)."}), 1, 620, 0,
         "in.mkv is cut or damaged: ffmpeg reports \"Packet corrupt (stream = 1, dts = 3).\"; its E-AC-3 stream "
         "holds 19.840 s (620 whole frames of 0.032 s, rounded down)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Status s = judge_extracted_length("in.mkv", c.log, c.track, c.held, c.limit, c.jumped, c.goes_back);
        if (c.message.empty()) {
            EXPECT_TRUE(s.ok()) << s.message;
            continue;
        }
        EXPECT_EQ(s.code, KYR_ERR_INPUT_FORMAT);
        EXPECT_EQ(s.stage, "input");
        EXPECT_EQ(s.message, c.message);
    }
}

// An extraction that copied nothing: the container is at fault when ffmpeg
// cannot read it, lists no track or one it cannot describe, its demuxer
// wrote an error (or, unless the map matched nothing, a warning), or a
// clean run found nothing to copy; then `why` is ffmpeg's words about the
// input, or what the listing shows.  Otherwise the copy's output failed.
TEST(Extraction, FindsWhenTheContainerIsAtFault) {
    const ContainerStream undescribed{0, "Audio", "none", false};
    const auto with = [](FfmpegLog log, std::vector<std::string> errors, std::vector<std::string> warnings) {
        log.input_errors = std::move(errors);
        log.input_warnings = std::move(warnings);
        return log;
    };
    FfmpegLog unreadable;
    unreadable.input_unreadable = true;
    unreadable.errors = {"moov atom not found", "Invalid data found when processing input"};
    unreadable.input_errors = unreadable.errors;
    FfmpegLog output_failed = dump(20.0, 0.0, {kEac3});
    output_failed.errors = {"Could not write header for output file #0 (incorrect codec parameters ?)"};
    struct Case {
        const char* name;
        FfmpegLog log;
        bool matched_nothing;
        bool clean;
        int track;
        std::string why;  // empty: not the container's fault
    };
    const Case cases[] = {
        {"unreadable", unreadable, false, false, -1, "moov atom not found; Invalid data found when processing input"},
        {"no dump", FfmpegLog{}, false, false, -1, ""},
        {"no track", dump(-1.0, 0.0, {}), true, false, -1, "ffmpeg finds no track in it"},
        {"a track not described", dump(20.0, 0.0, {undescribed}), false, false, 0,
         "ffmpeg cannot tell what its track 0 holds"},
        {"not described, the demuxer warns", with(dump(20.0, 0.0, {undescribed}), {}, {"timescale not set"}), true,
         false, -1, "timescale not set"},
        {"the demuxer's error", with(dump(20.0, 0.0, {kEac3}), {"broken header"}, {}), false, false, 0,
         "broken header"},
        {"the demuxer's warning", with(dump(20.0, 0.0, {kEac3}), {}, {"partial file"}), false, false, 0,
         "partial file"},
        {"no audio, the demuxer warns", with(dump(1.0, 0.0, {kVideo}), {}, {"odd header"}), true, false, -1, ""},
        {"no audio, the demuxer fails", with(dump(1.0, 0.0, {kVideo}), {"bad header"}, {}), true, false, -1,
         "bad header"},
        {"no audio", dump(1.0, 0.0, {kVideo}), true, false, -1, ""},
        {"the output failed", output_failed, false, false, 0, ""},
        {"nothing to copy", dump(20.0, 0.0, {kVideo, kEac3Second}), false, true, 1,
         "ffmpeg finds nothing to copy in its track 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why = "untouched";
        const bool fault = container_at_fault(c.log, c.matched_nothing, c.clean, c.track, &why);
        EXPECT_EQ(fault, !c.why.empty());
        EXPECT_EQ(why, c.why.empty() ? "untouched" : c.why);
    }
    EXPECT_EQ(unreadable_container_text("x.mp4", "moov atom not found"),
              "ffmpeg could not extract E-AC-3: it cannot read the container x.mp4, which may be cut or damaged: moov "
              "atom not found");
    EXPECT_EQ(unreadable_container_text("x.mp4", "Permission denied"),
              "ffmpeg could not extract E-AC-3: it cannot read the container x.mp4: Permission denied");
    EXPECT_EQ(track_text(kEac3Second), "track 1, E-AC-3");
    EXPECT_EQ(track_text({3, "Audio", "ac3"}), "track 3, AC-3");
}

// ffmpeg's usual look into an MPEG-TS (or MPEG program stream) stopped
// before it could describe a track that may change which one is taken: an
// E-AC-3, AC-3 or unknown audio track before the first track known to carry
// JOC objects (any, when none is known).  A container whose header declares
// its tracks, an undescribed track of a codec never taken (AAC, even the
// first audio track), and one after a track that carries JOC objects are
// not looked at further.
TEST(Extraction, TellsWhenTheLookStoppedShort) {
    const ContainerStream aac{0, "Audio", "aac"};
    const ContainerStream late_eac3{1, "Audio", "eac3", false};
    const ContainerStream late_ac3{1, "Audio", "ac3", false};
    const ContainerStream late_aac{1, "Audio", "aac", false};
    const ContainerStream first_late_aac{0, "Audio", "aac", false};
    const ContainerStream first_late_eac3{0, "Audio", "eac3", false};
    const ContainerStream unknown{2, "Audio", "none", false};
    const ContainerStream eac3{2, "Audio", "eac3"};
    const ContainerStream data{2, "Data", "", false};
    const ContainerStream late_video{1, "Video", "h264", false};
    struct Case {
        const char* format;
        std::vector<ContainerStream> streams;
        int first_joc;
        bool stopped_short;
    };
    const std::vector<Case> cases = {
        {"mpegts", {aac, late_eac3}, -1, true},
        {"mpeg", {aac, late_eac3}, -1, true},
        {"mpegts", {aac, late_ac3}, -1, true},
        {"mpegts", {aac, late_aac, unknown}, -1, true},
        {"mpegts", {first_late_aac, eac3}, -1, false},
        {"mpegts", {first_late_aac, late_eac3}, -1, true},
        {"mpegts", {aac, late_aac, eac3}, -1, false},
        {"mpegts", {aac, kEac3Second, data}, -1, false},
        {"mpegts", {aac, late_video, eac3}, -1, false},
        // The first track carries JOC objects: nothing after it counts; a
        // track before the one that carries them still does.
        {"mpegts", {kEac3, late_eac3}, 0, false},
        {"mpegts", {kEac3, late_eac3, eac3}, 0, false},
        {"mpegts", {aac, late_eac3, eac3}, 2, true},
        {"mpegts", {first_late_eac3, kEac3Second}, 1, true},
        {"matroska,webm", {aac, late_eac3}, -1, false},
        {"mov,mp4,m4a,3gp,3g2,mj2", {aac, late_eac3}, -1, false},
    };
    for (const Case& c : cases) {
        FfmpegLog log = dump(20.0, 0.0, c.streams);
        log.input_format = c.format;
        EXPECT_EQ(look_stopped_short(log, c.first_joc), c.stopped_short)
            << c.format << " " << c.streams.size() << " tracks, first_joc " << c.first_joc;
    }
    // Found later by a look through the whole container, it starts too
    // late; not found, it may as well hold nothing.
    ContainerStream found_later = late_eac3;
    found_later.late = true;
    EXPECT_EQ(too_late_text("in.ts", found_later),
              "track 1, E-AC-3, of in.ts starts too late to be read: ffmpeg looks for a track's start in the first 90 "
              "s of the container (at most its first 256 MiB) and finds no audio frame of it there");
    EXPECT_EQ(too_late_text("in.ts", late_eac3),
              "track 1, E-AC-3, of in.ts starts too late to be read, or holds nothing: ffmpeg looks for a track's "
              "start in the first 90 s of the container (at most its first 256 MiB) and finds no audio frame of it "
              "there");
    // A track known to hold nothing is not looked for.
    ContainerStream empty = late_eac3;
    empty.empty = true;
    FfmpegLog log = dump(20.0, 0.0, {aac, empty});
    log.input_format = "mpegts";
    EXPECT_FALSE(look_stopped_short(log, -1));
}

// An undescribed first audio track of a codec never taken, in an MPEG-TS,
// gives its place in the copy to the first audio track that may be taken
// (described or not), else to the first described one; a first audio track
// that is described or may be taken, or one in a container whose header
// describes it, keeps its place.
TEST(Extraction, TakesATrackInPlaceOfAnUndescribedFirstOne) {
    const ContainerStream late_aac{0, "Audio", "aac", false};
    const ContainerStream late_mp2{1, "Audio", "mp2", false};
    const ContainerStream mp2{1, "Audio", "mp2"};
    const ContainerStream eac3{2, "Audio", "eac3"};
    const ContainerStream late_eac3{2, "Audio", "eac3", false};
    const ContainerStream video{0, "Video", "h264"};
    const ContainerStream empty_ac3{0, "Audio", "ac3", true, true};
    struct Case {
        const char* format;
        std::vector<ContainerStream> streams;
        int instead;  // -1: none
    };
    const std::vector<Case> cases = {
        {"mpegts", {late_aac, mp2, eac3}, 2},
        {"mpeg", {late_aac, late_mp2, late_eac3}, 2},
        {"mpegts", {late_aac, mp2}, 1},
        {"mpegts", {late_aac, late_mp2}, -1},
        {"mpegts", {late_aac}, -1},
        {"mpegts", {video, {1, "Audio", "aac", false}, eac3}, 2},
        {"mpegts", {{0, "Audio", "aac"}, eac3}, -1},
        {"mpegts", {{0, "Audio", "eac3", false}, eac3}, -1},
        {"mpegts", {{0, "Audio", "none", false}, eac3}, -1},
        {"matroska,webm", {late_aac, eac3}, -1},
        // A first audio track that holds nothing, in any container: the
        // first that may be taken, else the first described one that holds
        // something.
        {"matroska,webm", {empty_ac3, mp2, eac3}, 2},
        {"mpegts", {empty_ac3, late_eac3}, 2},
        {"matroska,webm", {empty_ac3, mp2}, 1},
        {"matroska,webm", {empty_ac3, {1, "Audio", "ac3", true, true}, {2, "Audio", "mp2"}}, 2},
        {"matroska,webm", {empty_ac3}, -1},
    };
    for (const Case& c : cases) {
        FfmpegLog log = dump(20.0, 0.0, c.streams);
        log.input_format = c.format;
        const ContainerStream* instead = track_in_place_of_first(log);
        EXPECT_EQ(instead != nullptr ? instead->index : -1, c.instead) << c.format << " " << c.streams.size();
    }
    EXPECT_TRUE(may_be_taken({0, "Audio", ""}));
    EXPECT_FALSE(may_be_taken({0, "Video", "eac3"}));
    EXPECT_FALSE(may_be_taken({0, "Audio", "truehd"}));
    EXPECT_FALSE(may_be_taken(empty_ac3));
}

// A container whose first bytes are MPEG-TS packets (of 188, 192 or 204
// bytes, each starting with its sync byte where it lies) or an MPEG
// program stream's pack header; not a shorter run of packets, a lost sync
// byte, another start code or another container.
TEST(Extraction, TellsAContainerWhosePacketsDescribeItsTracks) {
    const auto packets = [](size_t size, size_t sync, size_t count) {
        std::string bytes(size * count, '\x11');
        for (size_t i = 0; i < count; ++i) bytes[i * size + sync] = '\x47';
        return bytes;
    };
    EXPECT_TRUE(packets_describe_tracks(packets(188, 0, 4)));
    EXPECT_TRUE(packets_describe_tracks(packets(188, 0, 4).substr(0, 3 * 188 + 1)));
    EXPECT_TRUE(packets_describe_tracks(packets(192, 4, 5)));
    EXPECT_TRUE(packets_describe_tracks(packets(204, 0, 4)));
    EXPECT_FALSE(packets_describe_tracks(packets(188, 0, 4).substr(0, 3 * 188)));
    std::string lost = packets(188, 0, 4);
    lost[2 * 188] = '\x48';
    EXPECT_FALSE(packets_describe_tracks(lost));
    EXPECT_FALSE(packets_describe_tracks(packets(192, 0, 4)));
    EXPECT_TRUE(packets_describe_tracks(std::string("\0\0\x01\xBA\x44", 5)));
    EXPECT_FALSE(packets_describe_tracks(std::string("\0\0\x01\xBB\x44", 5)));
    EXPECT_FALSE(packets_describe_tracks(std::string("\x1A\x45\xDF\xA3", 4)));
    EXPECT_FALSE(packets_describe_tracks(std::string()));
}

TEST(Extraction, AudioTracksText) {
    EXPECT_EQ(audio_tracks_text(dump(1.0, 0.0, {kVideo})), "");
    EXPECT_EQ(audio_tracks_text(dump(1.0, 0.0, {kVideo, {1, "Audio", "aac"}})), "its audio track is AAC");
    EXPECT_EQ(audio_tracks_text(dump(1.0, 0.0, {{0, "Audio", "aac"}, {1, "Audio", "mp2"}})),
              "its audio tracks are AAC, MP2");
    EXPECT_EQ(audio_tracks_text(dump(1.0, 0.0, {{0, "Audio", "ac3", false, true}, {1, "Audio", "mp2"}})),
              "its audio tracks are AC-3 (empty), MP2");
}

}  // namespace
}  // namespace kyr::task
