// The built kyr_cli on containers whose ffmpeg log is long (many chapters,
// many tracks) or not at the level asked for (a wrapper that sets its own):
// which tracks a container holds, and so which one is converted, and
// whether it is cut, never depend on that log.  Containers are made by
// ffmpeg at test time; ffmpeg's stand-ins are wrapper scripts.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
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

// An FFMETADATA file of `count` chapters of `ms` milliseconds each, with
// the titles films give them.
void write_chapters(const std::string& path, int count, int ms) {
    std::string text = ";FFMETADATA1\n";
    for (int i = 0; i < count; ++i) {
        text += "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + std::to_string(i * ms) +
                "\nEND=" + std::to_string((i + 1) * ms) + "\ntitle=Chapter " + std::to_string(i + 1) +
                ": The Long Way Home\n";
    }
    kyr::test::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// `ts` without the packets of the MPEG-TS stream `pid`: its tables still
// name it, but ffmpeg finds nothing of it to describe.
std::vector<uint8_t> without_pid(const std::vector<uint8_t>& ts, unsigned pid) {
    std::vector<uint8_t> out;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        if (((ts[at + 1] & 0x1Fu) << 8 | ts[at + 2]) == pid) continue;
        out.insert(out.end(), ts.begin() + static_cast<std::ptrdiff_t>(at),
                   ts.begin() + static_cast<std::ptrdiff_t>(at + 188));
    }
    return out;
}

// A 4-second programme, and containers of it made by ffmpeg, where the JOC
// track comes after many chapters or many tracks.
class CliTrackListing : public kyr::test::CliFfmpegTest<CliTrackListing> {
protected:
    CliTrackListing() : CliFfmpegTest({"tmp", "out"}, "out/master.wav") {}

