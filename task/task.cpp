// The conversion driver: preparation of a task (settings, validation, work
// directory, extraction, JOC probe, core PCM, frame count, metadata report)
// and the metadata-only exit.
#include "task/task.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <random>
#include <system_error>

#include "base/fs_utf8.h"
#include "task/conversion.h"
#include "task/event_bus.h"
#include "task/output_sink.h"
#include "task/process.h"
#include "task/stream_survey.h"
#include "task/task_records.h"

namespace kyr::task {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Makes the task's work directory "kyr_task_<n>" exclusively (a fresh name,
// never an existing directory or link) with owner-only permissions.
Status create_temp_dir(const Settings& settings, std::string* out) {
    std::string base = settings.work_dir.empty() ? fs_utf8::temp_directory() : settings.work_dir;
    std::error_code ec;
    std::filesystem::create_directories(fs_utf8::to_path(base), ec);
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = fmt("kyr_task_%u", static_cast<unsigned>(random()));
        const std::string path = fs_utf8::from_path(fs_utf8::to_path(base) / name);
        if (::mkdir(path.c_str(), 0700) == 0) {
            *out = path;
            return Status{};
        }
        if (errno != EEXIST) break;
    }
    return Status::fail(KYR_ERR_IO, "input", "cannot create a work directory in " + base);
}

void remove_tree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(fs_utf8::to_path(path), ec);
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

std::vector<std::string> extraction_arguments(const Settings& settings, const std::string& input_path,
                                              const std::string& stream_path) {
    return {settings.ffmpeg_resolved,
            "-hide_banner",
            "-loglevel",
            "error",
            "-nostdin",
            "-y",
            "-protocol_whitelist",
            "file",
            "-i",
            ffmpeg_file_argument(input_path),
            "-map",
            "0:a:0",
            "-vn",
            "-c:a",
            "copy",
            "-f",
            "eac3",
            ffmpeg_file_argument(stream_path)};
}

std::vector<std::string> decoding_arguments(const Settings& settings, const std::string& stream_path,
                                            int joc_core_channels, const std::string& pcm_path) {
    std::vector<std::string> args{settings.ffmpeg_resolved, "-hide_banner", "-loglevel", "error", "-nostdin"};
    if (settings.eac3_target_level != 0) {
        args.push_back("-target_level");
        args.push_back(fmt("%d", settings.eac3_target_level));
    }
    args.push_back("-drc_scale");
    args.push_back(fmt("%.10g", settings.eac3_drc_scale));
    for (const char* a : {"-y", "-protocol_whitelist", "file", "-i"}) args.emplace_back(a);
    args.push_back(ffmpeg_file_argument(stream_path));
    for (const char* a : {"-map", "0:a:0", "-vn"}) args.emplace_back(a);
    if (joc_core_channels != 7) {
        args.emplace_back("-ac");
        args.emplace_back("6");
    }
    for (const char* a : {"-ar", "48000", "-c:a", "pcm_f32le", "-f", "f32le"}) args.emplace_back(a);
    args.push_back(ffmpeg_file_argument(pcm_path));
    return args;
}

