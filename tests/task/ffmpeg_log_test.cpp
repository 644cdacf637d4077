// ffmpeg's log at "-loglevel level+info", read line by line: logs captured
// from Debian's ffmpeg 5.1 copying the first audio track of containers
// (whole, cut, unreadable, of other formats, logged in colour), and
// hand-made odd lines that must be left out without a guess.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "task/ffmpeg_log.h"

namespace kyr::task {
namespace {

constexpr const char* kInput = "file:/tmp/h5c/in.mkv";
constexpr const char* kOutput = "file:/tmp/h5c/kyr_task_1/input.eac3";

// A Matroska file cut at 800,000 bytes.
constexpr const char* kCutMatroska = R"([info] Input #0, matroska,webm, from 'file:/tmp/h5c/in.mkv':
[info]   Metadata:
[info]     ENCODER         : Lavf59.27.100
[info]   Duration: 00:00:20.00, start: 0.000000, bitrate: 320 kb/s
[info]   Stream #0:0: Audio: eac3, 48000 Hz, 5.1(side), fltp, 660 kb/s
[info]     Metadata:
[info]       DURATION        : 00:00:20.000000000
[info] Output #0, eac3, to 'file:/tmp/h5c/kyr_task_1/input.eac3':
[info]   Metadata:
[info]     encoder         : Lavf59.27.100
[info]   Stream #0:0: Audio: eac3, 48000 Hz, 5.1(side), fltp, 660 kb/s
[info]     Metadata:
[info]       DURATION        : 00:00:20.000000000
[info] Stream mapping:
[info]   Stream #0:0 -> #0:0 (copy)
[matroska,webm @ 0x557a6bd8d980] [error] File ended prematurely
[info] size=     777kB time=00:00:09.60 bitrate= 662.7kbits/s speed= 450x    
[info] video:0kB audio:777kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: 0.000000%
)";

// An MP4 file whose first audio track is AAC and whose second is E-AC-3.
constexpr const char* kAacFirst = R"([info] Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'file:/tmp/h5c/in.mkv':
[info]   Metadata:
[info]     major_brand     : isom
[info]     minor_version   : 512
[info]     compatible_brands: isomdby1iso2mp41
[info]     encoder         : Lavf59.27.100
[info]   Duration: 00:00:20.00, start: 0.000000, bitrate: 736 kb/s
[info]   Stream #0:0[0x1](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono, fltp, 69 kb/s (default)
[info]     Metadata:
[info]       handler_name    : SoundHandler
[info]       vendor_id       : [0][0][0][0]
[info]   Stream #0:1[0x2](und): Audio: eac3 (ec-3 / 0x332D6365), 48000 Hz, 5.1(side), fltp, 660 kb/s
[info]     Metadata:
[info]       handler_name    : SoundHandler
[info]       vendor_id       : [0][0][0][0]
[info]     Side data:
[info]       audio service type: main
[info] Output #0, eac3, to 'file:/tmp/h5c/kyr_task_1/input.eac3':
[info]   Stream #0:0(und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono, fltp, 69 kb/s (default)
[info] Stream mapping:
[info]   Stream #0:0 -> #0:0 (copy)
)";

// An MPEG-TS file cut inside a packet: its streams are listed under a
// programme, and the same warnings come twice.
constexpr const char* kCutTransportStream = R"([mpegts @ 0x556fbd06a8c0] [warning] PES packet size mismatch
[mpegts @ 0x556fbd06a8c0] [warning] Packet corrupt (stream = 0, dts = 912240).
[info] Input #0, mpegts, from 'file:/tmp/h5c/in.mkv':
[info]   Duration: 00:00:08.74, start: 1.400000, bitrate: 732 kb/s
[info]   Program 1 
[info]     Metadata:
[info]       service_name    : Service01
[info]       service_provider: FFmpeg
[info]   Stream #0:0[0x100]: Audio: eac3 (EAC3 / 0x33434145), 48000 Hz, 5.1(side), fltp, 660 kb/s
[info] Output #0, eac3, to 'file:/tmp/h5c/kyr_task_1/input.eac3':
[info] Stream mapping:
[info]   Stream #0:0 -> #0:0 (copy)
[mpegts @ 0x556fbd06a8c0] [warning] PES packet size mismatch
[mpegts @ 0x556fbd06a8c0] [warning] Packet corrupt (stream = 0, dts = 912240).
[warning] file:/tmp/h5c/in.mkv: corrupt input packet in stream 0
)";