    static void SetUpTestSuite() {
        make_shared_folder();
        const std::string gen = shared_->path().string();
        kyr::test::make_programme(gen, "p", "--seconds 4");
        const std::string ec3 = quoted(gen + "/p.ec3");
        const auto make = [&](const std::string& inputs_and_options, const std::string& name) {
            kyr::test::ffmpeg_fixture(inputs_and_options, gen + "/" + name);
        };
        const std::string tone = "-f lavfi -i sine=duration=4:sample_rate=48000 ";
        write_chapters(gen + "/chapters24.txt", 24, 160);
        write_chapters(gen + "/chapters40.txt", 40, 100);
        const std::string chapters24 = " -i " + quoted(gen + "/chapters24.txt");
        make(tone + "-i " + ec3 + chapters24 + " -map 0:a -map 1:a -map_chapters 2 -ac:a:0 2 -c:a:0 aac -c:a:1 copy",
             "aac_joc_chapters.mkv");
        make(tone + "-i " + ec3 + " -i " + quoted(gen + "/chapters40.txt") +
                 " -map 0:a -map 1:a -map_chapters 2 -ac:a:0 6 -c:a:0 ac3 -c:a:1 copy",
             "ac3_joc_chapters.mkv");
        std::string maps;
        for (int i = 0; i < 16; ++i) maps += " -map 0:a";
        make(tone + "-i " + ec3 + maps + " -map 1:a -ac 2 -c:a aac -c:a:16 copy", "aac16_joc.mp4");
        maps.clear();
        for (int i = 0; i < 25; ++i) maps += " -map 0:a";
        make(tone + "-i " + ec3 + maps + " -map 1:a -ac 2 -c:a ac3 -c:a:25 copy", "ac3x25_joc.mkv");
        // A film-like Matroska file: a video, subtitles, a font, chapters,
        // a stereo AAC track, then the programme.
        const std::string srt = gen + "/s.srt";
        const std::string subtitles = "1\n00:00:00,000 --> 00:00:01,000\nHello\n";
        kyr::test::write_file(srt, std::vector<uint8_t>(subtitles.begin(), subtitles.end()));
        kyr::test::write_file(gen + "/font.ttf", {'f', 'o', 'n', 't'});
        make("-f lavfi -i testsrc=duration=4:size=64x64:rate=5 " + tone + "-i " + ec3 + " -i " + quoted(srt) +
                 chapters24 +
                 " -map 0:v -map 1:a -map 2:a -map 3 -map_chapters 4 -c:v mpeg4 -ac:a:0 2 -c:a:0 aac -c:a:1 copy "
                 "-c:s srt -attach " +
                 quoted(gen + "/font.ttf") + " -metadata:s:t mimetype=application/x-truetype-font",
             "film.mkv");
        make(tone + "-i " + ec3 + " -map 0:a -map 1:a -ac:a:0 2 -c:a:0 aac -c:a:1 copy", "aac_joc.mp4");
        // MPEG-TS: AAC, the programme, then AAC whose packets are taken out.
        make(tone + "-i " + ec3 + " -map 0:a -map 1:a -map 0:a -ac 2 -c:a aac -c:a:1 copy", "three.ts");
        kyr::test::write_file(gen + "/emptied.ts", without_pid(kyr::test::read_file(gen + "/three.ts"), 0x102));
        // The programme alone and with 40 chapters, cut cleanly at a
        // cluster past half of it.
        make("-i " + ec3 + " -c copy -cluster_time_limit 500", "one.mkv");
        make("-i " + ec3 + " -i " + quoted(gen + "/chapters40.txt") +
                 " -map 0 -map_chapters 1 -c copy -cluster_time_limit 500",
             "one_chapters.mkv");
        for (const std::string name : {"one.mkv", "one_chapters.mkv"}) {
            const std::vector<uint8_t> cut = kyr::test::cut_at_a_cluster(kyr::test::read_file(gen + "/" + name), 0.5);
            ASSERT_FALSE(cut.empty()) << name;
            kyr::test::write_file(gen + "/cut_" + name, cut);
        }
        // Tracks that start late in the container's timeline: the
        // programme, a plain E-AC-3 track (no JOC) or another programme (B)
        // 3 seconds in, where the start of the others holds no packet of
        // theirs.  Then a plain track, a track listed as E-AC-3 that holds
        // no packet, and the programme.
        kyr::test::make_programme(gen, "b", "--seconds 4 --config 3");
        const std::string b = quoted(gen + "/b.ec3");
        const std::string late = "-itsoffset 3 ";
        for (const std::string ext : {".mkv", ".mp4"}) {
            make(tone + late + "-i " + ec3 + " -map 0:a -map 1:a -ac:a:0 6 -c:a:0 eac3 -c:a:1 copy",
                 "plain_latejoc" + ext);
            make(late + "-i " + ec3 + " " + tone + "-map 0:a -map 1:a -c:a:0 copy -ac:a:1 6 -c:a:1 eac3",
                 "latejoc_plain" + ext);
            make(late + tone + "-i " + ec3 + " -map 0:a -map 1:a -ac:a:0 6 -c:a:0 eac3 -c:a:1 copy",
                 "lateplain_joc" + ext);
            make(tone + late + "-i " + ec3 + " -i " + b +
                     " -map 0:a -map 1:a -map 2:a -ac:a:0 6 -c:a:0 eac3 -c:a:1 copy -c:a:2 copy",
                 "plain_latejoc_b" + ext);
        }
        make(tone + "-ac 6 -c:a eac3 -f eac3", "plain.ec3");
        const std::string plain = quoted(gen + "/plain.ec3");
        make("-i " + plain + " -t 0 -i " + plain + " -i " + ec3 + " -map 0:a -map 1:a -map 2:a -c copy",
             "plain_empty_joc.mkv");
        // An AC-3 track that holds no packet before the programme: in
        // Matroska (which describes it by its header), and in an MPEG-TS
        // whose tables list it (its packets taken out, so that no look of
        // ffmpeg's describes it); then before an MP2 track alone.
        make(tone + "-ac 2 -c:a ac3 -f ac3", "tone.ac3");
        make("-t 0 -i " + quoted(gen + "/tone.ac3") + " -i " + ec3 + " -map 0:a -map 1:a -c copy", "empty_joc.mkv");
        make("-t 0 -i " + quoted(gen + "/tone.ac3") + " -t 0 -i " + plain + " -i " + ec3 +
                 " -map 0:a -map 1:a -map 2:a -c copy",
             "empty_empty_joc.mkv");
        make(tone + "-i " + ec3 + " -map 0:a -map 1:a -ac:a:0 2 -c:a:0 ac3 -c:a:1 copy", "ac3_joc.ts");
        kyr::test::write_file(gen + "/empty_joc.ts", without_pid(kyr::test::read_file(gen + "/ac3_joc.ts"), 0x100));
        make(tone + tone + "-map 0:a -map 1:a -ac 2 -c:a:0 ac3 -c:a:1 mp2", "ac3_mp2.ts");
        // The AC-3 track listed with no packet, and bytes after the last
        // packet that keep the file's own packets from telling of it; the
        // programme 100 s in, before another programme (B) at the start and
        // a tone as long as the container.
        std::vector<uint8_t> tail = kyr::test::read_file(gen + "/empty_joc.ts");
        tail.insert(tail.end(), 100, 0);
        kyr::test::write_file(gen + "/empty_joc_tail.ts", tail);
        make("-itsoffset 100 -i " + ec3 + " -i " + b + " -f lavfi -i sine=duration=108:sample_rate=48000 " +
                 "-map 0:a -map 1:a -map 2:a -c:a:0 copy -c:a:1 copy -ac:a:2 1 -c:a:2 mp2 -b:a:2 32k",
             "late_joc_b.ts");
        // AC-3 coded at 44.1 kHz (a rate no conversion reads) before the
        // programme, before a plain E-AC-3 track, alone, and before E-AC-3
        // coded at 32 kHz.
        const std::string tone44 = "-f lavfi -i sine=duration=4:sample_rate=44100 ";
        for (const std::string ext : {".mkv", ".ts", ".mp4"}) {
            make(tone44 + "-i " + ec3 + " -map 0:a -map 1:a -c:a:0 ac3 -c:a:1 copy", "ac3_44k_joc" + ext);
        }
        make(tone44 + "-i " + plain + " -map 0:a -map 1:a -c:a:0 ac3 -c:a:1 copy", "ac3_44k_plain.mkv");
        make(tone44 + "-c:a ac3", "ac3_44k.mkv");
        make(tone44 + "-f lavfi -i sine=duration=4:sample_rate=32000 -map 0:a -map 1:a -c:a:0 ac3 -c:a:1 eac3",
             "ac3_44k_eac3_32k.mkv");
        kyr::test::write_file(gen + "/empty_mp2.ts", without_pid(kyr::test::read_file(gen + "/ac3_mp2.ts"), 0x100));
    }

