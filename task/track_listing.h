// ffmpeg's listing of a container's tracks, and the track a conversion
// takes among them.  The listing is the header that ffmpeg's frame-checksum
// muxer ("-f framecrc") writes for the streams it is given, a few lines per
// stream ("#media_type 2: audio", "#codec_id 2: eac3", "#sample_rate 2:
// 48000", "#channel_layout_name 2: 5.1(side)"); given every stream of the
// input in order, a stream's number there is its number in the container.
// ffmpeg writes it into a file of its own whatever its log level, and it is
// read whole: how long ffmpeg's log is changes nothing of it.  The listing
// is outside input: whatever does not read as one is no listing.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "task/ffmpeg_log.h"

namespace kyr::task {

// Bytes of a listing read at most: ffmpeg's listing of a thousand tracks
// (its own limit) takes a fifth of them.
inline constexpr size_t kTrackListingBytes = size_t{1} << 20;

struct TrackListing {
    // The listing was read: tracks 0, 1, ... in order, each with its kind
    // ("Audio", "Video", "Subtitle", "Data", "Attachment", as ffmpeg's
    // dump names them) and its codec.
    bool complete = false;
    std::vector<ContainerStream> tracks;
    // Why there is no listing when there is none: words that follow "cannot
    // tell which tracks <input> holds: ".
    std::string missing;
};

// Reads the start of a listing file; `whole`: `text` is all of the file.
// The listing ends at its first line that is not a header line (a
// packet's); without one it ends with the file, which must then be whole
// and end with a line break.
TrackListing parse_track_listing(std::string_view text, bool whole);

// Reads the listing file `name` in the folder open at `dir`, as the files
// ffmpeg writes for the tool are read (ffmpeg_files.h): at most
// kTrackListingBytes of it.  What is there in its place (a FIFO, a link, a
// device) is no listing, and `*refusal` says what it is ("is a FIFO (named
// pipe)"); empty otherwise.
TrackListing read_track_listing(int dir, const std::string& name, std::string* refusal);

// ffmpeg's words where its listing muxer refused the tracks it was given
// ("sample rate not set" for a track it cannot describe), from the first
// such line of a log, without its prefixes and terminal codes, escaped as
// messages show texts from outside (kyr::utf8::escaped) and cut to 160
// bytes and "..."; empty when there is none.
std::string listing_refusal(std::string_view log);

// What the start of a track tells of JOC objects: a JOC payload among its
// first audio frames, none among them, nothing to tell by (no audio frame
// of it was found), or none that it can carry: its first syncframe is
// coded at another rate than 48 kHz, which no conversion reads.
enum class JocCarriage { carried, absent, unknown, other_rate };

// The track a conversion takes among a container's `tracks`: of several
// E-AC-3 or AC-3 audio tracks, the first whose start carries JOC objects,
// else the first of them known to carry none at 48 kHz (the first of them
// when none is known so).  `carriage` is asked in their order while the tracks
// before are known to carry none: a track whose start tells nothing ends
// the asking, since it may be the first that carries them.  The only one;
// without any, the first audio track (whose format the conversion then
// refuses).  Null without an audio track.  A track known to hold nothing
// (ContainerStream::empty) is none of them.
const ContainerStream* choose_track(const std::vector<ContainerStream>& tracks,
                                    const std::function<JocCarriage(const ContainerStream&)>& carriage);

}  // namespace kyr::task
