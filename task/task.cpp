// The conversion driver: preparation of a task (settings, validation, work
// directory, extraction, JOC probe, core PCM, frame count, metadata report)
// and the metadata-only exit.
#include "task/task.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <new>
#include <random>
#include <system_error>
#include <utility>

#include "base/file_roles.h"
#include "base/fs_utf8.h"
#include "task/conversion.h"
#include "task/core_pcm.h"
#include "task/event_bus.h"
#include "task/extraction.h"
#include "task/ffmpeg_files.h"
#include "task/ffmpeg_log.h"
#include "task/held_files.h"
#include "task/packet_timing.h"
#include "task/process.h"
#include "task/result_json.h"
#include "task/stream_survey.h"
#include "task/task_records.h"
#include "task/track_listing.h"

namespace kyr::task {

namespace {

using Clock = std::chrono::steady_clock;

// A threshold in seconds that no timestamp of a container passes.
constexpr const char* kNeverSeconds = "1000000000";
static_assert(kNeverJumpSeconds == 1e9, "the packets' timing refuses what ffmpeg is told never happens");

// The files ffmpeg writes into the work directory for the task: the copy
// of the track, the listings of the container's tracks and of the copy's
// packets, the start of track <n>.
constexpr const char* kCopyName = "input.eac3";
constexpr const char* kTracksName = "tracks.txt";
constexpr const char* kPacketsName = "packets.txt";
constexpr const char* kPacketsWhat = "listing of the copy's packets";
std::string track_start_name(int track) {
    return fmt("track_%d.eac3", track);
}

// Bytes a copy out of a container of `container_bytes` may hold: the
// container's (a Matroska file may strip the first bytes of every frame,
// which the copy gets back), twice over, and a MiB.
uint64_t copy_bound(uint64_t container_bytes) {
    return container_bytes > UINT64_MAX / 4 ? UINT64_MAX : 2 * container_bytes + (uint64_t{1} << 20);
}

// Bytes the listing of a copy of `copy_bytes` may hold: a header, and a
// line per packet (well under 512 bytes, side data included) of at least
// 64 bytes of the copy (no syncframe is shorter).
uint64_t listing_bound(uint64_t copy_bytes) {
    return copy_bytes > UINT64_MAX / 16 ? UINT64_MAX : (uint64_t{1} << 20) + 8 * copy_bytes;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// ffmpeg's reading of a container opened for a copy: further than its
// default for the tracks' parameters when `look` says so.
void add_container_input(std::vector<std::string>* args, ContainerLook look, const std::string& input_path) {
    if (look == ContainerLook::further) {
        args->insert(args->end(), {"-analyzeduration", std::to_string(kFurtherLookSeconds * 1000000), "-probesize",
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

bool is_elementary_stream(const std::string& input_path) {
    const std::string lower = ascii_lower(input_path);
    return ends_with(lower, ".eac3") || ends_with(lower, ".ec3");
}

std::string ffmpeg_file_argument(const std::string& utf8_path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(fs_utf8::to_path(utf8_path), ec);
    return "file:" + (ec ? utf8_path : fs_utf8::from_path(absolute));
}

namespace {

// `text` with `from` as a whole name ("/dev/fd/5" is not in "/dev/fd/51")
// spelt `to`.
void rename_whole(std::string* text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at)) {
        const size_t end = at + from.size();
        if (end < text->size() && (*text)[end] >= '0' && (*text)[end] <= '9') {
            at = end;
            continue;
        }
        text->replace(at, from.size(), to);
        at += to.size();
    }
}

}  // namespace

std::string WorkNames::shown_log(std::string text) const {
    // The input and the copy, before the work directory they may lie in.
    rename_whole(&text, input_reached, input_named);
    rename_whole(&text, stream_reached, stream_named);
    if (!reached.empty()) {
        // Only the directory as a whole path's start ("/proc/<pid>/fd/5" is
        // not in "/proc/<pid>/fd/51"): followed by a file's name.
        const std::string from = reached + "/";
        const std::string to = absolute + "/";
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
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

std::vector<std::string> track_start_arguments(const Settings& settings, const std::string& input_path,
                                               const std::vector<std::pair<int, std::string>>& tracks,
                                               ContainerLook look) {
    std::vector<std::string> args = copy_arguments(settings, "error", input_path, look);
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

namespace {

// The folders the task makes for what it writes (the product and its
// spool, the work folder, a device output's spool, the report of its
// result), each made once and known by what was made: removed when the
// task ends, after its report, if nothing else is in them then (the
// product, the report, a file put there meanwhile keep them), never a
// folder that was there before.
class RunFolders {
public:
    RunFolders() = default;
    ~RunFolders() { made.remove_empty(); }
    RunFolders(const RunFolders&) = delete;
    RunFolders& operator=(const RunFolders&) = delete;

    fs_utf8::MadeFolders made;
};

// Removes everything in the folder open at `dir`, through descriptors:
// nothing is looked up again by a path that a name swapped meanwhile could
// lead elsewhere, and links are removed, never followed.
void remove_contents(int dir) {
    const int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR* list = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (list == nullptr) {
        if (listed >= 0) ::close(listed);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(list)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(list);
    for (const std::string& name : names) {
        if (::unlinkat(dir, name.c_str(), 0) == 0 || errno != EISDIR) continue;
        const int inner = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) continue;
        remove_contents(inner);
        ::close(inner);
        (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    }
}

// A file of the task's work directory.
struct WorkFile {
    std::string path;   // through the directory's descriptor: what every access, ours and ffmpeg's, takes
    std::string shown;  // its ordinary path, as messages name it
};

// The task's work directory "kyr_task_<n>": made on first need,
// exclusively (a fresh name, never an existing directory or link) with
// owner-only permissions, in the work folder (its missing folders made and
// noted); removed with everything in it when the task ends, whatever the
// road out, through the descriptors it was made with.  Its files are
// reached only through its descriptor (WorkNames), never by its name looked
// up again, which others may have changed meanwhile in a folder they may
// write.
class WorkDirectory {
public:
    // `folder` is the work folder as validation walked it.
    WorkDirectory(fs_utf8::HeldFolder* folder, fs_utf8::MadeFolders* folders) : folder_(folder), folders_(folders) {}
    ~WorkDirectory() { remove(); }
    WorkDirectory(const WorkDirectory&) = delete;
    WorkDirectory& operator=(const WorkDirectory&) = delete;

    Status ensure() { return self_ < 0 ? create_temp_dir() : Status{}; }
    // A file of the directory; none (empty paths, which nothing opens)
    // before the directory is made.
    WorkFile file(const std::string& name) const {
        if (names_.reached.empty()) return WorkFile{};
        return {names_.reached + "/" + name, fs_utf8::from_path(fs_utf8::to_path(names_.shown) / name)};
    }
    const WorkNames& names() const { return names_; }
    // The directory's own descriptor (-1 before it is made): what the
    // files ffmpeg writes in it are read through.
    int descriptor() const { return self_; }
    // The input held open as ffmpeg is to read a container: a link in the
    // directory, named "source" with the input's extension (which ffmpeg's
    // guess of a damaged container's format goes by), that leads to the
    // descriptor ("/proc/<pid>/fd/<n>"), never to the input's name; the
    // descriptor itself ("/dev/fd/<n>", handed to ffmpeg) when no such
    // link can be made.
    std::string source(const std::string& input_path, const fs_utf8::HeldInput& input) const {
        const std::string extension = fs_utf8::from_path(fs_utf8::to_path(input_path).extension());
        const std::string name = "source" + extension;
        const std::string through = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(input.descriptor());
        if (self_ < 0 || ::symlinkat(through.c_str(), self_, name.c_str()) != 0) return input.for_child();
        return file(name).path;
    }
    void remove() {
        if (self_ >= 0) {
            remove_contents(self_);
            // Only the folder made: under the name it was made with, or,
            // renamed away meanwhile, where it is now.
            (void)fs_utf8::remove_empty_folder(base_, name_, self_, device_, inode_);
            ::close(self_);
        }
        if (base_ >= 0) ::close(base_);
        self_ = -1;
        base_ = -1;
        names_ = WorkNames{};
    }

private:
    Status create_temp_dir() {
        const std::string& base = folder_->shown();
        // A folder chain that cannot be made says why (a read-only disk, a
        // folder that cannot be written), not the missing folder after it.
        base_ = open_base();
        int reason = base_ < 0 ? errno : EEXIST;
        std::random_device random;
        for (int attempt = 0; base_ >= 0 && attempt < 16; ++attempt) {
            const std::string name = fmt("kyr_task_%u", static_cast<unsigned>(random()));
            if (::mkdirat(base_, name.c_str(), 0700) == 0) {
                self_ = ::openat(base_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                struct stat st {};
                const bool opened = self_ >= 0 && ::fstat(self_, &st) == 0;
                if (opened && fs_utf8::not_ours(base_, st, true)) {
                    // Where others may rename what is in the work folder,
                    // the folder just made was renamed away and one of
                    // theirs put at its name before it was opened: theirs
                    // is left alone, and another name tried.
                    ::close(self_);
                    self_ = -1;
                    reason = EEXIST;
                    continue;
                }
                if (opened) {
                    name_ = name;
                    device_ = st.st_dev;
                    inode_ = st.st_ino;
                    const std::string shown = fs_utf8::from_path(fs_utf8::to_path(base) / name);
                    const Status reached = reach(shown);
                    if (reached.ok()) return reached;
                    remove();
                    return reached;
                }
                reason = errno;
                if (self_ >= 0) ::close(self_);
                self_ = -1;
                (void)::unlinkat(base_, name.c_str(), AT_REMOVEDIR);
                break;
            }
            reason = errno;
            // Another task that had made the folder for its work has just
            // removed it again: made anew.
            if (reason == ENOENT) {
                ::close(base_);
                folder_->reopen();
                base_ = open_base();
                if (base_ < 0) reason = errno;
                continue;
            }
            if (reason != EEXIST) break;
        }
        if (base_ >= 0) ::close(base_);
        base_ = -1;
        return Status::fail(
            KYR_ERR_IO, "input",
            "cannot create a work directory in " + fs_utf8::shown_path(base) + ": " + fs_utf8::system_reason(reason));
    }

    // The work folder, its missing folders made below the folder that
    // validation held and noted: a descriptor of its own, or -1 (errno).
    int open_base() {
        const int folder = folder_->open(folders_);
        return folder < 0 ? -1 : ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    }

    // The directory just made, named `shown`, through its descriptor in
    // this process's /proc: ffmpeg, a child of the same user, reaches it
    // there as well.  Without /proc no path leads to the directory alone,
    // and the task fails rather than name its files by a path that others
    // may redirect.
    Status reach(const std::string& shown) {
        const std::string reached = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(self_);
        struct stat st {};
        int reason = 0;
        if (::stat(reached.c_str(), &st) != 0) {
            reason = errno;
        } else if (!S_ISDIR(st.st_mode) || st.st_dev != device_ || st.st_ino != inode_) {
            reason = ENOENT;
        }
        if (reason != 0) {
            return Status::fail(KYR_ERR_IO, "input",
                                "cannot reach the work directory " + fs_utf8::shown_path(shown) +
                                    " through its descriptor at " + reached +
                                    " (the system's /proc is needed): " + fs_utf8::system_reason(reason));
        }
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(fs_utf8::to_path(shown), ec);
        names_.reached = reached;
        names_.shown = shown;
        names_.absolute = ec ? shown : fs_utf8::from_path(absolute);
        return Status{};
    }

    fs_utf8::HeldFolder* folder_;
    fs_utf8::MadeFolders* folders_;
    WorkNames names_;
    int base_ = -1;  // the folder it was made in
    int self_ = -1;  // the work directory
    std::string name_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// How an ffmpeg run ended, when not with status 0; empty otherwise.
std::string exit_text(const io::ProcessResult& ran) {
    if (ran.term_signal == SIGXFSZ) return "ffmpeg was ended by SIGXFSZ";
    switch (ran.exit_code) {
        case 0: return std::string();
        case 127: return "ffmpeg could not be started";
        case 128: return "ffmpeg was ended by a signal";
        default: return fmt("ffmpeg exited with status %d", ran.exit_code);
    }
}

// `words` followed by how the run ended, in brackets, when it failed.
std::string with_exit(const std::string& words, const io::ProcessResult& ran) {
    const std::string exit = exit_text(ran);
    return exit.empty() ? words : words + " (" + exit + ")";
}

// Why the core decode failed, on one line: ffmpeg's errors in its own
// words (joined by "; ", as the extraction's), or what its exit says.
std::string decode_reason(const io::ProcessResult& ran, const WorkNames& work) {
    const bool partial = ran.output.size() >= io::kProcessOutputTail;
    const std::string reason =
        one_line_reason(parse_ffmpeg_log(work.shown_log(ran.output), std::string_view(), std::string_view(), partial));
    if (!reason.empty()) return reason;
    return with_exit("no output", ran);
}

// Why the extraction failed, on one line: ffmpeg's errors in its own
// words (its log at "level+info" also holds the input's dump), or what its
// exit says.
std::string extraction_reason(const io::ProcessResult& ran, const FfmpegLog& log) {
    const std::string reason = one_line_reason(log);
    if (!reason.empty()) return reason;
    return with_exit(ran.output.empty() ? "no output" : "no error message", ran);
}

// Whether a failed ffmpeg run failed to write its file (a full disk, a
// quota, the file-size limit): the programme is not to blame then.  ffmpeg
// names the system's reason in its own words; past the file-size limit it
// is ended by SIGXFSZ unless it ignores that signal.
bool ffmpeg_could_not_write(const io::ProcessResult& ran) {
    if (ran.term_signal == SIGXFSZ) return true;
    for (const int reason : {ENOSPC, EDQUOT, EFBIG}) {
        if (ran.output.find(std::strerror(reason)) != std::string::npos) return true;
    }
    return false;
}

// Why nothing can be written into the folder of `path` (a full disk, a
// quota): the system's reason, learnt by writing one byte into that file of
// the task's own; empty when the byte was written.  ffmpeg's own words for
// it are lost when its log lies on the same full disk.
std::string folder_write_failure(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int reason = errno;
        return reason == EEXIST ? std::string() : std::strerror(reason);
    }
    const char byte = 0;
    ssize_t n = -1;
    do {
        n = ::write(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    const int reason = n < 0 ? errno : 0;
    ::close(fd);
    ::unlink(path.c_str());
    return n < 0 ? std::strerror(reason) : std::string();
}

// The failure of an ffmpeg run that could not write `path`; `reason` is
// ffmpeg's, may be empty.
std::string write_failure_text(const io::ProcessResult& ran, const std::string& reason, const char* what,
                               const std::string& path) {
    std::string text = std::string("ffmpeg could not write ") + what + " to " + fs_utf8::shown_path(path);
    text += ran.term_signal == SIGXFSZ ? " (the file-size limit was reached: SIGXFSZ)"
                                       : " (no space, quota or file-size limit)";
    if (!reason.empty()) text += ": " + reason;
    return text;
}

}  // namespace

Status judge_core_decode(const CoreDecode::Outcome& outcome, uint64_t frames, int channels, bool check_length,
                         const WorkNames& work) {
    if (!outcome.status.ok()) {
        return Status::fail(KYR_ERR_INPUT_FORMAT, "decode",
                            "ffmpeg could not decode the core PCM: " + decode_reason(outcome.run, work));
    }
    if (outcome.bytes == 0) return Status::fail(KYR_ERR_INPUT_FORMAT, "decode", "ffmpeg produced no core PCM");
    const uint64_t frame_bytes = kFrameSamples * static_cast<uint64_t>(channels) * sizeof(float);
    const uint64_t need = frames * frame_bytes;
    if (!check_length || outcome.bytes == need) return Status{};
    // ffmpeg decoded what it could read: a stream whose syncframes it
    // skipped or cut short is damaged.
    return Status::fail(
        KYR_ERR_INPUT_FORMAT, "decode",
        fmt("core PCM decoded by ffmpeg holds %llu bytes, but %llu audio frames of %d-channel float32 PCM need %llu "
            "bytes; the stream and its decode disagree on the number of frames (%llu in the stream, %.3f decoded), so "
            "the stream may be damaged",
            static_cast<unsigned long long>(outcome.bytes), static_cast<unsigned long long>(frames), channels,
            static_cast<unsigned long long>(need), static_cast<unsigned long long>(frames),
            static_cast<double>(outcome.bytes) / static_cast<double>(frame_bytes)));
}

namespace {

// The format of the task's product as planned: the ADM master is 24-bit
// only; a speaker or binaural WAV has the format asked for (until its clip
// action turns an int24 product to float32).  0 when the task makes no such
// product (a metadata-only task) or the record names none.
uint32_t planned_format(const Settings& s) {
    if (s.metadata_only) return 0;
    if (s.operation == KYR_OPERATION_ADM_BWF) return KYR_OUTPUT_FORMAT_PCM24;
    if ((s.operation == KYR_OPERATION_SPEAKER || s.operation == KYR_OPERATION_BINAURAL) &&
        s.output_format == KYR_OUTPUT_FORMAT_PCM24) {
        return KYR_OUTPUT_FORMAT_PCM24;
    }
    return KYR_OUTPUT_FORMAT_FLOAT32;
}

// The preparation of one task (settings, validation, work directory,
// extraction, the stream survey, core PCM, frame count, metadata report),
// then the conversion of its product.
class TaskRun {
public:
    TaskRun(const kyr_task_config& config, const kyr_event_sink* sink, kyr_task_result* result, std::string report_path)
        : config_(config),
          report_path_(std::move(report_path)),
          settings_(normalise(config)),
          metadata_hold_(settings_.metadata_json_path),
          start_(Clock::now()),
          bus_(sink),
          result_(result),
          work_(&held_.work, &made_.made) {
        bus_.emit(KYR_EVENT_TASK_STARTED, KYR_STAGE_INPUT, KYR_LEVEL_INFO, "task started");
        if (result_ != nullptr) {
            reset_result(result_);
            // A task that fails or is cancelled before its product's
            // format is decided reports the format the product would have
            // had, not the zero of an untouched field.
            result_->output_format_actual = planned_format(settings_);
        }
        fail_ = [this](kyr_error code, const std::string& stage, const std::string& message) {
            return fail(code, stage, message);
        };
        prepared_.settings = &settings_;
        prepared_.bus = &bus_;
        prepared_.result = result_;
        prepared_.start = start_;
        prepared_.made_folders = &made_.made;
        prepared_.held = &held_;
        prepared_.remove_work_dir = [this] { work_.remove(); };
    }

    Status run() {
        try {
            return steps();
        } catch (const std::bad_alloc&) {
            return fail(KYR_ERR_OUT_OF_MEMORY, "task", "the task ran out of memory");
        } catch (const std::exception& e) {
            return fail(KYR_ERR_INTERNAL, "task", std::string("internal error: ") + e.what());
        } catch (...) {
            return fail(KYR_ERR_INTERNAL, "task", "the task ended with an unexpected error");
        }
    }

    // The result's JSON text and a line feed written as the caller's
    // report, once the task has ended and its result is final: through
    // the name validation walked, into the folders the task made or holds
    // (a folder still to be made is made now and noted with the task's,
    // which are removed only after this, when empty).  A wait for a FIFO's
    // reader (or a device) to take more ends with the task's cancel token.
    // Written into a folder that was moved meanwhile, the reason says
    // where it is.
    void write_report(const kyr_task_result& result, ResultReport* report) {
        report->written = false;
        if (!held_.report_walked) {
            // Validation did not get to it (the task ran out of memory
            // first): its first walk is now.
            held_.report_walked = true;
            const fs_utf8::WalkFailure walked = held_.report.hold(report_path_);
            if (walked.error == EPERM) {
                held_.report_error = EPERM;
                held_.report_refused = walked.message(std::string(), report_path_);
            }
        }
        if (!held_.report_refused.empty()) {
            report->error = held_.report_error;
            report->reason = held_.report_refused;
            return;
        }
        std::string text;
        if (!result_to_json(result, &text).ok()) {
            report->error = EINVAL;
            report->reason = "the result could not be turned into JSON";
            return;
        }
        const kyr_cancel_token* token = settings_.cancel_token;
        const fs_utf8::TextWrite written = fs_utf8::replace_file(
            held_.report, text + "\n", [token] { return cancel_requested(token); }, &made_.made);
        report->written = written.ok();
        report->error = written.error;
        report->reason = written.reason;
        if (written.ok()) {
            report->reason = fs_utf8::moved_words(held_.report.whereabouts());
        } else if (written.error == EEXIST && !held_.report.held()) {
            // The walk stopped at a link that leads nowhere, where a folder
            // would have to be made: said as kyr_cli says it.
            const std::string words =
                file_roles::place_refusal(file_roles::Written::report, report_path_, {file_roles::kPartial});
            if (!words.empty()) report->reason = words;
        }
    }

private:
    Status steps() {
        Status s = validate_config();
        if (!s.ok()) return s;
        const Clock::time_point decode_start = Clock::now();
        s = extract_stream();
        if (s.ok() && !refused_.empty()) s = fail(KYR_ERR_IO, "input", refused_);
        if (!s.ok()) return s;
        Clock::time_point survey_start = Clock::now();
        s = survey_stream_once();
        if (!s.ok()) return s;
        double survey_seconds = seconds_since(survey_start);
        if (copy_fell_short()) {
            s = extract_track(track_ >= 0 ? fmt("0:%d", track_) : "0:a:0", track_, false, 0);
            if (!s.ok()) return s;
            survey_start = Clock::now();
            s = survey_stream_once();
            if (!s.ok()) return s;
            survey_seconds += seconds_since(survey_start);
        }
        if (cancelled()) return cancel();
        s = check_timing();
        if (!s.ok()) return s;
        s = check_extracted_length();
        if (!s.ok()) return s;
        s = check_survey();
        if (!s.ok()) return s;
        s = check_container_joc();
        if (!s.ok()) return s;
        s = provide_core_pcm();
        if (!s.ok()) return s;
        // The extraction's time; the decode's own running time (from its
        // start, which the line above includes) is added when it ends.
        prepared_.decode_seconds = seconds_since(decode_start) - survey_seconds -
                                   (prepared_.decode != nullptr ? prepared_.decode->seconds() : 0.0);
        s = count_frames();
        if (!s.ok()) return s;
        if (wants_report()) {
            Status reported = survey_.report_status;
            if (reported.ok())
                reported =
                    write_metadata_report(settings_, &bus_, survey_.report, &metadata_json_, &held_.metadata_json);
            metadata_hold_.release();
            // Cancelled while the lines were printed or the metadata JSON
            // waited for its reader.
            if (reported.code == KYR_ERR_CANCELLED || cancelled()) {
                if (decode_.started()) decode_.stop();
                return cancel();
            }
            if (!reported.ok()) return fail_after_decode(reported.code, reported.stage, reported.message);
            if (settings_.metadata_only) return finish_metadata_only();
        }
        s = check_core_pcm_size();
        if (!s.ok()) return s;
        prepared_.metadata_json = &metadata_json_;
        return convert(prepared_, fail_);
    }

    // A failure found while ffmpeg decodes: ffmpeg's own failure, when it
    // has one, is the task's, as when the decode ran to its end before
    // anything else was looked at.
    Status fail_after_decode(kyr_error code, const std::string& stage, const std::string& message) {
        if (decode_.started()) {
            const CoreDecode::Outcome outcome = decode_.finish();
            if (outcome.interrupted) return cancel();
            const Status judged = judge_core_decode(outcome, 0, 0, false, prepared_.work);
            if (!judged.ok()) return fail(judged.code, judged.stage, judged.message);
        }
        return fail(code, stage, message);
    }

    Status fail(kyr_error code, const std::string& stage, const std::string& message) {
        // A failed task leaves no metadata JSON (only its report).
        metadata_json_.discard();
        bus_.error(code, stage, message);
        if (result_ != nullptr) {
            result_->status = KYR_TASK_STATUS_FAILED;
            result_->error_code = code;
            copy_text(result_->error_stage, sizeof(result_->error_stage), stage);
            copy_text(result_->error_message, sizeof(result_->error_message), message);
            result_->t_total = seconds_since(start_);
        }
        bus_.emit(KYR_EVENT_TASK_FAILED, KYR_STAGE_DONE, KYR_LEVEL_ERROR, message, code);
        return Status::fail(code, stage, message);
    }

    // The input's descriptor in ffmpeg's words and its log read as naming
    // the input by its ordinary path.
    void name_input(WorkNames* work) const {
        work->input_reached = ffmpeg_file_argument(input_argument_);
        work->input_named = ffmpeg_file_argument(settings_.input_path);
    }

    bool cancelled() const { return cancel_requested(settings_.cancel_token); }
    io::CancelCheck cancel_check() const {
        return [this] { return cancelled(); };
    }
    Status cancel() {
        metadata_json_.discard();
        return report_cancellation(bus_, result_, start_, 0);
    }

    // Warnings and errors become events in list order.
    Status validate_config() {
        std::vector<kyr_validation_issue> issues;
        uint32_t errors = 0;
        const Status valid = validate(config_, &issues, &errors, &held_, report_path_);
        std::string first_error;
        for (const kyr_validation_issue& issue : issues) {
            const std::string field(field_text(issue.field, sizeof(issue.field)));
            const std::string message(field_text(issue.message, sizeof(issue.message)));
            if (issue.severity < KYR_SEVERITY_ERROR) {
                bus_.warning(field, message);
            } else {
                bus_.error(static_cast<kyr_error>(issue.code), field, message);
                if (first_error.empty()) first_error = message;
            }
        }
        if (valid.ok()) return Status{};
        return fail(KYR_ERR_INVALID_CONFIG, "config", first_error.empty() ? valid.message : first_error);
    }

    // The elementary stream every later step reads: the input itself, or
    // the stream ffmpeg copies out of the container.  The first copy takes
    // the first audio track and lists the container's tracks: when it holds
    // more than one E-AC-3 or AC-3 track, the first that carries JOC
    // objects is taken, else the first of them (as when the first audio
    // track is in another format, or when the start of a track before the
    // one that carries them could not be looked at).
    Status extract_stream() {
        // The input validation opened, by its descriptor: for this process
        // and for ffmpeg, which inherits it.  Without /proc no path leads to
        // it, and the task fails saying so rather than read a name others
        // may have changed.
        const std::string unreachable = held_.input.unreachable("the input");
        if (!unreachable.empty()) return fail(KYR_ERR_IO, "input", unreachable);
        prepared_.stream_path = held_.input.reached();
        prepared_.stream_argument = held_.input.for_child();
        prepared_.stream_shown = settings_.input_path;
        input_argument_ = held_.input.for_child();
        name_input(&prepared_.work);
        if (is_elementary_stream(settings_.input_path)) return Status{};
        const Status made = work_.ensure();
        if (!made.ok()) return fail(made.code, made.stage, made.message);
        prepared_.work = work_.names();
        input_argument_ = work_.source(settings_.input_path, held_.input);
        name_input(&prepared_.work);
        stream_file_ = work_.file(kCopyName);
        prepared_.stream_path.clear();
        prepared_.stream_argument.clear();
        prepared_.stream_shown = stream_file_.shown;
        bus_.stage(KYR_STAGE_INPUT, "extracting the E-AC-3 elementary stream");
        // ffmpeg refuses to list a track it has not described, and the copy
        // with it: where a track may start later than ffmpeg looks, the
        // first copy leaves the tracks to its log's dump.
        listing_in_copy_ = !packets_describe_tracks(input_head());
        Status s = extract_track("0:a:0", -1, true, settings_.max_frames);
        if (!s.ok()) return s;
        // Without a listing the first audio track copied is the one looked
        // at, and no other is guessed at (check_survey,
        // check_container_joc).
        if (!tracks_known_) return Status{};
        // Kept apart: a later copy's log replaces the extraction's.
        const FfmpegLog listing = extraction_log_;
        const ContainerStream* first = nullptr;
        for (const ContainerStream& listed : listing.streams) {
            if (listed.index == copied_track_) first = &listed;
        }
        track_ = copied_track_;
        const std::vector<const ContainerStream*> candidates = eac3_streams(listing);
        tracks_looked_at_ = candidates.size();
        // The first copy holds the first audio track (or the first that may
        // be taken, in place of one ffmpeg could not describe): when that
        // one is the first E-AC-3 or AC-3 track and carries JOC objects, it
        // is taken as it is; the starts of the others are looked at
        // together, once.
        const bool first_copied = first != nullptr && !candidates.empty() && first == candidates.front();
        const size_t from = first_copied ? 1 : 0;
        std::vector<JocCarriage> carriages(candidates.size(), JocCarriage::unknown);
        bool looked = false;
        const ContainerStream* too_late = nullptr;
        const ContainerStream* chosen = choose_track(listing.streams, [&](const ContainerStream& track) {
            const size_t at =
                static_cast<size_t>(std::find(candidates.begin(), candidates.end(), &track) - candidates.begin());
            // A track that ffmpeg did not describe even when it looked
            // further cannot be copied, nor its start looked at.
            if (!track.described && look_ == ContainerLook::further) {
                too_late = &track;
                return JocCarriage::unknown;
            }
            if (at < from) {
                carriages[at] = joc_carriage(prepared_.stream_path);
            } else if (!looked) {
                looked = true;
                look_at_track_starts(candidates, from, &carriages);
            }
            return at < carriages.size() ? carriages[at] : JocCarriage::unknown;
        });
        if (cancelled()) return cancel();
        // The track taken, which even the further look did not describe.
        if (chosen != nullptr && !chosen->described && look_ == ContainerLook::further) too_late = chosen;
        if (too_late != nullptr) {
            return fail(KYR_ERR_INPUT_FORMAT, "input",
                        too_late_text(fs_utf8::shown_path(settings_.input_path), *too_late));
        }
        // The tracks that kept a later one from being taken: those before
        // the first that carries JOC objects whose start told nothing.
        // (With one, nothing was asked.)
        for (size_t i = 0; candidates.size() > 1 && i < candidates.size(); ++i) {
            if (carriages[i] == JocCarriage::carried) break;
            if (carriages[i] == JocCarriage::unknown && (i < from || looked)) unseen_.push_back(*candidates[i]);
        }
        if (chosen != nullptr && chosen != first) {
            s = extract_track(fmt("0:%d", chosen->index), chosen->index, false, settings_.max_frames);
            if (!s.ok()) return s;
        }
        if (chosen != nullptr && !candidates.empty()) {
            track_ = chosen->index;
            track_codec_ = chosen->codec;
            // Named in the input event, the summary and the report when the
            // container holds several audio tracks.
            if (audio_stream_count(listing) > 1) {
                track_shown_ = track_text(*chosen);
                if (result_ != nullptr && chosen->index >= 0 && chosen->index < 0xFFFF) {
                    result_->input_track = static_cast<uint16_t>(chosen->index + 1);
                    result_->input_track_codec = chosen->codec == "ac3"    ? KYR_TRACK_CODEC_AC3
                                                 : chosen->codec == "eac3" ? KYR_TRACK_CODEC_EAC3
                                                                           : 0;
                }
            }
        }
        return Status{};
    }

    // What the first audio frames of each of `candidates`, from the one at
    // `from` on, tell of JOC objects (`carriages`, in their order), by the
    // start of each copied in one ffmpeg run.  A track of which the run
    // copied nothing (none of its packets, a failed or cancelled run), and
    // one ffmpeg does not describe (which would fail the run for all),
    // stays unknown.
    void look_at_track_starts(const std::vector<const ContainerStream*>& candidates, size_t from,
                              std::vector<JocCarriage>* carriages) {
        std::vector<std::pair<int, std::string>> starts;
        std::vector<size_t> positions;
        for (size_t i = from; i < candidates.size(); ++i) {
            if (!candidates[i]->described) continue;
            starts.emplace_back(candidates[i]->index, work_.file(track_start_name(candidates[i]->index)).path);
            positions.push_back(i);
        }
        if (starts.empty()) return;
        io::ProcessResult ran;
        (void)io::run_process(track_start_arguments(settings_, input_argument_, starts, look_), &ran, cancel_check());
        for (size_t i = 0; i < starts.size(); ++i) {
            if (!ran.cancelled) (*carriages)[positions[i]] = start_carriage(starts[i].first);
            fs_utf8::remove(starts[i].second);
        }
    }

    // The input's first bytes, read through its descriptor.
    std::string input_head() const {
        std::string head(1024, '\0');
        const ssize_t got = ::pread(held_.input.descriptor(), head.data(), head.size(), 0);
        head.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return head;
    }

    // Whether the container is read again, further than ffmpeg reads by
    // default, before a track is taken: its usual look left undescribed a
    // track that may change which one is taken (look_stopped_short), before
    // the track copied (`copied`, -1 for none) when that one carries JOC
    // objects.  Its start is read only then.
    bool look_further(int copied) const {
        if (!look_stopped_short(extraction_log_, -1)) return false;
        for (const ContainerStream& stream : extraction_log_.streams) {
            if (stream.index == copied && (stream.codec == "eac3" || stream.codec == "ac3") &&
                joc_carriage(prepared_.stream_path) == JocCarriage::carried) {
                return look_stopped_short(extraction_log_, copied);
            }
        }
        return true;
    }

    // The container's tracks as ffmpeg lists them in a run of its own, when
    // the copy's log does not hold its dump whole; a listing it refuses (a
    // track it cannot describe) says why they are not known.  False when
    // the run was cancelled.
    bool list_tracks_alone() {
        const WorkFile file = work_.file(kTracksName);
        io::ProcessResult ran;
        (void)io::run_process(listing_arguments(settings_, input_argument_, file.path, look_), &ran, cancel_check());
        if (ran.cancelled) return false;
        std::string unreadable;
        const TrackListing listing = read_track_listing(work_.descriptor(), kTracksName, &unreadable);
        if (!unreadable.empty()) {
            refused_ = unreadable_text("listing of the container's tracks", file, unreadable);
            return true;
        }
        fs_utf8::remove(file.path);
        if (listing.complete && ran.term_signal == 0) {
            tracks_ = listing.tracks;
            tracks_known_ = true;
            return true;
        }
        const std::string refusal = listing_refusal(prepared_.work.shown_log(ran.output));
        if (!refusal.empty()) {
            tracks_missing_ = "ffmpeg could not list them (" + refusal + ")";
        } else if (tracks_missing_.empty()) {
            tracks_missing_ = listing.missing;
        }
        return true;
    }

    // What the start of track `track`, copied by ffmpeg, tells of JOC
    // objects: unknown when ffmpeg copied none of it; what is there in its
    // place (a FIFO, a link) is remembered and fails the task.
    JocCarriage start_carriage(int track) {
        const std::string name = track_start_name(track);
        FfmpegFile start;
        const FfmpegFileOpening opening =
            open_ffmpeg_file(work_.descriptor(), name, copy_bound(held_.input.size()), &start);
        if (!opening.refusal.empty() && refused_.empty()) {
            refused_ = unreadable_text(fmt("copy of the start of track %d", track), work_.file(name), opening.refusal);
        }
        return start.held() ? joc_carriage(start.reached()) : JocCarriage::unknown;
    }

    // "cannot read what ffmpeg wrote: its listing of the copy's packets
    // <path> is a FIFO (named pipe)".
    static std::string unreadable_text(const std::string& what, const WorkFile& file, const std::string& why) {
        return "cannot read what ffmpeg wrote: its " + what + " " + fs_utf8::shown_path(file.shown) + " " + why;
    }

    // The copy ffmpeg wrote, held open: every later step reads it through
    // this descriptor (the survey, the probes, the bitstream stage and
    // ffmpeg's decode), never by its name again.  A regular file of at most
    // what the container can give; none when ffmpeg wrote none.
    Status hold_copy() {
        prepared_.stream_path.clear();
        prepared_.stream_argument.clear();
        const FfmpegFileOpening opening =
            open_ffmpeg_file(work_.descriptor(), kCopyName, copy_bound(held_.input.size()), &copy_);
        if (!opening.refusal.empty()) {
            return fail(KYR_ERR_IO, "input", unreadable_text("copy of the track", stream_file_, opening.refusal));
        }
        if (!copy_.held()) return Status{};
        prepared_.stream_path = copy_.reached();
        prepared_.stream_argument = copy_.for_child();
        prepared_.work.stream_reached = ffmpeg_file_argument(copy_.for_child());
        prepared_.work.stream_named = ffmpeg_file_argument(stream_file_.shown);
        return Status{};
    }

    // The listing of the copy's packets, from the same ffmpeg run: read as
    // ffmpeg's files are, and held against the copy, whose bytes its
    // packets' sizes must add up to (a copy with frames the listing does
    // not have, or without some it has, is not the track).  Nothing else
    // tells a jump from a cut: a listing that cannot be read fails the run.
    // Only its sums are kept: the listing stays open, for the survey to
    // read its packets again as the frames reach them.
    Status take_listing() {
        listing_ = PacketListing{};
        const FfmpegFileOpening opening =
            open_ffmpeg_file(work_.descriptor(), kPacketsName, listing_bound(copy_.size()), &listing_file_);
        if (!opening.ok()) {
            return fail(KYR_ERR_IO, "input",
                        unreadable_text(kPacketsWhat, work_.file(kPacketsName),
                                        opening.missing ? "is not there" : opening.refusal));
        }
        FfmpegFilePieces pieces = listing_pieces();
        PacketListingReader reader([&pieces](std::string_view* piece) { return pieces.next(piece); });
        listing_ = reader.read_all();
        const Status read = listing_read(pieces);
        if (!read.ok()) {
            listing_file_.close();
            return read;
        }
        fs_utf8::remove(work_.file(kPacketsName).path);
        if (listing_.bytes == copy_.size()) return Status{};
        listing_file_.close();
        return fail(
            KYR_ERR_IO, "input",
            fmt("ffmpeg's output does not hold together: its copy of the track %s holds %llu bytes, but its "
                "listing of the packets it copied accounts for %llu bytes in %llu packets",
                fs_utf8::shown_path(stream_file_.shown).c_str(), static_cast<unsigned long long>(copy_.size()),
                static_cast<unsigned long long>(listing_.bytes), static_cast<unsigned long long>(listing_.packets)));
    }

    // The listing held, read from its start, as far as it is asked.
    FfmpegFilePieces listing_pieces() const {
        return FfmpegFilePieces(listing_file_, listing_bound(copy_.size()), cancel_check());
    }

    // How a reading of the listing ended: cancelled, or failed by the
    // system or by a listing grown past its bound.
    Status listing_read(const FfmpegFilePieces& pieces) {
        if (pieces.status().code == KYR_ERR_CANCELLED) return cancel();
        if (!pieces.status().ok()) {
            return fail(KYR_ERR_IO, "input", unreadable_text(kPacketsWhat, work_.file(kPacketsName), pieces.refusal()));
        }
        return Status{};
    }

    // Takes the container's tracks from ffmpeg's listing; without one, from
    // the input's dump in a log kept whole of a run that ended by itself
    // (ffmpeg lists every track there), else they stay unknown.
    void learn_tracks(const io::ProcessResult& ran, const TrackListing& listing) {
        if (listing.complete && ran.term_signal == 0) {
            tracks_ = listing.tracks;
            tracks_known_ = true;
            return;
        }
        if (tracks_missing_.empty()) tracks_missing_ = listing.missing;
        if (extraction_log_.dump_seen && ran.term_signal == 0 && ran.output_bytes <= io::kProcessOutputHead) {
            tracks_ = extraction_log_.streams;
            tracks_known_ = true;
        }
    }

    // One copy of the track `stream_map` names into the stream path, as far
    // as `frame_limit` asks (0: whole), with the timing of its packets;
    // `track` is its number (-1 for the first audio track, whose number the
    // listing tells).  With `list`, the same run lists the container's
    // tracks; when the listing fails that run where the copy alone would
    // not have failed (a track ffmpeg cannot describe, which the copy does
    // not take), the copy runs once more alone.  A container read as far as
    // ffmpeg reads by default, where a track may start later, is read again
    // further (once: every later run reads it so).
    Status extract_track(const std::string& stream_map, int track, bool list, uint64_t frame_limit) {
        CopyFiles files;
        files.stream = stream_file_.path;
        files.stream_map = stream_map;
        files.listing = list && listing_in_copy_ ? work_.file(kTracksName).path : std::string();
        files.packets = work_.file(kPacketsName).path;
        files.frame_limit = frame_limit;
        io::ProcessResult ran;
        const Status extracted =
            io::run_process(extraction_arguments(settings_, input_argument_, files, look_), &ran, cancel_check());
        const std::string listing_path = files.listing;
        copied_packets_limit_ = frame_limit != 0 ? frame_limit + kExtractionMarginFrames : 0;
        if (ran.cancelled) return cancel();
        if (extracted.code == KYR_ERR_IO) {
            return fail(KYR_ERR_IO, "input", "ffmpeg could not extract E-AC-3: " + extracted.message);
        }
        // The log's head (the input's dump) and its tail (how the run ended)
        // are kept whatever its length.  Its words, and the file arguments
        // they are read against, name the work directory by its ordinary
        // path.
        const WorkNames& work = prepared_.work;
        extraction_log_ = parse_ffmpeg_log(work.shown_log(kept_log_text(ran.head, ran.output, ran.output_bytes)),
                                           ffmpeg_file_argument(settings_.input_path),
                                           work.shown_log(ffmpeg_file_argument(files.stream)));
        ran.output = work.shown_log(std::move(ran.output));
        const Status held = hold_copy();
        if (!held.ok()) return held;
        const bool has_output = copy_.held() && copy_.size() > 0;
        const bool matched_nothing = ran.output.find("matches no streams") != std::string::npos;
        if (list && listing_path.empty()) {
            // The tracks are those of the dump; without it, ffmpeg lists them
            // in a run of its own (not after a copy ended by a signal).
            learn_tracks(ran, TrackListing{});
            if (!tracks_known_ && ran.term_signal == 0 && !list_tracks_alone()) return cancel();
            if (!refused_.empty()) return fail(KYR_ERR_IO, "input", refused_);
        } else if (list) {
            std::string unreadable;
            const TrackListing listing = read_track_listing(work_.descriptor(), kTracksName, &unreadable);
            if (!unreadable.empty()) {
                return fail(KYR_ERR_IO, "input",
                            unreadable_text("listing of the container's tracks", work_.file(kTracksName), unreadable));
            }
            fs_utf8::remove(listing_path);
            // ffmpeg refused to list a track (one it cannot describe) and so
            // copied nothing: the copy runs alone, unless the track it takes
            // is one that ffmpeg cannot describe either.
            const std::string refusal = listing_refusal(ran.output);
            const ContainerStream* first = first_audio_stream(extraction_log_);
            const bool copy_refused_too = first != nullptr && !first->described;
            if (!listing.complete && !(extracted.ok() && has_output) && !refusal.empty() && !copy_refused_too) {
                tracks_missing_ = "ffmpeg could not list them (" + refusal + ")";
                return extract_track(stream_map, track, false, frame_limit);
            }
            learn_tracks(ran, listing);
        } else if (!tracks_known_) {
            learn_tracks(ran, TrackListing{});
        }
        if (tracks_known_) extraction_log_.streams = tracks_;
        const bool copied = extracted.ok() && has_output;
        // The track's number, also when it is the first audio track.
        int number = track;
        if (number < 0) {
            const ContainerStream* first = first_audio_stream(extraction_log_);
            number = first != nullptr ? first->index : -1;
        }
        if (look_ == ContainerLook::usual && ran.term_signal == 0 && look_further(copied ? number : -1)) {
            // Every later run reads as far; the tracks are told again.
            look_ = ContainerLook::further;
            tracks_known_ = false;
            tracks_.clear();
            return extract_track(stream_map, track, list, frame_limit);
        }
        if (copied) {
            copied_track_ = number;
            return take_listing();
        }
        // The first audio track, of a codec never converted (AAC), that
        // ffmpeg could not describe: the copy takes another in its place,
        // and without another the container holds no track to convert.
        const ContainerStream* first = track < 0 ? first_audio_stream(extraction_log_) : nullptr;
        if (ran.term_signal == 0 && tracks_known_ && first != nullptr && !first->described && !may_be_taken(*first) &&
            packets_describe_tracks(extraction_log_)) {
            const ContainerStream* instead = track_in_place_of_first(extraction_log_);
            if (instead == nullptr) {
                return fail(KYR_ERR_INPUT_FORMAT, "input", no_track_text(audio_tracks_text(extraction_log_)));
            }
            if (!instead->described && look_ == ContainerLook::further) {
                return fail(KYR_ERR_INPUT_FORMAT, "input",
                            too_late_text(fs_utf8::shown_path(settings_.input_path), *instead));
            }
            return extract_track(fmt("0:%d", instead->index), instead->index, false, frame_limit);
        }
        const std::string reason = extraction_reason(ran, extraction_log_);
        if (ffmpeg_could_not_write(ran)) {
            return fail(KYR_ERR_IO, "input",
                        write_failure_text(ran, one_line_reason(extraction_log_), "the extracted E-AC-3 stream",
                                           prepared_.stream_shown));
        }
        if (ran.output.empty()) {
            // Silent: its log may have found the disk full as well.
            const std::string why = folder_write_failure(work_.file("write_probe").path);
            if (!why.empty()) {
                return fail(KYR_ERR_IO, "input",
                            "ffmpeg could not write the extracted E-AC-3 stream to " +
                                fs_utf8::shown_path(prepared_.stream_shown) + ": " + why);
            }
        }
        // A container ffmpeg cannot read, or reads without the tracks it
        // holds (a cut index), is blamed, not the copy's output; an ffmpeg
        // ended by a signal is not the container's doing.  A track that
        // even the further look did not describe starts too late to be
        // read; the container is not to blame.
        if (look_ == ContainerLook::further && ran.term_signal == 0) {
            for (const ContainerStream& stream : extraction_log_.streams) {
                if (stream.index == number && !stream.described && may_be_taken(stream)) {
                    return fail(KYR_ERR_INPUT_FORMAT, "input",
                                too_late_text(fs_utf8::shown_path(settings_.input_path), stream));
                }
            }
        }
        std::string why;
        if (ran.term_signal == 0 &&
            container_at_fault(extraction_log_, matched_nothing, extracted.ok(), number, &why)) {
            return fail(KYR_ERR_INPUT_FORMAT, "input",
                        unreadable_container_text(fs_utf8::shown_path(settings_.input_path), why));
        }
        if (matched_nothing) return fail(KYR_ERR_INPUT_FORMAT, "input", no_track_text("it holds no audio track"));
        return fail(KYR_ERR_INPUT_FORMAT, "input", "ffmpeg could not extract E-AC-3: " + reason);
    }

    // A copy that ended at its packet limit short of the frames the task
    // converts: the track's packets are parts of audio frames, not whole
    // ones, and the track is copied again whole.
    bool copy_fell_short() const {
        return copied_packets_limit_ != 0 && listing_.packets >= copied_packets_limit_ && survey_.transport.ok() &&
               survey_.audio_frames < settings_.max_frames;
    }

    std::string no_track_text(const std::string& why) const {
        return "no E-AC-3 or AC-3 audio track in " + fs_utf8::shown_path(settings_.input_path) + ": " + why;
    }

    // A container whose tracks are not known: its first audio track, the
    // only one looked at, is not the programme, and which others it holds
    // cannot be told.
    bool tracks_unknown() const { return !is_elementary_stream(settings_.input_path) && !tracks_known_; }
    std::string unknown_tracks_text(const std::string& first_track) const {
        return "cannot tell which tracks " + fs_utf8::shown_path(settings_.input_path) + " holds: " + tracks_missing_ +
               "; its first audio track " + first_track;
    }

    // The extracted stream against what its container declares, before
    // anything is decoded: a cut container fails here, not as a short
    // product.
    Status check_extracted_length() {
        if (is_elementary_stream(settings_.input_path)) return Status{};
        // A stream that stops being syncframes before its end is not short
        // but broken (or another format's from its first byte), and one
        // coded at another rate than 48 kHz is refused as such: the
        // survey's check says where.
        const kyr_error broken = survey_.transport.code;
        if (broken == KYR_ERR_EAC3_SYNCFRAME || broken == KYR_ERR_INPUT_FORMAT) return Status{};
        const Status judged =
            judge_extracted_length(fs_utf8::shown_path(settings_.input_path), extraction_log_, track_,
                                   survey_.whole_frames, settings_.max_frames, timing_.forward_seconds);
        return judged.ok() ? judged : fail(judged.code, judged.stage, judged.message);
    }

    // A jump that no container's timestamps can make is ffmpeg's fault:
    // the task fails rather than name it.
    Status check_timing() {
        if (!timing_.impossible) return Status{};
        const TimestampJump& jump = timing_.impossible_jump;
        return fail(KYR_ERR_IO, "input",
                    fmt("ffmpeg's output cannot be true: its listing of the copy's packets %s has the timestamps "
                        "jump %.3g s %s at frame %llu, more than any container's timestamps can (%.0e s)",
                        fs_utf8::shown_path(work_.file(kPacketsName).shown).c_str(), std::fabs(jump.seconds),
                        jump.seconds > 0.0 ? "forward" : "back", static_cast<unsigned long long>(jump.frame),
                        kNeverJumpSeconds));
    }

    // Why no syncframe came out of the container: what its audio tracks
    // are, when ffmpeg listed them and none is E-AC-3 or AC-3.
    std::string other_format_text() const {
        const std::string tracks = audio_tracks_text(extraction_log_);
        if (tracks.empty() || first_eac3_stream(extraction_log_) != nullptr) {
            return "its first audio track is in another format";
        }
        return tracks;
    }

    // What the survey found of the stream before anything is decoded: at
    // least one audio frame, and no break before the frames the task
    // converts (the bitstream stage would stop there).
    Status check_survey() {
        const Status& transport = survey_.transport;
        // A syncframe at a rate other than 48 kHz is refused as itself,
        // also when it is the first.
        if (transport.code == KYR_ERR_INPUT_FORMAT) return fail(transport.code, transport.stage, transport.message);
        if (survey_.audio_frames == 0) {
            // ffmpeg copies a container's first audio track whatever its
            // format: bytes that do not begin with a syncframe are another
            // format's, unless ffmpeg lists the track as E-AC-3 or AC-3 and
            // reports it cut or broken.
            if (!is_elementary_stream(settings_.input_path) && transport.code == KYR_ERR_EAC3_SYNCFRAME) {
                if (track_codec_ == "eac3" || track_codec_ == "ac3") {
                    const Status judged = judge_extracted_length(fs_utf8::shown_path(settings_.input_path),
                                                                 extraction_log_, track_, 0, settings_.max_frames);
                    if (!judged.ok()) return fail(judged.code, judged.stage, judged.message);
                }
                if (tracks_unknown()) {
                    return fail(KYR_ERR_INPUT_FORMAT, "input", unknown_tracks_text("is in another format"));
                }
                return fail(KYR_ERR_INPUT_FORMAT, "input", no_track_text(other_format_text()));
            }
            std::string text = "no E-AC-3 frames found";
            if (!transport.ok()) text += ": " + transport.message;
            return fail(KYR_ERR_INPUT_FORMAT, "input", text);
        }
        if (!transport.ok()) return fail(transport.code, transport.stage, transport.message);
        return Status{};
    }

    // A container of several E-AC-3 or AC-3 tracks none of which carries
    // JOC objects, or none before a track whose start gave nothing to look
    // at: the conversion of the track taken would fail at its first frame;
    // it fails here, before the decode, saying how many tracks were looked
    // at (and which gave nothing); so does one whose tracks are not known,
    // saying so.  (A metadata-only task reports what it finds.)
    Status check_container_joc() {
        if (survey_.joc_config >= 0 || settings_.metadata_only) return Status{};
        if (tracks_unknown()) {
            return fail(KYR_ERR_INPUT_FORMAT, "input", unknown_tracks_text("carries no JOC objects"));
        }
        if (tracks_looked_at_ < 2) return Status{};
        const std::string input = fs_utf8::shown_path(settings_.input_path);
        if (unseen_.empty()) {
            return fail(
                KYR_ERR_EMDF_TRANSPORT, "emdf",
                fmt("no_contiguous_joc_container: none of the %zu E-AC-3 or AC-3 tracks of ", tracks_looked_at_) +
                    input + " carries JOC objects (" + track_shown_ +
                    ", was taken: no JOC EMDF container in any of its audio frames)");
        }
        // A track whose start could not be looked at may be the first that
        // carries them: a later one is not taken in its place.
        const std::string others = unseen_.size() > 1 ? fmt(", and %zu other tracks", unseen_.size() - 1) : ",";
        return fail(KYR_ERR_EMDF_TRANSPORT, "emdf",
                    fmt("no_contiguous_joc_container: which of the %zu E-AC-3 or AC-3 tracks of ", tracks_looked_at_) +
                        input + " first carries JOC objects cannot be told: " + track_text(unseen_.front()) + others +
                        " gave no audio frames (" + track_shown_ + ", was taken: it carries none)");
    }

    bool wants_report() const {
        return settings_.metadata_only || settings_.print_metadata != 0 || !settings_.metadata_json_path.empty();
    }

    // One read of the stream answers the probe, the frame count, the trim
    // and the metadata report; each is used at its own step.  A copy's
    // listing is read again beside it, and closed after it.
    Status survey_stream_once() {
        SurveyRequest request;
        request.count = true;
        request.probe = true;
        request.trim = !settings_.metadata_only;
        request.report = wants_report();
        request.report_lines = settings_.print_metadata >= 2;
        if (settings_.max_frames != 0) request.report_limit = settings_.max_frames;
        // Frames beyond the limit are neither converted, decoded nor read
        // from supplied core PCM, so they need no counting.
        if (settings_.max_frames != 0) request.count_limit = settings_.max_frames;
        request.shown_path = prepared_.stream_shown;
        request.stop = cancel_check();
        // A copy's frames are told to the clock of its packets: as far as
        // the copy goes with a frame limit (where a run of held frames
        // that starts before the limit may end).  The packets are read as
        // the frames reach them.
        const bool clocked = !is_elementary_stream(settings_.input_path);
        FfmpegFilePieces pieces = listing_pieces();
        PacketListingReader packets(
            [this, &pieces](std::string_view* piece) { return listing_file_.held() && pieces.next(piece); });
        FrameClock clock(&packets, settings_.max_frames);
        if (clocked) {
            request.frame_starts = [&clock](uint64_t offset) { clock.frame_starts(offset); };
            if (settings_.max_frames != 0) request.frame_start_limit = settings_.max_frames + kExtractionMarginFrames;
        }
        survey_ = survey_stream(prepared_.stream_path, request);
        timing_ = clocked ? clock.finish() : PacketTiming{};
        listing_file_.close();
        prepared_.stream_config = survey_.joc_config;
        prepared_.joc_core_channels = joc_core_channels_of(survey_.joc_config);
        prepared_.core_channels = prepared_.joc_core_channels == 7 ? 8 : 6;
        prepared_.trim_found = survey_.trim_found;
        prepared_.trim = survey_.trim;
        return listing_read(pieces);
    }

    // The core PCM: supplied, or decoded by ffmpeg (not for a metadata-only
    // task).
    Status provide_core_pcm() {
        prepared_.pcm_path = held_.bed.reached();
        prepared_.pcm_shown = settings_.bed_path;
        if (!settings_.bed_path.empty()) {
            if (held_.bed.held()) return Status{};
            // The validation leaves a bed unheld only when nothing was at
            // its name: one out of reach is refused there, with the reason.
            return fail(KYR_ERR_INPUT_NOT_FOUND, "bed_path",
                        "core PCM not found: " + fs_utf8::shown_path(settings_.bed_path));
        }
        if (settings_.metadata_only) return Status{};
        // ffmpeg decodes into a pipe that the conversion reads as the
        // samples come: no file, and the decode runs beside the conversion.
        const int joc_channels = prepared_.joc_core_channels;
        bus_.stage(KYR_STAGE_DECODE, joc_channels == 7 ? "decoding the core PCM with ffmpeg (native layout)"
                                                       : "decoding the 5.1 core PCM with ffmpeg");
        if (cancelled()) return cancel();
        decode_.set_interrupt([this] { return cancelled(); });
        const uint64_t limit = settings_.max_frames != 0 ? frame_total_of(survey_.audio_frames) : 0;
        const Status started = decode_.start(
            decoding_arguments(settings_, prepared_.stream_argument, joc_channels, kCoreDecodeOutput, limit));
        if (!started.ok()) {
            // No log for its messages (a full or unwritable temporary
            // folder), no pipe, no process: the machine's failure, not the
            // programme's.
            return fail(started.code == KYR_ERR_IO ? KYR_ERR_IO : KYR_ERR_INPUT_FORMAT, "decode",
                        "ffmpeg could not decode the core PCM: " + started.message);
        }
        prepared_.decode = &decode_;
        return Status{};
    }

    uint64_t frame_total_of(uint64_t counted) const {
        const uint64_t max = settings_.max_frames;
        return max != 0 && max < counted ? max : counted;
    }

    Status count_frames() {
        counted_ = survey_.audio_frames;  // not 0: check_survey
        prepared_.frame_total = frame_total_of(counted_);
        const uint64_t total = prepared_.frame_total;
        bus_.set_totals(total, total * kFrameSamples);
        bus_.emit(KYR_EVENT_INPUT, KYR_STAGE_INPUT, KYR_LEVEL_INFO, "input: " + input_and_track());
        warn_of_jumps();
        // Three decimals give whole frames' seconds exactly: the figure
        // converts back to the same frames through --duration.
        bus_.emit(KYR_EVENT_INPUT_SUMMARY, KYR_STAGE_METADATA, KYR_LEVEL_INFO,
                  fmt("%llu frames, %.2f s", static_cast<unsigned long long>(total), duration()));
        return Status{};
    }

    // The input as shown, and the track taken when the container has a
    // choice of them: "<input> (track 2, E-AC-3)".
    std::string input_and_track() const {
        std::string text = fs_utf8::shown_path(settings_.input_path);
        if (!track_shown_.empty()) text += " (" + track_shown_ + ")";
        return text;
    }

    // The frames are converted back to back, as the track holds them: where
    // its timestamps jump, the product keeps no gap (nor overlap), and the
    // user is told where.
    void warn_of_jumps() {
        if (timing_.jumps.empty() || timing_.jumps.front().frame >= prepared_.frame_total) return;
        // As the input event names the input; short enough for an event.
        std::string text = input_and_track() + ": timestamps jump " + jump_text(timing_.jumps.front());
        if (timing_.jump_count > 1) {
            text +=
                fmt(", the first of %llu jumps (%.3f s forward, %.3f s back in all)",
                    static_cast<unsigned long long>(timing_.jump_count), timing_.forward_seconds, timing_.back_seconds);
        }
        bus_.warning("input", text + "; the frames are converted back to back");
    }

    double duration() const { return static_cast<double>(prepared_.frame_total) * kFrameSamples / kSampleRate; }

    Status finish_metadata_only() {
        // The metadata JSON is the task's product: in place once the task
        // has succeeded, and only then.
        if (cancelled()) return cancel();
        const fs_utf8::TextWrite placed = metadata_json_.commit();
        if (!placed.ok()) {
            return fail(KYR_ERR_OUTPUT_WRITE, "output",
                        "cannot put the metadata JSON in place at " +
                            fs_utf8::shown_path(settings_.metadata_json_path) + ": " + placed.reason);
        }
        if (result_ != nullptr) {
            result_->status = KYR_TASK_STATUS_OK;
            result_->input_frames = prepared_.frame_total;
            result_->duration_sec = duration();
            result_->t_decode_bed = prepared_.decode_seconds;
            result_->t_total = seconds_since(start_);
        }
        work_.remove();
        bus_.emit(KYR_EVENT_TASK_DONE, KYR_STAGE_DONE, KYR_LEVEL_INFO,
                  fmt("metadata only: %llu frames", static_cast<unsigned long long>(prepared_.frame_total)));
        return Status{};
    }

    // Supplied core PCM must hold every frame the task reads, whatever the
    // input (a container's stream may be extracted only as far as the
    // frames converted, and a bed may run past them); a shorter one would
    // end the conversion part way.  (The decode's length is judged once it
    // has ended, Conversion.)
    Status check_core_pcm_size() {
        if (decode_.started()) return Status{};
        struct stat st {};
        const uint64_t pcm_bytes =
            ::fstat(held_.bed.descriptor(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
        const Status judged =
            judge_bed_length(prepared_.pcm_shown, pcm_bytes, prepared_.frame_total, prepared_.core_channels);
        return judged.ok() ? judged : fail(judged.code, judged.stage, judged.message);
    }

    const kyr_task_config& config_;
    // The caller's report of the result (empty: none), walked at validation.
    const std::string report_path_;
    const Settings settings_;
    // A metadata JSON FIFO held from before the validation (which opens and
    // closes it to see that a process reads it) until the JSON is written,
    // so that its reader sees the JSON before an end.  Taken before the
    // first event: kyr_cli holds it until then.
    file_roles::HeldFifo metadata_hold_;
    const Clock::time_point start_;
    telemetry::EventBus bus_;
    kyr_task_result* result_;
    FailureReport fail_;
    // What validation decided, held until the task ends (after the work
    // directory and the folders made for it are gone).
    HeldFiles held_;
    // Destroyed after the work directory (made inside it) is removed.
    RunFolders made_;
    WorkDirectory work_;
    StreamSurvey survey_;
    // ffmpeg's log of the extraction (its streams: the container's tracks,
    // when known), the container's tracks and whether they are known (and
    // why not), the index of the track copied (-1 when unknown), its codec,
    // the count of E-AC-3 and AC-3 tracks looked at for JOC objects, and
    // the track as the input event names it (empty unless the container
    // holds several audio tracks).
    FfmpegLog extraction_log_;
    std::vector<ContainerStream> tracks_;
    bool tracks_known_ = false;
    std::string tracks_missing_;
    int track_ = -1;
    std::string track_codec_;
    // How far ffmpeg reads into the container for its tracks; the copy
    // (its name in the work directory, and held open), the listing of its
    // packets (held open until the survey has read it again) and their
    // timing against its frames, and the packets the copy was limited to
    // (0: none).
    ContainerLook look_ = ContainerLook::usual;
    WorkFile stream_file_;
    FfmpegFile copy_;
    FfmpegFile listing_file_;
    PacketListing listing_;
    PacketTiming timing_;
    uint64_t copied_packets_limit_ = 0;
    // Why a file ffmpeg wrote could not be read where the step that found
    // it could not fail (the tracks' starts); empty when none.
    std::string refused_;
    // Whether the first copy lists the tracks as well (else its log's dump
    // does), and the number of the track whose copy the stream path holds
    // (-1 before the first).
    bool listing_in_copy_ = true;
    int copied_track_ = -1;
    // The input as ffmpeg is given it: the descriptor validation opened.
    std::string input_argument_;
    size_t tracks_looked_at_ = 0;
    // Of those, the ones whose start gave no audio frame to look at, before
    // the first that carries JOC objects.
    std::vector<ContainerStream> unseen_;
    std::string track_shown_;
    CoreDecode decode_;
    PreparedTask prepared_;
    // The metadata JSON written by the report, put in place when the task
    // succeeds; removed when it fails or is cancelled.
    fs_utf8::PendingText metadata_json_;
    uint64_t counted_ = 0;
};

}  // namespace

Status run(const kyr_task_config& config, const kyr_event_sink* sink, kyr_task_result* result, ResultReport* report) {
    TaskRun task(config, sink, result, report != nullptr ? report->path : std::string());
    const Status status = task.run();
    if (report != nullptr && result != nullptr) {
        settle_failure(result, status.code, status.stage, status.message);
        task.write_report(*result, report);
    }
    return status;
}

}  // namespace kyr::task
