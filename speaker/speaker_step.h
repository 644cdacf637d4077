// One speaker-layout output rendered frame by frame: each 1536-sample frame
// of the 16 object planes goes through the OAMD metadata renderer when its
// update carries a full frame state (and for as long as that renderer stays
// engaged), otherwise through the block panner with one metadata event per
// frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "core/oamd_types.h"
#include "ekyr_speaker.h"
#include "layouts/speaker_layouts.h"
#include "speaker/meta_renderer.h"

namespace kyr::speaker {

// The sample offset within a frame at which the panner applies each frame's
// event unless configured otherwise: block 46, frame 1472.
inline constexpr uint32_t kDefaultMetadataOffset = 1473;

struct SpeakerStep {
    // Created and destroyed by the owner for the layout's bitfield.
    ekyr_speaker_renderer* panner = nullptr;
    LayoutInfo layout;
    // Last known Q15 x, y, z per object slot (slot 0 the LFE, not used).
    int16_t positions[16][3] = {};
    uint32_t metadata_offset = kDefaultMetadataOffset;
    std::vector<float> input;    // the frame as 1536 frames of 16 interleaved channels
    std::vector<double> output;  // 1536 frames of the layout's channels, in its channel order
    bool has_update = false;
    ekyr_speaker_controls controls{};
    bool controls_ready = false;
    // Positions that replace those of objects 1 to 15 in the panner path.
    int16_t bed_anchors[15][3] = {};
    bool bed_anchor_set[15] = {};
    MetaRenderer meta;
    bool meta_configured = false;
    bool meta_engaged = false;
    // The last trim that converted successfully, and its global trim mode.
    kyr::oamd::OamdTrim trim;
    bool trim_present = false;
    uint32_t trim_mode_word = 0;
};

// Renders one frame (objects16: 16 planes of 1536 floats, plane 0 the LFE)
// into step->output.  `update` is null when the frame has none.  On a
// failure after the first two checks the message is also stored in *error
// (when given).
Status step(SpeakerStep* step, const std::vector<float>& objects16, const kyr::oamd::OamdUpdate* update,
            std::string* error);

}  // namespace kyr::speaker