Status run(const kyr_task_config& config, const kyr_event_sink* sink, kyr_task_result* result) {
    const Settings settings = normalise(config);
    const Clock::time_point start = Clock::now();
    telemetry::EventBus bus(sink);
    bus.emit(KYR_EVENT_TASK_STARTED, KYR_STAGE_INPUT, KYR_LEVEL_INFO, "task started");
    if (result != nullptr) reset_result(result);

    auto fail = [&](kyr_error code, const std::string& stage, const std::string& message) {
        bus.error(code, stage, message);
        if (result != nullptr) {
            result->status = KYR_TASK_STATUS_FAILED;
            result->error_code = code;
            copy_text(result->error_stage, sizeof(result->error_stage), stage);
            copy_text(result->error_message, sizeof(result->error_message), message);
            result->t_total = seconds_since(start);
        }
        bus.emit(KYR_EVENT_TASK_FAILED, KYR_STAGE_DONE, KYR_LEVEL_ERROR, message, code);
        return Status::fail(code, stage, message);
    };

    std::string work_dir;
    try {
        // Validation: warnings and errors become events in list order.
        std::vector<kyr_validation_issue> issues;
        uint32_t errors = 0;
        const Status valid = validate(config, &issues, &errors);
        std::string first_error;
        for (const kyr_validation_issue& issue : issues) {
            const std::string field(field_text(issue.field, sizeof(issue.field)));
            const std::string message(field_text(issue.message, sizeof(issue.message)));
            if (issue.severity < KYR_SEVERITY_ERROR) {
                bus.emit(KYR_EVENT_WARNING, bus.current_stage(), KYR_LEVEL_WARNING, field + ": " + message);
            } else {
                bus.error(static_cast<kyr_error>(issue.code), field, message);
                if (first_error.empty()) first_error = message;
            }
        }
        if (!valid.ok()) {
            return fail(KYR_ERR_INVALID_CONFIG, "config", first_error.empty() ? valid.message : first_error);
        }

        // Products this build cannot write are refused before any work.
        if (!settings.metadata_only && settings.operation != KYR_OPERATION_ADM_BWF) {
            return fail(KYR_ERR_NOT_SUPPORTED, "render", unsupported_product_message(settings.operation));
        }

        const Clock::time_point decode_start = Clock::now();
        auto ensure_work_dir = [&]() -> Status {
            if (!work_dir.empty()) return Status{};
            return create_temp_dir(settings, &work_dir);
        };

        // The elementary stream every later step reads.
        std::string stream_path = settings.input_path;
        if (!is_elementary_stream(settings.input_path)) {
            Status made = ensure_work_dir();
            if (!made.ok()) return fail(made.code, made.stage, made.message);
            stream_path = fs_utf8::from_path(fs_utf8::to_path(work_dir) / "input.eac3");
            bus.stage(KYR_STAGE_INPUT, "extracting the E-AC-3 elementary stream");
            io::ProcessResult ran;
            const Status extracted =
                io::run_process(extraction_arguments(settings, settings.input_path, stream_path), &ran);
            std::error_code size_ec;
            const bool has_output =
                fs_utf8::exists(stream_path) && fs_utf8::file_size(stream_path, size_ec) > 0 && !size_ec;
            if (!extracted.ok() || !has_output) {
                return fail(
                    KYR_ERR_INPUT_FORMAT, "input",
                    "ffmpeg could not extract E-AC-3: " + (ran.output.empty() ? std::string("no output") : ran.output));
            }
        }

        // One read of the stream answers the probe, the frame count, the trim
        // and the metadata report; each is used at its own step below.
        const bool wants_report =
            settings.metadata_only || settings.print_metadata != 0 || !settings.metadata_json_path.empty();
        SurveyRequest request;
        request.count = true;
        request.probe = true;
        request.trim = !settings.metadata_only;
        request.report = wants_report;
        request.report_lines = settings.print_metadata >= 2;
        if (settings.max_frames != 0) request.report_limit = settings.max_frames;
        const Clock::time_point survey_start = Clock::now();
        const StreamSurvey survey = survey_stream(stream_path, request);
        const double survey_seconds = seconds_since(survey_start);

        const int stream_config = survey.joc_config;
        const int joc_core_channels = joc_core_channels_of(stream_config);
        const int core_channels = joc_core_channels == 7 ? 8 : 6;

        // The core PCM: supplied, or decoded by ffmpeg.
        std::string pcm_path = settings.bed_path;
        bool decoded = false;
        if (!pcm_path.empty()) {
            if (!fs_utf8::exists(pcm_path))
                return fail(KYR_ERR_INPUT_NOT_FOUND, "bed_path", "core PCM not found: " + pcm_path);
        } else if (!settings.metadata_only) {
            Status made = ensure_work_dir();
            if (!made.ok()) return fail(made.code, made.stage, made.message);
            pcm_path = fs_utf8::from_path(fs_utf8::to_path(work_dir) / "core_f32le.raw");
            bus.stage(KYR_STAGE_DECODE, joc_core_channels == 7 ? "decoding the core PCM with ffmpeg (native layout)"
                                                               : "decoding the 5.1 core PCM with ffmpeg");
            io::ProcessResult ran;
            const Status status =
                io::run_process(decoding_arguments(settings, stream_path, joc_core_channels, pcm_path), &ran);
            if (!status.ok())
                return fail(KYR_ERR_INPUT_FORMAT, "decode", "ffmpeg could not decode the core PCM: " + ran.output);
            if (!fs_utf8::exists(pcm_path))
                return fail(KYR_ERR_INPUT_NOT_FOUND, "bed_path", "core PCM not found: " + pcm_path);
            decoded = true;
        }

        // Audio frames of the stream.
        const double decode_seconds = seconds_since(decode_start) - survey_seconds;
        const uint64_t counted = survey.audio_frames;
        if (counted == 0) return fail(KYR_ERR_INPUT_FORMAT, "input", "no E-AC-3 frames found");
        const uint64_t frame_total =
            settings.max_frames != 0 && settings.max_frames < counted ? settings.max_frames : counted;
        const double duration = static_cast<double>(frame_total) * kFrameSamples / kSampleRate;
        bus.set_totals(frame_total, frame_total * kFrameSamples);
        bus.emit(KYR_EVENT_INPUT, KYR_STAGE_INPUT, KYR_LEVEL_INFO, "input: " + settings.input_path);
        bus.emit(KYR_EVENT_INPUT_SUMMARY, KYR_STAGE_METADATA, KYR_LEVEL_INFO,
                 fmt("%llu frames, %.2f s", static_cast<unsigned long long>(frame_total), duration));

        if (wants_report) {
            Status reported = survey.report_status;
            if (reported.ok()) reported = write_metadata_report(settings, &bus, survey.report);
            if (!reported.ok()) return fail(reported.code, reported.stage, reported.message);
            if (settings.metadata_only) {
                if (result != nullptr) {
                    result->status = KYR_TASK_STATUS_OK;
                    result->input_frames = frame_total;
                    result->duration_sec = duration;
                    result->t_decode_bed = decode_seconds;
                    result->t_total = seconds_since(start);
                }
                if (!work_dir.empty()) remove_tree(work_dir);
                bus.emit(KYR_EVENT_TASK_DONE, KYR_STAGE_DONE, KYR_LEVEL_INFO,
                         fmt("metadata only: %llu frames", static_cast<unsigned long long>(frame_total)));
                return Status{};
            }
        }

        // The core PCM must hold exactly the stream's frames at its channel
        // count; anything else would convert misaligned samples.
        std::error_code size_ec;
        const uint64_t pcm_bytes = fs_utf8::file_size(pcm_path, size_ec);
        const uint64_t need = counted * kFrameSamples * static_cast<uint64_t>(core_channels) * sizeof(float);
        if (size_ec || pcm_bytes != need) {
            return fail(
                KYR_ERR_INPUT_FORMAT, decoded ? "decode" : "bed_path",
                fmt("core PCM %s holds %llu bytes, but %llu audio frames of %d-channel float32 PCM need %llu bytes",
                    pcm_path.c_str(), static_cast<unsigned long long>(size_ec ? 0 : pcm_bytes),
                    static_cast<unsigned long long>(counted), core_channels, static_cast<unsigned long long>(need)));
        }

        PreparedTask prepared;
        prepared.settings = &settings;
        prepared.bus = &bus;
        prepared.result = result;
        prepared.start = start;
        prepared.work_dir = work_dir;
        prepared.stream_path = stream_path;
        prepared.pcm_path = pcm_path;
        prepared.stream_config = stream_config;
        prepared.joc_core_channels = joc_core_channels;
        prepared.core_channels = core_channels;
        prepared.frame_total = frame_total;
        prepared.trim_found = survey.trim_found;
        prepared.trim = survey.trim;
        prepared.decode_seconds = decode_seconds;
        return convert(prepared, fail);
    } catch (const std::bad_alloc&) {
        return fail(KYR_ERR_OUT_OF_MEMORY, "task", "the task ran out of memory");
    } catch (const std::exception& e) {
        return fail(KYR_ERR_INTERNAL, "task", std::string("internal error: ") + e.what());
    }
}

}  // namespace kyr::task
