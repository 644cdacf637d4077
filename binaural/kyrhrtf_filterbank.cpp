#include "binaural/kyrhrtf_filterbank.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "binaural/kyrhrtf_loops.h"
#include "dsp/dispatch.h"

namespace ekyr::sofa_binaural {

namespace {

constexpr uint32_t kLowValues = kLowQmfBands * 2 * kHybridTaps;  // 78 inputs of the low-band join
constexpr uint32_t kJoinOutputs = kLowHybridBands * 2;           // 32 outputs
constexpr uint32_t kBasisOutputs = kQmfBands * 4;                // 256 per slot and ear

// The upper bands kept from the slots before the call go into the call's
// first slots' ring rows; those not yet due move to the front of
// `next_upper`.
template <class RingRow>
void place_delayed_upper(const Complex* upper, uint32_t slots, const RingRow& ring_row, Complex* next_upper) {
    for (uint32_t s = 0; s < std::min(slots, kUpperDelaySlots); ++s) {
        const Complex* u = upper + s * kUpperQmfBands;
        std::copy(u, u + kUpperQmfBands, ring_row(s) + kLowHybridBands);
    }
    for (uint32_t i = 0; i + slots < kUpperDelaySlots; ++i) {
        const Complex* u = upper + (i + slots) * kUpperQmfBands;
        std::copy(u, u + kUpperQmfBands, next_upper + i * kUpperQmfBands);
    }
}

}  // namespace

KyrhrtfFilterbank::KyrhrtfFilterbank()
    : analysis_(kQmfBands * kAnalysisLags, 0.0),
      analysis_by_lag_(kQmfBands * kAnalysisLags, 0.0),
      stage_twiddles_(2 * (kFftSize - 1), 0.0),
      low_kernel_(kLowValues * kJoinOutputs, 0.0),
      basis_(kQmfBands * 4 * 2 * kQmfBands, 0.0),
      basis_transposed_(kQmfBands * 4 * 2 * kQmfBands, 0.0),
      basis_pairs_(kQmfBands * 4 * 2 * kQmfBands, 0.0),
      taps_(kQmfBands * kSynthesisLags * 4, 0.0),
      taps_by_lag_(kQmfBands * kSynthesisLags * 4, 0.0) {
    set_capacity(kFrameBlocks * kMaxSlots);
    // 128-point forward plan: 7-bit reversal and the stage twiddles of spans
    // 2, 4, ..., 128, each stage's exp(-2 pi i j / span) for j < span / 2.
    for (uint32_t i = 0; i < kFftSize; ++i) {
        uint32_t r = 0;
        for (uint32_t bit = 0; bit < 7; ++bit) r |= ((i >> bit) & 1u) << (6 - bit);
        bit_reverse_[i] = r;
    }
    size_t offset = 0;
    size_t stage = 0;
    for (uint32_t span = 2; span <= kFftSize; span *= 2, ++stage) {
        stage_offsets_[stage] = offset;
        for (uint32_t j = 0; j < span / 2; ++j) {
            const double angle = -2.0 * std::numbers::pi * j / span;
            stage_twiddles_[2 * (offset + j)] = std::cos(angle);
            stage_twiddles_[2 * (offset + j) + 1] = std::sin(angle);
        }
        offset += span / 2;
    }
    for (uint32_t k = 0; k < kQmfBands; ++k) {
        const double pre = -std::numbers::pi * k / 128.0;
        const double post = -3.0 * std::numbers::pi * (k + 0.5) / 128.0;
        pre_cos_[k] = std::cos(pre);
        pre_sin_[k] = std::sin(pre);
        post_cos_[k] = std::cos(post);
        post_sin_[k] = std::sin(post);
        band_sign_[k] = (k & 1u) ? -1.0 : 1.0;
    }
    tables_.window = analysis_by_lag_.data();
    tables_.pre_cos = pre_cos_;
    tables_.pre_sin = pre_sin_;
    tables_.post_cos = post_cos_;
    tables_.post_sin = post_sin_;
    tables_.band_sign = band_sign_;
    tables_.bit_reverse = bit_reverse_;
    tables_.twiddles = stage_twiddles_.data();
    tables_.stage_offsets = stage_offsets_;
}

bool KyrhrtfFilterbank::synthesis_indices_valid(const int16_t* indices, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const int16_t* e = indices + 4 * static_cast<size_t>(i);
        if (e[0] < 0 || e[0] >= static_cast<int>(kHybridBands)) return false;
        if (e[1] < 0 || e[1] > 1) return false;
        if (e[2] < 0 || e[2] >= static_cast<int>(kQmfBands)) return false;
        if (e[3] < 0 || e[3] > 1) return false;
    }
    return true;
}

