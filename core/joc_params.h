// JOC frame parameters: the small lookups of the JOC layer, the neutral
// frame used where a frame carries no JOC container, and the optional record
// of raw decoded symbols.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kyr_inspect.h"

namespace kyr::joc {

inline constexpr uint32_t kFrameParamsSize = 38936;
inline constexpr uint32_t kFrameParamsVersion = 2;
inline constexpr unsigned kMaxObjects = 15;
inline constexpr unsigned kMaxCoreChannels = 7;
inline constexpr unsigned kMaxBands = 23;
inline constexpr unsigned kMaxDataPoints = 2;

// frame_status values of kyr_frame_params.
enum class FrameStatus : uint8_t {
    complete = 0,
    not_produced = 1,
    dmx_unsupported = 2,
    objects_capped = 3,
    unknown_bands = 4,
    bad_offset_ts = 5,
    trailing_bits = 6,
    truncated = 7,
    no_joc = 8,
};

inline FrameStatus frame_status_of(const kyr_frame_params& params) {
    return static_cast<FrameStatus>(params.frame_status);
}
inline void set_frame_status(kyr_frame_params* params, FrameStatus status) {
    params->frame_status = static_cast<uint8_t>(status);
}

struct IndexValue {
    unsigned index;
    int value;
};

// Core channels per downmix configuration index.
inline constexpr IndexValue kNumChannels[] = {{0, 5}, {1, 7}, {2, 7}, {3, 5}, {4, 7}};
// Parameter bands per band index.
inline constexpr IndexValue kNumBands[] = {{0, 1}, {1, 3}, {2, 5}, {3, 7}, {4, 9}, {5, 12}, {6, 15}, {7, 23}};

// Core channels of a downmix configuration (5 or 7), -1 for any other index.
int num_channels_for_config(unsigned config);

// Parameter bands of a band index, -1 for any other index.
int num_bands_for_index(unsigned index);

// Zeroes *params and writes the neutral frame: struct_size/version, 15
// present objects of one band and one data point, 5 core channels,
// object_mask 0x7fff, clip_gain 1.0, all matrices 0.0.  Null is ignored.
void make_silent_frame_params(kyr_frame_params* params);

// Raw symbols of one JOC payload, filled by the parser on request.
struct ObjectSymbols {
    uint8_t present;
    uint8_t sparse;
    uint8_t num_bands;
    uint8_t num_dpoints;
    uint8_t num_core_channels;
    int64_t levels[kMaxDataPoints][kMaxCoreChannels][kMaxBands];           // after differential decoding
    int16_t generic_symbols[kMaxDataPoints][kMaxCoreChannels][kMaxBands];  // generic coding
    uint8_t sparse_channels[kMaxDataPoints][kMaxBands];  // [0] initial channel, [b>=1] position symbols
    int16_t sparse_symbols[kMaxDataPoints][kMaxBands];   // coefficient symbol per band
};

struct FrameSymbols {
    uint8_t num_objects;
    uint8_t num_core_channels;
    ObjectSymbols objects[kMaxObjects];
};

}  // namespace kyr::joc
