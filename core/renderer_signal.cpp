#include "core/renderer_signal.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "core/qmf_window.h"
#include "core/renderer_simd.h"

namespace ekyr {

using simd4::load;
using simd4::splat;
using simd4::store;
using simd4::v4d;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kHistory = 576;

// Coefficients of the 21-tap band-0 filter of the surround phase filter,
// symmetric: h(j) = h(20 - j).
constexpr double kSurroundRe[11] = {
    0.0013996040215715766, 0.003839150769636035, 0.007512642536312342, 0.012419373728334904,
    0.018367428332567215,  0.0249701626598835,   0.03167900815606117,  0.03785000368952751,
    0.04283412545919418,   0.04607561603188515,  0.047200120985507965,
};
constexpr double kSurroundIm[11] = {
    -0.0006242550443857908, -0.0019234686624258757, -0.0042654648423194885, -0.008168308064341545,
    -0.014327201060950756,  -0.023759860545396805,  -0.03757232800126076,   -0.05577569454908371,
    -0.07568276673555374,   -0.09172472357749939,   -0.5979374051094055,
};

inline double surround_re(int j) {
    return kSurroundRe[j <= 10 ? j : 20 - j];
}
inline double surround_im(int j) {
    return kSurroundIm[j <= 10 ? j : 20 - j];
}

// In-place forward 64-point DFT of 24 independent slots at once: row r of
// re/im (rows `stride` doubles apart) holds input element input_order[r] of
// every slot on entry (base-4 digit reversal) and output element r on
// return (radix 4, decimation in time, three passes).
void fft64_slots(const FftTables& t, double* re, double* im, int stride) noexcept {
    constexpr int kChunks = kQmfSlots / 4;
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
                const v4d w1r = splat(t.twiddle_re[k * step]), w1i = splat(t.twiddle_im[k * step]);
                const v4d w2r = splat(t.twiddle_re[2 * k * step]), w2i = splat(t.twiddle_im[2 * k * step]);
                const v4d w3r = splat(t.twiddle_re[3 * k * step]), w3i = splat(t.twiddle_im[3 * k * step]);
#pragma GCC unroll 2
                for (int c = 0; c < kChunks; ++c) {
                    const int l = 4 * c;
                    const v4d a0r = load(r0 + l), a0i = load(i0 + l);
                    v4d a1r = load(r1 + l), a1i = load(i1 + l);
                    v4d a2r = load(r2 + l), a2i = load(i2 + l);
                    v4d a3r = load(r3 + l), a3i = load(i3 + l);
                    if (!trivial) {
                        const v4d b1r = w1r * a1r - w1i * a1i, b1i = w1r * a1i + w1i * a1r;
                        const v4d b2r = w2r * a2r - w2i * a2i, b2i = w2r * a2i + w2i * a2r;
                        const v4d b3r = w3r * a3r - w3i * a3i, b3i = w3r * a3i + w3i * a3r;
                        a1r = b1r;
                        a1i = b1i;
                        a2r = b2r;
                        a2i = b2i;
                        a3r = b3r;
                        a3i = b3i;
                    }
                    const v4d t0r = a0r + a2r, t0i = a0i + a2i;
                    const v4d t1r = a0r - a2r, t1i = a0i - a2i;
                    const v4d t2r = a1r + a3r, t2i = a1i + a3i;
                    // t3 = -i (a1 - a3)
                    const v4d t3r = a1i - a3i, t3i = a3r - a1r;
                    store(r0 + l, t0r + t2r);
                    store(i0 + l, t0i + t2i);
                    store(r1 + l, t1r + t3r);
                    store(i1 + l, t1i + t3i);
                    store(r2 + l, t0r - t2r);
                    store(i2 + l, t0i - t2i);
                    store(r3 + l, t1r - t3r);
                    store(i3 + l, t1i - t3i);
                }
            }
        }
    }
}

// Asks for the cache lines of [p, p + bytes) in a writable state.
inline void prefetch_for_write(const void* p, size_t bytes) {
    const char* c = static_cast<const char*>(p);
    for (size_t off = 0; off < bytes; off += 64) asm volatile("prefetchw %0" : : "m"(c[off]));
}

// A non-temporal store of four doubles to a 32-byte aligned address.
inline void stream_store(double* p, v4d v) noexcept {
    __m256d m;
    __builtin_memcpy(&m, &v, sizeof m);
    _mm256_stream_pd(p, m);
}

