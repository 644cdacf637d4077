// The speaker-layout WAV product: the speaker step renders each job's 16
// object planes into the layout's channels on the render stage, the output
// stage appends them to the PCM spool, and the finish decides the sample
// format and copies the spool into the WAV file.
#include <chrono>
#include <string>
#include <utility>

#include "base/constants.h"
#include "base/utf8_text.h"
#include "speaker/speaker_step.h"
#include "speaker/speaker_trim.h"
#include "task/event_bus.h"
#include "task/spooled_sink.h"

namespace kyr::task {

namespace {

using Clock = std::chrono::steady_clock;

class SpeakerSink final : public SpooledSink {
public:
    explicit SpeakerSink(const SinkSetup& setup) : SpooledSink(setup) {
        // The LFE slot keeps the room's centre; the objects start at 0 until
        // their first update.
        step_.positions[0][0] = 16384;
        step_.positions[0][1] = 16384;
        step_.positions[0][2] = 0;
    }

    ~SpeakerSink() override { destroy_panner(); }

    // The layout, the panner and its controls from the stream's trim, then
    // the spool.
    Status open() {
        const Settings& s = *setup_.settings;
        if (!speaker::layout_by_name(s.speaker_layout_name.c_str(), &step_.layout)) {
            return Status::fail(KYR_ERR_LAYOUT_UNSUPPORTED, "speaker_layout_name",
                                "unknown speaker layout: " + utf8::shown_text(s.speaker_layout_name));
        }
        step_.metadata_offset = s.speaker_metadata_offset;
        step_.panner = ekyr_speaker_renderer_create(step_.layout.group_bitfield);
        if (step_.panner == nullptr) {
            return Status::fail(KYR_ERR_RENDER_FAILED, "render", "cannot create the speaker renderer");
        }
        if (setup_.trim_found) {
            const Status c = speaker::parameters_from_oamd(&setup_.trim, step_.layout, &step_.controls);
            if (!c.ok()) {
                destroy_panner();
                return Status::fail(c.code, "render", c.message);
            }
            step_.controls_ready = true;
            step_.trim = setup_.trim;
            step_.trim_present = true;
            step_.trim_mode_word = setup_.trim.global_trim_mode;
        }
        const auto channels = static_cast<uint32_t>(step_.layout.channel_count);
        if (setup_.bus != nullptr) {
            setup_.bus->emit(KYR_EVENT_RENDERER, KYR_STAGE_RENDER, KYR_LEVEL_INFO,
                             fmt("speaker renderer: %s, %u channels", step_.layout.name, channels));
        }
        // A successful conversion renders every audio frame: the length is
        // known, so the file's digest follows its bytes.
        const uint64_t samples = setup_.frames * kFrameSamples;
        return open_output(channels, false, Length{samples, samples, samples});
    }

    Status render(JocJob& job, OutputJob& out) override {
        // The planes, the update and the bed pins move on in the output job
        // (the objects16 intermediate reads the planes there).
        using std::swap;
        swap(static_cast<JocJob&>(out), job);
        const FixedBedPositions& pins = out.fixed_beds;
        if (pins.present) {
            for (int k = 0; k < 15; ++k) {
                if (!pins.has_anchor[k]) continue;
                for (int a = 0; a < 3; ++a) step_.bed_anchors[k][a] = static_cast<int16_t>(pins.anchor[k][a]);
                step_.bed_anchor_set[k] = true;
            }
        }
        const Clock::time_point start = Clock::now();
        std::string error;
        const Status rendered = speaker::step(&step_, out.objects16, out.has_update ? &out.update : nullptr, &error);
        if (!rendered.ok()) {
            out.pcm.clear();
            out.pcm_frames = 0;
            return Status::fail(rendered.code, "render", error.empty() ? rendered.message : error);
        }
        dsp_seconds_ += std::chrono::duration<double>(Clock::now() - start).count();
        out.pcm.assign(step_.output.begin(), step_.output.end());
        out.pcm_frames = kFrameSamples;
        return Status{};
    }

    Status finish(uint64_t frames, FinishedOutput* out) override {
        const Status done = finish_output(frames, frames * kFrameSamples, {}, out);
        if (!done.ok()) return done;
        out->oamd_payloads = 0;
        out->oamd_transitions = 0;
        out->dsp_seconds = dsp_seconds_;
        destroy_panner();
        return Status{};
    }

    double dsp_seconds() const override { return dsp_seconds_; }

private:
    void destroy_panner() noexcept {
        ekyr_speaker_renderer_destroy(step_.panner);
        step_.panner = nullptr;
    }

    speaker::SpeakerStep step_;
    double dsp_seconds_ = 0.0;
};

}  // namespace

Status open_speaker_sink(const SinkSetup& setup, std::unique_ptr<OutputSink>* sink) {
    auto speaker = std::make_unique<SpeakerSink>(setup);
    const Status opened = speaker->open();
    if (!opened.ok()) return opened;
    *sink = std::move(speaker);
    return Status{};
}

}  // namespace kyr::task
