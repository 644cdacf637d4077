// The built kyr_cli on inputs that fail: a programme with noise between two
// syncframes or cut inside its last syncframe (read with --metadata-only
// and converted), E-AC-3 at other rates than 48 kHz, containers that are
// cut, that ffmpeg cannot read or whose audio is not E-AC-3, and the work
// and temporary folders failing (full, read-only, a file where a folder
// must be).  Each run ends with exit status 1 and one error that says what
// failed, where and why, and leaves nothing behind but its report.  Whole
// containers of every kind, also with an AAC track before the programme's,
// a longer video beside it or a delayed start, convert to the stream's own
// product.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tools/cli_fixtures.h"
#include "tools/cli_root.h"
#include "tools/scratch_mount.h"
#include "tools/test_env.h"

namespace {

namespace fs = std::filesystem;
using kyr::test::names_in;
using kyr::test::pids_in;

using kyr::test::Ran;

// Byte offsets of the syncframes of an E-AC-3 stream, read from each
// header's frame-size field (frmsiz, 11 bits from bit 21), and its end.
std::vector<size_t> syncframe_starts(const std::vector<uint8_t>& bytes) {
    std::vector<size_t> out;
    size_t at = 0;
    while (at + 4 <= bytes.size() && bytes[at] == 0x0B && bytes[at + 1] == 0x77) {
        out.push_back(at);
        at += 2 * ((static_cast<size_t>(bytes[at + 2] & 7u) << 8 | bytes[at + 3]) + 1);
    }
    out.push_back(at);
    return out;
}

// The audio frames a conversion can take from the start of an E-AC-3
// stream of one substream: its whole syncframes, but for the last when a
// syncframe cut short follows it (a frame ends where the next begins, and
// the next is not there whole).
size_t takeable_frames(const std::vector<uint8_t>& bytes) {
    const std::vector<size_t> starts = syncframe_starts(bytes);
    const size_t whole = starts.back() <= bytes.size() ? starts.size() - 1 : starts.size() - 2;
    const size_t end = starts[whole];
    return end == bytes.size() || whole == 0 ? whole : whole - 1;
}

// An MPEG-TS file cut inside a PES packet of its audio (PID 0x100) near
// its middle: three TS packets and 100 bytes after the packet that starts
// it, so that ffmpeg sees the PES end early.
std::vector<uint8_t> cut_inside_a_pes_packet(const std::vector<uint8_t>& ts) {
    std::vector<size_t> pes_starts;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const bool unit_start = (ts[at + 1] & 0x40) != 0;
        const unsigned pid = static_cast<unsigned>(ts[at + 1] & 0x1F) << 8 | ts[at + 2];
        if (ts[at] == 0x47 && unit_start && pid == 0x100) pes_starts.push_back(at);
    }
    if (pes_starts.size() < 4) kyr::test::fixture_failed("the MPEG-TS fixture holds too few PES packets");
    const size_t cut = pes_starts[pes_starts.size() / 2] + 3 * 188 + 100;
    return std::vector<uint8_t>(ts.begin(), ts.begin() + static_cast<std::ptrdiff_t>(cut));
}

// The first half of a file.
std::vector<uint8_t> first_half(const std::vector<uint8_t>& bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
}

// A 4-second programme, its MP4 container, broken copies of its stream
// and containers of other formats, made once for the program.
class CliInputFaults : public kyr::test::CliTest<CliInputFaults> {
protected:
    CliInputFaults() : CliTest({"tmp", "out"}, "out/master.wav") {}

    static void SetUpTestSuite() {
        make_shared_folder();
        const std::string gen = shared_->path().string();
        kyr::test::make_programme(gen, "p", "--seconds 4 --container mp4");
        const std::vector<uint8_t> bytes = kyr::test::read_file(gen + "/p.ec3");
        const std::vector<size_t> starts = syncframe_starts(bytes);
        ASSERT_EQ(starts.back(), bytes.size()) << "the generated stream is whole syncframes";
        ASSERT_GT(starts.size(), 100u);

        // 1 MiB of noise (beginning with no sync word) between syncframes 60
        // and 61.
        noise_at_ = starts[61];
        std::vector<uint8_t> noisy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(noise_at_));
        std::mt19937 random(7);
        for (size_t i = 0; i < (size_t{1} << 20); ++i) noisy.push_back(static_cast<uint8_t>(random()));
        noisy[noise_at_] = 0;
        noisy.insert(noisy.end(), bytes.begin() + static_cast<std::ptrdiff_t>(noise_at_), bytes.end());
        kyr::test::write_file(gen + "/noise.ec3", noisy);

