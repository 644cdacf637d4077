// The second binaural renderer: kernel configuration, signal state, and the
// per-slot chain QMF analysis -> hybrid analysis -> filter and mix -> room ->
// hybrid synthesis -> QMF synthesis.
#include "binaural/binaural_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "binaural/binaural_renderer_checks.h"

namespace ekyr::binaural {

namespace {

constexpr double kPi = std::numbers::pi;

// Four doubles in one 256-bit register.  Lanes are computed exactly as the
// scalar expressions would be (products and sums rounded one by one; no
// contraction), only four at a time.
typedef double V4 __attribute__((vector_size(32)));

V4 load4(const double* p) {
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store4(double* p, V4 v) {
    std::memcpy(p, &v, sizeof v);
}

V4 splat4(double x) {
    return V4{x, x, x, x};
}

uint8_t reverse_bits7(uint32_t v) {
    uint32_t r = 0;
    for (uint32_t bit = 0; bit < kFftLog2; ++bit) r |= ((v >> bit) & 1u) << (kFftLog2 - 1 - bit);
    return static_cast<uint8_t>(r);
}

}  // namespace

Renderer::Renderer() noexcept {
    for (uint32_t i = 0; i < kFftSize; ++i) bit_reverse_[i] = reverse_bits7(i);
    for (uint32_t k = 0; k < kQmfBands; ++k) {
        const double pre = kPi * k / 128.0;
        pre_twiddle_[k] = {std::cos(pre), -std::sin(pre)};
        const double post = 3.0 * kPi * (k + 0.5) / 128.0;
        post_twiddle_[k] = {std::cos(post), -std::sin(post)};
        band_rotation_[k] = {0.0, (k % 2 == 0) ? 1.0 : -1.0};
    }
    // Twiddles by recurrence: in every butterfly group w starts at 1 and is
    // multiplied by exp(-2 pi i / span) after each butterfly.  Every group of
    // a stage sees the same sequence, so it is formed once here.
    for (uint32_t half = 1; half < kFftSize; half *= 2) {
        const double angle = 2.0 * kPi / static_cast<double>(2 * half);
        const Complex step{std::cos(angle), -std::sin(angle)};
        Complex w{1.0, 0.0};
        for (uint32_t k = 0; k < half; ++k) {
            fft_twiddles_[half - 1 + k] = w;
            w = complex_multiply(w, step);
        }
    }
}

int32_t Renderer::fail(const char* text) noexcept {
    std::snprintf(error_, sizeof error_, "%s", text);
    return -1;
}

void Renderer::clear_signal() noexcept {
    analysis_history_.fill(0.0);
    analysis_row_ = 0;
    low_history_.fill({0.0, 0.0});
    low_row_ = 0;
    upper_delay_.fill({0.0, 0.0});
    upper_row_ = 0;
    synthesis_history_.fill(0.0);
    synthesis_row_ = 0;
    room_.clear_signal();
    error_[0] = '\0';
}

int32_t Renderer::configure_kernels(const double* qmf_analysis_coefficients, const double* hybrid_analysis_low_kernel,
                                    const int16_t* hybrid_synthesis_indices, const double* hybrid_synthesis_values,
                                    uint32_t count, const double* qmf_synthesis_basis,
                                    const double* qmf_synthesis_taps) noexcept {
    if (const char* refused =
            check_kernels(qmf_analysis_coefficients, hybrid_analysis_low_kernel, hybrid_synthesis_indices,
                          hybrid_synthesis_values, count, qmf_synthesis_basis, qmf_synthesis_taps)) {
        return fail(refused);
    }
    const size_t index_count = static_cast<size_t>(count) * 4;
    std::vector<int16_t> indices;
    std::vector<double> values;
    try {
        indices.assign(hybrid_synthesis_indices, hybrid_synthesis_indices + index_count);
        values.assign(hybrid_synthesis_values, hybrid_synthesis_values + count);
    } catch (...) {
        return fail("binaural kernel configuration out of memory");
    }
    synthesis_indices_.swap(indices);
    synthesis_values_.swap(values);

    for (uint32_t p = 0; p < kSlotSamples; ++p) {
        for (uint32_t j = 0; j < kAnalysisBlocks; ++j) {
            analysis_taps_[j * kSlotSamples + p] = qmf_analysis_coefficients[p * kAnalysisBlocks + j];
        }
    }
    std::copy_n(hybrid_analysis_low_kernel, low_kernel_.size(), low_kernel_.begin());
    // basis[p][c][m] (output sample, phase, input value) kept as [m][c][p].
    constexpr uint32_t kInputs = 2 * kQmfBands;
    for (uint32_t p = 0; p < kSlotSamples; ++p) {
        for (uint32_t c = 0; c < 4; ++c) {
            for (uint32_t m = 0; m < kInputs; ++m) {
                basis_[(m * 4 + c) * kSlotSamples + p] = qmf_synthesis_basis[(p * 4 + c) * kInputs + m];
            }
        }
    }
    // taps[p][j][c] (output sample, slot lag, phase) kept as [j][c][p].
    for (uint32_t p = 0; p < kSlotSamples; ++p) {
        for (uint32_t j = 0; j < kSynthesisSlots; ++j) {
            for (uint32_t c = 0; c < 4; ++c) {
                synthesis_taps_[(j * 4 + c) * kSlotSamples + p] = qmf_synthesis_taps[(p * kSynthesisSlots + j) * 4 + c];
            }
        }
    }
    kernels_configured_ = true;
    clear_signal();
    return 0;
}

int32_t Renderer::process(const double* input, const double* filters, const double* sends, double gain,
                          double* output) noexcept {
    if (!kernels_configured_ || !room_configured_) return fail(kNotConfigured);
    if (const char* refused = check_process(input, filters, sends, gain, output)) return fail(refused);
    for (uint32_t s = 0; s < kSlotsPerCall; ++s) {
        analyze_slot(input, s);
        hybrid_slot();
        mix_slot(filters, sends);
        process_room(room_send_.data(), room_out_.data());
        for (uint32_t i = 0; i < kEars * kHybridBands; ++i) {
            binaural_[i].re += room_out_[i].re;
            binaural_[i].im += room_out_[i].im;
        }
        synthesize_slot(gain, output, s);
    }
    return 0;
}

// Radix-2 decimation in time over kFftBatch transforms side by side (element
// n of transform t at n * kFftBatch + t), from span 4 on: the span-2 stage is
// done while the input is placed (see analyze_slot).  Two successive stages
// (spans 2h and 4h) run in one pass over each quartet k, k + h, k + 2h,
// k + 3h, which they map onto itself; every butterfly is the one of its own
// stage, so the result is that of stage after stage.
void Renderer::fft_batch() noexcept {
    constexpr uint32_t kB = kFftBatch;
    double* re = fft_re_.data();
    double* im = fft_im_.data();
    static_assert(kFftLog2 == 7, "spans 4 to 128 make three double passes");
    for (uint32_t h = 2; h < kFftSize; h *= 4) {
        const Complex* first = &fft_twiddles_[h - 1];       // span 2h
        const Complex* second = &fft_twiddles_[2 * h - 1];  // span 4h
        for (uint32_t base = 0; base < kFftSize; base += 4 * h) {
            for (uint32_t k = 0; k < h; ++k) {
                const V4 w1r = splat4(first[k].re), w1i = splat4(first[k].im);
                const V4 w2r = splat4(second[k].re), w2i = splat4(second[k].im);
                const V4 w3r = splat4(second[k + h].re), w3i = splat4(second[k + h].im);
                double* r0 = re + (base + k) * kB;
                double* i0 = im + (base + k) * kB;
                double* r1 = r0 + h * kB;
                double* i1 = i0 + h * kB;
                double* r2 = r0 + 2 * h * kB;
                double* i2 = i0 + 2 * h * kB;
                double* r3 = r0 + 3 * h * kB;
                double* i3 = i0 + 3 * h * kB;
                for (uint32_t t = 0; t < kB; t += 4) {
                    const V4 x0r = load4(r0 + t), x0i = load4(i0 + t), x1r = load4(r1 + t), x1i = load4(i1 + t);
                    const V4 x2r = load4(r2 + t), x2i = load4(i2 + t), x3r = load4(r3 + t), x3i = load4(i3 + t);
                    // Span 2h: (0, 1) and (2, 3), both with w1.
                    V4 vr = x1r * w1r - x1i * w1i;
                    V4 vi = x1r * w1i + x1i * w1r;
                    const V4 a1r = x0r - vr, a1i = x0i - vi;
                    const V4 a0r = x0r + vr, a0i = x0i + vi;
                    vr = x3r * w1r - x3i * w1i;
                    vi = x3r * w1i + x3i * w1r;
                    const V4 a3r = x2r - vr, a3i = x2i - vi;
                    const V4 a2r = x2r + vr, a2i = x2i + vi;
                    // Span 4h: (0, 2) with w2 and (1, 3) with w3.
                    vr = a2r * w2r - a2i * w2i;
                    vi = a2r * w2i + a2i * w2r;
                    store4(r2 + t, a0r - vr);
                    store4(i2 + t, a0i - vi);
                    store4(r0 + t, a0r + vr);
                    store4(i0 + t, a0i + vi);
                    vr = a3r * w3r - a3i * w3i;
                    vi = a3r * w3i + a3i * w3r;
                    store4(r3 + t, a1r - vr);
                    store4(i3 + t, a1i - vi);
                    store4(r1 + t, a1r + vr);
                    store4(i1 + t, a1i + vi);
                }
            }
        }
    }
}

void Renderer::analyze_slot(const double* input, uint32_t slot) noexcept {
    constexpr uint32_t kBlock = kSlotSamples * kSources;  // one slot of every channel, [sample][channel]
    analysis_row_ = (analysis_row_ + 1) % kAnalysisBlocks;
    const double* blocks[kAnalysisBlocks];
    for (uint32_t j = 0; j < kAnalysisBlocks; ++j) {
        blocks[j] = &analysis_history_[((analysis_row_ + kAnalysisBlocks - j) % kAnalysisBlocks) * kBlock];
    }
    std::copy_n(input + static_cast<size_t>(slot) * kBlock, kBlock, &analysis_history_[analysis_row_ * kBlock]);

    // Even and odd polyphase sums, lags in ascending order, four channels at
    // a time.
    for (uint32_t p = 0; p < kSlotSamples; ++p) {
        for (uint32_t k = 0; k < kSources; k += 4) {
            V4 even = splat4(0.0);
            V4 odd = splat4(0.0);
            for (uint32_t j = 0; j < kAnalysisBlocks; j += 2) {
                even += splat4(analysis_taps_[j * kSlotSamples + p]) * load4(blocks[j] + p * kSources + k);
                odd += splat4(analysis_taps_[(j + 1) * kSlotSamples + p]) * load4(blocks[j + 1] + p * kSources + k);
            }
            store4(&even_sum_[p * kSources + k], even);
            store4(&odd_sum_[p * kSources + k], odd);
        }
    }

    // Two 128-point transforms per channel, four channels per batch: lanes
    // 0..3 the even sums, 4..7 the odd sums.
    static_assert(kFftBatch == 8, "a batch is four channels, even and odd");
    for (uint32_t k0 = 0; k0 < kSources; k0 += 4) {
        // Samples 64..127 are zero and land on odd bit-reversed positions, so
        // each span-2 butterfly (w = 1, b = 0) leaves a on both of its outputs.
        for (uint32_t p = 0; p < kSlotSamples; ++p) {
            const uint32_t n = bit_reverse_[p];
            const V4 tr = splat4(pre_twiddle_[p].re);
            const V4 ti = splat4(pre_twiddle_[p].im);
            const V4 e = load4(&even_sum_[p * kSources + k0]);
            const V4 o = load4(&odd_sum_[p * kSources + k0]);
            for (uint32_t at : {n * kFftBatch, (n + 1) * kFftBatch}) {
                store4(&fft_re_[at], e * tr);
                store4(&fft_im_[at], e * ti);
                store4(&fft_re_[at + 4], o * tr);
                store4(&fft_im_[at + 4], o * ti);
            }
        }
        fft_batch();
        // Q[b] = (odd + i (-1)^b even) exp(-3 pi i (b + 1/2) / 128).
        for (uint32_t b = 0; b < kQmfBands; ++b) {
            const V4 er = load4(&fft_re_[b * kFftBatch]);
            const V4 ei = load4(&fft_im_[b * kFftBatch]);
            const V4 rr = splat4(band_rotation_[b].re);
            const V4 ri = splat4(band_rotation_[b].im);
            const V4 sr = load4(&fft_re_[b * kFftBatch + 4]) + (rr * er - ri * ei);
            const V4 si = load4(&fft_im_[b * kFftBatch + 4]) + (rr * ei + ri * er);
            const V4 pr = splat4(post_twiddle_[b].re);
            const V4 pi = splat4(post_twiddle_[b].im);
            const V4 qr = sr * pr - si * pi;
            const V4 qi = sr * pi + si * pr;
            for (uint32_t c = 0; c < 4; ++c) qmf_[(k0 + c) * kQmfBands + b] = {qr[c], qi[c]};
        }
    }
}

void Renderer::hybrid_slot() noexcept {
    low_row_ = (low_row_ + 1) % kLowTaps;
    uint32_t rows[kLowTaps];
    for (uint32_t t = 0; t < kLowTaps; ++t) rows[t] = (low_row_ + kLowTaps - t) % kLowTaps;
    constexpr uint32_t kInputs = 2 * kLowBands * kLowTaps;  // 78
    constexpr uint32_t kOutputs = 2 * kLowHybridBands;      // 32

    for (uint32_t k = 0; k < kSources; ++k) {
        const Complex* q = &qmf_[k * kQmfBands];
        Complex* low = &low_history_[k * kLowTaps * kLowBands];
        std::copy_n(q, kLowBands, low + rows[0] * kLowBands);
        // Input row g[(b * 2 + part) * 13 + t]: part of QMF band b, t slots back.
        double g[kInputs];
        for (uint32_t b = 0; b < kLowBands; ++b) {
            for (uint32_t t = 0; t < kLowTaps; ++t) {
                const Complex v = low[rows[t] * kLowBands + b];
                g[(b * 2) * kLowTaps + t] = v.re;
                g[(b * 2 + 1) * kLowTaps + t] = v.im;
            }
        }
        V4 acc[kOutputs / 4] = {};
        for (uint32_t i = 0; i < kInputs; ++i) {
            const double* row = &low_kernel_[i * kOutputs];
            const V4 gi = splat4(g[i]);
            for (uint32_t o = 0; o < kOutputs / 4; ++o) acc[o] += gi * load4(row + 4 * o);
        }
        double joined[kOutputs];
        for (uint32_t o = 0; o < kOutputs / 4; ++o) store4(joined + 4 * o, acc[o]);
        Complex* h = &hybrid_[k * kHybridBands];
        for (uint32_t o = 0; o < kLowHybridBands; ++o) h[o] = {joined[2 * o], joined[2 * o + 1]};
        // Bands 3..63 leave the six-slot delay as the current slot enters it.
        Complex* upper = &upper_delay_[(k * kUpperDelay + upper_row_) * kUpperBands];
        std::copy_n(upper, kUpperBands, h + kLowHybridBands);
        std::copy_n(q + kLowBands, kUpperBands, upper);
    }
    upper_row_ = (upper_row_ + 1) % kUpperDelay;
}

void Renderer::mix_slot(const double* filters, const double* sends) noexcept {
    binaural_.fill({0.0, 0.0});
    room_send_.fill({0.0, 0.0});
    Complex* left = &binaural_[0];
    Complex* right = &binaural_[kHybridBands];
    for (uint32_t k = kSources; k-- > 0;) {
        const Complex* h = &hybrid_[k * kHybridBands];
        const double send = sends[k];
        const double* f_left = filters + static_cast<size_t>(k) * kEars * kHybridBands * 2;
        const double* f_right = f_left + kHybridBands * 2;
        for (uint32_t b = 0; b < kHybridBands; ++b) {
            room_send_[b].re += send * h[b].re;
            room_send_[b].im += send * h[b].im;
            const Complex l = complex_multiply(h[b], {f_left[2 * b], f_left[2 * b + 1]});
            const Complex r = complex_multiply(h[b], {f_right[2 * b], f_right[2 * b + 1]});
            left[b].re += l.re;
            left[b].im += l.im;
            right[b].re += r.re;
            right[b].im += r.im;
        }
    }
}

void Renderer::synthesize_slot(double gain, double* output, uint32_t slot) noexcept {
    constexpr uint32_t kInputs = 2 * kQmfBands;  // 128 reals per ear
    constexpr uint32_t kBasisOut = 4 * kSlotSamples;
    // Hybrid synthesis: the sparse real map of the stored entries, in order.
    double y[kEars][kInputs] = {};
    const size_t entries = synthesis_values_.size();
    for (uint32_t e = 0; e < kEars; ++e) {
        const Complex* b = &binaural_[e * kHybridBands];
        for (size_t i = 0; i < entries; ++i) {
            const int16_t* idx = &synthesis_indices_[4 * i];
            const Complex v = b[idx[0]];
            const double x = idx[1] == 0 ? v.re : v.im;
            y[e][2 * idx[2] + (idx[3] == 0 ? 0 : 1)] += x * synthesis_values_[i];
        }
    }
    // Basis outputs U[c][p] = sum over m of basis[p][c][m] y[m], m ascending.
    synthesis_row_ = (synthesis_row_ + 1) % kSynthesisSlots;
    double* u[kEars];
    for (uint32_t e = 0; e < kEars; ++e) {
        u[e] = &synthesis_history_[(e * kSynthesisSlots + synthesis_row_) * kBasisOut];
    }
    // Sixteen outputs of both ears at a time stay in registers over all m.
    constexpr uint32_t kChunk = 16;
    for (uint32_t i0 = 0; i0 < kBasisOut; i0 += kChunk) {
        V4 acc0[kChunk / 4] = {};
        V4 acc1[kChunk / 4] = {};
        for (uint32_t m = 0; m < kInputs; ++m) {
            const double* row = &basis_[m * kBasisOut + i0];
            const V4 y0 = splat4(y[0][m]);
            const V4 y1 = splat4(y[1][m]);
            for (uint32_t i = 0; i < kChunk / 4; ++i) {
                const V4 b = load4(row + 4 * i);
                acc0[i] += b * y0;
                acc1[i] += b * y1;
            }
        }
        for (uint32_t i = 0; i < kChunk / 4; ++i) {
            store4(u[0] + i0 + 4 * i, acc0[i]);
            store4(u[1] + i0 + 4 * i, acc1[i]);
        }
    }
    // o[p] = sum over lags j of (sum over phases c of taps[p][j][c] U_j[c][p]).
    double* out = output + static_cast<size_t>(slot) * kSlotSamples * kEars;
    for (uint32_t e = 0; e < kEars; ++e) {
        double o[kSlotSamples] = {};
        for (uint32_t j = 0; j < kSynthesisSlots; ++j) {
            const uint32_t row = (synthesis_row_ + kSynthesisSlots - j) % kSynthesisSlots;
            const double* uj = &synthesis_history_[(e * kSynthesisSlots + row) * kBasisOut];
            const double* t = &synthesis_taps_[j * kBasisOut];
            for (uint32_t p = 0; p < kSlotSamples; p += 4) {
                const V4 inner = load4(t + p) * load4(uj + p) + load4(t + 64 + p) * load4(uj + 64 + p) +
                                 load4(t + 128 + p) * load4(uj + 128 + p) + load4(t + 192 + p) * load4(uj + 192 + p);
                store4(o + p, load4(o + p) + inner);
            }
        }
        for (uint32_t p = 0; p < kSlotSamples; ++p) out[p * kEars + e] = gain * o[p];
    }
}

}  // namespace ekyr::binaural
