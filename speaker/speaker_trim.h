// The speaker controls as OAMD trims set them, and the three position
// functions that explicit trims apply: the front/back balance of one layer,
// the balance between the listener-level and overhead layers, and the
// explicit trim gain.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "core/oamd_types.h"
#include "ekyr_speaker.h"
#include "layouts/speaker_layouts.h"

namespace kyr::speaker {

inline constexpr int32_t kControlsSize = 72;
inline constexpr int32_t kControlsVersion = 1;

// The controls a panner uses when a call passes none: warp 0, no trims.
ekyr_speaker_controls default_controls();

// The trim configuration (0..8) that serves a layout: s + 3 h from its
// surround and height speaker counts.
int32_t trim_config_index(const LayoutInfo& layout);

// The controls for `layout` under an OAMD trim (null: none received yet).
// Fills *out completely on success and leaves it untouched on failure.
Status parameters_from_oamd(const kyr::oamd::OamdTrim* trim, const LayoutInfo& layout, ekyr_speaker_controls* out);

// Piecewise linear remap of a depth y in [0, 1] that keeps 0.05 and 0.95
// and moves 0.5 towards the back (balance > 0) or the front (balance < 0).
double front_back_balance(double y, double balance);

// The balanced depth of an object at height z: the listener-level balance
// weighted by 1 - z plus the overhead balance weighted by z.
double apply_balance(double y, double z, double balance_listener, double balance_overhead);

// Linear gain of the explicit centre, surround and height trims at (x, y, z);
// positive surround and height trims count as 0 dB.
double explicit_position_gain(const ekyr_speaker_controls& controls, double x, double y, double z);

}  // namespace kyr::speaker
