// The path building and crossfade loops of the compiled-HRTF renderer,
// written once for any vector width.  Each lane does exactly the arithmetic
// a scalar loop would do for its value, in the same order and with the same
// fused multiply-adds, so the portable build (kyrhrtf_loops_portable.cpp),
// the four-lane build (kyrhrtf_loops.cpp) and the eight-lane build
// (kyrhrtf_loops_avx512.cpp, compiled for AVX-512) give the same bits.
// Included only by those three units: everything here has
// internal linkage and calls no inline function of the standard library, so
// no code made for one instruction set can stand in for the other's.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "binaural/kyrhrtf_loops.h"

namespace ekyr::sofa_binaural {
namespace {

constexpr size_t kLaneTerms = 36;                // spherical-harmonic terms
constexpr size_t kLaneBands = 77;                // hybrid bands
constexpr size_t kLaneRow = 2 * 2 * kLaneBands;  // one field row: 2 ears x 77 complex, 308 doubles

// Two doubles in plain C++, one complex value: the portable form, which
// KYR_SIMD=scalar (or a choice below AVX2) selects.  Its operations are
// those of the vector forms' instructions, lane by lane.
struct Lanes2 {
    static constexpr size_t kWidth = 2;
    struct vec {
        double v[2];
        friend vec operator+(vec a, vec b) { return vec{{a.v[0] + b.v[0], a.v[1] + b.v[1]}}; }
        friend vec operator-(vec a, vec b) { return vec{{a.v[0] - b.v[0], a.v[1] - b.v[1]}}; }
        friend vec operator*(vec a, vec b) { return vec{{a.v[0] * b.v[0], a.v[1] * b.v[1]}}; }
    };
    static vec load(const double* p) { return vec{{p[0], p[1]}}; }
    static void store(double* p, vec v) {
        p[0] = v.v[0];
        p[1] = v.v[1];
    }
    static vec splat(double s) { return vec{{s, s}}; }
    static vec fma(vec a, vec b, vec c) {
        return vec{{__builtin_fma(a.v[0], b.v[0], c.v[0]), __builtin_fma(a.v[1], b.v[1], c.v[1])}};
    }
    static vec cmul(vec p, vec c) {
        return vec{{p.v[0] * c.v[0] - p.v[1] * c.v[1], p.v[0] * c.v[1] + p.v[1] * c.v[0]}};
    }
    static vec cmul_scaled(vec p, vec c, vec g) {
        return vec{{(p.v[0] * c.v[0]) * g.v[0] - (p.v[1] * c.v[1]) * g.v[0],
                    (p.v[0] * c.v[1]) * g.v[1] + (p.v[1] * c.v[0]) * g.v[1]}};
    }
};

// Four doubles (AVX2).
struct Lanes4 {
    static constexpr size_t kWidth = 4;
    typedef double vec __attribute__((vector_size(32)));
    static vec load(const double* p) {
        vec v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(double* p, vec v) { __builtin_memcpy(p, &v, sizeof v); }
    static vec splat(double s) { return vec{s, s, s, s}; }
    // a * b + c rounded once.
    static vec fma(vec a, vec b, vec c) {
        __m256d x, y, z;
        __builtin_memcpy(&x, &a, sizeof x);
        __builtin_memcpy(&y, &b, sizeof y);
        __builtin_memcpy(&z, &c, sizeof z);
        x = _mm256_fmadd_pd(x, y, z);
        __builtin_memcpy(&a, &x, sizeof a);
        return a;
    }
    // Products of interleaved complex values, each part rounded once per
    // product and once per sum: p.re*c.re - p.im*c.im, p.re*c.im + p.im*c.re
    // (the operations of render_hybrid_path at gain 1).
    static vec cmul(vec p, vec c) {
        __m256d x, y;
        __builtin_memcpy(&x, &p, sizeof x);
        __builtin_memcpy(&y, &c, sizeof y);
        const __m256d t1 = _mm256_mul_pd(_mm256_movedup_pd(x), y);
        const __m256d t2 = _mm256_mul_pd(_mm256_permute_pd(x, 0xF), _mm256_permute_pd(y, 0x5));
        x = _mm256_addsub_pd(t1, t2);
        __builtin_memcpy(&p, &x, sizeof p);
        return p;
    }
    // The same with each product scaled by g before the sum (the operations
    // of render_hybrid_path at gain g).
    static vec cmul_scaled(vec p, vec c, vec g) {
        __m256d x, y, s;
        __builtin_memcpy(&x, &p, sizeof x);
        __builtin_memcpy(&y, &c, sizeof y);
        __builtin_memcpy(&s, &g, sizeof s);
        const __m256d t1 = _mm256_mul_pd(_mm256_mul_pd(_mm256_movedup_pd(x), y), s);
        const __m256d t2 = _mm256_mul_pd(_mm256_mul_pd(_mm256_permute_pd(x, 0xF), _mm256_permute_pd(y, 0x5)), s);
        x = _mm256_addsub_pd(t1, t2);
        __builtin_memcpy(&p, &x, sizeof p);
        return p;
    }
};

#if defined(__AVX512F__)
// Eight doubles (AVX-512).
struct Lanes8 {
    static constexpr size_t kWidth = 8;
    typedef double vec __attribute__((vector_size(64)));
    static vec load(const double* p) {
        vec v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(double* p, vec v) { __builtin_memcpy(p, &v, sizeof v); }
    static vec splat(double s) { return vec{s, s, s, s, s, s, s, s}; }
    static vec fma(vec a, vec b, vec c) {
        __m512d x, y, z;
        __builtin_memcpy(&x, &a, sizeof x);
        __builtin_memcpy(&y, &b, sizeof y);
        __builtin_memcpy(&z, &c, sizeof z);
        x = _mm512_fmadd_pd(x, y, z);
        __builtin_memcpy(&a, &x, sizeof a);
        return a;
    }
    static vec cmul(vec p, vec c) {
        __m512d x, y;
        __builtin_memcpy(&x, &p, sizeof x);
        __builtin_memcpy(&y, &c, sizeof y);
        const __m512d t1 = _mm512_mul_pd(_mm512_movedup_pd(x), y);
        const __m512d t2 = _mm512_mul_pd(_mm512_permute_pd(x, 0xFF), _mm512_permute_pd(y, 0x55));
        x = _mm512_mask_sub_pd(_mm512_add_pd(t1, t2), 0x55, t1, t2);
        __builtin_memcpy(&p, &x, sizeof p);
        return p;
    }
    static vec cmul_scaled(vec p, vec c, vec g) {
        __m512d x, y, s;
        __builtin_memcpy(&x, &p, sizeof x);
        __builtin_memcpy(&y, &c, sizeof y);
        __builtin_memcpy(&s, &g, sizeof s);
        const __m512d t1 = _mm512_mul_pd(_mm512_mul_pd(_mm512_movedup_pd(x), y), s);
        const __m512d t2 = _mm512_mul_pd(_mm512_mul_pd(_mm512_permute_pd(x, 0xFF), _mm512_permute_pd(y, 0x55)), s);
        x = _mm512_mask_sub_pd(_mm512_add_pd(t1, t2), 0x55, t1, t2);
        __builtin_memcpy(&p, &x, sizeof p);
        return p;
    }
};
#endif

// Values [v0, v0 + N * width) of one path's spectrum: the sum over terms i,
// in ascending order, of y[i] times field row i, each step one fused
// multiply-add per value (the operations of one complex_axpy per term).
// The N accumulators stay in registers while the 36 rows stream past.
template <class L, int N>
inline void accumulate_block(const double* rows, const double* y, double* out) {
    using vec = typename L::vec;
    constexpr size_t w = L::kWidth;
    vec acc[N];
    for (int n = 0; n < N; ++n) acc[n] = L::splat(0.0);
    for (size_t i = 0; i < kLaneTerms; ++i) {
        const vec yi = L::splat(y[i]);
        const double* f = rows + i * kLaneRow;
        for (int n = 0; n < N; ++n) acc[n] = L::fma(yi, L::load(f + n * w), acc[n]);
    }
    for (int n = 0; n < N; ++n) L::store(out + n * w, acc[n]);
}

// The spectra of `count` paths (308 values each) from the 36 field rows and
// each path's 36 harmonics y[p * 36 + i]: blocks of eight vectors, the last
// block shorter; a block of the field stays in cache for every path.  A
// remainder below one vector (four values with eight lanes) takes four-lane
// steps.
template <class L>
inline void accumulate_spectra_lanes(const double* rows, const double* y, size_t count, double* spectra) {
    constexpr size_t w = L::kWidth;
    constexpr size_t block = 8 * w;
    constexpr size_t full = kLaneRow / block * block;
    constexpr int tail = static_cast<int>((kLaneRow - full) / w);
    constexpr size_t rest = kLaneRow - full - static_cast<size_t>(tail) * w;
    static_assert(rest % 4 == 0, "the remainder is whole four-lane vectors");
    for (size_t v0 = 0; v0 < full; v0 += block) {
        for (size_t p = 0; p < count; ++p)
            accumulate_block<L, 8>(rows + v0, y + p * kLaneTerms, spectra + p * kLaneRow + v0);
    }
    for (size_t p = 0; p < count; ++p) {
        const double* yp = y + p * kLaneTerms;
        double* out = spectra + p * kLaneRow;
        if constexpr (tail > 0) accumulate_block<L, tail>(rows + full, yp, out + full);
        if constexpr (rest > 0) {
            constexpr size_t at = full + static_cast<size_t>(tail) * w;
            accumulate_block<Lanes4, static_cast<int>(rest / 4)>(rows + at, yp, out + at);
        }
    }
}

// pi/2 split so that n * kPio2Hi is exact for |n| < 2^20.
constexpr double kTwoOverPi = 6.36619772367581382433e-01;
constexpr double kPio2Hi = 1.57079632673412561417e+00;
constexpr double kPio2Mid = 6.07710050650619224932e-11;
constexpr double kPio2Lo = 2.02226624871116645580e-21;
constexpr double kReducedLimit = 823549.6608;  // 2^19 * pi/2

// Minimax polynomial coefficients of sin and cos on [-pi/4, pi/4].
constexpr double kS1 = -1.66666666666666324348e-01;
constexpr double kS2 = 8.33333333332248946124e-03;
constexpr double kS3 = -1.98412698298579493134e-04;
constexpr double kS4 = 2.75573137070700676789e-06;
constexpr double kS5 = -2.50507602534068634195e-08;
constexpr double kS6 = 1.58969099521155010221e-10;
constexpr double kC1 = 4.16666666666666019037e-02;
constexpr double kC2 = -1.38888888888741095749e-03;
constexpr double kC3 = 2.48015872894767294178e-05;
constexpr double kC4 = -2.75573143513906633035e-07;
constexpr double kC5 = 2.08757232129817482790e-09;
constexpr double kC6 = -1.13596475577881948265e-11;

// cos and sin of a batch of angles, written for the vectoriser: Cody-Waite
// reduction by pi/2 and the classic minimax polynomials on |r| <= pi/4.
// Angles beyond +-2^19 * pi/2 take the C library's cos and sin.
inline void unit_phasors_loop(const double* angles, size_t n, double* cos_out, double* sin_out) {
    for (size_t i = 0; i < n; ++i) {
        const double x = angles[i];
        const double k = __builtin_nearbyint(x * kTwoOverPi);
        const double r = ((x - k * kPio2Hi) - k * kPio2Mid) - k * kPio2Lo;
        const double z = r * r;
        const double ps = kS2 + z * (kS3 + z * (kS4 + z * (kS5 + z * kS6)));
        const double s = r + (z * r) * (kS1 + z * ps);
        const double pc = z * (kC1 + z * (kC2 + z * (kC3 + z * (kC4 + z * (kC5 + z * kC6)))));
        const double hz = 0.5 * z;
        const double w = 1.0 - hz;
        const double c = w + (((1.0 - w) - hz) + z * pc);
        // Quadrant k mod 4 as a double 0..3 (k / 4 - 0.375 rounds to
        // floor(k / 4) for every integer k; nearbyint vectorises, floor
        // does not).
        const double q = k - 4.0 * __builtin_nearbyint(k * 0.25 - 0.375);
        const bool odd = q == 1.0 || q == 3.0;
        const double sv = odd ? c : s;
        const double cv = odd ? s : c;
        sin_out[i] = q >= 2.0 ? -sv : sv;
        cos_out[i] = (q == 1.0 || q == 2.0) ? -cv : cv;
    }
    // Far angles are rare: one vectorised test spares the element-wise pass.
    int far = 0;
    for (size_t i = 0; i < n; ++i) far |= __builtin_fabs(angles[i]) < kReducedLimit ? 0 : 1;
    if (far == 0) return;
    for (size_t i = 0; i < n; ++i) {
        if (!(__builtin_fabs(angles[i]) < kReducedLimit)) {
            cos_out[i] = ::cos(angles[i]);
            sin_out[i] = ::sin(angles[i]);
        }
    }
}

// The coefficients of `count` paths of both ears (index j = 2 * path + ear):
// the ear's spectrum times exp(i * step_b * fraction_j / 48000) at each band,
// times the path's gain; step_b is -2 pi times the band centre.  `spectra`
// holds 2 x 77 complex values per path, `out[p]` receives the path's 2 x 77.
// The complex products run on separate real and imaginary vectors: written
// as a loop over complex pairs, the vectoriser turns them into fused
// multiply-add/subtract instructions, which would change the rounding.
template <class L>
inline void path_coefficients_lanes(const double* spectra, const double* step, const double* fraction,
                                    const double* gain, size_t count, double* const* out) {
    using vec = typename L::vec;
    constexpr size_t w = L::kWidth;
    constexpr size_t kMaxRows = 2 * 7;
    constexpr size_t kPadded = (kLaneBands + 7) / 8 * 8;  // 80: whole vectors of either width
    alignas(64) double angle[kMaxRows * kPadded];
    alignas(64) double cr[kMaxRows * kPadded];
    alignas(64) double ci[kMaxRows * kPadded];
    const size_t rows = 2 * count;
    for (size_t j = 0; j < rows; ++j) {
        const double f = fraction[j];
        double* a = angle + j * kPadded;
        for (size_t b = 0; b < kLaneBands; ++b) a[b] = step[b] * f / 48000.0;
        for (size_t b = kLaneBands; b < kPadded; ++b) a[b] = 0.0;
    }
    unit_phasors_loop(angle, rows * kPadded, cr, ci);
    alignas(64) double hr[kPadded] = {};
    alignas(64) double hi[kPadded] = {};
    alignas(64) double re[kPadded];
    alignas(64) double im[kPadded];
    for (size_t j = 0; j < rows; ++j) {
        const double* h = spectra + j * 2 * kLaneBands;
        for (size_t b = 0; b < kLaneBands; ++b) {
            hr[b] = h[2 * b];
            hi[b] = h[2 * b + 1];
        }
        const vec g = L::splat(gain[j / 2]);
        for (size_t b = 0; b < kPadded; b += w) {
            const vec xr = L::load(hr + b);
            const vec xi = L::load(hi + b);
            const vec yr = L::load(cr + j * kPadded + b);
            const vec yi = L::load(ci + j * kPadded + b);
            L::store(re + b, (xr * yr - xi * yi) * g);
            L::store(im + b, (xr * yi + xi * yr) * g);
        }
        double* c = out[j / 2] + (j % 2) * 2 * kLaneBands;
        for (size_t b = 0; b < kLaneBands; ++b) {
            c[2 * b] = re[b];
            c[2 * b + 1] = im[b];
        }
    }
}

// A run of crossfade slots of one path whose two coefficient sets read the
// same ring rows, for one ear: for slot s, the faded coefficients keep[s] *
// from + tau[s] * to (as blend_loop) times the ear's ring row in[s], added
// to acc[s] (as render_hybrid_path at gain 1); all pointers at the ear's 77
// values.  Each value of acc[s] receives one sum, so running the slots of
// one path together keeps every slot's order of paths.  The last band takes
// two-lane steps.
template <class L>
inline void blend_render_ear_lanes(double* const* acc, const double* a, const double* b, const double* keep,
                                   const double* tau, const double* const* in, size_t slots) {
    using vec = typename L::vec;
    constexpr size_t w = L::kWidth;
    constexpr size_t kEarValues = 2 * kLaneBands;  // 154
    // Two lanes (one complex value) cover every band; four or eight leave
    // the last band (152 values in vectors).
    constexpr size_t full = w == 2 ? kEarValues : kEarValues / w * w;
    static_assert(kEarValues - full == (w == 2 ? 0 : 2), "at most one band left over");
    for (size_t v = 0; v < full; v += w) {
        const vec va = L::load(a + v);
        const vec vb = L::load(b + v);
        for (size_t s = 0; s < slots; ++s) {
            const vec c = L::splat(keep[s]) * va + L::splat(tau[s]) * vb;
            double* o = acc[s] + v;
            L::store(o, L::load(o) + L::cmul(L::load(in[s] + v), c));
        }
    }
    if constexpr (full == kEarValues) return;
    const __m128d la = _mm_loadu_pd(a + full);
    const __m128d lb = _mm_loadu_pd(b + full);
    for (size_t s = 0; s < slots; ++s) {
        const __m128d c = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(keep[s]), la), _mm_mul_pd(_mm_set1_pd(tau[s]), lb));
        const __m128d p = _mm_loadu_pd(in[s] + full);
        const __m128d t1 = _mm_mul_pd(_mm_movedup_pd(p), c);
        const __m128d t2 = _mm_mul_pd(_mm_unpackhi_pd(p, p), _mm_shuffle_pd(c, c, 1));
        double* o = acc[s] + full;
        _mm_storeu_pd(o, _mm_add_pd(_mm_loadu_pd(o), _mm_addsub_pd(t1, t2)));
    }
}

// Both ears: blend_render_ear_lanes for ear 0 (acc[s], from, to, left[s]),
// then for ear 1, 154 values further on.
template <class L>
inline void blend_render_lanes(double* const* acc, const double* from, const double* to, const double* keep,
                               const double* tau, const double* const* left, const double* const* right, size_t slots) {
    constexpr size_t kEarValues = 2 * kLaneBands;
    blend_render_ear_lanes<L>(acc, from, to, keep, tau, left, slots);
    double* ear1[8];
    for (size_t s = 0; s < slots; ++s) ear1[s] = acc[s] + kEarValues;
    blend_render_ear_lanes<L>(ear1, from + kEarValues, to + kEarValues, keep, tau, right, slots);
}

// A run of slots of one path at weight 1, for one ear: coefficients times
// the ear's ring row in[s], added to acc[s] (as render_hybrid_path at gain 1,
// where every kernel family gives the same bits); all pointers at the ear's
// 77 values.  The coefficients are read once for all the slots.
template <class L>
inline void render_run_ear_lanes(double* const* acc, const double* c, const double* const* in, size_t slots) {
    using vec = typename L::vec;
    constexpr size_t w = L::kWidth;
    constexpr size_t kEarValues = 2 * kLaneBands;
    constexpr size_t full = w == 2 ? kEarValues : kEarValues / w * w;  // as blend_render_ear_lanes
    static_assert(kEarValues - full == (w == 2 ? 0 : 2), "at most one band left over");
    for (size_t v = 0; v < full; v += w) {
        const vec vc = L::load(c + v);
        for (size_t s = 0; s < slots; ++s) {
            double* o = acc[s] + v;
            L::store(o, L::load(o) + L::cmul(L::load(in[s] + v), vc));
        }
    }
    if constexpr (full == kEarValues) return;
    const __m128d cl = _mm_loadu_pd(c + full);
    for (size_t s = 0; s < slots; ++s) {
        const __m128d p = _mm_loadu_pd(in[s] + full);
        const __m128d t1 = _mm_mul_pd(_mm_movedup_pd(p), cl);
        const __m128d t2 = _mm_mul_pd(_mm_unpackhi_pd(p, p), _mm_shuffle_pd(cl, cl, 1));
        double* o = acc[s] + full;
        _mm_storeu_pd(o, _mm_add_pd(_mm_loadu_pd(o), _mm_addsub_pd(t1, t2)));
    }
}

// Both ears: render_run_ear_lanes for ear 0 (acc[s], c, left[s]), then for
// ear 1, 154 values further on.
template <class L>
inline void render_run_lanes(double* const* acc, const double* c, const double* const* left, const double* const* right,
                             size_t slots) {
    constexpr size_t kEarValues = 2 * kLaneBands;
    render_run_ear_lanes<L>(acc, c, left, slots);
    double* ear1[8];
    for (size_t s = 0; s < slots; ++s) ear1[s] = acc[s] + kEarValues;
    render_run_ear_lanes<L>(ear1, c + kEarValues, right, slots);
}

// One ear of render_hybrid_path as its AVX2 and AVX-512 members compute it:
// acc[b] += gain x (in[b] x coefficient[b]), each product scaled by the gain
// and then summed, the last band's scaled parts joined by a fused
// multiply-add; all pointers at the ear's 77 values.
template <class L>
inline void render_ear_lanes(double* acc, const double* c, const double* in, double gain) {
    using vec = typename L::vec;
    constexpr size_t w = L::kWidth;
    constexpr size_t kEarValues = 2 * kLaneBands;
    constexpr size_t full = (kEarValues - 2) / w * w;
    static_assert(kEarValues - full == 2, "one band left over");
    const vec g = L::splat(gain);
    for (size_t v = 0; v < full; v += w)
        L::store(acc + v, L::load(acc + v) + L::cmul_scaled(L::load(in + v), L::load(c + v), g));
    const double* p = in + full;
    const double* cl = c + full;
    double* a = acc + full;
    a[0] += __builtin_fma(gain, p[0] * cl[0], -((p[1] * cl[1]) * gain));
    a[1] += __builtin_fma(gain, p[0] * cl[1], (p[1] * cl[0]) * gain);
}

// The low-band join of `count` rows (at most 16 / (32 / width)) at once:
// every kernel vector loaded once for all of them, each output one fused
// chain over the 78 inputs in ascending order from zero.
template <class L, size_t R>
inline void hybrid_join_block(const double* in, const double* kernel, double* out) {
    using vec = typename L::vec;
    constexpr size_t w = L::kWidth;
    constexpr size_t kInputs = 78;
    constexpr size_t kOutputs = 32;
    constexpr size_t V = kOutputs / w;
    vec acc[R][V];
    for (size_t r = 0; r < R; ++r) {
        for (size_t v = 0; v < V; ++v) acc[r][v] = L::splat(0.0);
    }
    for (size_t i = 0; i < kInputs; ++i) {
        vec k[V];
        for (size_t v = 0; v < V; ++v) k[v] = L::load(kernel + i * kOutputs + v * w);
        for (size_t r = 0; r < R; ++r) {
            const vec x = L::splat(in[r * kInputs + i]);
            for (size_t v = 0; v < V; ++v) acc[r][v] = L::fma(x, k[v], acc[r][v]);
        }
    }
    for (size_t r = 0; r < R; ++r) {
        for (size_t v = 0; v < V; ++v) L::store(out + r * kOutputs + v * w, acc[r][v]);
    }
}

template <class L>
inline void hybrid_join_lanes(const double* in, const double* kernel, double* out, size_t rows) {
    constexpr size_t kInputs = 78;
    constexpr size_t kOutputs = 32;
    constexpr size_t R = 16 / (kOutputs / L::kWidth);  // 4 rows with eight lanes, 2 with four
    size_t r = 0;
    for (; r + R <= rows; r += R) hybrid_join_block<L, R>(in + r * kInputs, kernel, out + r * kOutputs);
    for (; r < rows; ++r) hybrid_join_block<L, 1>(in + r * kInputs, kernel, out + r * kOutputs);
}

// The QMF analysis of eight slots of one channel, a slot per lane (two
// four-lane vectors or one eight-lane vector per value): the window sums,
// the pre-twiddle, the 128-point transform of (E + i O) w in radix-2
// stages with unfused complex products, and the split into the two
// spectra, each value by the operations of the one-slot analysis.
template <class L>
inline void qmf_run_lanes(const AnalysisTables& t, const double* x, size_t stride, double* q) {
    using vec = typename L::vec;
    constexpr size_t w = L::kWidth;
    constexpr size_t N = kRunSlots / w;  // vectors per value
    constexpr size_t kBands = 64;
    constexpr size_t kPoints = 128;
    alignas(64) double zr[kPoints * kRunSlots];
    alignas(64) double zi[kPoints * kRunSlots];
    // Window: E_p and O_p in ascending lag, lag j reading the slot j
    // before; then (E + i O) times the pre-twiddle, placed at the
    // bit-reversed position of p.  The zero padding of points 64..127
    // lands on the odd positions just after them.
    for (size_t p = 0; p < kBands; ++p) {
        const double* xp = x + p * stride;
        const size_t at = t.bit_reverse[p] * kRunSlots;
        for (size_t n = 0; n < N; ++n) {
            const double* xs = xp + n * w;
            vec even = L::splat(t.window[p]) * L::load(xs);
            vec odd = L::splat(t.window[kBands + p]) * L::load(xs - 1);
            for (size_t j = 2; j < 10; j += 2) {
                even = even + L::splat(t.window[j * kBands + p]) * L::load(xs - static_cast<ptrdiff_t>(j));
                odd = odd + L::splat(t.window[(j + 1) * kBands + p]) * L::load(xs - static_cast<ptrdiff_t>(j + 1));
            }
            const vec pc = L::splat(t.pre_cos[p]);
            const vec ps = L::splat(t.pre_sin[p]);
            L::store(zr + at + n * w, even * pc - odd * ps);
            L::store(zi + at + n * w, even * ps + odd * pc);
        }
    }
    // Span 2: every bottom is the zero padding, whose product with the
    // twiddle is the same for every pair.
    {
        const double w0r = t.twiddles[0];
        const double w0i = t.twiddles[1];
        const double zero = 0.0;
        const vec vr = L::splat(zero * w0r - zero * w0i);
        const vec vi = L::splat(zero * w0r + zero * w0i);
        for (size_t m = 0; m < kPoints; m += 2) {
            for (size_t n = 0; n < N; ++n) {
                const size_t top = m * kRunSlots + n * w;
                const size_t bottom = top + kRunSlots;
                const vec ar = L::load(zr + top);
                const vec ai = L::load(zi + top);
                L::store(zr + bottom, ar - vr);
                L::store(zi + bottom, ai - vi);
                L::store(zr + top, ar + vr);
                L::store(zi + top, ai + vi);
            }
        }
    }
    // Spans 4 .. 128: v = b w with each product rounded (b.re w.re - b.im
    // w.im, b.im w.re + b.re w.im), then a + v and a - v.
    for (size_t stage = 1, h = 2; h < kPoints; ++stage, h *= 2) {
        const double* tw = t.twiddles + 2 * t.stage_offsets[stage];
        for (size_t k = 0; k < h; ++k) {
            const vec wr = L::splat(tw[2 * k]);
            const vec wi = L::splat(tw[2 * k + 1]);
            for (size_t block = 0; block < kPoints; block += 2 * h) {
                for (size_t n = 0; n < N; ++n) {
                    const size_t top = (block + k) * kRunSlots + n * w;
                    const size_t bottom = top + h * kRunSlots;
                    const vec br = L::load(zr + bottom);
                    const vec bi = L::load(zi + bottom);
                    const vec vr = br * wr - bi * wi;
                    const vec vi = bi * wr + br * wi;
                    const vec ar = L::load(zr + top);
                    const vec ai = L::load(zi + top);
                    L::store(zr + bottom, ar - vr);
                    L::store(zi + bottom, ai - vi);
                    L::store(zr + top, ar + vr);
                    L::store(zi + top, ai + vi);
                }
            }
        }
    }
    // A = (Z[b] + conj Z[127 - b]) / 2, D = (Z[b] - conj Z[127 - b]) / 2i,
    // then (D + i (-1)^b A) exp(-3 pi i (b + 1/2) / 128).
    const vec half = L::splat(0.5);
    for (size_t b = 0; b < kBands; ++b) {
        const vec sign = L::splat(t.band_sign[b]);
        const vec pc = L::splat(t.post_cos[b]);
        const vec ps = L::splat(t.post_sin[b]);
        for (size_t n = 0; n < N; ++n) {
            const vec r = L::load(zr + b * kRunSlots + n * w);
            const vec i = L::load(zi + b * kRunSlots + n * w);
            const vec mr = L::load(zr + (kPoints - 1 - b) * kRunSlots + n * w);
            const vec mi = L::load(zi + (kPoints - 1 - b) * kRunSlots + n * w);
            const vec ar = half * (r + mr);
            const vec ai = half * (i - mi);
            const vec dr = half * (i + mi);
            const vec di = half * (mr - r);
            const vec vr = dr - sign * ai;
            const vec vi = di + sign * ar;
            L::store(q + b * kRunSlots + n * w, vr * pc - vi * ps);
            L::store(q + (kBands + b) * kRunSlots + n * w, vr * ps + vi * pc);
        }
    }
}

// The low-band join of eight slots, a slot per lane: for each output c,
// one fused chain over the 78 inputs in ascending order from zero; sixteen
// vectors of outputs at a time.
template <class L>
inline void join_run_lanes(const double* low, size_t stride, const double* kernel, double* out) {
    using vec = typename L::vec;
    constexpr size_t w = L::kWidth;
    constexpr size_t N = kRunSlots / w;
    constexpr size_t kTaps = 13;
    constexpr size_t kOutputs = 32;
    constexpr size_t C = 16 / N;  // outputs per pass
    for (size_t c0 = 0; c0 < kOutputs; c0 += C) {
        vec acc[C][N];
        for (size_t c = 0; c < C; ++c) {
            for (size_t n = 0; n < N; ++n) acc[c][n] = L::splat(0.0);
        }
        for (size_t row = 0; row < 6; ++row) {  // band * 2 + part
            for (size_t tap = 0; tap < kTaps; ++tap) {
                const double* g = low + row * stride - static_cast<ptrdiff_t>(tap);
                const double* k = kernel + (row * kTaps + tap) * kOutputs + c0;
                vec x[N];
                for (size_t n = 0; n < N; ++n) x[n] = L::load(g + n * w);
                for (size_t c = 0; c < C; ++c) {
                    const vec kc = L::splat(k[c]);
                    for (size_t n = 0; n < N; ++n) acc[c][n] = L::fma(x[n], kc, acc[c][n]);
                }
            }
        }
        for (size_t c = 0; c < C; ++c) {
            for (size_t n = 0; n < N; ++n) L::store(out + (c0 + c) * kRunSlots + n * w, acc[c][n]);
        }
    }
}

// out = keep * a + tau * b, value by value.
inline void blend_loop(double* out, const double* a, const double* b, double keep, double tau, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = keep * a[i] + tau * b[i];
}

}  // namespace
}  // namespace ekyr::sofa_binaural