inline double limit_unit(double v) {
    if (v > 1.0) return 1.0;
    if (v < -1.0) return -1.0;
    return v;
}

}  // namespace

void FftTables::init() noexcept {
    for (int k = 0; k < 64; ++k) {
        twiddle_re[k] = std::cos(2.0 * kPi * k / 64.0);
        twiddle_im[k] = -std::sin(2.0 * kPi * k / 64.0);
    }
    twiddle_re[0] = 1.0;
    twiddle_im[0] = 0.0;
    for (int m = 0; m < 64; ++m) {
        full_sin[m] = std::sin(kPi * m / 128.0);
        full_cos[m] = std::cos(kPi * m / 128.0);
        half_sin[m] = full_sin[m] * 0.5;
        half_cos[m] = full_cos[m] * 0.5;
        const unsigned u = static_cast<unsigned>(m);
        input_order[m] = static_cast<uint8_t>(((u & 3u) << 4) | (((u >> 2) & 3u) << 2) | ((u >> 4) & 3u));
    }
}

float input_gain(int n, float p, float c) noexcept {
    if (p != c && n < 256) {
        const float step = (c - p) * (1.0f / 256.0f);
        return std::fmaf(static_cast<float>(n), step, p);
    }
    return c;
}

void analysis_input(const float* x, float previous, float current, float* delay640, double* out) noexcept {
    float scaled[kFrameSamples];
    int n = 0;
    if (previous != current) {
        for (; n < 256; ++n) scaled[n] = x[n] * input_gain(n, previous, current);
    }
    for (; n < kFrameSamples; ++n) scaled[n] = x[n] * current;
    if (delay640 == nullptr) {
        for (int i = 0; i < kFrameSamples; ++i) out[i] = scaled[i];
        return;
    }
    for (int i = 0; i < 640; ++i) out[i] = delay640[i];
    for (int i = 640; i < kFrameSamples; ++i) out[i] = scaled[i - 640];
    std::memcpy(delay640, scaled + kFrameSamples - 640, 640 * sizeof(float));
}

void qmf_analysis(const FftTables& t, double* history, const double* input, QmfView out, bool stream) noexcept {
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
            prefetch_for_write((i & 1) != 0 ? out.im + (i >> 1) * out.band_stride : out.re + (i >> 1) * out.band_stride,
                               kQmfSlots * sizeof(double));
        }
        const double* row = at + q * kCols + h;
        const v4d w0 = splat(w[i]), w1 = splat(w[i + 128]), w2 = splat(w[i + 256]);
        const v4d w3 = splat(w[i + 384]), w4 = splat(w[i + 512]);
#pragma GCC unroll 6
        for (int l = 0; l < kQmfSlots; l += 4) {
            const v4d z0 = w0 * load(row + l);
            const v4d z1 = w1 * load(row + l + 2);
            const v4d z2 = w2 * load(row + l + 4);
            const v4d z3 = w3 * load(row + l + 6);
            const v4d z4 = w4 * load(row + l + 8);
            store(u + i * kQmfSlots + l, z0 + z1 + z2 + z3 + z4);
        }
    }

    // c(m) = (sin + i cos)(pi m / 128) / 2 * (u(63 - m) + i u(127 - m)).
    QmfFrame f;
    for (int m = 0; m < 64; ++m) {
        const v4d sh = splat(t.half_sin[m]), ch = splat(t.half_cos[m]);
        const double* ua = u + (63 - m) * kQmfSlots;
        const double* ub = u + (127 - m) * kQmfSlots;
        double* fr = f.re + t.input_order[m] * kQmfSlots;
        double* fi = f.im + t.input_order[m] * kQmfSlots;
        for (int l = 0; l < kQmfSlots; l += 4) {
            const v4d xa = load(ua + l), xb = load(ub + l);
            store(fr + l, sh * xa - ch * xb);
            store(fi + l, sh * xb + ch * xa);
        }
    }
    fft64_slots(t, f.re, f.im, kQmfSlots);

    // X(2m) = conj(F(m)) / 64, X(2m + 1) = F(63 - m) / 64.
    const v4d scale = splat(1.0 / 64.0);
    for (int m = 0; m < 32; ++m) {
        const double* er = f.re + m * kQmfSlots;
        const double* ei = f.im + m * kQmfSlots;
        const double* orr = f.re + (63 - m) * kQmfSlots;
        const double* oi = f.im + (63 - m) * kQmfSlots;
        double* xr0 = out.re + (2 * m) * out.band_stride;
        double* xi0 = out.im + (2 * m) * out.band_stride;
        double* xr1 = out.re + (2 * m + 1) * out.band_stride;
        double* xi1 = out.im + (2 * m + 1) * out.band_stride;
        if (stream) {
            for (int l = 0; l < kQmfSlots; l += 4) {
                stream_store(xr0 + l, load(er + l) * scale);
                stream_store(xi0 + l, -(load(ei + l) * scale));
                stream_store(xr1 + l, load(orr + l) * scale);
                stream_store(xi1 + l, load(oi + l) * scale);
            }
        } else {
            for (int l = 0; l < kQmfSlots; l += 4) {
                store(xr0 + l, load(er + l) * scale);
                store(xi0 + l, -(load(ei + l) * scale));
                store(xr1 + l, load(orr + l) * scale);
                store(xi1 + l, load(oi + l) * scale);
            }
        }
    }
    if (stream) _mm_sfence();
    std::memcpy(history, a + kFrameSamples, kHistory * sizeof(double));
}

