// The run of kyr_cli after its options are checked: base directory, output
// path, HRTF input, the task record, event lines, report and summary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/fs_utf8.h"
#include "cli/cli_options.h"
#include "kyr_task.h"

namespace kyr::cli {

// A fixed text field of a library record, up to its NUL or its end.
std::string field_text(const char* field, size_t capacity);
template <size_t N>
std::string field_text(const char (&field)[N]) {
    return field_text(field, N);
}

// The resolved HRTF input of a binaural conversion; at most one is set.
struct HrtfInput {
    std::string compiled_hrtf;
    std::string personalized_headphone;
};

// The folder the defaults are looked up in: the parent of `executable`
// (the target of /proc/self/exe), else the parent of the absolute
// `program_name`, else ".".
std::string base_directory(const std::string& executable, const std::string& program_name);

// "binaural", "speaker" or "adm".
const char* operation_word(const Options& options);

// The chosen output path made absolute, or the default under
// <base>/output/.
std::string output_path(const Options& options, const std::string& base);

// Creates the parent folder of `path` with its missing parents; false when
// that fails (or there is no parent to make).
bool create_parent_directories(const std::string& path);

// The single .kyrhrtf file in <base>/output/hrtf-cache, or empty.  Fails
// when there are several; a listing error throws the file-system error.
std::string resolve_compiled_hrtf(const Options& options, const std::string& base);

// The HRTF input of a binaural conversion, with the --kernels and
// --rosella-filterbank checks that depend on it.
HrtfInput resolve_hrtf_input(const Options& options, const std::string& base);

// --duration as written (a decimal text, read_decimal) to the whole
// 1536-sample frames at 48 kHz that hold at least that many seconds: the
// seconds as written, not the double nearest them, so that 8.8 is 275
// frames exactly (a frame lasts 0.032 s), 0.5 is 16 and any value above 0
// at least 1, however small, whatever its digits and exponent.  0 (no
// limit) for a count too large for 64 bits; 0 too for a value that is not
// above 0 and for a text in no decimal form (infinity, NaN), which the
// checks refuse.
uint64_t max_frames_for(const std::string& seconds);

// Fills `config` (zeroed first) from the options.  The text fields point
// into `options`, `output` and `hrtf`, which must outlive the record.
void fill_task_config(const Options& options, const std::string& output, const HrtfInput& hrtf,
                      kyr_task_config& config);

// --report-json when given, else <output>.report.json.
std::string report_path(const Options& options, const std::string& output);

// Where the report of a run goes: a path, or none (with the reason the
// summary gives), and a FIFO opened before the run and held until the
// report is written into it.  Closes the FIFO when destroyed.
struct ReportTarget {
    std::string path;  // empty: no report
    std::string none;  // why there is no report
    int fd = -1;       // the FIFO at `path`, opened without waiting for its reader
    // Where the report goes, decided once: the folder the path was found to
    // lie in and what was at it (kyr::fs_utf8::HeldName).
    kyr::fs_utf8::HeldName held;

    // Whether the tool writes the report itself: into its FIFO, or into the
    // character device found at the path, in place (nothing is made for
    // either).  Any other report (a regular file, or nothing there yet) is
    // the task's to write (kyr_task_execute_reported), through the folders
    // it holds for its other files.
    bool in_place() const noexcept { return fd >= 0 || held.found() == kyr::fs_utf8::HeldName::Found::char_device; }

    ReportTarget() = default;
    ReportTarget(const ReportTarget&) = delete;
    ReportTarget& operator=(const ReportTarget&) = delete;
    ReportTarget(ReportTarget&& other) noexcept;
    ReportTarget& operator=(ReportTarget&& other) noexcept;
    ~ReportTarget() { close(); }
    void close();
};

// The report of a run whose record the library accepted: --report-json, else
// <output>.report.json, else none when the output is a device or is named
// through /dev or /proc (/dev/stdout, /proc/self/fd/7: the default would go
// beside it, among the system's names).  Fails (through fail()) when the
// path is empty, clashes with a file of the conversion (report_path_clash),
// is a kind the report is never written into (a folder, a socket, a block
// device), is a place sure to fail (file_roles::place_refusal: under a file
// that is not a folder or a link that leads nowhere, a name too long, a
// link that leads nowhere, a read-only disk, /proc), is another user's link
// or file in a folder all may write with the sticky bit, or is a FIFO that
// no process reads; a FIFO with a reader is opened here, without waiting,
// and held.  The path is walked once here and what it leads to held: the
// report is written there, whatever the name leads to by then.  A dry run
// asks all of it, as the run does.
ReportTarget settle_report(const Options& options, const std::string& output, const kyr_task_config& config);

// Writes the report text and a line feed to a target written in place
// (in_place()): into its FIFO (then closed), or into the character device
// found at its path, through the descriptor held.  `stop` ends a wait for
// the FIFO's reader (or the device) to take more.  On failure returns false
// with the reason in `why`.
bool write_report(const std::string& text, ReportTarget& target, const kyr::fs_utf8::StopCheck& stop, std::string& why);

// The line said (after "kyr_cli: error: report: ") when the report of a
// conversion that ended with `code` could not be written to `path` (shown
// by its ends when long).
std::string report_failure_text(int code, bool metadata_only, const std::string& path, const std::string& why);

// Why the report cannot go to `report`, asked before the conversion: it
// names a file the conversion reads or writes (the record's files, as the
// task's validation sees them), or the work folder is it or lies inside
// it.  Empty when it can.
std::string report_path_clash(const kyr_task_config& config, const std::string& report);

// How the lines of kyr_cli name the file of a KYR_EVENT_OUTPUT_MOVED event
// by its stage: "metadata JSON" (KYR_STAGE_METADATA), else "output".
const char* moved_file_word(uint32_t stage);

// The ETA text of a progress event: "--" or the seconds as "%.0fs".
std::string eta_text(double fraction, double elapsed_seconds);

// One printed event: its text (empty: nothing printed), the stream it goes
// to and whether standard output is flushed after it.
struct EventLine {
    std::string text;
    bool to_stderr = false;
    bool flush = false;
};
EventLine event_line(const kyr_event* event, bool quiet);

// The event sink's callback; `user` is the Options record.
void on_event(void* user, const kyr_event* event);

// The line that starts the conversion, "[cli] <input> -> <output>
// (<operation>)", both paths as kyr::fs_utf8::shown_path shows them; for a
// metadata-only run, which makes no product, "[cli] <input> -> <metadata
// JSON> (metadata only)", or "-> (no product)" without one.
std::string start_line(const Options& options, const std::string& output);

// The summary printed after the conversion, the output as
// kyr::fs_utf8::shown_path shows it, or, when its folder was moved while the
// task ran, `output_moved`: where it is, as the task said it
// (KYR_EVENT_OUTPUT_MOVED).  `report_shown` is the report path (shown so),
// or a note when the report was not written or is elsewhere.  The format is
// the product's as the result gives it (the one it would have had when the
// task failed first), "(none)" for a metadata-only run, which makes none:
// its "output" line says so, and a "metadata JSON" line after it names its
// product, `metadata_json` (--metadata-json, shown so; a note without one).
// The "metadata JSON" line of any run whose JSON's folder was moved while
// the task ran gives `metadata_json_moved`, where it is, as the task said
// it; other runs have none.
std::string summary_text(int code, const std::string& output, const kyr_task_result& result,
                         const std::string& report_shown, bool metadata_only, const std::string& output_moved = {},
                         const std::string& metadata_json = {}, const std::string& metadata_json_moved = {});

}  // namespace kyr::cli
