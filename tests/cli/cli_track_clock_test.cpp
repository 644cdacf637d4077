// The built kyr_cli on containers whose JOC track keeps a clock of its own:
// it starts late in the container's timeline (Matroska, MP4, QuickTime and
// MPEG-TS, after an MP2 track or a plain E-AC-3 track that starts
// late itself), or its timestamps jump.  --duration counts the track's own
// frames from its first, whatever the container, so that every product
// equals the elementary stream's with the same --duration; a figure the
// tool prints about a container converts back to its frames; an MPEG-TS
// track that starts later than ffmpeg looks by default is found by a
// longer look, and beyond that one refused as starting too late, while a
// late track that can never be taken (AAC, or one after the programme)
// costs no such look and stops nothing; a jump is named and the frames
// converted back to back.  Containers are made by ffmpeg at test time.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tools/cli_ffmpeg_suite.h"
#include "tools/test_env.h"

namespace {

namespace fs = std::filesystem;
using kyr::test::error_of;
using kyr::test::names_in;
using kyr::test::pids_in;
using kyr::test::quoted;
using kyr::test::Ran;

// The programme lasts 8 s: 250 frames of 32 ms.
constexpr int kSeconds = 8;

class CliTrackClock : public kyr::test::CliFfmpegTest<CliTrackClock> {
protected:
    CliTrackClock() : CliFfmpegTest({"tmp", "out"}, "out/master.wav") {}

    static void SetUpTestSuite() {
        make_shared_folder();
        const std::string gen = shared_->path().string();
        kyr::test::make_programme(gen, "p", "--seconds " + std::to_string(kSeconds));
        const std::string ec3 = quoted(gen + "/p.ec3");
        const auto make = [&](const std::string& inputs_and_options, const std::string& name) {
            kyr::test::ffmpeg_fixture(inputs_and_options, gen + "/" + name);
        };
        // A mono MP2 tone from 0 s as long as the container, then the
        // programme from `late` s.
        const auto tone = [](int seconds) {
            return "-f lavfi -i sine=duration=" + std::to_string(seconds) + ":sample_rate=48000 ";
        };
        for (const int late : {0, 3, 30}) {
            for (const std::string ext : {"mkv", "mp4", "mov", "ts"}) {
                make(tone(late + kSeconds) + "-itsoffset " + std::to_string(late) + " -i " + ec3 +
                         " -map 0:a -map 1:a -ac:a:0 1 -c:a:0 mp2 -b:a:0 32k -c:a:1 copy",
                     late_name(late, ext));
            }
        }
        // Later than ffmpeg looks into an MPEG-TS by default, and later
        // than it looks at all.
        for (const int late : {60, 120}) {
            make(tone(late + kSeconds) + "-itsoffset " + std::to_string(late) + " -i " + ec3 +
                     " -map 0:a -map 1:a -ac:a:0 1 -c:a:0 mp2 -b:a:0 32k -c:a:1 copy",
                 late_name(late, "ts"));
        }
        // An AAC track from 100 s, past even the longer look, then the
        // programme from 0 s and a tone as long as the container.
        make("-itsoffset 100 " + tone(kSeconds) + "-i " + ec3 + " " + tone(100 + kSeconds) +
                 "-map 0:a -map 1:a -map 2:a -ac:a:0 1 -c:a:0 aac -b:a:0 32k -c:a:1 copy -ac:a:2 1 -c:a:2 mp2 "
                 "-b:a:2 32k",
             "aac100.ts");
        // The programme from 0 s and a tone, without and with a plain E-AC-3
        // track from 60 s between them.
        make("-i " + ec3 + " " + tone(60 + kSeconds) + "-map 0:a -map 1:a -c:a:0 copy -ac:a:1 1 -c:a:1 mp2 -b:a:1 32k",
             "joc_tone.ts");
        make("-i " + ec3 + " -itsoffset 60 " + tone(4) + tone(60 + kSeconds) +
                 "-map 0:a -map 1:a -map 2:a -c:a:0 copy -ac:a:1 6 -c:a:1 eac3 -ac:a:2 1 -c:a:2 mp2 -b:a:2 32k",
             "joc_plain60.ts");
        // A plain E-AC-3 track from 30 s, then the programme from 0 s.
        for (const std::string ext : {"mkv", "mp4", "ts"}) {
            make("-itsoffset 30 " + tone(4) + "-i " + ec3 + " -map 0:a -map 1:a -ac:a:0 6 -c:a:0 eac3 -c:a:1 copy",
                 "plainlate." + ext);
        }
        // The programme whose timestamps jump 18.75 s forward at its frame
        // 125 (4 s in), in each container's own time base.
        make("-i " + ec3 + " -c copy", "p.mkv");
        const std::string mkv = quoted(gen + "/p.mkv");
        for (const auto& [ext, ticks] : std::vector<std::pair<std::string, std::string>>{
                 {"mkv", "18750"}, {"mp4", "900000"}, {"mov", "900000"}, {"ts", "1687500"}}) {
            make("-i " + mkv + " -c copy -bsf:a " + quoted("setts=ts=if(gte(N\\,125)\\,TS+" + ticks + "\\,TS)") +
                     (ext == "mkv" ? " -cluster_time_limit 500" : ""),
                 "jump." + ext);
        }
        // Two jumps forward: 18.75 s at frame 125, 1 s at frame 200.
        make("-i " + mkv + " -c copy -bsf:a " +
                 quoted("setts=ts=TS+if(gte(N\\,125)\\,18750\\,0)+if(gte(N\\,200)\\,1000\\,0)"),
             "jumps.mkv");
        // The programme from 3 s after a tone, and the jump, cut cleanly at
        // a cluster.
        for (const std::string name : {"late3.mkv", "jump.mkv"}) {
            const std::vector<uint8_t> cut = kyr::test::cut_at_a_cluster(kyr::test::read_file(gen + "/" + name), 0.75);
            ASSERT_FALSE(cut.empty()) << name;
            kyr::test::write_file(gen + "/cut_" + name, cut);
        }
    }

