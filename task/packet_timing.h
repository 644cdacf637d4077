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
// timestamp of its own, against the last frame before the run.  A run that
// goes on to the track's end shows only a bound: the track went back at
// least as far as the run is long.
//
// A task that converts a track's first frames only (--duration) is told of
// the jumps among them alone: a jump at a frame past them is neither named
// nor counted, and a run held to the end of the frames read that starts
// among them is a bound of its frames among them (the frames read past
// them, a copy's margin, are not converted, and the run's length there
// is no figure of theirs).  A run that starts among them and comes back
// to its clock only past them, among the frames read, is the jump of its
// real size: that size is where the run's first frame, one converted,
// stands against the frame before it, and the frames after it only show
// it; a bound of the run's frames converted would say less than the file
// holds of that frame.  So the same rule governs each jump as the first
// jump's text and the totals give it: a jump's frame decides whether it
// counts, what the frames read show of that frame decides its figure, and
// the frames past the limit add no bound of their own.
//
// An MPEG-TS counts time on a clock of 33 bits at 90 kHz, which wraps
// after about 26.5 hours; ffmpeg's reader takes a timestamp far below the
// track's first for one past the wrap, so that a clock that goes back by
// more than a minute (a recording concatenated to one that started later)
// reads as one that jumps forward by nearly 26.5 hours.  Read modulo its
// wrap, as the file holds it, such a step is the jump back it is.
//
// A clock on which the frames do not advance by their own 1536 samples (an
// AVI gives E-AC-3 a byte clock: a tick for so many bytes) is not a clock
// of the frames: nothing is said of its jumps.
//
// The listing is outside input: a line that does not read as a packet of
// track 0 counts for nothing (and its bytes then go missing from the sum,
// which the task holds against the copy).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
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

// A packet's line is short ("0, dts, pts, duration, size, hash" and a few
// side-data fields); a longer line is not one.
inline constexpr size_t kPacketLineBytes = 1024;

// A packet of the listing: its bytes in the copy and its timestamp (the
// pts, else the dts; kNoTimestamp for none).
struct ListedPacket {
    uint64_t size = 0;
    int64_t timestamp = kNoTimestamp;
};

// What a listing holds beside its packets, as far as it has been read.
struct PacketListing {
    // A time base for track 0 was read.
    bool listed = false;
    int64_t tb_num = 0;
    int64_t tb_den = 0;
    uint64_t packets = 0;  // of track 0
    uint64_t bytes = 0;    // their sizes added up
};

// The text of a listing as it comes, a piece at a time, each of any size:
// false at its end.  A piece stays as it is until the next is asked for.
using ListingText = std::function<bool(std::string_view* piece)>;

// Reads a listing's packets one by one as they are asked for, and its text
// only as far as they need: the memory it keeps does not grow with the
// listing (a line that goes on into the next piece, and lines longer than
// any packet's are skipped whole), however many packets it holds.
class PacketListingReader {
public:
    explicit PacketListingReader(ListingText text) : text_(std::move(text)) {}
    // The next packet of track 0; false at the listing's end, where a last
    // line without a line break counts.
    bool next(ListedPacket* packet);
    // Reads to the end: what the listing holds.
    const PacketListing& read_all();
    // What has been read so far.
    const PacketListing& listing() const { return listing_; }
    // The bytes of a line kept until its end comes: never more than a
    // packet's line.
    size_t pending_bytes() const { return pending_.size(); }

private:
    // Whether the line is a packet of track 0 (then `*packet`).
    bool line(std::string_view text, ListedPacket* packet);
    bool last_line(ListedPacket* packet);
    // Keeps a part of a line that goes on in the next piece.
    void keep(std::string_view text);

    ListingText text_;
    std::string_view rest_;  // of the piece being read
    std::string pending_;    // a line that began in an earlier piece
    bool skipping_ = false;  // inside a line too long to be a packet's
    bool ended_ = false;
    PacketListing listing_;
};

// What a listing in one piece holds.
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
    // Only a bound: the track (or the frames the task converts) ends
    // inside a run of frames held at the timestamp before them, and went
    // back at least `seconds` (the run's length among the frames
    // converted); how far, the listing does not hold.
    bool at_least = false;
};

// A container clock that wraps: `ticks` of 1/`rate` s.
struct ClockWrap {
    uint64_t ticks = 0;
    uint64_t rate = 0;
};
// The clock of MPEG-TS and MPEG program streams: 33 bits at 90 kHz.
inline constexpr ClockWrap kMpegClockWrap{uint64_t{1} << 33, 90000};

