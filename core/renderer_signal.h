// Signal path of the object renderer: input gain and delay, the 64-band
// complex QMF analysis and synthesis, the surround phase filter and the LFE
// path.  All filterbank arithmetic is in double precision.
#pragma once

#include "base/constants.h"

#include <cstdint>

namespace ekyr {

inline constexpr int kFrameSamples = static_cast<int>(kyr::kFrameSamples);
inline constexpr int kQmfBands = 64;
inline constexpr int kQmfSlots = 24;
inline constexpr int kQmfLength = kQmfBands * kQmfSlots;
// Input delay plus filterbank delay of every output plane.
inline constexpr int kRenderDelay = 1217;

// One frame of a QMF signal: 64 bands x 24 slots, band-major (all slots of
// band 0, then band 1, ...), real and imaginary parts apart.  The padding
// keeps the parts of neighbouring frames in an array from sharing cache
// sets (their distance is not a multiple of 4096 bytes).
struct alignas(64) QmfFrame {
    double re[kQmfLength];
    double pad0[40];
    double im[kQmfLength];
    double pad1[48];
};

// A view of one channel's QMF signal: band k's 24 slots start at
// re + k * band_stride and im + k * band_stride.
struct QmfView {
    double* re;
    double* im;
    int band_stride;
};

inline QmfView view_of(QmfFrame& f) noexcept {
    return QmfView{f.re, f.im, kQmfSlots};
}

// The QMF signals of the 7 core channels of one frame, band-interleaved so
// that the upmix reads them in one stream: for each band, for each channel,
// 24 real then 24 imaginary values.
struct alignas(64) CoreQmf {
    static constexpr int kChannels = 7;
    static constexpr int kBandStride = kChannels * 2 * kQmfSlots;
    double v[kQmfBands * kBandStride];

    const double* re(int channel, int band) const noexcept { return v + band * kBandStride + channel * 2 * kQmfSlots; }
    const double* im(int channel, int band) const noexcept { return re(channel, band) + kQmfSlots; }
    QmfView channel(int c) noexcept {
        return QmfView{v + c * 2 * kQmfSlots, v + c * 2 * kQmfSlots + kQmfSlots, kBandStride};
    }
};

// Tables of the FFT-based filterbank, computed once per renderer.
struct FftTables {
    double twiddle_re[64];  // exp(-2 pi i k / 64)
    double twiddle_im[64];
    double half_sin[64];      // sin(pi m / 128) / 2
    double half_cos[64];      // cos(pi m / 128) / 2
    double full_sin[64];      // sin(pi m / 128)
    double full_cos[64];      // cos(pi m / 128)
    uint8_t input_order[64];  // base-4 digit reversal of 0..63

    void init() noexcept;
};

// Scales 1536 input samples by the gain ramp from `previous` to `current`
// (the first 256 samples ramp when the two differ) and passes them through
// the 640-sample input delay line when one is given; `out` receives the
// analysis input of the frame's 24 slots.
void analysis_input(const float* x, float previous, float current, float* delay640, double* out) noexcept;

// Gain of input sample n of a frame whose gain ramps from p to c.
float input_gain(int n, float p, float c) noexcept;

// QMF analysis of the 24 slots of one frame.  `history` holds the 576 most
// recent analysis-input samples, oldest first, and is updated.  With
// `stream` the output is written with non-temporal stores (the values are
// the same): for a signal that other threads read next, whose lines would
// otherwise have to be taken back from their caches one by one.
void qmf_analysis(const FftTables& tables, double* history, const double* input, QmfView out,
                  bool stream = false) noexcept;

// Copies a frame's QMF signal into `out` with non-temporal stores.
void stream_qmf(const QmfFrame& in, QmfView out) noexcept;

// Doubles of the synthesis state of one object.
inline constexpr int kSynthesisState = 9 * 128;

// QMF synthesis of the 24 slots of one frame into 1536 samples, each
// limited to [-1, 1] after the factor 16, then scaled by `output_scale`.
// `state` (kSynthesisState doubles) holds the 128 values V(n) of each of the
// 9 previous slots, [n][slot], oldest slot first.
void qmf_synthesis(const FftTables& tables, double* state, const QmfFrame& in, float output_scale, float* out) noexcept;

// Surround phase filter state of one channel (Ls or Rs).
struct SurroundState {
    double delay_re[kQmfBands][10];  // the 10 most recent undelayed slots, oldest first
    double delay_im[kQmfBands][10];
    double band0_re[20];  // the 20 most recent undelayed band-0 samples, oldest first
    double band0_im[20];
};

// Delays the channel's QMF signal by 10 slots; with `on`, shifts its phase
// by -90 degrees (band 0 through a 21-tap filter).
void surround_filter(QmfView x, SurroundState& state, bool on) noexcept;

// LFE path state.
struct LfeState {
    double line[kRenderDelay];
    double previous_gain;
    bool has_previous_gain;
};

// Writes plane 0 of a frame: the delayed LFE with gain `gain`, ramping from
// the previous gain over the first 256 input samples.  `lfe` may be null.
void decode_lfe(LfeState& state, const float* lfe, double gain, float output_scale, float* plane) noexcept;

}  // namespace ekyr