    // A stand-in that runs ffmpeg with its own log level in place of the
    // one it is given.
    std::string wrapper_at(const std::string& level) {
        return wrapper("for a do shift; [ \"$p\" = -loglevel ] && a=" + level +
                       "; set -- \"$@\" \"$a\"; p=$a; done; exec ffmpeg \"$@\"");
    }
    // A run that converted the programme (`expected`, its master), the
    // track `track` (E-AC-3), as the summary and the report name it, and
    // left nothing behind.
    void expect_converted(const Ran& ran, const std::vector<uint8_t>& expected, int track) {
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        EXPECT_FALSE(expected.empty());
        EXPECT_TRUE(kyr::test::read_file(output_) == expected);
        EXPECT_NE(ran.out.find("\n  input track   : " + std::to_string(track) + " (E-AC-3)\n"), std::string::npos)
            << ran.out;
        EXPECT_NE(report().find("\n  \"input_track\": " + std::to_string(track) +
                                ",\n  \"input_track_codec\": \"E-AC-3\",\n"),
                  std::string::npos)
            << report();
        EXPECT_EQ(names_in(tmp_), std::set<std::string>{});
    }
};

// The JOC track behind chapters and many tracks is found and converted to
// the programme's own master, named by its number; a container of 26
// tracks costs the ffmpeg runs of one of two (the first copy, which also
// lists the tracks, a look at the other tracks' starts, the copy of the
// track found, the decode).
TEST_F(CliTrackListing, TheJocTrackBehindChaptersAndManyTracksIsTaken) {
    struct Case {
        std::string input;
        int track;
        size_t ffmpeg_starts;
    };
    const std::vector<Case> cases = {
        {"aac_joc_chapters.mkv", 1, 3},
        {"ac3_joc_chapters.mkv", 1, 4},
        {"aac16_joc.mp4", 16, 3},
        {"ac3x25_joc.mkv", 25, 4},
        {"film.mkv", 2, 3},
    };
    const std::vector<uint8_t> expected = programme_master();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const Ran ran = run({shared(c.input)});
        expect_converted(ran, expected, c.track);
        EXPECT_EQ(ffmpeg_starts(), c.ffmpeg_starts);
    }
}

