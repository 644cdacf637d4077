// AVX2 kernels: two complex values (or four doubles) per 256-bit register.
#include "dsp/kernels_intrin_avx2.h"

#include <immintrin.h>

#include <cmath>

#include "dsp/kernels_scalar.h"

namespace kyr::simd {

namespace {

// Row widths in doubles: an analysis row has 64 taps; a synthesis input row has 128 values and its
// output row has 256 (64 bands of 4 doubles); the join maps 78 inputs to 32 outputs; the hybrid
// path has 77 complex bands per ear.
constexpr std::size_t kQmfBands = 64;
constexpr std::size_t kQmfRow = 128;
constexpr std::size_t kSynthesisRow = 256;
constexpr std::size_t kJoinInputs = 78;
constexpr std::size_t kJoinOutputs = 32;
constexpr std::size_t kHybridBands = 77;

// x * w for two complex values, not fused: the real parts x.re*w.re -
// x.im*w.im, the imaginary parts x.im*w.re + x.re*w.im, each product
// rounded before the add.
inline __m256d cmul(__m256d x, __m256d w) {
    // Lane trace for w = [wr0, wi0, wr1, wi1]: wr is [wr0, wr0, wr1, wr1] and wi, which takes the
    // odd element of each pair, is [wi0, wi0, wi1, wi1]; xs swaps each pair to [im, re]. The
    // add-subtract then subtracts in the even (real) lanes and adds in the odd (imaginary) lanes.
    const __m256d wr = _mm256_movedup_pd(w);
    const __m256d wi = _mm256_permute_pd(w, 0xF);
    const __m256d xs = _mm256_permute_pd(x, 0x5);
    return _mm256_addsub_pd(_mm256_mul_pd(x, wr), _mm256_mul_pd(xs, wi));
}

// top, bottom <- top + bottom*w, top - bottom*w.
inline void butterfly(__m256d& top, __m256d& bottom, __m256d w) {
    // The product is formed once, so both outputs use the old top even though bottom is written
    // first.
    const __m256d v = cmul(bottom, w);
    bottom = _mm256_sub_pd(top, v);
    top = _mm256_add_pd(top, v);
}

// Spans 2 and 4 on four values a = [x0, x1], b = [x2, x3]; w2 holds the
// span-2 twiddle twice, w4 the two span-4 twiddles.
inline void spans_2_4(__m256d& a, __m256d& b, __m256d w2, __m256d w4) {
    __m256d even = _mm256_permute2f128_pd(a, b, 0x20);  // x0, x2
    __m256d odd = _mm256_permute2f128_pd(a, b, 0x31);   // x1, x3
    butterfly(even, odd, w2);                           // even = y0, y2; odd = y1, y3
    a = _mm256_permute2f128_pd(even, odd, 0x20);        // y0, y1
    b = _mm256_permute2f128_pd(even, odd, 0x31);        // y2, y3
    // Span 4: y0 pairs with y2 by the first span-4 twiddle, and y1 pairs with y3 by the second.
    butterfly(a, b, w4);
}

// Stages t and t + 1 in one pass (four quarters of each block of 4h
// values); the arithmetic is that of two radix-2 stages.
void radix4_pass(double* data, std::size_t n, std::size_t t, const double* twiddles, const std::size_t* offsets) {
    // Stage t has span 2h. Each register holds two complex values, so k steps by 2 and needs h >=
    // 2; the caller starts at t = 3 (h = 8). p0..p3 are the four quarters, h values apart, of one
    // block of 4h.
    const std::size_t h = std::size_t{1} << t;
    const double* wa = twiddles + 2 * offsets[t];
    const double* wb = twiddles + 2 * offsets[t + 1];
    for (std::size_t block = 0; block < n; block += 4 * h) {
        double* p = data + 2 * block;
        for (std::size_t k = 0; k < h; k += 2) {
            double* p0 = p + 2 * k;
            double* p1 = p0 + 2 * h;
            double* p2 = p1 + 2 * h;
            double* p3 = p2 + 2 * h;
            __m256d x0 = _mm256_loadu_pd(p0);
            __m256d x1 = _mm256_loadu_pd(p1);
            __m256d x2 = _mm256_loadu_pd(p2);
            __m256d x3 = _mm256_loadu_pd(p3);
            // Both stage-t butterflies take the k-th twiddle of that stage. Stage t + 1 pairs
            // quarters 0 and 2 by its twiddle k, and quarters 1 and 3 by its twiddle k + h.
            const __m256d w = _mm256_loadu_pd(wa + 2 * k);
            butterfly(x0, x1, w);
            butterfly(x2, x3, w);
            butterfly(x0, x2, _mm256_loadu_pd(wb + 2 * k));
            butterfly(x1, x3, _mm256_loadu_pd(wb + 2 * (k + h)));
            _mm256_storeu_pd(p0, x0);
            _mm256_storeu_pd(p1, x1);
            _mm256_storeu_pd(p2, x2);
            _mm256_storeu_pd(p3, x3);
        }
    }
}

// A single stage t, used when an odd number of stages is left after the radix-4 passes.
void radix2_pass(double* data, std::size_t n, std::size_t t, const double* twiddles, const std::size_t* offsets) {
    const std::size_t h = std::size_t{1} << t;
    const double* w = twiddles + 2 * offsets[t];
    for (std::size_t block = 0; block < n; block += 2 * h) {
        double* top = data + 2 * block;
        double* bottom = top + 2 * h;
        for (std::size_t k = 0; k < h; k += 2) {
            __m256d x0 = _mm256_loadu_pd(top + 2 * k);
            __m256d x1 = _mm256_loadu_pd(bottom + 2 * k);
            butterfly(x0, x1, _mm256_loadu_pd(w + 2 * k));
            _mm256_storeu_pd(top + 2 * k, x0);
            _mm256_storeu_pd(bottom + 2 * k, x1);
        }
    }
}

// One fused fma-rounded band of render_hybrid_path, as the portable member.
inline void render_band(double* a, const double* c, const double* p, double gain) {
    // p and c are (re, im) pairs: gain times the first product enters the fma unrounded, while the
    // second product is scaled and rounded before it.
    a[0] += std::fma(gain, p[0] * c[0], -((p[1] * c[1]) * gain));
    a[1] += std::fma(gain, p[0] * c[1], (p[1] * c[0]) * gain);
}

}  // namespace

// Expects data already in bit-reversed order, as FftPlan::apply leaves it, with n a power of two
// and twiddles laid out as FftPlan builds them.
void fft_butterflies_avx2(double* data, std::size_t n, const double* twiddles, const std::size_t* stage_offsets) {
    if (n < 4) {
        fft_butterflies_scalar(data, n, twiddles, stage_offsets);
        return;
    }
    // log2 n for a power of two, e.g. 6 for n = 64.
    std::size_t stages = 0;
    while ((std::size_t{1} << stages) < n) ++stages;
    // Span 2 has a single twiddle, broadcast into both lanes; the two span-4 twiddles fill one
    // register as loaded.
    const __m256d w2 = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(twiddles + 2 * stage_offsets[0]));
    const __m256d w4 = _mm256_loadu_pd(twiddles + 2 * stage_offsets[1]);
    if (n == 4) {
        __m256d a = _mm256_loadu_pd(data);
        __m256d b = _mm256_loadu_pd(data + 4);
        spans_2_4(a, b, w2, w4);
        _mm256_storeu_pd(data, a);
        _mm256_storeu_pd(data + 4, b);
        return;
    }
    // Spans 2, 4 and 8 on eight values at a time, in registers.
    const __m256d w8a = _mm256_loadu_pd(twiddles + 2 * stage_offsets[2]);
    // Twiddles 2 and 3 of span 8, for the second register of each half.
    const __m256d w8b = _mm256_loadu_pd(twiddles + 2 * stage_offsets[2] + 4);
    // In each block of 8 values, y0..y3 hold values 0-1, 2-3, 4-5 and 6-7. Span 8 pairs value k
    // with k + 4: y0 with y2 by twiddles 0 and 1, and y1 with y3 by twiddles 2 and 3.
    for (std::size_t block = 0; block < n; block += 8) {
        double* p = data + 2 * block;
        __m256d y0 = _mm256_loadu_pd(p);
        __m256d y1 = _mm256_loadu_pd(p + 4);
        __m256d y2 = _mm256_loadu_pd(p + 8);
        __m256d y3 = _mm256_loadu_pd(p + 12);
        spans_2_4(y0, y1, w2, w4);
        spans_2_4(y2, y3, w2, w4);
        butterfly(y0, y2, w8a);
        butterfly(y1, y3, w8b);
        _mm256_storeu_pd(p, y0);
        _mm256_storeu_pd(p + 4, y1);
        _mm256_storeu_pd(p + 8, y2);
        _mm256_storeu_pd(p + 12, y3);
    }
    // The stages from span 16 run two at a time, plus one radix-2 pass if one is left: n = 64 has
    // 6 stages, so the radix-4 pass covers stages 3 and 4 and the radix-2 pass stage 5; n = 16
    // runs only the radix-2 pass, and n = 8 runs neither.
    std::size_t t = 3;
    for (; t + 1 < stages; t += 2) radix4_pass(data, n, t, twiddles, stage_offsets);
    if (t < stages) radix2_pass(data, n, t, twiddles, stage_offsets);
}