        // Cut 100 bytes before the end of the last syncframe.
        last_at_ = starts[starts.size() - 2];
        last_size_ = bytes.size() - last_at_;
        kyr::test::write_file(gen + "/cut.ec3",
                              std::vector<uint8_t>(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(100)));

        // An elementary stream that does not begin with a syncframe.
        kyr::test::write_file(gen + "/junk.ec3", std::vector<uint8_t>(4096, 0x55));

        // E-AC-3 at 44.1 and 32 kHz, the first also in an MP4 container,
        // and the programme with syncframe 40 coded at 32 kHz: fscod, the
        // top two bits of byte 4, set to 2 (the reader checks no CRC).
        for (const char* rate : {"44100", "32000"}) {
            kyr::test::ffmpeg_fixture(
                std::string("-f lavfi -i sine=frequency=440:sample_rate=") + rate + ":duration=3 -c:a eac3 -f eac3",
                gen + "/" + rate + ".ec3");
        }
        kyr::test::ffmpeg_fixture("-i " + kyr::test::quoted(gen + "/44100.ec3") + " -c:a copy", gen + "/44100.mp4");
        slow_at_ = starts[40];
        std::vector<uint8_t> slow = bytes;
        slow[slow_at_ + 4] = static_cast<uint8_t>((slow[slow_at_ + 4] & 0x3Fu) | 0x80u);
        kyr::test::write_file(gen + "/slow.ec3", slow);

