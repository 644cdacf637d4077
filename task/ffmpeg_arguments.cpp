#include "task/ffmpeg_arguments.h"

#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "base/fs_utf8.h"
#include "task/packet_timing.h"
#include "task/stream_survey.h"

namespace kyr::task {

namespace {

// A threshold in seconds that no timestamp of a container passes.
constexpr const char* kNeverSeconds = "1000000000";
static_assert(kNeverJumpSeconds == 1e9, "the packets' timing refuses what ffmpeg is told never happens");

// ffmpeg's reading of a container opened for a copy: further than its
// default for the tracks' parameters when `look` says so.
void add_container_input(std::vector<std::string>* args, ContainerLook look, const std::string& input_path) {
    if (look != ContainerLook::usual) {
        // The whole look's time is one no container reaches (in
        // microseconds, as ffmpeg takes it).
        const uint64_t seconds =
            look == ContainerLook::further ? kFurtherLookSeconds : static_cast<uint64_t>(kNeverJumpSeconds);
        args->insert(args->end(), {"-analyzeduration", std::to_string(seconds * 1000000), "-probesize",
                                   std::to_string(kFurtherLookBytes)});
    }
    args->insert(args->end(), {"-protocol_whitelist", "file", "-i", ffmpeg_file_argument(input_path)});
}

// The listing of every track of the input numbered `input` (unknown kinds
// too), in order: the header of a frame-checksum output that ends before
// its first packet.
void add_listing(std::vector<std::string>* args, const char* input, const std::string& listing_path) {
    args->insert(args->end(), {"-map", input, "-c", "copy", "-copy_unknown", "-t", "0", "-f", "framecrc",
                               ffmpeg_file_argument(listing_path)});
}

// The start of an ffmpeg run that copies from the input: its log at
// `loglevel`, no progress lines, nothing read from standard input, outputs
// overwritten, the packets' timestamps as the container has them (ffmpeg
// would take a jump back of more than 0.1 s or one of more than 10 s out of
// an MPEG-TS, and mark one of more than an hour as missing elsewhere; its
// muxers still hold a jump back at the timestamp before it, which the
// packets' timing reads as such), only files opened, then the input.
std::vector<std::string> copy_arguments(const Settings& settings, const char* loglevel, const std::string& input_path,
                                        ContainerLook look) {
    std::vector<std::string> args{settings.ffmpeg_resolved,
                                  "-hide_banner",
                                  "-loglevel",
                                  loglevel,
                                  "-nostats",
                                  "-nostdin",
                                  "-y",
                                  "-copyts",
                                  "-dts_delta_threshold",
                                  kNeverSeconds,
                                  "-dts_error_threshold",
                                  kNeverSeconds};
    add_container_input(&args, look, input_path);
    return args;
}

}  // namespace

std::string ffmpeg_file_argument(const std::string& utf8_path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(fs_utf8::to_path(utf8_path), ec);
    return "file:" + (ec ? utf8_path : fs_utf8::from_path(absolute));
}

std::vector<std::string> extraction_arguments(const Settings& settings, const std::string& input_path,
                                              const CopyFiles& files, ContainerLook look) {
    // Every line of ffmpeg's log carries its level, and the input's dump
    // (its streams and duration) is among them.
    std::vector<std::string> args = copy_arguments(settings, "level+info", input_path, look);
    if (!files.listing.empty()) {
        // The listing reads an input of its own: once it is written ffmpeg
        // reads no more of that one, where every track of the copy's input
        // would be read to its end (an MP4's video, whose bytes the copy
        // of its audio track skips).  Every track of it, in order, unknown
        // kinds too; the header is the listing, no packet is needed.
        add_container_input(&args, look, input_path);
        add_listing(&args, "1", files.listing);
    }
    // Only the frames the task converts are copied, and a second more, in
    // the track's own packets (an audio frame each): the container's
    // timeline, which a track may join late or leave by a jump, counts
    // for nothing.
    std::vector<std::string> limit;
    if (files.frame_limit != 0 && files.frame_limit <= kLongestTimedFrames) {
        limit = {"-frames:a", std::to_string(files.frame_limit + kExtractionMarginFrames)};
    }
    const auto add_copy = [&](std::initializer_list<const char*> format, const std::string& path) {
        args.insert(args.end(), {"-map", files.stream_map, "-vn", "-c:a", "copy"});
        args.insert(args.end(), limit.begin(), limit.end());
        args.insert(args.end(), format.begin(), format.end());
        args.push_back(ffmpeg_file_argument(path));
    };
    // The packets' timestamps, a line each (with a cheap checksum); the
    // stream itself last.
    if (!files.packets.empty()) add_copy({"-f", "framehash", "-hash", "adler32"}, files.packets);
    add_copy({"-f", "eac3"}, files.stream);
    return args;
}

std::vector<std::string> listing_arguments(const Settings& settings, const std::string& input_path,
                                           const std::string& listing_path, ContainerLook look) {
    std::vector<std::string> args = copy_arguments(settings, "level+info", input_path, look);
    add_listing(&args, "0", listing_path);
    return args;
}

std::vector<std::string> whole_look_arguments(const Settings& settings, const std::string& input_path, int track) {
    // A track ffmpeg cannot describe would fail any output it went to,
    // whatever the look found: only one it describes goes to the output,
    // which keeps nothing.
    std::vector<std::string> args = copy_arguments(settings, "level+info", input_path, ContainerLook::whole);
    args.insert(args.end(), {"-map", "0:" + std::to_string(track), "-c", "copy", "-frames", "0", "-f", "null", "-"});
    return args;
}

std::vector<std::string> track_start_arguments(const Settings& settings, const std::string& input_path,
                                               const std::vector<std::pair<int, std::string>>& tracks,
                                               ContainerLook look) {
    // Its warnings too, each with its level: a run that reports damage
    // proves nothing of a track it copied nothing of.
    std::vector<std::string> args = copy_arguments(settings, "level+warning", input_path, look);
    // Each output ends after its own track's first packets (an audio frame
    // each: ffmpeg's parser joins a dependent substream to its independent
    // one), however late in the container's timeline the track starts; the
    // run ends once every output has them, or with the input.
    const std::string packets = std::to_string(kTrackProbeFrames + 2);
    for (const auto& [track, path] : tracks) {
        const std::string map = "0:" + std::to_string(track);
        args.insert(args.end(), {"-map", map, "-vn", "-c:a", "copy", "-frames:a", packets, "-f", "eac3"});
        args.push_back(ffmpeg_file_argument(path));
    }
    return args;
}

std::string decode_duration_argument(uint64_t frames) {
    // Whole milliseconds: an audio frame lasts exactly 32 ms.
    const uint64_t ms = frames * 32;
    return fmt("%llu.%03llu", static_cast<unsigned long long>(ms / 1000), static_cast<unsigned long long>(ms % 1000));
}

std::vector<std::string> decoding_arguments(const Settings& settings, const std::string& stream_path,
                                            int joc_core_channels, const std::string& output, uint64_t frame_limit) {
    std::vector<std::string> args{settings.ffmpeg_resolved, "-hide_banner", "-loglevel", "error", "-nostdin"};
    if (settings.eac3_target_level != 0) {
        args.push_back("-target_level");
        args.push_back(fmt("%d", settings.eac3_target_level));
    }
    args.push_back("-drc_scale");
    args.push_back(fmt("%.10g", settings.eac3_drc_scale));
    for (const char* a : {"-y", "-protocol_whitelist", "file", "-f", "eac3", "-i"}) args.emplace_back(a);
    args.push_back(ffmpeg_file_argument(stream_path));
    for (const char* a : {"-map", "0:a:0", "-vn"}) args.emplace_back(a);
    if (joc_core_channels != 7) {
        args.emplace_back("-ac");
        args.emplace_back("6");
    }
    for (const char* a : {"-ar", "48000", "-c:a", "pcm_f32le"}) args.emplace_back(a);
    if (frame_limit != 0 && frame_limit <= kLongestTimedFrames) {
        // The decode stops where the conversion does (ffmpeg trims the
        // output to the sample).
        args.emplace_back("-t");
        args.push_back(decode_duration_argument(frame_limit));
    }
    for (const char* a : {"-f", "f32le"}) args.emplace_back(a);
    args.push_back(output);
    return args;
}

}  // namespace kyr::task
