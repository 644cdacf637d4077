// The timing of a container track's packets, as ffmpeg lists them beside a
// copy of the track ("-f framecrc": header lines such as "#tb 0: 1/1000",
// then a line per packet, "0, dts, pts, duration, size, 0xcrc", and maybe
// flags and side data after it).  The copy is an elementary stream, which
// holds no time: only the listing tells where a track's timestamps leave
// the one-frame-after-another of its audio frames (a recording's
// discontinuity), so that the conversion, which takes the frames back to
// back, can say so.  The listing is outside input: a line that does not
// read as a packet of track 0 counts for nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kyr::task {

// Jumps described one by one; the rest are counted.
inline constexpr size_t kJumpsKept = 8;

// Where the timestamps of a track leave the frames' own clock by half a
// frame or more (less is a container's rounding).
struct TimestampJump {
    // The frame (0 for the track's first) whose timestamp is not where the
    // frame before it ends.
    uint64_t frame = 0;
    // How far it lies from there: later (> 0) or earlier (< 0).
    double seconds = 0.0;
};

struct PacketTiming {
    // A time base for track 0 was read.
    bool listed = false;
    // Packet lines of track 0.
    uint64_t packets = 0;
    // Its audio frames: a packet that bears the timestamp of the packet
    // before it is a part of the same frame.
    uint64_t frames = 0;
    std::vector<TimestampJump> jumps;  // the first kJumpsKept
    uint64_t jump_count = 0;
    // The jumps' seconds added up: forward and back.
    double forward_seconds = 0.0;
    double back_seconds = 0.0;
};

// Reads a listing as it comes, in pieces of any size; the memory it keeps
// does not grow with the listing (lines longer than any packet's are
// skipped whole).
class PacketTimingReader {
public:
    // Jumps at or after frame `frame_limit` (0: none) are not the task's.
    explicit PacketTimingReader(uint64_t frame_limit = 0) : frame_limit_(frame_limit) {}
    void feed(std::string_view text);
    // The timing of what was fed; a last line without a line break counts.
    PacketTiming finish();

private:
    void line(std::string_view text);
    void packet(int64_t timestamp);

    uint64_t frame_limit_;
    PacketTiming timing_;
    std::string pending_;
    bool skipping_ = false;  // inside a line too long to be a packet's
    int64_t tb_num_ = 0;
    int64_t tb_den_ = 0;
    bool have_previous_ = false;
    int64_t previous_ = 0;
};

PacketTiming parse_packet_timing(std::string_view text, uint64_t frame_limit = 0);

// Reads the listing file at `path` whole, a piece at a time; a file that
// cannot be read is no listing (`listed` false).
PacketTiming read_packet_timing(const std::string& path, uint64_t frame_limit = 0);

// "18.750 s forward at frame 312 (9.984 s in)": a jump as messages name
// it, the frame counted from 0 and the seconds into the track's frames at
// which it stands (the frame times 0.032 s, exactly).
std::string jump_text(const TimestampJump& jump);

}  // namespace kyr::task
