// The timing of a track's packets as ffmpeg lists them beside a copy, tied
// to the copy's audio frames by where each starts: a frame that starts
// where a packet starts has its timestamp, a part of a frame gives none;
// where the timestamps leave the frames' own clock of 32 ms a frame by half
// a frame or more, forward or back, counted against the last frame with a
// timestamp of its own, so that frames a muxer held at the timestamp
// before them (a back jump) are one jump of its real size.  Listings are
// written here as ffmpeg 5.1's frame-hash muxer writes them, and from
// fixtures made by ffmpeg; every figure is reckoned by hand from the
// timestamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "task/packet_timing.h"
#include "tools/test_support.h"

namespace kyr::task {
namespace {

const std::string kHead = "#format: frame checksums\n#version: 2\n#hash: adler32\n#software: Lavf59.27.100\n";

std::string header(const std::string& tb) {
    return kHead + "#tb 0: " + tb +
           "\n#media_type 0: audio\n#codec_id 0: eac3\n#stream#, dts,        pts, duration,     size, hash\n";
}

// A listing of track 0 in time base 1/`den`, a packet of `size` bytes at
// each timestamp.
std::string listing(int den, const std::vector<std::string>& timestamps, int size = 2626) {
    std::string text = header("1/" + std::to_string(den));
    for (const std::string& t : timestamps) text += "0, " + t + ", " + t + ", 32, " + std::to_string(size) + ", 1\n";
    return text;
}

// Frame 3 0.512 s (16 frames) back, at -416 ms: a muxer holds it and the
// next 15 at frame 2's 64 ms, until frame 19 passes it at 96 ms; then
// frame 20.  The first `count` frames' timestamps.
std::vector<std::string> held_for_16(size_t count) {
    std::vector<std::string> timestamps = {"0", "32", "64"};
    timestamps.resize(19, "64");
    timestamps.insert(timestamps.end(), {"96", "128"});
    timestamps.resize(count);
    return timestamps;
}

// Frames of 2626 bytes back to back: where each of `count` starts.
std::vector<uint64_t> frames(size_t count) {
    std::vector<uint64_t> starts;
    for (size_t i = 0; i < count; ++i) starts.push_back(2626 * i);
    return starts;
}

// The text handed over in pieces of `piece` bytes.
ListingText in_pieces(const std::string& text, size_t piece = SIZE_MAX) {
    size_t at = 0;
    return [&text, piece, at](std::string_view* out) mutable {
        if (at >= text.size()) return false;
        *out = std::string_view(text).substr(at, piece);
        at += out->size();
        return true;
    };
}

PacketTiming clocked(const std::string& text, const std::vector<uint64_t>& starts, uint64_t limit = 0,
                     size_t piece = SIZE_MAX, ClockWrap wrap = {}) {
    PacketListingReader packets(in_pieces(text, piece));
    FrameClock clock(&packets, limit, wrap);
    for (const uint64_t start : starts) clock.frame_starts(start);
    return clock.finish();
}

void expect_jumps(const PacketTiming& t, const std::vector<TimestampJump>& jumps) {
    ASSERT_EQ(t.jumps.size(), jumps.size());
    EXPECT_EQ(t.jump_count, jumps.size());
    double forward = 0.0;
    double back = 0.0;
    for (size_t i = 0; i < jumps.size(); ++i) {
        EXPECT_EQ(t.jumps[i].frame, jumps[i].frame);
        EXPECT_NEAR(t.jumps[i].seconds, jumps[i].seconds, 1e-9);
        EXPECT_EQ(t.jumps[i].at_least, jumps[i].at_least);
        (jumps[i].seconds > 0 ? forward : back) += std::abs(jumps[i].seconds);
    }
    EXPECT_NEAR(t.forward_seconds, forward, 1e-9);
    EXPECT_NEAR(t.back_seconds, back, 1e-9);
    const auto back_jumps =
        std::count_if(jumps.begin(), jumps.end(), [](const TimestampJump& j) { return j.seconds < 0; });
    EXPECT_EQ(t.back_jumps, static_cast<uint64_t>(back_jumps));
    EXPECT_EQ(t.back_at_least,
              std::any_of(jumps.begin(), jumps.end(), [](const TimestampJump& j) { return j.at_least; }));
    EXPECT_TRUE(t.frame_clock);
}

TEST(PacketTiming, FramesAndJumps) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<uint64_t> starts;  // of the copy's audio frames
        uint64_t limit;
        uint64_t timed_frames;
        std::vector<TimestampJump> jumps;
    };
    const Case cases[] = {
        {"Matroska, milliseconds", listing(1000, {"3021", "3053", "3085", "3117"}), frames(4), 0, 4, {}},
        {"MPEG-TS, 90 kHz", listing(90000, {"126000", "128880", "131760"}), frames(3), 0, 3, {}},
        {"MP4, 48 kHz", listing(48000, {"0", "1536", "3072"}), frames(3), 0, 3, {}},
        // 96 ms would follow 64; 18846 lies 18.75 s later.
        {"a jump forward", listing(1000, {"0", "32", "64", "18846", "18878"}), frames(5), 0, 5, {{3, 18.75}}},
        // 64 ms back at frame 3 (32, 64, 96 after 64), held by a muxer that
        // takes equal timestamps at the one before; the real one shows at
        // frame 5.
        {"a jump back, held",
         listing(1000, {"0", "32", "64", "64", "64", "96", "128"}),
         frames(7),
         0,
         7,
         {{3, -0.064}}},
        // The same held a tick apart by a muxer that needs them rising.
        {"a jump back, a tick apart",
         listing(90000, {"0", "2880", "5760", "5761", "5762", "8640"}),
         frames(6),
         0,
         6,
         {{3, -0.064}}},
        // A listing that goes back by itself is read the same way.
        {"a jump back, as it is", listing(48000, {"0", "1536", "0", "1536"}), frames(4), 0, 4, {{2, -0.064}}},
        // Frames 2 and 3 at frame 1's timestamp, frame 4 where it belongs:
        // no jump.
        {"frames sharing a timestamp", listing(1000, {"0", "32", "32", "32", "128"}), frames(5), 0, 5, {}},
        // The track ends inside the run: at least its two frames back, and
        // how much further the listing does not say.
        {"a run to the end", listing(1000, {"0", "32", "64", "64", "64"}), frames(5), 0, 5, {{3, -0.064, true}}},
        // A millisecond's rounding either way is no jump; 16 ms is half a
        // frame.
        {"rounding", listing(1000, {"0", "33", "64", "96"}), frames(4), 0, 4, {}},
        {"half a frame", listing(1000, {"0", "32", "80"}), frames(3), 0, 3, {{2, 0.016}}},
        // A frame's substreams in packets of their own (1000 and 1626
        // bytes): the second packet of each is a part of its frame.
        {"parts of frames",
         header("1/1000") + "0, 0, 0, 32, 1000, 1\n0, 0, 0, 32, 1626, 1\n0, 32, 32, 32, 1000, 1\n"
                            "0, 99, 99, 32, 1626, 1\n0, 64, 64, 32, 1000, 1\n0, 64, 64, 32, 1626, 1\n",
         frames(3),
         0,
         3,
         {}},
        // Two frames in each packet: the second has no timestamp of its
        // own, and the next packet's is two frames on.
        {"two frames a packet", listing(1000, {"0", "64", "128"}, 5252), frames(6), 0, 3, {}},
        // Without a pts the dts counts; without either, the frame has no
        // timestamp of its own.
        {"missing timestamps",
         listing(1000, {"0"}) + "0, 32, -9223372036854775808, 32, 2626, 1\n" +
             "0, -9223372036854775808, -9223372036854775808, 32, 2626, 1\n0, 96, 96, 32, 2626, 1\n0, 5000, 5000, 32, "
             "2626, 1\n",
         frames(5),
         0,
         4,
         {{4, 4.872}}},
        // Jumps at or after the frames the task converts are not its own;
        // a run held from before the limit is, however far it goes.
        {"a jump after the limit", listing(1000, {"0", "32", "64", "5000", "5032"}), frames(5), 3, 5, {}},
        {"a run from before the limit",
         listing(1000, {"0", "32", "32", "32", "32", "64"}),
         frames(6),
         3,
         6,
         {{2, -0.096}}},
        // A run that comes back to its clock past the limit, among the
        // frames read, is the jump of its real size at a frame converted;
        // one that goes on to the end of the frames read is a bound of its
        // frames before the limit (2 of its 16), or of all of them without
        // a limit.
        {"a run that comes back past the limit", listing(1000, held_for_16(21)), frames(21), 5, 21, {{3, -0.512}}},
        {"a run cut by the limit", listing(1000, held_for_16(19)), frames(19), 5, 19, {{3, -0.064, true}}},
        {"a run cut by the limit at its first frame",
         listing(1000, held_for_16(19)),
         frames(19),
         4,
         19,
         {{3, -0.032, true}}},
        {"a run to the end without a limit", listing(1000, held_for_16(10)), frames(10), 0, 10, {{3, -0.224, true}}},
        {"a run from the limit", listing(1000, held_for_16(19)), frames(19), 3, 19, {}},
        // Back 64 ms at frame 3 and back to the clock at frame 5, 4.968 s
        // forward at frame 7, then frames 8 and 9 held to the end: one bound
        // among three jumps, which the back total holds.
        {"several jumps, one a bound",
         listing(1000, {"0", "32", "64", "64", "64", "96", "128", "5128", "5128", "5128"}),
         frames(10),
         0,
         10,
         {{3, -0.064}, {7, 4.968}, {8, -0.064, true}}},
        {"several jumps, one a bound cut by the limit",
         listing(1000, {"0", "32", "64", "64", "64", "96", "128", "5128", "5128", "5128"}),
         frames(10),
         9,
         10,
         {{3, -0.064}, {7, 4.968}, {8, -0.032, true}}},
        // Other tracks, side data, a second time base and what reads as no
        // packet change nothing.
        {"other lines",
         listing(1000, {"0", "32"}) + "1, 0, 0, 32, 1, 1\n#tb 0: 1/90000\n0, 64, 64, 32, 2626, 0x1, S=1, 8, 0x2\n" +
             "0, 96, 96\n0, x, 96, 32, 2626, 1\n0, 99999999999999999999, 96, 32, 2626, 1\nnonsense\n\n0, 96, 96, "
             "32, 2626, 1",
         frames(4),
         0,
         4,
         {}},
        {"no time base", "0, 0, 0, 32, 2626, 1\n0, 5000, 5000, 32, 2626, 1\n", frames(2), 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PacketListing l = parse_packet_listing(c.text);
        const PacketTiming t = clocked(c.text, c.starts, c.limit);
        EXPECT_EQ(t.frames, c.starts.size());
        EXPECT_EQ(t.timed_frames, c.timed_frames);
        EXPECT_FALSE(t.impossible);
        expect_jumps(t, c.jumps);
        // The same text in pieces of any size reads the same.
        for (const size_t piece : {size_t{1}, size_t{7}, size_t{100}}) {
            PacketListingReader reader(in_pieces(c.text, piece));
            const PacketListing p = reader.read_all();
            EXPECT_EQ(p.packets, l.packets);
            EXPECT_EQ(p.bytes, l.bytes);
            EXPECT_EQ(clocked(c.text, c.starts, c.limit, piece).jump_count, t.jump_count);
        }
    }
}

// The packets' bytes add up, lines that are none add nothing; the first
// few jumps are described, all are counted; a figure no container's
// timestamps reach is refused, not counted.
TEST(PacketTiming, SumsAndBounds) {
    const PacketListing l = parse_packet_listing(listing(1000, {"0", "32", "64"}, 100) + "0, 96, 96, 32, -5, 1\n" +
                                                 "0, 96, 96, 32, 7" + std::string(2000, ' ') + ", 1\n");
    EXPECT_EQ(l.packets, 3u);
    EXPECT_EQ(l.bytes, 300u);

    // A second forward at every other frame.
    std::vector<std::string> timestamps;
    for (int i = 0; i < 40; ++i) timestamps.push_back(std::to_string(i * 32 + i / 2 * 1000));
    const PacketTiming all = clocked(listing(1000, timestamps), frames(40));
    EXPECT_TRUE(all.frame_clock);
    EXPECT_EQ(all.jump_count, 19u);
    EXPECT_EQ(all.jumps.size(), kJumpsKept);
    EXPECT_NEAR(all.forward_seconds, 19.0, 1e-9);

    // 2^63 - 1 ticks of 2^31 - 1 s: about 2e28 s.
    const std::string absurd = header("2147483647/1") +
                               "0, 0, 0, 1, 2626, 1\n0, 9223372036854775807, "
                               "9223372036854775807, 1, 2626, 1\n0, 1, 1, 1, 2626, 1\n";
    const PacketTiming t = clocked(absurd, frames(3));
    EXPECT_TRUE(t.impossible);
    EXPECT_EQ(t.impossible_jump.frame, 1u);
    EXPECT_GT(t.impossible_jump.seconds, 1e28);
    EXPECT_LE(t.jump_count, 1u);
    EXPECT_LE(t.forward_seconds + t.back_seconds, kNeverJumpSeconds);
    // Past the limit it is not the task's.
    EXPECT_FALSE(clocked(absurd, frames(3), 1).impossible);
}

// A long listing is read only as far as the frames reach, a piece at a
// time, and what the reader keeps of it stays a line at most: a line too
// long to be a packet's goes by unkept, a jump ten minutes in is found
// where it is.
TEST(PacketTiming, ReadAsTheFramesReachIt) {
    constexpr uint64_t kPackets = 20000;
    constexpr uint64_t kJumpAt = 18750;
    constexpr size_t kPiece = 4096;
    // Lines of one length: packet n's is at head + n * line.
    const auto packet_line = [](uint64_t n) {
        const uint64_t t = n * 32 + (n >= kJumpAt ? 5000 : 0);
        char text[80];
        std::snprintf(text, sizeof text, "0, %12llu, %12llu, 32, 2626, 0x1a2b3c4d\n",
                      static_cast<unsigned long long>(t), static_cast<unsigned long long>(t));
        return std::string(text);
    };
    const std::string head = header("1/1000");
    const size_t line = packet_line(0).size();
    const std::string junk = "#side data " + std::string(300000, 'x') + "\n";
    // Made as it is read, and handed in pieces of kPiece bytes: the
    // listing is never whole in memory here either.
    std::string made;
    std::string piece;
    uint64_t written = 0;  // packets' lines made
    uint64_t handed = 0;   // bytes handed to the reader
    bool junk_made = false;
    const PacketListingReader* seen = nullptr;
    size_t most_pending = 0;
    PacketListingReader packets([&](std::string_view* out) {
        if (seen != nullptr) most_pending = std::max(most_pending, seen->pending_bytes());
        if (handed == 0) made = head;
        while (made.size() < kPiece && written < kPackets) {
            if (written == kPackets / 2 && !junk_made) {
                junk_made = true;
                made += junk;
            }
            made += packet_line(written++);
        }
        if (made.empty()) return false;
        piece = made.substr(0, kPiece);
        made.erase(0, kPiece);
        handed += piece.size();
        *out = piece;
        return true;
    });
    seen = &packets;
    FrameClock clock(&packets, 0);
    for (uint64_t frame = 0; frame < kPackets; ++frame) {
        clock.frame_starts(2626 * frame);
        // What was handed ends within a piece past the line of the packet
        // the frame started.
        const uint64_t needed = head.size() + (frame + 1) * line + (frame >= kPackets / 2 ? junk.size() : 0);
        ASSERT_LT(handed, needed + kPiece) << "at frame " << frame;
    }
    const PacketTiming t = clock.finish();
    EXPECT_TRUE(junk_made);
    EXPECT_LE(most_pending, kPacketLineBytes);
    EXPECT_EQ(t.timed_frames, kPackets);
    expect_jumps(t, {{kJumpAt, 5.0}});
    EXPECT_EQ(packets.listing().packets, kPackets);
    EXPECT_EQ(packets.listing().bytes, 2626 * kPackets);
}

TEST(PacketTiming, JumpText) {
    EXPECT_EQ(jump_text({312, 18.75}), "18.750 s forward at frame 312 (9.984 s in)");
    EXPECT_EQ(jump_text({2, -0.064}), "0.064 s back at frame 2 (0.064 s in)");
    EXPECT_EQ(jump_text({300, -10.4, true}), "at least 10.400 s back at frame 300 (9.600 s in)");
}

// The first jump and the totals, as the warning gives them: "at least"
// for the back total where it holds a bound (never for the forward one,
// nor for a back total of real sizes), both of the frames before the
// limit alone.
TEST(PacketTiming, JumpsText) {
    // 5 s forward at frame 2, frames 4 and 5 held to the end.
    const std::string bound = listing(1000, {"0", "32", "5064", "5096", "5096", "5096"});
    // 5 s forward at frame 2, 64 ms back at frame 4, held for two frames.
    const std::string real = listing(1000, {"0", "32", "5064", "5096", "5096", "5096", "5128"});
    struct Case {
        const char* name;
        std::string text;
        uint64_t limit;
        std::string said;
    };
    const Case cases[] = {
        {"none", listing(1000, {"0", "32", "64"}), 0, ""},
        {"one jump", bound, 4, "5.000 s forward at frame 2 (0.064 s in)"},
        {"a bound in the total", bound, 0,
         "5.000 s forward at frame 2 (0.064 s in), the first of 2 jumps (5.000 s forward, at least 0.064 s back in "
         "all)"},
        {"a bound cut by the limit", bound, 5,
         "5.000 s forward at frame 2 (0.064 s in), the first of 2 jumps (5.000 s forward, at least 0.032 s back in "
         "all)"},
        {"real sizes", real, 0,
         "5.000 s forward at frame 2 (0.064 s in), the first of 2 jumps (5.000 s forward, 0.064 s back in all)"},
        {"a real size shown past the limit", real, 5,
         "5.000 s forward at frame 2 (0.064 s in), the first of 2 jumps (5.000 s forward, 0.064 s back in all)"},
        {"a first jump that is a bound", listing(1000, held_for_16(19)), 5,
         "at least 0.064 s back at frame 3 (0.096 s in)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t packets = parse_packet_listing(c.text).packets;
        EXPECT_EQ(jumps_text(clocked(c.text, frames(packets), c.limit)), c.said);
    }
}

// An MPEG-TS's clock of 33 bits at 90 kHz: ffmpeg reads a timestamp far
// below the track's first as one past the wrap (2^33 ticks more), so that
// a clock that goes 100 s back (frames at 101.4 s, then at 1.464 s) lists as
// one that jumps nearly 26.5 hours forward.  Read modulo the wrap, it is
// the jump back the file holds; a clock that really passes the wrap (from
// just below 2^33 to just above 0, which ffmpeg lists as rising) and any
// other time base are read as listed.
TEST(PacketTiming, AnMpegClockIsReadModuloItsWrap) {
    const int64_t wrap = int64_t{1} << 33;
    const auto ticks = [](std::vector<int64_t> values) {
        std::vector<std::string> text;
        for (const int64_t v : values) text.push_back(std::to_string(v));
        return text;
    };
    // 101.4 s, a frame on, then 1.464 s past the wrap, and a frame on.
    const std::string back = listing(90000, ticks({9126000, 9128880, wrap + 131760, wrap + 134640}));
    expect_jumps(clocked(back, frames(4), 0, SIZE_MAX, kMpegClockWrap), {{2, -100.0}});
    // Without the wrap: what the listing says, nearly 26.5 hours forward.
    const PacketTiming listed = clocked(back, frames(4));
    ASSERT_EQ(listed.jumps.size(), 1u);
    EXPECT_NEAR(listed.jumps[0].seconds, static_cast<double>(wrap + 131760 - 9128880 - 2880) / 90000.0, 1e-9);
    // A clock that passes the wrap, listed rising: no jump.
    const std::string passing = listing(90000, ticks({wrap - 2880, wrap, wrap + 2880}));
    expect_jumps(clocked(passing, frames(3), 0, SIZE_MAX, kMpegClockWrap), {});
    // Milliseconds hold no 2^33 ticks of 90 kHz whole: no wrap is read.
    const std::string ms = listing(1000, ticks({0, 32, 95443718, 95443750}));
    const PacketTiming t = clocked(ms, frames(4), 0, SIZE_MAX, kMpegClockWrap);
    ASSERT_EQ(t.jumps.size(), 1u);
    EXPECT_GT(t.jumps[0].seconds, 95000.0);
}

// An AVI gives E-AC-3 a byte clock: each 2626-byte frame 219 ticks of
// 2/164125 s on (2.67 ms), as ffmpeg 5.1 lists it.  The frames do not
// advance by their own 32 ms on it: it is no clock of theirs, and no jump
// is named, counted or added up, however the steps fall; a figure no
// container reaches is still refused.  A clock that holds frames and then
// jumps is still one.
TEST(PacketTiming, AByteClockIsNoFrameClock) {
    std::vector<std::string> bytes;
    for (int i = 0; i < 250; ++i) bytes.push_back(std::to_string(219 * i));
    const std::string avi = header("2/164125") + [&] {
        std::string text;
        for (const std::string& t : bytes) text += "0, " + t + ", " + t + ", 2626, 2626, 1\n";
        return text;
    }();
    const PacketTiming t = clocked(avi, frames(250));
    EXPECT_FALSE(t.frame_clock);
    EXPECT_EQ(t.timed_frames, 250u);
    EXPECT_TRUE(t.jumps.empty());
    EXPECT_EQ(t.jump_count, 0u);
    EXPECT_EQ(t.forward_seconds + t.back_seconds, 0.0);
    EXPECT_EQ(t.back_jumps, 0u);
    EXPECT_FALSE(t.impossible);

    // Half the frames held, one jump forward, the rest on the clock.
    const std::string held = listing(1000, {"0", "32", "32", "32", "32", "32", "5192", "5224"});
    const PacketTiming h = clocked(held, frames(8));
    EXPECT_TRUE(h.frame_clock);
    EXPECT_EQ(h.jump_count, 1u);
}

}  // namespace
}  // namespace kyr::task
