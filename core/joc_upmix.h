// Upmix of the object renderer: the band maps from QMF bands to parameter
// bands, the interpolation of the upmix coefficients over a frame's 24
// slots, and the forming of one object's QMF signal from the core channels.
#pragma once

#include <cstdint>

#include "core/renderer_signal.h"

namespace ekyr {

namespace tables {
extern const uint8_t kPbMap1[64];
extern const uint8_t kPbMap3[64];
extern const uint8_t kPbMap5[64];
extern const uint8_t kPbMap7[64];
extern const uint8_t kPbMap9[64];
extern const uint8_t kPbMap12[64];
extern const uint8_t kPbMap15[64];
extern const uint8_t kPbMap23[64];
}  // namespace tables

// The band map of 1, 3, 5, 7, 9, 12, 15 or 23 parameter bands; null for
// any other count.
const uint8_t* parameter_band_map(int bands) noexcept;

// The coefficient of each of the 24 slots from the previous coefficient p
// and the data points m0 and m1 (m1 is ignored with one data point).
// `offset_ts` (two entries) is read only with slope_idx 1.
void interpolate_coefficients(double p, double m0, double m1, unsigned n_dpoints, unsigned slope_idx,
                              const uint8_t* offset_ts, double* v) noexcept;

// Parameters of one object in one frame.
struct UpmixObject {
    unsigned num_bands;  // a count that parameter_band_map accepts
    unsigned n_dpoints;  // 1 or 2
    unsigned slope_idx;  // 0 or 1
    uint8_t offset_ts[2];
    const double* matrix;  // [data point][core channel 0..6][parameter band 0..22]
};

// U(b, s) = sum over the core channels of v_c,b(s) X_c(b, s).  `previous`
// (7 x 64, [channel][QMF band]) gives p; null starts every coefficient at
// m0.  The coefficient of the last slot is written to `next` (may equal
// `previous`).
void upmix_object(const CoreQmf& core, unsigned core_channels, const UpmixObject& object, const double* previous,
                  double* next, QmfFrame& out) noexcept;

// U(b, s) = sum over the core channels of held[c][b] X_c(b, s).
void upmix_held(const CoreQmf& core, unsigned core_channels, const double* held, QmfFrame& out) noexcept;

}  // namespace ekyr
