// The ffmpeg command lines of a task: the copies out of a container (the
// track converted, with the listings of the container's tracks and of the
// copy's packets; the starts of other tracks) and the decode of the core.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "task/extraction.h"
#include "task/task_settings.h"

namespace kyr::task {

// The path as ffmpeg must see it: "file:" and the absolute path, so that a
// name such as "-" or "concat:a|b" is read as the file it names.  The
// task's input reaches ffmpeg as the descriptor it holds ("/dev/fd/N",
// fs_utf8::HeldInput::for_child), never by its name.
std::string ffmpeg_file_argument(const std::string& utf8_path);

// Audio frames (about a second) the extraction copies beyond a frame limit.
inline constexpr uint64_t kExtractionMarginFrames = 32;
// Longer limits (over a thousand years) are no limit for ffmpeg: its time
// arguments would not hold them.
inline constexpr uint64_t kLongestTimedFrames = uint64_t{1} << 40;

// The files of one copy out of a container.
struct CopyFiles {
    std::string stream;                // the elementary stream
    std::string stream_map = "0:a:0";  // the track copied: the first audio track, or "0:<n>"
    // ffmpeg's listing of the container's tracks (track_listing.h), from a
    // second opening of the input; none when empty.
    std::string listing;
    // The timing of the copied track's packets (packet_timing.h); none when
    // empty.
    std::string packets;
    // Audio frames the task converts (0: all): the copy ends
    // kExtractionMarginFrames after them.
    uint64_t frame_limit = 0;
};

// ffmpeg argument vectors of the runs; a frame limit ends the extraction
// soon after those frames, counted in the track's own
// packets (an audio frame each), wherever in the container's timeline the
// track starts and however its timestamps run.  The extraction logs at
// "level+info", so that its log holds the input's dump; ffmpeg is told to
// leave the timestamps of the packets listed as the container has them
// (it would take a jump in an MPEG-TS out).
std::vector<std::string> extraction_arguments(const Settings& settings, const std::string& input_path,
                                              const CopyFiles& files, ContainerLook look = ContainerLook::usual);
// One ffmpeg run that lists the container's tracks (track_listing.h) into
// `listing_path` and copies nothing.
std::vector<std::string> listing_arguments(const Settings& settings, const std::string& input_path,
                                           const std::string& listing_path, ContainerLook look = ContainerLook::usual);
// One ffmpeg run that reads the container as far as the whole look does
// and copies nothing, its dump in its log: of `track` (a track ffmpeg
// describes), no frame, so that it ends with status 0 when it read the
// container as far as it could.
std::vector<std::string> whole_look_arguments(const Settings& settings, const std::string& input_path, int track);
// One ffmpeg run that copies the first audio frames of each of several
// tracks (their numbers, 0:n, and the files they go to), however late in
// the container each starts, enough to tell whether they carry JOC objects.
std::vector<std::string> track_start_arguments(const Settings& settings, const std::string& input_path,
                                               const std::vector<std::pair<int, std::string>>& tracks,
                                               ContainerLook look = ContainerLook::usual);

// ffmpeg's output argument of the core decode: its standard output, which
// the conversion reads while ffmpeg decodes.
inline constexpr const char* kCoreDecodeOutput = "pipe:1";

// `output` is ffmpeg's output argument (kCoreDecodeOutput, or
// ffmpeg_file_argument of a file); a `frame_limit` other than 0 ends the
// decode after that many audio frames ("-t" with their duration).  The
// stream is read as E-AC-3 whatever its name says (a descriptor's name
// says nothing): ffmpeg's E-AC-3 reader takes AC-3 syncframes as well.
std::vector<std::string> decoding_arguments(const Settings& settings, const std::string& stream_path,
                                            int joc_core_channels, const std::string& output, uint64_t frame_limit = 0);

// The "-t" value of `frames` audio frames: seconds with three decimals.
std::string decode_duration_argument(uint64_t frames);

}  // namespace kyr::task
