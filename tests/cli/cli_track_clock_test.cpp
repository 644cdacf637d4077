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
// costs no such look and stops nothing; a jump is named as the file holds
// it (a bound where it holds no more, nothing of a byte clock), of the
// frames converted alone, and the frames converted back to back; a clock that goes back is no cut, while an
// MPEG-TS's whole length is held against its copy.  Containers are made by
// ffmpeg at test time.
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
// How much later the first of two recordings one after the other is muxed.
constexpr int kLateRecordings[] = {5, 50, 100, 300, 1000};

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
        // A jump 0.5 s back at frame 125 (4 s in): an MPEG-TS whose
        // second half, from frame 125, restarts 0.5 s before where its
        // first half ends (the muxer would hold a jump back at the
        // timestamp before it), and its Matroska remux, which does.  Frames
        // 10 to 39 at frame 9's timestamp and a jump 10 s forward at frame
        // 150 (4.8 s in).
        make("-i " + mkv + " -c copy -frames:a 125", "first.ts");
        make("-i " + mkv + " -c copy -ss 4 -output_ts_offset 3.5", "second.ts");
        const std::vector<uint8_t> first = kyr::test::read_file(gen + "/first.ts");
        std::vector<uint8_t> back = kyr::test::read_file(gen + "/second.ts");
        back.insert(back.begin(), first.begin(), first.end());
        kyr::test::write_file(gen + "/back.ts", back);
        make("-copyts -i " + quoted(gen + "/back.ts") + " -c copy", "back.mkv");
        make("-i " + mkv + " -c copy -bsf:a " +
                 quoted("setts=ts=if(between(N\\,10\\,39)\\,288\\,TS)+if(gte(N\\,150)\\,10000\\,0)"),
             "held.mkv");
        // Two jumps forward: 18.75 s at frame 125, 1 s at frame 200.
        make("-i " + mkv + " -c copy -bsf:a " +
                 quoted("setts=ts=TS+if(gte(N\\,125)\\,18750\\,0)+if(gte(N\\,200)\\,1000\\,0)"),
             "jumps.mkv");
        // Two recordings of the programme one after the other, the first
        // muxed `late` s later than the second: the track's clock goes back
        // where the second begins.  And the programme twice over as an
        // elementary stream, what they hold.
        make("-i " + ec3 + " -c copy", "p.ts");
        const std::vector<uint8_t> recording = kyr::test::read_file(gen + "/p.ts");
        for (const int late : kLateRecordings) {
            const std::string name = "rec" + std::to_string(late) + ".ts";
            make("-i " + ec3 + " -c copy -output_ts_offset " + std::to_string(late), name);
            std::vector<uint8_t> both = kyr::test::read_file(gen + "/" + name);
            both.insert(both.end(), recording.begin(), recording.end());
            kyr::test::write_file(gen + "/cat" + std::to_string(late) + ".ts", both);
        }
        // Three recordings joined, muxed at 0, 30 and `third` s: the clock
        // jumps 22 s forward at frame 250 (8 s in), and back at frame 500
        // (16 s in) to the third, whose frames ffmpeg holds at the second's
        // last timestamp, 37.968 s: to the end when the third is muxed at
        // 10 s, for 50 frames (1.6 s back) when at 36.4 s.
        make("-i " + ec3 + " -c copy -output_ts_offset 30", "rec30.ts");
        for (const std::string third : {"10", "36.4"}) {
            const std::string name = "rec" + third + ".ts";
            make("-i " + ec3 + " -c copy -output_ts_offset " + third, name);
            std::vector<uint8_t> joined = recording;
            for (const std::string& next : {std::string("rec30.ts"), name}) {
                const std::vector<uint8_t> more = kyr::test::read_file(gen + "/" + next);
                joined.insert(joined.end(), more.begin(), more.end());
            }
            kyr::test::write_file(gen + "/three" + third + ".ts", joined);
        }
        std::vector<uint8_t> twice = kyr::test::read_file(gen + "/p.ec3");
        twice.insert(twice.end(), twice.begin(), twice.end());
        kyr::test::write_file(gen + "/pp.ec3", twice);
        // The first 125 frames an hour late: the muxer that writes it holds
        // the rest at the timestamp before them, a tick apart, to the end.
        make("-i " + ec3 + " -c copy -bsf:a " + quoted("setts=ts=PTS+if(lt(N\\,125)\\,3600*90000\\,0)"), "hour.ts");
        // An AVI, whose E-AC-3 ffmpeg clocks by its bytes.
        make("-i " + ec3 + " -c copy", "p.avi");
        // Audio tracks of other codecs only, the first an AAC track from
        // 100 s, past even the longer look: with an MP2 track, also as
        // M2TS, and with an AAC track.
        const std::string aac100 = "-itsoffset 100 " + tone(kSeconds) + tone(100 + kSeconds);
        make(aac100 + "-map 0:a -map 1:a -ac 1 -c:a:0 aac -b:a:0 32k -c:a:1 mp2 -b:a:1 32k", "aac_mp2.ts");
        make(aac100 +
                 "-map 0:a -map 1:a -ac 1 -c:a:0 aac -b:a:0 32k -c:a:1 mp2 -b:a:1 32k -mpegts_m2ts_mode 1 -f mpegts",
             "aac_mp2.m2ts");
        make(aac100 + "-map 0:a -map 1:a -ac 1 -c:a aac -b:a 32k", "aac_aac.ts");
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

