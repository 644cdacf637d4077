// Constants of the audio timeline shared by every layer.
#pragma once

#include <cstdint>

namespace kyr {

// All audio runs at 48 kHz in frames of 1536 samples (one E-AC-3 audio
// frame, one OAMD/JOC parameter set).
inline constexpr uint32_t kSampleRate = 48000;
inline constexpr uint32_t kFrameSamples = 1536;

// An Objects16 frame: plane 0 the LFE, planes 1-15 the JOC objects.
inline constexpr uint32_t kObjectPlanes = 16;

}  // namespace kyr
