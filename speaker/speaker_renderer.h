// The block panner behind ekyr_speaker_renderer_*: one speaker layout, 15
// objects whose gains ramp from metadata event to metadata event, mixed in
// blocks of 32 sample frames.  The metadata renderer reads and advances the
// same ramp state for the blocks before its own first targets.
#pragma once

#include <cstdint>

#include "ekyr_speaker.h"
#include "layouts/speaker_tables.h"

namespace ekyr::speaker {

inline constexpr int32_t kBlock = 32;
inline constexpr int32_t kInputChannels = 16;
inline constexpr int32_t kObjects = 15;
inline constexpr int32_t kMaxSpeakers = 16;

using Gains16 = double[kMaxSpeakers];

struct Renderer {
    const ekyr::speaker_tables::LayoutGeometry* primary = nullptr;
    // Panned in under warp modes 2 and 3 when `fold_active`; else `primary`.
    const ekyr::speaker_tables::LayoutGeometry* render = nullptr;
    bool fold_active = false;
    uint8_t render_channel_count = 0;
    int32_t render_exponent = 0;
    double fold_a[kMaxSpeakers][kMaxSpeakers] = {};  // warp 2: [primary speaker][render speaker]
    double fold_b[kMaxSpeakers][kMaxSpeakers] = {};  // warp 3
    double attenuation_db = 0.0;
    int32_t primary_exponent = 0;
    double current[kObjects][kMaxSpeakers] = {};
    double target[kObjects][kMaxSpeakers] = {};
    double step[kObjects][kMaxSpeakers] = {};
    int32_t remaining[kObjects][kMaxSpeakers] = {};
    uint8_t channel_map[kMaxSpeakers] = {};  // primary speaker index -> output channel
    char error[256] = {};

    // Sets up the layout of `group_bitfield`; false for an unknown one.
    bool configure(uint32_t group_bitfield);

    // Fills the two fold matrices from the render layout to the primary one.
    void build_fold_matrix(uint32_t render_bitfield, uint32_t primary_bitfield);

    // The gains of one object, indexed by primary speaker index (16 entries,
    // zero beyond the layout's speakers and at the LFE).
    void render_point(const uint16_t position[3], int32_t region, bool elevation, double gain,
                      const ekyr_speaker_controls& controls, bool bypass, Gains16 out) const;

    // Returns every object to silence.
    void reset_ramps();

    // Applies one object's new gains: a jump (ramp up to 16 samples, or a
    // change below 1e-4) or a ramp over (ramp + 15) / 32 blocks.
    void set_object_targets(int32_t object, const Gains16 gains, uint32_t ramp_samples);

    // Renders one 32-frame block from the ramp state and advances it: `pcm`
    // points at the block's first frame of 16 interleaved floats, `out` at
    // its first frame of channel_count interleaved doubles, all of which the
    // block writes (the LFE channel is copied, the others assigned the sum of
    // the objects in ascending order, starting from +0).
    void render_block(const float* pcm, double* out);

    int32_t channel_count() const { return primary->channel_count; }
    bool has_lfe() const { return (primary->group_bitfield & 4u) != 0; }
};

}  // namespace ekyr::speaker

// The exported handle is the panner itself.
struct ekyr_speaker_renderer : ekyr::speaker::Renderer {};
