/*
 * Maps QMF bands to parameter bands through fixed tables, interpolates each upmix coefficient
 * across the 24 QMF slots of a frame, and forwards the per-object and held upmixes to templated
 * kernels. parameter_band_map picks one of eight 64-entry tables by parameter band count.
 * interpolate_coefficients turns a previous value p and one or two data points into the per-slot
 * coefficients v of the U(b, s) sum. upmix_object and upmix_held both instantiate their kernels
 * with the Lanes4 lane type.
 */
#include "core/joc_upmix.h"

#include "core/renderer_kernels.h"

namespace ekyr {

namespace tables {

// Parameter band of each QMF band 0 to 63, one map per parameter band count.
const uint8_t kPbMap1[64] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
// Each table rises from 0 to the band count minus one without ever falling; here QMF bands 0-2
// feed parameter band 0, bands 3-13 band 1, and bands 14-63 band 2.
const uint8_t kPbMap3[64] = {
    0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
};
const uint8_t kPbMap5[64] = {
    0, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
};
const uint8_t kPbMap7[64] = {
    0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
};
const uint8_t kPbMap9[64] = {
    0, 1, 2, 3, 3, 4, 4, 5, 5, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};
const uint8_t kPbMap12[64] = {
    0,  1,  2,  3,  4,  4,  5,  5,  6,  6,  6,  7,  7,  7,  8,  8,  8,  8,  9,  9,  9,  9,
    9,  10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 11, 11, 11, 11, 11, 11, 11, 11, 11,
    11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
};
const uint8_t kPbMap15[64] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  9,  10, 10, 10, 11, 11, 11, 11, 12, 12, 12, 12,
    12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 14, 14, 14, 14, 14, 14, 14, 14, 14,
    14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14,
};
// Parameter band 22, the last, gathers QMF bands 48 to 63, while the first twelve QMF bands each
// keep a parameter band of their own.
const uint8_t kPbMap23[64] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16,
    16, 17, 17, 17, 18, 18, 18, 18, 19, 19, 19, 19, 19, 20, 20, 20, 20, 20, 20, 21, 21, 21,
    21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22,
};

}  // namespace tables

// Only these eight counts have a table; any other count, such as 0, 2 or 24, returns null, so a
// caller must check before indexing the result.
const uint8_t* parameter_band_map(int bands) noexcept {
    switch (bands) {
        case 1: return tables::kPbMap1;
        case 3: return tables::kPbMap3;
        case 5: return tables::kPbMap5;
        case 7: return tables::kPbMap7;
        case 9: return tables::kPbMap9;
        case 12: return tables::kPbMap12;
        case 15: return tables::kPbMap15;
        case 23: return tables::kPbMap23;
        default: return nullptr;
    }
}

// With slope_idx 0 the coefficient ramps through the weight tables; with any other slope_idx it
// steps between values at the slots given by offset_ts.
void interpolate_coefficients(double p, double m0, double m1, unsigned n_dpoints, unsigned slope_idx,
                              const uint8_t* offset_ts, double* v) noexcept {
    const UpmixWeights& w = kUpmixWeights;
    if (slope_idx == 0) {
        if (n_dpoints == 2) {
            // Two data points split the frame at slot 12: slots 0-11 blend p into m0 and slots
            // 12-23 blend m0 into m1, each slot using its own one_minus_t12/t12 pair.
            for (int s = 0; s < 12; ++s) v[s] = w.one_minus_t12[s] * p + w.t12[s] * m0;
            for (int s = 12; s < kQmfSlots; ++s) v[s] = w.one_minus_t12[s] * m0 + w.t12[s] * m1;
        } else {
            for (int s = 0; s < kQmfSlots; ++s) v[s] = w.one_minus_t24[s] * p + w.t24[s] * m0;
        }
        return;
    }
    // Stepped case, e.g. o0 = 5, o1 = 15 with two points: slots 0-4 hold p, 5-14 m0, 15-23 m1.
    // With one point every slot from o0 on holds m0. An o0 of 24 or more keeps p in every slot,
    // and with two points an o1 at or below o0 sends slot o0 onward straight to m1.
    const unsigned o0 = offset_ts[0];
    const unsigned o1 = offset_ts[1];
    for (unsigned s = 0; s < kQmfSlots; ++s) {
        if (s < o0) {
            v[s] = p;
        } else if (n_dpoints != 2 || s < o1) {
            v[s] = m0;
        } else {
            v[s] = m1;
        }
    }
}

// Both wrappers only fix the lane type at Lanes4 and pass every argument through unchanged.
void upmix_object(const CoreQmf& core, unsigned core_channels, const UpmixObject& object, const double* previous,
                  double* next, QmfFrame& out) noexcept {
    upmix_object_lanes<Lanes4>(core, core_channels, object, previous, next, out);
}

void upmix_held(const CoreQmf& core, unsigned core_channels, const double* held, QmfFrame& out) noexcept {
    upmix_held_lanes<Lanes4>(core, core_channels, held, out);
}

}  // namespace ekyr
