// The binaural WAV product: the compiled-HRTF runtime or the personalized
// headphone runtime renders each job's 16 object planes to stereo on the
// render stage, the output stage appends it to the PCM spool, and the finish
// flushes the runtime's tail into the spool, trims it after its last audible
// frame, decides the sample format and copies the spool into the WAV file.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "base/native_threads.h"
#include "binaural/binaural_defaults.h"
#include "binaural/kyrhrtf_runtime.h"
#include "binaural/rosella_renderer.h"
#include "hrtf/kernel_tables.h"
#include "hrtf/kyrhrtf.h"
#include "hrtf/rosella_bank.h"
#include "hrtf/rosella_model.h"
#include "stream/setting_checks.h"
#include "task/event_bus.h"
#include "task/held_files.h"
#include "task/spooled_sink.h"

namespace kyr::task {

namespace {

using Clock = std::chrono::steady_clock;

Status setup_failure(const Status& s) {
    return Status::fail(s.code, "render", "binaural setup failed: " + s.message);
}

class BinauralSink final : public SpooledSink {
public:
    explicit BinauralSink(const SinkSetup& setup) : SpooledSink(setup) {}

    // The personalized model wins over the compiled HRTF; then the spool.
    Status open() {
        const Settings& s = *setup_.settings;
        const Status opened = s.personalized_headphone_path.empty() ? open_compiled() : open_personalized();
        if (!opened.ok()) return setup_failure(opened);
        return open_output(2, true, expected_length());
    }

    Status render(JocJob& job, OutputJob& out) override {
        using std::swap;
        swap(static_cast<JocJob&>(out), job);
        const FixedBedPositions& pins = out.fixed_beds;
        if (pins.present) {
            for (int n = 1; n <= 15; ++n) {
                if (!pins.has_position[n - 1]) continue;
                const double* p = pins.position[n - 1];
                if (rosella_) {
                    rosella_->set_fixed_position(n, p);
                } else {
                    compiled_.timeline.set_fixed_position(n, timeline::Position{p[0], p[1], p[2]});
                }
            }
        }
        const Settings& s = *setup_.settings;
        const oamd::OamdUpdate* update = out.has_update ? &out.update : nullptr;
        const auto frame = static_cast<int64_t>(out.frame);
        const auto offset = static_cast<int64_t>(out.sample_offset);
        const auto delay = static_cast<int64_t>(s.object_delay_samples);
        out.pcm.clear();
        out.pcm_frames = 0;
        const Clock::time_point start = Clock::now();
        const Status rendered = rosella_ ? rosella_->submit_frame(out.objects16.data(), update, frame, offset, delay)
                                         : compiled_.submit_frame(out.objects16.data(), update, frame, offset, delay);
        if (!rendered.ok()) return rendered;
        dsp_seconds_ += std::chrono::duration<double>(Clock::now() - start).count();
        // The runtime goes on with the output job's emptied buffer.
        if (rosella_) {
            rosella_->take_output(&out.pcm);
        } else {
            swap(out.pcm, compiled_.output);
        }
        out.pcm_frames = out.pcm.size() / 2;
        programme_samples_ += out.pcm_frames;
        return Status{};
    }

    Status finish(uint64_t frames, FinishedOutput* out) override {
        const Settings& s = *setup_.settings;
        // Frames the compiled runtime still holds for its batch belong to
        // the programme; its finish hands them over ahead of the tail.
        uint64_t waiting = 0;
        if (!rosella_) {
            const Status rest = compiled_.flush();
            if (!rest.ok()) return Status::fail(rest.code, "output", rest.message);
            waiting = compiled_.output.size() / 2;
            programme_samples_ += waiting;
        }
        // The tail: what the runtime still holds, the filterbank latency
        // and the room's decay.
        std::vector<double> tail;
        Status flushed;
        if (rosella_) {
            flushed = rosella_->finish(rosella_->finish_capacity(s.binaural_tail_seconds), &tail);
        } else {
            uint32_t capacity = 0;
            flushed = compiled_.checked_finish_capacity(s.binaural_tail_seconds, &capacity);
            if (flushed.ok()) flushed = compiled_.finish(capacity, &tail);
        }
        if (!flushed.ok()) return Status::fail(flushed.code, "output", flushed.message);
        const uint64_t tail_frames = tail.size() / 2 - waiting;
        if (setup_.bus != nullptr) {
            setup_.bus->emit(
                KYR_EVENT_NOTE, KYR_STAGE_OUTPUT, KYR_LEVEL_INFO,
                fmt("binaural: %llu programme samples + %llu tail samples = %llu total",
                    static_cast<unsigned long long>(programme_samples_), static_cast<unsigned long long>(tail_frames),
                    static_cast<unsigned long long>(programme_samples_ + tail_frames)));
        }
        // The programme is never cut: what the runtime handed over while
        // rendering misses its latency and (the personalized runtime renders
        // in batches of frames) whole frames that arrive only with the tail,
        // so the floor of the trimming is the programme's own length.
        const uint64_t floor = std::max<uint64_t>(programme_samples_, frames * kFrameSamples);
        const Status done = finish_output(frames, floor, tail, out);
        if (!done.ok()) return done;
        oamd_counts(&out->oamd_payloads, &out->oamd_transitions);
        out->dsp_seconds = dsp_seconds_;
        return Status{};
    }

