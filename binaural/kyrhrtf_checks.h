// The ranges of the values the compiled-HRTF renderer takes (the exported
// header, ekyr_binaural.h, states them) and the checks that hold them.  Each
// check returns the text of the first value it refuses, or null when the
// call may go on; nothing is changed by a check.
//
// Within the ranges, full-scale input (samples within -1..1) gives finite
// output.  Every gain and table value is at most kMaxMagnitude (M) in
// magnitude; along the signal path the QMF analysis gains at most 640 M,
// the hybrid low bands 111 M more (78 complex taps), a path's spectrum
// 14.4 M (the 36 terms' harmonics sum to at most 10.2 in magnitude) at a
// path gain of at most 14 M^3 (source gain, wall reflection and
// measurement radius over the nearest image distance of 0.1 m), 7 paths of
// 16 sources, 2^32 synthesis entries of at most M, the 128-value basis and
// 40 taps of at most M each, and the process gain M: below 1e23 M^10, about
// 1e83, far inside the double range.  The late reverberator's feedback and allpass gains are at most 1
// in magnitude, so the most it does is keep a lossless tail growing in
// proportion to the time.
#pragma once

#include <cstdint>

#include "binaural/kyrhrtf_filterbank.h"
#include "binaural/kyrhrtf_types.h"
#include "ekyr_binaural.h"

namespace ekyr::sofa_binaural {

// Gains, table values, field coefficients, wall reflections, the late level
// and the measurement radius.
inline constexpr double kMaxMagnitude = EKYR_KYRHRTF_MAX_MAGNITUDE;
// Delay bounds above this many samples (one tenth of a second) are refused:
// the source rings are sized from the largest bound.
inline constexpr double kMaxFieldDelaySamples = 4800.0;
// Delay and allpass lines longer than this (about 21.8 s) are refused,
// which would otherwise be an allocation of any size.
inline constexpr uint32_t kMaxRoomLineSamples = 1u << 20;
// Room extents and listener coordinates beyond this many metres are
// refused: the image sources of a larger room could overflow.
inline constexpr double kMaxRoomMetres = 1e6;
// Band centres lie within the 48 kHz band, where their phase stays in range.
inline constexpr double kMaxBandHz = 24000.0;

inline constexpr const char* kBadKernels = "invalid sofa binaural kernel configuration";
inline constexpr const char* kBadField = "invalid sofa binaural field configuration";
inline constexpr const char* kBadRoom = "invalid sofa binaural room configuration";
inline constexpr const char* kNotConfigured = "sofa binaural renderer is not configured";
inline constexpr const char* kBadSource = "invalid sofa binaural source update";
inline constexpr const char* kBadPosition = "sofa binaural source position is not finite or too far to measure";
inline constexpr const char* kBadGain = "sofa binaural source gain is not finite";
inline constexpr const char* kGainTooLarge = "sofa binaural source gain must lie within -1e6..1e6";
inline constexpr const char* kBadProcess = "sofa binaural process requires 64-sample alignment";
inline constexpr const char* kNullOutput = "null output passed to sofa binaural process";
inline constexpr const char* kBadProcessGain = "sofa binaural process gain is not finite";
inline constexpr const char* kProcessGainTooLarge = "sofa binaural process gain must lie within -1e6..1e6";
inline constexpr const char* kBadFinish = "invalid sofa binaural finish request";
inline constexpr const char* kOutOfMemory = "sofa binaural renderer is out of memory";

// 64 to 512 frames in steps of 64.
bool valid_frames(uint32_t frames);

const char* check_kernels(const KernelTablesView& tables);
const char* check_field(const double* coefficients, const double* delay_coefficients, const double* delay_bounds,
                        const double* band_hz, double radius_m);
const char* check_room(const RoomArguments& room);
// A source update once the renderer is configured (set_source, and each
// request of an internal call).
const char* check_source(uint32_t slot, const double* position, uint32_t profile, double gain);
const char* check_process(uint32_t frames, const double* output, double gain);
const char* check_finish(uint32_t frames, const double* output, uint32_t capacity);

}  // namespace ekyr::sofa_binaural
