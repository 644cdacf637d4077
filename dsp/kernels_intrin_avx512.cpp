// AVX-512 kernels: four complex values (or eight doubles) per 512-bit
// register.  This file alone is compiled with -mavx512f.  It uses no
// standard-library templates or other inline functions with external
// linkage: a copy of such a function compiled here could be the one the
// linker keeps for the whole library and run on a processor without
// AVX-512.
#include "dsp/kernels_intrin_avx512.h"

// GCC 12 reports the deliberately undefined pass-through operand inside the
// AVX-512 permute and shuffle intrinsics as (maybe) uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cmath>

#include "dsp/kernels_scalar.h"

namespace kyr::simd {

namespace {

constexpr std::size_t kQmfBands = 64;
constexpr std::size_t kJoinInputs = 78;
constexpr std::size_t kJoinOutputs = 32;
constexpr std::size_t kHybridBands = 77;
constexpr __mmask8 kRealLanes = 0x55;

// x * w for four complex values, not fused: real parts x.re*w.re -
// x.im*w.im, imaginary parts x.im*w.re + x.re*w.im.
inline __m512d cmul(__m512d x, __m512d w) {
    const __m512d wr = _mm512_movedup_pd(w);
    const __m512d wi = _mm512_permute_pd(w, 0xFF);
    const __m512d xs = _mm512_permute_pd(x, 0x55);
    const __m512d t1 = _mm512_mul_pd(x, wr);
    const __m512d t2 = _mm512_mul_pd(xs, wi);
    return _mm512_mask_sub_pd(_mm512_add_pd(t1, t2), kRealLanes, t1, t2);
}

inline void butterfly(__m512d& top, __m512d& bottom, __m512d w) {
    const __m512d v = cmul(bottom, w);
    bottom = _mm512_sub_pd(top, v);
    top = _mm512_add_pd(top, v);
}

// One complex value in all four lanes.
inline __m512d broadcast_complex(const double* p) {
    return _mm512_castps_pd(_mm512_broadcast_f32x4(_mm_castpd_ps(_mm_loadu_pd(p))));
}

// Stages t and t + 1 in one pass, as in the AVX2 member.
void radix4_pass(double* data, std::size_t n, std::size_t t, const double* twiddles, const std::size_t* offsets) {
    const std::size_t h = std::size_t{1} << t;
    const double* wa = twiddles + 2 * offsets[t];
    const double* wb = twiddles + 2 * offsets[t + 1];
    for (std::size_t block = 0; block < n; block += 4 * h) {
        double* p = data + 2 * block;
        for (std::size_t k = 0; k < h; k += 4) {
            double* p0 = p + 2 * k;
            double* p1 = p0 + 2 * h;
            double* p2 = p1 + 2 * h;
            double* p3 = p2 + 2 * h;
            __m512d x0 = _mm512_loadu_pd(p0);
            __m512d x1 = _mm512_loadu_pd(p1);
            __m512d x2 = _mm512_loadu_pd(p2);
            __m512d x3 = _mm512_loadu_pd(p3);
            const __m512d w = _mm512_loadu_pd(wa + 2 * k);
            butterfly(x0, x1, w);
            butterfly(x2, x3, w);
            butterfly(x0, x2, _mm512_loadu_pd(wb + 2 * k));
            butterfly(x1, x3, _mm512_loadu_pd(wb + 2 * (k + h)));
            _mm512_storeu_pd(p0, x0);
            _mm512_storeu_pd(p1, x1);
            _mm512_storeu_pd(p2, x2);
            _mm512_storeu_pd(p3, x3);
        }
    }
}

void radix2_pass(double* data, std::size_t n, std::size_t t, const double* twiddles, const std::size_t* offsets) {
    const std::size_t h = std::size_t{1} << t;
    const double* w = twiddles + 2 * offsets[t];
    for (std::size_t block = 0; block < n; block += 2 * h) {
        double* top = data + 2 * block;
        double* bottom = top + 2 * h;
        for (std::size_t k = 0; k < h; k += 4) {
            __m512d x0 = _mm512_loadu_pd(top + 2 * k);
            __m512d x1 = _mm512_loadu_pd(bottom + 2 * k);
            butterfly(x0, x1, _mm512_loadu_pd(w + 2 * k));
            _mm512_storeu_pd(top + 2 * k, x0);
            _mm512_storeu_pd(bottom + 2 * k, x1);
        }
    }
}

inline void render_band(double* a, const double* c, const double* p, double gain) {
    a[0] += std::fma(gain, p[0] * c[0], -((p[1] * c[1]) * gain));
    a[1] += std::fma(gain, p[0] * c[1], (p[1] * c[0]) * gain);
}

}  // namespace

void fft_butterflies_avx512(double* data, std::size_t n, const double* twiddles, const std::size_t* stage_offsets) {
    if (n < 8) {
        fft_butterflies_scalar(data, n, twiddles, stage_offsets);
        return;
    }
    std::size_t stages = 0;
    while ((std::size_t{1} << stages) < n) ++stages;
    // Spans 2, 4 and 8 on eight values (two registers) at a time.  The
    // lanes are regrouped so that every butterfly pairs equal lanes:
    // span 2 pairs [x0 x2 x4 x6] with [x1 x3 x5 x7], span 4 pairs
    // [y0 y4 y1 y5] with [y2 y6 y3 y7] (twiddles t0 t0 t1 t1), span 8 pairs
    // [z0 z1 z2 z3] with [z4 z5 z6 z7].
    const __m512d w2 = broadcast_complex(twiddles + 2 * stage_offsets[0]);
    const __m512d t01 = _mm512_castpd256_pd512(_mm256_loadu_pd(twiddles + 2 * stage_offsets[1]));
    const __m512d w4 = _mm512_shuffle_f64x2(t01, t01, _MM_SHUFFLE(1, 1, 0, 0));
    const __m512d w8 = _mm512_loadu_pd(twiddles + 2 * stage_offsets[2]);
    for (std::size_t block = 0; block < n; block += 8) {
        double* p = data + 2 * block;
        const __m512d a = _mm512_loadu_pd(p);
        const __m512d b = _mm512_loadu_pd(p + 8);
        __m512d even = _mm512_shuffle_f64x2(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        __m512d odd = _mm512_shuffle_f64x2(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        butterfly(even, odd, w2);  // even = y0 y2 y4 y6, odd = y1 y3 y5 y7
        __m512d top = _mm512_shuffle_f64x2(even, odd, _MM_SHUFFLE(2, 0, 2, 0));     // y0 y4 y1 y5
        __m512d bottom = _mm512_shuffle_f64x2(even, odd, _MM_SHUFFLE(3, 1, 3, 1));  // y2 y6 y3 y7
        butterfly(top, bottom, w4);  // top = z0 z4 z1 z5, bottom = z2 z6 z3 z7
        __m512d lo = _mm512_shuffle_f64x2(top, bottom, _MM_SHUFFLE(2, 0, 2, 0));  // z0 z1 z2 z3
        __m512d hi = _mm512_shuffle_f64x2(top, bottom, _MM_SHUFFLE(3, 1, 3, 1));  // z4 z5 z6 z7
        butterfly(lo, hi, w8);
        _mm512_storeu_pd(p, lo);
        _mm512_storeu_pd(p + 8, hi);
    }
    std::size_t t = 3;
    for (; t + 1 < stages; t += 2) radix4_pass(data, n, t, twiddles, stage_offsets);
    if (t < stages) radix2_pass(data, n, t, twiddles, stage_offsets);
}

void hybrid_low_join_avx512(const double* in, const double* kernel, double* out, std::size_t rows) {
    for (std::size_t r = 0; r < rows; ++r) {
        const double* x = in + r * kJoinInputs;
        __m512d acc[4];
        for (auto& a : acc) a = _mm512_setzero_pd();
        for (std::size_t i = 0; i < kJoinInputs; ++i) {
            if (x[i] == 0.0) continue;
            const __m512d s = _mm512_set1_pd(x[i]);
            const double* k = kernel + i * kJoinOutputs;
            for (std::size_t c = 0; c < 4; ++c) acc[c] = _mm512_fmadd_pd(s, _mm512_loadu_pd(k + 8 * c), acc[c]);
        }
        double* y = out + r * kJoinOutputs;
        for (std::size_t c = 0; c < 4; ++c) _mm512_storeu_pd(y + 8 * c, acc[c]);
    }
}

void render_hybrid_path_avx512(double* acc, const double* coefficients, const double* in0, const double* in1,
                               double gain) {
    const __m512d g = _mm512_set1_pd(gain);
    for (std::size_t ear = 0; ear < 2; ++ear) {
        const double* in = ear == 0 ? in0 : in1;
        const double* c = coefficients + 2 * kHybridBands * ear;
        double* a = acc + 2 * kHybridBands * ear;
        for (std::size_t b = 0; b + 4 <= kHybridBands; b += 4) {
            const __m512d p = _mm512_loadu_pd(in + 2 * b);
            const __m512d cv = _mm512_loadu_pd(c + 2 * b);
            const __m512d pr = _mm512_movedup_pd(p);
            const __m512d pi = _mm512_permute_pd(p, 0xFF);
            const __m512d cs = _mm512_permute_pd(cv, 0x55);
            const __m512d t1 = _mm512_mul_pd(_mm512_mul_pd(pr, cv), g);  // (pr*cr)g, (pr*ci)g
            const __m512d t2 = _mm512_mul_pd(_mm512_mul_pd(pi, cs), g);  // (pi*ci)g, (pi*cr)g
            const __m512d sum = _mm512_mask_sub_pd(_mm512_add_pd(t1, t2), kRealLanes, t1, t2);
            _mm512_storeu_pd(a + 2 * b, _mm512_add_pd(_mm512_loadu_pd(a + 2 * b), sum));
        }
        const std::size_t last = kHybridBands - 1;
        render_band(a + 2 * last, c + 2 * last, in + 2 * last, gain);
    }
}

void complex_axpy_avx512(double* y, const double* x, double a, std::size_t n) {
    const __m512d s = _mm512_set1_pd(a);
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        _mm512_storeu_pd(y + 2 * k, _mm512_fmadd_pd(s, _mm512_loadu_pd(x + 2 * k), _mm512_loadu_pd(y + 2 * k)));
    }
    for (; k < n; ++k) {
        y[2 * k] = std::fma(a, x[2 * k], y[2 * k]);
        y[2 * k + 1] = std::fma(a, x[2 * k + 1], y[2 * k + 1]);
    }
}

void qmf_analysis_taps_avx512(double* acc, const double* x, const double* w, std::size_t rows) {
    for (std::size_t r = 0; r < rows; ++r) {
        double* a = acc + r * kQmfBands;
        const double* v = x + r * kQmfBands;
        for (std::size_t i = 0; i < kQmfBands; i += 8) {
            _mm512_storeu_pd(a + i,
                             _mm512_fmadd_pd(_mm512_loadu_pd(v + i), _mm512_loadu_pd(w + i), _mm512_loadu_pd(a + i)));
        }
    }
}

void complex_multiply_avx512(double* out, const double* a, const double* b, std::size_t n) {
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        _mm512_storeu_pd(out + 2 * k, cmul(_mm512_loadu_pd(a + 2 * k), _mm512_loadu_pd(b + 2 * k)));
    }
    if (k < n) complex_multiply_scalar(out + 2 * k, a + 2 * k, b + 2 * k, n - k);
}

namespace {

// No qmf_synthesis_basis: the AVX2 member serves that slot.
constexpr KernelTable kAvx512 = {
    fft_butterflies_avx512,  nullptr,
    hybrid_low_join_avx512,  render_hybrid_path_avx512,
    complex_axpy_avx512,     qmf_analysis_taps_avx512,
    complex_multiply_avx512,
};

}  // namespace

const KernelTable& kernels_intrin_avx512() {
    return kAvx512;
}

}  // namespace kyr::simd
