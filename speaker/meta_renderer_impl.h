// Private state of the metadata speaker renderer, shared by its three source
// files: set-up (meta_renderer.cpp), spatial gains (meta_spatial.cpp) and
// scheduling and block rendering (meta_schedule.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "layouts/speaker_tables.h"
#include "oamd/oamd_math.h"
#include "speaker/meta_renderer.h"
#include "speaker/speaker_renderer.h"

namespace kyr::speaker {

// [speaker index of the output layout][speaker index of the render layout].
struct ChannelMatrix {
    double m[16][16] = {};
};

struct PendingTargets {
    std::vector<double> gains;
    uint32_t ramp = 0;
};

struct MetaRenderer::Impl {
    bool configured = false;
    LayoutInfo layout;
    const ekyr::speaker_tables::LayoutGeometry* geometry = nullptr;
    const ekyr::speaker_tables::LayoutGeometry* render_geometry = nullptr;
    LayoutInfo render_layout;
    bool fold = false;
    ChannelMatrix fold_matrix_warp2;
    ChannelMatrix fold_matrix_warp3;
    int32_t channel_count = 0;
    int32_t render_channel_count = 0;
    uint8_t channel_map[16] = {};
    double ramp_fraction[32] = {};
    bool engaged = false;
    bool targets_ready = false;
    uint32_t object_count = 0;
    uint32_t global_trim_mode = 0;
    std::vector<double> current_gain;
    std::vector<double> target_gain;
    std::vector<double> gain_step;
    std::vector<int32_t> ramp_blocks_left;
    std::vector<int32_t> object_plane;
    std::vector<int32_t> object_bed_channel;
    // Assembled ISF bases keyed by (configuration index, render layout
    // bitfield): the basis maps onto the render layout's speakers, which
    // change with the warp mode on the folding layouts.
    std::unordered_map<uint64_t, kyr::oamd::IsfBasis> isf_cache;
    // Target sets by the block they take effect at, counted from the start
    // of the current frame, in filing order; those past the frame's end wait
    // for the following frame(s).
    std::map<uint32_t, std::vector<PendingTargets>> pending;
    std::string last_error;

    // Set-up (meta_renderer.cpp).
    Status configure(const LayoutInfo& info);
    void reset_state();
    Status init_meta(const kyr::oamd::FrameState& fs);
    Status fail(kyr_error code, const char* kind, const std::string& text);
    static bool bypassed(const kyr::oamd::OamdTrim* trim, uint32_t slot);

    // Spatial gains (meta_spatial.cpp); each fills `out` with channel_count
    // gains by speaker index of the output geometry.
    bool folding(uint32_t warp) const { return fold && warp > 1; }
    const ekyr::speaker_tables::LayoutGeometry& call_geometry(uint32_t warp) const {
        return folding(warp) ? *render_geometry : *geometry;
    }
    const LayoutInfo& call_layout(uint32_t warp) const { return folding(warp) ? render_layout : layout; }
    void fold_vector(const std::vector<double>& in, uint32_t warp, std::vector<double>& out) const;
    void dynamic_spatial(const kyr::oamd::ObjectRenderState& rs, uint32_t warp, const ekyr_speaker_controls& controls,
                         const kyr::oamd::OamdTrim* trim, uint32_t slot, bool reduced, std::vector<double>& out);
    void bed_spatial(const kyr::oamd::ProgramState& program, int32_t bed_channel, uint32_t warp,
                     const ekyr_speaker_controls& controls, const kyr::oamd::OamdTrim* trim, uint32_t slot,
                     std::vector<double>& out) const;
    void isf_spatial(const kyr::oamd::ProgramState& program, uint32_t slot, uint32_t warp,
                     const kyr::oamd::OamdTrim* trim, std::vector<double>& out);

    // Scheduling and rendering (meta_schedule.cpp).
    Status compute_targets(const kyr::oamd::FrameState& fs, uint32_t block, const ekyr_speaker_controls& controls,
                           const kyr::oamd::OamdTrim* trim, uint32_t size_cap, std::vector<double>& out);
    Status schedule(const kyr::oamd::OamdUpdate& update, uint32_t metadata_offset,
                    const ekyr_speaker_controls& controls, const kyr::oamd::OamdTrim* trim, uint32_t size_cap);
    void apply_targets(const std::vector<double>& gains, uint32_t ramp);
    // Applies the sets filed under one block in filing order.  `panner`
    // (may be null) played the blocks before the first of them.
    void apply_entry(const std::vector<PendingTargets>& sets, const ekyr::speaker::Renderer* panner);
    // Starts the gain state from what the panner was applying: its running
    // ramps' positions or targets per object plane, the LFE plane at unity on
    // output channel 3 when the layout has one.
    void take_over(const ekyr::speaker::Renderer& panner);
    // At the end of a frame of `blocks` blocks: the sets filed past it move to
    // the same distance into the next frame.
    void carry_pending(uint32_t blocks, const ekyr::speaker::Renderer* panner);
    void render_meta_block(const float* input, uint32_t block, double* output);
};

// The point-source gains over every speaker of `geometry` of a position in
// one region: rows along x, between rows along y (y_floor for the floor
// rows, y_height for the height rows), and the floor/height crossfade by z
// when z is given and not negative.
std::vector<double> region_vector(const ekyr::speaker_tables::LayoutGeometry& geometry, int32_t region, double x,
                                  double y_floor, double y_height, double z, bool z_given);

// v / max(1e-5, |v|), each entry capped at 1; all zeros for a zero vector.
std::vector<double> stable_norm(const std::vector<double>& v);

}  // namespace kyr::speaker
