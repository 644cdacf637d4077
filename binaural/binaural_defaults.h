// The binaural settings that the conversion task and the stream fill the same
// way, kept in one place so that both owners render a programme alike: the
// compiled-HRTF runtime's distance profile and room record, and the mode and
// filterbank of the personalized-headphone runtime.
#pragma once

#include <cstdint>

namespace kyr::binaural {

// Source distance of the compiled-HRTF renderer.  The values are the
// renderer's profile numbers.
enum class Profile : int32_t { near = 0, mid = 1, far = 2 };

// The room handed unchanged to ekyr_kyrhrtf_configure_room.  The axes are
// x, y, z; the walls of axis k lie at 0 and room_size_m[k], and the
// reflections come two per axis, the wall at 0 first.
struct RoomConstants {
    double room_size_m[3] = {18.0, 18.0, 14.0};
    double listener_m[3] = {9.0, 9.0, 7.0};  // the room's centre
    double wall_reflection[6] = {0.62, 0.6, 0.58, 0.61, 0.52, 0.56};
    double speed_of_sound = 343.3;  // metres per second
    uint32_t late_delay_samples[4] = {1427, 1783, 1973, 2099};
    // 10^(-3 d / (0.85 * 48000)) for each line's delay d: every line decays
    // by 60 dB in 0.85 s.
    double late_feedback[4] = {0.7853685923259284, 0.7394299865898056, 0.7160221718631921, 0.7009092068085467};
    double late_damping = 0.32;
    double late_level = 0.22;
    uint32_t allpass_delay_samples[2] = {113, 331};
    double allpass_gain[2] = {0.63, 0.51};
    uint32_t early_enabled = 0;  // image sources
    uint32_t late_enabled = 0;   // late reverberation
};

// The room record of an owner whose room setting is `room_option`: the fixed
// values above, early reflections and late reverberation both on when the
// option is non-zero, both off otherwise.
RoomConstants room_constants(uint32_t room_option);

// The owners' binaural mode setting as a compiled-HRTF profile: 1 near,
// 2 far, anything else mid.
Profile profile_for_mode(uint32_t binaural_mode);

// The same setting as the personalized-headphone distance mode: 1 near and
// 2 far pass through, anything else becomes 3 (mid).
int32_t rosella_mode_for(uint32_t binaural_mode);

// The personalized-headphone filterbank kind of the owners' setting: 2 (the
// captured bank) when asked for, else 1 (the public bank).
uint32_t rosella_filterbank_for(uint32_t filterbank_setting);

}  // namespace kyr::binaural