// Output element 4j + l of a row is the sum over k of in[k] * basis[(j*128 + k)*4 + l], for j in
// 0..63 and l in 0..3, which gives 256 outputs per 128 inputs.
void qmf_synthesis_basis_avx2(const double* in, const double* basis, double* out, std::size_t rows) {
    std::size_t r = 0;
    // Four rows share every basis load; two basis columns j at a time keep
    // eight independent chains in flight.  Each output is one fused chain
    // in ascending k starting from zero.
    for (; r + 4 <= rows; r += 4) {
        const double* x = in + r * kQmfRow;
        double* y = out + r * kSynthesisRow;
        for (std::size_t j = 0; j < kQmfBands; j += 2) {
            const double* b0 = basis + j * kQmfRow * 4;
            const double* b1 = b0 + kQmfRow * 4;
            __m256d acc[4][2];
            for (auto& row : acc) row[0] = row[1] = _mm256_setzero_pd();
            for (std::size_t k = 0; k < kQmfRow; ++k) {
                const __m256d v0 = _mm256_loadu_pd(b0 + 4 * k);
                const __m256d v1 = _mm256_loadu_pd(b1 + 4 * k);
                for (std::size_t q = 0; q < 4; ++q) {
                    const __m256d s = _mm256_broadcast_sd(x + q * kQmfRow + k);
                    acc[q][0] = _mm256_fmadd_pd(s, v0, acc[q][0]);
                    acc[q][1] = _mm256_fmadd_pd(s, v1, acc[q][1]);
                }
            }
            for (std::size_t q = 0; q < 4; ++q) {
                _mm256_storeu_pd(y + q * kSynthesisRow + 4 * j, acc[q][0]);
                _mm256_storeu_pd(y + q * kSynthesisRow + 4 * j + 4, acc[q][1]);
            }
        }
    }
    // The rows left over (rows mod 4), one at a time and four bands j per step.
    for (; r < rows; ++r) {
        const double* x = in + r * kQmfRow;
        double* y = out + r * kSynthesisRow;
        for (std::size_t j = 0; j < kQmfBands; j += 4) {
            __m256d acc[4];
            for (auto& a : acc) a = _mm256_setzero_pd();
            for (std::size_t k = 0; k < kQmfRow; ++k) {
                const __m256d s = _mm256_broadcast_sd(x + k);
                for (std::size_t q = 0; q < 4; ++q) {
                    acc[q] = _mm256_fmadd_pd(s, _mm256_loadu_pd(basis + ((j + q) * kQmfRow + k) * 4), acc[q]);
                }
            }
            for (std::size_t q = 0; q < 4; ++q) _mm256_storeu_pd(y + 4 * (j + q), acc[q]);
        }
    }
}