        // Containers whose first audio track is AAC, PCM or MP2.
        for (const auto& [name, codec] : std::vector<std::pair<std::string, std::string>>{
                 {"aac.mp4", "-c:a aac"}, {"pcm.wav", "-c:a pcm_s16le"}, {"mp2.mka", "-c:a mp2"}}) {
            kyr::test::ffmpeg_fixture("-f lavfi -i sine=frequency=440:duration=2 " + codec, gen + "/" + name);
        }
        // A container without audio.
        kyr::test::ffmpeg_fixture("-f lavfi -i testsrc=duration=1:size=64x64 -c:v mpeg4", gen + "/video.mp4");
        // A container of an AAC and an MP2 track.
        kyr::test::ffmpeg_fixture(
            "-f lavfi -i sine=duration=2 -f lavfi -i sine=duration=2 -map 0 -map 1 -c:a:0 aac -c:a:1 mp2",
            gen + "/aac_mp2.mka");
        make_containers(gen);
    }

    // The programme in other containers, whole and cut, with the lengths
    // the cut ones hold.
    static void make_containers(const std::string& gen) {
        const std::string ec3 = kyr::test::quoted(gen + "/p.ec3");
        const auto copy = [&](const std::string& options, const std::string& name) {
            kyr::test::ffmpeg_fixture(options + " -c copy", gen + "/" + name);
        };
        copy("-i " + ec3, "p.mkv");
        copy("-i " + ec3, "p.ts");
        copy("-i " + ec3 + " -movflags +faststart", "fast.mp4");
        copy("-itsoffset 1 -i " + ec3, "delayed.mkv");
        // An AAC track first, the programme second; a video longer than
        // the programme beside it.
        kyr::test::ffmpeg_fixture("-f lavfi -i sine=duration=4 -i " + ec3 + " -map 0:a -map 1:a -c:a:0 aac -c:a:1 copy",
                                  gen + "/two.mp4");
        kyr::test::ffmpeg_fixture(
            "-f lavfi -i testsrc=duration=6:size=64x64:rate=5 -i " + ec3 + " -map 0:v -map 1:a -c:v mpeg4 -c:a copy",
            gen + "/video_longer.mp4");

        // Cut: Matroska and an MP4 whose index comes first in their middle,
        // MPEG-TS inside a packet; an MP4 whose index comes last before it.
        kyr::test::write_file(gen + "/cut.mkv", first_half(kyr::test::read_file(gen + "/p.mkv")));
        kyr::test::write_file(gen + "/cut.mp4", first_half(kyr::test::read_file(gen + "/fast.mp4")));
        kyr::test::write_file(gen + "/cut.ts", cut_inside_a_pes_packet(kyr::test::read_file(gen + "/p.ts")));
        kyr::test::write_file(gen + "/no_index.mp4", first_half(kyr::test::read_file(gen + "/p.mp4")));
        // Matroska whole, but the sync word of the programme's syncframe 60
        // zeroed inside it.
        const std::vector<uint8_t> stream = kyr::test::read_file(gen + "/p.ec3");
        const std::vector<size_t> starts = syncframe_starts(stream);
        broken_at_ = starts[60];
        std::vector<uint8_t> mkv = kyr::test::read_file(gen + "/p.mkv");
        const auto frame = std::search(mkv.begin(), mkv.end(), stream.begin() + static_cast<std::ptrdiff_t>(starts[60]),
                                       stream.begin() + static_cast<std::ptrdiff_t>(starts[61]));
        if (frame == mkv.end()) kyr::test::fixture_failed("syncframe 60 is not in the Matroska file whole");
        frame[0] = 0;
        frame[1] = 0;
        kyr::test::write_file(gen + "/broken.mkv", mkv);
        // A text file named .m4a.
        const std::string text = "not a container at all\n";
        kyr::test::write_file(gen + "/text.m4a", std::vector<uint8_t>(text.begin(), text.end()));

        // What ffmpeg itself copies out of each cut container.
        for (const std::string name : {"cut.mkv", "cut.mp4", "cut.ts"}) {
            const std::string out = gen + "/" + name + ".eac3";
            kyr::test::run_command("ffmpeg -nostdin -v quiet -y -i " + kyr::test::quoted(gen + "/" + name) +
                                   " -map 0:a:0 -c copy -f eac3 " + kyr::test::quoted(out));
            held_frames_[name] = takeable_frames(kyr::test::read_file(out));
        }
        programme_frames_ = takeable_frames(kyr::test::read_file(gen + "/p.ec3"));
    }

    void SetUp() override {
        CliTest::SetUp();
        // A stand-in ffmpeg that notes each start, then runs ffmpeg.
        ffmpeg_ =
            kyr::test::write_ffmpeg_script((root_ / "ffmpeg-wrapper").string(), pids_file(), "exec ffmpeg \"$@\"");
    }

    std::string pids_file() const { return (root_ / "ffmpeg.pids").string(); }
    size_t ffmpeg_starts() const { return pids_in(pids_file()).size(); }

    Ran run(std::vector<std::string> args, const fs::path& tmpdir) {
        args.insert(args.begin(), KYR_CLI_PROGRAM);
        for (const char* a : {"-o", "", "--ffmpeg", "", "--quiet"}) args.emplace_back(a);
        args[args.size() - 4] = output_;
        args[args.size() - 2] = ffmpeg_;
        return run_to_end(std::move(args), 120, tmpdir.string());
    }

    // No product, nothing unfinished beside it (only the report), nothing
    // in the temporary folder.
    void expect_nothing_left(const fs::path& tmpdir, const std::set<std::string>& allowed = {}) {
        EXPECT_FALSE(fs::exists(output_));
        for (const std::string& name : names_in(out_dir_)) EXPECT_EQ(name, "master.wav.report.json");
        EXPECT_EQ(names_in(tmpdir), allowed);
        fs::remove(output_ + ".report.json");
    }

    // `input` with --duration 1, which ends before its fault: the task
    // reads no further than the frames it converts, and succeeds, with and
    // without --metadata-only.
    void expect_one_second_converts(const std::string& input) {
        for (const bool metadata_only : {true, false}) {
            SCOPED_TRACE(metadata_only ? "--metadata-only" : "converted");
            std::vector<std::string> args{shared(input), "--duration", "1"};
            if (metadata_only) args.emplace_back("--metadata-only");
            const Ran ran = run(args, tmp_);
            EXPECT_EQ(ran.status, 0) << ran.err;
            EXPECT_NE(ran.out.find("\nresult: ok\n"), std::string::npos) << ran.out;
            EXPECT_EQ(fs::exists(output_), !metadata_only);
            EXPECT_EQ(names_in(tmp_), std::set<std::string>{});
            fs::remove(output_);
            fs::remove(output_ + ".report.json");
        }
    }

    // Seconds of `frames` audio frames of 32 ms, as messages show them.
    static std::string seconds(size_t frames) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", static_cast<double>(frames) * 0.032);
        return text;
    }

    static std::map<std::string, size_t> held_frames_;
    static size_t programme_frames_;
    static size_t broken_at_;
    static size_t noise_at_;
    static size_t last_at_;
    static size_t last_size_;
    static size_t slow_at_;
    std::string ffmpeg_;
};
std::map<std::string, size_t> CliInputFaults::held_frames_;
size_t CliInputFaults::programme_frames_ = 0;
size_t CliInputFaults::broken_at_ = 0;
size_t CliInputFaults::noise_at_ = 0;
size_t CliInputFaults::last_at_ = 0;
size_t CliInputFaults::last_size_ = 0;
size_t CliInputFaults::slow_at_ = 0;