// A video-only MP4: the map finds no audio (a fatal error of two lines,
// the second without a tag).
constexpr const char* kVideoOnly = R"([info] Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'file:/tmp/h5c/in.mkv':
[info]   Duration: 00:00:01.00, start: 0.000000, bitrate: 85 kb/s
[info]   Stream #0:0[0x1](und): Video: mpeg4 (Simple Profile) (mp4v / 0x7634706D), yuv420p, 64x64 [SAR 1:1 DAR 1:1], 77 kb/s, 25 fps, 25 tbr, 12800 tbn (default)
[info]     Metadata:
[info]       encoder         : Lavc59.37.100 mpeg4
[fatal] Stream map '0:a:0' matches no streams.
To ignore this, add a trailing '?' to the map.
)";

// A text file named .m4a.
constexpr const char* kText =
    R"([mov,mp4,m4a,3gp,3g2,mj2 @ 0x55a52d6db9c0] [warning] Format mov,mp4,m4a,3gp,3g2,mj2 detected only with low score of 1, misdetection possible!
[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55a52d6db9c0] [error] moov atom not found
[error] file:/tmp/h5c/in.mkv: Invalid data found when processing input
)";

// A Matroska file of a video and the programme cut in its middle, logged
// with AV_LOG_FORCE_COLOR=1: the colour codes stand around the context, the
// level tag and the words, and the reset that ends a line begins the next.
constexpr const char* kColouredCut =
    "[info] Input #0, matroska,webm, from 'file:/tmp/h5c/in.mkv':\n"
    "[info]   Duration: 00:00:20.00, start: 0.000000, bitrate: 344 kb/s\n"
    "[info]   Stream #0:0: Video: mpeg4 (Simple Profile), yuv420p(tv, progressive), 64x64 [SAR 1:1 DAR 1:1], 5 fps, "
    "5 tbr, 1k tbn\n"
    "[info]   Stream #0:1: Audio: eac3, 48000 Hz, 5.1(side), fltp, 660 kb/s\n"
    "[info] Output #0, eac3, to 'file:/tmp/h5c/kyr_task_1/input.eac3':\n"
    "[info] Stream mapping:\n"
    "[info]   Stream #0:1 -> #0:0 (copy)\n"
    "\x1b[0;35m[matroska,webm @ 0x55b6fea3b9c0] \x1b[0m\x1b[1;31m[error] \x1b[0m\x1b[1;31mFile ended prematurely\n"
    "\x1b[0m[info] size=     802kB time=00:00:09.92 bitrate= 662.6kbits/s speed=2.33e+03x    \n";

// An MP4 whose index comes last, cut inside it: the demuxer cannot tell
// the track's codec (its warning runs on in a line of advice), so the
// output cannot be set up (the muxer's error, then ffmpeg's own).
constexpr const char* kUndescribedTrack =
    R"([mov,mp4,m4a,3gp,3g2,mj2 @ 0x55994b1289c0] [warning] Could not find codec parameters for stream 0 (Audio: none, 0 channels): unknown codec
Consider increasing the value for the 'analyzeduration' (0) and 'probesize' (5000000) options
[info] Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'file:/tmp/h5c/in.mkv':
[info]   Duration: 00:00:20.00, bitrate: 660 kb/s
[info]   Stream #0:0[0x1](und): Audio: none, 0 channels (default)
[info]     Metadata:
[info]       handler_name    : SoundHandler
[eac3 @ 0x55994b12be40] [error] sample rate not set
[error] Could not write header for output file #0 (incorrect codec parameters ?): Invalid argument
[error] Error initializing output stream 0:0 -- 
[info] Stream mapping:
[info]   Stream #0:0 -> #0:0 (copy)
[error] 
)";

// The same MP4 cut elsewhere in its index: the track is described but
// holds no sample, and the copy ends with ffmpeg's advice about its own
// options.
constexpr const char* kNothingCopied = R"([info] Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'file:/tmp/h5c/in.mkv':
[info]   Duration: 00:00:20.00, bitrate: 660 kb/s
[info]   Stream #0:0[0x1](und): Audio: eac3 (ec-3 / 0x332D6365), 48000 Hz, 5.1(side), fltp (default)
[info] Output #0, eac3, to 'file:/tmp/h5c/kyr_task_1/input.eac3':
[info] Stream mapping:
[info]   Stream #0:0 -> #0:0 (copy)
[info] size=       0kB time=00:00:00.00 bitrate=N/A speed=   0x    
[warning] Output file is empty, nothing was encoded (check -ss / -t / -frames parameters if used)
)";

