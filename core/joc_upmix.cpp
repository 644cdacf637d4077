#include "core/joc_upmix.h"

#include <cstring>

#include "core/renderer_simd.h"

namespace ekyr {

namespace tables {

// Parameter band of each QMF band 0 to 63, one map per parameter band count.
const uint8_t kPbMap1[64] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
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
const uint8_t kPbMap23[64] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16,
    16, 17, 17, 17, 18, 18, 18, 18, 19, 19, 19, 19, 19, 20, 20, 20, 20, 20, 20, 21, 21, 21,
    21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22,
};

}  // namespace tables

using simd4::load;
using simd4::splat;
using simd4::store;
using simd4::v4d;

namespace {

// Interpolation weights of the smooth forms: t = (s + 1) / 24 over the whole
// frame, and t = (s + 1) / 12, then (s - 11) / 12, over its two halves.
struct alignas(32) Weights {
    double t24[kQmfSlots];
    double one_minus_t24[kQmfSlots];
    double t12[kQmfSlots];
    double one_minus_t12[kQmfSlots];
};

constexpr Weights make_weights() {
    Weights w{};
    for (int s = 0; s < kQmfSlots; ++s) {
        w.t24[s] = (s + 1) / 24.0;
        w.one_minus_t24[s] = 1.0 - w.t24[s];
        w.t12[s] = s < 12 ? (s + 1) / 12.0 : (s - 11) / 12.0;
        w.one_minus_t12[s] = 1.0 - w.t12[s];
    }
    return w;
}

constexpr Weights kWeights = make_weights();
constexpr int kCoreChannelsMax = 7;

}  // namespace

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

void interpolate_coefficients(double p, double m0, double m1, unsigned n_dpoints, unsigned slope_idx,
                              const uint8_t* offset_ts, double* v) noexcept {
    const Weights& w = kWeights;
    if (slope_idx == 0) {
        if (n_dpoints == 2) {
            for (int s = 0; s < 12; ++s) v[s] = w.one_minus_t12[s] * p + w.t12[s] * m0;
            for (int s = 12; s < kQmfSlots; ++s) v[s] = w.one_minus_t12[s] * m0 + w.t12[s] * m1;
        } else {
            for (int s = 0; s < kQmfSlots; ++s) v[s] = w.one_minus_t24[s] * p + w.t24[s] * m0;
        }
        return;
    }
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

void upmix_object(const CoreQmf& core, unsigned core_channels, const UpmixObject& object, const double* previous,
                  double* next, QmfFrame& out) noexcept {
    const uint8_t* map = parameter_band_map(static_cast<int>(object.num_bands));
    if (map == nullptr) map = tables::kPbMap1;
    const bool two = object.n_dpoints == 2;
    const bool steps = object.slope_idx != 0;
    const Weights& w = kWeights;
    // Smooth forms: v(s) = a(s) x0 + b(s) x1 with (x0, x1) = (p, m0), and
    // for two data points (m0, m1) over the second half of the frame.
    const double* a = two ? w.one_minus_t12 : w.one_minus_t24;
    const double* bw = two ? w.t12 : w.t24;
    // The coefficients of every slot, per channel.  Neighbouring QMF bands
    // of one parameter band usually have the same x0 and x1 (the previous
    // coefficients are those of the parameter band too), and then the same
    // coefficients: they are made again only when x0 or x1 change.
    alignas(32) double v[kCoreChannelsMax][kQmfSlots];
    double x0[2][kCoreChannelsMax];
    double x1[2][kCoreChannelsMax];
    double made_x0[2][kCoreChannelsMax];
    double made_x1[2][kCoreChannelsMax];
    bool made = false;
    const size_t x_bytes = sizeof(double) * core_channels;
    for (int b = 0; b < kQmfBands; ++b) {
        const int pb = map[b];
        for (unsigned c = 0; c < core_channels; ++c) {
            const double m0 = object.matrix[c * 23 + pb];
            const double m1 = two ? object.matrix[7 * 23 + c * 23 + pb] : m0;
            const double p = previous != nullptr ? previous[c * kQmfBands + b] : m0;
            if (steps) {
                interpolate_coefficients(p, m0, m1, object.n_dpoints, object.slope_idx, object.offset_ts, v[c]);
                next[c * kQmfBands + b] = v[c][kQmfSlots - 1];
                continue;
            }
            x0[0][c] = p;
            x1[0][c] = m0;
            x0[1][c] = two ? m0 : p;
            x1[1][c] = two ? m1 : m0;
            // The last slot's coefficient, as its lane below computes it.
            next[c * kQmfBands + b] = a[kQmfSlots - 1] * x0[1][c] + bw[kQmfSlots - 1] * x1[1][c];
        }
        if (!steps) {
            // Compared bit for bit: equal inputs give equal coefficients.
            const bool same =
                made && std::memcmp(x0[0], made_x0[0], x_bytes) == 0 && std::memcmp(x0[1], made_x0[1], x_bytes) == 0 &&
                std::memcmp(x1[0], made_x1[0], x_bytes) == 0 && std::memcmp(x1[1], made_x1[1], x_bytes) == 0;
            if (!same) {
                for (unsigned c = 0; c < core_channels; ++c) {
                    for (int half = 0; half < 2; ++half) {
                        const v4d p0 = splat(x0[half][c]), p1 = splat(x1[half][c]);
                        for (int l = 0; l < 3; ++l) {
                            const int s = 12 * half + 4 * l;
                            store(v[c] + s, load(a + s) * p0 + load(bw + s) * p1);
                        }
                    }
                }
                std::memcpy(made_x0, x0, sizeof x0);
                std::memcpy(made_x1, x1, sizeof x1);
                made = true;
            }
        }
        // Two halves of 12 slots; each keeps six independent sums over the
        // channels in registers.
        for (int half = 0; half < 2; ++half) {
            v4d ur[3] = {};
            v4d ui[3] = {};
            for (unsigned c = 0; c < core_channels; ++c) {
                const double* xr = core.re(static_cast<int>(c), b) + 12 * half;
                const double* xi = core.im(static_cast<int>(c), b) + 12 * half;
                for (int l = 0; l < 3; ++l) {
                    const v4d vl = load(v[c] + 12 * half + 4 * l);
                    ur[l] += vl * load(xr + 4 * l);
                    ui[l] += vl * load(xi + 4 * l);
                }
            }
            for (int l = 0; l < 3; ++l) {
                store(out.re + b * kQmfSlots + 12 * half + 4 * l, ur[l]);
                store(out.im + b * kQmfSlots + 12 * half + 4 * l, ui[l]);
            }
        }
    }
}

void upmix_held(const CoreQmf& core, unsigned core_channels, const double* held, QmfFrame& out) noexcept {
    constexpr int kChunks = kQmfSlots / 4;
    for (int b = 0; b < kQmfBands; ++b) {
        v4d ur[kChunks] = {};
        v4d ui[kChunks] = {};
        for (unsigned c = 0; c < core_channels; ++c) {
            const v4d h = splat(held[c * kQmfBands + b]);
            const double* xr = core.re(static_cast<int>(c), b);
            const double* xi = core.im(static_cast<int>(c), b);
#pragma GCC unroll 6
            for (int l = 0; l < kChunks; ++l) {
                ur[l] += h * load(xr + 4 * l);
                ui[l] += h * load(xi + 4 * l);
            }
        }
#pragma GCC unroll 6
        for (int l = 0; l < kChunks; ++l) {
            store(out.re + b * kQmfSlots + 4 * l, ur[l]);
            store(out.im + b * kQmfSlots + 4 * l, ui[l]);
        }
    }
}

}  // namespace ekyr
