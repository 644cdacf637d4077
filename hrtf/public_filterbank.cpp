#include "hrtf/public_filterbank.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <stdexcept>

#include "dsp/dispatch.h"
#include "dsp/fft.h"
#include "hrtf/bank_shapes.h"

namespace kyr::hrtf {

namespace {

using cd = std::complex<double>;
using detail::mul;

constexpr std::size_t kSlot = 64;
constexpr std::size_t kBands = 64;
constexpr std::size_t kHybrid = 77;
constexpr std::size_t kTaps = 10;  // QMF analysis and synthesis history slots
constexpr std::size_t kHistory = kTaps - 1;
constexpr std::size_t kJoinTaps = 13;  // hybrid low-band filters
constexpr std::size_t kLowHistory = kJoinTaps - 1;
constexpr std::size_t kJoinInputs = 78;     // 13 taps x 3 bands x (re, im)
constexpr std::size_t kJoinOutputs = 32;    // 16 hybrid bands x (re, im)
constexpr std::size_t kUpperDelay = 6;      // slots by which QMF bands 3..63 wait
constexpr std::size_t kUpper = kBands - 3;  // 61
constexpr std::size_t kBatch = 32;          // slots (taps) or rows (join) per kernel call
constexpr std::size_t kBasisOut = 256;      // 64 output samples x 4 phases

// The process-wide 128-point forward plan of the analysis.
const dsp::FftPlan& qmf_fft_plan() {
    static const dsp::FftPlan plan(128, false);
    return plan;
}

// Where one synthesis entry reads (a double of the 77 complex hybrid bands)
// and writes (a double of the 64 complex QMF bands).
struct SynthesisStep {
    uint32_t from = 0;
    uint32_t to = 0;
    double value = 0.0;
};

// Everything a filterbank derives from its Kernels: the tables re-laid for
// the kernels, the twiddles and the synthesis entries.  Read-only once made,
// so filterbanks on the same tables share one; the set of the built-in
// tables is made once per process, since every personalized runtime opens
// eighteen banks on them.
struct DerivedTables {
    std::array<double, 640> coefficients_by_tap{};  // (i, m): tap i, sample m of a slot
    std::array<cd, 64> pre_twiddle{};               // exp(-i pi m / 128)
    std::array<cd, 64> post_twiddle{};              // exp(-3 i pi (k + 1/2) / 128)
    std::array<cd, 64> rotated_pre_twiddle{};       // i exp(-i pi m / 128)
    // The hybrid low kernel (b, p, j, o, c) as row (3j + b) * 2 + p, column
    // 2o + c for the join kernel.
    std::array<double, kJoinInputs * kJoinOutputs> low_kernel_rows{};
    std::vector<SynthesisStep> synthesis_steps;  // table order
    std::vector<double> basis_rows;              // (j, k, l): output sample, input value, phase
    std::array<double, 2560> taps_by_slot{};     // (i, l, n): slot delay, phase, output sample
};

// Per-channel state of the QMF analysis.
struct QmfAnalysis {
    std::vector<double> history;  // [9][C][64], empty until the first call
    std::vector<double> even_sum, odd_sum;
};

// Per-channel state of the hybrid analysis.
struct HybridAnalysis {
    std::vector<double> rows;    // up to 32 join rows of 78
    std::vector<double> joined;  // up to 32 join results of 32
    std::vector<cd> history;     // [12][C][3]: QMF bands 0..2 of the last 12 slots, empty until the first call
    std::vector<cd> delay;       // [6][C][61]: QMF bands 3..63 of the last 6 slots, empty until the first call
    std::vector<cd> work;
};

}  // namespace

// A bank is used for analysis or for synthesis, rarely both, so each
// stage's history is made (zero) by the stage's first call; reset clears
// those that exist.
struct PublicFilterbank::Impl {
    std::size_t channels = 0;
    std::shared_ptr<const DerivedTables> tables;
    QmfAnalysis qmf;
    HybridAnalysis hybrid;
    std::vector<double> history;  // [9][C][4 phases][64]: the last 9 slots' basis outputs, empty until the first call
    std::vector<double> work, fresh;
    // Scratch of the full-rate wrappers.
    std::vector<double> planar;
    std::vector<cd> bands;

