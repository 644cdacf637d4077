#include "binaural/kyrhrtf_checks.h"

#include <cmath>
#include <cstddef>

#include "binaural/finite_values.h"

namespace ekyr::sofa_binaural {

namespace {

// A position whose length can be measured: finite coordinates whose
// squares sum to a finite value, as the paths and the late send compute it.
bool position_renderable(const double* p) {
    return std::isfinite(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
}

bool all_within(const double* v, size_t n, double low, double high) {
    for (size_t i = 0; i < n; ++i) {
        if (!(v[i] >= low && v[i] <= high)) return false;
    }
    return true;
}

}  // namespace

bool valid_frames(uint32_t frames) {
    return frames != 0 && frames <= kMaxFrames && frames % kSlotSamples == 0;
}

const char* check_kernels(const KernelTablesView& t) {
    if (t.qmf_analysis == nullptr || t.hybrid_low_kernel == nullptr || t.synthesis_indices == nullptr ||
        t.synthesis_values == nullptr || t.synthesis_basis == nullptr || t.synthesis_taps == nullptr || t.count == 0) {
        return kBadKernels;
    }
    // The entries index the band arrays of every later call.
    if (!KyrhrtfFilterbank::synthesis_indices_valid(t.synthesis_indices, t.count)) return kBadKernels;
    // A value that is not finite would reach every later sample, and one
    // beyond the magnitude could overflow it.
    if (!all_within_magnitude(t.qmf_analysis, kQmfBands * kAnalysisLags, kMaxMagnitude) ||
        !all_within_magnitude(t.hybrid_low_kernel, kLowQmfBands * 2 * kHybridTaps * kLowHybridBands * 2,
                              kMaxMagnitude) ||
        !all_within_magnitude(t.synthesis_values, t.count, kMaxMagnitude) ||
        !all_within_magnitude(t.synthesis_basis, kQmfBands * 4 * 2 * kQmfBands, kMaxMagnitude) ||
        !all_within_magnitude(t.synthesis_taps, kQmfBands * kSynthesisLags * 4, kMaxMagnitude)) {
        return kBadKernels;
    }
    return nullptr;
}

const char* check_field(const double* coefficients, const double* delay_coefficients, const double* delay_bounds,
                        const double* band_hz, double radius_m) {
    if (coefficients == nullptr || delay_coefficients == nullptr || delay_bounds == nullptr || band_hz == nullptr ||
        !(radius_m > 0.0 && radius_m <= kMaxMagnitude)) {
        return kBadField;
    }
    // Non-finite delays would reach an integer conversion of the slot delay,
    // and a huge bound an impossible ring (and a tail of any length, which
    // the runtime sizes from the largest bound).  A delay below 0 cannot be
    // rendered.  A low bound above its high one is a range the paths can
    // still honour: the clamp then yields the high bound.  Delay
    // coefficients may be any finite value: the clamp to the bounds keeps
    // the delay they give in range.  A band centre lies within the 48 kHz
    // band.
    if (!all_within_magnitude(coefficients, 2 * kTerms * kEars * kHybridBands, kMaxMagnitude) ||
        !all_finite(delay_coefficients, kTerms * kEars) || !all_within(delay_bounds, 4, 0.0, kMaxFieldDelaySamples) ||
        !all_within(band_hz, kHybridBands, 0.0, kMaxBandHz)) {
        return kBadField;
    }
    return nullptr;
}

const char* check_room(const RoomArguments& r) {
    if (r.room_size_m == nullptr || r.listener_m == nullptr || r.wall_reflection == nullptr ||
        r.late_delay_samples == nullptr || r.late_feedback == nullptr || r.allpass_delay_samples == nullptr ||
        r.allpass_gain == nullptr || !(r.speed_of_sound > 0.0) || !std::isfinite(r.speed_of_sound) ||
        !(r.late_damping >= 0.0 && r.late_damping < 1.0) || !(std::fabs(r.late_level) <= kMaxMagnitude)) {
        return kBadRoom;
    }
    // The room has an extent on every axis and its geometry stays within
    // kMaxRoomMetres, so that no image distance overflows; a feedback or
    // allpass gain above 1 in magnitude would make the reverberator grow
    // without bound.
    for (int a = 0; a < 3; ++a) {
        if (!(r.room_size_m[a] > 0.0 && r.room_size_m[a] <= kMaxRoomMetres)) return kBadRoom;
    }
    if (!all_within(r.listener_m, 3, -kMaxRoomMetres, kMaxRoomMetres) ||
        !all_within_magnitude(r.wall_reflection, 6, kMaxMagnitude) || !all_within(r.late_feedback, 4, -1.0, 1.0) ||
        !all_within(r.allpass_gain, 2, -1.0, 1.0)) {
        return kBadRoom;
    }
    for (int j = 0; j < 4; ++j) {
        if (r.late_delay_samples[j] == 0 || r.late_delay_samples[j] > kMaxRoomLineSamples) return kBadRoom;
    }
    for (int s = 0; s < 2; ++s) {
        if (r.allpass_delay_samples[s] == 0 || r.allpass_delay_samples[s] > kMaxRoomLineSamples) return kBadRoom;
    }
    return nullptr;
}

const char* check_source(uint32_t slot, const double* position, uint32_t profile, double gain) {
    if (slot >= kSources || profile > 2 || position == nullptr) return kBadSource;
    if (!position_renderable(position)) return kBadPosition;
    if (!std::isfinite(gain)) return kBadGain;
    if (!(std::fabs(gain) <= kMaxMagnitude)) return kGainTooLarge;
    return nullptr;
}

const char* check_process(uint32_t frames, const double* output, double gain) {
    if (!valid_frames(frames)) return kBadProcess;
    if (output == nullptr) return kNullOutput;
    if (!std::isfinite(gain)) return kBadProcessGain;
    if (!(std::fabs(gain) <= kMaxMagnitude)) return kProcessGainTooLarge;
    return nullptr;
}

const char* check_finish(uint32_t frames, const double* output, uint32_t capacity) {
    if (!valid_frames(frames) || output == nullptr || capacity < frames) return kBadFinish;
    return nullptr;
}

}  // namespace ekyr::sofa_binaural