// A stream that stops being E-AC-3, ends inside its last syncframe, or
// never begins: the count of audio frames says so with the byte where the
// stream breaks, for a metadata-only task as for a conversion, before
// ffmpeg decodes anything.
TEST_F(CliInputFaults, BrokenStreamNamesTheByteWhereItBreaks) {
    struct Case {
        std::string input;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"noise.ec3", "KYR_ERR_EAC3_SYNCFRAME",
         "eac3_transport: invalid syncframe header (silent resynchronisation is not allowed) at byte " +
             std::to_string(noise_at_)},
        {"cut.ec3", "KYR_ERR_BITSTREAM_TRUNCATED",
         "eac3_transport: last syncframe extends past end of input (declared " + std::to_string(last_size_) +
             " bytes, remaining " + std::to_string(last_size_ - 100) + ") at byte " + std::to_string(last_at_)},
        {"junk.ec3", "KYR_ERR_INPUT_FORMAT",
         "input: no E-AC-3 frames found: invalid syncframe header (silent resynchronisation is not allowed) at "
         "byte 0"},
    };
    for (const Case& c : cases) {
        for (const bool metadata_only : {true, false}) {
            SCOPED_TRACE(c.input + (metadata_only ? " --metadata-only" : " converted"));
            fs::remove(pids_file());
            std::vector<std::string> args{shared(c.input)};
            if (metadata_only) args.emplace_back("--metadata-only");
            const Ran ran = run(args, tmp_);
            expect_failure(ran, c.code, c.message);
            EXPECT_EQ(ffmpeg_starts(), 0u) << "ffmpeg decoded a stream known to be broken";
            expect_nothing_left(tmp_);
        }
    }
}

// A syncframe coded at another rate than 48 kHz, the first or one in the
// middle, in an elementary stream or a container: refused with the rate
// and the byte where that syncframe starts, for a metadata-only task as for
// a conversion, before ffmpeg decodes anything (it runs only to extract).
TEST_F(CliInputFaults, SampleRateOtherThan48kHzIsRefused) {
    struct Case {
        std::string input;
        std::string message;
        size_t ffmpeg_starts;
    };
    const std::string only = " (only 48 kHz is read) at byte ";
    const std::vector<Case> cases = {
        {"44100.ec3", "eac3_transport: syncframe coded at 44.1 kHz" + only + "0", 0},
        {"32000.ec3", "eac3_transport: syncframe coded at 32 kHz" + only + "0", 0},
        {"44100.mp4", "eac3_transport: syncframe coded at 44.1 kHz" + only + "0", 1},
        {"slow.ec3", "eac3_transport: syncframe coded at 32 kHz" + only + std::to_string(slow_at_), 0},
    };
    for (const Case& c : cases) {
        for (const bool metadata_only : {true, false}) {
            SCOPED_TRACE(c.input + (metadata_only ? " --metadata-only" : " converted"));
            fs::remove(pids_file());
            std::vector<std::string> args{shared(c.input)};
            if (metadata_only) args.emplace_back("--metadata-only");
            const Ran ran = run(args, tmp_);
            expect_failure(ran, "KYR_ERR_INPUT_FORMAT", c.message);
            EXPECT_EQ(ffmpeg_starts(), c.ffmpeg_starts);
            expect_nothing_left(tmp_);
        }
    }
}

// --duration ending before the break: the task reads no further than the
// frames it converts, and succeeds.
TEST_F(CliInputFaults, DurationBeforeTheBreakConverts) {
    expect_one_second_converts("noise.ec3");
}