void KyrhrtfFilterbank::configure(const KernelTablesView& t) {
    std::vector<SynthesisEntry> entries(t.count);
    for (uint32_t i = 0; i < t.count; ++i) {
        const int16_t* e = t.synthesis_indices + 4 * static_cast<size_t>(i);
        entries[i] = {e[0], e[1], e[2], e[3], t.synthesis_values[i]};
    }
    entries_.swap(entries);
    std::copy(t.qmf_analysis, t.qmf_analysis + analysis_.size(), analysis_.begin());
    for (uint32_t p = 0; p < kQmfBands; ++p) {
        for (uint32_t j = 0; j < kAnalysisLags; ++j)
            analysis_by_lag_[j * kQmfBands + p] = analysis_[p * kAnalysisLags + j];
    }
    std::copy(t.hybrid_low_kernel, t.hybrid_low_kernel + low_kernel_.size(), low_kernel_.begin());
    low_kernel_finite_ = std::all_of(low_kernel_.begin(), low_kernel_.end(), [](double v) { return std::isfinite(v); });
    const auto butterflies = kyr::simd::kernels().fft_butterflies;
    runs_ = low_kernel_finite_ && kyrhrtf_loops().qmf_run != nullptr &&
            (butterflies == kyr::simd::kernels_intrin_avx2().fft_butterflies ||
             butterflies == kyr::simd::kernels_intrin_avx512().fft_butterflies);
    std::copy(t.synthesis_basis, t.synthesis_basis + basis_.size(), basis_.begin());
    constexpr uint32_t kInputs = 2 * kQmfBands;  // 128 reals per slot
    for (uint32_t n = 0; n < kQmfBands; ++n) {
        for (uint32_t c = 0; c < 4; ++c) {
            for (uint32_t m = 0; m < kInputs; ++m) {
                basis_transposed_[(n * kInputs + m) * 4 + c] = basis_[(n * 4 + c) * kInputs + m];
            }
        }
    }
    basis_pairs_layout(basis_transposed_.data(), basis_pairs_.data());
    std::copy(t.synthesis_taps, t.synthesis_taps + taps_.size(), taps_.begin());
    for (uint32_t p = 0; p < kQmfBands; ++p) {
        for (uint32_t j = 0; j < kSynthesisLags; ++j) {
            for (uint32_t c = 0; c < 4; ++c)
                taps_by_lag_[(j * 4 + c) * kQmfBands + p] = taps_[(p * kSynthesisLags + j) * 4 + c];
        }
    }
}

void KyrhrtfFilterbank::set_capacity(uint32_t slots) {
    // Everything is allocated before anything changes.
    const uint32_t frames = slots * kSlotSamples;
    Channel fresh[kSources];
    for (Channel& c : fresh) {
        c.samples.assign(kAnalysisHistory + frames, 0.0);
        c.low_lanes.assign(2 * kLowQmfBands * (kLowHistorySlots + slots), 0.0);
        c.low.assign((kLowHistorySlots + kMaxSlots) * kLowQmfBands, Complex{});
        c.upper.assign(kUpperDelaySlots * kUpperQmfBands, Complex{});
        c.rows.assign(kMaxSlots * kLowValues, 0.0);
        c.joined.assign(kMaxSlots * kJoinOutputs, 0.0);
        c.fft.assign(2 * kFftSize, 0.0);
    }
    std::vector<Complex> qmf_out(static_cast<size_t>(kEars) * slots * kQmfBands);
    std::vector<double> synthesis(static_cast<size_t>(kEars) * (kSynthesisHistorySlots + slots) * kBasisOutputs, 0.0);
    std::vector<double> by_branch(static_cast<size_t>(kSynthesisHistorySlots + slots) * kBasisOutputs, 0.0);
    for (uint32_t k = 0; k < kSources; ++k) std::swap(channels_[k], fresh[k]);
    qmf_out_.swap(qmf_out);
    synthesis_.swap(synthesis);
    synthesis_by_branch_.swap(by_branch);
    capacity_ = slots;
}

