/*
 * Renders one 1536-sample frame of 16 object planes for a speaker layout. step checks the handle
 * and the buffer size, interleaves the planes into the frame-major buffer the panner reads, zeroes
 * the output and passes control to render_frame. render_frame first settles the controls: defaults
 * once, then any trim the update carries. A frame goes to the metadata renderer when its update
 * has a full frame state or that renderer is still engaged. Otherwise the update's positions are
 * merged into the per-slot state and the block panner gets one event at metadata_offset. Controls,
 * positions, trim and the engaged flag persist in SpeakerStep, so each frame's result depends on
 * the frames stepped before it.
 */
#include "speaker/speaker_step.h"

#include <string>

#include "base/constants.h"
#include "speaker/speaker_renderer.h"
#include "speaker/speaker_trim.h"

namespace kyr::speaker {

namespace {

constexpr size_t kFrame = kyr::kFrameSamples;
constexpr size_t kPlanes = kyr::kObjectPlanes;

// Plane-major [16][1536] to frame-major [1536][16].
void interleave(const float* planes, float* frames) {
    // Works through 8 samples of all 16 planes at a time, so kFrame must be a multiple of 8.
    // Sample n of plane c lands at n * 16 + c; for example, plane 3, sample 10 goes to index 163.
    for (size_t n = 0; n < kFrame; n += 8) {
        for (size_t c = 0; c < kPlanes; ++c) {
            const float* src = planes + c * kFrame + n;
            for (size_t i = 0; i < 8; ++i) frames[(n + i) * kPlanes + c] = src[i];
        }
    }
}

Status render_with_panner(SpeakerStep& s, const kyr::oamd::OamdUpdate* update) {
    int32_t rc = 0;
    if (update != nullptr) {
        uint16_t positions[15][3];
        // Objects 1 to 15 become panner objects 0 to 14. A set bed anchor replaces the slot's last
        // known position.
        for (int k = 0; k < 15; ++k) {
            const int16_t* p = s.bed_anchor_set[k] ? s.bed_anchors[k] : s.positions[k + 1];
            for (int a = 0; a < 3; ++a) positions[k][a] = static_cast<uint16_t>(p[a]);
        }
        const uint32_t offset = s.metadata_offset;
        const uint32_t ramp = update->ramp_duration;
        // One event with the update's ramp. Regions, elevation and gains are null, so the panner
        // uses region 0, elevation on and gain 1.0 for every object.
        rc = ekyr_speaker_renderer_process(s.panner, s.input.data(), kFrame, 1, &offset, &ramp, &positions[0][0],
                                           nullptr, nullptr, nullptr, &s.controls, s.output.data());
    } else {
        // With no events, the panner's blocks continue whatever ramps the earlier frames left
        // running.
        rc = ekyr_speaker_renderer_process(s.panner, s.input.data(), kFrame, 0, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, &s.controls, s.output.data());
    }
    if (rc == 0) return Status{};
    // On failure, the panner's last error text is folded into the returned message together with
    // the return code.
    const char* text = ekyr_speaker_renderer_last_error(s.panner);
    return Status::fail(
        KYR_ERR_RENDER_FAILED, "render",
        "ekyr_speaker_renderer_process failed (" + std::to_string(rc) + "): " + (text != nullptr ? text : "unknown"));
}

Status render_frame(SpeakerStep& s, const kyr::oamd::OamdUpdate* update) {
    // Before any trim has arrived, the controls take the no-trim defaults: trim mode 0 for layouts
    // that apply trims, 1 otherwise.
    if (!s.controls_ready) {
        Status c = parameters_from_oamd(nullptr, s.layout, &s.controls);
        if (!c.ok()) return c;
        s.controls_ready = true;
    }
    if (update != nullptr && update->trim_present) {
        // parameters_from_oamd leaves its output untouched on failure, so a bad trim keeps the
        // previous controls and the stored trim.
        Status c = parameters_from_oamd(&update->trim, s.layout, &s.controls);
        if (!c.ok()) return c;
        s.trim = update->trim;
        s.trim_present = true;
        s.trim_mode_word = update->trim.global_trim_mode;
    }

    // A frame state with no objects does not count as full. meta_engaged keeps the metadata
    // renderer in charge of later frames until it reports that it has disengaged.
    const bool full_state = update != nullptr && update->frame_state_present && update->frame_state.object_count != 0;
    if (full_state || s.meta_engaged) {
        // The metadata renderer is configured only once, on its first use.
        if (!s.meta_configured) {
            Status c = s.meta.configure(s.layout);
            if (!c.ok()) return c;
            s.meta_configured = true;
        }
        Status r =
            s.meta.process_frame(s.panner, s.input.data(), kFrame, full_state ? update : nullptr, s.metadata_offset,
                                 s.controls, s.trim_present ? &s.trim : nullptr, s.trim_mode_word, 0, s.output.data());
        if (!r.ok()) return r;
        s.meta_engaged = s.meta.engaged();
        return Status{};
    }
    if (update != nullptr) {
        for (int slot = 0; slot < 16; ++slot) {
            for (int a = 0; a < 3; ++a) {
                // A negative axis value keeps the previous coordinate, so a partial update changes
                // only the axes it gives.
                if (update->positions[slot][a] >= 0) s.positions[slot][a] = update->positions[slot][a];
            }
        }
    }
    return render_with_panner(s, update);
}

}  // namespace

Status step(SpeakerStep* s, const std::vector<float>& objects16, const kyr::oamd::OamdUpdate* update,
            std::string* error) {
    if (s == nullptr || s->panner == nullptr) {
        return Status::fail(KYR_ERR_STATE, "render", "speaker renderer is not open");
    }
    if (objects16.size() != kPlanes * kFrame) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, "render", "objects16 must be [16][1536]");
    }
    s->input.resize(kPlanes * kFrame);
    interleave(objects16.data(), s->input.data());
    // Sized and zeroed to channel_count * 1536 doubles before either rendering path runs.
    s->output.assign(static_cast<size_t>(s->layout.channel_count) * kFrame, 0.0);
    s->has_update = update != nullptr;
    Status r = render_frame(*s, update);
    // The two early checks return before this point, so *error is filled only for failures in
    // render_frame.
    if (!r.ok() && error != nullptr) *error = r.message;
    return r;
}

}  // namespace kyr::speaker
