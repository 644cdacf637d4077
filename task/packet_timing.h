// The timing of a container track's packets, as ffmpeg lists them beside a
// copy of the track ("-f framehash": header lines such as "#tb 0: 1/1000",
// then a line per packet, "0, dts, pts, duration, size, hash", and maybe
// side data after it), tied to the audio frames of the copy.  The copy is
// an elementary stream, which holds no time: only the listing tells where a
// track's timestamps leave the one-frame-after-another of its audio frames
// (a recording's discontinuity), so that the conversion, which takes the
// frames back to back, can say so.
//
// A packet is not a frame: a container may carry a frame's substreams in
// packets of their own, or two frames in one.  The packets' sizes, added
// up, tell where each starts in the copy; an audio frame that starts where
// a packet starts has that packet's timestamp, any other has none.  And
// ffmpeg's muxers never let a track's timestamps go back: a packet below
// the last one is written with the last one (or one tick more), so a back
// jump reads as a run of frames at (or just after) the timestamp before
// them; its real size shows at the first frame after the run that has a
// timestamp of its own, against the last frame before the run.
//
// The listing is outside input: a line that does not read as a packet of
// track 0 counts for nothing (and its bytes then go missing from the sum,
// which the task holds against the copy).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace kyr::task {

// Jumps described one by one; the rest are counted.
inline constexpr size_t kJumpsKept = 8;
// Seconds no jump of a container's timestamps reaches: the threshold the
// task gives ffmpeg's own correction of jumps.  A figure past it is
// ffmpeg's fault, never a jump.
inline constexpr double kNeverJumpSeconds = 1e9;
// How ffmpeg writes a missing timestamp.
inline constexpr int64_t kNoTimestamp = std::numeric_limits<int64_t>::min();

// A packet of the listing: its bytes in the copy and its timestamp (the
// pts, else the dts; kNoTimestamp for none).
struct ListedPacket {
    uint64_t size = 0;
    int64_t timestamp = kNoTimestamp;
};

struct PacketListing {
    // A time base for track 0 was read.
    bool listed = false;
    int64_t tb_num = 0;
    int64_t tb_den = 0;
    std::vector<ListedPacket> packets;  // of track 0, in order
    uint64_t bytes = 0;                 // their sizes added up
};

// Reads a listing as it comes, in pieces of any size; beside the packets,
// the memory it keeps does not grow with the listing (lines longer than
// any packet's are skipped whole).
class PacketListingReader {
public:
    void feed(std::string_view text);
    // The listing fed; a last line without a line break counts.
    PacketListing finish();

private:
    void line(std::string_view text);

    PacketListing listing_;
    std::string pending_;
    bool skipping_ = false;  // inside a line too long to be a packet's
};

PacketListing parse_packet_listing(std::string_view text);

// Where the timestamps of a track leave the frames' own clock by half a
// frame or more (less is a container's rounding).
struct TimestampJump {
    // The frame (0 for the track's first) whose timestamp is not where the
    // frame before it ends: for a back jump, the first of the run of
    // frames the muxer held at the timestamp before it.
    uint64_t frame = 0;
    // How far it lies from there: later (> 0) or earlier (< 0).
    double seconds = 0.0;
};

struct PacketTiming {
    uint64_t frames = 0;               // audio frames clocked
    uint64_t timed_frames = 0;         // of those, the ones a packet's timestamp starts
    std::vector<TimestampJump> jumps;  // the first kJumpsKept
    uint64_t jump_count = 0;
    // The jumps' seconds added up: forward and back.
    double forward_seconds = 0.0;
    double back_seconds = 0.0;
    // A jump past kNeverJumpSeconds among the frames counted: the first,
    // which counts for nothing else.
    bool impossible = false;
    TimestampJump impossible_jump;
};

// The audio frames of a copy, told one by one by where each starts in it,
// against the listing of the same copy's packets.  Jumps at or after frame
// `frame_limit` (0: none) are not the task's: neither named nor counted.
class FrameClock {
public:
    FrameClock(const PacketListing& listing, uint64_t frame_limit) : listing_(listing), frame_limit_(frame_limit) {}
    // The next audio frame starts at byte `offset` of the copy.
    void frame_starts(uint64_t offset);
    // The timing of the frames told; a run of held frames still open
    // counts as a back jump of at least its own length.
    PacketTiming finish();

private:
    // Differences of timestamps, scaled: wide enough for any two 64-bit
    // timestamps times a 31-bit numerator times 1000.
    __extension__ typedef __int128 Wide;

    void stamp(uint64_t frame, int64_t timestamp);
    void jump(uint64_t frame, Wide off);

    const PacketListing& listing_;
    uint64_t frame_limit_;
    PacketTiming timing_;
    size_t next_ = 0;          // the first packet not before the last frame's start
    uint64_t next_start_ = 0;  // where it starts
    bool anchored_ = false;
    uint64_t anchor_frame_ = 0;  // the last frame with a timestamp of its own
    int64_t anchor_ = 0;
    int64_t last_ = 0;   // the last timestamp a frame had, held or not
    bool held_ = false;  // inside a run of frames held at the timestamp before them
    uint64_t run_start_ = 0;
    uint64_t run_end_ = 0;
};

// "18.750 s forward at frame 312 (9.984 s in)": a jump as messages name
// it, the frame counted from 0 and the seconds into the track's frames at
// which it stands (the frame times 0.032 s, exactly).
std::string jump_text(const TimestampJump& jump);

}  // namespace kyr::task