void KyrhrtfFilterbank::clear_history() {
    for (Channel& c : channels_) {
        std::fill(c.samples.begin(), c.samples.end(), 0.0);
        std::fill(c.low_lanes.begin(), c.low_lanes.end(), 0.0);
        std::fill(c.low.begin(), c.low.end(), Complex{});
        std::fill(c.upper.begin(), c.upper.end(), Complex{});
    }
    std::fill(synthesis_.begin(), synthesis_.end(), 0.0);
}

void KyrhrtfFilterbank::analyze_slot(const double* x, double* z, Complex* q) const {
    const auto butterflies = kyr::simd::kernels().fft_butterflies;
    double even[kQmfBands];
    double odd[kQmfBands];
    // E_p and O_p: the window taps of the even and of the odd block lags,
    // each summed in ascending lag; lag j reads 64 j back.  The first lag
    // of each sum starts it (the sum from zero).
    for (uint32_t p = 0; p < kQmfBands; ++p) {
        even[p] = analysis_by_lag_[p] * x[p];
        odd[p] = analysis_by_lag_[kQmfBands + p] * x[static_cast<ptrdiff_t>(p) - kSlotSamples];
    }
    for (uint32_t j = 2; j < kAnalysisLags; ++j) {
        const double* c = analysis_by_lag_.data() + j * kQmfBands;
        const double* xj = x - static_cast<ptrdiff_t>(kSlotSamples * j);
        double* acc = (j & 1u) ? odd : even;
        for (uint32_t p = 0; p < kQmfBands; ++p) acc[p] += c[p] * xj[p];
    }
    // Both sequences are real, so one transform of (E + i O) w,
    // w = exp(-i pi p / 128), yields both spectra:
    // A[m] = (Z[m] + conj Z[127 - m]) / 2, D[m] = (Z[m] - conj Z[127 - m]) / 2i.
    double pre_re[kQmfBands];
    double pre_im[kQmfBands];
    for (uint32_t p = 0; p < kQmfBands; ++p) {
        pre_re[p] = even[p] * pre_cos_[p] - odd[p] * pre_sin_[p];
        pre_im[p] = even[p] * pre_sin_[p] + odd[p] * pre_cos_[p];
    }
    // Inputs 0..63 land on the even bit-reversed positions; the zero
    // padding 64..127 on the odd ones just after them.
    for (uint32_t p = 0; p < kQmfBands; ++p) {
        double* r = z + 2 * bit_reverse_[p];
        r[0] = pre_re[p];
        r[1] = pre_im[p];
        r[2] = 0.0;
        r[3] = 0.0;
    }
    butterflies(z, kFftSize, stage_twiddles_.data(), stage_offsets_);
    double zr[kQmfBands];
    double zi[kQmfBands];
    double mr[kQmfBands];
    double mi[kQmfBands];
    for (uint32_t b = 0; b < kQmfBands; ++b) {
        zr[b] = z[2 * b];
        zi[b] = z[2 * b + 1];
        mr[b] = z[2 * (kFftSize - 1 - b)];
        mi[b] = z[2 * (kFftSize - 1 - b) + 1];
    }
    double* out = &q[0].re;
    for (uint32_t b = 0; b < kQmfBands; ++b) {
        const double ar = 0.5 * (zr[b] + mr[b]);
        const double ai = 0.5 * (zi[b] - mi[b]);
        const double dr = 0.5 * (zi[b] + mi[b]);
        const double di = 0.5 * (mr[b] - zr[b]);
        // (D + i (-1)^b A) exp(-3 pi i (b + 1/2) / 128)
        const double vr = dr - band_sign_[b] * ai;
        const double vi = di + band_sign_[b] * ar;
        out[2 * b] = vr * post_cos_[b] - vi * post_sin_[b];
        out[2 * b + 1] = vr * post_sin_[b] + vi * post_cos_[b];
    }
}

