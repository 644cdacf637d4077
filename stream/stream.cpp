/*
 * Implements the Stream handle. Every public method runs its Impl counterpart inside guarded, so
 * exceptions come back as statuses. Impl::create validates the configuration, builds the JOC
 * renderer for E-AC-3 input, and sets up one output: 16 object planes, the speaker renderer or the
 * binaural runtime. It then clears the per-programme state. Both create and reset use reset_state,
 * so a reset stream starts like a new one while keeping the renderers it opened.
 */
#include "stream/stream.h"

#include <cmath>
#include <exception>
#include <new>
#include <utility>

#include "base/native_threads.h"
#include "base/utf8_text.h"
#include "ekyr_speaker.h"
#include "layouts/speaker_layouts.h"
#include "stream/setting_checks.h"
#include "stream/stream_impl.h"

namespace kyr::stream {

namespace {

Status invalid_config(const std::string& message) {
    return Status::fail(KYR_ERR_INVALID_CONFIG, "render", message);
}

// A failure status built without letting a second allocation failure out.
Status failure_status(kyr_error code, const char* message) noexcept {
    // If building the message throws, the returned status keeps only its code.
    try {
        return Status::fail(code, "render", message);
    } catch (...) {
        Status s;
        s.code = code;
        return s;
    }
}

// Runs one stream operation; whatever escapes it becomes a status, so the
// handle stays usable (or at least destroyable).
template <class F>
Status guarded(F&& operation) noexcept {
    // A bad_alloc becomes KYR_ERR_OUT_OF_MEMORY and every other exception becomes
    // KYR_ERR_INTERNAL, so no exception leaves this function.
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        return failure_status(KYR_ERR_OUT_OF_MEMORY, "out of memory in the stream");
    } catch (...) {
        return failure_status(KYR_ERR_INTERNAL, "unexpected failure in the stream");
    }
}

}  // namespace

Stream::Impl::Impl() = default;

// The JOC renderer (and its workers) and the panner go first; the members
// then release what they hold in reverse order.
Stream::Impl::~Impl() {
    joc_renderer.reset();
    if (speaker.panner != nullptr) {
        // The panner is released through its own destroy function and then set to null.
        ekyr_speaker_renderer_destroy(speaker.panner);
        speaker.panner = nullptr;
    }
}

Stream* Stream::make() noexcept {
    // Both allocations use nothrow new, so failure returns nullptr instead of throwing. If the
    // Impl cannot be allocated, the handle is deleted first.
    Stream* stream = new (std::nothrow) Stream;
    if (stream == nullptr) return nullptr;
    stream->impl_.reset(new (std::nothrow) Impl);
    if (stream->impl_ == nullptr) {
        delete stream;
        return nullptr;
    }
    return stream;
}

Stream::~Stream() = default;

Status Stream::create(const Config& config) {
    // This form uses open_binaural_runtime as the opener. The two-argument form lets a caller
    // supply a different one.
    return create(config, open_binaural_runtime);
}

Status Stream::create(const Config& config, const BinauralOpener& opener) {
    return guarded([&] { return impl_->create(config, opener); });
}