// A jump 0.5 s back at frame 125, which the muxers hold as frames 125 to
// 139 at frame 124's timestamp: one jump of its real size where it is, in
// the MPEG-TS and in its Matroska remux alike.  Frames that share a
// timestamp and come back to their clock are no jump, and a jump after the
// frames converted is neither named nor counted.  Every product is the
// elementary stream's.
TEST_F(CliTrackClock, AJumpIsCountedFrameByFrame) {
    const std::vector<uint8_t> whole = programme_master();
    for (const std::string input : {"back.ts", "back.mkv"}) {
        SCOPED_TRACE(input);
        const Ran ran = run({shared(input)});
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_NE(ran.out.find("[warning] input: " + shared(input) +
                               ": timestamps jump 0.500 s back at frame 125 (4.000 s in); the frames are converted "
                               "back to back\n"),
                  std::string::npos)
            << ran.out;
        EXPECT_EQ(ran.out.find("[warning]"), ran.out.rfind("[warning]")) << ran.out;
        EXPECT_TRUE(kyr::test::read_file(output_) == whole);
    }
    const std::vector<uint8_t> four = programme_master({"--duration", "4"});
    Ran ran = run({shared("held.mkv"), "--duration", "4"});
    expect_converted(ran, four, 125);
    EXPECT_EQ(ran.out.find("[warning]"), std::string::npos) << ran.out;
    ran = run({shared("held.mkv"), "--metadata-only"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find(": timestamps jump 10.000 s forward at frame 150 (4.800 s in); the frames are converted "
                           "back to back\n"),
              std::string::npos)
        << ran.out;
    EXPECT_EQ(ran.out.find("[warning]"), ran.out.rfind("[warning]")) << ran.out;
}

// Two recordings one after the other, the first muxed 5 to 1000 s later
// than the second: the track's clock goes back where the second begins, by
// that much and the first's 8 s.  An MPEG-TS declares no length, and
// ffmpeg's estimate from its first and last timestamps (which wraps past
// 100 s back) tells no cut: every frame of both is converted, as the
// elementary stream of both holds them, metadata-only too.  The jump is
// said as the file holds it: its size where the clock's 33 bits show it
// (ffmpeg reads a step more than a minute below the start as one past the
// wrap), a bound where the second recording ends before its clock comes
// back to the first's (ffmpeg holds its frames at the timestamp before).
TEST_F(CliTrackClock, AClockThatGoesBackIsNoCut) {
    const Ran elementary = run({shared("pp.ec3")});
    ASSERT_EQ(elementary.status, 0) << elementary.err;
    const std::vector<uint8_t> both = kyr::test::read_file(output_);
    for (const int late : kLateRecordings) {
        const std::string input = shared("cat" + std::to_string(late) + ".ts");
        SCOPED_TRACE(input);
        const std::string size = late < 60 ? "at least 8.000" : std::to_string(late + kSeconds) + ".000";
        const std::string warning = "[warning] input: " + input + ": timestamps jump " + size +
                                    " s back at frame 250 (8.000 s in); the frames are converted back to back\n";
        const Ran ran = run({input});
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_NE(ran.out.find(warning), std::string::npos) << ran.out;
        EXPECT_EQ(ran.out.find("[warning]"), ran.out.rfind("[warning]")) << ran.out;
        EXPECT_TRUE(kyr::test::read_file(output_) == both);
        EXPECT_NE(report().find("\n  \"input_frames\": 500,\n"), std::string::npos) << report();
        if (late == 1000) {
            const Ran counted = run({input, "--metadata-only"});
            EXPECT_EQ(counted.status, 0) << counted.err;
            EXPECT_NE(counted.out.find("\n  frames        : 500 (16.00 s)\n"), std::string::npos) << counted.out;
        }
    }
}

// The warning of a track's jumps with --duration is of the frames
// converted alone, though the copy reads a second (32 frames) past them:
// a jump at or after them is neither named nor counted, a run held from
// among them to the end of the copy is a bound of its frames among them
// (said as one in the total as in the first jump's text), and one that
// comes back to its clock among the frames read past them is the jump of
// its real size, known at a frame converted.  Three recordings joined:
// 22 s forward at frame 250, then back at frame 500, held to the end (750
// frames) or for 50 frames, 1.6 s; and two joined, held from frame 250 to
// the end.
TEST_F(CliTrackClock, AJumpsWarningIsOfTheFramesConverted) {
    const std::string forward = "22.000 s forward at frame 250 (8.000 s in)";
    const std::string two = forward + ", the first of 2 jumps (22.000 s forward, ";
    struct Case {
        const char* input;
        const char* duration;  // none: every frame
        std::string jumps;     // after "timestamps jump "; none: no warning
    };
    const Case cases[] = {
        {"three10.ts", nullptr, two + "at least 8.000 s back in all)"},
        {"three10.ts", "7.99", ""},                                       // 250 frames
        {"three10.ts", "15.5", forward},                                  // 485 frames: before the run
        {"three10.ts", "16.032", two + "at least 0.032 s back in all)"},  // the run's first frame
        {"three10.ts", "17", two + "at least 1.024 s back in all)"},      // 532 frames, the copy 564
        {"three10.ts", "24", two + "at least 8.000 s back in all)"},      // the whole run
        {"three36.4.ts", nullptr, two + "1.600 s back in all)"},
        {"three36.4.ts", "16.5", two + "at least 0.512 s back in all)"},      // 516 frames, the copy 548
        {"three36.4.ts", "17", two + "1.600 s back in all)"},                 // back at frame 550, in the copy
        {"cat5.ts", "9", "at least 1.024 s back at frame 250 (8.000 s in)"},  // 282 frames
    };
    for (const Case& c : cases) {
        const std::string input = shared(c.input);
        SCOPED_TRACE(input + " --duration " + (c.duration != nullptr ? c.duration : "none"));
        std::vector<std::string> args = {input, "--metadata-only"};
        if (c.duration != nullptr) args.insert(args.end(), {"--duration", c.duration});
        const Ran ran = run(args);
        EXPECT_EQ(ran.status, 0) << ran.err;
        if (c.jumps.empty()) {
            EXPECT_EQ(ran.out.find("[warning]"), std::string::npos) << ran.out;
            continue;
        }
        EXPECT_NE(ran.out.find("[warning] input: " + input + ": timestamps jump " + c.jumps +
                               "; the frames are converted back to back\n"),
                  std::string::npos)
            << ran.out;
        EXPECT_EQ(ran.out.find("[warning]"), ran.out.rfind("[warning]")) << ran.out;
    }
}

// A file that holds its frames at the timestamp before them to its end
// (the first 125 frames an hour late, the rest a tick apart after them):
// how far its clock went back it does not hold, and the jump is said as the
// bound it holds, the length of the run.  An AVI's byte clock (each frame
// 2.7 ms on) is no clock of the frames: nothing is said of it.  Both
// convert every frame, as the elementary stream does.
TEST_F(CliTrackClock, AJumpIsSaidAsTheFileHoldsIt) {
    const std::vector<uint8_t> whole = programme_master();
    Ran ran = run({shared("hour.ts")});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("[warning] input: " + shared("hour.ts") +
                           ": timestamps jump at least 4.000 s back at frame 125 (4.000 s in); the frames are "
                           "converted back to back\n"),
              std::string::npos)
        << ran.out;
    EXPECT_EQ(ran.out.find("[warning]"), ran.out.rfind("[warning]")) << ran.out;
    EXPECT_TRUE(kyr::test::read_file(output_) == whole);
    ran = run({shared("p.avi")});
    expect_converted(ran, whole, 250);
    EXPECT_EQ(ran.out.find("[warning]"), std::string::npos) << ran.out;
}

