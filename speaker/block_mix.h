// Kernels of the 32-frame block mix shared by the panner and the metadata
// renderer.  A block's input is first made planar in double precision
// (16 planes of 32 frames), each output channel is then accumulated in
// registers over the objects in ascending order, and the channels are
// interleaved into the caller's buffer at the end.  Every lane does exactly
// the arithmetic the per-sample loop would do, so vectorising across the 32
// frames of a block changes no result; fused multiply-adds appear only in
// the kernels named so.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace ekyr::speaker::block_mix {

inline constexpr int kFrames = 32;
inline constexpr int kPlanes = 16;
inline constexpr int kVectors = kFrames / 4;

// One block of 16 planes of 32 doubles.
struct alignas(32) PlanarBlock {
    double plane[kPlanes][kFrames];
};

// One output channel's 32 frames in registers.
struct Accumulator {
    __m256d v[kVectors];
};

// k / 32 for k = 0..31.
struct alignas(32) RampFractions {
    double f[kFrames];
    constexpr RampFractions() : f() {
        for (int k = 0; k < kFrames; ++k) f[k] = k / 32.0;
    }
};
inline constexpr RampFractions kRampFractions{};

// The planes of one block of 32 frames of 16 interleaved floats.
inline void load_planar(const float* pcm, PlanarBlock& in) {
    // 8 x 8 float transposes: frames 8q..8q+7 by channels 8h..8h+7.
    for (int q = 0; q < kFrames / 8; ++q) {
        for (int h = 0; h < 2; ++h) {
            __m256 r[8];
            for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(pcm + (8 * q + i) * kPlanes + 8 * h);
            const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
            const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
            const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
            const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
            const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
            const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
            const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
            const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
            const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
            const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
            const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
            const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
            const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
            const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
            const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
            const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
            // Column c of the 8 x 8 tile: channel 8h + c of frames 8q..8q+7.
            const __m256 col[8] = {
                _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
                _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
                _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
                _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31),
            };
            for (int c = 0; c < 8; ++c) {
                double* dst = in.plane[8 * h + c] + 8 * q;
                _mm256_store_pd(dst, _mm256_cvtps_pd(_mm256_castps256_ps128(col[c])));
                _mm256_store_pd(dst + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(col[c], 1)));
            }
        }
    }
}

inline void clear(Accumulator& acc) {
    for (__m256d& v : acc.v) v = _mm256_setzero_pd();
}

inline void load(Accumulator& acc, const double* src) {
    for (int i = 0; i < kVectors; ++i) acc.v[i] = _mm256_load_pd(src + 4 * i);
}

inline void store(const Accumulator& acc, double* dst) {
    for (int i = 0; i < kVectors; ++i) _mm256_store_pd(dst + 4 * i, acc.v[i]);
}

// acc += in x g (product rounded, then sum rounded).
inline void add_steady(Accumulator& acc, const double* in, double g) {
    const __m256d gv = _mm256_set1_pd(g);
    for (int i = 0; i < kVectors; ++i) {
        acc.v[i] = _mm256_add_pd(acc.v[i], _mm256_mul_pd(_mm256_load_pd(in + 4 * i), gv));
    }
}

// acc += in x (current + step x k / 32), each step rounded.
inline void add_ramp(Accumulator& acc, const double* in, double current, double step) {
    const __m256d cv = _mm256_set1_pd(current);
    const __m256d sv = _mm256_set1_pd(step);
    for (int i = 0; i < kVectors; ++i) {
        const __m256d g = _mm256_add_pd(cv, _mm256_mul_pd(sv, _mm256_load_pd(kRampFractions.f + 4 * i)));
        acc.v[i] = _mm256_add_pd(acc.v[i], _mm256_mul_pd(_mm256_load_pd(in + 4 * i), g));
    }
}

// acc = fma(g, in, acc).
inline void fma_steady(Accumulator& acc, const double* in, double g) {
    const __m256d gv = _mm256_set1_pd(g);
    for (int i = 0; i < kVectors; ++i) acc.v[i] = _mm256_fmadd_pd(gv, _mm256_load_pd(in + 4 * i), acc.v[i]);
}

// acc = fma(current + k / 32 x step, in, acc), the gain rounded before the
// fused step.
inline void fma_ramp(Accumulator& acc, const double* in, double current, double step) {
    const __m256d cv = _mm256_set1_pd(current);
    const __m256d sv = _mm256_set1_pd(step);
    for (int i = 0; i < kVectors; ++i) {
        const __m256d g = _mm256_add_pd(cv, _mm256_mul_pd(_mm256_load_pd(kRampFractions.f + 4 * i), sv));
        acc.v[i] = _mm256_fmadd_pd(g, _mm256_load_pd(in + 4 * i), acc.v[i]);
    }
}

// Interleaves `channels` (even, at most 16) planar channels of 32 frames into
// out[frame * channels + channel].
inline void store_interleaved(const double (*planar)[kFrames], int channels, double* out) {
    for (int c = 0; c + 1 < channels; c += 2) {
        for (int n = 0; n < kFrames; n += 4) {
            const __m256d a = _mm256_load_pd(planar[c] + n);
            const __m256d b = _mm256_load_pd(planar[c + 1] + n);
            const __m256d lo = _mm256_unpacklo_pd(a, b);  // a0 b0 a2 b2
            const __m256d hi = _mm256_unpackhi_pd(a, b);  // a1 b1 a3 b3
            _mm_storeu_pd(out + (n + 0) * channels + c, _mm256_castpd256_pd128(lo));
            _mm_storeu_pd(out + (n + 1) * channels + c, _mm256_castpd256_pd128(hi));
            _mm_storeu_pd(out + (n + 2) * channels + c, _mm256_extractf128_pd(lo, 1));
            _mm_storeu_pd(out + (n + 3) * channels + c, _mm256_extractf128_pd(hi, 1));
        }
    }
    if ((channels & 1) != 0) {
        const int c = channels - 1;
        for (int n = 0; n < kFrames; ++n) out[n * channels + c] = planar[c][n];
    }
}

}  // namespace ekyr::speaker::block_mix