struct PacketTiming {
    uint64_t frames = 0;               // audio frames clocked
    uint64_t timed_frames = 0;         // of those, the ones a packet's timestamp starts
    std::vector<TimestampJump> jumps;  // the first kJumpsKept
    uint64_t jump_count = 0;
    // The jumps' seconds added up: forward and back; the jumps back, and
    // whether their seconds are only a bound (one of them is).  A forward
    // jump is always of its real size: only the back total holds a bound.
    double forward_seconds = 0.0;
    double back_seconds = 0.0;
    uint64_t back_jumps = 0;
    bool back_at_least = false;
    // The frames advance on the clock by their own length (each a frame
    // after the one before, where it does not jump or hold), at least as
    // often as not.  When they do not, the timestamps are no clock of the
    // frames: no jump is named or counted (the fields above stay empty).
    bool frame_clock = true;
    // A jump past kNeverJumpSeconds among the frames counted: the first,
    // which counts for nothing else.
    bool impossible = false;
    TimestampJump impossible_jump;
};

// The audio frames of a copy, told one by one by where each starts in it,
// against the listing of the same copy's packets.  Jumps at or after frame
// `frame_limit` (0: none) are not the task's: neither named nor counted;
// a run held from before it to the end is a bound of its frames before it
// (see above).
class FrameClock {
public:
    // The packets are taken from `packets` (which outlives the clock) as
    // the frames reach them: only the packet the next frame may start
    // is kept.
    // `wrap` is how the container's clock wraps (none: `ticks` 0): steps
    // are read modulo it.
    FrameClock(PacketListingReader* packets, uint64_t frame_limit, ClockWrap wrap = {})
        : packets_(packets), frame_limit_(frame_limit), wrap_(wrap) {}
    // The next audio frame starts at byte `offset` of the copy.
    void frame_starts(uint64_t offset);
    // The timing of the frames told; a run of held frames still open
    // counts as a back jump of at least its own length before the limit.
    PacketTiming finish();

private:
    // Differences of timestamps, scaled: wide enough for any two 64-bit
    // timestamps times a 31-bit numerator times 1000.
    __extension__ typedef __int128 Wide;

    void stamp(uint64_t frame, int64_t timestamp);
    void jump(uint64_t frame, Wide off, bool at_least = false);
    // The step from the last timestamp to `timestamp`, in ticks of the
    // listing, read modulo the container's wrap.
    Wide step_to(int64_t timestamp);

    PacketListingReader* packets_;
    uint64_t frame_limit_;
    ClockWrap wrap_;
    Wide wrap_ticks_ = -1;  // the wrap in the listing's ticks: -1 before it is known, 0 for none
    PacketTiming timing_;
    // Steps between frames with timestamps of their own: by the frames'
    // own length, and by anything else but a hold (0 or 1 tick).
    uint64_t on_clock_ = 0;
    uint64_t off_clock_ = 0;
    // The first packet not before the last frame's start, and where it
    // starts, once one is asked for (`started_`); none (`listed_` false)
    // past the listing's end.
    bool started_ = false;
    bool listed_ = false;
    ListedPacket next_;
    uint64_t next_start_ = 0;
    bool anchored_ = false;
    uint64_t anchor_frame_ = 0;  // the last frame with a timestamp of its own
    Wide anchor_ = 0;
    // The last timestamp a frame had, held or not, as the listing has it
    // and as the clock reads it (its steps added up, modulo any wrap).
    int64_t last_raw_ = 0;
    Wide last_ = 0;
    uint64_t last_frame_ = 0;
    bool held_ = false;  // inside a run of frames held at the timestamp before them
    uint64_t run_start_ = 0;
    uint64_t run_end_ = 0;
};

// "18.750 s forward at frame 312 (9.984 s in)": a jump as messages name
// it, the frame counted from 0 and the seconds into the track's frames at
// which it stands (the frame times 0.032 s, exactly); "at least 10.400 s
// back at frame 300 (9.600 s in)" for a bound.
std::string jump_text(const TimestampJump& jump);

// The first jump's text, and where there are more, how many and their
// seconds in all, a bound said as one: "22.000 s forward at frame 250
// (8.000 s in), the first of 2 jumps (22.000 s forward, at least 8.000 s
// back in all)".  Empty for none.
std::string jumps_text(const PacketTiming& timing);

}  // namespace kyr::task
