// The exported panner: event scheduling on 32-frame blocks once every
// argument has passed its check (panner_checks), and the handle's life
// cycle.
#include <cstdio>
#include <new>

#include "ekyr_speaker.h"
#include "speaker/panner_checks.h"
#include "speaker/speaker_renderer.h"
#include "speaker/speaker_trim.h"

namespace {

using ekyr::speaker::Events;
using ekyr::speaker::Gains16;
using ekyr::speaker::kBlock;
using ekyr::speaker::kInputChannels;
using ekyr::speaker::kObjects;
using ekyr::speaker::Renderer;

int32_t fail(Renderer& r, const char* text) {
    std::snprintf(r.error, sizeof r.error, "%s", text);
    return -1;
}

void apply_event(Renderer& r, const Events& ev, uint32_t e, const ekyr_speaker_controls& controls) {
    for (int32_t k = 0; k < kObjects; ++k) {
        const size_t i = static_cast<size_t>(e) * kObjects + static_cast<size_t>(k);
        const int32_t region = ev.regions != nullptr ? ev.regions[i] : 0;
        const bool elevation = ev.elevation != nullptr ? ev.elevation[i] != 0 : true;
        const double gain = ev.gains != nullptr ? ev.gains[i] : 1.0;
        const bool bypass = controls.bypass[k + 1] != 0;
        Gains16 g;
        r.render_point(ev.positions + i * 3, region, elevation, gain, controls, bypass, g);
        r.set_object_targets(k, g, ev.ramps[e]);
    }
}

// The block at which an event takes effect: its offset rounded to the
// nearest block boundary, 16 samples past a boundary taking the earlier one.
uint64_t event_block(uint32_t offset) {
    return (static_cast<uint64_t>(offset) + 15) / kBlock;
}

}  // namespace

extern "C" {

KYR_API ekyr_speaker_renderer* ekyr_speaker_renderer_create(uint32_t group_bitfield) {
    if (ekyr_speaker_layout_channel_count(group_bitfield) == 0) return nullptr;
    auto* r = new (std::nothrow) ekyr_speaker_renderer;
    if (r == nullptr) return nullptr;
    if (!r->configure(group_bitfield)) {
        delete r;
        return nullptr;
    }
    return r;
}

KYR_API void ekyr_speaker_renderer_destroy(ekyr_speaker_renderer* renderer) {
    delete renderer;
}

KYR_API int32_t ekyr_speaker_renderer_reset(ekyr_speaker_renderer* renderer) {
    if (renderer == nullptr) return -1;
    renderer->reset_ramps();
    renderer->error[0] = '\0';
    return 0;
}

KYR_API const char* ekyr_speaker_renderer_last_error(const ekyr_speaker_renderer* renderer) {
    if (renderer == nullptr) return "speaker renderer handle is null";
    return renderer->error;
}

KYR_API int32_t ekyr_speaker_renderer_process(ekyr_speaker_renderer* renderer, const float* pcm, uint32_t sample_count,
                                              uint32_t metadata_count, const uint32_t* metadata_offsets,
                                              const uint32_t* ramp_durations, const uint16_t* positions,
                                              const uint8_t* regions, const uint8_t* elevation, const double* gains,
                                              const ekyr_speaker_controls* controls, double* out) {
    if (renderer == nullptr) return -1;
    Renderer& r = *renderer;
    r.error[0] = '\0';
    const Events ev{metadata_count, metadata_offsets, ramp_durations, positions, regions, elevation, gains};
    if (const char* text = check_process(pcm, sample_count, ev, controls, out)) return fail(r, text);

    const ekyr_speaker_controls used = controls != nullptr ? *controls : kyr::speaker::default_controls();
    const size_t channels = static_cast<size_t>(r.channel_count());
    const uint32_t blocks = sample_count / kBlock;
    uint32_t e = 0;
    // Each block writes every output channel of its frames, so `out` needs
    // no clearing beforehand.
    for (uint32_t b = 0; b < blocks; ++b) {
        for (; e < metadata_count && event_block(metadata_offsets[e]) == b; ++e) apply_event(r, ev, e, used);
        const size_t frame = static_cast<size_t>(b) * kBlock;
        r.render_block(pcm + frame * kInputChannels, out + frame * channels);
    }
    // Events in the last 15 samples (or at sample_count) govern the next call.
    for (; e < metadata_count; ++e) apply_event(r, ev, e, used);
    return 0;
}

}  // extern "C"
