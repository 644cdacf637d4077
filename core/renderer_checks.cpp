#include "core/renderer_checks.h"

#include <cmath>
#include <cstddef>

#include "core/eac3kyr_core.h"
#include "core/joc_upmix.h"

namespace ekyr {

namespace {

constexpr uint32_t kAllObjects = 0x7fff;
constexpr int kMatrixPerObject = 2 * 7 * 23;
constexpr const char* kNullArrays = "null per-object array passed to ekyr_renderer_render_frame";

bool valid_band_count(unsigned bands) {
    return parameter_band_map(static_cast<int>(bands)) != nullptr;
}

// Whether a clip gain's QMF-domain gain, clipgain / 16, stays within half
// the float range.
bool clipgain_in_range(double clipgain) {
    return std::fabs(clipgain * 0.0625) <= kMaxQmfGain;
}

// Checks of num_bands, n_dpoints and slope_idx of one object; null when
// they pass.
const char* check_object_shape(const uint8_t* num_bands, const uint8_t* n_dpoints, const uint8_t* slope_idx,
                               unsigned i) {
    if (!valid_band_count(num_bands[i])) return "unsupported parameter-band count";
    if (n_dpoints[i] != 1 && n_dpoints[i] != 2) return "n_dpoints must be 1 or 2";
    if (slope_idx[i] > 1) return "slope_idx must be 0 or 1";
    return nullptr;
}

// The coefficients of object `i` that the upmix reads (its data points, the
// core channels, its parameter bands): finite and within kMaxCoefficient.
const char* check_object_matrix(const double* matrices, unsigned i, unsigned n_dpoints, unsigned core_channels,
                                unsigned bands) {
    const double* m = matrices + static_cast<size_t>(i) * kMatrixPerObject;
    for (unsigned d = 0; d < n_dpoints; ++d) {
        for (unsigned c = 0; c < core_channels; ++c) {
            for (unsigned b = 0; b < bands; ++b) {
                const double v = m[(d * 7 + c) * 23 + b];
                if (!std::isfinite(v)) return "matrices must be finite";
                if (std::fabs(v) > kMaxCoefficient) return "matrices must lie within -1e6..1e6";
            }
        }
    }
    return nullptr;
}

// The statuses a JOC parse leaves: complete, or dmx_unsupported to truncated.
bool is_parse_status(FrameStatus status) {
    return status == FrameStatus::complete ||
           (status >= FrameStatus::dmx_unsupported && status <= FrameStatus::truncated);
}

// The checks of one object of the mask of a complete JOC frame; null when
// they pass.
const char* check_object(const FrameInput& in, unsigned i) {
    if (const char* e = check_object_shape(in.num_bands, in.n_dpoints, in.slope_idx, i)) return e;
    if (in.slope_idx[i] != 1) return nullptr;
    if (in.offset_ts == nullptr) return kNullArrays;
    const unsigned o0 = in.offset_ts[2 * i];
    const unsigned o1 = in.offset_ts[2 * i + 1];
    if (o0 > 23) return "offset_ts leaves the 0..23 range";
    if (in.n_dpoints[i] == 2) {
        if (o1 > 23) return "offset_ts leaves the 0..23 range";
        if (o0 >= o1) return "offset_ts is not strictly increasing";
    }
    return nullptr;
}

}  // namespace

const char* check_frame(const FrameInput& in, bool values) {
    if (in.core == nullptr || in.out == nullptr) {
        return "null bed or output pointer passed to ekyr_renderer_render_frame";
    }
    if (in.core_channel_count != 5 && in.core_channel_count != 7) return "core_channel_count must be 5 or 7";
    if (!std::isfinite(in.clipgain) || !std::isfinite(in.output_scale)) {
        return "clipgain and output_scale must be finite";
    }
    if (values && !clipgain_in_range(in.clipgain)) return "clipgain is beyond the renderer's float range";
    if (!in.has_joc) {
        if (in.frame_status != FrameStatus::no_joc) return "a frame without JOC metadata must use frame_status 8";
        if (in.object_mask > kAllObjects) return "object_mask contains an object index above 14";
        return nullptr;
    }
    if (!is_parse_status(in.frame_status)) return "frame_status is not a JOC parse status";
    if (in.object_mask > kAllObjects) return "object_mask contains an object index above 14";
    if (in.frame_status != FrameStatus::complete || in.object_mask == 0) return nullptr;
    // The arrays read for the objects of the mask (offset_ts only for
    // objects with slope_idx 1) must be there.
    if (in.num_bands == nullptr || in.n_dpoints == nullptr || in.slope_idx == nullptr || in.matrices == nullptr) {
        return kNullArrays;
    }
    for (unsigned i = 0; i < kObjects; ++i) {
        if (((in.object_mask >> i) & 1u) == 0) continue;
        if (const char* e = check_object(in, i)) return e;
    }
    if (!values) return nullptr;
    for (unsigned i = 0; i < kObjects; ++i) {
        if (((in.object_mask >> i) & 1u) == 0) continue;
        if (const char* e =
                check_object_matrix(in.matrices, i, in.n_dpoints[i], in.core_channel_count, in.num_bands[i])) {
            return e;
        }
    }
    return nullptr;
}

const char* check_process_before_surround(const ProcessArguments& a) {
    if (a.core == nullptr || a.num_bands == nullptr || a.n_dpoints == nullptr || a.slope_idx == nullptr ||
        a.offset_ts == nullptr || a.matrices == nullptr || a.out == nullptr) {
        return "null pointer passed to ekyr_renderer_process";
    }
    if (a.core_channel_count != 5 && a.core_channel_count != 7) return "core_channel_count must be 5 or 7";
    return nullptr;
}

const char* check_process_after_surround(const ProcessArguments& a) {
    if (a.object_mask > kAllObjects) return "object_mask contains an object index above 14";
    if (!std::isfinite(a.clipgain) || !std::isfinite(a.phase_new) || !std::isfinite(a.output_scale)) {
        return "clipgain, phase_new, and output_scale must be finite";
    }
    if (!(std::fabs(static_cast<double>(a.phase_new) * a.clipgain) <= kMaxQmfGain)) {
        return "phase_new x clipgain is beyond the renderer's float range";
    }
    // The LFE path takes the clip gain itself, and ramps from the previous
    // call's: the same range as a frame's.
    if (!clipgain_in_range(a.clipgain)) return "clipgain is beyond the renderer's float range";
    for (unsigned i = 0; i < kObjects; ++i) {
        if (((a.object_mask >> i) & 1u) == 0) continue;
        if (const char* e = check_object_shape(a.num_bands, a.n_dpoints, a.slope_idx, i)) return e;
    }
    for (unsigned i = 0; i < kObjects; ++i) {
        if (((a.object_mask >> i) & 1u) == 0) continue;
        if (const char* e = check_object_matrix(a.matrices, i, a.n_dpoints[i], a.core_channel_count, a.num_bands[i])) {
            return e;
        }
    }
    return nullptr;
}

}  // namespace ekyr
