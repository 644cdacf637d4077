// The timing of a track's packets as ffmpeg lists them beside a copy: its
// audio frames (a packet that repeats the timestamp before it is a part of
// one), and where the timestamps leave the frames' own clock of 32 ms a
// frame by half a frame or more, forward or back.  Listings are written
// here as ffmpeg 5.1's frame-hash muxer writes them; every figure is
// reckoned by hand from the timestamps.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "task/packet_timing.h"
#include "tools/test_support.h"

namespace kyr::task {
namespace {

const std::string kHead = "#format: frame checksums\n#version: 2\n#hash: adler32\n#software: Lavf59.27.100\n";

// A listing of track 0 in time base 1/`den`, a packet at each timestamp.
std::string listing(int den, const std::vector<std::string>& timestamps) {
    std::string text = kHead + "#tb 0: 1/" + std::to_string(den) +
                       "\n#media_type 0: audio\n#codec_id 0: eac3\n#stream#, dts,        pts, duration,     size, "
                       "hash\n";
    for (const std::string& t : timestamps) text += "0, " + t + ", " + t + ", 32, 2626, 46ec2dbb\n";
    return text;
}

struct Expected {
    uint64_t packets;
    uint64_t frames;
    std::vector<TimestampJump> jumps;
};

TEST(PacketTiming, FramesAndJumps) {
    struct Case {
        const char* name;
        std::string text;
        Expected expected;
    };
    const Case cases[] = {
        {"Matroska, milliseconds", listing(1000, {"3021", "3053", "3085", "3117"}), {4, 4, {}}},
        {"MPEG-TS, 90 kHz", listing(90000, {"126000", "128880", "131760"}), {3, 3, {}}},
        {"MP4, 48 kHz", listing(48000, {"0", "1536", "3072"}), {3, 3, {}}},
        // 96 ms would follow 64; 18846 lies 18.75 s later.
        {"a jump forward", listing(1000, {"0", "32", "64", "18846", "18878"}), {5, 5, {{3, 18.75}}}},
        // 0 after 1536 lies 3072 ticks (64 ms) before where it would be.
        {"a jump back", listing(48000, {"0", "1536", "0", "1536"}), {4, 4, {{2, -0.064}}}},
        // A millisecond's rounding either way is no jump; 16 ms is half a
        // frame.
        {"rounding", listing(1000, {"0", "33", "64", "96"}), {4, 4, {}}},
        {"half a frame", listing(1000, {"0", "32", "80"}), {3, 3, {{2, 0.016}}}},
        // A dependent substream's packet bears its frame's timestamp.
        {"parts of frames", listing(1000, {"0", "0", "32", "32", "64", "64"}), {6, 3, {}}},
        // Without a pts the dts counts; without either, the packet is a
        // frame where the one before ends.
        {"missing timestamps",
         listing(1000, {"0"}) + "0, 32, -9223372036854775808, 32, 2626, 1\n" +
             "0, -9223372036854775808, -9223372036854775808, 32, 2626, 1\n0, 96, 96, 32, 2626, 1\n0, 5000, 5000, 32, "
             "2626, 1\n",
         {5, 5, {{4, 4.872}}}},
        // Other tracks, side data, a second time base and what reads as no
        // packet change nothing.
        {"other lines",
         listing(1000, {"0", "32"}) + "1, 0, 0, 32, 1, 1\n#tb 0: 1/90000\n0, 64, 64, 32, 2626, 0x1, S=1, 8, 0x2\n" +
             "0, 96, 96\n0, x, 96, 32, 2626, 1\n0, 99999999999999999999, 96, 32, 2626, 1\nnonsense\n\n0, 96, 96, "
             "32, 2626, 1",
         {4, 4, {}}},
        {"no time base", "0, 0, 0, 32, 2626, 1\n0, 5000, 5000, 32, 2626, 1\n", {0, 0, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PacketTiming t = parse_packet_timing(c.text);
        EXPECT_EQ(t.packets, c.expected.packets);
        EXPECT_EQ(t.frames, c.expected.frames);
        ASSERT_EQ(t.jumps.size(), c.expected.jumps.size());
        EXPECT_EQ(t.jump_count, c.expected.jumps.size());
        double forward = 0.0;
        double back = 0.0;
        for (size_t i = 0; i < t.jumps.size(); ++i) {
            EXPECT_EQ(t.jumps[i].frame, c.expected.jumps[i].frame);
            EXPECT_NEAR(t.jumps[i].seconds, c.expected.jumps[i].seconds, 1e-9);
            (c.expected.jumps[i].seconds > 0 ? forward : back) += std::abs(c.expected.jumps[i].seconds);
        }
        EXPECT_NEAR(t.forward_seconds, forward, 1e-9);
        EXPECT_NEAR(t.back_seconds, back, 1e-9);
        // The same text in pieces of any size reads the same.
        for (const size_t piece : {size_t{1}, size_t{7}, size_t{100}}) {
            PacketTimingReader reader;
            for (size_t at = 0; at < c.text.size(); at += piece) reader.feed(c.text.substr(at, piece));
            const PacketTiming p = reader.finish();
            EXPECT_EQ(p.packets, t.packets);
            EXPECT_EQ(p.frames, t.frames);
            EXPECT_EQ(p.jump_count, t.jump_count);
        }
    }
}

// Jumps at or after the frames the task converts are not its own; the
// first few are described, all are counted; a line longer than a packet's
// is none.
TEST(PacketTiming, LimitsAndBounds) {
    std::vector<std::string> timestamps;
    for (int i = 0; i < 20; ++i) timestamps.push_back(std::to_string(i * 1032));  // a second apart, less a frame
    const PacketTiming all = parse_packet_timing(listing(1000, timestamps));
    EXPECT_EQ(all.jump_count, 19u);
    EXPECT_EQ(all.jumps.size(), kJumpsKept);
    EXPECT_NEAR(all.forward_seconds, 19.0, 1e-9);
    const PacketTiming limited = parse_packet_timing(listing(1000, timestamps), 5);
    EXPECT_EQ(limited.jump_count, 4u);  // frames 1 to 4
    EXPECT_EQ(limited.packets, 20u);
    EXPECT_EQ(limited.jumps.back().frame, 4u);

    const std::string long_line = "0, 64, 64, 32, 2626, 1" + std::string(2000, ' ') + "\n";
    EXPECT_EQ(parse_packet_timing(listing(1000, {"0", "32"}) + long_line).packets, 2u);
    EXPECT_FALSE(read_packet_timing("/nonexistent/packets.txt").listed);
}

TEST(PacketTiming, JumpText) {
    EXPECT_EQ(jump_text({312, 18.75}), "18.750 s forward at frame 312 (9.984 s in)");
    EXPECT_EQ(jump_text({2, -0.064}), "0.064 s back at frame 2 (0.064 s in)");
}

}  // namespace
}  // namespace kyr::task