// Each row of 78 inputs is multiplied by a 78 x 32 row-major kernel; eight registers of four
// doubles hold the 32 outputs.
void hybrid_low_join_avx2(const double* in, const double* kernel, double* out, std::size_t rows) {
    for (std::size_t r = 0; r < rows; ++r) {
        const double* x = in + r * kJoinInputs;
        __m256d acc[8];
        for (auto& a : acc) a = _mm256_setzero_pd();
        for (std::size_t i = 0; i < kJoinInputs; ++i) {
            // A zero input skips its fused adds, so its kernel row is never read.
            if (x[i] == 0.0) continue;
            const __m256d s = _mm256_set1_pd(x[i]);
            const double* k = kernel + i * kJoinOutputs;
            for (std::size_t c = 0; c < 8; ++c) acc[c] = _mm256_fmadd_pd(s, _mm256_loadu_pd(k + 4 * c), acc[c]);
        }
        double* y = out + r * kJoinOutputs;
        for (std::size_t c = 0; c < 8; ++c) _mm256_storeu_pd(y + 4 * c, acc[c]);
    }
}

// Per ear, acc[band] += in[band] * coefficients[band] * gain over 77 complex bands. Ear 1's
// coefficients and accumulators start 154 doubles in, while its inputs come through their own
// pointer.
void render_hybrid_path_avx2(double* acc, const double* coefficients, const double* in0, const double* in1,
                             double gain) {
    const __m256d g = _mm256_set1_pd(gain);
    for (std::size_t ear = 0; ear < 2; ++ear) {
        const double* in = ear == 0 ? in0 : in1;
        const double* c = coefficients + 2 * kHybridBands * ear;
        double* a = acc + 2 * kHybridBands * ear;
        // With 77 bands the pairs stop at b = 74 and cover bands 0..75; band 76 goes through
        // render_band, which rounds differently.
        for (std::size_t b = 0; b + 2 <= kHybridBands; b += 2) {
            const __m256d p = _mm256_loadu_pd(in + 2 * b);
            const __m256d cv = _mm256_loadu_pd(c + 2 * b);
            const __m256d pr = _mm256_movedup_pd(p);
            const __m256d pi = _mm256_permute_pd(p, 0xF);
            const __m256d cs = _mm256_permute_pd(cv, 0x5);
            const __m256d t1 = _mm256_mul_pd(_mm256_mul_pd(pr, cv), g);  // (pr*cr)g, (pr*ci)g
            const __m256d t2 = _mm256_mul_pd(_mm256_mul_pd(pi, cs), g);  // (pi*ci)g, (pi*cr)g
            _mm256_storeu_pd(a + 2 * b, _mm256_add_pd(_mm256_loadu_pd(a + 2 * b), _mm256_addsub_pd(t1, t2)));
        }
        const std::size_t last = kHybridBands - 1;
        render_band(a + 2 * last, c + 2 * last, in + 2 * last, gain);
    }
}

