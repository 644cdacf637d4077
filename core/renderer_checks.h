// The ranges of the values the object renderer takes (the exported header,
// ekyr_renderer.h, states them) and the checks that hold them, in the order
// their texts are given.  Each check returns the text of the first value it
// refuses, or null when the frame may be rendered; nothing is changed by a
// check.
#pragma once

#include <cstdint>
#include <limits>

namespace ekyr {

struct FrameInput;

// The largest magnitude of a QMF-domain gain: half the float range, so
// that the gain, and the difference between two of them that the input
// ramp takes, stay finite floats.
inline constexpr double kMaxQmfGain = std::numeric_limits<float>::max() / 2.0;

// Every check of a frame for render_frame, in order.  With `values` (the
// exported call) also the range of the clip gain and the upmix
// coefficients; the library's own frames, from parsed JOC payloads, always
// pass those.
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
