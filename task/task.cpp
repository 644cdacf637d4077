// The conversion driver: preparation of a task (settings, validation, the
// input or the copy of a container's track, the survey of the stream, core
// PCM, frame count, metadata report) and the metadata-only exit.
#include "task/task.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "base/constants.h"
#include "base/file_roles.h"
#include "base/fs_utf8.h"
#include "task/container_road.h"
#include "task/conversion.h"
#include "task/core_pcm.h"
#include "task/event_bus.h"
#include "task/ffmpeg_arguments.h"
#include "task/ffmpeg_log.h"
#include "task/held_files.h"
#include "task/moved_files.h"
#include "task/process.h"
#include "task/result_json.h"
#include "task/stream_survey.h"
#include "task/task_records.h"
#include "task/work_directory.h"

namespace kyr::task {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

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

// Why the core decode failed, on one line: ffmpeg's errors in its own
// words (joined by "; ", as the extraction's), or what its exit says.
std::string decode_reason(const io::ProcessResult& ran, const WorkNames& work) {
    const bool partial = ran.output.size() >= io::kProcessOutputTail;
    const std::string reason =
        one_line_reason(parse_ffmpeg_log(work.shown_log(ran.output), std::string_view(), std::string_view(), partial));
    if (!reason.empty()) return reason;
    return with_exit("no output", ran);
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
        // Validation did not get to it (the task ran out of memory first):
        // its first walk is now.
        if (!held_.report_walked) walk_report(&held_, report_path_);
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
            report->reason = moved_place(held_.report);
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
        s = take_input();
        if (!s.ok()) return s;
        double survey_seconds = 0.0;
        s = survey_input(&survey_seconds);
        if (!s.ok()) return s;
        if (cancelled()) return cancel();
        s = judge_input();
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

    bool cancelled() const { return cancel_requested(settings_.cancel_token); }
    io::CancelCheck cancel_check() const {
        return [this] { return cancelled(); };
    }
    Status cancel() {
        metadata_json_.discard();
        return report_cancellation(bus_, result_, start_, 0);
    }
    // The end of a step that failed (or was cancelled).
    Status fail(const Status& failed) {
        return failed.code == KYR_ERR_CANCELLED ? cancel() : fail(failed.code, failed.stage, failed.message);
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
    // the track ffmpeg copies out of the container (ContainerRoad).
    Status take_input() {
        // The input validation opened, by its descriptor: for this process
        // and for ffmpeg, which inherits it.  Without /proc no path leads to
        // it, and the task fails saying so rather than read a name others
        // may have changed.
        const std::string unreachable = held_.input.unreachable("the input");
        if (!unreachable.empty()) return fail(KYR_ERR_IO, "input", unreachable);
        prepared_.stream_path = held_.input.reached();
        prepared_.stream_argument = held_.input.for_child();
        prepared_.stream_shown = settings_.input_path;
        // ffmpeg's log of the decode read as naming the input by its
        // ordinary path.
        prepared_.work.input_reached = ffmpeg_file_argument(held_.input.for_child());
        prepared_.work.input_named = ffmpeg_file_argument(settings_.input_path);
        if (is_elementary_stream(settings_.input_path)) return Status{};
        road_.emplace(settings_, held_.input, &work_);
        Status s = road_->prepare();
        if (!s.ok()) return fail(s);
        take_copy();
        bus_.stage(KYR_STAGE_INPUT, "extracting the E-AC-3 elementary stream");
        s = road_->copy_track();
        take_copy();
        const int track = road_->track_number();
        if (result_ != nullptr && !road_->track_shown().empty() && track >= 0 && track < 0xFFFF) {
            result_->input_track = static_cast<uint16_t>(track + 1);
            result_->input_track_codec = static_cast<uint16_t>(road_->track_codec());
        }
        return s.ok() ? s : fail(s);
    }

    // The copy out of the container as the later steps read it.
    void take_copy() {
        prepared_.work = road_->names();
        prepared_.stream_path = road_->stream_path();
        prepared_.stream_argument = road_->stream_argument();
        prepared_.stream_shown = road_->stream_shown();
    }

    // One read of the stream answers the probe, the frame count, the trim
    // and the metadata report; each is used at its own step.  `*seconds`
    // receives the time it took.
    Status survey_input(double* seconds) {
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
        Status s;
        if (road_) {
            s = road_->survey(request, &survey_, seconds);
            take_copy();
        } else {
            const Clock::time_point start = Clock::now();
            survey_ = survey_stream(prepared_.stream_path, request);
            *seconds = seconds_since(start);
        }
        prepared_.stream_config = survey_.joc_config;
        prepared_.joc_core_channels = joc_core_channels_of(survey_.joc_config);
        prepared_.core_channels = prepared_.joc_core_channels == 7 ? 8 : 6;
        prepared_.trim_found = survey_.trim_found;
        prepared_.trim = survey_.trim;
        return s.ok() ? s : fail(s);
    }

    // What the survey found of the stream (and of a container's copy)
    // before anything is decoded.
    Status judge_input() {
        Status s = road_ ? road_->judge(survey_) : Status{};
        if (s.ok()) s = check_survey();
        if (s.ok() && road_) s = road_->judge_joc(survey_);
        return s.ok() ? s : fail(s);
    }

    // At least one audio frame, and no break before the frames the task
    // converts (the bitstream stage would stop there).
    Status check_survey() const {
        const Status& transport = survey_.transport;
        // A syncframe at a rate other than 48 kHz is refused as itself,
        // also when it is the first.
        if (transport.code == KYR_ERR_INPUT_FORMAT) return transport;
        if (survey_.audio_frames == 0) {
            // What a container's copy holds from its first byte, when it
            // is no syncframe, is its container's to tell.
            if (road_ && transport.code == KYR_ERR_EAC3_SYNCFRAME) return road_->judge_empty();
            std::string text = "no E-AC-3 frames found";
            if (!transport.ok()) text += ": " + transport.message;
            return Status::fail(KYR_ERR_INPUT_FORMAT, "input", text);
        }
        return transport;
    }

    bool wants_report() const {
        return settings_.metadata_only || settings_.print_metadata != 0 || !settings_.metadata_json_path.empty();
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
        // A metadata-only task reports what the track taken holds, and is
        // told where a conversion of it would fail for its tracks.
        const std::string note = road_ && settings_.metadata_only ? road_->joc_note(survey_) : std::string();
        if (!note.empty()) bus_.warning("input", note);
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
        if (road_ && !road_->track_shown().empty()) text += " (" + road_->track_shown() + ")";
        return text;
    }

    // The frames are converted back to back, as the track holds them: where
    // its timestamps jump, the product keeps no gap (nor overlap), and the
    // user is told where.
    void warn_of_jumps() {
        const std::string jumps = road_ ? road_->jump_warning(prepared_.frame_total) : std::string();
        // As the input event names the input; short enough for an event.
        if (!jumps.empty())
            bus_.warning("input", input_and_track() + ": " + jumps + "; the frames are converted back to back");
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
        // Named where it is, as a product is: the folder made for the work
        // folder that holds it may have been renamed away meanwhile.
        (void)tell_if_moved(bus_, KYR_STAGE_METADATA, held_.metadata_json);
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
    // The road of a container's input; none for an elementary stream.
    std::optional<ContainerRoad> road_;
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
