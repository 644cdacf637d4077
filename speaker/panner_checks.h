// The ranges of the values the exported panner takes (ekyr_speaker.h states
// them) and the checks that hold them, in the order the texts are given.
// Nothing is changed by a check.
//
// Within the ranges, full-scale input (samples within -1..1) gives finite
// output, far inside the float range too: an object's gain on one speaker
// is at most its gain (kMaxGain) times its trim gain (kMaxTrimDb, a factor
// of 10^6 at most; automatic trims only attenuate) times 1.42 (a layer
// blend of floor and height gains) times 2.37 (the widest fold of a rear
// speaker), and 15 objects and the LFE make at most 50.3 x 10^12 + 1.
// Ramps move between gains of that size.
#pragma once

#include <cstdint>

#include "ekyr_speaker.h"

namespace ekyr::speaker {

inline constexpr double kMaxGain = EKYR_SPEAKER_MAX_GAIN;
inline constexpr double kMaxTrimDb = EKYR_SPEAKER_MAX_TRIM_DB;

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
