// How a source update of the compiled-HRTF renderer becomes rendering paths:
// the real spherical harmonics that evaluate the HRTF field in a direction,
// the direct path, the six first-order image sources of a shoebox room, and
// the low-passed LFE path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "binaural/kyrhrtf_types.h"

namespace ekyr::sofa_binaural {

// The compiled HRTF field: spherical-harmonic coefficients per ear and band
// ([term][ear][band]), delay coefficients in samples ([term][ear]), a
// {low, high} delay bound pair per ear, the band centres and the radius the
// field was measured at.
struct FieldData {
    std::vector<Complex> coefficients = std::vector<Complex>(kTerms * kEars * kHybridBands);
    double delay_coefficients[kTerms][kEars] = {};
    double delay_bounds[kEars][2] = {};
    double band_hz[kHybridBands] = {};
    double radius_m = 1.0;
    int32_t max_delay_slots = 0;
};

struct RoomData {
    double size_m[3] = {0.0, 0.0, 0.0};
    double listener_m[3] = {0.0, 0.0, 0.0};
    double wall_reflection[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    uint32_t late_delay_samples[4] = {0, 0, 0, 0};
    double late_feedback[4] = {0.0, 0.0, 0.0, 0.0};
    double speed_of_sound = 343.3;
    double late_damping = 0.32;
    double late_level = 0.22;
    uint32_t allpass_delay_samples[2] = {0, 0};
    double allpass_gain[2] = {0.0, 0.0};
    bool early_enabled = true;
    bool late_enabled = true;
};

// The 36 real spherical harmonics of degrees 0..5 in ACN order (index
// l*l + l + m), orthonormal on the sphere, with the Condon-Shortley phase;
// `azimuth` counter-clockwise from +y towards -x, `mu` the sine of the
// elevation (clamped to -1..1).
void real_spherical_harmonics(double azimuth, double mu, double out[kTerms]);

inline constexpr size_t kMaxPathsPerSource = 7;  // direct path and six image sources

// One path to make: a unit direction, an extra delay in samples, a gain.
struct PathRequest {
    double direction[3] = {0.0, 1.0, 0.0};
    double extra_delay = 0.0;
    double gain = 0.0;
};

// make_path for up to kMaxPathsPerSource paths at once (identical results);
// `spectra` is scratch of count x 2 x 77 values.
void make_paths(const FieldData& field, const PathRequest* requests, size_t count, uint32_t ring_rows, Complex* spectra,
                Path* out);

// Evaluates the field in a unit direction and turns the ear delays plus
// `extra_delay` (samples) into whole slots and a per-band phase; every
// coefficient is scaled by `gain`.  Each ear's total delay is kept within
// 0 .. 64 * (ring_rows - 1) samples so that the slot delay always addresses a
// row of the source ring.  `spectrum` is scratch of 2 x 77 values.
void make_path(const FieldData& field, const double direction[3], double extra_delay, double gain, uint32_t ring_rows,
               Complex* spectrum, Path& out);

// The source's path set: one low-passed path for an LFE source; otherwise
// the direct path, followed by the six image sources (x at 0, x at size, y at
// 0, y at size, z at 0, z at size) when early reflections are on.
void build_paths(const FieldData& field, const RoomData& room, const double position[3], uint32_t profile, double gain,
                 bool lfe, uint32_t ring_rows, Complex* spectrum, std::vector<Path>& out);

// The late-reverb send of a source: 0 for LFE, inactive sources or with the
// late reverberation off.
double late_send_target(const RoomData& room, const double position[3], uint32_t profile, double gain, bool lfe,
                        bool active);

}  // namespace ekyr::sofa_binaural
