// The object renderer's heavy loops (FFT, QMF analysis and synthesis,
// upmix) written once for any vector width.  Each lane of a vector carries
// one QMF slot and does exactly the arithmetic a scalar loop would do for
// that slot, in the same order, so the results are the same whatever the
// width.  Included only by the units that build one width each
// (renderer_kernels_portable.cpp: one lane, plain C++; renderer_signal.cpp:
// four lanes; renderer_kernels_avx512.cpp: eight lanes, compiled for
// AVX-512): everything here has internal linkage, so
// no code made for one instruction set can stand in for the other's.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/joc_upmix.h"
#include "core/qmf_window.h"
#include "core/renderer_signal.h"

namespace ekyr {
namespace {

// Four doubles (AVX2).
struct Lanes4 {
    static constexpr int kWidth = 4;
    typedef double vec __attribute__((vector_size(32)));
    static vec splat(double s) noexcept { return vec{s, s, s, s}; }
    static void stream(double* p, vec v) noexcept {
        __m256d m;
        __builtin_memcpy(&m, &v, sizeof m);
        _mm256_stream_pd(p, m);
    }
    // min(1, x) then max(-1, .) as the instructions define them: a NaN
    // passes.
    static vec limit_unit(vec v) noexcept {
        __m256d m;
        __builtin_memcpy(&m, &v, sizeof m);
        m = _mm256_max_pd(_mm256_set1_pd(-1.0), _mm256_min_pd(_mm256_set1_pd(1.0), m));
        __builtin_memcpy(&v, &m, sizeof v);
        return v;
    }
};

// One double in plain C++: the portable form, which KYR_SIMD=scalar (or a
// choice below AVX2) selects.
struct Lanes1 {
    static constexpr int kWidth = 1;
    using vec = double;
    static vec splat(double s) noexcept { return s; }
    static void stream(double* p, vec v) noexcept { *p = v; }
    // As the four-lane min and max: (1 < x ? 1 : x), then (-1 > . ? -1 : .).
    static vec limit_unit(vec v) noexcept {
        const double low = 1.0 < v ? 1.0 : v;
        return -1.0 > low ? -1.0 : low;
    }
};

#if defined(__AVX512F__)
// Eight doubles (AVX-512).
struct Lanes8 {
    static constexpr int kWidth = 8;
    typedef double vec __attribute__((vector_size(64)));
    static vec splat(double s) noexcept { return vec{s, s, s, s, s, s, s, s}; }
    static void stream(double* p, vec v) noexcept {
        __m512d m;
        __builtin_memcpy(&m, &v, sizeof m);
        _mm512_stream_pd(p, m);
    }
    // As the four-lane min and max: (1 < x ? 1 : x), then (-1 > . ? -1 : .).
    static vec limit_unit(vec v) noexcept {
        const vec one = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
        const vec minus_one = -one;
        const vec low = one < v ? one : v;
        return minus_one > low ? minus_one : low;
    }
};
#endif

template <class L>
inline typename L::vec load(const double* p) noexcept {
    typename L::vec v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

template <class L>
inline void store(double* p, typename L::vec v) noexcept {
    __builtin_memcpy(p, &v, sizeof v);
}

template <class L>
inline typename L::vec splat(double s) noexcept {
    return L::splat(s);
}

constexpr int kHistory = 576;
constexpr int kCoreChannelsMaxUpmix = 7;

// Asks for the cache lines of [p, p + bytes) in a writable state (a hint:
// the portable form does without).
template <class L>
inline void prefetch_for_write(const void* p, size_t bytes) noexcept {
    if constexpr (L::kWidth > 1) {
        const char* c = static_cast<const char*>(p);
        for (size_t off = 0; off < bytes; off += 64) asm volatile("prefetchw %0" : : "m"(c[off]));
    }
}

// In-place forward 64-point DFT of 24 independent slots at once: row r of
// re/im (rows `stride` doubles apart) holds input element input_order[r] of
// every slot on entry (base-4 digit reversal) and output element r on
// return (radix 4, decimation in time, three passes).
template <class L>
void fft64_slots(const FftTables& t, double* re, double* im, int stride) noexcept {
    using V = typename L::vec;
    constexpr int kChunks = kQmfSlots / L::kWidth;
    for (int len = 4; len <= 64; len <<= 2) {
        const int quarter = len >> 2;
        const int step = 64 / len;
        for (int j = 0; j < 64; j += len) {
            for (int k = 0; k < quarter; ++k) {
                double* r0 = re + (j + k) * stride;
                double* i0 = im + (j + k) * stride;
                double* r1 = r0 + quarter * stride;
                double* i1 = i0 + quarter * stride;
                double* r2 = r1 + quarter * stride;
                double* i2 = i1 + quarter * stride;
                double* r3 = r2 + quarter * stride;
                double* i3 = i2 + quarter * stride;
                const bool trivial = k == 0;
                const V w1r = splat<L>(t.twiddle_re[k * step]), w1i = splat<L>(t.twiddle_im[k * step]);
                const V w2r = splat<L>(t.twiddle_re[2 * k * step]), w2i = splat<L>(t.twiddle_im[2 * k * step]);
                const V w3r = splat<L>(t.twiddle_re[3 * k * step]), w3i = splat<L>(t.twiddle_im[3 * k * step]);
#pragma GCC unroll 2
                for (int c = 0; c < kChunks; ++c) {
                    const int l = L::kWidth * c;
                    const V a0r = load<L>(r0 + l), a0i = load<L>(i0 + l);
                    V a1r = load<L>(r1 + l), a1i = load<L>(i1 + l);
                    V a2r = load<L>(r2 + l), a2i = load<L>(i2 + l);
                    V a3r = load<L>(r3 + l), a3i = load<L>(i3 + l);
                    if (!trivial) {
                        const V b1r = w1r * a1r - w1i * a1i, b1i = w1r * a1i + w1i * a1r;
                        const V b2r = w2r * a2r - w2i * a2i, b2i = w2r * a2i + w2i * a2r;
                        const V b3r = w3r * a3r - w3i * a3i, b3i = w3r * a3i + w3i * a3r;
                        a1r = b1r;
                        a1i = b1i;
                        a2r = b2r;
                        a2i = b2i;
                        a3r = b3r;
                        a3i = b3i;
                    }
                    const V t0r = a0r + a2r, t0i = a0i + a2i;
                    const V t1r = a0r - a2r, t1i = a0i - a2i;
                    const V t2r = a1r + a3r, t2i = a1i + a3i;
                    // t3 = -i (a1 - a3)
                    const V t3r = a1i - a3i, t3i = a3r - a1r;
                    store<L>(r0 + l, t0r + t2r);
                    store<L>(i0 + l, t0i + t2i);
                    store<L>(r1 + l, t1r + t3r);
                    store<L>(i1 + l, t1i + t3i);
                    store<L>(r2 + l, t0r - t2r);
                    store<L>(i2 + l, t0i - t2i);
                    store<L>(r3 + l, t1r - t3r);
                    store<L>(i3 + l, t1i - t3i);
                }
            }
        }
    }
}

template <class L>
void qmf_analysis_lanes(const FftTables& t, double* history, const double* input, QmfView out, bool stream) noexcept {
    using V = typename L::vec;
    constexpr int W = L::kWidth;
    alignas(64) double a[kHistory + kFrameSamples];
    std::memcpy(a, history, kHistory * sizeof(double));
    std::memcpy(a + kHistory, input, kFrameSamples * sizeof(double));

    // Column q of the input in rows of 64: at[q][r] = a[64 r + q], so that
    // sample i + 128 j of slot t, a[64 (t + 2j + h) + q] with i = q + 64 h,
    // lies along a row and every slot can be folded at once.
    constexpr int kRows = (kHistory + kFrameSamples) / 64;  // 33
    constexpr int kCols = 36;
    alignas(64) double at[64 * kCols];
    for (int r = 0; r < kRows; ++r) {
        for (int q = 0; q < 64; ++q) at[q * kCols + r] = a[64 * r + q];
    }
    // u[i][slot] = z(i) + z(i + 128) + z(i + 256) + z(i + 384) + z(i + 512).
    alignas(64) double u[128 * kQmfSlots];
    const double* w = tables::kAnalysisWindow;
    for (int i = 0; i < 128; ++i) {
        const int q = i & 63;
        const int h = i >> 6;
        // Unless streamed, the output lines are asked for in a writable
        // state a few at a time, so that the requests (the lines are often
        // held by the threads that read the previous frame) overlap with
        // the arithmetic.
        if (!stream) {
            prefetch_for_write<L>(
                (i & 1) != 0 ? out.im + (i >> 1) * out.band_stride : out.re + (i >> 1) * out.band_stride,
                kQmfSlots * sizeof(double));
        }
        const double* row = at + q * kCols + h;
        const V w0 = splat<L>(w[i]), w1 = splat<L>(w[i + 128]), w2 = splat<L>(w[i + 256]);
        const V w3 = splat<L>(w[i + 384]), w4 = splat<L>(w[i + 512]);
#pragma GCC unroll 6
        for (int l = 0; l < kQmfSlots; l += W) {
            const V z0 = w0 * load<L>(row + l);
            const V z1 = w1 * load<L>(row + l + 2);
            const V z2 = w2 * load<L>(row + l + 4);
            const V z3 = w3 * load<L>(row + l + 6);
            const V z4 = w4 * load<L>(row + l + 8);
            store<L>(u + i * kQmfSlots + l, z0 + z1 + z2 + z3 + z4);
        }
    }

    // c(m) = (sin + i cos)(pi m / 128) / 2 * (u(63 - m) + i u(127 - m)).
    QmfFrame f;
    for (int m = 0; m < 64; ++m) {
        const V sh = splat<L>(t.half_sin[m]), ch = splat<L>(t.half_cos[m]);
        const double* ua = u + (63 - m) * kQmfSlots;
        const double* ub = u + (127 - m) * kQmfSlots;
        double* fr = f.re + t.input_order[m] * kQmfSlots;
        double* fi = f.im + t.input_order[m] * kQmfSlots;
        for (int l = 0; l < kQmfSlots; l += W) {
            const V xa = load<L>(ua + l), xb = load<L>(ub + l);
            store<L>(fr + l, sh * xa - ch * xb);
            store<L>(fi + l, sh * xb + ch * xa);
        }
    }
    fft64_slots<L>(t, f.re, f.im, kQmfSlots);

    // X(2m) = conj(F(m)) / 64, X(2m + 1) = F(63 - m) / 64.
    const V scale = splat<L>(1.0 / 64.0);
    for (int m = 0; m < 32; ++m) {
        const double* er = f.re + m * kQmfSlots;
        const double* ei = f.im + m * kQmfSlots;
        const double* orr = f.re + (63 - m) * kQmfSlots;
        const double* oi = f.im + (63 - m) * kQmfSlots;
        double* xr0 = out.re + (2 * m) * out.band_stride;
        double* xi0 = out.im + (2 * m) * out.band_stride;
        double* xr1 = out.re + (2 * m + 1) * out.band_stride;
        double* xi1 = out.im + (2 * m + 1) * out.band_stride;
        if (stream && L::kWidth > 1) {
            // Streamed four by four: a band's 24 slots start on a 32-byte
            // boundary, not always on a 64-byte one.
            for (int l = 0; l < kQmfSlots; l += 4) {
                Lanes4::stream(xr0 + l, load<Lanes4>(er + l) * splat<Lanes4>(1.0 / 64.0));
                Lanes4::stream(xi0 + l, -(load<Lanes4>(ei + l) * splat<Lanes4>(1.0 / 64.0)));
                Lanes4::stream(xr1 + l, load<Lanes4>(orr + l) * splat<Lanes4>(1.0 / 64.0));
                Lanes4::stream(xi1 + l, load<Lanes4>(oi + l) * splat<Lanes4>(1.0 / 64.0));
            }
        } else {
            for (int l = 0; l < kQmfSlots; l += W) {
                store<L>(xr0 + l, load<L>(er + l) * scale);
                store<L>(xi0 + l, -(load<L>(ei + l) * scale));
                store<L>(xr1 + l, load<L>(orr + l) * scale);
                store<L>(xi1 + l, load<L>(oi + l) * scale);
            }
        }
    }
    if (stream && L::kWidth > 1) _mm_sfence();
    std::memcpy(history, a + kFrameSamples, kHistory * sizeof(double));
}

template <class L>
void qmf_synthesis_lanes(const FftTables& t, double* state, const QmfFrame& in, float output_scale,
                         float* out) noexcept {
    using V = typename L::vec;
    constexpr int W = L::kWidth;
    // Row n of vx holds V(n) of the 9 previous slots (columns 3 to 11,
    // oldest first) and of this frame's 24 (columns 12 to 35).  Rows 0 to
    // 63 double as the real parts of the FFT, rows 64 to 127 as its
    // imaginary parts.
    constexpr int kCols = 36;
    constexpr int kLead = 12;
    alignas(64) double vx[128 * kCols];
    for (int n = 0; n < 128; ++n) std::memcpy(vx + n * kCols + kLead - 9, state + n * 9, 9 * sizeof(double));
    double* fre = vx + kLead;
    double* fim = vx + 64 * kCols + kLead;

    // y(m) = conj U(2m), y(63 - m) = U(2m + 1), loaded in digit-reversed order.
    for (int m = 0; m < 32; ++m) {
        const double* er = in.re + (2 * m) * kQmfSlots;
        const double* ei = in.im + (2 * m) * kQmfSlots;
        const double* orr = in.re + (2 * m + 1) * kQmfSlots;
        const double* oi = in.im + (2 * m + 1) * kQmfSlots;
        double* fr0 = fre + t.input_order[m] * kCols;
        double* fi0 = fim + t.input_order[m] * kCols;
        double* fr1 = fre + t.input_order[63 - m] * kCols;
        double* fi1 = fim + t.input_order[63 - m] * kCols;
        for (int l = 0; l < kQmfSlots; l += W) {
            store<L>(fr0 + l, load<L>(er + l));
            store<L>(fi0 + l, -load<L>(ei + l));
            store<L>(fr1 + l, load<L>(orr + l));
            store<L>(fi1 + l, load<L>(oi + l));
        }
    }
    fft64_slots<L>(t, fre, fim, kCols);

    // V(m) + i V(m + 64) = exp(-i pi m / 128) G(m), in place.
    for (int m = 0; m < 64; ++m) {
        const V c = splat<L>(t.full_cos[m]), s = splat<L>(t.full_sin[m]);
        double* gr = fre + m * kCols;
        double* gi = fim + m * kCols;
        for (int l = 0; l < kQmfSlots; l += W) {
            const V xr = load<L>(gr + l), xi = load<L>(gi + l);
            store<L>(gr + l, c * xr + s * xi);
            store<L>(gi + l, c * xi - s * xr);
        }
    }
    for (int n = 0; n < 128; ++n) {
        std::memcpy(state + n * 9, vx + n * kCols + kLead + kQmfSlots - 9, 9 * sizeof(double));
    }

    // y_t(p) = 2 (w(p) R_t(p) + (w(64 + p) I_t-1(p) + (... + w(576 + p) I_t-9(p)))),
    // R = V(p), I = V(p + 64): the window of 10 slots summed from the oldest.
    const double* w = tables::kQmf5Window;
    const V scale = splat<L>(static_cast<double>(output_scale));
    alignas(64) double limited[64 * kQmfSlots];
    for (int p = 0; p < 64; ++p) {
        const double* r_row = vx + p * kCols + kLead;
        const double* i_row = vx + (p + 64) * kCols + kLead;
        double wj[10];
        for (int j = 0; j < 10; ++j) wj[j] = w[64 * j + p];
        // Independent sums, one per group of slots.
        constexpr int kChunks = kQmfSlots / W;
        V acc[kChunks];
#pragma GCC unroll 6
        for (int c = 0; c < kChunks; ++c) acc[c] = splat<L>(wj[9]) * load<L>(i_row + W * c - 9);
        for (int j = 8; j >= 0; --j) {
            const double* row = (j % 2 == 0) ? r_row : i_row;
            const V wv = splat<L>(wj[j]);
#pragma GCC unroll 6
            for (int c = 0; c < kChunks; ++c) acc[c] = wv * load<L>(row + W * c - j) + acc[c];
        }
        // Limited to [-1, 1] after the factor 16 (a NaN passes), then scaled.
        for (int c = 0; c < kChunks; ++c) {
            const V y = splat<L>(2.0) * acc[c];
            const V o = L::limit_unit(splat<L>(16.0) * y);
            store<L>(limited + p * kQmfSlots + W * c, o * scale);
        }
    }
    // limited[p][slot] -> out[64 slot + p], four by four (one by one in the
    // portable form: the same rounding to float).
    if constexpr (L::kWidth == 1) {
        for (int slot = 0; slot < kQmfSlots; ++slot) {
            for (int p = 0; p < 64; ++p) out[64 * slot + p] = static_cast<float>(limited[p * kQmfSlots + slot]);
        }
        return;
    }
    for (int slot = 0; slot < kQmfSlots; slot += 4) {
        for (int p = 0; p < 64; p += 4) {
            const __m256d r0 = _mm256_load_pd(limited + (p + 0) * kQmfSlots + slot);
            const __m256d r1 = _mm256_load_pd(limited + (p + 1) * kQmfSlots + slot);
            const __m256d r2 = _mm256_load_pd(limited + (p + 2) * kQmfSlots + slot);
            const __m256d r3 = _mm256_load_pd(limited + (p + 3) * kQmfSlots + slot);
            const __m256d t0 = _mm256_unpacklo_pd(r0, r1);
            const __m256d t1 = _mm256_unpackhi_pd(r0, r1);
            const __m256d t2 = _mm256_unpacklo_pd(r2, r3);
            const __m256d t3 = _mm256_unpackhi_pd(r2, r3);
            float* dst = out + 64 * slot + p;
            _mm_storeu_ps(dst, _mm256_cvtpd_ps(_mm256_permute2f128_pd(t0, t2, 0x20)));
            _mm_storeu_ps(dst + 64, _mm256_cvtpd_ps(_mm256_permute2f128_pd(t1, t3, 0x20)));
            _mm_storeu_ps(dst + 128, _mm256_cvtpd_ps(_mm256_permute2f128_pd(t0, t2, 0x31)));
            _mm_storeu_ps(dst + 192, _mm256_cvtpd_ps(_mm256_permute2f128_pd(t1, t3, 0x31)));
        }
    }
}

// U(b, s) = sum over the core channels of v_c,b(s) X_c(b, s), with the
// coefficients v of every slot made by `coefficients` (interpolation of
// the upmix coefficients, upmix_object below).
template <class L>
void accumulate_band(const CoreQmf& core, unsigned core_channels, int b, const double (*v)[kQmfSlots],
                     QmfFrame& out) noexcept {
    using V = typename L::vec;
    constexpr int W = L::kWidth;
    // Groups of three vectors (12 slots with four lanes, all 24 with
    // eight): the group's six sums stay in registers over the channels.
    for (int g = 0; g < kQmfSlots; g += 3 * W) {
        V ur[3] = {};
        V ui[3] = {};
        for (unsigned c = 0; c < core_channels; ++c) {
            const double* xr = core.re(static_cast<int>(c), b) + g;
            const double* xi = core.im(static_cast<int>(c), b) + g;
            const double* vc = v[c] + g;
            for (int k = 0; k < 3; ++k) {
                const V vk = load<L>(vc + W * k);
                ur[k] += vk * load<L>(xr + W * k);
                ui[k] += vk * load<L>(xi + W * k);
            }
        }
        for (int k = 0; k < 3; ++k) {
            store<L>(out.re + b * kQmfSlots + g + W * k, ur[k]);
            store<L>(out.im + b * kQmfSlots + g + W * k, ui[k]);
        }
    }
}

// Interpolation weights of the smooth forms: t = (s + 1) / 24 over the whole
// frame, and t = (s + 1) / 12, then (s - 11) / 12, over its two halves.
struct alignas(64) UpmixWeights {
    double t24[kQmfSlots];
    double one_minus_t24[kQmfSlots];
    double t12[kQmfSlots];
    double one_minus_t12[kQmfSlots];
};

constexpr UpmixWeights make_upmix_weights() {
    UpmixWeights w{};
    for (int s = 0; s < kQmfSlots; ++s) {
        w.t24[s] = (s + 1) / 24.0;
        w.one_minus_t24[s] = 1.0 - w.t24[s];
        w.t12[s] = s < 12 ? (s + 1) / 12.0 : (s - 11) / 12.0;
        w.one_minus_t12[s] = 1.0 - w.t12[s];
    }
    return w;
}

constexpr UpmixWeights kUpmixWeights = make_upmix_weights();

// The slot numbers 0 to 23, for lane masks.
alignas(64) constexpr double kSlotIndex[kQmfSlots] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                      12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};

inline bool same_bits(const double* a, const double* b, unsigned n) noexcept {
    for (unsigned i = 0; i < n; ++i) {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, a + i, sizeof x);
        std::memcpy(&y, b + i, sizeof y);
        if (x != y) return false;
    }
    return true;
}

template <class L>
void upmix_object_lanes(const CoreQmf& core, unsigned core_channels, const UpmixObject& object, const double* previous,
                        double* next, QmfFrame& out) noexcept {
    using V = typename L::vec;
    constexpr int W = L::kWidth;
    const uint8_t* map = parameter_band_map(static_cast<int>(object.num_bands));
    if (map == nullptr) map = tables::kPbMap1;
    const bool two = object.n_dpoints == 2;
    const bool steps = object.slope_idx != 0;
    const UpmixWeights& w = kUpmixWeights;
    // Smooth forms: v(s) = a(s) x0 + b(s) x1 with (x0, x1) = (p, m0), and
    // for two data points (m0, m1) over the second half of the frame.
    const double* a = two ? w.one_minus_t12 : w.one_minus_t24;
    const double* bw = two ? w.t12 : w.t24;
    // The coefficients of every slot, per channel.  Neighbouring QMF bands
    // of one parameter band usually have the same x0 and x1 (the previous
    // coefficients are those of the parameter band too), and then the same
    // coefficients: they are made again only when x0 or x1 change.
    alignas(64) double v[kCoreChannelsMaxUpmix][kQmfSlots];
    double x[4][kCoreChannelsMaxUpmix];     // x0 first half, x1 first half, x0 second half, x1 second half
    double made[4][kCoreChannelsMaxUpmix];  // those of the coefficients in v
    bool have = false;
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
            x[0][c] = p;
            x[1][c] = m0;
            x[2][c] = two ? m0 : p;
            x[3][c] = two ? m1 : m0;
            // The last slot's coefficient, as its lane below computes it.
            next[c * kQmfBands + b] = a[kQmfSlots - 1] * x[2][c] + bw[kQmfSlots - 1] * x[3][c];
        }
        if (!steps) {
            // Compared bit for bit: equal inputs give equal coefficients.
            bool same = have;
            for (int k = 0; k < 4 && same; ++k) same = same_bits(x[k], made[k], core_channels);
            if (!same) {
                for (unsigned c = 0; c < core_channels; ++c) {
                    const V first0 = splat<L>(x[0][c]), first1 = splat<L>(x[1][c]);
                    const V second0 = splat<L>(x[2][c]), second1 = splat<L>(x[3][c]);
                    for (int s = 0; s < kQmfSlots; s += W) {
                        // The lanes of the first half (slots 0 to 11) take
                        // x0 and x1 of the first half, the others those of
                        // the second.
                        const auto first = load<L>(kSlotIndex + s) < splat<L>(12.0);
                        const V p0 = first ? first0 : second0;
                        const V p1 = first ? first1 : second1;
                        store<L>(v[c] + s, load<L>(a + s) * p0 + load<L>(bw + s) * p1);
                    }
                }
                std::memcpy(made, x, sizeof x);
                have = true;
            }
        }
        accumulate_band<L>(core, core_channels, b, v, out);
    }
}

template <class L>
void upmix_held_lanes(const CoreQmf& core, unsigned core_channels, const double* held, QmfFrame& out) noexcept {
    using V = typename L::vec;
    constexpr int kChunks = kQmfSlots / L::kWidth;
    for (int b = 0; b < kQmfBands; ++b) {
        V ur[kChunks] = {};
        V ui[kChunks] = {};
        for (unsigned c = 0; c < core_channels; ++c) {
            const V h = splat<L>(held[c * kQmfBands + b]);
            const double* xr = core.re(static_cast<int>(c), b);
            const double* xi = core.im(static_cast<int>(c), b);
#pragma GCC unroll 6
            for (int l = 0; l < kChunks; ++l) {
                ur[l] += h * load<L>(xr + L::kWidth * l);
                ui[l] += h * load<L>(xi + L::kWidth * l);
            }
        }
#pragma GCC unroll 6
        for (int l = 0; l < kChunks; ++l) {
            store<L>(out.re + b * kQmfSlots + L::kWidth * l, ur[l]);
            store<L>(out.im + b * kQmfSlots + L::kWidth * l, ui[l]);
        }
    }
}

}  // namespace
}  // namespace ekyr