// --duration ending right at the break still reads it: an audio frame's
// metadata is complete only where the next syncframe begins, so the
// syncframe after the last frame taken is read (noise follows syncframe 60:
// 61 frames fail, 60 frames read syncframe 60 and stop there).
TEST_F(CliInputFaults, DurationReadsOneSyncframePastTheLimit) {
    const std::string broken =
        "eac3_transport: invalid syncframe header (silent resynchronisation is not allowed) "
        "at byte " +
        std::to_string(noise_at_);
    for (const bool metadata_only : {true, false}) {
        for (const auto& [duration, fails] :
             std::vector<std::pair<std::string, bool>>{{"1.95", true}, {"1.9", false}}) {
            SCOPED_TRACE(duration + (metadata_only ? " --metadata-only" : " converted"));
            fs::remove(pids_file());
            std::vector<std::string> args{shared("noise.ec3"), "--duration", duration};
            if (metadata_only) args.emplace_back("--metadata-only");
            const Ran ran = run(args, tmp_);
            if (fails) {
                expect_failure(ran, "KYR_ERR_EAC3_SYNCFRAME", broken);
                EXPECT_EQ(ffmpeg_starts(), 0u);
                expect_nothing_left(tmp_);
                continue;
            }
            EXPECT_EQ(ran.status, 0) << ran.err;
            EXPECT_NE(ran.out.find("\n  frames        : 60 (1.92 s)\n"), std::string::npos) << ran.out;
            EXPECT_EQ(fs::exists(output_), !metadata_only);
            fs::remove(output_);
            fs::remove(output_ + ".report.json");
        }
    }
}

// A container whose audio tracks are all in other formats, or that holds
// no audio: one line that says what its tracks are, found before the core
// decode (ffmpeg runs only to extract).
TEST_F(CliInputFaults, ContainerWithoutEac3SaysSoInOneLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {{"aac.mp4", "its audio track is AAC"},
                                                                    {"pcm.wav", "its audio track is PCM_S16LE"},
                                                                    {"mp2.mka", "its audio track is MP2"},
                                                                    {"aac_mp2.mka", "its audio tracks are AAC, MP2"},
                                                                    {"video.mp4", "it holds no audio track"}};
    for (const auto& [name, why] : cases) {
        SCOPED_TRACE(name);
        fs::remove(pids_file());
        const Ran ran = run({shared(name)}, tmp_);
        expect_failure(ran, "KYR_ERR_INPUT_FORMAT",
                       "input: no E-AC-3 or AC-3 audio track in " + shared(name) + ": " + why);
        EXPECT_EQ(ffmpeg_starts(), 1u);
        expect_nothing_left(tmp_);
    }
}

