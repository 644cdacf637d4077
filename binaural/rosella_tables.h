// The coefficient tables of a personalized headphone model under the names
// the runtime uses.  The loader keeps its fields in the order of the
// coefficient sequence (a_grid_8, field_0, hybrid_group_flags, ...); this
// view gives each the meaning it has in the room and direction models, and
// the checks that keep model data from crashing or poisoning the rendering.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/status.h"
#include "hrtf/rosella_model.h"

namespace kyr::hrtf::rosella {

// Spans point into the model they were taken from, which must outlive the
// view.  Per-band values of band j sit in group j / 4 at lane j % 4.
struct RosellaTables {
    int32_t sample_rate = 0;
    // Room (table A).
    int32_t room_bands = 0;                    // qmf_channels
    float room_mode = 0.0f;                    // a_mode_value; >= 0.5 is the alternate mode
    std::span<const int32_t> allpass_lengths;  // a_pair_words, slots
    std::span<const float> allpass_gains;      // a_pair_values
    std::array<int32_t, 4> fdn_delays{};       // a_length_words, slots
    int32_t fdn_tap_delay = 0;                 // a_word_1049, slots
    std::span<const float> fdn_matrix;         // a_values_16, F[m][r] = 4 m + r
    std::span<const float> fdn_gains;          // a_grid_8, 32 per group: re 8 r + lane, im + 4
    std::span<const float> fdn_tap_gains;      // a_grid_4, 16 per group: 4 r + lane
    std::span<const int32_t> tap_delays;       // a_item_words, slots
    std::span<const float> tap_gains;          // a_item_grids, 160 per tap: 8 g + lane, im + 4
    std::span<const float> tap_matrices;       // a_item_values, 16 per tap
    std::span<const float> room_output_mix;    // a_grid_16, 64 per group: 16 r + 4 k + lane
    // Direction and distance (table B).
    std::span<const float> left_direction_field;   // field_0
    std::span<const float> right_direction_field;  // field_1
    std::span<const float> left_path_terms;        // ear_terms_0
    std::span<const float> right_path_terms;       // ear_terms_1
    std::span<const int32_t> phase_codes;          // hybrid_group_flags
    std::span<const float> phase_steps;            // hybrid_values
    std::span<const float> head_geometry;          // b_values_5: J0..J4
    float room_send_scale = 0.0f;                  // b_scalar_0
    float room_send_weight = 0.0f;                 // b_scalar_1
    int32_t cube_to_sphere = 0;                    // b_word_0
    const std::array<RosellaDistanceProfile, 4>* distance_profiles = nullptr;

    const RosellaDistanceProfile& profile(int mode) const { return (*distance_profiles)[static_cast<size_t>(mode)]; }
    // J0..J4; 0 beyond the list.
    double head(int index) const {
        return static_cast<size_t>(index) < head_geometry.size() ? head_geometry[static_cast<size_t>(index)] : 0.0;
    }
};

RosellaTables tables_of(const RosellaModel& model);

// Bands of the room: min(room_bands, 64), 0 for a negative count.
int room_band_count(const RosellaTables& tables);

// The alternate room mode (a mode value of 0.5 or more, or not a number),
// which the runtime does not render and whose room tables it never reads.
inline bool alternate_room_mode(const RosellaTables& tables) {
    return !(tables.room_mode < 0.5f);
}

// {code, "render", message}: every failure of the runtime is made here.
Status render_fail(kyr_error code, std::string message);

// Refuses (19) direction data the direction and distance model cannot use
// in the profiles of `modes`: non-finite values, too few path terms, head
// values or phase steps, a box that does not hold the origin, a minimum
// distance that is not positive, a negative room send weight.
Status check_direction_tables(const RosellaTables& tables, std::span<const int> modes);

// Refuses (19) room tables that would crash the room model or read outside
// its arrays: no FDN line longer than 0 slots, a negative FDN delay, taps
// reaching outside the FDN buffer, fewer or shorter allpass lengths than
// gains, per-band tables shorter than the bands they serve, non-finite
// values; and a room that may grow without end: an allpass gain beyond 1
// in magnitude, or a band whose line gains times feedback matrix have a
// largest singular value above 1.  Skipped by the caller for the alternate
// room mode.
Status check_room_tables(const RosellaTables& tables);

}  // namespace kyr::hrtf::rosella