// An ffmpeg that logs at its own level (a wrapper that sets "warning",
// "info" without the level tags, or "quiet") lists the tracks all the
// same: the JOC track after an AAC track is taken.  An MPEG-TS, whose
// first copy leaves the tracks to the log, has them listed in a run of
// their own.
TEST_F(CliTrackListing, AWrappersLogLevelChangesNothing) {
    const std::vector<uint8_t> expected = programme_master();
    const std::vector<std::pair<std::string, size_t>> inputs = {
        {"aac_joc.mp4", 3}, {"aac_joc_chapters.mkv", 3}, {"three.ts", 4}};
    for (const std::string level : {"warning", "info", "quiet"}) {
        SCOPED_TRACE(level);
        for (const auto& [input, starts] : inputs) {
            SCOPED_TRACE(input);
            expect_converted(run({shared(input)}, wrapper_at(level)), expected, 1);
            EXPECT_EQ(ffmpeg_starts(), starts);
        }
    }
}

// An MPEG-TS whose third track ffmpeg cannot describe (its packets are
// gone), which ffmpeg would refuse to list: the first copy leaves the
// tracks to ffmpeg's log, which lists them all (the first copy, the copy of
// the programme, the decode).  Where the log does not list them (a wrapper
// at "warning"), ffmpeg is asked for the listing alone and refuses it; the
// first audio track, AAC, is not taken for the programme: the error says
// that the tracks cannot be told, and why.
TEST_F(CliTrackListing, NoListingIsSaid) {
    const std::vector<uint8_t> expected = programme_master();
    expect_converted(run({shared("emptied.ts")}), expected, 1);
    EXPECT_EQ(ffmpeg_starts(), 3u);

    const Ran ran = run({shared("emptied.ts")}, wrapper_at("warning"));
    expect_failure(ran, "KYR_ERR_INPUT_FORMAT",
                   "input: cannot tell which tracks " + shared("emptied.ts") +
                       " holds: ffmpeg could not list them (sample rate not set); its first audio track is in another "
                       "format");
    EXPECT_EQ(ffmpeg_starts(), 2u);
    EXPECT_FALSE(fs::exists(output_));
    EXPECT_EQ(names_in(tmp_), std::set<std::string>{});
}

// A JOC track is found by its own first audio frames, however late it
// starts in the container's timeline, and the first that carries JOC
// objects is taken (the programme, not the B after it), converted to the
// programme's own master, in the runs of a JOC track that starts on time.
TEST_F(CliTrackListing, AJocTrackThatStartsLateIsFound) {
    struct Case {
        std::string input;
        int track;
        size_t ffmpeg_starts;  // the copies, a look at other tracks' starts, the decode
    };
    std::vector<Case> cases;
    for (const std::string ext : {".mkv", ".mp4"}) {
        cases.push_back({"plain_latejoc" + ext, 1, 4});
        cases.push_back({"latejoc_plain" + ext, 0, 2});
        cases.push_back({"lateplain_joc" + ext, 1, 4});
        cases.push_back({"plain_latejoc_b" + ext, 1, 4});
    }
    const std::vector<uint8_t> expected = programme_master();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        expect_converted(run({shared(c.input)}), expected, c.track);
        EXPECT_EQ(ffmpeg_starts(), c.ffmpeg_starts);
    }
}