void stream_qmf(const QmfFrame& in, QmfView out) noexcept {
    for (int b = 0; b < kQmfBands; ++b) {
        const double* re = in.re + b * kQmfSlots;
        const double* im = in.im + b * kQmfSlots;
        double* dr = out.re + b * out.band_stride;
        double* di = out.im + b * out.band_stride;
        for (int l = 0; l < kQmfSlots; l += 4) {
            stream_store(dr + l, load(re + l));
            stream_store(di + l, load(im + l));
        }
    }
    _mm_sfence();
}

void qmf_synthesis(const FftTables& t, double* state, const QmfFrame& in, float output_scale, float* out) noexcept {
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
        for (int l = 0; l < kQmfSlots; l += 4) {
            store(fr0 + l, load(er + l));
            store(fi0 + l, -load(ei + l));
            store(fr1 + l, load(orr + l));
            store(fi1 + l, load(oi + l));
        }
    }
    fft64_slots(t, fre, fim, kCols);

    // V(m) + i V(m + 64) = exp(-i pi m / 128) G(m), in place.
    for (int m = 0; m < 64; ++m) {
        const v4d c = splat(t.full_cos[m]), s = splat(t.full_sin[m]);
        double* gr = fre + m * kCols;
        double* gi = fim + m * kCols;
        for (int l = 0; l < kQmfSlots; l += 4) {
            const v4d xr = load(gr + l), xi = load(gi + l);
            store(gr + l, c * xr + s * xi);
            store(gi + l, c * xi - s * xr);
        }
    }
    for (int n = 0; n < 128; ++n) {
        std::memcpy(state + n * 9, vx + n * kCols + kLead + kQmfSlots - 9, 9 * sizeof(double));
    }

    // y_t(p) = 2 (w(p) R_t(p) + (w(64 + p) I_t-1(p) + (... + w(576 + p) I_t-9(p)))),
    // R = V(p), I = V(p + 64): the window of 10 slots summed from the oldest.
    const double* w = tables::kQmf5Window;
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d minus_one = _mm256_set1_pd(-1.0);
    const __m256d scale = _mm256_set1_pd(static_cast<double>(output_scale));
    alignas(64) double limited[64 * kQmfSlots];
    for (int p = 0; p < 64; ++p) {
        const double* r_row = vx + p * kCols + kLead;
        const double* i_row = vx + (p + 64) * kCols + kLead;
        double wj[10];
        for (int j = 0; j < 10; ++j) wj[j] = w[64 * j + p];
        // Six independent sums, one per group of four slots.
        constexpr int kChunks = kQmfSlots / 4;
        v4d acc[kChunks];
#pragma GCC unroll 6
        for (int c = 0; c < kChunks; ++c) acc[c] = splat(wj[9]) * load(i_row + 4 * c - 9);
        for (int j = 8; j >= 0; --j) {
            const double* row = (j % 2 == 0) ? r_row : i_row;
            const v4d wv = splat(wj[j]);
#pragma GCC unroll 6
            for (int c = 0; c < kChunks; ++c) acc[c] = wv * load(row + 4 * c - j) + acc[c];
        }
        // Limited to [-1, 1] after the factor 16 (a NaN passes), then scaled.
        for (int c = 0; c < kChunks; ++c) {
            const v4d y = splat(2.0) * acc[c];
            __m256d o;
            __builtin_memcpy(&o, &y, sizeof o);
            o = _mm256_mul_pd(_mm256_set1_pd(16.0), o);
            o = _mm256_max_pd(minus_one, _mm256_min_pd(one, o));
            _mm256_store_pd(limited + p * kQmfSlots + 4 * c, _mm256_mul_pd(o, scale));
        }
    }
    // limited[p][slot] -> out[64 slot + p], four by four.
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