// A container cut in its middle, whose stream is shorter than the
// container declares or which ffmpeg reports cut: one error that names
// both lengths (or ffmpeg's words), for a metadata-only task as for a
// conversion, before anything is decoded or written.
TEST_F(CliInputFaults, CutContainerFailsBeforeAnythingIsDecoded) {
    struct Case {
        std::string input;
        std::string starts;  // the message, after "input: <path> "
        std::string ends;
    };
    const std::string declared = "its container declares " + seconds(programme_frames_) + " s, ";
    // The whole frames' length to the millisecond (exact), and the frames.
    const auto holds = [&](const std::string& name) {
        const size_t frames = held_frames_[name];
        char text[96];
        std::snprintf(text, sizeof text, "%zu.%03zu s (%zu whole frames of 0.032 s, rounded down)", frames * 32 / 1000,
                      frames * 32 % 1000, frames);
        return "its E-AC-3 stream holds " + std::string(text);
    };
    const std::vector<Case> cases = {
        {"cut.mkv", "is cut: " + declared + holds("cut.mkv") + " (ffmpeg: File ended prematurely)", ""},
        {"cut.mp4", "is cut: " + declared + holds("cut.mp4") + " (ffmpeg: ", ")"},
        // MPEG-TS declares no more than it holds: ffmpeg's report tells.
        {"cut.ts", "is cut or damaged: ffmpeg reports \"", "\"; " + holds("cut.ts")},
    };
    for (const Case& c : cases) {
        ASSERT_GT(held_frames_[c.input], 10u) << c.input;
        ASSERT_LT(held_frames_[c.input] + 10, programme_frames_) << c.input;
        for (const bool metadata_only : {true, false}) {
            SCOPED_TRACE(c.input + (metadata_only ? " --metadata-only" : " converted"));
            fs::remove(pids_file());
            std::vector<std::string> args{shared(c.input)};
            if (metadata_only) args.emplace_back("--metadata-only");
            const Ran ran = run(args, tmp_);
            const std::string start = "kyr_cli: error: input: " + shared(c.input) + " ";
            const size_t line = ran.err.find(start);
            ASSERT_NE(line, std::string::npos) << ran.err;
            std::string message = ran.err.substr(line + std::string("kyr_cli: error: ").size());
            message.pop_back();  // its newline
            const std::string words = message.substr(start.size() - std::string("kyr_cli: error: ").size());
            EXPECT_EQ(words.rfind(c.starts, 0), 0u) << words;
            EXPECT_TRUE(words.size() >= c.starts.size() + c.ends.size() &&
                        words.compare(words.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
                << words;
            expect_failure(ran, "KYR_ERR_INPUT_FORMAT", message);
            EXPECT_EQ(ffmpeg_starts(), 1u) << "ffmpeg decoded a stream known to be cut";
            expect_nothing_left(tmp_);
        }
    }
}

// A whole container whose stream stops being syncframes in its middle is
// not taken for a cut one: the error says where the stream breaks.
TEST_F(CliInputFaults, ContainerWhoseStreamBreaksSaysWhere) {
    const Ran ran = run({shared("broken.mkv"), "--metadata-only"}, tmp_);
    expect_failure(ran, "KYR_ERR_EAC3_SYNCFRAME",
                   "eac3_transport: invalid syncframe header (silent resynchronisation is not allowed) at byte " +
                       std::to_string(broken_at_));
    expect_nothing_left(tmp_);
}

// --duration ending before the cut: the frames the task converts are all
// there, and it succeeds; ending after the cut, it fails as without it.
TEST_F(CliInputFaults, DurationBeforeTheCutConverts) {
    expect_one_second_converts("cut.mkv");
    for (const bool metadata_only : {true, false}) {
        SCOPED_TRACE(metadata_only ? "--metadata-only, past the cut" : "converted, past the cut");
        std::vector<std::string> args{shared("cut.mkv"), "--duration", seconds(programme_frames_ - 10)};
        if (metadata_only) args.emplace_back("--metadata-only");
        const Ran ran = run(args, tmp_);
        EXPECT_EQ(ran.status, 1) << ran.err;
        EXPECT_NE(ran.err.find(" is cut: its container declares "), std::string::npos) << ran.err;
        expect_nothing_left(tmp_);
    }
}

// A container ffmpeg cannot read (a text file named .m4a, an MP4 cut
// before its index): one line that says so, and that it may be cut or
// damaged, with ffmpeg's reason in its own words, without its addresses or
// the file name it was given.
TEST_F(CliInputFaults, UnreadableContainerInOneLine) {
    for (const std::string name : {"text.m4a", "no_index.mp4"}) {
        SCOPED_TRACE(name);
        fs::remove(pids_file());
        const Ran ran = run({shared(name)}, tmp_);
        expect_failure(ran, "KYR_ERR_INPUT_FORMAT",
                       "input: ffmpeg could not extract E-AC-3: it cannot read the container " + shared(name) +
                           ", which may be cut or damaged: moov atom not found; Invalid data found when processing "
                           "input");
        EXPECT_EQ(ffmpeg_starts(), 1u);
        expect_nothing_left(tmp_);
    }
}

// Whole containers, also with an AAC track before the programme's, a video
// longer than it (the container's duration is the video's) or a start
// delayed by a second: the product is the stream's own, byte for byte.
TEST_F(CliInputFaults, WholeContainersConvertToTheStreamsProduct) {
    Ran ran = run({shared("p.ec3")}, tmp_);
    ASSERT_EQ(ran.status, 0) << ran.err;
    const std::vector<uint8_t> expected = kyr::test::read_file(output_);
    ASSERT_FALSE(expected.empty());
    for (const std::string name :
         {"p.mp4", "p.mkv", "p.ts", "fast.mp4", "two.mp4", "video_longer.mp4", "delayed.mkv"}) {
        SCOPED_TRACE(name);
        fs::remove(output_);
        ran = run({shared(name)}, tmp_);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        EXPECT_TRUE(kyr::test::read_file(output_) == expected);
        EXPECT_EQ(names_in(tmp_), std::set<std::string>{});
    }
}

// The temporary folder full while ffmpeg extracts the stream of a
// container (its log cannot be written there either): an I/O failure that
// names the file, the folder and the system's reason.
TEST_F(CliInputFaults, FullTemporaryFolderWhileExtracting) {
    std::string why;
    if (!kyr::test::ScratchMount::available(&why)) GTEST_SKIP() << why;
    kyr::test::ScratchMount full(root_ / "full", 256 * 1024);
    ASSERT_TRUE(full.ok()) << full.error();
    ASSERT_TRUE(full.fill());
    const Ran ran = run({shared("p.mp4")}, full.folder());
    EXPECT_EQ(ran.status, 1) << ran.err;
    const std::string start = "kyr_cli: error: input: ffmpeg could not write the extracted E-AC-3 stream to " +
                              full.folder().string() + "/kyr_task_";
    const size_t line = ran.err.find(start);
    ASSERT_NE(line, std::string::npos) << ran.err;
    const std::string rest = ran.err.substr(line + start.size());
    EXPECT_EQ(rest.substr(rest.find('/')), "/input.eac3: No space left on device\n") << ran.err;
    EXPECT_NE(ran.out.find("\nresult: KYR_ERR_IO\n"), std::string::npos) << ran.out;
    EXPECT_EQ(ffmpeg_starts(), 1u);
    expect_nothing_left(full.folder(), {"filler"});
}

// A read-only temporary folder: a container's work folder, or the log of
// the ffmpeg that would decode an elementary stream, cannot be made there;
// refused before anything starts (dry run or not), saying which, where and
// why, and no ffmpeg was started for it.
TEST_F(CliInputFaults, ReadOnlyTemporaryFolder) {
    std::string why;
    if (!kyr::test::ScratchMount::available(&why)) GTEST_SKIP() << why;
    kyr::test::ScratchMount ro(root_ / "ro", 1024 * 1024);
    ASSERT_TRUE(ro.ok()) << ro.error();
    ASSERT_TRUE(ro.set_read_only(true));
    const std::string folder = ro.folder().string();
    const std::string refused = "[error] TMPDIR: the temporary folder cannot be written: " + folder +
                                ": Read-only file system (" + folder + " is mounted read-only); ffmpeg's log ";
    struct Case {
        std::string input;
        std::string made;
    };
    const std::vector<Case> cases = {
        {"p.mp4", "and the work folder are made there"},
        {"p.ec3", "is made there"},
    };
    for (const Case& c : cases) {
        for (const bool dry : {false, true}) {
            SCOPED_TRACE(c.input + (dry ? " --dry-run" : ""));
            fs::remove(pids_file());
            std::vector<std::string> args{shared(c.input)};
            if (dry) args.emplace_back("--dry-run");
            const Ran ran = run(args, ro.folder());
            EXPECT_EQ(ran.status, 2) << ran.err;
            EXPECT_EQ(ran.err, refused + c.made +
                                   " (TMPDIR names another)\nkyr_cli: error: configuration rejected (1 issue(s))\n");
            EXPECT_EQ(ran.out, "");
            EXPECT_EQ(ffmpeg_starts(), 0u);
            expect_nothing_left(ro.folder());
        }
    }
}

// --work-dir naming a regular file: refused by validation before anything
// starts (no ffmpeg, no report), saying what it is; the file is left as it
// was.  A work folder that is missing under a folder is made when the task
// needs it, and removed afterwards with the folders made for it.
TEST_F(CliInputFaults, WorkDirThatIsAFile) {
    const std::string file = (root_ / "not-a-folder").string();
    kyr::test::write_file(file, {1, 2, 3});
    const Ran ran = run({shared("p.mp4"), "--work-dir", file}, tmp_);
    EXPECT_EQ(ran.status, 2) << ran.err;
    EXPECT_EQ(ran.err, "[error] work_dir: the work folder (work_dir) is a regular file: " + file +
                           "; it must be a folder (Not a directory)\nkyr_cli: error: configuration rejected (1 "
                           "issue(s))\n");
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(kyr::test::read_file(file), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(ffmpeg_starts(), 0u);
    EXPECT_EQ(names_in(out_dir_), std::set<std::string>{});
    expect_nothing_left(tmp_);

    const fs::path missing = root_ / "work" / "a";
    const Ran made = run({shared("p.mp4"), "--work-dir", missing.string()}, tmp_);
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_FALSE(fs::exists(root_ / "work"));
    EXPECT_GE(ffmpeg_starts(), 1u);  // the work folder held the extracted stream
}

}  // namespace
