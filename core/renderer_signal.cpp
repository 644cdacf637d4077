/*
 * Runs the renderer's per-frame signal steps. analysis_input scales a frame and passes it through
 * the 640-sample delay. The four-lane qmf_analysis and qmf_synthesis wrap the shared lane
 * templates and read tables built by FftTables::init. stream_qmf copies a finished frame with
 * non-temporal stores. renderer_kernels picks one KernelSet from the dispatch layer's selected ISA
 * at first use and keeps it. surround_filter and decode_lfe keep their history in caller-owned
 * state, so each channel's calls must come once per frame, in frame order.
 */
#include "core/renderer_signal.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "core/joc_upmix.h"
#include "core/qmf_window.h"
#include "core/renderer_kernel_set.h"
#include "core/renderer_kernels.h"
#include "dsp/dispatch.h"

namespace ekyr {

namespace {

constexpr double kPi = 3.14159265358979323846;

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

// Indices 11..20 mirror onto the stored half because the taps are symmetric: j = 14 reads entry 6.
// j must lie in 0..20.
inline double surround_re(int j) {
    return kSurroundRe[j <= 10 ? j : 20 - j];
}
inline double surround_im(int j) {
    return kSurroundIm[j <= 10 ? j : 20 - j];
}

// Clamps an LFE sample to [-1, 1] before output_scale is applied.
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
    // Index 0 is rewritten because -sin(0) yields -0.0, and the table stores +0.0 there.
    twiddle_re[0] = 1.0;
    twiddle_im[0] = 0.0;
    for (int m = 0; m < 64; ++m) {
        full_sin[m] = std::sin(kPi * m / 128.0);
        full_cos[m] = std::cos(kPi * m / 128.0);
        half_sin[m] = full_sin[m] * 0.5;
        half_cos[m] = full_cos[m] * 0.5;
        // Reverses the three base-4 digits of m: m = 6 has digits 0,1,2 and maps to 2*16 + 1*4 + 0
        // = 36.
        const unsigned u = static_cast<unsigned>(m);
        input_order[m] = static_cast<uint8_t>(((u & 3u) << 4) | (((u >> 2) & 3u) << 2) | ((u >> 4) & 3u));
    }
}

// Sample n gets p + n*(c-p)/256 through one fused multiply-add, so n = 128, p = 0, c = 1 gives
// 0.5. From n = 256 on, or when p equals c, the gain is c.
float input_gain(int n, float p, float c) noexcept {
    if (p != c && n < 256) {
        const float step = (c - p) * (1.0f / 256.0f);
        return std::fmaf(static_cast<float>(n), step, p);
    }
    return c;
}

// Without a delay line, out is the scaled frame. With one, the 640 held samples come first, then
// the first kFrameSamples-640 scaled samples. The last 640 scaled samples are kept for the next
// call.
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
    qmf_analysis_lanes<Lanes4>(t, history, input, out, stream);
}

void stream_qmf(const QmfFrame& in, QmfView out) noexcept {
    for (int b = 0; b < kQmfBands; ++b) {
        const double* re = in.re + b * kQmfSlots;
        const double* im = in.im + b * kQmfSlots;
        double* dr = out.re + b * out.band_stride;
        double* di = out.im + b * out.band_stride;
        for (int l = 0; l < kQmfSlots; l += 4) {
            Lanes4::stream(dr + l, load<Lanes4>(re + l));
            Lanes4::stream(di + l, load<Lanes4>(im + l));
        }
    }
    // Non-temporal stores are weakly ordered; the fence makes them visible before any later store,
    // such as one that hands the frame to another thread.
    _mm_sfence();
}

void qmf_synthesis(const FftTables& t, double* state, const QmfFrame& in, float output_scale, float* out) noexcept {
    qmf_synthesis_lanes<Lanes4>(t, state, in, output_scale, out);
}

const KernelSet& avx2_kernels() noexcept {
    static const KernelSet set{&qmf_analysis, &qmf_synthesis, &upmix_object, &upmix_held, &stream_qmf, "avx2"};
    return set;
}

// If avx512 is selected but avx512_kernels returns null, the AVX2 set is used. sse2, neon and
// scalar all fall to the portable set.
const KernelSet& renderer_kernels() noexcept {
    static const KernelSet& chosen = []() -> const KernelSet& {
        switch (kyr::simd::selected_isa()) {
            case kyr::simd::Isa::avx512:
                if (avx512_kernels() != nullptr) return *avx512_kernels();
                return avx2_kernels();
            case kyr::simd::Isa::avx2: return avx2_kernels();
            default: return portable_kernels();
        }
    }();
    return chosen;
}

// Band 0 of x is copied into b before the band loop, because that loop overwrites band 0 with its
// delayed value.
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
        // Replacing x by -i times x (re takes im, im takes minus re) shifts its phase by -90
        // degrees.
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
            // Output slot s sums undelayed samples s-20..s. The 21 symmetric taps centre on j =
            // 10, which matches the 10-slot delay of the other bands.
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
    // Keeps entries 24..43 of b, the last 20 undelayed band-0 samples, for the next frame.
    std::memcpy(st.band0_re, b_re + kQmfSlots, sizeof st.band0_re);
    std::memcpy(st.band0_im, b_im + kQmfSlots, sizeof st.band0_im);
}

// Only a stored, different previous gain ramps; the first call uses gain throughout. A null lfe
// writes silence but still advances the line.
void decode_lfe(LfeState& st, const float* lfe, double gain, float output_scale, float* plane) noexcept {
    const bool ramp = st.has_previous_gain && st.previous_gain != gain;
    const double q = st.previous_gain;
    st.previous_gain = gain;
    st.has_previous_gain = true;
    const double scale = output_scale;
    // The first kRenderDelay outputs come from the line stored last frame, so the LFE is delayed
    // like the other planes.
    for (int n = 0; n < kRenderDelay; ++n) plane[n] = static_cast<float>(limit_unit(st.line[n]) * scale);
    constexpr int kDirect = kFrameSamples - kRenderDelay;  // 319
    for (int n = 0; n < kDirect; ++n) {
        const double x = lfe != nullptr ? static_cast<double>(lfe[n]) : 0.0;
        // With q = 0, gain = 1 and n = 64, r is 0.25. Samples 256..318 use gain.
        const double r = (ramp && n < 256) ? q + (gain - q) * n / 256.0 : gain;
        plane[kRenderDelay + n] = static_cast<float>(limit_unit(x * r) * scale);
    }
    // The last kRenderDelay inputs are stored with the final gain and unclamped; they are clamped
    // when read next frame.
    for (int n = kDirect; n < kFrameSamples; ++n) {
        const double x = lfe != nullptr ? static_cast<double>(lfe[n]) : 0.0;
        st.line[n - kDirect] = x * gain;
    }
}

}  // namespace ekyr
