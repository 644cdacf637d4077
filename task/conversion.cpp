// Set-up, render stage and finish of a conversion into the 25-channel ADM
// BWF master.
#include "task/conversion.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "base/constants.h"
#include "base/fs_utf8.h"
#include "base/sha256.h"
#include "core/eac3kyr_core.h"
#include "task/bitstream_stage.h"
#include "task/event_bus.h"
#include "task/output_stage.h"
#include "task/pcm_spool.h"
#include "task/pipeline.h"
#include "task/task.h"
#include "task/task_records.h"
#include "writers/adm_metadata.h"
#include "writers/adm_tracks.h"
#include "writers/adm_writer.h"

namespace kyr::task {

const char* const kFrameClassTexts[8] = {
    " audio frame(s) carried no JOC payload; their core PCM was passed through (8 core planes, 1217-sample delay)",
    " audio frame(s) declared more than 15 objects; the count was clamped to 15 and the frame took the "
    "invalid-frame path",
    " audio frame(s) declared an unknown JOC parameter-band count; the frame took the invalid-frame path",
    " audio frame(s) carried an invalid JOC offset_ts value; the frame took the invalid-frame path",
    " audio frame(s) carried JOC data after the byte-alignment padding; the frame took the invalid-frame path",
    " audio frame(s) carried a JOC payload that ends inside joc_data; the frame took the invalid-frame path and "
    "held the previous matrices",
    " audio frame(s) carried a second EMDF container; the container whose OAMD and JOC payloads share a group id "
    "(and whose JOC payload parses) was used",
    " audio frame(s): the chanmap declares a different extra pair than joc_dmx_config_idx; the bed mapping follows "
    "the chanmap",
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kFrameSamples = kyr::kFrameSamples;
constexpr double kRate = kyr::kSampleRate;
constexpr uint64_t kAdmBlockFrames = 131072;
constexpr size_t kDigestChunk = 1048576;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Lower-case SHA-256 text of a file, or empty when it cannot be read.
std::string file_digest(const std::string& path) {
    std::ifstream in = fs_utf8::open_input(path);
    if (!in) return std::string();
    crypto::Sha256 sha;
    std::vector<char> buffer(kDigestChunk);
    for (;;) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<size_t>(in.gcount());
        if (got > 0) sha.update(buffer.data(), got);
        if (got < buffer.size()) break;
    }
    if (in.bad()) return std::string();
    return sha.finish_hex();
}

void report_frame_classes(telemetry::EventBus& bus, const FrameClassCounters& c) {
    const uint64_t counts[8] = {c.frames_passed_through,          c.frames_objects_capped,
                                c.frames_unknown_band_count,      c.frames_invalid_offset_ts,
                                c.frames_data_after_padding,      c.frames_truncated_payload,
                                c.frames_auto_selected_container, c.frames_chanmap_pair_differs};
    for (int i = 0; i < 8; ++i) {
        if (counts[i] == 0) continue;
        bus.emit(KYR_EVENT_WARNING, bus.current_stage(), KYR_LEVEL_WARNING,
                 fmt("%llu", static_cast<unsigned long long>(counts[i])) + kFrameClassTexts[i]);
    }
}

void remove_tree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(fs_utf8::to_path(path), ec);
}

}  // namespace

std::string unsupported_product_message(uint32_t operation) {
    if (operation == KYR_OPERATION_SPEAKER) {
        return "speaker-layout output is not available in this build (no speaker renderer); use the ADM BWF "
               "operation";
    }
    if (operation == KYR_OPERATION_BINAURAL) {
        return "binaural output is not available in this build (no binaural renderer); use the ADM BWF operation";
    }
    return std::string();
}

