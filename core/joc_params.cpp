// JOC frame parameter lookups and the neutral frame.
#include "core/joc_params.h"

#include <cstring>

namespace kyr::joc {

// Linear search of kNumChannels. Indices 5..7, which the 3-bit downmix field can carry, give -1.
int num_channels_for_config(unsigned config) {
    for (const IndexValue& e : kNumChannels) {
        if (e.index == config) return e.value;
    }
    return -1;
}

// The same search over kNumBands. All eight values of a 3-bit index are listed.
int num_bands_for_index(unsigned index) {
    for (const IndexValue& e : kNumBands) {
        if (e.index == index) return e.value;
    }
    return -1;
}

// object_mask 0x7fff sets bits 0..14, one for each of the 15 slots marked present, matching what
// the present flags imply.
void make_silent_frame_params(kyr_frame_params* params) {
    if (params == nullptr) return;
    std::memset(params, 0, sizeof(*params));
    params->struct_size = kFrameParamsSize;
    params->version = kFrameParamsVersion;
    params->num_objects = kMaxObjects;
    params->num_core_channels = 5;
    params->object_mask = 0x7fffu;
    params->clip_gain = 1.0;
    for (kyr_frame_object& obj : params->objects) {
        obj.present = 1;
        obj.num_bands = 1;
        obj.num_dpoints = 1;
    }
}

}  // namespace kyr::joc