    static std::string late_name(int late, const std::string& ext) { return "late" + std::to_string(late) + "." + ext; }

    // A run that converted `frames` frames to the master `expected`,
    // quietly, and left nothing behind.
    void expect_converted(const Ran& ran, const std::vector<uint8_t>& expected, int frames) {
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        EXPECT_FALSE(expected.empty());
        EXPECT_TRUE(kyr::test::read_file(output_) == expected);
        EXPECT_NE(report().find("\n  \"input_frames\": " + std::to_string(frames) + ",\n"), std::string::npos)
            << report();
        EXPECT_EQ(names_in(tmp_), std::set<std::string>{});
    }
};

// --duration 5 converts the track's first 157 frames, wherever the track
// starts in the container's timeline (before the limit, or after it) and
// whatever comes before it, as the elementary stream alone does; a run of
// the whole track 30 s into an MPEG-TS converts all of it; a metadata-only
// run counts the same frames.
TEST_F(CliTrackClock, DurationCountsTheTracksOwnFrames) {
    const std::vector<uint8_t> five = programme_master({"--duration", "5"});
    const std::vector<uint8_t> whole = programme_master();
    std::vector<std::string> inputs;
    for (const int late : {0, 3, 30}) {
        for (const std::string ext : {"mkv", "mp4", "mov", "ts"}) inputs.push_back(late_name(late, ext));
    }
    for (const std::string ext : {"mkv", "mp4", "ts"}) inputs.push_back("plainlate." + ext);
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        expect_converted(run({shared(input), "--duration", "5"}), five, 157);
    }
    expect_converted(run({shared("late30.ts")}), whole, 250);
    for (const std::string input : {"late3.mkv", "late30.mp4", "late30.ts"}) {
        SCOPED_TRACE(input);
        const Ran ran = run({shared(input), "--duration", "5", "--metadata-only"});
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_NE(ran.out.find("\n  frames        : 157 (5.02 s)\n"), std::string::npos) << ran.out;
    }
}

// A track 60 s into an MPEG-TS is found by a second, longer look (which
// every later run takes): the first copy, the same copy looking further,
// the copy of the track found, the decode.  One 120 s in is past that
// look: refused as starting too late, with nothing written.
TEST_F(CliTrackClock, AnMpegTsTrackThatStartsLateIsLookedForFurther) {
    const std::vector<uint8_t> whole = programme_master();
    expect_converted(run({shared("late60.ts")}), whole, 250);
    EXPECT_EQ(ffmpeg_starts(), 4u);

    const Ran ran = run({shared("late120.ts")});
    expect_failure(ran, "KYR_ERR_INPUT_FORMAT",
                   "input: track 1, E-AC-3, of " + shared("late120.ts") +
                       " starts too late to be read: ffmpeg looks for a track's start in the first 90 s of the "
                       "container (at most its first 256 MiB) and finds no audio frame of it there");
    EXPECT_FALSE(fs::exists(output_));
    EXPECT_EQ(names_in(tmp_), std::set<std::string>{});
}