    double dsp_seconds() const override { return dsp_seconds_; }

    // The position timeline of the runtime in use: the updates it accepted
    // and the position ramps it scheduled.
    void oamd_counts(uint64_t* payloads, uint64_t* transitions) const override {
        const timeline::OamdPositionTimeline& t = rosella_ ? rosella_->timeline() : compiled_.timeline;
        *payloads = t.updates();
        *transitions = t.ramps();
    }

private:
    // The product's length lies between the programme's samples, less what
    // the runtime may still hold back (its latency and a batch of frames),
    // and the programme's samples plus the longest tail it can flush.
    Length expected_length() const {
        const Settings& s = *setup_.settings;
        const uint64_t programme = setup_.frames * kFrameSamples;
        const uint64_t held_back = 2 * 64 * kFrameSamples;
        uint64_t tail = 0;
        if (rosella_) {
            tail = rosella_->finish_capacity(s.binaural_tail_seconds);
        } else {
            uint32_t capacity = 0;
            if (compiled_.checked_finish_capacity(s.binaural_tail_seconds, &capacity).ok()) tail = capacity;
        }
        Length length;
        length.at_least = programme > held_back ? programme - held_back : 0;
        length.at_most = programme + tail + held_back;
        return length;
    }

    Status open_compiled() {
        const Settings& s = *setup_.settings;
        // As validation read and judged it, through the descriptors it
        // opened.
        const HeldFiles& held = *setup_.held;
        if (!held.hrtf_read || held.hrtf.personalized) {
            return Status::fail(KYR_ERR_STATE, "render", "the compiled HRTF was not read at validation");
        }
        const hrtf::Field& field = held.hrtf.field;
        const hrtf::Kernels& kernels = held.hrtf.kernels;
        emit(KYR_EVENT_HRTF, "compiled HRTF: " + field.source_sha256.substr(0, 16));
        // On threads, frames go to the renderer in batches: each call hands
        // the workers four frames' work, which the wakes between calls cost
        // little against.  The product is the same.
        const unsigned threads = native_threads(s.native_threads);
        compiled_.set_threads(threads);
        (void)compiled_.set_frames_per_call(threads > 1 ? binaural::KyrhrtfRuntime::kMaxFramesPerCall : 1);
        const Status st = compiled_.open(field, kernels, binaural::profile_for_mode(s.binaural_mode),
                                         binaural::room_constants(s.kyrhrtf_room));
        if (!st.ok()) return st;
        emit(KYR_EVENT_RENDERER, "binaural runtime ready (the first 961 samples are the kernel latency)");
        return Status{};
    }

    Status open_personalized() {
        const Settings& s = *setup_.settings;
        const HeldFiles& held = *setup_.held;
        if (!held.hrtf_read || !held.hrtf.personalized) {
            return Status::fail(KYR_ERR_STATE, "render", "the personalized headphone model was not read at validation");
        }
        const hrtf::RosellaModel& model = held.hrtf.model;
        const hrtf::RosellaRenderOptions options =
            stream::rosella_options(s.binaural_mode, s.rosella_filterbank, static_cast<int64_t>(s.object_delay_samples),
                                    s.binaural_tail_seconds);
        rosella_.emplace();
        rosella_->set_threads(native_threads(s.native_threads));
        const Status st = rosella_->open(model, options);
        if (!st.ok()) return st;
        emit(KYR_EVENT_HRTF, model.summary());
        const auto kind = static_cast<hrtf::RosellaBankKind>(options.filterbank);
        emit(KYR_EVENT_RENDERER,
             fmt("Rosella binaural runtime ready (%s filterbank, the first %u samples are the filterbank latency)",
                 options.filterbank == 2 ? "captured" : "public", hrtf::rosella_bank_latency(kind)));
        return Status{};
    }

    void emit(uint32_t type, const std::string& message) {
        if (setup_.bus != nullptr) setup_.bus->emit(type, KYR_STAGE_RENDER, KYR_LEVEL_INFO, message);
    }

    binaural::KyrhrtfRuntime compiled_;
    std::optional<hrtf::RosellaRuntime> rosella_;
    uint64_t programme_samples_ = 0;
    double dsp_seconds_ = 0.0;
};

}  // namespace

Status open_binaural_sink(const SinkSetup& setup, std::unique_ptr<OutputSink>* sink) {
    auto binaural = std::make_unique<BinauralSink>(setup);
    const Status opened = binaural->open();
    if (!opened.ok()) return opened;
    *sink = std::move(binaural);
    return Status{};
}

}  // namespace kyr::task