// An MP4 whose index comes first, cut 300 bytes in: its track is data of
// no codec, and the map finds no audio.
constexpr const char* kCutBeforeTheHandler =
    R"([mov,mp4,m4a,3gp,3g2,mj2 @ 0x5583565449c0] [error] Invalid mdhd time scale 0, defaulting to 1
[info] Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'file:/tmp/h5c/in.mkv':
[info]   Duration: 00:00:20.00, bitrate: 0 kb/s
[info]   Stream #0:0[0x1](eng): Data: none (default)
[fatal] Stream map '0:a:0' matches no streams.
To ignore this, add a trailing '?' to the map.
)";

struct Stream {
    int index;
    std::string kind;
    std::string codec;
    int64_t id;  // "[0x100]" after the stream's number
    bool operator==(const ContainerStream& s) const {
        return index == s.index && kind == s.kind && codec == s.codec && id == s.id;
    }
};

TEST(FfmpegLog, ReadsTheInputDumpOfRealRuns) {
    struct Case {
        const char* name;
        const char* text;
        double declared;
        double start;
        std::vector<Stream> streams;
        int first_audio;
        int first_eac3;
    };
    const Case cases[] = {
        {"cut Matroska", kCutMatroska, 20.0, 0.0, {{0, "Audio", "eac3", -1}}, 0, 0},
        {"AAC first", kAacFirst, 20.0, 0.0, {{0, "Audio", "aac", 1}, {1, "Audio", "eac3", 2}}, 0, 1},
        {"cut MPEG-TS", kCutTransportStream, 8.74, 1.4, {{0, "Audio", "eac3", 0x100}}, 0, 0},
        {"video only", kVideoOnly, 1.0, 0.0, {{0, "Video", "mpeg4", 1}}, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FfmpegLog log = parse_ffmpeg_log(c.text, kInput, kOutput);
        EXPECT_TRUE(log.dump_seen);
        EXPECT_DOUBLE_EQ(log.declared_seconds, c.declared);
        EXPECT_DOUBLE_EQ(log.start_seconds, c.start);
        ASSERT_EQ(log.streams.size(), c.streams.size());
        for (size_t i = 0; i < c.streams.size(); ++i) EXPECT_TRUE(c.streams[i] == log.streams[i]) << i;
        const ContainerStream* audio = first_audio_stream(log);
        const ContainerStream* eac3 = first_eac3_stream(log);
        EXPECT_EQ(audio == nullptr ? -1 : audio->index, c.first_audio);
        EXPECT_EQ(eac3 == nullptr ? -1 : eac3->index, c.first_eac3);
        EXPECT_FALSE(log.input_unreadable);
    }
}

// Errors and warnings in ffmpeg's words, each once, without tags,
// addresses or the file names ffmpeg was given; the reports that say the
// input ends early or holds a broken packet.
TEST(FfmpegLog, ErrorsWarningsAndCutReports) {
    FfmpegLog log = parse_ffmpeg_log(kCutMatroska, kInput, kOutput);
    EXPECT_EQ(log.errors, std::vector<std::string>{"File ended prematurely"});
    EXPECT_TRUE(log.warnings.empty());
    EXPECT_EQ(log.cut_reports, std::vector<std::string>{"File ended prematurely"});

    log = parse_ffmpeg_log(kCutTransportStream, kInput, kOutput);
    const std::vector<std::string> ts{"PES packet size mismatch", "Packet corrupt (stream = 0, dts = 912240).",
                                      "corrupt input packet in stream 0"};
    EXPECT_TRUE(log.errors.empty());
    EXPECT_EQ(log.warnings, ts);
    EXPECT_EQ(log.cut_reports, ts);
    EXPECT_FALSE(log.input_unreadable) << "a warning naming the input is no failure to read it";
    EXPECT_EQ(one_line_reason(log),
              "PES packet size mismatch; Packet corrupt (stream = 0, dts = 912240).; corrupt "
              "input packet in stream 0");

    log = parse_ffmpeg_log(kText, kInput, kOutput);
    EXPECT_FALSE(log.dump_seen);
    EXPECT_TRUE(log.input_unreadable);
    EXPECT_EQ(log.errors,
              (std::vector<std::string>{"moov atom not found", "Invalid data found when processing input"}));
    EXPECT_TRUE(log.cut_reports.empty());
    EXPECT_EQ(one_line_reason(log), "moov atom not found; Invalid data found when processing input");

    log = parse_ffmpeg_log(kVideoOnly, kInput, kOutput);
    EXPECT_EQ(log.errors, (std::vector<std::string>{"Stream map '0:a:0' matches no streams.",
                                                    "To ignore this, add a trailing '?' to the map."}));

    // Lines that are not ffmpeg's (a stand-in's words) count as errors.
    log = parse_ffmpeg_log("boom", kInput, kOutput);
    EXPECT_EQ(one_line_reason(log), "boom");
    EXPECT_EQ(one_line_reason(parse_ffmpeg_log(kAacFirst, kInput, kOutput)), "");
}

TEST(FfmpegLog, OddLinesAreLeftOut) {
    struct Case {
        const char* name;
        std::string text;
        bool dump_seen;
        double declared;
        size_t streams;
    };
    const std::string head = "[info] Input #0, matroska,webm, from 'x':\n";
    const Case cases[] = {
        {"empty", "", false, -1.0, 0},
        {"no dump", "[info] Stream #0:0: Audio: eac3\n[info]   Duration: 00:00:20.00\n", false, -1.0, 0},
        {"duration N/A", head + "[info]   Duration: N/A, bitrate: N/A\n", true, -1.0, 0},
        {"minutes past 59", head + "[info]   Duration: 00:61:00.00, start: 0\n", true, -1.0, 0},
        {"no seconds", head + "[info]   Duration: 00:00:, start: 0\n", true, -1.0, 0},
        {"nine hour digits", head + "[info]   Duration: 123456789:00:01.50\n", true, 123456789.0 * 3600 + 1.5, 0},
        {"ten hour digits", head + "[info]   Duration: 1234567890:00:01.50\n", true, -1.0, 0},
        {"stream without index", head + "[info]   Stream #0:: Audio: eac3\n", true, -1.0, 0},
        {"stream without kind", head + "[info]   Stream #0:0[0x1]\n[info]   Stream #0:1: Audio\n", true, -1.0, 0},
        {"stream of another input", head + "[info]   Stream #1:0: Audio: eac3\n", true, -1.0, 0},
        {"second input", head + "[info] Input #1, wav, from 'y':\n[info]   Stream #0:0: Audio: aac\n", true, -1.0, 0},
        {"carriage returns", head + "[info]   Duration: 00:00:02.00\r[info]   Stream #0:3: Audio: ac3\r", true, 2.0, 1},
        {"untagged dump lines", "Input #0, matroska,webm, from 'x':\n  Stream #0:0: Audio: eac3\n", false, -1.0, 0},
        {"bracket without close", "[mpegts @ 0x1 [info] Input #0, x\n", false, -1.0, 0},
        {"unknown tag", "[notice] Input #0, x\n", false, -1.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FfmpegLog log = parse_ffmpeg_log(c.text, kInput, kOutput);
        EXPECT_EQ(log.dump_seen, c.dump_seen);
        EXPECT_DOUBLE_EQ(log.declared_seconds, c.declared);
        EXPECT_EQ(log.streams.size(), c.streams);
        EXPECT_DOUBLE_EQ(log.start_seconds, 0.0);
    }
    // The tail of a longer log: its first line lacks its beginning.
    const FfmpegLog tail = parse_ffmpeg_log("ut #0, matroska\n[error] moov atom not found\n", kInput, kOutput, true);
    EXPECT_EQ(tail.errors, std::vector<std::string>{"moov atom not found"});
    EXPECT_FALSE(tail.dump_seen);
    // A reason of many long lines is cut to 240 bytes and "...", on a
    // character boundary.
    std::string many;
    for (int i = 0; i < 40; ++i) many += "[error] " + std::to_string(i) + std::string(50, 'x') + "\xC3\xA9\n";
    const std::string reason = one_line_reason(parse_ffmpeg_log(many, kInput, kOutput));
    EXPECT_LE(reason.size(), 243u);
    EXPECT_GE(reason.size(), 240u);
    EXPECT_EQ(reason.substr(reason.size() - 3), "...");
    EXPECT_NE(static_cast<unsigned char>(reason[reason.size() - 4]), 0xC3u);
}

// ffmpeg's colours change nothing of what the log says: the codes are
// dropped, the tags and contexts found, the words kept without them.
TEST(FfmpegLog, ColourCodesAreDropped) {
    const FfmpegLog log = parse_ffmpeg_log(kColouredCut, kInput, kOutput);
    EXPECT_TRUE(log.dump_seen);
    EXPECT_EQ(log.input_format, "matroska,webm");
    ASSERT_EQ(log.streams.size(), 2u);
    EXPECT_EQ(log.streams[1].codec, "eac3");
    EXPECT_EQ(log.errors, std::vector<std::string>{"File ended prematurely"});
    EXPECT_EQ(log.cut_reports, std::vector<std::string>{"File ended prematurely"});
    EXPECT_EQ(log.input_errors, std::vector<std::string>{"File ended prematurely"});
    EXPECT_TRUE(log.warnings.empty());

    struct Case {
        const char* text;
        const char* plain;
    };
    const Case cases[] = {
        {"\x1b[0m", ""},
        {"a\x1b[38;5;196mb\x1b[48;5;0mc", "abc"},
        {"\x1b[?25lhidden cursor", "hidden cursor"},
        {"\x1b(Bcharset", "charset"},
        {"\x1b"
         "7saved",
         "saved"},
        {"cut short \x1b[1;3", "cut short "},
        {"lone \x1b", "lone "},
        {"\x1b[1;31m\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"no codes [error] x", "no codes [error] x"},
    };
    for (const Case& c : cases) EXPECT_EQ(without_escape_codes(c.text), c.plain) << c.text;
}

// Which words concern the input: its demuxer's (before the dump, anything
// that opens and probes it), and those naming it; not the muxer's or
// ffmpeg's own about the output, nor the advice a message runs on in.  A
// track ffmpeg cannot describe is marked.
TEST(FfmpegLog, WordsAboutTheInputAndTracksNotDescribed) {
    FfmpegLog log = parse_ffmpeg_log(kUndescribedTrack, kInput, kOutput);
    ASSERT_EQ(log.streams.size(), 1u);
    EXPECT_FALSE(log.streams[0].described);
    EXPECT_TRUE(log.input_errors.empty());
    EXPECT_EQ(log.input_warnings, std::vector<std::string>{"Could not find codec parameters for stream 0 (Audio: "
                                                           "none, 0 channels): unknown codec"});
    EXPECT_EQ(input_reason(log),
              "Could not find codec parameters for stream 0 (Audio: none, 0 channels): unknown codec");
    EXPECT_EQ(log.errors.front(), "sample rate not set");

    log = parse_ffmpeg_log(kNothingCopied, kInput, kOutput);
    ASSERT_EQ(log.streams.size(), 1u);
    EXPECT_TRUE(log.streams[0].described);
    EXPECT_EQ(input_reason(log), "");
    EXPECT_FALSE(log.warnings.empty());

    log = parse_ffmpeg_log(kCutBeforeTheHandler, kInput, kOutput);
    ASSERT_EQ(log.streams.size(), 1u);
    EXPECT_EQ(log.streams[0].kind, "Data");
    EXPECT_FALSE(log.streams[0].described);
    EXPECT_EQ(input_reason(log), "Invalid mdhd time scale 0, defaulting to 1");

    // The unreadable file's words name the input or come from its
    // demuxer; the MPEG-TS file's warnings come from its demuxer, and one
    // names the input.
    EXPECT_EQ(input_reason(parse_ffmpeg_log(kText, kInput, kOutput)),
              "moov atom not found; Invalid data found when processing input");
    EXPECT_EQ(parse_ffmpeg_log(kCutTransportStream, kInput, kOutput).input_warnings.size(), 3u);
    EXPECT_EQ(input_reason(parse_ffmpeg_log(kVideoOnly, kInput, kOutput)), "");

    // Tracks described, or not, by the words after their kind.
    struct Case {
        const char* line;
        bool described;
    };
    const Case cases[] = {
        {"Audio: eac3 (ec-3 / 0x332D6365), 48000 Hz, 5.1(side), fltp, 660 kb/s (default)", true},
        {"Audio: ac3, 48000 Hz, 5.1(side), fltp, 448 kb/s", true},
        {"Audio: none, 0 channels (default)", false},
        {"Audio: eac3, 0 channels", false},
        {"Audio: eac3 (default)", false},
        {"Video: mpeg4 (Simple Profile), yuv420p, 64x64", true},
        {"Video: none (default)", false},
        {"Data: none (default)", false},
        {"Data: none (tmcd / 0x64636D74)", true},
        {"Subtitle: subrip", true},
    };
    for (const Case& c : cases) {
        const std::string text = "[info] Input #0, mov, from 'x':\n[info]   Stream #0:0: " + std::string(c.line) + "\n";
        log = parse_ffmpeg_log(text, kInput, kOutput);
        ASSERT_EQ(log.streams.size(), 1u) << c.line;
        EXPECT_EQ(log.streams[0].described, c.described) << c.line;
    }
}

// The core decode logs at "-loglevel error", without tags: its lines are
// errors, joined on one line.
TEST(FfmpegLog, UntaggedLinesAreErrorsOnOneLine) {
    const FfmpegLog log = parse_ffmpeg_log(
        "Unrecognized option 'bogus_option'.\nError splitting the argument list: Option not found\n", "", "");
    EXPECT_EQ(one_line_reason(log),
              "Unrecognized option 'bogus_option'.; Error splitting the argument list: Option not found");
}

// ffmpeg's words, and the names it quotes as it quotes them, are kept as
// messages show a text from outside: the controls a terminal or a line
// reader acts on (C0, DEL, C1, the line and paragraph separators) and bytes
// that are no UTF-8 escaped, in every list; a reason is cut between
// escapes, never inside one.
TEST(FfmpegLog, WordsAreKeptEscaped) {
    const std::string log_text =
        "[error] g\x08h\x0Bi\x0Cj\x7Fk\xC2\x85l\xE2\x80\xA8m\xE2\x80\xA9n\\o\tp\xFFq\n"
        "[warning] File ended prematurely\xC2\x9Bt\n"
        "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x1] [error] file:/x/m\x01\x1Fn.m4a: Invalid data found\n";
    const FfmpegLog log = parse_ffmpeg_log(log_text, kInput, kOutput);
    const std::string first = "g\\x08h\\x0Bi\\x0Cj\\x7Fk\\xC2\\x85l\\xE2\\x80\\xA8m\\xE2\\x80\\xA9n\\\\o\\tp\\xFFq";
    const std::string named = "file:/x/m\\x01\\x1Fn.m4a: Invalid data found";
    const std::string cut = "File ended prematurely\\xC2\\x9Bt";
    EXPECT_EQ(log.errors, (std::vector<std::string>{first, named}));
    EXPECT_EQ(log.warnings, std::vector<std::string>{cut});
    EXPECT_EQ(log.cut_reports, std::vector<std::string>{cut});
    EXPECT_EQ(log.input_errors, std::vector<std::string>{named});
    EXPECT_EQ(one_line_reason(log), first + "; " + named);

    // 240 bytes hold "a" and 59 whole escapes of four bytes, not a part of
    // the 60th.
    std::string many = "[error] a";
    for (int i = 0; i < 100; ++i) many += '\x01';
    std::string kept = "a";
    for (int i = 0; i < 59; ++i) kept += "\\x01";
    EXPECT_EQ(one_line_reason(parse_ffmpeg_log(many, kInput, kOutput)), kept + "...");

    // The codecs the dump names, in capitals and escaped.
    FfmpegLog odd;
    odd.streams = {{0, "Audio", "g\x0Bh\xE2\x80\xA8"}};
    EXPECT_EQ(audio_codecs_text(odd), "G\\x0BH\\xE2\\x80\\xA8");
}

TEST(FfmpegLog, AudioCodecsInCapitals) {
    FfmpegLog log;
    EXPECT_EQ(audio_codecs_text(log), "");
    log.streams = {{0, "Video", "h264"}, {1, "Audio", "aac"}, {2, "Audio", ""}, {3, "Audio", "mp2"}};
    EXPECT_EQ(audio_codecs_text(log), "AAC, UNKNOWN, MP2");
    log.streams.assign(9, ContainerStream{0, "Audio", "pcm_s16le", true});
    EXPECT_EQ(audio_codecs_text(log),
              "PCM_S16LE, PCM_S16LE, PCM_S16LE, PCM_S16LE, PCM_S16LE, PCM_S16LE, PCM_S16LE, PCM_S16LE, ...");
}

}  // namespace
}  // namespace kyr::task
