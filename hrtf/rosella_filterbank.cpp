/*
 * Runs a 64-band complex analysis and synthesis filterbank, plus a hybrid split of the three
 * lowest bands, for each channel one 64-sample slot at a time. analyze_qmf turns real samples into
 * 64 complex bands. analyze_hybrid turns those into 77 hybrid bands, synthesize_hybrid folds the
 * 77 back into 64, and synthesize_qmf turns the 64 bands back into samples. The two analyses and
 * synthesize_qmf each keep a ring of past slots inside the object, so successive calls continue
 * one signal and reset() starts a new one. synthesize_hybrid keeps no state, while the FFT plans
 * and the reordered prototype are built once and shared.
 */
#include "hrtf/rosella_filterbank.h"

#include <algorithm>
#include <cmath>

#include "dsp/fft.h"
#include "hrtf/bank_shapes.h"

namespace kyr::hrtf {

namespace {

using cd = std::complex<double>;
using detail::mul;
namespace tables = rosella_filterbank_tables;

// Samples per slot and number of QMF bands; each ring entry holds one such block per channel.
constexpr std::size_t kSlot = 64;
// 16 split low bands plus the 61 QMF bands 3..63 passed through: 16 + 61 = 77.
constexpr std::size_t kHybridBands = 77;
// One ring entry per prototype column: the 640-tap prototype spans 640 / 64 = 10 slots.
constexpr std::size_t kAnalysisRing = 10;
// Equal to kHybridTaps, so the oldest entry feeds tap 0 and the newest feeds tap 10.
constexpr std::size_t kHybridRing = 11;
constexpr std::size_t kSynthesisRing = 10;
constexpr std::size_t kHybridTaps = 11;
constexpr std::size_t kUpperAge = 3;  // slots by which QMF bands 3..63 wait for the split

// Output hybrid bands 0..15 as entries of L (L 0..7 from the 8-point split
// of QMF band 0, 8..11 and 12..15 from the 4-point splits of bands 1 and
// 2); bands 1 and 3 leave conjugated.
constexpr std::size_t kLowOrder[16] = {0, 7, 1, 6, 2, 9, 3, 4, 10, 5, 11, 15, 8, 12, 13, 14};
// Entries not listed are false.
constexpr bool kLowConjugated[16] = {false, true, false, true};

// Built on first use and shared by every filterbank; a function-local static is initialized once
// even when first calls race.
const dsp::FftPlan& qmf_plan() {
    static const dsp::FftPlan plan(64, false);
    return plan;
}

// Any size other than 8 gets the 4-point plan; only 8 and 4 are passed.
const dsp::FftPlan& hybrid_plan(std::size_t n) {
    static const dsp::FftPlan eight(8, false);
    static const dsp::FftPlan four(4, false);
    return n == 8 ? eight : four;
}

// The table is row-major with 10 columns, so row 2, column 3 is entry 23.
double prototype(std::size_t row, std::size_t column) {
    return tables::kPrototype[row * 10 + column];
}

// The prototype by column, [i][k] = P(k, i), and by column with the rows
// reversed, [i][k] = P(63 - k, i), so that the per-sample sums run over
// consecutive values.
struct PrototypeColumns {
    double forward[640];
    double reversed[640];
    PrototypeColumns() {
        for (std::size_t i = 0; i < 10; ++i) {
            for (std::size_t k = 0; k < kSlot; ++k) {
                // Column i occupies entries 64 i .. 64 i + 63, which is why the sums below read
                // p[i * kSlot + k].
                forward[i * kSlot + k] = prototype(k, i);
                reversed[i * kSlot + k] = prototype(63 - k, i);
            }
        }
    }
};

const PrototypeColumns& columns() {
    static const PrototypeColumns table;
    return table;
}

// The ring slot of the entry `age` slots older than the one at `position`.
std::size_t aged(std::size_t position, std::size_t age, std::size_t ring) {
    // Adding ring before subtracting keeps the unsigned value from wrapping: position 2, age 5,
    // ring 10 gives (2 + 10 - 5) % 10 = 7. Ages must stay below ring.
    return (position + ring - age) % ring;
}

}  // namespace

// The rings start zeroed, so the first outputs are the response to silence before the input; the
// transform scratch is sized once here.
RosellaFilterbank::RosellaFilterbank(std::size_t channels)
    : channels_(channels),
      analysis_history_(detail::array_size(kAnalysisRing, channels, kSlot), 0.0),
      hybrid_history_(detail::array_size(kHybridRing, channels, kSlot)),
      synthesis_history_(detail::array_size(kSynthesisRing, channels, kSlot)),
      fft64_(64),
      fft8_(8),
      fft4_(4) {}

// Returns the object to its constructed state; the channel count is kept.
void RosellaFilterbank::reset() {
    analysis_position_ = 0;
    hybrid_position_ = 0;
    synthesis_position_ = 0;
    std::fill(analysis_history_.begin(), analysis_history_.end(), 0.0);
    std::fill(hybrid_history_.begin(), hybrid_history_.end(), cd());
    std::fill(synthesis_history_.begin(), synthesis_history_.end(), cd());
}

// Each slot's block overwrites the oldest ring entry, which becomes age 0, and the ten entries are
// then windowed and transformed per channel. The position advances only after every channel of the
// slot, so all channels see the same ages. Output is [slot][channel][64].
void RosellaFilterbank::analyze_qmf(std::span<const double> in, std::size_t slots, std::vector<cd>& out) {
    detail::require_input(in.size(), slots, channels_, kSlot);
    const std::size_t block = channels_ * kSlot;
    out.resize(slots * block);
    const dsp::FftPlan& plan = qmf_plan();
    for (std::size_t s = 0; s < slots; ++s) {
        std::copy(in.begin() + static_cast<std::ptrdiff_t>(s * block),
                  in.begin() + static_cast<std::ptrdiff_t>((s + 1) * block),
                  analysis_history_.begin() + static_cast<std::ptrdiff_t>(analysis_position_ * block));
        for (std::size_t c = 0; c < channels_; ++c) {
            const double* x[kAnalysisRing];
            for (std::size_t a = 0; a < kAnalysisRing; ++a) {
                // x[0] is the slot just copied, and x[9] is the slot nine steps older.
                x[a] = analysis_history_.data() + aged(analysis_position_, a, kAnalysisRing) * block + c * kSlot;
            }
            // Odd ages into A, even ages into B, signs alternating; the
            // samples are halved first and every term after the first joins
            // by a fused multiply-add.
            const double* p = columns().forward;
            double a[kSlot];
            double b[kSlot];
            for (std::size_t k = 0; k < kSlot; ++k) {
                // The oldest slot meets prototype column 0 and the newest meets column 9.
                a[k] = (0.5 * x[9][k]) * p[k];
                b[k] = (0.5 * x[8][k]) * p[kSlot + k];
            }
            for (std::size_t k = 0; k < kSlot; ++k) {
                a[k] = std::fma(-(0.5 * x[7][k]), p[2 * kSlot + k], a[k]);
                a[k] = std::fma(0.5 * x[5][k], p[4 * kSlot + k], a[k]);
                a[k] = std::fma(-(0.5 * x[3][k]), p[6 * kSlot + k], a[k]);
                a[k] = std::fma(0.5 * x[1][k], p[8 * kSlot + k], a[k]);
                b[k] = std::fma(-(0.5 * x[6][k]), p[3 * kSlot + k], b[k]);
                b[k] = std::fma(0.5 * x[4][k], p[5 * kSlot + k], b[k]);
                b[k] = std::fma(-(0.5 * x[2][k]), p[7 * kSlot + k], b[k]);
                b[k] = std::fma(0.5 * x[0][k], p[9 * kSlot + k], b[k]);
            }
            // z(k) = rotation(k) (B + i A).
            for (std::size_t k = 0; k < kSlot; ++k) fft64_[k] = {b[k], a[k]};
            detail::multiply(detail::doubles(fft64_.data()), detail::doubles(fft64_.data()), tables::kRotation, kSlot);
            dsp::fft_radix2(fft64_, plan);
            cd* y = out.data() + (s * channels_ + c) * kSlot;
            // Even bands come from the first half of the spectrum and odd bands from the second
            // half, read backwards and conjugated. l = 0 gives bands 0 and 1 from bins 0 and 63; l
            // = 31 gives bands 62 and 63 from bins 31 and 32. All are scaled by 1/64.
            for (std::size_t l = 0; l < 32; ++l) {
                const cd even = fft64_[l];
                const cd odd = fft64_[63 - l];
                y[2 * l] = {even.real() * (1.0 / 64), even.imag() * (1.0 / 64)};
                y[2 * l + 1] = {odd.real() * (1.0 / 64), -odd.imag() * (1.0 / 64)};
            }
        }
        analysis_position_ = (analysis_position_ + 1) % kAnalysisRing;
    }
}

// Each slot enters an 11-entry ring. Bands 0..2 are filtered over all 11 entries and split by an
// 8-point or a 4-point FFT, while bands 3..63 are copied from the entry 3 slots old. Output is
// [slot][channel][77].
void RosellaFilterbank::analyze_hybrid(std::span<const cd> qmf, std::size_t slots, std::vector<cd>& out) {
    detail::require_input(qmf.size(), slots, channels_, kSlot);
    const std::size_t block = channels_ * kSlot;
    out.resize(slots * channels_ * kHybridBands);
    for (std::size_t s = 0; s < slots; ++s) {
        std::copy(qmf.begin() + static_cast<std::ptrdiff_t>(s * block),
                  qmf.begin() + static_cast<std::ptrdiff_t>((s + 1) * block),
                  hybrid_history_.begin() + static_cast<std::ptrdiff_t>(hybrid_position_ * block));
        for (std::size_t c = 0; c < channels_; ++c) {
            const cd* stored[kHybridRing];
            for (std::size_t a = 0; a < kHybridRing; ++a) {
                stored[a] = hybrid_history_.data() + aged(hybrid_position_, a, kHybridRing) * block + c * kSlot;
            }
            cd low[16];
            std::size_t filled = 0;
            for (std::size_t band = 0; band < 3; ++band) {
                std::vector<cd>& y = band == 0 ? fft8_ : fft4_;
                const std::size_t w = y.size();
                // Band 0 uses filter 0, and bands 1 and 2 use filter 1, which starts 2 x 11 = 22
                // doubles in.
                const double* h = tables::kHybrid + (band == 0 ? 0 : 2 * kHybridTaps);
                std::fill(y.begin(), y.end(), cd());
                for (std::size_t t = 0; t < kHybridTaps; ++t) {
                    // Tap t takes the entry 10 - t slots old and adds into bin (t + 1) mod w,
                    // which folds the 11 taps onto w points. With w = 4, taps 3 and 7 land in bin
                    // 0 and tap 10 lands in bin 3.
                    y[(t + 1) % w] += mul(stored[10 - t][band], cd(h[2 * t], h[2 * t + 1]));
                }
                dsp::fft_radix2(y, hybrid_plan(w));
                // low holds 8 outputs of band 0, then 4 of band 1, then 4 of band 2; kLowOrder
                // indexes this order.
                for (std::size_t i = 0; i < w; ++i) low[filled++] = y[i];
            }
            cd* o = out.data() + (s * channels_ + c) * kHybridBands;
            for (std::size_t h = 0; h < 16; ++h) {
                const cd v = low[kLowOrder[h]];
                o[h] = kLowConjugated[h] ? std::conj(v) : v;
            }
            // Bands 3..63 of the entry 3 slots old fill hybrid bands 16..76.
            std::copy(stored[kUpperAge] + 3, stored[kUpperAge] + kSlot, o + 16);
        }
        hybrid_position_ = (hybrid_position_ + 1) % kHybridRing;
    }
}

// Undoes the split row by row without memory. The eight outputs from QMF band 0 (hybrid 0..4, 6, 7
// and 9) are summed back into band 0, the four from band 1 and the four from band 2 likewise, and
// hybrid 16..76 are copied to bands 3..63.
void RosellaFilterbank::synthesize_hybrid(std::span<const cd> hybrid, std::size_t slots, std::vector<cd>& out) const {
    detail::require_input(hybrid.size(), slots, channels_, kHybridBands);
    const std::size_t rows = slots * channels_;
    out.resize(rows * kSlot);
    for (std::size_t r = 0; r < rows; ++r) {
        const cd* h = hybrid.data() + r * kHybridBands;
        cd* q = out.data() + r * kSlot;
        // Left to right as written; bands 1 and 3 come back conjugated.
        const double re = h[2].real() + h[0].real() + h[4].real() + h[6].real() + h[7].real() + h[9].real() +
                          h[3].real() + h[1].real();
        const double im = h[2].imag() + h[0].imag() + h[4].imag() + h[6].imag() + h[7].imag() + h[9].imag() -
                          h[3].imag() - h[1].imag();
        q[0] = {re, im};
        // Hybrid 5, 8, 10 and 12 are the outputs of QMF band 1 (low entries 9, 10, 11 and 8).
        q[1] = h[5] + h[12] + h[8] + h[10];
        // Hybrid 11, 13, 14 and 15 are the outputs of QMF band 2 (low entries 15, 12, 13 and 14).
        q[2] = h[13] + h[14] + h[15] + h[11];
        std::copy(h + 16, h + kHybridBands, q + 3);
    }
}

// For each slot and channel, the 64 bands are packed into one FFT, rotated and stored as the
// newest entry of a 10-entry ring. The 64 samples are then a signed, prototype-weighted sum over
// the ten stored spectra, using real parts for even ages and imaginary parts for odd ages. The
// position advances after every channel of the slot.
void RosellaFilterbank::synthesize_qmf(std::span<const cd> qmf, std::size_t slots, std::vector<double>& out) {
    detail::require_input(qmf.size(), slots, channels_, kSlot);
    const std::size_t block = channels_ * kSlot;
    out.resize(slots * block);
    const dsp::FftPlan& plan = qmf_plan();
    for (std::size_t s = 0; s < slots; ++s) {
        for (std::size_t c = 0; c < channels_; ++c) {
            const cd* q = qmf.data() + (s * channels_ + c) * kSlot;
            // Even bands go conjugated into the first half and odd bands reversed into the second.
            // m = 0 puts conj(q[0]) in bin 0 and q[63] in bin 32; m = 31 puts conj(q[62]) in bin
            // 31 and q[1] in bin 63.
            for (std::size_t m = 0; m < 32; ++m) {
                fft64_[m] = std::conj(q[2 * m]);
                fft64_[32 + m] = q[63 - 2 * m];
            }
            dsp::fft_radix2(fft64_, plan);
            cd* g0 = synthesis_history_.data() + synthesis_position_ * block + c * kSlot;
            // The rotated spectrum overwrites the oldest ring entry, which becomes age 0 for this
            // slot.
            detail::multiply(detail::doubles(g0), detail::doubles(fft64_.data()), tables::kRotation, kSlot);
            const cd* g[kSynthesisRing];
            for (std::size_t a = 0; a < kSynthesisRing; ++a) {
                g[a] = synthesis_history_.data() + aged(synthesis_position_, a, kSynthesisRing) * block + c * kSlot;
            }
            double* y = out.data() + (s * channels_ + c) * kSlot;
            // Each product rounded, then doubled and added by one fused
            // multiply-add, in this order.
            const double* p = columns().reversed;
            const auto re = [&](std::size_t age, std::size_t k) { return g[age][k].real(); };
            const auto im = [&](std::size_t age, std::size_t k) { return g[age][k].imag(); };
            for (std::size_t k = 0; k < kSlot; ++k) {
                double v = 0.0;
                // Starting from 0, the first fused step yields exactly twice the rounded product.
                // Age a meets reversed column 9 - a, and the signs run +, +, -, - and repeat every
                // four ages.
                v = std::fma(2.0, re(0, k) * p[9 * kSlot + k], v);
                v = std::fma(2.0, im(1, k) * p[8 * kSlot + k], v);
                v = std::fma(-2.0, re(2, k) * p[7 * kSlot + k], v);
                v = std::fma(-2.0, im(3, k) * p[6 * kSlot + k], v);
                v = std::fma(2.0, re(4, k) * p[5 * kSlot + k], v);
                v = std::fma(2.0, im(5, k) * p[4 * kSlot + k], v);
                v = std::fma(-2.0, re(6, k) * p[3 * kSlot + k], v);
                v = std::fma(-2.0, im(7, k) * p[2 * kSlot + k], v);
                v = std::fma(2.0, re(8, k) * p[1 * kSlot + k], v);
                v = std::fma(2.0, im(9, k) * p[k], v);
                y[k] = v;
            }
        }
        synthesis_position_ = (synthesis_position_ + 1) % kSynthesisRing;
    }
}

}  // namespace kyr::hrtf
