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
#include <fstream>
#include <limits>
#include <new>
#include <random>
#include <system_error>

#include "base/fs_utf8.h"
#include "base/mini_json.h"
#include "core/eac3_reader.h"
#include "core/emdf_parser.h"
#include "core/joc_frame.h"
#include "core/joc_params.h"
#include "kyr_inspect.h"
#include "oamd/oamd_parser.h"
#include "task/conversion.h"
#include "task/event_bus.h"
#include "task/process.h"
#include "task/task_records.h"

namespace kyr::task {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kProbeChunk = 65536;
constexpr size_t kCountChunk = 1048576;
constexpr uint32_t kTrimProbeFrames = 64;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Reads a stream in chunks into a FrameReader and hands out syncframes
// until the input ends or the reader fails.
class FrameSource {
public:
    FrameSource(std::ifstream& in, size_t chunk) : in_(in), buffer_(chunk) {}

    // 0 a frame, 1 input used up, 2 reader failure.
    int next(eac3::Frame* frame) {
        for (;;) {
            const int rc = reader_.next(frame);
            if (rc != 1) return rc;
            if (reader_.eof) return 1;
            in_.read(reinterpret_cast<char*>(buffer_.data()), static_cast<std::streamsize>(buffer_.size()));
            const auto got = static_cast<size_t>(in_.gcount());
            if (got > 0) {
                reader_.push(buffer_.data(), got);
            } else {
                reader_.eof = true;
            }
        }
    }