Status convert(const PreparedTask& t, const FailureReport& fail) {
    const Settings& s = *t.settings;
    telemetry::EventBus& bus = *t.bus;
    kyr_task_result* result = t.result;
    if (s.operation != KYR_OPERATION_ADM_BWF) {
        return fail(KYR_ERR_NOT_SUPPORTED, "render", unsupported_product_message(s.operation));
    }

    // Set-up.
    const float gain = static_cast<float>(std::pow(10.0, s.gain_db / 20.0));
    const ekyr::RendererPtr renderer = ekyr::make_renderer();
    if (!renderer) return fail(KYR_ERR_OUT_OF_MEMORY, "joc", "cannot create the JOC kernel");
    if (s.native_threads != 0) (void)renderer->set_threads(s.native_threads);

    adm::TrajectoryBuilder trajectories(48000, 32, static_cast<int64_t>(s.object_delay_samples));
    io::AdmBwfWriter writer;
    const Status opened = writer.open(s.output_path, kAdmBlockFrames);
    if (!opened.ok()) return fail(opened.code, "output", opened.message);
    bus.emit(KYR_EVENT_OUTPUT_OPENED, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO,
             "output: " + s.output_path + " (25-channel RF64 ADM BWF)");

    const bool keep_raw = (s.flags & KYR_TASK_FLAG_KEEP_RAW) != 0;
    const std::string objects16_path = s.output_path + ".objects16.f32le";
    std::ofstream objects16;
    if (keep_raw) {
        objects16 = fs_utf8::open_output(objects16_path);
        if (!objects16) return fail(KYR_ERR_OUTPUT_OPEN, "output", kObjects16WriteFailed);
    }
    std::ifstream core = fs_utf8::open_input(t.pcm_path);
    if (!core) return fail(KYR_ERR_INPUT_NOT_FOUND, "bed_path", "cannot open the core PCM: " + t.pcm_path);
    std::ifstream stream = fs_utf8::open_input(t.stream_path);
    if (!stream) return fail(KYR_ERR_INPUT_NOT_FOUND, "input", "cannot open the E-AC-3 stream: " + t.stream_path);

    FrameRing<JocJob> jobs(kJobRingCapacity);
    FrameRing<OutputJob> outputs(kOutputRingCapacity);
    FailureBoard board;
    StopRequest stop;
    OutputProgress progress;
    FrameClassCounters counters;
    bool bed_layout_reported = false;
    double bitstream_seconds = 0.0;
    double output_seconds = 0.0;

    BitstreamStageInputs bin;
    bin.stop = &stop;
    bin.stream = &stream;
    bin.frame_limit = t.frame_total;
    bin.stream_config = t.stream_config;
    bin.joc_core_channels = t.joc_core_channels;
    bin.core = &core;
    bin.core_channels = t.core_channels;
    bin.renderer = renderer.get();
    bin.gain = gain;
    bin.ring = &jobs;
    bin.board = &board;
    bin.bus = &bus;
    bin.bed_layout_reported = &bed_layout_reported;
    bin.counters = &counters;
    bin.seconds = &bitstream_seconds;

    OutputStageInputs oin;
    oin.ring = &outputs;
    oin.objects16 = keep_raw ? &objects16 : nullptr;
    oin.adm_output = true;
    oin.trajectories = &trajectories;
    oin.adm_writer = &writer;
    oin.board = &board;
    oin.progress = &progress;
    oin.seconds = &output_seconds;

    std::thread bitstream_thread;
    std::thread output_thread;
    // Declared after everything the threads use, so that on every road out
    // of this function both threads are stopped and joined first.
    StageJoiner joiner(&jobs, &outputs, &stop, &bitstream_thread, &output_thread);
    bitstream_thread = std::thread(run_bitstream_stage, std::cref(bin));
    output_thread = std::thread(run_output_stage, std::cref(oin));

    // Render stage (nothing is rendered for the ADM master).
    JocJob job;
    OutputJob out;
    uint64_t frames_rendered = 0;
    uint64_t output_samples = 0;
    const double dsp_seconds = 0.0;
    double handoff_seconds = 0.0;
    StageFailure stop_failure;
    const uint64_t progress_every = s.progress_every == 0 ? 1 : s.progress_every;

    auto stop_pipeline = [&]() {
        joiner.shutdown(true);
        StageFailure failure;
        if (!board.earliest(&failure)) failure = stop_failure;
        if (!failure.present) {
            return fail(KYR_ERR_INTERNAL, "output", "the render pipeline stopped without reporting a failure");
        }
        return fail(failure.code, failure.stage, failure.message);
    };

    while (jobs.pop(job)) {
        if (board.earlier_than(job.frame, &stop_failure)) return stop_pipeline();
        if (cancel_requested(s.cancel_token)) {
            joiner.shutdown(true);
            writer.abort();
            if (result != nullptr) {
                result->status = KYR_TASK_STATUS_CANCELLED;
                result->error_code = KYR_ERR_CANCELLED;
                result->input_frames = frames_rendered;
                result->t_total = seconds_since(t.start);
            }
            bus.emit(KYR_EVENT_TASK_CANCELLED, KYR_STAGE_DONE, KYR_LEVEL_WARNING,
                     fmt("cancelled at frame %llu", static_cast<unsigned long long>(frames_rendered)),
                     KYR_ERR_CANCELLED);
            return Status::fail(KYR_ERR_CANCELLED, "output", "task cancelled");
        }
        bus.emit(KYR_EVENT_FRAME, KYR_STAGE_JOC, KYR_LEVEL_TRACE,
                 fmt("frame %llu objects=%u clipgain=%.6f", static_cast<unsigned long long>(job.frame),
                     job.object_count, job.clip_gain));

        const Clock::time_point handoff_start = Clock::now();
        out.frame = job.frame;
        out.pcm.clear();
        out.objects16.clear();
        out.objects16.swap(job.objects16);
        out.update = job.update;
        out.has_update = job.has_update;
        out.sample_offset = job.sample_offset;
        out.pcm_frames = kFrameSamples;
        out.fixed_beds = job.fixed_beds;
        const uint64_t handed_frames = out.pcm_frames;
        const uint64_t handed_frame = out.frame;
        handoff_seconds += seconds_since(handoff_start);

        if (!outputs.push(out)) {
            board.earliest(&stop_failure);
            return stop_pipeline();
        }
        output_samples += handed_frames;
        ++frames_rendered;
        if (frames_rendered % progress_every == 0) {
            progress.wait_past(handed_frame);
            if (board.earlier_than(frames_rendered, &stop_failure)) return stop_pipeline();
            bus.progress(frames_rendered, frames_rendered * kFrameSamples, output_samples, 0,
                         static_cast<double>(output_samples) / kRate);
            bus.emit(KYR_EVENT_OAMD_COUNTS, KYR_STAGE_METADATA, KYR_LEVEL_DEBUG, "oamd payloads=0 transitions=0");
        }
    }

    // Finish.
    joiner.shutdown(false);
    report_frame_classes(bus, counters);
    StageFailure failure;
    if (board.earliest(&failure)) return fail(failure.code, failure.stage, failure.message);

    const double write_seconds = output_seconds + handoff_seconds;
    const Clock::time_point finish_start = Clock::now();
    bus.stage(KYR_STAGE_OUTPUT, "finalizing the output");

    // The kept intermediate is complete before the master is: a master that
    // the task reports as failed must not stay behind finished.
    if (keep_raw) {
        objects16.close();
        if (!objects16) {
            writer.abort();
            return fail(KYR_ERR_OUTPUT_WRITE, "output", kObjects16WriteFailed);
        }
    }

    const int64_t total_samples = static_cast<int64_t>(frames_rendered * kFrameSamples);
    std::vector<adm::Track> tracks;
    const Status built = trajectories.build(
        total_samples, s.trajectory_mode == 1 ? adm::TrajectoryMode::dense64 : adm::TrajectoryMode::compact, &tracks);
    if (!built.ok()) {
        // Its own code and stage word: a trajectory that cannot be built is
        // not a failure to write the file.
        writer.abort();
        return fail(built.code, built.stage, built.message);
    }
    const oamd::OamdTrim* trim_ptr = t.trim_found ? &t.trim : nullptr;
    const std::string axml = adm::build_axml(tracks, static_cast<double>(total_samples) / kRate, 48000, trim_ptr);
    const std::string chna = adm::build_chna();
    std::string dbmd;
    Status st = adm::build_dbmd(25, static_cast<adm::BinauralMode>(s.adm_binaural_mode), &dbmd, trim_ptr);
    if (st.ok()) st = writer.finalize(axml, chna, dbmd);
    if (!st.ok()) {
        writer.abort();
        return fail(KYR_ERR_OUTPUT_WRITE, "output", st.message);
    }
    uint64_t transitions = 0;
    for (const adm::Track& track : tracks) transitions += track.blocks.size();
    if (keep_raw) {
        bus.emit(KYR_EVENT_NOTE, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO, "objects16 intermediate: " + objects16_path);
    }

    const Clock::time_point finish_end = Clock::now();
    std::error_code size_ec;
    const uint64_t file_bytes = fs_utf8::file_size(s.output_path, size_ec);
    std::string digest;
    if ((s.flags & KYR_TASK_FLAG_SKIP_SHA256) == 0) digest = file_digest(s.output_path);

    if (result != nullptr) {
        result->status = KYR_TASK_STATUS_OK;
        result->error_code = KYR_OK;
        result->input_frames = frames_rendered;
        result->duration_sec = static_cast<double>(total_samples) / kRate;
        result->output_samples = static_cast<uint64_t>(total_samples);
        result->output_format_actual = static_cast<uint32_t>(io::SampleFormat::int24);
        result->output_peak = 0.0;
        result->output_over_unity_values = 0;
        result->output_file_bytes = file_bytes;
        copy_text(result->output_sha256, sizeof(result->output_sha256), digest);
        result->oamd_payloads = 0;
        result->oamd_transitions = transitions;
        result->t_decode_bed = t.decode_seconds;
        result->t_render = bitstream_seconds;
        result->t_write = write_seconds;
        result->t_render_dsp = dsp_seconds;
        result->t_write_file = write_seconds + std::chrono::duration<double>(finish_end - finish_start).count();
        result->t_total = seconds_since(t.start);
    }
    if (!t.work_dir.empty()) remove_tree(t.work_dir);
    bus.emit(KYR_EVENT_OUTPUT_WRITTEN, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO,
             fmt("%s (%llu bytes, sha256 %s)", s.output_path.c_str(), static_cast<unsigned long long>(file_bytes),
                 digest.empty() ? "skipped" : digest.substr(0, 16).c_str()));
    bus.emit(KYR_EVENT_TASK_DONE, KYR_STAGE_DONE, KYR_LEVEL_INFO,
             fmt("done: %llu frames, %llu output samples, %.2f s wall clock",
                 static_cast<unsigned long long>(frames_rendered), static_cast<unsigned long long>(total_samples),
                 seconds_since(t.start)));
    return Status{};
}

}  // namespace kyr::task