Status Stream::Impl::create(const Config& cfg, const BinauralOpener& opener) {
    // A second create is refused, and so is a retry after a failed create that had already built
    // the JOC renderer.
    if (created || joc_renderer != nullptr) return Status::fail(KYR_ERR_STATE, "render", "stream already created");
    config = cfg;
    // Only input kinds 0–4 and output kinds 0–2 are accepted.
    if (config.input_kind > 4 || config.output_kind > 2) return invalid_config("unknown stream kind");
    if (config.input_kind == kInputObjects16 && config.output_kind == kOutputObjects16) {
        return invalid_config("objects16 input with objects16 output would do nothing");
    }
    // What the conversion task refuses in its own settings is refused here
    // with its code and words: taken, each would fail every push, the flush
    // or the opening of the output.  The signed fields are judged by their
    // 32 bits, as the task's unsigned fields hold them.
    for (const std::string& refused :
         {tail_seconds_refusal(config.binaural_tail_seconds), gain_db_refusal(config.gain_db),
          object_delay_refusal(static_cast<uint32_t>(config.object_delay_samples))}) {
        // All three messages are built before any is tested. The first non-empty one, in the order
        // tail, gain, delay, is returned.
        if (!refused.empty()) return invalid_config(refused);
    }
    // The default is applied only after the check, so 0 passes the check and then becomes
    // kDefaultTailSeconds.
    if (config.binaural_tail_seconds == 0.0) config.binaural_tail_seconds = kDefaultTailSeconds;

    // Converts dB to a linear amplitude. Example: −6 dB gives about 0.501, and +20 dB gives 10.
    gain = static_cast<float>(std::pow(10.0, config.gain_db / 20.0));

    // An empty name or "auto" leaves pcm_input unconfigured here. Only an explicitly named layout
    // is looked up.
    if (config.input_kind == kInputPcmLayout && !config.pcm_layout_name.empty() && config.pcm_layout_name != "auto") {
        const virtual_speaker::Layout* layout = virtual_speaker::find_layout(config.pcm_layout_name);
        if (layout == nullptr) return invalid_config("unknown PCM layout: " + utf8::shown_text(config.pcm_layout_name));
        Status s = pcm_input.configure(config.pcm_layout_name, layout->channel_count, config.gain_db);
        if (!s.ok()) return s;
    }

    if (config.input_kind == kInputEac3) {
        joc_renderer = ekyr::make_renderer();
        if (joc_renderer == nullptr) {
            return Status::fail(KYR_ERR_OUT_OF_MEMORY, "dsp", "cannot create the JOC kernel");
        }
        // A stream's renderer stays on the caller's thread unless asked
        // (a negative count asks for nothing, like 0); its binaural runtime
        // takes the same count.
        const unsigned threads = stream_threads(config);
        if (threads > 1) (void)joc_renderer->set_threads(threads);
    }

    // Object output is always 16 channels wide. Speaker and binaural outputs set their width in
    // their own helpers.
    if (config.output_kind == kOutputObjects16) output_channels = 16;
    if (config.output_kind == kOutputSpeaker) {
        Status s = create_speaker_output();
        if (!s.ok()) return s;
    }
    if (config.output_kind == kOutputBinaural) {
        Status s = create_binaural_output(opener);
        if (!s.ok()) return s;
    }

    reset_state();
    created = true;
    return Status{};
}

Status Stream::Impl::create_speaker_output() {
    speaker_active = true;
    const Refusal layout = speaker_layout_refusal(config.speaker_layout_name);
    if (layout.code != KYR_OK) return Status::fail(layout.code, "render", layout.message);
    // The signed field is judged by its 32 bits, so −1 reads as 4294967295 and is refused.
    if (const std::string refused =
            speaker_metadata_offset_refusal(static_cast<uint32_t>(config.speaker_metadata_offset));
        !refused.empty()) {
        return invalid_config(refused);
    }
    (void)speaker::layout_by_name(config.speaker_layout_name.c_str(), &speaker.layout);
    speaker.metadata_offset = static_cast<uint32_t>(config.speaker_metadata_offset);
    speaker.panner = ekyr_speaker_renderer_create(speaker.layout.group_bitfield);
    if (speaker.panner == nullptr) {
        return Status::fail(KYR_ERR_RENDER_FAILED, "render", "cannot create the speaker renderer");
    }
    // The output width is the chosen layout's channel count.
    output_channels = static_cast<uint32_t>(speaker.layout.channel_count);
    return Status{};
}

Status Stream::Impl::create_binaural_output(const BinauralOpener& opener) {
    binaural_active = true;
    if (const std::string refused =
            rosella_filterbank_refusal(config.rosella_filterbank, !config.personalized_headphone_path.empty());
        !refused.empty()) {
        return invalid_config(refused);
    }
    if (!opener) return Status::fail(KYR_ERR_NOT_SUPPORTED, "render", "no binaural runtime to open");
    Status s = opener(config, &binaural);
    if (!s.ok()) return s;
    // An opener that reports success but leaves the runtime null is treated as an internal
    // failure.
    if (binaural == nullptr) return Status::fail(KYR_ERR_INTERNAL, "render", "the binaural runtime was not opened");
    // The runtime's kind selects which of the two flags is set; only one is set on success.
    if (binaural->kind() == BinauralRuntime::Kind::rosella) {
        rosella_active = true;
    } else {
        kyrhrtf_active = true;
    }
    output_channels = 2;
    return Status{};
}

