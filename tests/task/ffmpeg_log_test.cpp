// ffmpeg's log at "-loglevel level+info", read line by line: logs captured
// from Debian's ffmpeg 5.1 copying the first audio track of containers
// (whole, cut, unreadable, of other formats), and hand-made odd lines that
// must be left out without a guess.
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

struct Stream {
    int index;
    std::string kind;
    std::string codec;
    bool operator==(const ContainerStream& s) const { return index == s.index && kind == s.kind && codec == s.codec; }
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
        {"cut Matroska", kCutMatroska, 20.0, 0.0, {{0, "Audio", "eac3"}}, 0, 0},
        {"AAC first", kAacFirst, 20.0, 0.0, {{0, "Audio", "aac"}, {1, "Audio", "eac3"}}, 0, 1},
        {"cut MPEG-TS", kCutTransportStream, 8.74, 1.4, {{0, "Audio", "eac3"}}, 0, 0},
        {"video only", kVideoOnly, 1.0, 0.0, {{0, "Video", "mpeg4"}}, -1, -1},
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

TEST(FfmpegLog, AudioCodecsInCapitals) {
    FfmpegLog log;
    EXPECT_EQ(audio_codecs_text(log), "");
    log.streams = {{0, "Video", "h264"}, {1, "Audio", "aac"}, {2, "Audio", ""}, {3, "Audio", "mp2"}};
    EXPECT_EQ(audio_codecs_text(log), "AAC, UNKNOWN, MP2");
    log.streams.assign(9, ContainerStream{0, "Audio", "pcm_s16le"});
    EXPECT_EQ(audio_codecs_text(log),
              "PCM_S16LE, PCM_S16LE, PCM_S16LE, PCM_S16LE, PCM_S16LE, PCM_S16LE, PCM_S16LE, PCM_S16LE, ...");
}

}  // namespace
}  // namespace kyr::task
