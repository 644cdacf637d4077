/*
 * Turns the owners' numeric binaural settings into renderer values; each function is a pure
 * mapping with no shared state, so callers may use them in any order.
 */
#include "binaural/binaural_defaults.h"

namespace kyr::binaural {

RoomConstants room_constants(uint32_t room_option) {
    RoomConstants room;
    // Any non-zero option, such as 5, counts as on, so early reflections and late reverberation
    // always switch together.
    const uint32_t on = room_option != 0 ? 1u : 0u;
    room.early_enabled = on;
    room.late_enabled = on;
    return room;
}

Profile profile_for_mode(uint32_t binaural_mode) {
    switch (binaural_mode) {
        case 1: return Profile::near;
        case 2: return Profile::far;
        default: return Profile::mid;
    }
}

int32_t rosella_mode_for(uint32_t binaural_mode) {
    // Mode 0 or 7 both become 3.
    return binaural_mode == 1 || binaural_mode == 2 ? static_cast<int32_t>(binaural_mode) : 3;
}

uint32_t rosella_filterbank_for(uint32_t filterbank_setting) {
    // Setting 0 or 3 both give 1.
    return filterbank_setting == 2 ? 2u : 1u;
}

}  // namespace kyr::binaural
