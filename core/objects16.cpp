/*
 * Copies one frame's parsed JOC object parameters into flat per-object arrays and a zero-filled
 * matrix buffer, fills an ekyr::FrameInput, and runs the renderer into 16 planes. Objects whose
 * present flag is 0 keep zero band counts, data points and matrices. The matrix buffer is laid out
 * [object][data point][core channel 0..6][band 0..22], 322 doubles per object. On a renderer
 * failure the output is zeroed, and the renderer's error text becomes the status message and the
 * detail.
 */
#include "core/objects16.h"

#include "base/constants.h"
#include "core/eac3kyr_core.h"
#include "core/joc_params.h"

namespace kyr::joc {

namespace {

// Fifteen objects fill planes 1 to 15, one each.
constexpr unsigned kObjects = 15;
// 2 data points x 7 channel rows x 23 bands = 322 doubles; with five core channels the rows for
// channels 5 and 6 stay zero.
constexpr size_t kMatrixPerObject = 2 * 7 * 23;
constexpr size_t kObjects16Samples = size_t{kObjectPlanes} * kFrameSamples;

}  // namespace

Status rebuild_objects16(ekyr::Renderer* renderer, const kyr_frame_params& params, const float* core, const float* lfe,
                         unsigned core_channel_count, bool has_joc, float output_scale, std::vector<float>* out,
                         std::string* detail) {
    if (core == nullptr || out == nullptr || renderer == nullptr) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, "dsp", "null argument");
    }
    // Only 5 or 7 channels pass; 6, for example, is refused and also written to detail. The
    // null-argument failure above leaves detail untouched.
    if (core_channel_count != 5 && core_channel_count != 7) {
        Status s = Status::fail(
            KYR_ERR_JOC_UNSUPPORTED_VARIANT, "dsp",
            "the reused JOC kernel requires 5 or 7 core channels, the frame has " + std::to_string(core_channel_count));
        if (detail != nullptr) *detail = s.message;
        return s;
    }

    // One buffer per thread, kept from frame to frame.
    thread_local std::vector<double> matrices;
    // assign zeroes the whole buffer every frame, so nothing of an earlier frame's objects
    // survives. thread_local keeps the allocation, but input.matrices then points into storage
    // that this thread's next call overwrites.
    matrices.assign(kObjects * kMatrixPerObject, 0.0);
    uint8_t num_bands[kObjects] = {};
    uint8_t n_dpoints[kObjects] = {};
    uint8_t slope_idx[kObjects] = {};
    uint8_t offset_ts[kObjects * 2] = {};
    for (unsigned i = 0; i < kObjects; ++i) {
        const kyr_frame_params::object& obj = params.objects[i];
        if (obj.present == 0) continue;
        num_bands[i] = obj.num_bands;
        n_dpoints[i] = obj.num_dpoints;
        slope_idx[i] = obj.slope_idx;
        offset_ts[2 * i] = obj.offset_ts[0];
        offset_ts[2 * i + 1] = obj.offset_ts[1];
        // The clamps keep the copy inside the fixed 2 x 7 x 23 block: num_dpoints 3 copies two
        // points and num_bands 40 copies 23 bands. The unclamped counts still reach the renderer
        // through num_bands and n_dpoints.
        const unsigned dpoints = obj.num_dpoints < 2 ? obj.num_dpoints : 2;
        const unsigned bands = obj.num_bands < 23 ? obj.num_bands : 23;
        for (unsigned d = 0; d < dpoints; ++d) {
            for (unsigned c = 0; c < core_channel_count; ++c) {
                // Example: object 1, data point 1, channel 3 starts at 322 + (1*7 + 3)*23 = 552.
                double* dst = matrices.data() + i * kMatrixPerObject + (d * 7 + c) * 23;
                for (unsigned b = 0; b < bands; ++b) dst[b] = obj.matrix[d][c][b];
            }
        }
    }

    ekyr::FrameInput input;
    input.core = core;
    input.lfe = lfe;
    input.core_channel_count = core_channel_count;
    input.joc_channel_count = has_joc ? params.num_core_channels : 0;
    // The surround fields follow the parameters whatever has_joc says: the
    // neutral parameters of a frame without JOC switch the filter off.
    input.surround_flag = params.joc_dmx_config_idx == 3 || params.joc_dmx_config_idx == 4;
    input.surround_flag_valid = frame_status_of(params) != FrameStatus::dmx_unsupported;
    input.has_joc = has_joc;
    // Without JOC the renderer always sees no_joc, whatever status the parameters carry.
    input.frame_status = has_joc ? frame_status_of(params) : FrameStatus::no_joc;
    input.seq_count = params.seq_count;
    input.object_mask = params.object_mask;
    input.num_bands = num_bands;
    input.n_dpoints = n_dpoints;
    input.slope_idx = slope_idx;
    input.offset_ts = offset_ts;
    input.matrices = matrices.data();
    input.clipgain = params.clip_gain;
    input.output_scale = output_scale;

    // The renderer writes all 16 planes of a frame it accepts; a refused
    // frame leaves zeros.
    out->resize(kObjects16Samples);
    input.out = out->data();

    const int rc = renderer->render_frame(input);
    if (rc != 0) {
        out->assign(kObjects16Samples, 0.0f);
        const char* text = renderer->last_error();
        // A null or empty error text becomes "unknown"; the same message then goes to detail and
        // into the returned Status.
        std::string message = "ekyr_renderer_render_frame failed (" + std::to_string(rc) +
                              "): " + ((text != nullptr && text[0] != '\0') ? text : "unknown");
        if (detail != nullptr) *detail = message;
        return Status::fail(KYR_ERR_RENDER_FAILED, "dsp", std::move(message));
    }
    return Status{};
}

}  // namespace kyr::joc
