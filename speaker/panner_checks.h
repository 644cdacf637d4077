// The ranges of the values the exported panner takes (ekyr_speaker.h states
// them) and the checks that hold them, in the order the texts are given.
// Nothing is changed by a check.
#pragma once

#include <cstdint>

#include "ekyr_speaker.h"

namespace ekyr::speaker {

// The highest trim level: its gain, 10^300, stays a finite double (above
// about +6165 dB it would not).
inline constexpr double kMaxTrimDb = 6000.0;

// The metadata events of one process call, as the exported call takes them.
struct Events {
    uint32_t count;
    const uint32_t* offsets;
    const uint32_t* ramps;
    const uint16_t* positions;
    const uint8_t* regions;
    const uint8_t* elevation;
    const double* gains;
};

// Every check of a process call, in order; null when it may be rendered.
const char* check_process(const float* pcm, uint32_t sample_count, const Events& events,
                          const ekyr_speaker_controls* controls, const double* out);

}  // namespace ekyr::speaker