// A track that holds nothing is no track to take, in whatever container:
// one whose start ffmpeg, looking for it to the container's end, copies
// nothing of (listed as E-AC-3 between a plain track and the programme;
// the first copy, the look at the starts, the copy of the programme, the
// decode), a first audio track whose copy gives nothing (Matroska; and the
// track copied in its place, which holds nothing either), one
// that an MPEG-TS's tables list and whose own packets hold none of it (the
// first copy, the same looking further, the copy of the programme, the
// decode: the file's packets, read by the tool, tell without another look
// of ffmpeg's).  Each converts the programme, named
// by its number, as a metadata-only run counts it.  Where the only track
// that could be taken holds nothing, the audio tracks are named.
TEST_F(CliTrackListing, ATrackThatHoldsNothingIsNoneToTake) {
    struct Case {
        std::string input;
        int track;
        size_t ffmpeg_starts;
    };
    const std::vector<Case> cases = {
        {"plain_empty_joc.mkv", 2, 4},
        {"empty_joc.mkv", 1, 3},
        {"empty_empty_joc.mkv", 2, 4},
        {"empty_joc.ts", 1, 4},
    };
    const std::vector<uint8_t> expected = programme_master();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        expect_converted(run({shared(c.input)}), expected, c.track);
        EXPECT_EQ(ffmpeg_starts(), c.ffmpeg_starts);
        const Ran counted = run({shared(c.input), "--metadata-only"});
        EXPECT_EQ(counted.status, 0) << counted.err;
        EXPECT_NE(counted.out.find("\n  frames        : 125 (4.00 s)\n"), std::string::npos) << counted.out;
    }
    const Ran ran = run({shared("empty_mp2.ts")});
    expect_failure(ran, "KYR_ERR_INPUT_FORMAT",
                   "input: no E-AC-3 or AC-3 audio track in " + shared("empty_mp2.ts") +
                       ": its audio tracks are AC-3 (empty), MP2");
    EXPECT_FALSE(fs::exists(output_));
    EXPECT_EQ(names_in(tmp_), std::set<std::string>{});
}

// A track whose start the look could not copy (the run failed) may be the
// first that carries JOC objects: the programme after it is not taken in
// its place, and the run fails before the decode, saying which track could
// not be looked at.
TEST_F(CliTrackListing, ATrackWhoseStartCannotBeLookedAtKeepsALaterOneFromBeingTaken) {
    const std::string failing_look = wrapper(
        "for a do case \"$a\" in */track_1.eac3) ffmpeg \"$@\"; rm -f \"${a#file:}\"; exit 1;; esac; done\n"
        "exec ffmpeg \"$@\"\n");
    const Ran ran = run({shared("plain_empty_joc.mkv")}, failing_look);
    expect_failure(ran, "KYR_ERR_EMDF_TRANSPORT",
                   "emdf: no_contiguous_joc_container: which of the 3 E-AC-3 or AC-3 tracks of " +
                       shared("plain_empty_joc.mkv") +
                       " first carries JOC objects cannot be told: track 1, E-AC-3, gave no audio frames (track 0, "
                       "E-AC-3, was taken: it carries none)");
    EXPECT_NE(ran.out.find("\n  input track   : 0 (E-AC-3)\n"), std::string::npos) << ran.out;
    EXPECT_EQ(ffmpeg_starts(), 2u) << "the core was decoded";
    EXPECT_FALSE(fs::exists(output_));
    EXPECT_EQ(names_in(tmp_), std::set<std::string>{});
}

