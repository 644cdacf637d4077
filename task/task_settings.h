// Task settings: the owned, defaulted copy of a kyr_task_config that every
// section of a conversion reads, and the ordered validation of a config.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "kyr_task.h"

namespace kyr::task {

struct HeldFiles;

struct Settings {
    std::string input_path;
    std::string ffmpeg = "ffmpeg";  // ffmpeg_path, else $FFMPEG, else "ffmpeg"
    std::string ffmpeg_resolved;    // the runnable file that will be started, or empty
    bool ffmpeg_explicit = false;   // ffmpeg_path was given
    std::string bed_path;
    std::string work_dir;
    std::string output_path;
    std::string speaker_layout_name;
    std::string hrtf_path;
    std::string kernels_path;
    std::string personalized_headphone_path;
    std::string metadata_json_path;
    uint32_t kyrhrtf_room = 0;
    uint32_t rosella_filterbank = 0;
    uint32_t operation = KYR_OPERATION_ADM_BWF;
    uint32_t output_format = KYR_OUTPUT_FORMAT_FLOAT32;
    uint32_t adm_binaural_mode = 3;
    uint32_t trajectory_mode = 0;
    uint32_t object_delay_samples = 1473;
    uint32_t speaker_metadata_offset = 1473;
    uint32_t binaural_mode = 3;
    uint32_t progress_every = 1000;
    uint32_t native_threads = 0;
    uint32_t flags = 0;
    bool metadata_only = false;
    uint32_t clip_action = KYR_CLIP_ASK;
    uint32_t print_metadata = 0;
    double gain_db = 0.0;
    double binaural_tail_seconds = 5.0;
    double binaural_tail_threshold = 1e-8;
    double eac3_drc_scale = 0.0;
    int32_t eac3_target_level = 0;
    uint64_t max_frames = 0;
    kyr_cancel_token* cancel_token = nullptr;  // not owned
};

// Builds the defaulted settings; reads FFMPEG and PATH and looks the ffmpeg
// program up.  Never fails.
Settings normalise(const kyr_task_config& config);

// Normalises the config and runs every check in order, appending one issue
// per finding to `issues` and writing the number of errors (not warnings) to
// `error_count`, when given.  Success when there was no error; otherwise
// KYR_ERR_INVALID_CONFIG with "<n> configuration error(s)".
//
// Every name the task reads or writes is walked once here (HeldFiles): a
// link or a file of another user that a folder all may write with the
// sticky bit protects (fs_utf8::trusted_in) is refused with the name and
// its owner.  With `held` the task keeps what the walks found, and the
// HRTF input as read, for the run.
//
// `report` (not empty) is the caller's report of the task's result
// (kyr_task_execute_reported): walked with the task's written names, its
// folders still to be made shared with theirs.  What makes it unwritable
// (a clash with a file of the task, a folder, another user's link in a
// sticky folder) is no issue of the task: HeldFiles::report_refused says
// why, and the report is not written.
Status validate(const kyr_task_config& config, std::vector<kyr_validation_issue>* issues, uint32_t* error_count,
                HeldFiles* held = nullptr, const std::string& report = std::string());

// Walks the path of the caller's report into held->report (validate()
// does, with the task's other written names): another user's link or file
// in a sticky folder (EPERM), or a symbolic link that leads nowhere, where
// no file is made through it (EEXIST, in kyr_cli's words:
// file_roles::nowhere_refusal), is said in held->report_refused.  A walk
// that fails otherwise is left to the write, which says why.
void walk_report(HeldFiles* held, const std::string& report);

// Appends a zero-filled issue (field cut to 47 bytes, message to 255) when a
// list is given.
void add_issue(std::vector<kyr_validation_issue>* issues, kyr_error code, uint32_t severity, std::string_view field,
               std::string_view message);

// Whether the last bytes of `text` equal `suffix` (true for an empty suffix).
bool ends_with(const std::string& text, const char* suffix);

// printf-style formatting into at most 511 bytes (a longer text is cut between
// two characters or escapes, never inside one).  Numbers are formatted in
// the C locale (full stop as decimal separator, no grouping) whatever locale
// the host process has set, so the text is fit for JSON and for command
// lines of other programs.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether the input names an E-AC-3 elementary stream (".eac3"/".ec3", any
// ASCII case); anything else is a container that ffmpeg must open.
bool is_elementary_stream(const std::string& input_path);

}  // namespace kyr::task
