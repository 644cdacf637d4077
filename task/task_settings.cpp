#include "task/task_settings.h"

#include <locale.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/constants.h"
#include "base/file_roles.h"
#include "base/fs_utf8.h"
#include "base/utf8_text.h"
#include "stream/setting_checks.h"
#include "task/held_files.h"
#include "task/task_records.h"

namespace kyr::task {

namespace {

std::string text_of(const char* p) {
    return p != nullptr ? std::string(p) : std::string();
}

locale_t c_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// True when the path leads to a regular file of no bytes.
bool is_empty_file(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// Why the input, which is no regular file, cannot be read: a pipe, a
// terminal or a socket gives its bytes once, and the task reads its input
// more than once.
std::string input_refusal(const std::string& path) {
    const file_roles::Kind kind = file_roles::kind_of(path);
    std::string text = "the input is not a regular file: " + fs_utf8::shown_path(path);
    const char* what = kind == file_roles::Kind::fifo          ? "a pipe"
                       : kind == file_roles::Kind::char_device ? "a character device (a terminal, say)"
                       : kind == file_roles::Kind::socket      ? "a socket"
                                                               : nullptr;
    if (what != nullptr)
        text += std::string("; it is ") + what + ", and the input is read more than once, so it must be a file";
    return text;
}

// Whether the task starts ffmpeg: to extract a container's stream, or to
// decode the core when none is supplied and more than metadata is wanted.
bool needs_ffmpeg(const Settings& s) {
    return !is_elementary_stream(s.input_path) || (s.bed_path.empty() && !s.metadata_only);
}

// The files the task reads and writes: a binaural task reads the
// personalized model, or else the compiled cache and the kernel tables.
file_roles::TaskFiles task_files(const Settings& s) {
    file_roles::TaskFiles f;
    f.input = s.input_path;
    f.core_pcm = s.bed_path;
    if (s.operation == KYR_OPERATION_BINAURAL) {
        if (!s.personalized_headphone_path.empty()) {
            f.personalized_headphone = s.personalized_headphone_path;
        } else {
            f.compiled_hrtf = s.hrtf_path;
            f.kernels = s.kernels_path;
        }
    }
    if (needs_ffmpeg(s)) f.ffmpeg = s.ffmpeg_resolved;
    f.output = s.output_path;
    f.keep_raw = !s.metadata_only && (s.flags & KYR_TASK_FLAG_KEEP_RAW) != 0;
    f.metadata_json = s.metadata_json_path;
    f.work_dir = s.work_dir;
    return f;
}

// The names the task makes beside its output: the unfinished product, the
// PCM spool of a speaker or binaural product, the kept intermediate.
std::vector<file_roles::Beside> beside_output(const Settings& s) {
    std::vector<file_roles::Beside> beside = {file_roles::kPartial};
    if (s.metadata_only) return beside;
    if (s.operation == KYR_OPERATION_SPEAKER || s.operation == KYR_OPERATION_BINAURAL) {
        beside.push_back(file_roles::kSpool);
    }
    if ((s.flags & KYR_TASK_FLAG_KEEP_RAW) != 0) beside.push_back(file_roles::kObjects16);
    return beside;
}

// A file read by the task, walked and opened now: a refusal (the walk's
// rule of shared folders, or what stopped the walk) as the words of
// `subject`, or empty.
std::string hold_read(fs_utf8::HeldInput* held, const std::string& path, const char* subject) {
    const fs_utf8::WalkFailure walked = held->hold(path);
    if (walked.ok()) return std::string();
    return walked.message(std::string(subject) + " cannot be read: ", path);
}

// The refusal of a file read when its name is, or leads through, another
// user's link that the walk's rule of shared folders refuses: named with
// its owner as the words of `subject`, whatever it leads to (a FIFO, a
// file that is not there) and whether or not the kernel's own protection
// follows it, never as missing nor as what it leads to.  Empty otherwise.
// Asked before anything else is judged of the file.
std::string refused_by_rule(const std::string& path, const char* subject) {
    const fs_utf8::WalkFailure refused = fs_utf8::rule_refusal(path);
    if (refused.ok()) return std::string();
    return refused.message(std::string(subject) + " cannot be read: ", path);
}

// The caller's report of the task's result, walked with the task's
// written names: what keeps it from being written (a kind no report is
// written into, a file of the task, another user's link or file in a sticky
// folder) is said in `held` for the report, not as an issue of the task.
// A walk that fails otherwise is left to the write, which says why.
void hold_report(HeldFiles* held, const std::string& report, file_roles::TaskFiles files,
                 const std::vector<file_roles::Clash>& task_clashes) {
    held->report_walked = true;
    std::string refused = file_roles::refusal(file_roles::Written::report, report);
    if (refused.empty()) {
        // The clashes that naming the report adds to the task's own.
        files.report = report;
        for (const file_roles::Clash& c : file_roles::clashes(files)) {
            const bool task_own =
                std::any_of(task_clashes.begin(), task_clashes.end(), [&](const file_roles::Clash& t) {
                    return t.field == c.field && t.path == c.path && t.message == c.message;
                });
            if (!task_own) {
                refused = c.message;
                break;
            }
        }
    }
    if (!refused.empty()) {
        held->report_error = EINVAL;
        held->report_refused = refused;
        return;
    }
    walk_report(held, report);
}

}  // namespace

void walk_report(HeldFiles* held, const std::string& report) {
    held->report_walked = true;
    const fs_utf8::WalkFailure walked = held->report.hold(report);
    if (walked.error == EPERM) {
        held->report_error = EPERM;
        held->report_refused = walked.message(std::string(), report);
        return;
    }
    // What an exclusive open of a new file there would meet: EEXIST, as
    // below such a link, where a folder would have to be made.
    const std::string nowhere = file_roles::nowhere_refusal(file_roles::Written::report, report, held->report);
    if (!nowhere.empty()) {
        held->report_error = EEXIST;
        held->report_refused = nowhere;
    }
}

std::string fmt(const char* format, ...) {
    // 511 bytes at most, and the 15 after them: enough to see whether a
    // character or an escape crosses the cut (a character escaped byte by
    // byte takes 16).
    constexpr size_t kMost = 511;
    char buf[kMost + 16];
    buf[0] = '\0';
    const locale_t loc = c_locale();
    const locale_t previous = loc != static_cast<locale_t>(nullptr) ? uselocale(loc) : static_cast<locale_t>(nullptr);
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    if (previous != static_cast<locale_t>(nullptr)) uselocale(previous);
    if (n < 0) return std::string();
    const size_t len = static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf) - 1;
    // A cut text ends between two characters or escapes.
    return std::string(buf, utf8::whole_units_prefix(std::string_view(buf, len), kMost));
}

bool ends_with(const std::string& text, const char* suffix) {
    if (suffix == nullptr) return true;
    const size_t n = std::strlen(suffix);
    if (text.size() < n) return false;
    return std::memcmp(text.data() + (text.size() - n), suffix, n) == 0;
}

void add_issue(std::vector<kyr_validation_issue>* issues, kyr_error code, uint32_t severity, std::string_view field,
               std::string_view message) {
    if (issues == nullptr) return;
    kyr_validation_issue issue;
    std::memset(&issue, 0, sizeof(issue));
    issue.code = static_cast<int32_t>(code);
    issue.severity = severity;
    copy_text(issue.field, sizeof(issue.field), field);
    copy_text(issue.message, sizeof(issue.message), message);
    issues->push_back(issue);
}

Settings normalise(const kyr_task_config& config) {
    Settings s;
    s.input_path = text_of(config.input_path);
    if (config.ffmpeg_path != nullptr && config.ffmpeg_path[0] != '\0') {
        s.ffmpeg = config.ffmpeg_path;
        s.ffmpeg_explicit = true;
    } else {
        const char* env = std::getenv("FFMPEG");
        if (env != nullptr && env[0] != '\0') s.ffmpeg = env;
    }
    s.ffmpeg_resolved = fs_utf8::find_executable(s.ffmpeg);
    s.bed_path = text_of(config.bed_path);
    s.work_dir = text_of(config.work_dir);
    s.output_path = text_of(config.output_path);
    s.speaker_layout_name = text_of(config.speaker_layout_name);
    s.hrtf_path = text_of(config.hrtf_path);
    s.kernels_path = text_of(config.kernels_path);
    s.personalized_headphone_path = text_of(config.personalized_headphone_path);
    s.metadata_json_path = text_of(config.metadata_json_path);
    s.kyrhrtf_room = config.kyrhrtf_room;
    s.rosella_filterbank = config.rosella_filterbank;
    s.operation = config.operation;
    s.output_format = config.output_format;
    if (config.operation == KYR_OPERATION_BINAURAL) {
        s.adm_binaural_mode = config.adm_binaural_mode;
    } else {
        s.adm_binaural_mode = config.adm_binaural_mode != 0 ? config.adm_binaural_mode : 3;
    }
    s.trajectory_mode = config.trajectory_mode;
    s.object_delay_samples = config.object_delay_samples != 0 ? config.object_delay_samples : 1473;
    s.speaker_metadata_offset = config.speaker_metadata_offset != 0 ? config.speaker_metadata_offset : 1473;
    s.binaural_mode = config.binaural_mode != 0 ? config.binaural_mode : 3;
    s.progress_every = config.progress_every != 0 ? config.progress_every : 1000;
    s.native_threads = config.native_threads;
    s.flags = config.flags;
    s.metadata_only = (config.flags & KYR_TASK_FLAG_METADATA_ONLY) != 0;
    s.clip_action = config.clip_action;
    s.print_metadata = config.print_metadata;
    s.gain_db = config.gain_db;
    s.binaural_tail_seconds = config.binaural_tail_seconds > 0.0 ? config.binaural_tail_seconds : 5.0;
    s.binaural_tail_threshold = config.binaural_tail_threshold > 0.0 ? config.binaural_tail_threshold : 1e-8;
    s.eac3_drc_scale = config.eac3_drc_scale;
    s.eac3_target_level = config.eac3_target_level;
    s.max_frames = config.max_frames;
    s.cancel_token = config.cancel_token;
    return s;
}

Status validate(const kyr_task_config& config, std::vector<kyr_validation_issue>* issues, uint32_t* error_count,
                HeldFiles* held_files, const std::string& report) {
    const Settings s = normalise(config);
    HeldFiles own;
    HeldFiles& held = held_files != nullptr ? *held_files : own;
    uint32_t errors = 0;
    std::set<std::string, std::less<>> refused_fields;
    auto error = [&](kyr_error code, std::string_view field, std::string_view message) {
        add_issue(issues, code, 2, field, message);
        refused_fields.emplace(field);
        ++errors;
    };
    const auto field_refused = [&](std::string_view field) { return refused_fields.count(field) != 0; };
    auto warning = [&](kyr_error code, std::string_view field, std::string_view message) {
        add_issue(issues, code, 1, field, message);
    };

    // 1-3: input and output.
    if (s.input_path.empty()) {
        error(KYR_ERR_INVALID_CONFIG, "input_path", "an input path is required");
    } else if (const std::string refused = refused_by_rule(s.input_path, "the input"); !refused.empty()) {
        error(KYR_ERR_INPUT_NOT_FOUND, "input_path", refused);
    } else if (const int looked = fs_utf8::status_error(s.input_path); looked != 0) {
        // Not there, or a name the system does not let this process reach
        // (a folder on the way that may not be searched): then the input
        // may be there, and the system's reason is said.
        error(KYR_ERR_INPUT_NOT_FOUND, "input_path",
              looked == ENOENT ? "input not found: " + fs_utf8::shown_path(s.input_path)
                               : fs_utf8::unreadable("the input", s.input_path, looked));
    } else if (fs_utf8::is_special_file(s.input_path)) {
        // A FIFO or device could be read only once, and the task reads its
        // input several times.
        error(KYR_ERR_INPUT_FORMAT, "input_path", input_refusal(s.input_path));
    } else if (is_empty_file(s.input_path)) {
        // Neither a stream nor a container: no frame to find.
        error(KYR_ERR_INPUT_FORMAT, "input_path", "the input is empty: " + fs_utf8::shown_path(s.input_path));
    }
    if (s.output_path.empty()) {
        error(KYR_ERR_INVALID_CONFIG, "output_path", "an output path is required");
    }
    // 4-7: enumerations and the tail settings.
    if (s.operation > 2) {
        error(KYR_ERR_INVALID_CONFIG, "operation", "operation must be ADM_BWF, SPEAKER or BINAURAL");
    }
    if (s.output_format > 1) {
        error(KYR_ERR_INVALID_CONFIG, "output_format", "output_format must be FLOAT32 or PCM24");
    }
    if (s.clip_action > 3) {
        error(KYR_ERR_INVALID_CONFIG, "clip_action", "clip_action must be ask/continue/float32/abort");
    }
    // The tail settings as given: 0 asks for the default, and a value the
    // command line refuses (not finite, negative) is refused here alike.
    // The stream checks its tail bound with the same words.
    if (!std::isfinite(config.binaural_tail_threshold) || config.binaural_tail_threshold < 0.0) {
        error(KYR_ERR_INVALID_CONFIG, "binaural_tail_threshold",
              "binaural_tail_threshold must be a finite non-negative value");
    }
    // The tail is rendered into memory at the finish: an unbounded tail
    // would be an unbounded allocation after the whole programme.
    if (const std::string refused = stream::tail_seconds_refusal(config.binaural_tail_seconds); !refused.empty()) {
        error(KYR_ERR_INVALID_CONFIG, "binaural_tail_seconds", refused);
    }
    // 9-18: the block of the task's operation.  The output format is
    // judged above, once whatever the operation: one finding, one issue.
    if (s.operation == KYR_OPERATION_SPEAKER) {
        // Checked as a stream's creation checks them, with its code and words.
        if (const stream::Refusal layout = stream::speaker_layout_refusal(s.speaker_layout_name);
            layout.code != KYR_OK) {
            error(layout.code, layout.field, layout.message);
        }
        // The panner takes each frame's update at this sample of the
        // 1536-sample frame; a later sample would fail every frame that
        // carries an update, mid-run.
        if (const std::string refused = stream::speaker_metadata_offset_refusal(s.speaker_metadata_offset);
            !refused.empty()) {
            error(KYR_ERR_INVALID_CONFIG, "speaker_metadata_offset", refused);
        }
    } else if (s.operation == KYR_OPERATION_BINAURAL) {
        // The HRTF input is read as the runtime's opening reads it and put
        // through the runtime's own checks (a model in the mode the task
        // renders in), so input the opening would refuse is refused here,
        // as a stream's creation refuses it, and not after the programme
        // is decoded.
        // Each file is walked and opened once, and read through its
        // descriptor.
        stream::BinauralFiles files;
        files.personalized_headphone_path = s.personalized_headphone_path;
        files.hrtf_path = s.hrtf_path;
        files.kernels_path = s.kernels_path;
        files.rosella = stream::rosella_options(s.binaural_mode, s.rosella_filterbank, s.object_delay_samples,
                                                s.binaural_tail_seconds);
        fs_utf8::HeldInput model;
        fs_utf8::HeldInput cache;
        fs_utf8::HeldInput kernels;
        struct Read {
            const std::string& path;
            fs_utf8::HeldInput* held;
            std::string* reached;
            const char* field;
            const char* subject;
        };
        bool walked = true;
        for (const Read& r :
             {Read{s.personalized_headphone_path, &model, &files.personalized_headphone_read,
                   "personalized_headphone_path", "the personalized headphone model"},
              Read{s.personalized_headphone_path.empty() ? s.hrtf_path : std::string(), &cache, &files.hrtf_read,
                   "hrtf_path", "the compiled HRTF cache"},
              Read{s.kernels_path, &kernels, &files.kernels_read, "kernels_path", "the kernel tables"}}) {
            if (r.path.empty()) continue;
            // One missing, out of reach or no regular file is refused by
            // the check below, as a stream's creation refuses it.
            std::string refusal = refused_by_rule(r.path, r.subject);
            if (refusal.empty() && fs_utf8::exists(r.path) && !fs_utf8::is_special_file(r.path)) {
                refusal = hold_read(r.held, r.path, r.subject);
            }
            if (!refusal.empty()) {
                error(KYR_ERR_INVALID_CONFIG, r.field, refusal);
                walked = false;
                continue;
            }
            if (!r.held->held()) continue;  // missing: the check below says so
            // Read through its descriptor, which only /proc names.
            refusal = r.held->unreachable(r.subject);
            if (!refusal.empty()) {
                error(KYR_ERR_IO, r.field, refusal);
                walked = false;
            }
            *r.reached = r.held->reached();
        }
        if (walked) {
            for (const stream::Refusal& r : stream::binaural_file_refusals(files, &held.hrtf)) {
                error(r.code, r.field, r.message);
            }
            held.hrtf_read = !field_refused("personalized_headphone_path") && !field_refused("hrtf_path") &&
                             !field_refused("kernels_path");
        }
        if (const std::string refused =
                stream::rosella_filterbank_refusal(s.rosella_filterbank, !s.personalized_headphone_path.empty());
            !refused.empty()) {
            error(KYR_ERR_INVALID_CONFIG, "rosella_filterbank", refused);
        }
    }
    if (s.operation == KYR_OPERATION_ADM_BWF) {
        if (s.adm_binaural_mode > 4) {
            error(KYR_ERR_INVALID_CONFIG, "adm_binaural_mode",
                  "adm binaural mode must be off/near/far/mid/unspecified");
        }
        if (s.trajectory_mode > 1) {
            error(KYR_ERR_INVALID_CONFIG, "trajectory_mode", "trajectory mode must be compact or dense64");
        }
    }
    // 19-20: gain, object delay and threads.
    if (const std::string refused = stream::gain_db_refusal(s.gain_db); !refused.empty()) {
        error(KYR_ERR_INVALID_CONFIG, "gain_db", refused);
    }
    if (const std::string refused = stream::object_delay_refusal(s.object_delay_samples); !refused.empty()) {
        error(KYR_ERR_INVALID_CONFIG, "object_delay_samples", refused);
    }
    if (s.native_threads > 15) {
        warning(KYR_ERR_INVALID_CONFIG, "native_threads", "native_threads is clamped to the 15 JOC objects");
    }
    // 21-22: ffmpeg.
    if (s.ffmpeg_resolved.empty()) {
        if (needs_ffmpeg(s)) {
            std::string message = "ffmpeg not found: '" + fs_utf8::shown_path(s.ffmpeg) + "'";
            if (s.ffmpeg_explicit) message += " (--ffmpeg)";
            message +=
                " is not an executable file and is not on PATH; pass --ffmpeg PATH, set the FFMPEG "
                "environment variable, or supply an already decoded --bed PCM";
            error(KYR_ERR_LIBRARY_MISSING, "ffmpeg_path", message);
        } else if (s.ffmpeg_explicit) {
            warning(KYR_ERR_LIBRARY_MISSING, "ffmpeg_path",
                    "ffmpeg not found: '" + fs_utf8::shown_path(s.ffmpeg) +
                        "' (--ffmpeg); this task does not need ffmpeg, so the option is unused");
        }
    }
    if (const std::string refused = refused_by_rule(s.bed_path, "the core PCM (bed_path)"); !refused.empty()) {
        error(KYR_ERR_INPUT_NOT_FOUND, "bed_path", refused);
    } else if (fs_utf8::is_special_file(s.bed_path)) {
        error(KYR_ERR_INPUT_FORMAT, "bed_path",
              "the core PCM (bed_path) is not a regular file: " + fs_utf8::shown_path(s.bed_path));
    } else if (is_empty_file(s.bed_path)) {
        // Every task has a frame at least, and its core samples.
        error(KYR_ERR_INPUT_FORMAT, "bed_path", "the core PCM (bed_path) is empty: " + fs_utf8::shown_path(s.bed_path));
    }
    // 23: what the task writes must be a thing it can write: no folder,
    // no socket, no block device; the product no FIFO either (its header
    // is completed after its audio).  A character device is written in
    // place.
    // Nor a place sure to fail once the task has run: a path under a file
    // that is not a folder or under a link that leads nowhere, a name too
    // long for its file system (its own or one the task makes beside it),
    // a link that leads nowhere, a read-only disk or /proc where its files
    // are made.  A device the product is written into must take seeks (a
    // terminal does not); a metadata-only task writes no product.  A
    // metadata JSON FIFO must have a reader, as the report's must
    // (kyr_cli).
    if (!s.output_path.empty()) {
        std::string refused = file_roles::refusal(file_roles::Written::output, s.output_path);
        if (refused.empty()) {
            refused = file_roles::place_refusal(file_roles::Written::output, s.output_path, beside_output(s));
        }
        if (refused.empty() && !s.metadata_only) refused = file_roles::device_refusal(s.output_path);
        if (!refused.empty()) error(KYR_ERR_INVALID_CONFIG, "output_path", refused);
    }
    if (!s.metadata_json_path.empty()) {
        std::string refused = file_roles::refusal(file_roles::Written::metadata_json, s.metadata_json_path);
        if (refused.empty()) {
            refused = file_roles::place_refusal(file_roles::Written::metadata_json, s.metadata_json_path,
                                                {file_roles::kPartial});
        }
        if (refused.empty()) {
            refused =
                file_roles::fifo_refusal(file_roles::Written::metadata_json, s.metadata_json_path, nullptr, nullptr);
        }
        // The JSON makes no folder; only a work folder made for a container
        // (in its folder, or below it) makes one before the JSON is written.
        if (refused.empty()) {
            const std::string folder = fs_utf8::from_path(fs_utf8::to_path(s.metadata_json_path).parent_path());
            const bool made_first = !s.work_dir.empty() && !is_elementary_stream(s.input_path) &&
                                    file_roles::lies_inside(s.work_dir, folder) != 0;
            if (!made_first) {
                refused = file_roles::missing_folder_refusal(file_roles::Written::metadata_json, s.metadata_json_path);
            }
        }
        if (!refused.empty()) error(KYR_ERR_INVALID_CONFIG, "metadata_json_path", refused);
    }
    // The work folder holds the stream extracted from a container, in the
    // configured folder or the temporary one; ffmpeg's log goes to the
    // temporary folder whenever ffmpeg runs.  Neither may lie where no file
    // can be made (a read-only disk, /proc).
    bool work_dir_refused = false;
    if (!s.work_dir.empty()) {
        std::string refused = file_roles::work_folder_refusal(s.work_dir);
        if (refused.empty() && !is_elementary_stream(s.input_path)) {
            refused = file_roles::folder_write_refusal("the work folder (work_dir)", s.work_dir,
                                                       "; a container's stream is extracted there");
        }
        work_dir_refused = !refused.empty();
        if (work_dir_refused) error(KYR_ERR_INVALID_CONFIG, "work_dir", refused);
    }
    if (needs_ffmpeg(s) && !s.ffmpeg_resolved.empty()) {
        const bool work_there = s.work_dir.empty() && !is_elementary_stream(s.input_path);
        const std::string refused = file_roles::folder_write_refusal(
            "the temporary folder", fs_utf8::temp_directory(),
            work_there ? "; ffmpeg's log and the work folder are made there (TMPDIR names another)"
                       : "; ffmpeg's log is made there (TMPDIR names another)");
        if (!refused.empty()) error(KYR_ERR_INVALID_CONFIG, "TMPDIR", refused);
    }
    // 24: nothing the task writes may be a file it reads or another file it
    // writes (by name or by device and inode), or writing it would destroy
    // that file, often before it is read.
    const file_roles::TaskFiles files = task_files(s);
    const std::vector<file_roles::Clash> clashes = file_roles::clashes(files);
    const std::string objects16 = file_roles::objects16_path(s.output_path);
    bool objects16_clashes = false;
    for (const file_roles::Clash& c : clashes) {
        if (c.field == "work_dir") {
            // Said once for the work folder that is no folder already.
            if (!work_dir_refused) error(KYR_ERR_INVALID_CONFIG, c.field, c.message);
            work_dir_refused = true;
            continue;
        }
        error(KYR_ERR_INVALID_CONFIG, c.field, c.message);
        objects16_clashes = objects16_clashes || c.path == objects16;
    }
    // The kept intermediate has a documented name beside the output; a file
    // (or link) already there is not the task's to replace, and beside a
    // device (in /dev) it has no place at all.
    if (files.keep_raw && !objects16_clashes) {
        std::string refused = file_roles::keep_raw_refusal(s.output_path);
        if (refused.empty()) refused = file_roles::refusal(file_roles::Written::objects16, objects16);
        if (!refused.empty()) error(KYR_ERR_INVALID_CONFIG, "output_path", refused);
    }

    // 25: every name walked once, and what it found held for the run; a
    // link or a file of another user in a shared folder is refused.
    if (!s.input_path.empty() && !field_refused("input_path")) {
        const std::string refusal = hold_read(&held.input, s.input_path, "the input");
        if (!refusal.empty()) error(KYR_ERR_INPUT_NOT_FOUND, "input_path", refusal);
    }
    if (!s.bed_path.empty() && !field_refused("bed_path")) {
        // One that is not there is named when the run would read it; one
        // the system does not let this process reach may be there, and
        // its reason is said.
        const char* subject = "the core PCM (bed_path)";
        const int looked = fs_utf8::status_error(s.bed_path);
        const std::string refusal = looked == 0        ? hold_read(&held.bed, s.bed_path, subject)
                                    : looked != ENOENT ? fs_utf8::unreadable(subject, s.bed_path, looked)
                                                       : std::string();
        if (!refusal.empty()) error(KYR_ERR_INPUT_NOT_FOUND, "bed_path", refusal);
    }
    // A failure of another kind than the rule's is left to the write, which
    // says it (a folder that may not be searched): as before any walk.
    const auto hold_written = [&](fs_utf8::HeldName* name, const std::string& path, bool follow, const char* field,
                                  const char* subject) {
        const fs_utf8::WalkFailure walked = name->hold(path, follow);
        if (walked.error == EPERM) {
            error(KYR_ERR_INVALID_CONFIG, field, walked.message(std::string(subject) + " cannot be written: ", path));
        }
    };
    if (!s.output_path.empty() && !field_refused("output_path") && !s.metadata_only) {
        hold_written(&held.output, s.output_path, true, "output_path", "the output path");
        if (files.keep_raw && !field_refused("output_path")) {
            hold_written(&held.objects16, objects16, false, "output_path", "the objects16 intermediate (keep_raw)");
        }
    }
    if (!s.metadata_json_path.empty() && !field_refused("metadata_json_path")) {
        hold_written(&held.metadata_json, s.metadata_json_path, true, "metadata_json_path", "the metadata JSON path");
    }
    if (!field_refused("work_dir")) {
        const std::string folder = s.work_dir.empty() ? fs_utf8::temp_directory() : s.work_dir;
        const fs_utf8::WalkFailure walked = held.work.hold(folder);
        if (walked.error == EPERM) {
            error(KYR_ERR_INVALID_CONFIG, s.work_dir.empty() ? "TMPDIR" : "work_dir",
                  walked.message(s.work_dir.empty() ? "the temporary folder cannot be used: "
                                                    : "the work folder (work_dir) cannot be used: ",
                                 folder));
        }
    }
    if (!report.empty()) hold_report(&held, report, files, clashes);
    // A folder the task makes for the files it writes is made once for all
    // of them: the product, the kept intermediate, the work folder and the
    // report go into the folder that the first of them was made in,
    // whatever its name becomes.  (The metadata JSON makes none, and goes
    // into such a folder only when the work folder made it first.)
    fs_utf8::share_made_folders({&held.output.folder(), &held.objects16.folder(), &held.metadata_json.folder(),
                                 &held.work, &held.report.folder()});

    if (error_count != nullptr) *error_count = errors;
    if (errors == 0) return Status{};
    return Status::fail(KYR_ERR_INVALID_CONFIG, "output", fmt("%u configuration error(s)", errors));
}

bool is_elementary_stream(const std::string& input_path) {
    std::string lower = input_path;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ends_with(lower, ".eac3") || ends_with(lower, ".ec3");
}

}  // namespace kyr::task
