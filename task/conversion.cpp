// Set-up, render stage and finish of a conversion: the renderer, the
// product's sink and the stage threads; the render stage on the calling
// thread; the finish of the product, its digest and the result.
#include "task/conversion.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "base/constants.h"
#include "base/file_roles.h"
#include "base/fs_utf8.h"
#include "base/native_threads.h"
#include "base/sha256.h"
#include "core/eac3kyr_core.h"
#include "layouts/speaker_layouts.h"
#include "task/bitstream_stage.h"
#include "task/core_pcm.h"
#include "task/event_bus.h"
#include "task/held_files.h"
#include "task/moved_files.h"
#include "task/output_sink.h"
#include "task/output_stage.h"
#include "task/pipeline.h"
#include "task/task_records.h"
#include "writers/output_file.h"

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

constexpr size_t kDigestChunk = 1048576;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Lower-case SHA-256 text of the file open at `fd`; empty when it cannot be
// read or the cancel check answers true between two chunks.
std::string file_digest(int fd, const std::function<bool()>& cancelled) {
    if (fd < 0) return std::string();
    crypto::Sha256 sha;
    std::vector<char> buffer(kDigestChunk);
    for (off_t at = 0;;) {
        if (cancelled()) return std::string();
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::string();
        if (got == 0) break;
        sha.update(buffer.data(), static_cast<size_t>(got));
        at += got;
    }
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

// An output stream that writes through a file descriptor of its own (a
// copy of a made file's), in blocks: the file is never opened again by its
// name.  close() writes what is left and closes; a failed write or close
// sets badbit, with errno telling why.
class DescriptorStream : public std::ostream {
public:
    DescriptorStream() : std::ostream(&buffer_) {}
    ~DescriptorStream() override { close(); }
    DescriptorStream(const DescriptorStream&) = delete;
    DescriptorStream& operator=(const DescriptorStream&) = delete;

    // Writes into a copy of `fd` from now on; false (errno set) when there
    // is none.
    bool open(int fd) {
        close();
        clear();
        buffer_.fd = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
        if (buffer_.fd < 0) setstate(std::ios::badbit);
        return buffer_.fd >= 0;
    }
    void close() {
        if (buffer_.fd < 0) return;
        const bool flushed = buffer_.pubsync() == 0;
        int error = errno;
        const bool closed = ::close(buffer_.fd) == 0;
        if (!closed && flushed) error = errno;
        buffer_.fd = -1;
        if (!flushed || !closed) {
            setstate(std::ios::badbit);
            errno = error;
        }
    }

private:
    struct Buffer : std::streambuf {
        Buffer() : block(1u << 16) { setp(block.data(), block.data() + block.size()); }
        int fd = -1;
        std::vector<char> block;

        bool drain() {
            const char* at = pbase();
            while (at < pptr()) {
                const ssize_t n = ::write(fd, at, static_cast<size_t>(pptr() - at));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                at += n;
            }
            setp(block.data(), block.data() + block.size());
            return true;
        }
        int_type overflow(int_type c) override {
            if (fd < 0 || !drain()) return traits_type::eof();
            if (!traits_type::eq_int_type(c, traits_type::eof())) {
                *pptr() = traits_type::to_char_type(c);
                pbump(1);
            }
            return traits_type::not_eof(c);
        }
        int sync() override { return fd >= 0 && drain() ? 0 : -1; }
    };
    Buffer buffer_;
};

// One conversion after its preparation.  Members are declared so that the
// stage joiner, declared last, stops and joins both stage threads before
// anything they use is destroyed.
class Conversion {
public:
    Conversion(const PreparedTask& task, const FailureReport& fail)
        : t_(task), s_(*task.settings), bus_(*task.bus), fail_(fail) {}
    ~Conversion() {
        // The objects16 intermediate was made by this task; it is kept only
        // beside a finished product.
        joiner_.shutdown(true);
        if (keep_raw_ && !succeeded_) {
            objects16_.close();
            objects16_file_.remove();
        }
    }
    Conversion(const Conversion&) = delete;
    Conversion& operator=(const Conversion&) = delete;

    Status run() {
        Status s = set_up();
        if (!s.ok()) return fail_after_decode(s);
        start_stages();
        switch (render_stage()) {
            case RenderEnd::stopped: return stop();
            case RenderEnd::cancelled: return cancel();
            case RenderEnd::finished: break;
        }
        return finish();
    }

private:
    enum class RenderEnd { finished, stopped, cancelled };

    // The JOC renderer, the product's sink, the objects16 intermediate and
    // the two inputs, in this order.
    Status set_up() {
        gain_ = static_cast<float>(std::pow(10.0, s_.gain_db / 20.0));
        renderer_ = ekyr::make_renderer();
        if (!renderer_) return Status::fail(KYR_ERR_OUT_OF_MEMORY, "joc", "cannot create the JOC kernel");
        // 0 asks for the default thread count; the binaural runtime takes
        // the same.
        (void)renderer_->set_threads(native_threads(s_.native_threads));

        SinkSetup setup;
        setup.settings = &s_;
        setup.bus = &bus_;
        setup.trim_found = t_.trim_found;
        setup.trim = t_.trim;
        setup.frames = t_.frame_total;
        setup.stream_path = t_.stream_path;
        setup.stream_config = t_.stream_config;
        setup.joc_core_channels = t_.joc_core_channels;
        setup.made_folders = t_.made_folders;
        setup.held = t_.held;
        Status opened = open_output_sink(setup, &sink_);
        if (!opened.ok()) return opened;

        if ((s_.flags & KYR_TASK_FLAG_KEEP_RAW) != 0) {
            // The documented name is taken exclusively: a file already there
            // (or a second task's intermediate) is never truncated.
            // It is written through the descriptor it was made with.
            const int made = objects16_file_.create_at(t_.held->objects16);
            if (made != 0) return objects16_failure(KYR_ERR_OUTPUT_OPEN, made);
            keep_raw_ = true;
            if (!objects16_.open(objects16_file_.descriptor())) return objects16_failure(KYR_ERR_OUTPUT_OPEN, errno);
        }
        if (t_.decode != nullptr) {
            // A read waiting for ffmpeg gives up on a stop or a cancellation.
            t_.decode->set_interrupt([this] { return stop_.requested() || cancelled(); });
            core_source_ = t_.decode;
        } else {
            core_ = fs_utf8::open_input(t_.pcm_path);
            if (!core_) {
                return Status::fail(KYR_ERR_INPUT_NOT_FOUND, "bed_path",
                                    "cannot open the core PCM: " + fs_utf8::shown_path(t_.pcm_shown));
            }
            core_file_ = std::make_unique<CorePcmFile>(core_);
            core_source_ = core_file_.get();
        }
        stream_ = fs_utf8::open_input(t_.stream_path);
        if (!stream_) {
            return Status::fail(KYR_ERR_INPUT_NOT_FOUND, "input",
                                "cannot open the E-AC-3 stream: " + fs_utf8::shown_path(t_.stream_shown));
        }
        return Status{};
    }

    std::string objects16_path() const { return file_roles::objects16_path(s_.output_path); }

    // The intermediate could not be opened, written or closed: where and
    // why.
    Status objects16_failure(kyr_error code, int error) const {
        return Status::fail(code, "output",
                            std::string(kObjects16WriteFailed) + ": " + fs_utf8::shown_path(objects16_path()) + ": " +
                                fs_utf8::system_reason(error));
    }

    void start_stages() {
        bitstream_in_.stop = &stop_;
        bitstream_in_.stream = &stream_;
        bitstream_in_.frame_limit = t_.frame_total;
        bitstream_in_.stream_config = t_.stream_config;
        bitstream_in_.joc_core_channels = t_.joc_core_channels;
        bitstream_in_.core = core_source_;
        bitstream_in_.core_channels = t_.core_channels;
        if (t_.decode != nullptr) {
            bitstream_in_.core_what = "the core PCM ffmpeg decoded from " + fs_utf8::shown_path(s_.input_path);
            bitstream_in_.core_stage = "decode";
        } else {
            bitstream_in_.core_what = "core PCM " + fs_utf8::shown_path(t_.pcm_shown);
            bitstream_in_.core_stage = "bed_path";
        }
        bitstream_in_.renderer = renderer_.get();
        bitstream_in_.gain = gain_;
        // Bed pins of a speaker output carry the layout's own speaker
        // positions as anchors.
        if (s_.operation == KYR_OPERATION_SPEAKER) {
            speaker::LayoutInfo layout;
            if (speaker::layout_by_name(s_.speaker_layout_name.c_str(), &layout)) {
                bitstream_in_.speaker_output = true;
                bitstream_in_.speaker_layout_code = layout.code;
            }
        }
        bitstream_in_.ring = &jobs_;
        bitstream_in_.board = &board_;
        bitstream_in_.bus = &bus_;
        bitstream_in_.bed_layout_reported = &bed_layout_reported_;
        bitstream_in_.counters = &counters_;
        bitstream_in_.seconds = &bitstream_seconds_;

        output_in_.ring = &outputs_;
        output_in_.objects16 = keep_raw_ ? &objects16_ : nullptr;
        if (keep_raw_) output_in_.objects16_path = fs_utf8::shown_path(objects16_path());
        output_in_.sink = sink_.get();
        output_in_.board = &board_;
        output_in_.progress = &progress_;
        output_in_.seconds = &output_seconds_;

        bitstream_thread_ = std::thread(run_bitstream_stage, std::cref(bitstream_in_));
        output_thread_ = std::thread(run_output_stage, std::cref(output_in_));
    }

    // Each job goes through the sink's render step into the output ring;
    // the board and the cancel token are watched once per job.
    RenderEnd render_stage() {
        JocJob job;
        OutputJob out;
        const uint64_t progress_every = s_.progress_every == 0 ? 1 : s_.progress_every;
        while (jobs_.pop(job)) {
            if (board_.earlier_than(job.frame, &stop_failure_)) return RenderEnd::stopped;
            if (cancelled()) return RenderEnd::cancelled;
            bus_.emit(KYR_EVENT_FRAME, KYR_STAGE_JOC, KYR_LEVEL_TRACE,
                      fmt("frame %llu objects=%u clipgain=%.6f", static_cast<unsigned long long>(job.frame),
                          job.object_count, job.clip_gain));

            const uint64_t frame = job.frame;
            const Clock::time_point handoff_start = Clock::now();
            const double dsp_before = sink_->dsp_seconds();
            const Status rendered = sink_->render(job, out);
            handoff_seconds_ += seconds_since(handoff_start) - (sink_->dsp_seconds() - dsp_before);
            if (!rendered.ok()) {
                board_.record(frame, StageRank::render, rendered.code, "render",
                              fmt("frame %llu: ", static_cast<unsigned long long>(frame)) + rendered.message);
                return RenderEnd::stopped;
            }
            const uint64_t handed_frames = out.pcm_frames;
            if (!outputs_.push(out)) {
                board_.earliest(&stop_failure_);
                return RenderEnd::stopped;
            }
            output_samples_ += handed_frames;
            ++frames_rendered_;
            if (frames_rendered_ % progress_every == 0) {
                progress_.wait_past(frame);
                if (board_.earlier_than(frames_rendered_, &stop_failure_)) return RenderEnd::stopped;
                bus_.progress(frames_rendered_, frames_rendered_ * kFrameSamples, output_samples_, 0,
                              static_cast<double>(output_samples_) / kSampleRate);
                uint64_t payloads = 0;
                uint64_t transitions = 0;
                sink_->oamd_counts(&payloads, &transitions);
                bus_.emit(KYR_EVENT_OAMD_COUNTS, KYR_STAGE_METADATA, KYR_LEVEL_DEBUG,
                          fmt("oamd payloads=%llu transitions=%llu", static_cast<unsigned long long>(payloads),
                              static_cast<unsigned long long>(transitions)));
            }
        }
        return RenderEnd::finished;
    }

    // The end of ffmpeg's decode once the pipeline no longer reads it: the
    // rest of its output is read (and counted), and a decode that failed or
    // whose length is not the stream's is the task's failure, whatever else
    // went wrong meanwhile, as when the decode ran to its end first.
    // `*cancelled` is set when a cancellation ended the wait.
    Status judge_decode(bool* cancelled_meanwhile) {
        *cancelled_meanwhile = false;
        if (t_.decode == nullptr) return Status{};
        t_.decode->set_interrupt([this] { return cancelled(); });
        const CoreDecode::Outcome outcome = t_.decode->finish();
        if (outcome.interrupted) {
            *cancelled_meanwhile = true;
            return Status{};
        }
        return judge_core_decode(outcome, t_.frame_total, t_.core_channels, true, t_.work);
    }

    Status fail_after_decode(const Status& failure) {
        bool cancelled_meanwhile = false;
        const Status decoded = judge_decode(&cancelled_meanwhile);
        if (cancelled_meanwhile) return cancel();
        if (!decoded.ok()) return fail_(decoded.code, decoded.stage, decoded.message);
        return fail_(failure.code, failure.stage, failure.message);
    }

    // A stage failed: the earliest failure on the board is the task's.
    Status stop() {
        joiner_.shutdown(true);
        bool cancelled_meanwhile = false;
        const Status decoded = judge_decode(&cancelled_meanwhile);
        if (cancelled_meanwhile) return cancel();
        if (!decoded.ok()) return fail_(decoded.code, decoded.stage, decoded.message);
        StageFailure failure;
        if (!board_.earliest(&failure)) failure = stop_failure_;
        if (!failure.present) {
            return fail_(KYR_ERR_INTERNAL, "output", "the render pipeline stopped without reporting a failure");
        }
        return fail_(failure.code, failure.stage, failure.message);
    }

    Status cancel() {
        joiner_.shutdown(true);
        if (t_.decode != nullptr) t_.decode->stop();
        if (sink_) sink_->abort();
        if (t_.result != nullptr) {
            t_.result->status = KYR_TASK_STATUS_CANCELLED;
            t_.result->error_code = KYR_ERR_CANCELLED;
            t_.result->input_frames = frames_rendered_;
            t_.result->t_total = seconds_since(t_.start);
        }
        bus_.emit(KYR_EVENT_TASK_CANCELLED, KYR_STAGE_DONE, KYR_LEVEL_WARNING,
                  fmt("cancelled at frame %llu", static_cast<unsigned long long>(frames_rendered_)), KYR_ERR_CANCELLED);
        return Status::fail(KYR_ERR_CANCELLED, "output", "task cancelled");
    }

    Status finish() {
        joiner_.shutdown(false);
        bool cancelled_meanwhile = false;
        const Status decoded = judge_decode(&cancelled_meanwhile);
        if (cancelled_meanwhile) return cancel();
        if (!decoded.ok()) return fail_(decoded.code, decoded.stage, decoded.message);
        StageFailure failure;
        if (board_.earliest(&failure)) return fail_(failure.code, failure.stage, failure.message);
        if (cancelled()) return cancel();
        // What became of the frames converted, told only of a conversion
        // that took place: a programme refused (no JOC payload in any of
        // its frames) gets its refusal alone.
        report_frame_classes(bus_, counters_);

        const double write_seconds = output_seconds_ + handoff_seconds_;
        const Clock::time_point finish_start = Clock::now();
        bus_.stage(KYR_STAGE_OUTPUT, "finalizing the output");

        // The kept intermediate is complete before the product is: a product
        // that the task reports as failed must not stay behind finished.
        if (keep_raw_) {
            errno = 0;
            objects16_.close();
            if (!objects16_) {
                const Status closed = objects16_failure(KYR_ERR_OUTPUT_WRITE, errno);
                sink_->abort();
                return fail_(closed.code, closed.stage, closed.message);
            }
        }
        FinishedOutput done;
        const Status finished = sink_->finish(frames_rendered_, &done);
        if (!finished.ok()) {
            // The clip prompt gives up its wait on a cancellation.
            if (finished.code == KYR_ERR_CANCELLED && cancelled()) return cancel();
            // A product the clip action refused leaves only its report:
            // that holds what was rendered, the levels that refused it and
            // the format it would have had.
            if (finished.code == KYR_ERR_OUTPUT_CLIP_ABORT && t_.result != nullptr) {
                kyr_task_result* r = t_.result;
                r->input_frames = frames_rendered_;
                r->duration_sec = static_cast<double>(frames_rendered_ * kFrameSamples) / kSampleRate;
                r->output_format_actual = done.format;
                r->output_peak = done.peak;
                r->output_over_unity_values = done.over_unity;
            }
            return fail_(finished.code, finished.stage, finished.message);
        }
        // Decided now: a failure from here on reports the format the
        // product was written in.
        if (t_.result != nullptr) t_.result->output_format_actual = done.format;
        if (keep_raw_) {
            bus_.emit(KYR_EVENT_NOTE, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO,
                      "objects16 intermediate: " + fs_utf8::shown_path(objects16_path()));
        }

        // Size and digest are taken of the finished file before it gets the
        // output's name: they describe this task's bytes even when another
        // task writes the same output at the same time.
        const Clock::time_point finish_end = Clock::now();
        const bool hashing = (s_.flags & KYR_TASK_FLAG_SKIP_SHA256) == 0;
        uint64_t file_bytes = done.file_bytes;
        std::string digest;
        if (done.device) {
            // Nothing can be read back from a device (reading /dev/zero
            // would give the digest of zeros): its size is what was written.
            if (hashing) {
                bus_.emit(KYR_EVENT_NOTE, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO, "no digest: the output is a device");
            }
        } else {
            // Through the file's own descriptor: its name lies in a folder
            // others may write.
            const int written = sink_->written_descriptor();
            struct stat st {};
            file_bytes = written >= 0 && ::fstat(written, &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
            // A product hashed as it was written is not read again.
            if (hashing) {
                digest = !done.digest.empty() ? done.digest : file_digest(written, [this] { return cancelled(); });
            }
        }
        if (cancelled()) return cancel();
        // The metadata JSON goes in place with the product, never without,
        // and the product last: a failure leaves every name as it was, or
        // says which one it had replaced already.
        const bool json_pending = t_.metadata_json != nullptr && t_.metadata_json->pending();
        if (json_pending) {
            const fs_utf8::TextWrite placed = t_.metadata_json->commit();
            if (!placed.ok()) {
                return fail_(KYR_ERR_OUTPUT_WRITE, "output",
                             "cannot put the metadata JSON in place at " + fs_utf8::shown_path(s_.metadata_json_path) +
                                 ": " + placed.reason);
            }
        }
        const Status committed = sink_->commit();
        if (!committed.ok()) {
            std::string message = committed.message;
            if (json_pending) {
                message += "; the metadata JSON was put in place at " + fs_utf8::shown_path(s_.metadata_json_path);
            }
            return fail_(KYR_ERR_OUTPUT_WRITE, "output", message);
        }

        if (kyr_task_result* r = t_.result) {
            r->status = KYR_TASK_STATUS_OK;
            r->error_code = KYR_OK;
            r->input_frames = frames_rendered_;
            r->duration_sec = static_cast<double>(frames_rendered_ * kFrameSamples) / kSampleRate;
            r->output_samples = done.samples;
            r->output_format_actual = done.format;
            r->output_peak = done.peak;
            r->output_over_unity_values = done.over_unity;
            r->output_file_bytes = file_bytes;
            copy_text(r->output_sha256, sizeof(r->output_sha256), digest);
            r->oamd_payloads = done.oamd_payloads;
            r->oamd_transitions = done.oamd_transitions;
            // ffmpeg's decode ran beside the conversion: its own duration.
            r->t_decode_bed = t_.decode_seconds + (t_.decode != nullptr ? t_.decode->seconds() : 0.0);
            r->t_render = bitstream_seconds_;
            r->t_write = write_seconds;
            r->t_render_dsp = done.dsp_seconds;
            r->t_write_file = write_seconds + std::chrono::duration<double>(finish_end - finish_start).count();
            r->t_total = seconds_since(t_.start);
        }
        succeeded_ = true;
        objects16_file_.keep();
        if (t_.remove_work_dir) t_.remove_work_dir();
        // Named where they are: their folders, held since validation, may
        // have been renamed away meanwhile and another user's link put at
        // their names, which lead elsewhere.
        const fs_utf8::Whereabouts where =
            t_.held != nullptr ? tell_if_moved(bus_, KYR_STAGE_OUTPUT, t_.held->output) : fs_utf8::Whereabouts{};
        if (json_pending && t_.held != nullptr) (void)tell_if_moved(bus_, KYR_STAGE_METADATA, t_.held->metadata_json);
        const std::string shown = !where.moved        ? fs_utf8::shown_path(s_.output_path)
                                  : where.now.empty() ? std::string("the output")
                                                      : fs_utf8::shown_path(where.now);
        bus_.emit(KYR_EVENT_OUTPUT_WRITTEN, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO,
                  fmt("%s (%llu bytes, sha256 %s)", shown.c_str(), static_cast<unsigned long long>(file_bytes),
                      digest.empty() ? "skipped" : digest.substr(0, 16).c_str()));
        bus_.emit(KYR_EVENT_TASK_DONE, KYR_STAGE_DONE, KYR_LEVEL_INFO,
                  fmt("done: %llu frames, %llu output samples, %.2f s wall clock",
                      static_cast<unsigned long long>(frames_rendered_), static_cast<unsigned long long>(done.samples),
                      seconds_since(t_.start)));
        return Status{};
    }

    bool cancelled() const { return cancel_requested(s_.cancel_token); }

    const PreparedTask& t_;
    const Settings& s_;
    telemetry::EventBus& bus_;
    const FailureReport& fail_;

    float gain_ = 1.0f;
    ekyr::RendererPtr renderer_;
    std::unique_ptr<OutputSink> sink_;
    bool keep_raw_ = false;  // the objects16 intermediate was created by this task
    bool succeeded_ = false;
    fs_utf8::MadeFile objects16_file_;
    DescriptorStream objects16_;
    std::ifstream core_;
    std::unique_ptr<CorePcmFile> core_file_;
    CorePcmSource* core_source_ = nullptr;
    std::ifstream stream_;

    FrameRing<JocJob> jobs_{kJobRingCapacity};
    FrameRing<OutputJob> outputs_{kOutputRingCapacity};
    FailureBoard board_;
    StopRequest stop_;
    OutputProgress progress_;
    FrameClassCounters counters_;
    bool bed_layout_reported_ = false;
    double bitstream_seconds_ = 0.0;
    double output_seconds_ = 0.0;
    BitstreamStageInputs bitstream_in_;
    OutputStageInputs output_in_;

    uint64_t frames_rendered_ = 0;
    uint64_t output_samples_ = 0;
    double handoff_seconds_ = 0.0;
    StageFailure stop_failure_;

    std::thread bitstream_thread_;
    std::thread output_thread_;
    StageJoiner joiner_{&jobs_, &outputs_, &stop_, &bitstream_thread_, &output_thread_};
};

}  // namespace

Status report_cancellation(telemetry::EventBus& bus, kyr_task_result* result, Clock::time_point start,
                           uint64_t frames) {
    if (result != nullptr) {
        result->status = KYR_TASK_STATUS_CANCELLED;
        result->error_code = KYR_ERR_CANCELLED;
        result->input_frames = frames;
        result->t_total = seconds_since(start);
    }
    bus.emit(KYR_EVENT_TASK_CANCELLED, KYR_STAGE_DONE, KYR_LEVEL_WARNING,
             fmt("cancelled at frame %llu", static_cast<unsigned long long>(frames)), KYR_ERR_CANCELLED);
    return Status::fail(KYR_ERR_CANCELLED, "output", "task cancelled");
}

Status convert(const PreparedTask& task, const FailureReport& fail) {
    // The conversion's rings, buffers and stage records are large: they
    // live on the heap, not on the calling thread's stack.
    auto conversion = std::make_unique<Conversion>(task, fail);
    return conversion->run();
}

}  // namespace kyr::task
