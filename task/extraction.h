// What the task concludes from ffmpeg's extraction of the E-AC-3 stream out
// of a container: the container's declared length against the stream's,
// and the words of a failed extraction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "task/ffmpeg_log.h"

namespace kyr::task {

// Audio frames by which the extracted stream may fall short of what its
// container declares (a last frame, ffmpeg's rounding) before it counts as
// cut.
inline constexpr uint64_t kCutToleranceFrames = 3;

// How far ffmpeg reads into a container for its tracks' parameters before
// it copies: as far as it does by default (about 5 s), or further, for a
// container whose tracks only their packets describe (MPEG-TS), where a
// track that starts later is not found otherwise: kFurtherLookSeconds of
// the container, at most kFurtherLookBytes of it (which ffmpeg holds in
// memory while it looks).  The whole look reads as many bytes and takes no
// account of time: through a container of no more bytes, to its end unless
// every track is described before (it copies nothing; it tells whether a
// track the further look did not describe starts later or holds nothing).
enum class ContainerLook { usual, further, whole };
inline constexpr uint64_t kFurtherLookSeconds = 90;
inline constexpr uint64_t kFurtherLookBytes = uint64_t{256} << 20;

// The length the container declares for the stream with index `track`,
// when that stream is its only one: what its duration covers from the
// track's own start (the container's start, with one stream); -1 otherwise.
// ffmpeg's duration of an MPEG-TS or MPEG program stream is a length from
// its start (an estimate from its first and last timestamps); that of
// other containers is where they end, their start included.  (A container
// of several streams declares the longest one's; a stream's own duration
// tag is where it ends, which a delayed stream passes by its delay.)
double declared_track_seconds(const FfmpegLog& log, int track);

// Whether the stream extracted from the container `shown_input` (the path
// as messages show it) holds what the container declares.  `held_frames`
// are the stream's audio frames before any break (with a frame limit, at
// least the limit when the stream is longer); `frame_limit` the frames the
// task converts (0 for all): frames beyond it are not looked for.  Fails
// with KYR_ERR_INPUT_FORMAT and the stage word "input" when the stream is
// more than kCutToleranceFrames short of the declared length, or when
// ffmpeg reported the input cut or broken (a broken packet it names as
// another stream's, a video's, is not held against this one).  The message
// gives the length the stream holds in whole frames, to the millisecond
// ("its E-AC-3 stream holds 1.568 s (49 whole frames of 0.032 s, rounded
// down)"): exact, so that --duration with that figure takes those frames.
// `jumped_seconds` is how far the track's timestamps jump forward in all
// (PacketTiming): the container's timeline holds those seconds beside the
// frames, which are not cut for them; jumps that add up to more than the
// container's whole declared length cannot be its own, and excuse nothing.
// `goes_back`: the track's clock goes back somewhere (a jump back, or a
// step read modulo the clock's wrap); an MPEG-TS or MPEG program stream
// declares no length of its own, and ffmpeg's estimate from its first and
// last timestamps proves no cut then (it may even wrap): only ffmpeg's
// reports of a cut count.
Status judge_extracted_length(const std::string& shown_input, const FfmpegLog& log, int track, uint64_t held_frames,
                              uint64_t frame_limit, double jumped_seconds = 0.0, bool goes_back = false);

// ffmpeg's first report of a cut or a broken packet that may concern the
// track with index `track` (one it names as another track's, a video's,
// does not), as judge_extracted_length holds it against the track; empty
// when there is none.  A run that wrote one proves nothing of what the
// track holds.
std::string damage_report(const FfmpegLog& log, int track);

// Whether the conversion may take the track: an audio track of E-AC-3,
// AC-3 or a codec ffmpeg does not name, that is not known to be empty.
// One of a codec it names otherwise (AAC, MP2) never is, described or not.
bool may_be_taken(const ContainerStream& track);

// Whether the container is one whose tracks only their packets describe:
// an MPEG-TS or MPEG program stream, as ffmpeg's dump names its format, or
// as its first bytes (`head`) tell: a sync byte starting each of its first
// packets of 188 bytes (192 with the time code before each, 204 with the
// check bytes after each), or a pack header.  ffmpeg's dump of such a
// container lists every track, also one it has not described, which its
// listing of tracks refuses.
bool packets_describe_tracks(const FfmpegLog& log);
bool packets_describe_tracks(std::string_view head);

// Whether ffmpeg stopped reading a container for its tracks' parameters
// before it found those of a track that may change which one the
// conversion takes, in a container whose tracks only their packets
// describe (MPEG-TS, MPEG program streams): an audio track that may be
// taken (may_be_taken) and that comes before `first_joc`, the number of
// the first track known to carry JOC objects (-1 when none is known).
// Nothing after a track that carries JOC objects is taken, and a track of
// a codec never taken is never looked for: a further look would change
// nothing.
bool look_stopped_short(const FfmpegLog& log, int first_joc);

// The track a copy takes in place of the first audio track when that one
// cannot be copied: it holds nothing (`empty`), or ffmpeg cannot describe
// it and names its codec, one never taken, in a container whose tracks only
// their packets describe (an AAC track that starts late in an MPEG-TS): the
// first other audio track that may be taken, else the first described
// audio track that holds something (whose format the conversion then
// names); null when the first audio track is not such a track, or when
// there is no other.
const ContainerStream* track_in_place_of_first(const FfmpegLog& log);

// "track 1, E-AC-3, of <shown input> starts too late to be read: ffmpeg
// looks for a track's start in the first 90 s of the container (at most
// its first 256 MiB) and finds no audio frame of it there": a track that
// even the further look did not describe.  Unless the track is known to
// start later (`late`), it may as well hold nothing, and the words say so
// ("starts too late to be read, or holds nothing: ...").
std::string too_late_text(const std::string& shown_input, const ContainerStream& track);

// "its audio track is AAC" / "its audio tracks are AAC, MP2": what the
// audio tracks of the dump are; empty when the dump lists none.
std::string audio_tracks_text(const FfmpegLog& log);

// Whether an extraction that copied nothing failed for the container's
// sake, by ffmpeg's log of it: ffmpeg cannot read the container, or reads
// it but lists no track, a track it cannot describe (no codec, no sample
// rate), or its demuxer's errors (and warnings, unless `map_matched_nothing`:
// the run stopped at once because no track matched its map, where only an
// error counts).  `copied_cleanly`: ffmpeg ended with status 0, so that the
// mapped track `track` gave nothing to copy.  When so, `*why` receives
// ffmpeg's words about the input, or what the listing shows.
bool container_at_fault(const FfmpegLog& log, bool map_matched_nothing, bool copied_cleanly, int track,
                        std::string* why);

// "ffmpeg could not extract E-AC-3: it cannot read the container <shown
// input>, which may be cut or damaged: <why>"; without the words on its
// bytes when `why` is the system's refusal to open it ("Permission
// denied").
std::string unreadable_container_text(const std::string& shown_input, const std::string& why);

// "track 1, E-AC-3": a container's track as events and messages name it;
// "track 0, AC-3, 44.1 kHz" for one coded at another rate than 48 kHz.
std::string track_text(const ContainerStream& track);

}  // namespace kyr::task