// Only a run that read the container to its end and reported no damage to
// a track proves that the track holds nothing.  A look at the starts that
// reports a broken packet it ties to no track (as ffmpeg's MPEG-TS reader
// does) leaves the track it copied nothing of unknown: the programme after
// it is not taken, and the words say so; one tied to another track (a
// video's) changes nothing.  A first copy that gives nothing and reports
// damage to its track fails with ffmpeg's report, taking no other track.
TEST_F(CliTrackListing, OnlyARunThatEndedWellProvesATrackEmpty) {
    // ffmpeg run as it is, with a line of its log added where the run's
    // arguments hold `argument`.
    const auto reporting = [&](const std::string& argument, const std::string& line) {
        return wrapper("for a do case \"$a\" in " + argument + ") ffmpeg \"$@\"; s=$?; echo '" + line +
                       "' >&2; exit $s;; esac; done\nexec ffmpeg \"$@\"\n");
    };
    const std::string mismatch = "[mpegts @ 0x55d0c0de] [warning] PES packet size mismatch";
    const std::string video_corrupt = "[mpegts @ 0x55d0c0de] [warning] Packet corrupt (stream = 0, dts = 912240).";
    const std::string input = shared("plain_empty_joc.mkv");

    const Ran unknown = run({input}, reporting("*/track_1.eac3", mismatch));
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(error_of(unknown),
              "emdf: no_contiguous_joc_container: which of the 3 E-AC-3 or AC-3 tracks of " + input +
                  " first carries JOC objects cannot be told: track 1, E-AC-3, gave no audio frames, and ffmpeg "
                  "reports \"PES packet size mismatch\" (track 0, E-AC-3, was taken: it carries none)")
        << unknown.err;
    EXPECT_FALSE(fs::exists(output_));

    // The programme's own master first: its run writes the suite's output.
    const std::vector<uint8_t> expected = programme_master();
    expect_converted(run({input}, reporting("*/track_1.eac3", video_corrupt)), expected, 2);

    const std::string empty_first = shared("empty_joc.mkv");
    const Ran damaged =
        run({empty_first}, reporting("0:a:0",
                                     "[matroska,webm @ 0x55d0c0de] [warning] Packet corrupt (stream = 0, "
                                     "dts = 4000)."));
    expect_failure(damaged, "KYR_ERR_INPUT_FORMAT",
                   "input: ffmpeg could not extract E-AC-3: it cannot read the container " + empty_first +
                       ", which may be cut or damaged: Packet corrupt (stream = 0, dts = 4000).");
    EXPECT_EQ(ffmpeg_starts(), 1u);
    EXPECT_FALSE(fs::exists(output_));
    EXPECT_EQ(names_in(tmp_), std::set<std::string>{});
}

// A track listed in an MPEG-TS that even the longer look does not describe
// either starts too late or holds nothing.  The file's own packets tell:
// with none of the track's, it holds nothing, and no look of ffmpeg's is
// needed (the first copy, the same looking further, the copy of the
// programme, the decode).  Where they cannot tell (bytes after the last
// packet), ffmpeg's look through the whole file does, when it ended well;
// a look that failed proves nothing, and the words say how to go on.  A
// track whose packets the file holds starts too late, whatever that look
// says: the programme 100 s in is not passed over for the one after it.
TEST_F(CliTrackListing, AnMpegTsTrackNoLookDescribesIsToldByItsPackets) {
    const std::string failing_look =
        wrapper("case \" $* \" in *\" null \"*) ffmpeg \"$@\"; exit 1;; esac\nexec ffmpeg \"$@\"\n");
    // The look through the whole file reads the first 64 KiB of it, and
    // fails (as a read that fails part way does).
    const std::string head = (root_ / "head.ts").string();
    const std::string short_look = wrapper(
        "case \" $* \" in *\" null \"*) ;; *) exec ffmpeg \"$@\";; esac\n"
        "for a do shift; if [ \"$p\" = -i ]; then head -c 65536 \"${a#file:}\" >" +
        quoted(head) + "; a=file:" + quoted(head) +
        "; fi; set -- \"$@\" \"$a\"; p=$a; done\n"
        "ffmpeg \"$@\"; exit 1\n");
    const std::vector<uint8_t> expected = programme_master();

    expect_converted(run({shared("empty_joc.ts")}, failing_look), expected, 1);
    EXPECT_EQ(ffmpeg_starts(), 4u);
    expect_converted(run({shared("empty_joc_tail.ts")}), expected, 1);
    EXPECT_EQ(ffmpeg_starts(), 5u);

    const std::string tail = shared("empty_joc_tail.ts");
    const uint64_t packets_end = fs::file_size(shared("empty_joc.ts"));
    // Whole in the program's error line (an event's words are cut to fit
    // it).
    const Ran untold = run({tail}, failing_look);
    EXPECT_EQ(untold.status, 1);
    EXPECT_EQ(error_of(untold),
              "input: track 0, AC-3, of " + tail +
                  " starts too late to be read, or holds nothing: ffmpeg looks for a track's start in "
                  "the first 90 s of the container (at most its first 256 MiB) and finds no audio "
                  "frame of it there, and its packets in the file cannot tell which: it loses packet "
                  "sync at byte " +
                  std::to_string(packets_end) + "; to convert track 1, E-AC-3, instead, copy it out first (ffmpeg -i " +
                  tail + " -map 0:1 -c copy track1.ec3) and convert that")
        << untold.err;
    EXPECT_FALSE(fs::exists(output_));

    const std::string late = shared("late_joc_b.ts");
    const std::string too_late = "input: track 0, E-AC-3, of " + late +
                                 " starts too late to be read: ffmpeg looks for a track's start in the first 90 s of "
                                 "the container (at most its first 256 MiB) and finds no audio frame of it there";
    for (const std::string& ffmpeg : {std::string(), short_look}) {
        expect_failure(run({late}, ffmpeg), "KYR_ERR_INPUT_FORMAT", too_late);
        EXPECT_FALSE(fs::exists(output_));
        EXPECT_EQ(names_in(tmp_), std::set<std::string>{});
    }
}

