// The ranges of the values the compiled-HRTF renderer takes (the exported
// header, ekyr_binaural.h, states them) and the checks that hold them.  Each
// check returns the text of the first value it refuses, or null when the
// call may go on; nothing is changed by a check.
#pragma once

#include <cstdint>

#include "binaural/kyrhrtf_filterbank.h"
#include "binaural/kyrhrtf_types.h"

namespace ekyr::sofa_binaural {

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
inline constexpr const char* kBadProcess = "sofa binaural process requires 64-sample alignment";
inline constexpr const char* kNullOutput = "null output passed to sofa binaural process";
inline constexpr const char* kBadProcessGain = "sofa binaural process gain is not finite";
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