void KyrhrtfFilterbank::analyze_channel(uint32_t channel, const SourceInput& input, uint32_t slots, Complex* ring,
                                        uint32_t rows, uint32_t first_row) {
    Channel& ch = channels_[channel];
    if (runs_ && capacity_ % kRunSlots == 0) {
        analyze_runs(ch, input, channel, slots, ring, rows, first_row);
    } else {
        analyze_slots(ch, input, channel, slots, ring, rows, first_row);
    }
}

void KyrhrtfFilterbank::analyze_runs(Channel& ch, const SourceInput& input, uint32_t channel, uint32_t slots,
                                     Complex* ring, uint32_t rows, uint32_t first_row) const {
    // The samples as [phase][slot], the nine history slots first; the slots
    // of the last run beyond the call are zero.
    const size_t stride = kAnalysisLags - 1 + capacity_;
    double* t = ch.samples.data();
    const uint32_t frames = slots * kSlotSamples;
    const uint32_t padded = (slots + kRunSlots - 1) / kRunSlots * kRunSlots;
    for (uint32_t p = 0; p < kQmfBands; ++p) {
        double* row = t + p * stride + kAnalysisLags - 1;
        if (input.silent()) {
            std::fill(row, row + padded, 0.0);
            continue;
        }
        if (input.planar != nullptr) {
            const float* plane = input.planar + channel * input.plane_stride + p;
            for (uint32_t u = 0; u < slots; ++u) row[u] = static_cast<double>(plane[u * kSlotSamples]);
        } else {
            const double* x = input.interleaved + static_cast<size_t>(p) * kSources + channel;
            for (uint32_t u = 0; u < slots; ++u) row[u] = x[static_cast<size_t>(u) * kSlotSamples * kSources];
        }
        std::fill(row + slots, row + padded, 0.0);
    }
    (void)frames;
    const auto ring_row = [&](uint32_t s) { return ring + static_cast<size_t>((first_row + s) % rows) * kHybridBands; };

    // QMF bands 3..63 become hybrid bands 16..76 six slots late (see
    // analyze_slots).
    Complex next_upper[kUpperDelaySlots * kUpperQmfBands];
    place_delayed_upper(ch.upper.data(), slots, ring_row, next_upper);

    const KyrhrtfLoops& loops = kyrhrtf_loops();
    const size_t low_stride = kLowHistorySlots + capacity_;
    double* low = ch.low_lanes.data();
    alignas(64) double q[2 * kQmfBands * kRunSlots];
    alignas(64) double joined[kJoinOutputs * kRunSlots];
    for (uint32_t s0 = 0; s0 < slots; s0 += kRunSlots) {
        const uint32_t n = std::min<uint32_t>(kRunSlots, slots - s0);
        loops.qmf_run(tables_, t + kAnalysisLags - 1 + s0, stride, q);
        for (uint32_t b = 0; b < kLowQmfBands; ++b) {
            for (uint32_t part = 0; part < 2; ++part) {
                const double* from = q + (part * kQmfBands + b) * kRunSlots;
                std::copy(from, from + kRunSlots, low + (b * 2 + part) * low_stride + kLowHistorySlots + s0);
            }
        }
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t s = s0 + i;
            Complex* upper = s + kUpperDelaySlots < slots
                                 ? ring_row(s + kUpperDelaySlots) + kLowHybridBands
                                 : next_upper + (s + kUpperDelaySlots - slots) * kUpperQmfBands;
            for (uint32_t b = kLowQmfBands; b < kQmfBands; ++b) {
                upper[b - kLowQmfBands] = {q[b * kRunSlots + i], q[(kQmfBands + b) * kRunSlots + i]};
            }
        }
        loops.join_run(low + kLowHistorySlots + s0, low_stride, low_kernel_.data(), joined);
        for (uint32_t i = 0; i < n; ++i) {
            Complex* h = ring_row(s0 + i);
            for (uint32_t b = 0; b < kLowHybridBands; ++b) {
                h[b] = {joined[2 * b * kRunSlots + i], joined[(2 * b + 1) * kRunSlots + i]};
            }
        }
    }
    // The histories: the last nine slots of samples and twelve of low bands.
    for (uint32_t p = 0; p < kQmfBands; ++p) {
        double* row = t + p * stride;
        std::memmove(row, row + slots, (kAnalysisLags - 1) * sizeof(double));
    }
    for (uint32_t r = 0; r < 2 * kLowQmfBands; ++r) {
        double* row = low + r * low_stride;
        std::memmove(row, row + slots, kLowHistorySlots * sizeof(double));
    }
    std::copy(next_upper, next_upper + kUpperDelaySlots * kUpperQmfBands, ch.upper.data());
}