// An AAC track that ffmpeg cannot describe, first in an MPEG-TS (it starts
// 100 s in, past even the longer look), is never converted: it neither
// stops the run nor is looked for, and is named nowhere.  The programme
// after it is converted as the elementary stream is (the first copy, which
// ffmpeg refuses for the AAC track, the copy of the programme, the decode).
TEST_F(CliTrackClock, AnAacTrackFfmpegCannotDescribeIsPassedOver) {
    const std::vector<uint8_t> five = programme_master({"--duration", "5"});
    const Ran ran = run({shared("aac100.ts"), "--duration", "5"});
    expect_converted(ran, five, 157);
    EXPECT_EQ(ffmpeg_starts(), 3u);
    EXPECT_NE(ran.out.find("\n  input track   : 1 (E-AC-3)\n"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.out.find("AAC"), std::string::npos) << ran.out;
    EXPECT_EQ(report().find("AAC"), std::string::npos) << report();
}

// A plain E-AC-3 track 60 s into an MPEG-TS, after the programme that
// starts it, can never be taken: it is not looked for, and the programme
// is converted in no more ffmpeg runs than without that track.
TEST_F(CliTrackClock, ALateTrackAfterTheJocTrackIsNotLookedFor) {
    const std::vector<uint8_t> five = programme_master({"--duration", "5"});
    expect_converted(run({shared("joc_tone.ts"), "--duration", "5"}), five, 157);
    const size_t without = ffmpeg_starts();
    expect_converted(run({shared("joc_plain60.ts"), "--duration", "5"}), five, 157);
    EXPECT_LE(ffmpeg_starts(), without);
}

// Every frame there, its timestamps jumping 18.75 s forward 4 s in: the
// frames are converted back to back, as the elementary stream is, with a
// warning that names the jump (also to a metadata-only run, which names two
// jumps as the first of two); --duration before the jump says nothing of
// it.  A jump does not hide a cut.
TEST_F(CliTrackClock, AJumpIsNamedAndTheFramesConvertedBackToBack) {
    const std::vector<uint8_t> whole = programme_master();
    const std::vector<uint8_t> three = programme_master({"--duration", "3"});
    for (const std::string ext : {"mkv", "mp4", "mov", "ts"}) {
        SCOPED_TRACE(ext);
        const std::string input = shared("jump." + ext);
        const std::string warning = "[warning] input: " + input +
                                    ": timestamps jump 18.750 s forward at frame 125 (4.000 s in); the frames are "
                                    "converted back to back\n";
        Ran ran = run({input});
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_NE(ran.out.find(warning), std::string::npos) << ran.out;
        EXPECT_EQ(ran.out.find("[warning]"), ran.out.rfind("[warning]")) << ran.out;
        EXPECT_TRUE(kyr::test::read_file(output_) == whole);
        if (ext == std::string("mkv")) {
            ran = run({input, "--metadata-only"});
            EXPECT_EQ(ran.status, 0) << ran.err;
            EXPECT_NE(ran.out.find(warning), std::string::npos) << ran.out;
        }
        ran = run({input, "--duration", "3"});
        expect_converted(ran, three, 94);
        EXPECT_EQ(ran.out.find("[warning]"), std::string::npos) << ran.out;
    }
    const Ran two = run({shared("jumps.mkv"), "--metadata-only"});
    EXPECT_EQ(two.status, 0) << two.err;
    EXPECT_NE(two.out.find("[warning] input: " + shared("jumps.mkv") +
                           ": timestamps jump 18.750 s forward at frame 125 (4.000 s in), the first of 2 jumps "
                           "(19.750 s forward, 0.000 s back in all); the frames are converted back to back\n"),
              std::string::npos)
        << two.out;
    const Ran ran = run({shared("cut_jump.mkv")});
    EXPECT_EQ(ran.status, 1) << ran.err;
    const std::string start = "input: " + shared("cut_jump.mkv") + " is cut: its container declares 26.75 s, its ";
    EXPECT_EQ(error_of(ran).rfind(start, 0), 0u) << ran.err;
}

// What a cut container is said to hold converts back to those frames:
// the figure, fed to --duration, takes them all and no more, from the
// track's own first frame 3 s into the container.
TEST_F(CliTrackClock, TheFigureOfACutContainerConvertsBack) {
    const Ran cut = run({shared("cut_late3.mkv")});
    EXPECT_EQ(cut.status, 1) << cut.err;
    const std::string message = error_of(cut);
    const std::string holds = "its E-AC-3 stream holds ";
    const size_t at = message.find(holds);
    ASSERT_NE(at, std::string::npos) << message;
    const std::string seconds =
        message.substr(at + holds.size(), message.find(' ', at + holds.size()) - at - holds.size());
    const size_t open = message.find(" (", at);
    const int frames = std::stoi(message.substr(open + 2));
    ASSERT_GT(frames, 100) << message;
    ASSERT_LT(frames, 250) << message;
    const std::vector<uint8_t> expected = programme_master({"--duration", seconds});
    expect_converted(run({shared("cut_late3.mkv"), "--duration", seconds}), expected, frames);
}

// An ffmpeg whose copy stops at a quarter of the packets it is told to
// copy, as where a track's packets are parts of frames: the copy falls
// short of the frames the task converts while its packets' timing shows
// the limit reached, and the track is copied again whole.
TEST_F(CliTrackClock, ACopyShortOfItsFramesIsMadeAgainWhole) {
    const std::string quarter = wrapper(
        "i=0; last=0\n"
        "for a do i=$((i+1)); [ \"$a\" = -frames:a ] && last=$i; done\n"
        "i=0; for a do shift; i=$((i+1)); [ $last != 0 ] && [ $i = $((last+1)) ] && a=$((a/4)); set -- \"$@\" \"$a\"; "
        "done\n"
        "exec ffmpeg \"$@\"");
    const std::vector<uint8_t> five = programme_master({"--duration", "5"});
    expect_converted(run({shared("p.mkv"), "--duration", "5"}, quarter), five, 157);
    EXPECT_EQ(ffmpeg_starts(), 3u);
}

}  // namespace
