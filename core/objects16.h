// The objects16 rebuild: one frame's JOC parameters and core PCM through
// the object renderer into 16 planes of 1536 float samples (plane 0 the
// LFE, planes 1 to 15 objects 0 to 14).
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "kyr_inspect.h"

namespace ekyr {
class Renderer;
}

namespace kyr::joc {

// Renders one frame with `renderer`.  `core`
// holds core_channel_count planes of 1536 samples (L, R, C, Ls, Rs[, Lrs,
// Rrs]); `lfe` may be null.  `params` are used as the frame's JOC
// parameters when `has_joc`.  `out` becomes exactly 16 x 1536 floats.
// `detail` (optional) receives the text of a bad channel count or of a
// refused frame.
Status rebuild_objects16(ekyr::Renderer* renderer, const kyr_frame_params& params, const float* core, const float* lfe,
                         unsigned core_channel_count, bool has_joc, float output_scale, std::vector<float>* out,
                         std::string* detail);

}  // namespace kyr::joc