// y += a*x with a real a, applied to both parts of n complex values. An odd last value uses
// std::fma, so every element keeps a single rounding.
void complex_axpy_avx2(double* y, const double* x, double a, std::size_t n) {
    const __m256d s = _mm256_set1_pd(a);
    std::size_t k = 0;
    for (; k + 2 <= n; k += 2) {
        _mm256_storeu_pd(y + 2 * k, _mm256_fmadd_pd(s, _mm256_loadu_pd(x + 2 * k), _mm256_loadu_pd(y + 2 * k)));
    }
    if (k < n) {
        y[2 * k] = std::fma(a, x[2 * k], y[2 * k]);
        y[2 * k + 1] = std::fma(a, x[2 * k + 1], y[2 * k + 1]);
    }
}

// The same 64 weights w are applied to every row: acc row r += x row r times w, element by
// element.
void qmf_analysis_taps_avx2(double* acc, const double* x, const double* w, std::size_t rows) {
    for (std::size_t r = 0; r < rows; ++r) {
        double* a = acc + r * kQmfBands;
        const double* v = x + r * kQmfBands;
        for (std::size_t i = 0; i < kQmfBands; i += 4) {
            _mm256_storeu_pd(a + i,
                             _mm256_fmadd_pd(_mm256_loadu_pd(v + i), _mm256_loadu_pd(w + i), _mm256_loadu_pd(a + i)));
        }
    }
}

// Two values per cmul; an odd n leaves one value for the portable member.
void complex_multiply_avx2(double* out, const double* a, const double* b, std::size_t n) {
    std::size_t k = 0;
    for (; k + 2 <= n; k += 2) {
        _mm256_storeu_pd(out + 2 * k, cmul(_mm256_loadu_pd(a + 2 * k), _mm256_loadu_pd(b + 2 * k)));
    }
    if (k < n) complex_multiply_scalar(out + 2 * k, a + 2 * k, b + 2 * k, 1);
}

namespace {

// Positional initialisation, so the entries must follow KernelTable's field order; every slot is
// filled here.
constexpr KernelTable kAvx2 = {
    fft_butterflies_avx2, qmf_synthesis_basis_avx2, hybrid_low_join_avx2,  render_hybrid_path_avx2,
    complex_axpy_avx2,    qmf_analysis_taps_avx2,   complex_multiply_avx2,
};

}  // namespace

// The table is a constant with static storage, so the reference stays valid for the whole process.
const KernelTable& kernels_intrin_avx2() {
    return kAvx2;
}

}  // namespace kyr::simd
