// The OAMD metadata speaker renderer: renders the 16 object planes of a
// frame to one speaker layout from the full OAMD frame state (bed objects by
// bed channel, ISF objects through the ISF tables, dynamic objects with
// zones, size, divergence, snap, priority, gain and per-block ramps).
//
// Gains change only at 32-sample block boundaries.  Each metadata block of
// an update takes effect at its own block, in the following frame(s) when it
// lies past the frame's end.  Before its first targets the renderer plays the
// blocks from the panner's own ramp state and then ramps from the gains the
// panner was applying, so a frame handed over from the panner continues
// without a break.  A renderer is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/status.h"
#include "core/oamd_types.h"
#include "ekyr_speaker.h"
#include "layouts/speaker_layouts.h"

namespace ekyr::speaker {
struct Renderer;
}

namespace kyr::speaker {

// The target gains of one metadata block, object-major:
// gains[slot * channel_count + speaker index].
struct MetadataTargets {
    uint32_t object_count = 0;
    uint32_t channel_count = 0;
    std::vector<double> gains;
};

class MetaRenderer {
public:
    MetaRenderer();
    ~MetaRenderer();
    MetaRenderer(MetaRenderer&& other) noexcept;
    MetaRenderer& operator=(MetaRenderer&& other) noexcept;
    MetaRenderer(const MetaRenderer&) = delete;
    MetaRenderer& operator=(const MetaRenderer&) = delete;

    // Sets up the output layout (geometry, channel map, surround fold) and
    // clears the runtime state whatever the outcome.
    Status configure(const LayoutInfo& layout);
    // Back to configured but idle; always succeeds.
    Status reset();

    bool configured() const;
    bool engaged() const;
    // The last failure of a programme set-up, or "".
    const char* last_error() const;

    // Renders sample_count (a non-zero multiple of 32) frames of 16
    // interleaved input floats into channel_count interleaved doubles per
    // frame.  `update` is scheduled at the block of `metadata_offset` when it
    // carries a frame state; `panner` (may be null) plays the blocks before
    // the first targets.  `size_cap` limits the size objects rendered with
    // their size per block (0: no limit).
    Status process_frame(ekyr::speaker::Renderer* panner, const float* input, uint32_t sample_count,
                         const kyr::oamd::OamdUpdate* update, uint32_t metadata_offset,
                         const ekyr_speaker_controls& controls, const kyr::oamd::OamdTrim* trim,
                         uint32_t global_trim_mode, uint32_t size_cap, double* output);

    // The targets of metadata block `block` of the update, without rendering
    // and without changing the renderer.
    Status block_targets(const kyr::oamd::OamdUpdate& update, uint32_t block, const ekyr_speaker_controls& controls,
                         const kyr::oamd::OamdTrim* trim, uint32_t size_cap, MetadataTargets* out) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// block_targets of a renderer configured for `layout`.
Status metadata_block_targets(const LayoutInfo& layout, const kyr::oamd::OamdUpdate& update, uint32_t block,
                              const ekyr_speaker_controls& controls, const kyr::oamd::OamdTrim* trim, uint32_t size_cap,
                              MetadataTargets* out);

}  // namespace kyr::speaker