void KyrhrtfFilterbank::analyze_slots(Channel& ch, const SourceInput& input, uint32_t channel, uint32_t slots,
                                      Complex* ring, uint32_t rows, uint32_t first_row) const {
    const uint32_t frames = slots * kSlotSamples;
    double* x = ch.samples.data() + kAnalysisHistory;
    if (input.silent()) {
        std::fill(x, x + frames, 0.0);
    } else if (input.planar != nullptr) {
        const float* plane = input.planar + channel * input.plane_stride;
        for (uint32_t t = 0; t < frames; ++t) x[t] = static_cast<double>(plane[t]);
    } else {
        for (uint32_t t = 0; t < frames; ++t) x[t] = input.interleaved[t * kSources + channel];
    }
    const auto ring_row = [&](uint32_t s) { return ring + static_cast<size_t>((first_row + s) % rows) * kHybridBands; };

    // QMF bands 3..63 become hybrid bands 16..76 six slots late, in step
    // with the centre of the 13-tap low-band filters: the first six slots
    // take them from the slots before the call, the later ones straight
    // from the slot six before, and the call's last six slots are kept.
    Complex next_upper[kUpperDelaySlots * kUpperQmfBands];
    place_delayed_upper(ch.upper.data(), slots, ring_row, next_upper);

    // Runs of up to eight slots: QMF analysis, then the low bands through
    // 13 taps of QMF bands 0..2 (tap 0 the current slot) and the 78 x 32
    // kernel, row (b * 2 + part) * 13 + tap.
    for (uint32_t s0 = 0; s0 < slots; s0 += kMaxSlots) {
        const uint32_t n = std::min(kMaxSlots, slots - s0);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t s = s0 + i;
            Complex q[kQmfBands];
            analyze_slot(x + s * kSlotSamples, ch.fft.data(), q);
            std::copy(q, q + kLowQmfBands, ch.low.data() + (kLowHistorySlots + i) * kLowQmfBands);
            Complex* upper = s + kUpperDelaySlots < slots
                                 ? ring_row(s + kUpperDelaySlots) + kLowHybridBands
                                 : next_upper + (s + kUpperDelaySlots - slots) * kUpperQmfBands;
            std::copy(q + kLowQmfBands, q + kQmfBands, upper);
        }
        for (uint32_t i = 0; i < n; ++i) {
            double* g = ch.rows.data() + i * kLowValues;
            for (uint32_t t = 0; t < kHybridTaps; ++t) {
                const Complex* v = ch.low.data() + (kLowHistorySlots + i - t) * kLowQmfBands;
                for (uint32_t b = 0; b < kLowQmfBands; ++b) {
                    g[(b * 2) * kHybridTaps + t] = v[b].re;
                    g[(b * 2 + 1) * kHybridTaps + t] = v[b].im;
                }
            }
        }
        if (low_kernel_finite_) {
            kyrhrtf_loops().hybrid_join(ch.rows.data(), low_kernel_.data(), ch.joined.data(), n);
        } else {
            kyr::simd::kernels().hybrid_low_join(ch.rows.data(), low_kernel_.data(), ch.joined.data(), n);
        }
        for (uint32_t i = 0; i < n; ++i) {
            const double* g = ch.joined.data() + i * kJoinOutputs;
            Complex* h = ring_row(s0 + i);
            for (uint32_t b = 0; b < kLowHybridBands; ++b) h[b] = {g[2 * b], g[2 * b + 1]};
        }
        std::memmove(ch.low.data(), ch.low.data() + n * kLowQmfBands,
                     kLowHistorySlots * kLowQmfBands * sizeof(Complex));
    }
    std::memmove(ch.samples.data(), ch.samples.data() + frames, kAnalysisHistory * sizeof(double));
    std::copy(next_upper, next_upper + kUpperDelaySlots * kUpperQmfBands, ch.upper.data());
}

