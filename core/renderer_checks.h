// The ranges of the values the object renderer takes (the exported header,
// ekyr_renderer.h, states them) and the checks that hold them, in the order
// their texts are given.  Each check returns the text of the first value it
// refuses, or null when the frame may be rendered; nothing is changed by a
// check.
//
// Within the ranges, full-scale input (core and LFE samples within -1..1)
// gives finite output.  The QMF-domain gain g is a float of at most half
// the float range, so that it and the difference of two of them stay
// finite floats; the analysis gives at most 4.3 g per band (five window
// taps below 0.87), the surround filter at most 2.8 times that, the upmix 7
// coefficients of at most C = kMaxCoefficient, and the synthesis 64 bands
// and 10 window taps: below 3e5 C g, about 1e50, inside the double range
// before every object sample is limited to -1..1 and scaled.  The LFE gain,
// at most 16 g, is limited the same way; passed-through core samples are
// only scaled.
#pragma once

#include <cstdint>
#include <limits>

#include "ekyr_renderer.h"

namespace ekyr {

struct FrameInput;

// The largest magnitude of a QMF-domain gain: half the float range.
inline constexpr double kMaxQmfGain = std::numeric_limits<float>::max() / 2.0;
inline constexpr double kMaxCoefficient = EKYR_RENDERER_MAX_COEFFICIENT;

// Every check of a frame for render_frame, in order.  With `values` (the
// exported call) also the range of the clip gain and of the upmix
// coefficients; the library's own frames, from parsed JOC payloads, always
// hold them.
const char* check_frame(const FrameInput& in, bool values);

// The arguments of the flat-argument variant.
struct ProcessArguments {
    const float* core;
    unsigned core_channel_count;
    unsigned object_mask;
    double clipgain;
    float phase_new;
    float output_scale;
    const uint8_t* num_bands;
    const uint8_t* n_dpoints;
    const uint8_t* slope_idx;
    const uint8_t* offset_ts;
    const double* matrices;
    const float* out;
};

// The checks of the flat-argument variant before it takes the surround
// switch over (null pointers, the core channel count), and after.
const char* check_process_before_surround(const ProcessArguments& a);
const char* check_process_after_surround(const ProcessArguments& a);

}  // namespace ekyr