    Impl(const Kernels& k, std::size_t c);
    void analyze_qmf(const double* in, std::size_t slots, std::vector<cd>& out);
    void analyze_hybrid(const cd* in, std::size_t slots, std::vector<cd>& out);
    void synthesize_hybrid(const cd* in, std::size_t slots, std::vector<cd>& out) const;
    void synthesize_qmf(const cd* in, std::size_t slots, std::vector<double>& out);
};

namespace {

void check_tables(const Kernels& k) {
    const bool sizes = k.qmf_analysis_coefficients.size() == 640 && k.hybrid_analysis_low_kernel.size() == 2496 &&
                       k.hybrid_synthesis_indices.size() % 4 == 0 &&
                       k.hybrid_synthesis_indices.size() / 4 == k.hybrid_synthesis_values.size() &&
                       k.qmf_synthesis_basis.size() == 32768 && k.qmf_synthesis_taps.size() == 2560;
    if (!sizes) throw std::invalid_argument("filterbank kernel tables of the wrong sizes");
    for (std::size_t e = 0; e < k.hybrid_synthesis_values.size(); ++e) {
        const int16_t* row = k.hybrid_synthesis_indices.data() + 4 * e;
        if (row[0] < 0 || row[0] >= kHybridBandCount || row[2] < 0 || row[2] >= kQmfBandCount) {
            throw std::invalid_argument("filterbank hybrid synthesis entry out of range");
        }
    }
}

std::shared_ptr<const DerivedTables> derive_tables(const Kernels& k) {
    check_tables(k);
    auto t = std::make_shared<DerivedTables>();
    // QMF analysis.
    for (std::size_t m = 0; m < kSlot; ++m) {
        for (std::size_t i = 0; i < kTaps; ++i)
            t->coefficients_by_tap[i * kSlot + m] = k.qmf_analysis_coefficients[m * kTaps + i];
    }
    const double pi = std::numbers::pi;
    for (std::size_t m = 0; m < kBands; ++m) {
        const double dm = static_cast<double>(m);
        t->pre_twiddle[m] = {std::cos(-pi * dm / 128.0), std::sin(-pi * dm / 128.0)};
        const double post = -3.0 * pi * (dm + 0.5) / 128.0;
        t->post_twiddle[m] = {std::cos(post), std::sin(post)};
        // Multiplying by i only swaps the parts and negates one: exact.
        t->rotated_pre_twiddle[m] = {-t->pre_twiddle[m].imag(), t->pre_twiddle[m].real()};
    }
    // Hybrid analysis.
    for (std::size_t b = 0; b < 3; ++b) {
        for (std::size_t p = 0; p < 2; ++p) {
            for (std::size_t j = 0; j < kJoinTaps; ++j) {
                for (std::size_t o = 0; o < 16; ++o) {
                    for (std::size_t part = 0; part < 2; ++part) {
                        const std::size_t from = (((b * 2 + p) * kJoinTaps + j) * 16 + o) * 2 + part;
                        const std::size_t row = (3 * j + b) * 2 + p;
                        t->low_kernel_rows[row * kJoinOutputs + 2 * o + part] = k.hybrid_analysis_low_kernel[from];
                    }
                }
            }
        }
    }
    // Hybrid synthesis entries, in table order: a part index other than 0
    // is the imaginary part.
    t->synthesis_steps.reserve(k.hybrid_synthesis_values.size());
    for (std::size_t e = 0; e < k.hybrid_synthesis_values.size(); ++e) {
        const int16_t* row = k.hybrid_synthesis_indices.data() + 4 * e;
        t->synthesis_steps.push_back({static_cast<uint32_t>(2 * row[0] + (row[1] == 0 ? 0 : 1)),
                                      static_cast<uint32_t>(2 * row[2] + (row[3] == 0 ? 0 : 1)),
                                      k.hybrid_synthesis_values[e]});
    }
    // QMF synthesis.
    const std::vector<double>& basis = k.qmf_synthesis_basis;
    t->basis_rows.resize(basis.size());
    for (std::size_t j = 0; j < 64; ++j) {
        for (std::size_t l = 0; l < 4; ++l) {
            for (std::size_t kk = 0; kk < 128; ++kk)
                t->basis_rows[(j * 128 + kk) * 4 + l] = basis[(j * 4 + l) * 128 + kk];
        }
    }
    for (std::size_t n = 0; n < kSlot; ++n) {
        for (std::size_t i = 0; i < kTaps; ++i) {
            for (std::size_t l = 0; l < 4; ++l)
                t->taps_by_slot[(i * 4 + l) * kSlot + n] = k.qmf_synthesis_taps[(n * kTaps + i) * 4 + l];
        }
    }
    return t;
}

// The built-in tables' set is made by the first filterbank on them, under
// the one-time initialisation of a function-local static (a failed attempt
// is retried by the next one).
std::shared_ptr<const DerivedTables> tables_of(const Kernels& k) {
    if (&k != &builtin_kernels()) return derive_tables(k);
    static const std::shared_ptr<const DerivedTables> builtin = derive_tables(k);
    return builtin;
}

// Sizes `history` to `count` zeros on a stage's first call.
template <class T>
void make_history(std::vector<T>& history, std::size_t count) {
    if (history.size() != count) history.assign(count, T());
}

}  // namespace

PublicFilterbank::Impl::Impl(const Kernels& k, std::size_t c) : channels(c), tables(tables_of(k)) {
    // A channel count whose histories could not be sized is refused now,
    // though the histories are made later.
    (void)detail::array_size(kHistory, c, kBasisOut);
}

void PublicFilterbank::Impl::analyze_qmf(const double* in, std::size_t slots, std::vector<cd>& out) {
    const std::size_t block = channels * kSlot;
    out.resize(slots * block);
    if (slots == 0) return;
    make_history(qmf.history, kHistory * block);
    const DerivedTables& t = *tables;
    // Blocks x(0) .. x(S + 8) are the history followed by the input (input
    // slot s is block s + 9); the taps read them where they are.
    const auto blocks = [&](std::size_t first) {
        return first < kHistory ? qmf.history.data() + first * block : in + (first - kHistory) * block;
    };
    // Batches of about 32 rows keep the sums in the first cache levels
    // between the taps and the transforms.
    const std::size_t batch = std::clamp<std::size_t>(kBatch / std::max<std::size_t>(channels, 1), 1, kBatch);
    const std::size_t batch_size = std::min(slots, batch) * block;
    qmf.even_sum.resize(batch_size);
    qmf.odd_sum.resize(batch_size);
    const simd::KernelTable& kern = simd::kernels();
    const dsp::FftPlan& plan = qmf_fft_plan();
    std::array<cd, 128> spectrum{};
    for (std::size_t s0 = 0; s0 < slots; s0 += batch) {
        const std::size_t n = std::min(batch, slots - s0);
        const std::size_t rows = n * channels;
        std::fill(qmf.even_sum.begin(), qmf.even_sum.end(), 0.0);
        std::fill(qmf.odd_sum.begin(), qmf.odd_sum.end(), 0.0);
        // Taps in ascending order, each a fused multiply-add onto its sum;
        // a run of blocks that starts in the history and ends in the input
        // takes two calls.
        for (std::size_t i = 0; i < kTaps; ++i) {
            double* acc = i % 2 == 0 ? qmf.even_sum.data() : qmf.odd_sum.data();
            const double* w = t.coefficients_by_tap.data() + i * kSlot;
            const std::size_t first = s0 + kHistory - i;
            const std::size_t from_history = first < kHistory ? std::min(n, kHistory - first) : 0;
            if (from_history > 0) kern.qmf_analysis_taps(acc, blocks(first), w, from_history * channels);
            if (from_history < n) {
                kern.qmf_analysis_taps(acc + from_history * block, blocks(first + from_history), w,
                                       (n - from_history) * channels);
            }
        }
        for (std::size_t r = 0; r < rows; ++r) {
            const double* even = qmf.even_sum.data() + r * kSlot;
            const double* odd = qmf.odd_sum.data() + r * kSlot;
            // X(k) = post(k) (rotation(k) FFT(pre E)(k) + FFT(pre O)(k)), both
            // transforms zero-padded to 128 points.  rotation(k) = i (-1)^k,
            // and (-1)^k is what moving a padded input up by 64 points does
            // to its transform, so one transform of (pre O, i pre E) gives
            // the bracket at once.  Complex-by-real products are written on
            // the doubles so that the loop stays in vector registers.
            double* v = reinterpret_cast<double*>(spectrum.data());
            const double* w = reinterpret_cast<const double*>(t.pre_twiddle.data());
            const double* iw = reinterpret_cast<const double*>(t.rotated_pre_twiddle.data());
            for (std::size_t m = 0; m < kSlot; ++m) {
                v[2 * m] = w[2 * m] * odd[m];
                v[2 * m + 1] = w[2 * m + 1] * odd[m];
                v[2 * (kSlot + m)] = iw[2 * m] * even[m];
                v[2 * (kSlot + m) + 1] = iw[2 * m + 1] * even[m];
            }
            dsp::fft_radix2(spectrum, plan);
            detail::multiply(detail::doubles(out.data() + (s0 * channels + r) * kBands),
                             detail::doubles(spectrum.data()), detail::doubles(t.post_twiddle.data()), kBands);
        }
    }
    // history = the last 9 blocks: older history moved down, then input.
    const std::size_t kept = slots < kHistory ? kHistory - slots : 0;
    std::copy(qmf.history.begin() + static_cast<std::ptrdiff_t>((kHistory - kept) * block), qmf.history.end(),
              qmf.history.begin());
    std::copy(in + (slots - (kHistory - kept)) * block, in + slots * block,
              qmf.history.begin() + static_cast<std::ptrdiff_t>(kept * block));
}

void PublicFilterbank::Impl::analyze_hybrid(const cd* in, std::size_t slots, std::vector<cd>& out) {
    const std::size_t c_count = channels;
    out.resize(slots * c_count * kHybrid);
    if (slots == 0) return;
    const std::size_t low_block = c_count * 3;
    const std::size_t upper_block = c_count * kUpper;
    make_history(hybrid.history, kLowHistory * low_block);
    make_history(hybrid.delay, kUpperDelay * upper_block);
    hybrid.rows.resize(kBatch * kJoinInputs);
    hybrid.joined.resize(kBatch * kJoinOutputs);
    // work: bands 0..2 of the last 12 slots, then of the S input slots.
    hybrid.work.resize((kLowHistory + slots) * low_block);
    std::copy(hybrid.history.begin(), hybrid.history.end(), hybrid.work.begin());
    for (std::size_t r = 0; r < slots * c_count; ++r) {
        cd* to = hybrid.work.data() + kLowHistory * low_block + r * 3;
        for (std::size_t b = 0; b < 3; ++b) to[b] = in[r * kBands + b];
    }
    const simd::KernelTable& kern = simd::kernels();
    const std::size_t total_rows = slots * c_count;
    for (std::size_t r0 = 0; r0 < total_rows; r0 += kBatch) {
        const std::size_t n = std::min(kBatch, total_rows - r0);
        for (std::size_t q = 0; q < n; ++q) {
            const std::size_t s = (r0 + q) / c_count;
            const std::size_t c = (r0 + q) % c_count;
            double* row = hybrid.rows.data() + q * kJoinInputs;
            for (std::size_t j = 0; j < kJoinTaps; ++j) {
                const cd* v = hybrid.work.data() + ((s + kLowHistory - j) * c_count + c) * 3;
                for (std::size_t b = 0; b < 3; ++b) {
                    row[(3 * j + b) * 2] = v[b].real();
                    row[(3 * j + b) * 2 + 1] = v[b].imag();
                }
            }
        }
        kern.hybrid_low_join(hybrid.rows.data(), tables->low_kernel_rows.data(), hybrid.joined.data(), n);
        for (std::size_t q = 0; q < n; ++q) {
            const double* joined = hybrid.joined.data() + q * kJoinOutputs;
            cd* y = out.data() + (r0 + q) * kHybrid;
            for (std::size_t o = 0; o < 16; ++o) y[o] = {joined[2 * o], joined[2 * o + 1]};
        }
    }
    // Bands 3..63 six slots late.
    for (std::size_t s = 0; s < slots; ++s) {
        for (std::size_t c = 0; c < c_count; ++c) {
            const cd* from = s < kUpperDelay ? hybrid.delay.data() + s * upper_block + c * kUpper
                                             : in + ((s - kUpperDelay) * c_count + c) * kBands + 3;
            std::copy(from, from + kUpper, out.data() + (s * c_count + c) * kHybrid + 16);
        }
    }
    std::copy(hybrid.work.end() - static_cast<std::ptrdiff_t>(kLowHistory * low_block), hybrid.work.end(),
              hybrid.history.begin());
    // delay = the last 6 slots of (old delay, input bands 3..63).
    const std::size_t kept = slots < kUpperDelay ? kUpperDelay - slots : 0;
    std::copy(hybrid.delay.begin() + static_cast<std::ptrdiff_t>((kUpperDelay - kept) * upper_block),
              hybrid.delay.end(), hybrid.delay.begin());
    for (std::size_t d = kept; d < kUpperDelay; ++d) {
        const std::size_t s = slots - (kUpperDelay - d);
        for (std::size_t c = 0; c < c_count; ++c) {
            const cd* from = in + (s * c_count + c) * kBands + 3;
            std::copy(from, from + kUpper,
                      hybrid.delay.begin() + static_cast<std::ptrdiff_t>(d * upper_block + c * kUpper));
        }
    }
}

void PublicFilterbank::Impl::synthesize_hybrid(const cd* in, std::size_t slots, std::vector<cd>& out) const {
    const std::size_t rows = slots * channels;
    out.assign(rows * kBands, cd());
    // The two planes are the real and imaginary parts of the output.
    double* planes = reinterpret_cast<double*>(out.data());
    for (std::size_t r = 0; r < rows; ++r) {
        const cd* h = in + r * kHybrid;
        double* y = planes + r * 2 * kBands;
        const double* x = reinterpret_cast<const double*>(h);
        for (const SynthesisStep& step : tables->synthesis_steps) {
            const double v = x[step.from];
            if (v == 0.0) continue;
            y[step.to] = std::fma(v, step.value, y[step.to]);
        }
    }
}

void PublicFilterbank::Impl::synthesize_qmf(const cd* in, std::size_t slots, std::vector<double>& out) {
    const std::size_t c_count = channels;
    const std::size_t rows = slots * c_count;
    out.resize(rows * kSlot);
    if (slots == 0) return;
    const std::size_t block = c_count * kBasisOut;
    make_history(history, kHistory * block);
    // New rows: value 4n + l = sum over k of input(k) * basis(n, l, k); the
    // complex input is read as its (real, imaginary) doubles.
    fresh.resize(rows * kBasisOut);
    simd::kernels().qmf_synthesis_basis(reinterpret_cast<const double*>(in), tables->basis_rows.data(), fresh.data(),
                                        rows);
    // work: the history, then the new rows, each stored as four phase planes
    // (value l * 64 + n) so that the tap sums below read them in order.
    work.resize((kHistory + slots) * block);
    std::copy(history.begin(), history.end(), work.begin());
    for (std::size_t r = 0; r < rows; ++r) {
        const double* from = fresh.data() + r * kBasisOut;
        double* to = work.data() + kHistory * block + r * kBasisOut;
        for (std::size_t n = 0; n < kSlot; ++n) {
            for (std::size_t l = 0; l < 4; ++l) to[l * kSlot + n] = from[4 * n + l];
        }
    }
    for (std::size_t s = 0; s < slots; ++s) {
        for (std::size_t c = 0; c < c_count; ++c) {
            double* y = out.data() + (s * c_count + c) * kSlot;
            std::fill(y, y + kSlot, 0.0);
            for (std::size_t i = 0; i < kTaps; ++i) {
                const double* b = work.data() + ((s + kHistory - i) * c_count + c) * kBasisOut;
                const double* t = tables->taps_by_slot.data() + i * kBasisOut;
                // Per output sample: the four phases chained by fused
                // multiply-adds from zero, then added to the sum of the
                // earlier slot delays.
                double part[kSlot];
                for (std::size_t n = 0; n < kSlot; ++n) part[n] = t[n] * b[n];
                for (std::size_t l = 1; l < 4; ++l) {
                    for (std::size_t n = 0; n < kSlot; ++n) {
                        part[n] = std::fma(t[l * kSlot + n], b[l * kSlot + n], part[n]);
                    }
                }
                for (std::size_t n = 0; n < kSlot; ++n) y[n] += part[n];
            }
        }
    }
    std::copy(work.end() - static_cast<std::ptrdiff_t>(kHistory * block), work.end(), history.begin());
}

PublicFilterbank::PublicFilterbank(const Kernels& kernels, std::size_t channels)
    : impl_(std::make_unique<Impl>(kernels, channels)) {}
PublicFilterbank::~PublicFilterbank() = default;
PublicFilterbank::PublicFilterbank(PublicFilterbank&&) noexcept = default;
PublicFilterbank& PublicFilterbank::operator=(PublicFilterbank&&) noexcept = default;

std::size_t PublicFilterbank::channels() const {
    return impl_->channels;
}

void PublicFilterbank::reset() {
    Impl& m = *impl_;
    std::fill(m.qmf.history.begin(), m.qmf.history.end(), 0.0);
    std::fill(m.hybrid.history.begin(), m.hybrid.history.end(), cd());
    std::fill(m.hybrid.delay.begin(), m.hybrid.delay.end(), cd());
    std::fill(m.history.begin(), m.history.end(), 0.0);
}

void PublicFilterbank::analyze_qmf(std::span<const double> in, std::size_t slots, std::vector<cd>& out) {
    detail::require_input(in.size(), slots, impl_->channels, kSlot);
    impl_->analyze_qmf(in.data(), slots, out);
}

void PublicFilterbank::analyze_hybrid(std::span<const cd> qmf, std::size_t slots, std::vector<cd>& out) {
    detail::require_input(qmf.size(), slots, impl_->channels, kBands);
    impl_->analyze_hybrid(qmf.data(), slots, out);
}

void PublicFilterbank::synthesize_hybrid(std::span<const cd> hybrid, std::size_t slots, std::vector<cd>& out) {
    detail::require_input(hybrid.size(), slots, impl_->channels, kHybrid);
    impl_->synthesize_hybrid(hybrid.data(), slots, out);
}

void PublicFilterbank::synthesize_qmf(std::span<const cd> qmf, std::size_t slots, std::vector<double>& out) {
    detail::require_input(qmf.size(), slots, impl_->channels, kBands);
    impl_->synthesize_qmf(qmf.data(), slots, out);
}

void PublicFilterbank::analyze_full_rate(std::span<const double> frames, std::size_t slots, std::vector<cd>& out) {
    Impl& m = *impl_;
    const std::size_t c_count = m.channels;
    const std::size_t total = detail::require_input(frames.size(), slots, c_count, kSlot);
    // Sample t of channel c (frames[t * C + c]) goes to slot t / 64, channel
    // c, position t % 64.
    m.planar.resize(total);
    for (std::size_t t = 0; t < slots * kSlot; ++t) {
        const std::size_t s = t / kSlot;
        for (std::size_t c = 0; c < c_count; ++c)
            m.planar[(s * c_count + c) * kSlot + t % kSlot] = frames[t * c_count + c];
    }
    m.analyze_qmf(m.planar.data(), slots, m.bands);
    m.analyze_hybrid(m.bands.data(), slots, out);
}

void PublicFilterbank::synthesize_full_rate(std::span<const cd> hybrid, std::size_t slots, std::vector<double>& out) {
    Impl& m = *impl_;
    const std::size_t c_count = m.channels;
    detail::require_input(hybrid.size(), slots, c_count, kHybrid);
    m.synthesize_hybrid(hybrid.data(), slots, m.bands);
    m.synthesize_qmf(m.bands.data(), slots, m.planar);
    out.resize(slots * kSlot * c_count);
    for (std::size_t t = 0; t < slots * kSlot; ++t) {
        const std::size_t s = t / kSlot;
        for (std::size_t c = 0; c < c_count; ++c)
            out[t * c_count + c] = m.planar[(s * c_count + c) * kSlot + t % kSlot];
    }
}

}  // namespace kyr::hrtf
