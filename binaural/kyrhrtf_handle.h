// The renderer behind an exported ekyr_kyrhrtf handle, for the library's
// own runtime, which drives it through calls the exported interface does
// not have (whole frames, worker threads).
#pragma once

#include "binaural/kyrhrtf_renderer.h"
#include "ekyr_binaural.h"

namespace ekyr::sofa_binaural {

// Null for a null handle.
Renderer* renderer_of(ekyr_kyrhrtf* handle) noexcept;

}  // namespace ekyr::sofa_binaural
