// The ranges of the values the second binaural renderer takes (the exported
// header, ekyr_binaural_renderer.h, states them) and the checks that hold
// them.  Each check returns the text of the first value it refuses, or null
// when the call may go on; nothing is changed by a check.
//
// Within the ranges, full-scale input (samples within -1..1) gives finite
// output.  Every gain, filter and table value is at most kMaxMagnitude (M)
// in magnitude.  The filterbank path multiplies by at most 1e3 M (QMF
// analysis), 1e2 M (78 complex taps of the hybrid low bands), 23 M (16
// complex filters), 2^32 M (synthesis entries), 128 M (basis), 40 M (taps)
// and M (the gain): below 1e20 M^7.  The room takes 16 sends of at most M;
// its allpass diffusers (gains within -1..1) keep the energy of what passes;
// its network, whose line gains times feedback matrix do not amplify, adds
// at most a line gain of M to what enters each slot, so that its lines grow
// at most in proportion to the time; its taps (at most 2^32, of gains and
// matrices within M), weights and ear mix multiply by at most 1e12 M^4.
// Everything stays far inside the double range.
#pragma once

#include <cstdint>

#include "ekyr_binaural_renderer.h"

namespace ekyr::binaural {

// Gains, filters, sends and every table and room value (the diffusers'
// allpass gains have their own range, -1..1).
inline constexpr double kMaxMagnitude = EKYR_BINAURAL_MAX_MAGNITUDE;
// A line or a diffuser chain longer than this would make the ring (B x 256
// complex values) or the diffuser lines an allocation no room needs.
inline constexpr uint32_t kMaxDelaySlots = EKYR_BINAURAL_ROOM_MAX_DELAY_SLOTS;

inline constexpr const char* kBadKernels = "invalid binaural kernel configuration";
inline constexpr const char* kNotConfigured = "binaural renderer is not configured";
inline constexpr const char* kBadProcess = "invalid binaural process arguments";

const char* check_kernels(const double* qmf_analysis_coefficients, const double* hybrid_analysis_low_kernel,
                          const int16_t* hybrid_synthesis_indices, const double* hybrid_synthesis_values,
                          uint32_t count, const double* qmf_synthesis_basis, const double* qmf_synthesis_taps);

const char* check_room(uint32_t bands, uint32_t diffuser_count, const uint32_t* diffuser_delays,
                       const double* diffuser_gains, const uint32_t* line_delays, const double* feedback_matrix,
                       uint32_t output_delay, const double* line_gains, const double* output_weights,
                       const double* ear_mix, uint32_t tap_count, const uint32_t* tap_delays, const double* tap_gains,
                       const double* tap_matrices);

// Once both configurations are there.
const char* check_process(const double* input, const double* filters, const double* sends, double gain,
                          const double* output);

}  // namespace ekyr::binaural
