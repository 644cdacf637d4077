// The built kyr_cli on containers, where what it reports must be what it
// found: ffmpeg's log in colour or with a report file asked for by the
// environment, the JOC track among several audio tracks, MP4 files cut
// inside their index, the length a cut file holds, and a core decode that
// fails with several lines of ffmpeg's.  Files are cut and muxed with
// ffmpeg at test time; ffmpeg's stand-ins are wrapper scripts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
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

// Offset and size of the first box of each type in an MP4 file, read from
// the box headers (32-bit sizes), looking inside the boxes that hold the
// track's index.
std::map<std::string, std::pair<size_t, size_t>> mp4_boxes(const std::vector<uint8_t>& bytes, size_t from = 0,
                                                           size_t to = SIZE_MAX) {
    std::map<std::string, std::pair<size_t, size_t>> out;
    to = std::min(to, bytes.size());
    for (size_t at = from; at + 8 <= to;) {
        const size_t size = static_cast<size_t>(bytes[at]) << 24 | static_cast<size_t>(bytes[at + 1]) << 16 |
                            static_cast<size_t>(bytes[at + 2]) << 8 | bytes[at + 3];
        const std::string type(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                               bytes.begin() + static_cast<std::ptrdiff_t>(at + 8));
        if (size < 8) break;
        out.emplace(type, std::make_pair(at, size));
        if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
            const auto inner = mp4_boxes(bytes, at + 8, at + size);
            out.insert(inner.begin(), inner.end());
        }
        at += size;
    }
    return out;
}