// An MPEG-TS's duration as ffmpeg prints it ("Duration: 00:00:07.97,
// start: 1.400000") is its length already: a copy that falls 1.4 s short
// of it (an ffmpeg that gives 205 of the 250 frames and lists their packets
// alone) is cut, metadata-only too, where the start taken off once more
// would hide it.
TEST_F(CliTrackClock, AnMpegTsIsCutByItsWholeLength) {
    const std::string short_copy = wrapper(
        "ffmpeg \"$@\" || exit\n"
        "for a do case \"$a\" in */packets.txt) p=${a#file:};; */input.eac3) c=${a#file:};; esac; done\n"
        "[ -n \"$p\" ] || exit 0\n"
        "bytes=$(awk -F', *' '!/^#/ && n++ < 205 {s += $5} END {print s}' \"$p\")\n"
        "head -c \"$bytes\" \"$c\" > \"$c.cut\" && mv \"$c.cut\" \"$c\"\n"
        "awk '/^#/ {print; next} n++ < 205' \"$p\" > \"$p.cut\" && mv \"$p.cut\" \"$p\"\n");
    for (const bool metadata_only : {false, true}) {
        SCOPED_TRACE(metadata_only);
        std::vector<std::string> args = {shared("p.ts")};
        if (metadata_only) args.emplace_back("--metadata-only");
        const Ran ran = run(args, short_copy);
        expect_failure(ran, "KYR_ERR_INPUT_FORMAT",
                       "input: " + shared("p.ts") +
                           " is cut: its container declares 7.97 s, its E-AC-3 stream holds 6.560 s (205 whole "
                           "frames of 0.032 s, rounded down)");
        EXPECT_FALSE(fs::exists(output_));
        EXPECT_EQ(names_in(tmp_), std::set<std::string>{});
    }
}