    const eac3::FrameReader& reader() const { return reader_; }

private:
    std::ifstream& in_;
    std::vector<uint8_t> buffer_;
    eac3::FrameReader reader_{};
};

// Groups syncframes into audio frames: a syncframe whose key already occurs
// in the current group completes the group and starts the next one.
class AudioFrameGrouper {
public:
    // True when `frame` completed the current group (which the caller may
    // still inspect through group() before calling start_next()).
    bool completes(const eac3::Frame& frame) const {
        for (const eac3::Frame& f : group_) {
            if (eac3::same_key(f, frame)) {
                return true;
            }
        }
        return false;
    }
    void add(const eac3::Frame& frame) { group_.push_back(frame); }
    void start_next(const eac3::Frame& frame) {
        group_.clear();
        group_.push_back(frame);
    }
    const std::vector<eac3::Frame>& group() const { return group_; }

private:
    std::vector<eac3::Frame> group_;
};

// The JOC container of a syncframe, if it has one.
bool find_container(const eac3::Frame& frame, emdf::Container* container, Status* status) {
    *container = emdf::Container{};
    bool present = false;
    *status = emdf::find_joc_emdf_optional(frame.data, static_cast<size_t>(frame.size), &present, container,
                                           joc::score_container_as_joc, nullptr);
    return status->ok() && present;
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

int probe_joc_config(const std::string& stream_path) {
    std::ifstream in = fs_utf8::open_input(stream_path);
    if (!in) return -1;
    FrameSource source(in, kProbeChunk);
    eac3::Frame frame;
    while (source.next(&frame) == 0) {
        emdf::Container container;
        Status status;
        if (!find_container(frame, &container, &status)) continue;
        kyr_frame_params params{};
        if (joc::parse_eac3_frame(frame.data, static_cast<size_t>(frame.size), &params, &container, nullptr).ok()) {
            return params.joc_dmx_config_idx;
        }
    }
    return -1;
}

int probe_joc_core_channels(const std::string& stream_path) {
    const int config = probe_joc_config(stream_path);
    if (config < 0) return 5;
    return joc::num_channels_for_config(static_cast<unsigned>(config)) == 7 ? 7 : 5;
}

uint64_t count_audio_frames(const std::string& stream_path) {
    std::ifstream in = fs_utf8::open_input(stream_path);
    if (!in) return 0;
    FrameSource source(in, kCountChunk);
    AudioFrameGrouper grouper;
    uint64_t count = 0;
    eac3::Frame frame;
    while (source.next(&frame) == 0) {
        if (grouper.completes(frame)) {
            ++count;
            grouper.start_next(frame);
        } else {
            grouper.add(frame);
        }
    }
    if (!grouper.group().empty()) ++count;
    return count;
}

Status report_metadata(const Settings& settings, telemetry::EventBus* bus, const std::string& stream_path,
                       uint64_t frame_limit) {
    std::ifstream in = fs_utf8::open_input(stream_path);
    if (!in) {
        return Status::fail(KYR_ERR_INPUT_NOT_FOUND, "eac3_transport", "cannot open the E-AC-3 stream: " + stream_path);
    }
    uint64_t frames = 0;
    uint64_t oamd_payloads = 0;
    uint64_t object_sum = 0;
    uint32_t object_min = std::numeric_limits<uint32_t>::max();
    uint32_t object_max = 0;
    double clip_min = 0.0;
    double clip_max = 0.0;
    std::vector<std::string> lines;
    const bool want_lines = settings.print_metadata >= 2;

    if (frame_limit > 0) {
        FrameSource source(in, kCountChunk);
        eac3::Frame frame;
        std::vector<uint8_t> oamd_bytes;
        while (frames < frame_limit) {
            const int rc = source.next(&frame);
            if (rc == 1) break;
            if (rc == 2) {
                return Status::fail(source.reader().error, "eac3_transport", source.reader().message);
            }
            emdf::Container container;
            Status status;
            if (!find_container(frame, &container, &status)) {
                if (!status.ok()) return status;
                continue;
            }
            kyr_frame_params params{};
            status = joc::parse_eac3_frame(frame.data, static_cast<size_t>(frame.size), &params, &container, nullptr);
            if (!status.ok()) {
                return Status::fail(status.code, status.stage,
                                    fmt("frame %llu: ", static_cast<unsigned long long>(frames)) + status.message);
            }
            const emdf::Payload* oamd_ref = emdf::first_payload(container, emdf::kPayloadIdOamd);
            oamd::OamdUpdate update;
            if (oamd_ref != nullptr) {
                status =
                    emdf::extract_payload_bytes(frame.data, static_cast<size_t>(frame.size), *oamd_ref, &oamd_bytes);
                if (!status.ok()) return status;
                status = oamd::parse_id11(oamd_bytes.data(), oamd_bytes.size(), &update);
                if (!status.ok()) {
                    return Status::fail(status.code, status.stage,
                                        fmt("frame %llu: ", static_cast<unsigned long long>(frames)) + status.message);
                }
                ++oamd_payloads;
            }
            if (frames == 0) {
                clip_min = params.clip_gain;
                clip_max = params.clip_gain;
            } else {
                clip_min = std::min(clip_min, params.clip_gain);
                clip_max = std::max(clip_max, params.clip_gain);
            }
            if (want_lines) {
                lines.push_back(fmt("frame %6llu: bytes=%5u containers=%u objects=%u clipgain=%.9g oamd=%s(%u updates)",
                                    static_cast<unsigned long long>(frames), static_cast<unsigned>(frame.size),
                                    static_cast<unsigned>(container.payload_count),
                                    static_cast<unsigned>(params.num_objects), params.clip_gain, "yes",
                                    static_cast<unsigned>(update.object_count)));
            }
            object_sum += params.num_objects;
            object_min = std::min<uint32_t>(object_min, params.num_objects);
            object_max = std::max<uint32_t>(object_max, params.num_objects);
            ++frames;
        }
    }

    const uint32_t shown_min = frames == 0 ? 0 : object_min;
    const double mean = frames == 0 ? 0.0 : static_cast<double>(object_sum) / static_cast<double>(frames);
    if (want_lines) {
        for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    }
    if (settings.print_metadata >= 1) {
        std::printf("%s\n", fmt("metadata summary: frames=%llu objects(min/mean/max)=%u/%.3f/%u clipgain=%.9g..%.9g "
                                "oamd_payloads=%llu",
                                static_cast<unsigned long long>(frames), shown_min, mean, object_max, clip_min,
                                clip_max, static_cast<unsigned long long>(oamd_payloads))
                                .c_str());
    }
    if (!settings.metadata_json_path.empty()) {
        const std::string text =
            json::pretty_object({{"input", json::quote(settings.input_path)},
                                 {"frames", fmt("%llu", static_cast<unsigned long long>(frames))},
                                 {"objects_min", fmt("%u", shown_min)},
                                 {"objects_mean", fmt("%.6f", mean)},
                                 {"objects_max", fmt("%u", object_max)},
                                 {"clipgain_min", fmt("%.9g", clip_min)},
                                 {"clipgain_max", fmt("%.9g", clip_max)},
                                 {"oamd_payloads", fmt("%llu", static_cast<unsigned long long>(oamd_payloads))}}) +
            "\n";
        std::ofstream out = fs_utf8::open_output(settings.metadata_json_path);
        if (!out) {
            std::fflush(stdout);
            return Status::fail(KYR_ERR_OUTPUT_OPEN, "output", "cannot write " + settings.metadata_json_path);
        }
        out << text;
        out.close();
        if (!out) {
            std::fflush(stdout);
            return Status::fail(KYR_ERR_OUTPUT_WRITE, "output", "cannot write " + settings.metadata_json_path);
        }
    }
    if (bus != nullptr) {
        bus->emit(KYR_EVENT_INPUT_SUMMARY, KYR_STAGE_METADATA, KYR_LEVEL_INFO,
                  fmt("metadata: %llu frames, oamd payloads %llu", static_cast<unsigned long long>(frames),
                      static_cast<unsigned long long>(oamd_payloads)));
    }
    std::fflush(stdout);
    return Status{};
}

Status probe_object_trim(const std::string& stream_path, oamd::OamdTrim* trim, bool* found) {
    bool local_found = false;
    if (found == nullptr) found = &local_found;
    *found = false;
    std::ifstream in = fs_utf8::open_input(stream_path);
    if (!in) return Status{};

    std::vector<uint8_t> bytes;
    // Examines one audio frame's syncframes in order until one yields a trim.
    auto examine = [&](const std::vector<eac3::Frame>& group) {
        for (const eac3::Frame& frame : group) {
            emdf::Container container;
            Status status;
            if (!find_container(frame, &container, &status)) continue;
            const emdf::Payload* ref = emdf::first_payload(container, emdf::kPayloadIdOamd);
            if (ref == nullptr) continue;
            if (!emdf::extract_payload_bytes(frame.data, static_cast<size_t>(frame.size), *ref, &bytes).ok()) continue;
            oamd::OamdUpdate update;
            if (!oamd::parse_id11_state(bytes.data(), bytes.size(), &update).ok() || !update.trim_present) continue;
            if (trim != nullptr) *trim = update.trim;
            *found = true;
            return true;
        }
        return false;
    };

    // Syncframes point into the reader's buffer, which a push may move: the
    // group keeps copies of the frames' bytes.
    FrameSource source(in, kProbeChunk);
    std::vector<std::vector<uint8_t>> group_bytes;
    std::vector<eac3::Frame> group;
    uint32_t examined = 0;
    auto rebase = [&]() {
        for (size_t i = 0; i < group.size(); ++i) group[i].data = group_bytes[i].data();
    };
    eac3::Frame frame;
    while (source.next(&frame) == 0) {
        bool repeated = false;
        for (const eac3::Frame& f : group) {
            if (eac3::same_key(f, frame)) {
                repeated = true;
                break;
            }
        }
        if (repeated) {
            rebase();
            if (examine(group)) return Status{};
            if (++examined == kTrimProbeFrames) return Status{};
            group.clear();
            group_bytes.clear();
        }
        group_bytes.emplace_back(frame.data, frame.data + frame.size);
        group.push_back(frame);
    }
    if (!group.empty()) {
        rebase();
        examine(group);
    }
    return Status{};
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

        const int stream_config = probe_joc_config(stream_path);
        const int joc_core_channels =
            stream_config >= 0 && joc::num_channels_for_config(static_cast<unsigned>(stream_config)) == 7 ? 7 : 5;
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
        const double decode_seconds = seconds_since(decode_start);
        const uint64_t counted = count_audio_frames(stream_path);
        if (counted == 0) return fail(KYR_ERR_INPUT_FORMAT, "input", "no E-AC-3 frames found");
        const uint64_t frame_total =
            settings.max_frames != 0 && settings.max_frames < counted ? settings.max_frames : counted;
        const double duration = static_cast<double>(frame_total) * kFrameSamples / kSampleRate;
        bus.set_totals(frame_total, frame_total * kFrameSamples);
        bus.emit(KYR_EVENT_INPUT, KYR_STAGE_INPUT, KYR_LEVEL_INFO, "input: " + settings.input_path);
        bus.emit(KYR_EVENT_INPUT_SUMMARY, KYR_STAGE_METADATA, KYR_LEVEL_INFO,
                 fmt("%llu frames, %.2f s", static_cast<unsigned long long>(frame_total), duration));

        if (settings.metadata_only || settings.print_metadata != 0 || !settings.metadata_json_path.empty()) {
            const Status reported = report_metadata(settings, &bus, stream_path, frame_total);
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
        prepared.decode_seconds = decode_seconds;
        return convert(prepared, fail);
    } catch (const std::bad_alloc&) {
        return fail(KYR_ERR_OUT_OF_MEMORY, "task", "the task ran out of memory");
    } catch (const std::exception& e) {
        return fail(KYR_ERR_INTERNAL, "task", std::string("internal error: ") + e.what());
    }
}

}  // namespace kyr::task
