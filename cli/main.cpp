// kyr_cli: one conversion from the command line through the library's task
// interface.  Exit status 0 success, 1 failed conversion, 2 usage or
// configuration error, 128 + the signal's number (129 SIGHUP, 130 SIGINT,
// 143 SIGTERM, ...) when a signal cancelled the conversion.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "base/file_roles.h"
#include "base/fs_utf8.h"
#include "cli/cli_children.h"
#include "cli/cli_options.h"
#include "cli/cli_run.h"
#include "cli/cli_signals.h"
#include "kyr_core.h"

namespace {

using kyr::cli::Interruption;
using kyr::cli::Options;

// Everything the task record points into; it outlives the library calls.
struct Run {
    Options options;
    std::string output;
    kyr::cli::HrtfInput hrtf;
    kyr_task_config config{};
    kyr::cli::ReportTarget report;
    // A metadata JSON FIFO, held from before the validation (which opens
    // and closes it to see that a process reads it) until the task holds
    // it, so that its reader never sees an end before the JSON.
    kyr::file_roles::HeldFifo metadata_hold;
    // Where the product and the metadata JSON are when their folders were
    // moved while the task ran (KYR_EVENT_OUTPUT_MOVED, told apart by its
    // stage), for the summary; empty when they were not.
    std::string output_moved;
    std::string metadata_json_moved;
};

// The event sink's callback: the task holds a metadata JSON FIFO before
// its first event, so the tool's hold ends there; where the product or the
// metadata JSON is when its folder was moved is kept for the summary.
void on_task_event(void* user, const kyr_event* event) {
    Run& run = *static_cast<Run*>(user);
    if (event != nullptr && event->type == KYR_EVENT_TASK_STARTED) run.metadata_hold.release();
    if (event != nullptr && event->type == KYR_EVENT_OUTPUT_MOVED) {
        std::string& moved = event->stage == KYR_STAGE_METADATA ? run.metadata_json_moved : run.output_moved;
        try {
            moved = kyr::cli::field_text(event->message);
        } catch (...) {
            // Out of memory: the summary names the file as it was asked.
        }
    }
    kyr::cli::on_event(&run.options, event);
}

// The result's JSON text written to a report the tool writes in place (see
// kyr::cli::write_report); false with the reason when that is not possible.
bool write_report(const kyr_task_result& result, kyr::cli::ReportTarget& target, const kyr::fs_utf8::StopCheck& stop,
                  std::string& why) {
    size_t size = 0;
    if (kyr_task_result_to_json(&result, nullptr, 0, &size) != 0 || size == 0) {
        why = "the result could not be turned into JSON";
        return false;
    }
    std::vector<char> text(size + 1, '\0');
    if (kyr_task_result_to_json(&result, text.data(), text.size(), &size) != 0) {
        why = "the result could not be turned into JSON";
        return false;
    }
    return kyr::cli::write_report(kyr::cli::field_text(text.data(), text.size()), target, stop, why);
}

// What ends the wait of a report for its FIFO's reader (or a device) to
// take more: a signal.
kyr::fs_utf8::StopCheck report_stop(const Interruption& interruption) {
    return [&interruption] { return interruption.signal() != 0; };
}

// Parsing, checks, paths, HRTF input and validation.  Returns -1 to go on
// with the conversion, else the exit status.  Failures throw.
int prepare(Run& run, int argc, char** argv) {
    const std::vector<std::string> arguments = kyr::fs_utf8::command_line_arguments(argc, argv);
    Options& options = run.options;
    kyr::cli::parse_args(arguments, options);
    switch (kyr::cli::early_exit(options)) {
        case kyr::cli::EarlyExit::version:
            std::fputs(kyr::cli::version_line(kyr_version_string(), kyr_abi_version()).c_str(), stdout);
            return 0;
        case kyr::cli::EarlyExit::help: std::fputs(kyr::cli::help_text().c_str(), stdout); return 0;
        case kyr::cli::EarlyExit::missing_input:
            // A bare kyr_cli asks for the usage; anything else is told what
            // is missing first.
            if (arguments.size() > 1) std::fputs(kyr::cli::missing_input_line(options).c_str(), stderr);
            std::fputs(kyr::cli::help_text().c_str(), stdout);
            return 2;
        case kyr::cli::EarlyExit::none: break;
    }
    kyr::cli::check_options(options, stderr);

    const std::string base =
        kyr::cli::base_directory(kyr::fs_utf8::executable_path(), arguments.empty() ? std::string() : arguments[0]);
    // Nothing is created before the run: the task makes the folders its
    // files need, the report's among them, once for all of them.
    run.output = kyr::cli::output_path(options, base);
    if (options.binaural) run.hrtf = kyr::cli::resolve_hrtf_input(options, base);
    kyr::cli::fill_task_config(options, run.output, run.hrtf, run.config);

    run.metadata_hold = kyr::file_roles::HeldFifo(options.metadata_json);
    std::vector<kyr_validation_issue> issues(32);
    uint32_t count = 0;
    const int rc = kyr_task_validate(&run.config, issues.data(), 32, &count);
    const uint32_t shown = count < 32 ? count : 32;
    for (uint32_t i = 0; i < shown; ++i) {
        const kyr_validation_issue& issue = issues[i];
        const std::string field = kyr::cli::field_text(issue.field);
        const std::string message = kyr::cli::field_text(issue.message);
        if (issue.severity > KYR_SEVERITY_WARNING) {
            std::fprintf(stderr, "[error] %s: %s\n", field.c_str(), message.c_str());
        } else if (!options.quiet) {
            std::fprintf(stderr, "[warning] %s: %s\n", field.c_str(), message.c_str());
        }
    }
    if (rc != 0) {
        std::fprintf(stderr, "kyr_cli: error: configuration rejected (%u issue(s))\n", count);
        return 2;
    }
    // The same checks for a dry run as for the run: what one refuses, the
    // other refuses.
    run.report = kyr::cli::settle_report(options, run.output, run.config);
    if (options.dry_run) {
        std::fprintf(stdout, "configuration accepted (%u issue(s))\n", count);
        return 0;
    }
    return -1;
}

// The conversion, the report and the summary.
int convert(Run& run, const Interruption& interruption) {
    const Options& options = run.options;
    run.config.cancel_token = interruption.token();
    if (!options.quiet) {
        std::fputs(kyr::cli::start_line(options, run.output).c_str(), stdout);
        std::fflush(stdout);
    }

    kyr_event_sink sink{};
    sink.struct_size = sizeof sink;
    sink.reserved = 0;
    sink.callback = &on_task_event;
    sink.user = &run;
    sink.min_type = 0;
    sink.max_type = 0;

    // A report in a FIFO or a device is the tool's to write; any other is
    // written by the task, walked with its other files so that a folder
    // made for it is made once for all of them, and the report goes where
    // the product went.
    kyr_task_result result{};
    kyr_task_report by_task{};
    by_task.struct_size = sizeof by_task;
    by_task.path = run.report.path.c_str();
    const bool task_reports = !run.report.path.empty() && !run.report.in_place();
    const int code = task_reports ? kyr_task_execute_reported(&run.config, &sink, &result, &by_task)
                                  : kyr_task_execute(&run.config, &sink, &result);
    // Whatever ffmpeg's wrapper left beyond ffmpeg's process group (which
    // the library has ended) ends with the run, however the run ended.
    kyr::cli::end_descendants();

    // The report is written for every conversion that ran, failed or not.
    std::string why;
    bool report_failed = false;
    const std::string shown = kyr::fs_utf8::shown_path(run.report.path);
    std::string report_shown = run.report.path.empty() ? run.report.none : shown;
    if (task_reports && by_task.written == 0) {
        report_failed = true;
        why = kyr::cli::field_text(by_task.reason);
    } else if (task_reports && by_task.reason[0] != '\0') {
        // Written into a folder that was moved meanwhile: where it is.
        report_shown = kyr::cli::field_text(by_task.reason);
    } else if (!task_reports && !run.report.path.empty() &&
               !write_report(result, run.report, report_stop(interruption), why)) {
        report_failed = true;
    }
    if (report_failed) report_shown = shown + " (not written: " + why + ")";

    std::fputs(kyr::cli::summary_text(code, run.output, result, report_shown, options.metadata_only, run.output_moved,
                                      options.metadata_json, run.metadata_json_moved)
                   .c_str(),
               stdout);
    std::fflush(stdout);
    if (code != 0 && code != KYR_ERR_CANCELLED) {
        std::fprintf(stderr, "kyr_cli: error: %s: %s\n", kyr::cli::field_text(result.error_stage).c_str(),
                     kyr::cli::field_text(result.error_message).c_str());
    }
    // A report that is missing, or is an earlier run's, is never taken
    // for this run's: the status says so.
    if (report_failed) {
        std::fprintf(stderr, "kyr_cli: error: report: %s\n",
                     kyr::cli::report_failure_text(code, options.metadata_only, run.report.path, why).c_str());
    }
    // A run that a signal interrupted ends with 128 + its number, as the
    // shell reports a program the signal ended, also when the task failed
    // on the way out (ffmpeg ended by the same signal before the task saw
    // the cancellation) or the report's wait was ended by it.
    if ((code != 0 || report_failed) && interruption.signal() != 0) {
        std::fprintf(stderr, "kyr_cli: interrupted by %s%s\n", interruption.name().c_str(),
                     code == KYR_ERR_CANCELLED ? ": the conversion was cancelled" : "");
        return 128 + interruption.signal();
    }
    return code != 0 || report_failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    kyr::fs_utf8::configure_console();
    // Before anything is started: what ffmpeg's wrapper leaves behind is
    // adopted by the tool, not by init, and can be ended with the run.
    (void)kyr::cli::adopt_orphans();
    // Lives as long as the process: its thread may still wait while main
    // returns.
    static const Interruption* const watcher = new Interruption();
    const Interruption& interruption = *watcher;
    Run run;
    try {
        const int status = prepare(run, argc, argv);
        if (status >= 0) return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kyr_cli: error: %s\n", e.what());
        return 2;
    }
    if (interruption.signal() != 0) {
        std::fprintf(stderr, "kyr_cli: interrupted by %s\n", interruption.name().c_str());
        return 128 + interruption.signal();
    }
    try {
        return convert(run, interruption);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kyr_cli: error: %s\n", e.what());
        return 1;
    }
}