// A container whose audio tracks are all of other codecs, the first an AAC
// track past even the longer look (which ffmpeg cannot copy), says what
// they are, as one whose tracks ffmpeg describes does.
TEST_F(CliTrackClock, AudioTracksOfOtherCodecsAreNamed) {
    for (const auto& [input, codecs] : std::vector<std::pair<std::string, std::string>>{
             {"aac_mp2.ts", "AAC, MP2"}, {"aac_mp2.m2ts", "AAC, MP2"}, {"aac_aac.ts", "AAC, AAC"}}) {
        SCOPED_TRACE(input);
        const Ran ran = run({shared(input)});
        expect_failure(ran, "KYR_ERR_INPUT_FORMAT",
                       "input: no E-AC-3 or AC-3 audio track in " + shared(input) + ": its audio tracks are " + codecs);
        EXPECT_FALSE(fs::exists(output_));
        EXPECT_EQ(names_in(tmp_), std::set<std::string>{});
    }
}

// What ffmpeg leaves for the tool is read as a file only: the listing of
// the copy's packets missing, or left as a FIFO, a link to /dev/zero or a
// sparse file of 20 GiB, the listing of the tracks as a FIFO, a listing whose
// timestamps jump further than any container's can, and a copy that holds
// every frame twice against a listing of each once.  Each run fails at
// once, naming the file and what is wrong with it, exit 1, and leaves
// nothing behind; the jumping MPEG-TS is never called cut for it.
TEST_F(CliTrackClock, WhatFfmpegLeavesIsReadAsAFileOnly) {
    // The real ffmpeg, then `then` on its file argument named `name` ($f).
    const auto leaving = [&](const std::string& name, const std::string& then) {
        return wrapper("ffmpeg \"$@\" || exit\nfor a do case \"$a\" in */" + name + ") f=${a#file:}; " + then +
                       ";; esac; done\n");
    };
    const std::string unreadable = "input: cannot read what ffmpeg wrote: its ";
    const std::string packets = "listing of the copy's packets ";
    struct Case {
        const char* name;
        std::string ffmpeg;
        std::string start;  // of the message, before the work folder's path
        std::string file;
        std::string what;  // after the file's path
        const char* input = "jump.ts";
    };
    const Case cases[] = {
        {"none", leaving("packets.txt", "rm \"$f\""), unreadable + packets, "packets.txt", " is not there"},
        {"a FIFO", leaving("packets.txt", "rm \"$f\"; mkfifo \"$f\""), unreadable + packets, "packets.txt",
         " is a FIFO (named pipe)"},
        {"a link to /dev/zero", leaving("packets.txt", "rm \"$f\"; ln -s /dev/zero \"$f\""), unreadable + packets,
         "packets.txt", " is a symbolic link"},
        {"20 GiB", leaving("packets.txt", "truncate -s 20G \"$f\""), unreadable + packets, "packets.txt",
         " holds 21474836480 bytes, more than the 6300384 it can hold"},
        // (An MPEG-TS's tracks are told by the copy's log: a Matroska file's
        // are listed.)
        {"the tracks' listing a FIFO", leaving("tracks.txt", "rm \"$f\"; mkfifo \"$f\""),
         unreadable + "listing of the container's tracks ", "tracks.txt", " is a FIFO (named pipe)", "jump.mkv"},
        {"a time base of 2^31 - 1 s", leaving("packets.txt", "sed -i 's|^#tb 0: .*|#tb 0: 2147483647/1|' \"$f\""),
         "input: ffmpeg's output cannot be true: its " + packets, "packets.txt",
         " has the timestamps jump 6.18e+12 s forward at frame 1, more than any container's timestamps can (1e+09 s)"},
        {"every frame twice", leaving("input.eac3", "cat \"$f\" \"$f\" > \"$f.2\"; mv \"$f.2\" \"$f\""),
         "input: ffmpeg's output does not hold together: its copy of the track ", "input.eac3",
         " holds 1312952 bytes, but its listing of the packets it copied accounts for 656476 bytes in 250 packets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran ran = run({shared(c.input)}, c.ffmpeg);
        EXPECT_EQ(ran.status, 1) << ran.err;
        const std::string message = error_of(ran);
        const std::string folder = (tmp_ / "kyr_task_").string();
        EXPECT_EQ(message.rfind(c.start + folder, 0), 0u) << message;
        const std::string end = "/" + c.file + c.what;
        EXPECT_TRUE(message.size() > end.size() && message.compare(message.size() - end.size(), end.size(), end) == 0)
            << message;
        EXPECT_NE(ran.out.find("\nresult: KYR_ERR_IO\n"), std::string::npos) << ran.out;
        EXPECT_EQ(ran.out.find(" is cut"), std::string::npos) << ran.out;
        EXPECT_FALSE(fs::exists(output_));
        EXPECT_EQ(names_in(tmp_), std::set<std::string>{});
    }
}

// The listing of the tracks may be missing or hold no listing (ffmpeg
// writes none, or an empty one, where it will not list a track it cannot
// describe): left so, or as other text or a sparse file of 20 GiB (of which
// only the first MiB is read), it gives way to the copy's log, which lists
// the tracks as well, and the programme after the tone is taken.
TEST_F(CliTrackClock, ATrackListingThatIsNoneGivesWayToTheLog) {
    const std::vector<uint8_t> five = programme_master({"--duration", "5"});
    for (const auto& [name, then] :
         std::vector<std::pair<std::string, std::string>>{{"missing", "rm \"$f\""},
                                                          {"empty", ": > \"$f\""},
                                                          {"other text", "echo nonsense > \"$f\""},
                                                          {"20 GiB", "truncate -s 20G \"$f\""}}) {
        SCOPED_TRACE(name);
        const std::string ffmpeg = wrapper(
            "ffmpeg \"$@\" || exit\nfor a do case \"$a\" in */tracks.txt) f=${a#file:}; " + then + ";; esac; done\n");
        const Ran ran = run({shared("late3.mkv"), "--duration", "5"}, ffmpeg);
        expect_converted(ran, five, 157);
        EXPECT_NE(ran.out.find("\n  input track   : 1 (E-AC-3)\n"), std::string::npos) << ran.out;
    }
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

// An ffmpeg whose packets are quarters of frames, as where a track's
// packets are parts of frames: its copy and its listing stop at a quarter
// of the frames (and one) that the task asks for, the listing's packets a
// quarter of a frame each, so that the copy falls short of the frames the
// task converts while the listing shows the limit of packets reached, and
// the track is copied again whole.
TEST_F(CliTrackClock, ACopyShortOfItsFramesIsMadeAgainWhole) {
    const std::string quarter = wrapper(
        "limited=0; previous=\n"
        "for a do shift; [ \"$previous\" = -frames:a ] && a=$((a/4+1)) && limited=1; previous=$a; set -- \"$@\" "
        "\"$a\"; "
        "case \"$a\" in */packets.txt) packets=${a#file:};; esac; done\n"
        "ffmpeg \"$@\" || exit\n"
        "[ $limited = 0 ] && exit 0\n"
        "awk -F', *' '/^#/ {print; next} {q=int($5/4); for (k=0;k<4;k++) print $1\", \"$2\", \"$3\", \"$4\", "
        "\"(k<3?q:$5-3*q)\", "
        "\"$6}' \"$packets\" > \"$packets.4\" && mv \"$packets.4\" \"$packets\"\n");
    const std::vector<uint8_t> five = programme_master({"--duration", "5"});
    expect_converted(run({shared("p.mkv"), "--duration", "5"}, quarter), five, 157);
    EXPECT_EQ(ffmpeg_starts(), 3u);
}

}  // namespace