std::vector<uint8_t> first_bytes(const std::vector<uint8_t>& bytes, size_t n) {
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

// A 4-second programme, and containers of it made by ffmpeg: alone, beside
// a video, and after or before other audio tracks (a 5.1 AC-3 track, a
// plain E-AC-3 track without JOC, AAC).
class CliContainerReports : public kyr::test::CliFfmpegTest<CliContainerReports> {
protected:
    CliContainerReports() : CliFfmpegTest({"tmp", "out"}, "out/master.wav") {}

    static void SetUpTestSuite() {
        make_shared_folder();
        const std::string gen = shared_->path().string();
        kyr::test::make_programme(gen, "p", "--seconds 4 --container mp4");
        const std::string ec3 = quoted(gen + "/p.ec3");
        const auto make = [&](const std::string& inputs_and_options, const std::string& name) {
            kyr::test::ffmpeg_fixture(inputs_and_options, gen + "/" + name);
        };
        make("-i " + ec3 + " -c copy -movflags +faststart", "fast.mp4");
        make("-i " + ec3 + " -c copy", "p.ts");
        make("-f lavfi -i testsrc=duration=4:size=64x64:rate=5 -i " + ec3 + " -map 0:v -map 1:a -c:v mpeg4 -c:a copy",
             "video.mkv");
        const std::string tone = "-f lavfi -i sine=duration=4:sample_rate=48000 ";
        make(tone + "-i " + ec3 + " -map 0:a -map 1:a -ac:a:0 6 -c:a:0 ac3 -c:a:1 copy", "ac3_joc.mkv");
        make(tone + "-i " + ec3 + " -map 0:a -map 1:a -ac:a:0 6 -c:a:0 eac3 -c:a:1 copy", "eac3_joc.mkv");
        make("-i " + ec3 + " " + tone + "-map 0:a -map 1:a -c:a:0 copy -ac:a:1 6 -c:a:1 ac3", "joc_ac3.mkv");
        make(tone + "-i " + ec3 + " -map 0:a -map 0:a -map 1:a -c:a:0 aac -ac:a:1 6 -c:a:1 eac3 -c:a:2 copy",
             "aac_eac3_joc.mp4");
        make(tone + tone + "-map 0:a -map 1:a -ac:a:0 6 -c:a:0 ac3 -ac:a:1 6 -c:a:1 eac3", "ac3_eac3.mkv");
        const std::vector<uint8_t> video = kyr::test::read_file(gen + "/video.mkv");
        kyr::test::write_file(gen + "/half_video.mkv", first_bytes(video, video.size() / 2));
    }

    // kyr_cli with `args`, the output and the stand-in, under `env` (extra
    // variables set by env(1)).
    Ran run(std::vector<std::string> args, const std::vector<std::string>& env = {}, bool quiet = true,
            const std::string& ffmpeg = "") {
        fs::remove(pids_file());
        std::vector<std::string> argv{"/usr/bin/env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.emplace_back(KYR_CLI_PROGRAM);
        argv.insert(argv.end(), args.begin(), args.end());
        for (const std::string& a :
             {std::string("-o"), output_, std::string("--ffmpeg"), ffmpeg.empty() ? ffmpeg_ : ffmpeg}) {
            argv.push_back(a);
        }
        if (quiet) argv.emplace_back("--quiet");
        return run_to_end(std::move(argv), 120);
    }

    // No product, only the report beside it, nothing in the temporary
    // folder.
    void expect_nothing_left() {
        EXPECT_FALSE(fs::exists(output_));
        for (const std::string& name : names_in(out_dir_)) EXPECT_EQ(name, "master.wav.report.json");
        EXPECT_EQ(names_in(tmp_), std::set<std::string>{});
        fs::remove(output_ + ".report.json");
    }
};

// What ffmpeg reads for its log from the environment changes nothing of
// what the tool finds: the video and the programme in Matroska, cut at
// half its bytes, fail alike with ffmpeg's log forced into colour (by the
// user's environment, or by a wrapper that forces it on ffmpeg itself) or
// with a report file asked for, and no report file is written.
TEST_F(CliContainerReports, FfmpegsLogSettingsInTheEnvironmentChangeNothing) {
    const Ran plain = run({shared("half_video.mkv")});
    const std::string cut = "input: " + shared("half_video.mkv") +
                            " is cut or damaged: ffmpeg reports \"File ended prematurely\"; its E-AC-3 stream holds ";
    ASSERT_EQ(error_of(plain).rfind(cut, 0), 0u) << plain.err;
    EXPECT_EQ(plain.status, 1);
    expect_nothing_left();
    const std::string report_pattern = (root_ / "ffreport-%p-%t.log").string();
    struct Case {
        std::string name;
        std::vector<std::string> env;
        std::string wrapper_body;  // empty: the plain stand-in
    };
    const std::vector<Case> cases = {
        {"AV_LOG_FORCE_COLOR", {"AV_LOG_FORCE_COLOR=1"}, ""},
        {"256 colours", {"AV_LOG_FORCE_COLOR=1", "AV_LOG_FORCE_256COLOR=1", "TERM=xterm-256color"}, ""},
        {"a wrapper forcing colours", {}, "unset AV_LOG_FORCE_NOCOLOR; AV_LOG_FORCE_COLOR=1 exec ffmpeg \"$@\""},
        {"FFREPORT", {"FFREPORT=file=" + report_pattern + ":level=48"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran ran =
            run({shared("half_video.mkv")}, c.env, true, c.wrapper_body.empty() ? "" : wrapper(c.wrapper_body));
        expect_failure(ran, "KYR_ERR_INPUT_FORMAT", error_of(plain));
        EXPECT_EQ(ran.out.find('\x1b'), std::string::npos);
        EXPECT_EQ(report().find('\x1b'), std::string::npos);
        EXPECT_EQ(ffmpeg_starts(), 1u);
        expect_nothing_left();
        for (const std::string& name : names_in(root_)) EXPECT_EQ(name.rfind("ffreport", 0), std::string::npos) << name;
    }
}

// A container whose first E-AC-3 or AC-3 track is not the JOC programme
// (a 5.1 AC-3 track, a plain E-AC-3 track, AAC before them) converts the
// first track that carries JOC objects, to the stream's own product; the
// summary and the report name it (stream number and codec).  A JOC track
// that comes first is taken without another copy, and a container of one
// track is copied once.
TEST_F(CliContainerReports, TheJocTrackAmongSeveralIsTaken) {
    Ran ran = run({shared("p.ec3")});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const std::vector<uint8_t> expected = kyr::test::read_file(output_);
    ASSERT_FALSE(expected.empty());
    struct Case {
        std::string input;
        int track;             // -1: not named (one audio track)
        size_t ffmpeg_starts;  // the copies, a look at other tracks' starts, the decode
    };
    const std::vector<Case> cases = {
        {"ac3_joc.mkv", 1, 4}, {"eac3_joc.mkv", 1, 4}, {"aac_eac3_joc.mp4", 2, 4},
        {"joc_ac3.mkv", 0, 2}, {"p.mp4", -1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        fs::remove(output_);
        ran = run({shared(c.input)});
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        EXPECT_TRUE(kyr::test::read_file(output_) == expected);
        EXPECT_EQ(ffmpeg_starts(), c.ffmpeg_starts);
        const std::string line = "\n  input track   : " + std::to_string(c.track) + " (E-AC-3)\n";
        const std::string member =
            "\n  \"input_track\": " + std::to_string(c.track) + ",\n  \"input_track_codec\": \"E-AC-3\",\n";
        if (c.track >= 0) {
            EXPECT_NE(ran.out.find(line), std::string::npos) << ran.out;
            EXPECT_NE(report().find(member), std::string::npos) << report();
        } else {
            EXPECT_EQ(ran.out.find("input track"), std::string::npos) << ran.out;
            EXPECT_EQ(report().find("input_track"), std::string::npos) << report();
        }
        EXPECT_EQ(names_in(tmp_), std::set<std::string>{});
    }

    // The input event names the track too, and a metadata-only run reads
    // the programme's metadata from it, as from the stream itself (ffmpeg
    // copies, looks, copies).
    ran = run({shared("p.ec3"), "--metadata-only"}, {}, false);
    const size_t summary = ran.out.find("\n[metadata] metadata: ");
    ASSERT_NE(summary, std::string::npos) << ran.out;
    const std::string metadata = ran.out.substr(summary, ran.out.find('\n', summary + 1) - summary + 1);
    EXPECT_EQ(metadata.find("oamd payloads 0\n"), std::string::npos) << metadata;
    for (const bool metadata_only : {false, true}) {
        SCOPED_TRACE(metadata_only ? "--metadata-only" : "converted");
        std::vector<std::string> args{shared("ac3_joc.mkv")};
        if (metadata_only) args.emplace_back("--metadata-only");
        ran = run(args, {}, false);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_NE(ran.out.find("\n[input] input: " + shared("ac3_joc.mkv") + " (track 1, E-AC-3)\n"), std::string::npos)
            << ran.out;
        if (metadata_only) {
            EXPECT_NE(ran.out.find(metadata), std::string::npos) << ran.out;
            EXPECT_EQ(ffmpeg_starts(), 3u);
        }
    }
}

// A container none of whose E-AC-3 or AC-3 tracks carries JOC objects
// fails before the decode, saying so, how many tracks were looked at and
// which was taken (the first, as without the look).
TEST_F(CliContainerReports, NoTrackCarryingJocSaysHowManyWereLookedAt) {
    const Ran ran = run({shared("ac3_eac3.mkv")});
    expect_failure(ran, "KYR_ERR_EMDF_TRANSPORT",
                   "emdf: no_contiguous_joc_container: none of the 2 E-AC-3 or AC-3 tracks of " +
                       shared("ac3_eac3.mkv") +
                       " carries JOC objects (track 0, AC-3, was taken: no JOC EMDF container in any of its audio "
                       "frames)");
    EXPECT_NE(ran.out.find("\n  input track   : 0 (AC-3)\n"), std::string::npos) << ran.out;
    EXPECT_NE(report().find("\n  \"input_track\": 0,\n  \"input_track_codec\": \"AC-3\",\n"), std::string::npos);
    EXPECT_EQ(ffmpeg_starts(), 2u) << "the core was decoded";
    expect_nothing_left();
}

// MP4 files cut inside their index, whether it comes first or last, at
// points from its header to its chunk offsets: each fails saying that the
// container cannot be read and may be cut or damaged, with ffmpeg's words
// about the input (or what it lists), never with ffmpeg's words about its
// output or advice about options nobody gave.
TEST_F(CliContainerReports, CutMp4FilesBlameTheContainer) {
    const std::vector<uint8_t> last = kyr::test::read_file(shared("p.mp4"));
    const std::vector<uint8_t> fast = kyr::test::read_file(shared("fast.mp4"));
    const auto boxes = mp4_boxes(last);
    for (const char* type : {"moov", "trak", "tkhd", "hdlr", "stbl", "stts", "stsz", "stco"}) {
        ASSERT_EQ(boxes.count(type), 1u) << type;
    }
    ASSERT_LT(mp4_boxes(fast).at("moov").first, 300u) << "the index comes first";
    ASSERT_GT(boxes.at("moov").first, last.size() / 2) << "the index comes last";
    const auto at = [&](const char* type, size_t offset) { return boxes.at(type).first + offset; };
    const auto middle = [&](const char* type) { return boxes.at(type).first + boxes.at(type).second / 2; };
    struct Case {
        std::string name;
        const std::vector<uint8_t>& bytes;
        size_t cut;
        std::string why;  // empty: ffmpeg's words, not pinned
    };
    const std::vector<Case> cases = {
        {"index first, 300 bytes in", fast, 300, ""},
        {"before the track", last, at("trak", 0), "ffmpeg finds no track in it"},
        {"in the track header", last, middle("tkhd"), ""},
        {"in the handler", last, middle("hdlr"), ""},
        {"before the sample descriptions", last, at("stbl", 3), ""},
        {"in the sample times", last, at("stts", 6), "ffmpeg finds nothing to copy in its track 0"},
        {"in the sample sizes", last, middle("stsz"), ""},
        {"in the chunk offsets", last, middle("stco"), ""},
    };
    const std::string path = (root_ / "cut.mp4").string();
    const std::string start = "input: ffmpeg could not extract E-AC-3: it cannot read the container " + path +
                              ", which may be cut or damaged: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " (byte " + std::to_string(c.cut) + ")");
        kyr::test::write_file(path, first_bytes(c.bytes, c.cut));
        const Ran ran = run({path, "--metadata-only"});
        const std::string message = error_of(ran);
        expect_failure(ran, "KYR_ERR_INPUT_FORMAT", message);
        EXPECT_EQ(message.rfind(start, 0), 0u) << message;
        const std::string why = message.rfind(start, 0) == 0 ? message.substr(start.size()) : message;
        if (!c.why.empty()) {
            EXPECT_EQ(why, c.why);
        }
        for (const char* words : {"utput", "-frames", "matches no streams", "sample rate not set", "Consider"}) {
            EXPECT_EQ(why.find(words), std::string::npos) << why;
        }
        EXPECT_EQ(ffmpeg_starts(), 1u);
        expect_nothing_left();
    }
}

// A file whose last packet ffmpeg copies is cut short (an MP4 whose index
// comes first, MPEG-TS, cut at a fifth, two fifths and half their bytes):
// the refusal names the length of the stream the tool can take, to the
// millisecond, with its whole frames, and --duration with that figure
// takes exactly those frames (a metadata-only run, and a conversion of the
// half), whose summary counts the same frames.  Among the cuts are lengths that a figure rounded to the
// hundredth would not give (49 frames hold 1.568 s; 1.57 s ask for 50).
TEST_F(CliContainerReports, TheLengthACutFileHoldsIsWhatDurationTakes) {
    size_t rounded_up = 0;  // cuts whose length to the hundredth asks for a frame more
    for (const std::string container : {"fast.mp4", "p.ts"}) {
        for (const int tenths : {2, 4, 5}) {
            const std::string name = std::to_string(tenths) + "_tenths_" + container;
            SCOPED_TRACE(name);
            const std::vector<uint8_t> bytes = kyr::test::read_file(shared(container));
            kyr::test::write_file(at(name), first_bytes(bytes, bytes.size() * static_cast<size_t>(tenths) / 10));
            Ran ran = run({at(name), "--metadata-only"});
            EXPECT_EQ(ran.status, 1) << ran.err;
            const std::string message = error_of(ran);
            const std::string holds = "its E-AC-3 stream holds ";
            const size_t at_figure = message.find(holds);
            ASSERT_NE(at_figure, std::string::npos) << message;
            // "1.568 s (49 whole frames of 0.032 s, rounded down)".
            std::istringstream words(message.substr(at_figure + holds.size()));
            std::string seconds;
            std::string unit;
            char open = 0;
            size_t frames = 0;
            words >> seconds >> unit >> open >> frames;
            ASSERT_GT(frames, 10u) << message;
            const std::string figure =
                seconds + " s (" + std::to_string(frames) + " whole frames of 0.032 s, rounded down)";
            EXPECT_EQ(message.compare(at_figure + holds.size(), figure.size(), figure), 0) << message;
            // The figure is the whole frames' length, to the millisecond.
            char exact[32];
            std::snprintf(exact, sizeof exact, "%zu.%03zu", frames * 32 / 1000, frames * 32 % 1000);
            EXPECT_EQ(seconds, exact);
            const long hundredths = std::lround(static_cast<double>(frames) * 3.2);
            rounded_up += static_cast<size_t>((hundredths * 5 + 15) / 16) != frames ? 1 : 0;
            fs::remove(output_ + ".report.json");
            // Converted too, at half the bytes.
            for (const bool metadata_only : {true, false}) {
                if (!metadata_only && tenths != 5) continue;
                std::vector<std::string> args{at(name), "--duration", seconds};
                if (metadata_only) args.emplace_back("--metadata-only");
                ran = run(args);
                EXPECT_EQ(ran.status, 0) << seconds << ": " << ran.err;
                EXPECT_NE(ran.out.find("\n  frames        : " + std::to_string(frames) + " ("), std::string::npos)
                    << ran.out;
                fs::remove(output_);
                fs::remove(output_ + ".report.json");
            }
        }
    }
    EXPECT_GT(rounded_up, 0u) << "no cut tells a figure to the millisecond from one to the hundredth";
}

// ffmpeg failing to decode the core with several lines of its own (a
// wrapper that gives it an option it does not know): one line, as the
// extraction's, in the event, the error line and the report.
TEST_F(CliContainerReports, DecodeFailureInOneLine) {
    const Ran ran = run({shared("p.ec3")}, {}, true, wrapper("exec ffmpeg -bogus_option 1 \"$@\""));
    expect_failure(ran, "KYR_ERR_INPUT_FORMAT",
                   "decode: ffmpeg could not decode the core PCM: Unrecognized option 'bogus_option'.; Error splitting "
                   "the argument list: Option not found");
    EXPECT_NE(report().find("\n  \"error_message\": \"ffmpeg could not decode the core PCM: Unrecognized option "
                            "'bogus_option'.; Error splitting the argument list: Option not found\",\n"),
              std::string::npos)
        << report();
    EXPECT_EQ(ffmpeg_starts(), 1u);
    expect_nothing_left();
}

}  // namespace
