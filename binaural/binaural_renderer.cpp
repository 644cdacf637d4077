// The second binaural renderer: kernel configuration, signal state, and the
// per-slot chain QMF analysis -> hybrid analysis -> filter and mix -> room ->
// hybrid synthesis -> QMF synthesis.
#include "binaural/binaural_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <numbers>

namespace ekyr::binaural {

namespace {

constexpr double kPi = std::numbers::pi;

Complex multiply(Complex a, Complex b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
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
            w = multiply(w, step);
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
    static constexpr const char* kInvalid = "invalid binaural kernel configuration";
    if (qmf_analysis_coefficients == nullptr || hybrid_analysis_low_kernel == nullptr ||
        hybrid_synthesis_indices == nullptr || hybrid_synthesis_values == nullptr || count == 0 ||
        qmf_synthesis_basis == nullptr || qmf_synthesis_taps == nullptr) {
        return fail(kInvalid);
    }
    // Entries address a hybrid band and a QMF band directly; one outside the
    // bands would read or write past the slot buffers.
    const size_t index_count = static_cast<size_t>(count) * 4;
    for (size_t i = 0; i < index_count; i += 4) {
        const int16_t hybrid_band = hybrid_synthesis_indices[i];
        const int16_t qmf_band = hybrid_synthesis_indices[i + 2];
        if (hybrid_band < 0 || hybrid_band >= static_cast<int16_t>(kHybridBands) || qmf_band < 0 ||
            qmf_band >= static_cast<int16_t>(kQmfBands)) {
            return fail(kInvalid);
        }
    }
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
    if (!kernels_configured_ || !room_configured_) return fail("binaural renderer is not configured");
    if (input == nullptr || filters == nullptr || sends == nullptr || output == nullptr || !std::isfinite(gain)) {
        return fail("invalid binaural process arguments");
    }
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
// done while the input is placed (see analyze_slot).
void Renderer::fft_batch() noexcept {
    constexpr uint32_t kB = kFftBatch;
    double* re = fft_re_.data();
    double* im = fft_im_.data();
    for (uint32_t half = 2; half < kFftSize; half *= 2) {
        const Complex* tw = &fft_twiddles_[half - 1];
        for (uint32_t base = 0; base < kFftSize; base += 2 * half) {
            for (uint32_t k = 0; k < half; ++k) {
                const double wr = tw[k].re;
                const double wi = tw[k].im;
                double* ar = re + (base + k) * kB;
                double* ai = im + (base + k) * kB;
                double* br = re + (base + k + half) * kB;
                double* bi = im + (base + k + half) * kB;
                for (uint32_t t = 0; t < kB; ++t) {
                    const double vr = br[t] * wr - bi[t] * wi;
                    const double vi = br[t] * wi + bi[t] * wr;
                    br[t] = ar[t] - vr;
                    bi[t] = ai[t] - vi;
                    ar[t] = ar[t] + vr;
                    ai[t] = ai[t] + vi;
                }
            }
        }
    }
}

void Renderer::analyze_slot(const double* input, uint32_t slot) noexcept {
    analysis_row_ = (analysis_row_ + 1) % kAnalysisBlocks;
    uint32_t rows[kAnalysisBlocks];
    for (uint32_t j = 0; j < kAnalysisBlocks; ++j) rows[j] = (analysis_row_ + kAnalysisBlocks - j) % kAnalysisBlocks;

    const double* in = input + static_cast<size_t>(slot) * kSlotSamples * kSources;
    for (uint32_t k = 0; k < kSources; ++k) {
        double* history = &analysis_history_[k * kAnalysisBlocks * kSlotSamples];
        double* current = history + rows[0] * kSlotSamples;
        for (uint32_t p = 0; p < kSlotSamples; ++p) current[p] = in[p * kSources + k];
        // Even and odd polyphase sums, lags in ascending order.
        double* even = &even_sum_[k * kSlotSamples];
        double* odd = &odd_sum_[k * kSlotSamples];
        std::fill_n(even, kSlotSamples, 0.0);
        std::fill_n(odd, kSlotSamples, 0.0);
        for (uint32_t j = 0; j < kAnalysisBlocks; ++j) {
            const double* c = &analysis_taps_[j * kSlotSamples];
            const double* x = history + rows[j] * kSlotSamples;
            double* acc = (j % 2 == 0) ? even : odd;
            for (uint32_t p = 0; p < kSlotSamples; ++p) acc[p] += c[p] * x[p];
        }
    }

    // Two 128-point transforms per channel (even sums at 2c, odd at 2c + 1),
    // four channels per batch.
    constexpr uint32_t kChannelsPerBatch = kFftBatch / 2;
    for (uint32_t k0 = 0; k0 < kSources; k0 += kChannelsPerBatch) {
        // Samples 64..127 are zero and land on odd bit-reversed positions, so
        // each span-2 butterfly (w = 1, b = 0) leaves a on both of its outputs.
        for (uint32_t p = 0; p < kSlotSamples; ++p) {
            const uint32_t n = bit_reverse_[p];
            const Complex tw = pre_twiddle_[p];
            for (uint32_t c = 0; c < kChannelsPerBatch; ++c) {
                const double e = even_sum_[(k0 + c) * kSlotSamples + p];
                const double o = odd_sum_[(k0 + c) * kSlotSamples + p];
                for (uint32_t at : {n * kFftBatch + 2 * c, (n + 1) * kFftBatch + 2 * c}) {
                    fft_re_[at] = e * tw.re;
                    fft_im_[at] = e * tw.im;
                    fft_re_[at + 1] = o * tw.re;
                    fft_im_[at + 1] = o * tw.im;
                }
            }
        }
        fft_batch();
        for (uint32_t c = 0; c < kChannelsPerBatch; ++c) {
            Complex* q = &qmf_[(k0 + c) * kQmfBands];
            for (uint32_t b = 0; b < kQmfBands; ++b) {
                const Complex even{fft_re_[b * kFftBatch + 2 * c], fft_im_[b * kFftBatch + 2 * c]};
                const Complex odd{fft_re_[b * kFftBatch + 2 * c + 1], fft_im_[b * kFftBatch + 2 * c + 1]};
                const Complex rotated = multiply(band_rotation_[b], even);
                q[b] = multiply({odd.re + rotated.re, odd.im + rotated.im}, post_twiddle_[b]);
            }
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
        double joined[kOutputs] = {};
        for (uint32_t i = 0; i < kInputs; ++i) {
            const double* row = &low_kernel_[i * kOutputs];
            for (uint32_t o = 0; o < kOutputs; ++o) joined[o] += g[i] * row[o];
        }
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
            const Complex l = multiply(h[b], {f_left[2 * b], f_left[2 * b + 1]});
            const Complex r = multiply(h[b], {f_right[2 * b], f_right[2 * b + 1]});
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
        std::fill_n(u[e], kBasisOut, 0.0);
    }
    for (uint32_t m = 0; m < kInputs; ++m) {
        const double* row = &basis_[m * kBasisOut];
        const double y0 = y[0][m];
        const double y1 = y[1][m];
        for (uint32_t i = 0; i < kBasisOut; ++i) {
            u[0][i] += row[i] * y0;
            u[1][i] += row[i] * y1;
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
            for (uint32_t p = 0; p < kSlotSamples; ++p) {
                const double inner =
                    t[p] * uj[p] + t[64 + p] * uj[64 + p] + t[128 + p] * uj[128 + p] + t[192 + p] * uj[192 + p];
                o[p] += inner;
            }
        }
        for (uint32_t p = 0; p < kSlotSamples; ++p) out[p * kEars + e] = gain * o[p];
    }
}

}  // namespace ekyr::binaural
