// Direction and distance model of the Rosella runtime: a position and a
// distance mode become a source's two direct filters (one complex gain per
// ear and hybrid band) and its real send into the shared room.
//
// Positions arrive in the room convention (x -1 left .. +1 right, y +1
// front .. -1 back, z 0 ear level .. +1 top; z down to -1 accepted); the
// model works in (front, left, up) = (y, -x, z).
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "binaural/rosella_tables.h"

namespace kyr::hrtf::rosella {

inline constexpr int kHybridBands = 77;
inline constexpr int kDirectionTerms = 36;
inline constexpr size_t kFieldValues = 2u * kHybridBands * kDirectionTerms;  // 5544

using Complex = std::complex<double>;

struct DirectSend {
    std::array<Complex, 2 * kHybridBands> h{};  // ear 0 left, then ear 1 right
    double room_send = 0.0;
    double scaled_distance = 0.0;     // length_scale x distance (metres)
    double distance = 0.0;            // of the scaled position, model units
    double effective_distance = 0.0;  // max(min_distance, distance)
    double delay = 0.0;               // interaural delay, samples
    int32_t farther_ear = -1;         // 0 left, 1 right, -1 neither
};

struct EarGeometry {
    std::array<double, kDirectionTerms> left_basis{};
    std::array<double, kDirectionTerms> right_basis{};
    double left_path = 0.0;
    double right_path = 0.0;
};

// The 36 direction terms (orders 0 to 5) of the unit vector (a, b, c) =
// (front, left, up).
void direction_basis(double a, double b, double c, double out[kDirectionTerms]);

// Unpacks one packed field (20 groups x 288 values: term k of band 4 g +
// lane at 288 g + 8 k + lane, imaginary part 4 further) into 77 bands x 36
// terms of complex values, band-major, as 5544 doubles.  Indices beyond the
// packed list read 0.
void logical_field(std::span<const float> packed, std::vector<double>& out);

// Ear bases and path lengths of a unit direction at `distance`, the ears
// offset by head_radius x offset_factor / distance along the left axis.
EarGeometry ear_geometry(const RosellaTables& tables, const RosellaDistanceProfile& profile,
                         const std::array<double, 3>& direction, double distance, double offset_factor,
                         double path_factor);

// The fixed record of the LFE source: equal real gains on both ears in the
// first 16 bands, no room send.  Built once per process.
const DirectSend& special_lfe_direct();

// The record of an object at `position` in distance mode `mode` (1..3; 0 is
// a valid profile too).  `left_field` / `right_field` are logical fields.
DirectSend direct_and_room_send(const RosellaTables& tables, const std::vector<double>& left_field,
                                const std::vector<double>& right_field, const std::array<double, 3>& position,
                                int mode);

// The 15-bit requantisation of a room position: returns (f, l, u).
std::array<double, 3> requantise(const std::array<double, 3>& position);

}  // namespace kyr::hrtf::rosella