void surround_filter(QmfView x, SurroundState& st, bool on) noexcept {
    // Undelayed band-0 signal: the 20-sample history, then this frame's.
    double b_re[20 + kQmfSlots];
    double b_im[20 + kQmfSlots];
    std::memcpy(b_re, st.band0_re, sizeof st.band0_re);
    std::memcpy(b_im, st.band0_im, sizeof st.band0_im);
    std::memcpy(b_re + 20, x.re, kQmfSlots * sizeof(double));
    std::memcpy(b_im + 20, x.im, kQmfSlots * sizeof(double));

    for (int k = 0; k < kQmfBands; ++k) {
        double* xr = x.re + k * x.band_stride;
        double* xi = x.im + k * x.band_stride;
        double dr[10 + kQmfSlots];
        double di[10 + kQmfSlots];
        std::memcpy(dr, st.delay_re[k], 10 * sizeof(double));
        std::memcpy(di, st.delay_im[k], 10 * sizeof(double));
        std::memcpy(dr + 10, xr, kQmfSlots * sizeof(double));
        std::memcpy(di + 10, xi, kQmfSlots * sizeof(double));
        if (on) {
            for (int s = 0; s < kQmfSlots; ++s) {
                xr[s] = di[s];
                xi[s] = -dr[s];
            }
        } else {
            std::memcpy(xr, dr, kQmfSlots * sizeof(double));
            std::memcpy(xi, di, kQmfSlots * sizeof(double));
        }
        std::memcpy(st.delay_re[k], dr + kQmfSlots, 10 * sizeof(double));
        std::memcpy(st.delay_im[k], di + kQmfSlots, 10 * sizeof(double));
    }
    if (on) {
        for (int s = 0; s < kQmfSlots; ++s) {
            double sr = 0.0, si = 0.0;
            for (int j = 0; j <= 20; ++j) {
                const double hr = surround_re(j), hi = surround_im(j);
                const double br = b_re[s + j], bi = b_im[s + j];
                sr += hr * br - hi * bi;
                si += hr * bi + hi * br;
            }
            x.re[s] = 2.0 * sr;
            x.im[s] = 2.0 * si;
        }
    }
    std::memcpy(st.band0_re, b_re + kQmfSlots, sizeof st.band0_re);
    std::memcpy(st.band0_im, b_im + kQmfSlots, sizeof st.band0_im);
}

void decode_lfe(LfeState& st, const float* lfe, double gain, float output_scale, float* plane) noexcept {
    const bool ramp = st.has_previous_gain && st.previous_gain != gain;
    const double q = st.previous_gain;
    st.previous_gain = gain;
    st.has_previous_gain = true;
    const double scale = output_scale;
    for (int n = 0; n < kRenderDelay; ++n) plane[n] = static_cast<float>(limit_unit(st.line[n]) * scale);
    constexpr int kDirect = kFrameSamples - kRenderDelay;  // 319
    for (int n = 0; n < kDirect; ++n) {
        const double x = lfe != nullptr ? static_cast<double>(lfe[n]) : 0.0;
        const double r = (ramp && n < 256) ? q + (gain - q) * n / 256.0 : gain;
        plane[kRenderDelay + n] = static_cast<float>(limit_unit(x * r) * scale);
    }
    for (int n = kDirect; n < kFrameSamples; ++n) {
        const double x = lfe != nullptr ? static_cast<double>(lfe[n]) : 0.0;
        st.line[n - kDirect] = x * gain;
    }
}

}  // namespace ekyr