// Clears every per-programme queue, plan, buffer, failure and counter, and resets each renderer
// that exists. The configuration, the gain and the opened renderers are kept.
void Stream::Impl::reset_state() {
    splitter = eac3::AudioFrameSplitter{};
    queue.clear();
    pending = FrameMetadata{};

    bed_plan = joc::BedPlan{};
    bed_plan_channels = 0;
    plan_dmx_config = 0;
    plan_core_channels = 0;
    bed_plan_failed = false;
    failure = Status{};
    bed_positions.clear();

    core_pcm_channels = 0;
    bed_pending.clear();
    objects.clear();
    pcm_input.reset();
    objects16_pending.clear();
    objects16_partial_fill = 0;
    output.clear();

    counters = Counters{};
    input_taken = InputTaken{};
    // The reported width starts again from the output_channels that create set.
    reported_channels = output_channels;
    flushed = 0;
    kept_failure = Status{};
    break_unflushed = false;

    if (joc_renderer != nullptr) (void)joc_renderer->reset();
    if (speaker.panner != nullptr) {
        (void)ekyr_speaker_renderer_reset(speaker.panner);
        for (int slot = 0; slot < 16; ++slot) {
            // Slot 0 starts at (16384, 16384, 0) and slots 1–15 start at the origin, until
            // metadata moves them.
            speaker.positions[slot][0] = slot == 0 ? 16384 : 0;
            speaker.positions[slot][1] = slot == 0 ? 16384 : 0;
            speaker.positions[slot][2] = 0;
        }
        speaker.output.clear();
        speaker.has_update = false;
        speaker.controls_ready = false;
        // A new programme starts without the previous one's metadata
        // renderer state and trims (its configuration stays), so a reset
        // stream renders exactly like a new one.
        (void)speaker.meta.reset();
        speaker.meta_engaged = false;
        speaker.trim = oamd::OamdTrim{};
        speaker.trim_present = false;
        speaker.trim_mode_word = 0;
    }
    if (binaural != nullptr) (void)binaural->reset();
    rosella_output.clear();
}

Status Stream::Impl::refuse_after_flush(const char* stage) const {
    return Status::fail(KYR_ERR_STATE, stage, "stream is flushed; reset it before pushing more input");
}

// The first failure of the programme is kept; later ones (the frames before
// a break rendered by the flush) do not replace it.
Status Stream::Impl::keep(Status outcome) {
    // Only a failure replaces an OK kept_failure. The outcome itself is returned unchanged, so
    // callers can wrap a result in keep and return it directly.
    if (!outcome.ok() && kept_failure.ok()) kept_failure = outcome;
    return outcome;
}

Status Stream::push_eac3(const uint8_t* bytes, size_t count, size_t* consumed) {
    // consumed is zeroed before the call, so it reads 0 even when guarded turns an exception into
    // a status.
    if (consumed != nullptr) *consumed = 0;
    return guarded([&] { return impl_->push_eac3(bytes, count, consumed); });
}

Status Stream::push_bed(const float* samples, size_t frames, uint32_t channels, size_t* consumed) {
    if (consumed != nullptr) *consumed = 0;
    return guarded([&] { return impl_->push_bed(samples, frames, channels, consumed); });
}

Status Stream::push_objects16(const float* samples, size_t frames, size_t* consumed) {
    if (consumed != nullptr) *consumed = 0;
    return guarded([&] { return impl_->push_objects16(samples, frames, consumed); });
}

Status Stream::push_pcm_layout(const float* samples, size_t frames, uint32_t channels, size_t* consumed) {
    if (consumed != nullptr) *consumed = 0;
    return guarded([&] { return impl_->push_pcm_layout(samples, frames, channels, consumed); });
}

Status Stream::flush() {
    return guarded([&] { return impl_->flush(); });
}

Status Stream::pull(float* out, size_t capacity, size_t* pulled) {
    return guarded([&] { return impl_->pull(out, capacity, pulled); });
}

Status Stream::reset() {
    return guarded([&] {
        // Resetting a stream that was never created is refused. A created stream is cleared
        // without reopening its renderers.
        if (!impl_->created) return Status::fail(KYR_ERR_STATE, "render", "stream is not created");
        impl_->reset_state();
        return Status{};
    });
}

Stats Stream::stats() const {
    const Impl& s = *impl_;
    Stats out;
    out.frames_processed = s.counters.frames_processed;
    out.frames_rendered = s.counters.frames_rendered;
    out.samples_processed = s.counters.samples_processed;
    out.samples_output = s.counters.samples_output;
    out.bytes_pushed = s.counters.bytes_pushed;
    // frames_ready is computed when stats is called, while the other fields are copied from stored
    // counters.
    out.frames_ready = s.frames_waiting();
    out.silent_frames = s.counters.silent_frames;
    out.capped_frames = s.counters.capped_frames;
    out.auto_selected_containers = s.counters.auto_selected_containers;
    out.chanmap_pair_notes = s.counters.chanmap_pair_notes;
    out.missing_bed_notes = s.counters.missing_bed_notes;
    out.truncated_joc_frames = s.counters.truncated_joc_frames;
    // The stored reported_channels is returned here, not output_channels.
    out.output_channels = s.reported_channels;
    out.flushed = s.flushed;
    return out;
}

}  // namespace kyr::stream