void KyrhrtfFilterbank::synthesize_basis(const Complex* rows, size_t stride, uint32_t first, uint32_t n, uint32_t ear) {
    const size_t ear_stride = static_cast<size_t>(kSynthesisHistorySlots + capacity_) * kBasisOutputs;
    // Hybrid synthesis: the sparse map folds 77 hybrid bands into 64 QMF
    // bands, entry by entry in stored order.
    Complex* y0 = qmf_out_.data() + (static_cast<size_t>(ear) * capacity_ + first) * kQmfBands;
    std::fill(y0, y0 + n * kQmfBands, Complex{});
    for (uint32_t s = 0; s < n; ++s) {
        const Complex* b = rows + s * stride;
        Complex* y = y0 + s * kQmfBands;
        for (const SynthesisEntry& entry : entries_) {
            const Complex& h = b[entry.hybrid_band];
            const double v = (entry.hybrid_part == 0 ? h.re : h.im) * entry.value;
            Complex& target = y[entry.qmf_band];
            (entry.qmf_part == 0 ? target.re : target.im) += v;
        }
    }
    // The basis outputs of the slots' rows; rows are independent.  Where
    // the kernel table serves the basis with its four-lane member, the
    // renderer's eight-lane loop gives the same bits.
    double* basis_out = synthesis_.data() + ear * ear_stride + (kSynthesisHistorySlots + first) * kBasisOutputs;
    const auto basis = kyr::simd::kernels().qmf_synthesis_basis;
    const KyrhrtfLoops& loops = kyrhrtf_loops();
    if (loops.synthesis_basis != nullptr && basis == kyr::simd::kernels_intrin_avx2().qmf_synthesis_basis) {
        loops.synthesis_basis(&y0[0].re, basis_pairs_.data(), basis_out, n);
    } else {
        basis(&y0[0].re, basis_transposed_.data(), basis_out, n);
    }
}

void KyrhrtfFilterbank::synthesize_taps(uint32_t slots, double* left, double* right) {
    // 10 slots of taps over the basis outputs of this call and the 9 before.
    const size_t ear_stride = static_cast<size_t>(kSynthesisHistorySlots + capacity_) * kBasisOutputs;
    const uint32_t rows = kSynthesisHistorySlots + slots;
    for (uint32_t e = 0; e < kEars; ++e) {
        double* u = synthesis_.data() + e * ear_stride;
        // The basis outputs of the 9 + slots rows as [row][branch][sample],
        // so that each (lag, branch) step runs over the 64 samples of a
        // slot; every sample still sums lag by lag, branch by branch.
        double* ut = synthesis_by_branch_.data();
        for (uint32_t r = 0; r < rows; ++r) {
            for (uint32_t p = 0; p < kQmfBands; ++p) {
                for (uint32_t c = 0; c < 4; ++c) ut[(r * 4 + c) * kQmfBands + p] = u[r * kBasisOutputs + 4 * p + c];
            }
        }
        double* out = e == 0 ? left : right;
        for (uint32_t s = 0; s < slots; ++s) {
            double acc[kQmfBands] = {};
            for (uint32_t j = 0; j < kSynthesisLags; ++j) {
                const uint32_t r = kSynthesisHistorySlots + s - j;
                for (uint32_t c = 0; c < 4; ++c) {
                    const double* tp = taps_by_lag_.data() + (j * 4 + c) * kQmfBands;
                    const double* uc = ut + (r * 4 + c) * kQmfBands;
                    for (uint32_t p = 0; p < kQmfBands; ++p) acc[p] += tp[p] * uc[p];
                }
            }
            std::copy(acc, acc + kQmfBands, out + s * kSlotSamples);
        }
        std::memmove(u, u + slots * kBasisOutputs, kSynthesisHistorySlots * kBasisOutputs * sizeof(double));
    }
}

}  // namespace ekyr::sofa_binaural