// An MPEG-TS larger than ffmpeg's longer look reads, an AC-3 track listed
// before the programme and never filled: the file's own packets tell that
// it holds nothing, and the programme is converted (the first copy, the
// same looking further, the copy of the programme).  Where a lost packet
// sync keeps them from telling, the words say how to go on.
TEST_F(CliTrackListing, ALargeMpegTsTrackWithNoPacketIsPassedOver) {
    const std::string big = (root_ / "big.ts").string();
    kyr::test::ffmpeg_fixture("-itsoffset 500 -i " + quoted(shared("tone.ac3")) + " -stream_loop 30 -i " +
                                  quoted(shared("p.ec3")) + " -map 0:a -map 1:a -c copy -t 100 -muxrate 24M -f mpegts",
                              big);
    ASSERT_GT(fs::file_size(big), uint64_t{256} << 20);
    const Ran ran = run({big, "--metadata-only"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("\n  input track   : 1 (E-AC-3)\n"), std::string::npos) << ran.out;
    EXPECT_EQ(ffmpeg_starts(), 3u);

    // A packet's sync byte half way through the file is lost.
    const uint64_t lost = fs::file_size(big) / 2 / 188 * 188;
    {
        std::fstream file(big, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(lost));
        file.put('\0');
    }
    const Ran refused = run({big, "--metadata-only"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(error_of(refused),
              "input: track 0, AC-3, of " + big +
                  " starts too late to be read, or holds nothing: ffmpeg looks for a track's start in the first 90 s "
                  "of the container (at most its first 256 MiB) and finds no audio frame of it there, and its packets "
                  "in the file cannot tell which: it loses packet sync at byte " +
                  std::to_string(lost) + "; to convert track 1, E-AC-3, instead, copy it out first (ffmpeg -i " + big +
                  " -map 0:1 -c copy track1.ec3) and convert that")
        << refused.err;
    fs::remove(big);
}

// A track coded at 44.1 kHz cannot carry the objects a conversion reads:
// it is passed over for the programme after it (the first copy, the look
// at the other track's start, the copy of the programme, the decode), and
// named as what it is where the words list the tracks, also to a
// metadata-only run, which reports the track taken.  Alone it is refused
// as any stream at that rate is.
TEST_F(CliTrackListing, ATrackAtAnotherRateIsPassedOver) {
    const std::vector<uint8_t> expected = programme_master();
    for (const std::string input : {"ac3_44k_joc.mkv", "ac3_44k_joc.ts", "ac3_44k_joc.mp4"}) {
        SCOPED_TRACE(input);
        expect_converted(run({shared(input)}), expected, 1);
        EXPECT_EQ(ffmpeg_starts(), 4u);
    }

    const std::string none = "no_contiguous_joc_container: none of the 2 E-AC-3 or AC-3 tracks of " +
                             shared("ac3_44k_plain.mkv") +
                             " carries JOC objects (track 0, AC-3, 44.1 kHz, cannot carry them: only 48 kHz is read; "
                             "track 1, E-AC-3, was taken: no JOC EMDF container in any of its audio frames)";
    // Whole in the program's error line (an event's words are cut to fit
    // it).
    const Ran refused = run({shared("ac3_44k_plain.mkv")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(error_of(refused), "emdf: " + none) << refused.err;
    EXPECT_NE(refused.out.find("\nresult: KYR_ERR_EMDF_TRANSPORT\n"), std::string::npos) << refused.out;
    const Ran counted = run({shared("ac3_44k_plain.mkv"), "--metadata-only"});
    EXPECT_EQ(counted.status, 0) << counted.err;
    const std::string warned =
        "[warning] input: none of the 2 E-AC-3 or AC-3 tracks carries JOC objects (track 0, AC-3, 44.1 kHz, cannot "
        "carry them: only 48 kHz is read; track 1, E-AC-3, was taken: no JOC EMDF container in any of its audio "
        "frames)\n";
    EXPECT_NE(counted.out.find(warned), std::string::npos) << counted.out;
    EXPECT_NE(counted.out.find("\n  input track   : 1 (E-AC-3)\n"), std::string::npos) << counted.out;
    EXPECT_NE(counted.out.find("\n  frames        : 125 (4.00 s)\n"), std::string::npos) << counted.out;

    expect_failure(run({shared("ac3_44k.mkv")}), "KYR_ERR_INPUT_FORMAT",
                   "eac3_transport: syncframe coded at 44.1 kHz (only 48 kHz is read) at byte 0");
    expect_failure(run({shared("ac3_44k_eac3_32k.mkv")}), "KYR_ERR_INPUT_FORMAT",
                   "eac3_transport: none of the 2 E-AC-3 or AC-3 tracks of " + shared("ac3_44k_eac3_32k.mkv") +
                       " can be read: track 0, AC-3, 44.1 kHz, and track 1, E-AC-3, 32 kHz, are coded at another "
                       "rate (only 48 kHz is read)");
    EXPECT_FALSE(fs::exists(output_));
    EXPECT_EQ(names_in(tmp_), std::set<std::string>{});
}

// A plain E-AC-3 stream, which carries no JOC objects, is refused alone:
// nothing is said of its frames' core passed through into a product that
// is not made.
TEST_F(CliTrackListing, APlainStreamIsRefusedAlone) {
    const Ran ran = run({shared("plain.ec3")});
    expect_failure(ran, "KYR_ERR_EMDF_TRANSPORT",
                   "emdf: no_contiguous_joc_container: the input carries no JOC EMDF container in any audio frame");
    EXPECT_EQ(ran.out.find("[warning]"), std::string::npos) << ran.out;
    EXPECT_FALSE(fs::exists(output_));
}

// A cut container is judged by the length it declares at the head of
// ffmpeg's log, however long the log is: with 40 chapters as without.
TEST_F(CliTrackListing, ACutContainerIsJudgedWhateverTheLogsLength) {
    for (const std::string name : {"cut_one.mkv", "cut_one_chapters.mkv"}) {
        SCOPED_TRACE(name);
        const Ran ran = run({shared(name)});
        EXPECT_EQ(ran.status, 1) << ran.err;
        const std::string start =
            "input: " + shared(name) + " is cut: its container declares 4.00 s, its E-AC-3 stream holds ";
        EXPECT_EQ(error_of(ran).rfind(start, 0), 0u) << ran.err;
        EXPECT_EQ(ffmpeg_starts(), 1u);
    }
}

}  // namespace
