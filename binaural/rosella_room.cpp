#include "binaural/rosella_room.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "dsp/dispatch.h"
#include "dsp/fft.h"

namespace kyr::hrtf::rosella {

namespace {

using Complex = std::complex<double>;

constexpr int kLines = 4;
constexpr int kInputBands = 77;
constexpr double kInputScale = 0.70710677;  // the model's input scale (as written, not 1/sqrt(2))

// The recursive subband room of the model, stepped one slot at a time.
// Bands never mix; every band runs the same structure with its own
// coefficients.  Delay lines longer than the recording hold only the rows
// the recording can reach: rows beyond it are never written, so they read 0.
class RoomState {
public:
    RoomState(const RosellaTables& t, int slots) : bands_(room_band_count(t)), delays_(t.fdn_delays) {
        const size_t nb = static_cast<size_t>(bands_);
        length_ = std::max({0, delays_[0], delays_[1], delays_[2], delays_[3]});
        rows_ = std::min(length_, slots);
        tap_delay_ = t.fdn_tap_delay;
        for (size_t i = 0; i < 16; ++i) matrix_[i] = t.fdn_matrix[i];
        gain_.resize(nb * kLines);
        direct_.resize(nb * kLines);
        for (auto& mix : mix_) mix.resize(nb * kLines);
        for (size_t j = 0; j < nb; ++j) {
            const size_t g = j / 4;
            const size_t lane = j % 4;
            for (size_t r = 0; r < kLines; ++r) {
                gain_[j * kLines + r] =
                    Complex(t.fdn_gains[32 * g + lane + 8 * r], t.fdn_gains[32 * g + lane + 8 * r + 4]);
                direct_[j * kLines + r] = t.fdn_tap_gains[16 * g + lane + 4 * r];
                for (size_t k = 0; k < 4; ++k)
                    mix_[k][j * kLines + r] = t.room_output_mix[64 * g + 16 * r + lane + 4 * k];
            }
        }
        for (size_t i = 0; i < t.allpass_gains.size(); ++i) {
            Allpass a;
            a.gain = t.allpass_gains[i];
            a.length = t.allpass_lengths[i];
            a.rows = std::min(a.length, slots);
            a.buffer.assign(static_cast<size_t>(a.rows) * nb, Complex());
            allpass_.push_back(std::move(a));
        }
        fdn_.assign(static_cast<size_t>(rows_) * nb * kLines, Complex());
        for (size_t k = 0; k < t.tap_delays.size(); ++k) {
            Tap tap;
            tap.delay = t.tap_delays[k];
            for (size_t i = 0; i < 16; ++i) tap.matrix[i] = t.tap_matrices[16 * k + i];
            tap.gain.resize(nb);
            for (size_t j = 0; j < nb; ++j) {
                const size_t base = 8 * (20 * k + j / 4) + j % 4;
                tap.gain[j] = Complex(t.tap_gains[base], t.tap_gains[base + 4]);
            }
            taps_.push_back(std::move(tap));
        }
        direct_read_.resize(nb * kLines);
        x_.resize(nb);
    }

    // One slot: `input` (77 bands) to left and right (64 bands each).
    void step(const Complex* input, Complex* left, Complex* right) {
        const size_t nb = static_cast<size_t>(bands_);
        for (size_t j = 0; j < nb; ++j) {
            Complex x(input[j].real() * kInputScale, input[j].imag() * kInputScale);
            for (Allpass& a : allpass_) {
                Complex& cell = a.at(j, nb);
                const Complex d = cell;
                const Complex v = x - a.gain * d;
                cell = v;
                x = d + a.gain * v;
            }
            x_[j] = x;
        }
        for (Allpass& a : allpass_) a.position = (a.position + 1) % a.length;

        for (size_t j = 0; j < nb; ++j) {
            std::array<Complex, kLines> u{};
            for (size_t m = 0; m < kLines; ++m) u[m] = fdn_at(wrap(write_ - delays_[m]), j, m);
            const int tap_row = wrap(write_ - tap_delay_);
            for (size_t r = 0; r < kLines; ++r) {
                Complex sum;
                for (size_t m = 0; m < kLines; ++m) sum += u[m] * matrix_[4 * m + r];
                const Complex q = x_[j] + sum;
                direct_read_[j * kLines + r] = fdn_at(tap_row, j, r);
                fdn_[(static_cast<size_t>(write_) * nb + j) * kLines + r] = q * gain_[j * kLines + r];
            }
        }
        const int written = write_;
        write_ = (write_ + 1) % length_;

        for (size_t j = 0; j < nb; ++j) {
            std::array<Complex, kLines> acc{};
            for (const Tap& tap : taps_) {
                // The row `delay` slots before the one just written.
                const int row = static_cast<int>(
                    (static_cast<int64_t>(written) - tap.delay + 2 * static_cast<int64_t>(length_)) % length_);
                for (size_t r = 0; r < kLines; ++r) {
                    Complex c;
                    for (size_t m = 0; m < kLines; ++m) c += fdn_at(row, j, m) * tap.matrix[4 * m + r];
                    acc[r] += c * tap.gain[j];
                }
            }
            Complex l;
            Complex rr;
            for (size_t r = 0; r < kLines; ++r) {
                const size_t jr = j * kLines + r;
                const Complex y = direct_[jr] * direct_read_[jr] + acc[r];
                l += Complex(mix_[0][jr], mix_[1][jr]) * y;
                rr += Complex(mix_[2][jr], mix_[3][jr]) * y;
            }
            left[j] = l;
            right[j] = rr;
        }
        for (size_t j = nb; j < static_cast<size_t>(kRoomBands); ++j) {
            left[j] = Complex();
            right[j] = Complex();
        }
    }

private:
    struct Allpass {
        double gain = 0.0;
        int length = 1;
        int rows = 0;
        int position = 0;
        std::vector<Complex> buffer;
        Complex& at(size_t band, size_t bands) { return buffer[static_cast<size_t>(position) * bands + band]; }
    };
    struct Tap {
        int delay = 0;
        std::array<double, 16> matrix{};
        std::vector<Complex> gain;
    };

    // (w - d + L) mod L for 0 <= d <= L, the FDN delays and the direct tap.
    int wrap(int v) const { return (v + length_) % length_; }

    Complex fdn_at(int row, size_t band, size_t line) const {
        if (row >= rows_) return {};
        return fdn_[(static_cast<size_t>(row) * static_cast<size_t>(bands_) + band) * kLines + line];
    }

    int bands_ = 0;
    std::array<int32_t, 4> delays_{};
    int length_ = 0;
    int rows_ = 0;
    int tap_delay_ = 0;
    std::array<double, 16> matrix_{};
    std::vector<Complex> gain_;
    std::vector<double> direct_;
    std::array<std::vector<double>, 4> mix_;
    std::vector<Allpass> allpass_;
    std::vector<Complex> fdn_;
    int write_ = 0;
    std::vector<Tap> taps_;
    std::vector<Complex> direct_read_;
    std::vector<Complex> x_;
};

}  // namespace

RoomFir::RoomFir(const RosellaTables& tables, int slots)
    : slots_(std::max(slots, 1)), scratch_(1), scratch_taken_(std::make_unique<std::atomic<bool>[]>(1)) {
    const size_t t = static_cast<size_t>(slots_);
    taps_.assign(t * kRoomTapWidth, Complex());
    // The alternate room mode stops at the first slot with zero taps.
    if (alternate_room_mode(tables)) return;
    RoomState state(tables, slots_);
    std::array<Complex, kInputBands> input{};
    input.fill(Complex(1.0, 0.0));
    for (size_t s = 0; s < t; ++s) {
        Complex* row = taps_.data() + s * kRoomTapWidth;
        state.step(input.data(), row, row + kRoomBands);
        if (s == 0) input.fill(Complex());
    }
    tail_.assign((t - 1) * kRoomTapWidth, Complex());
    ready_ = true;
}

RoomFir::~RoomFir() = default;

bool RoomFir::taps_finite() const {
    return std::all_of(taps_.begin(), taps_.end(),
                       [](const Complex& c) { return std::isfinite(c.real()) && std::isfinite(c.imag()); });
}

void RoomFir::reset() {
    std::fill(tail_.begin(), tail_.end(), Complex());
    cached_size_ = 0;
    forward_.reset();
    inverse_.reset();
}

RoomFir::Scratch& RoomFir::claim() {
    // At most as many groups run at once as there are sets, so one is free.
    for (size_t i = 0;; i = i + 1 == scratch_.size() ? 0 : i + 1) {
        if (!scratch_taken_[i].exchange(true, std::memory_order_acquire)) return scratch_[i];
    }
}

void RoomFir::release(const Scratch& scratch) {
    scratch_taken_[static_cast<size_t>(&scratch - scratch_.data())].store(false, std::memory_order_release);
}

bool RoomFir::prepare(size_t slots, unsigned participants) {
    const size_t sets = std::max<size_t>(participants, 1);
    const size_t m = dsp::next_power_of_two(slots + static_cast<size_t>(slots_) - 1);
    if (scratch_.size() != sets) {
        scratch_.assign(sets, Scratch{});
        scratch_taken_ = std::make_unique<std::atomic<bool>[]>(sets);
        for (Scratch& sc : scratch_) {
            for (auto& w : sc.work) w.resize(cached_size_);
            for (auto& w : sc.spectra) w.resize(cached_size_);
        }
    }
    if (m == cached_size_) return false;
    forward_ = std::make_unique<dsp::FftPlan>(m, false);
    inverse_ = std::make_unique<dsp::FftPlan>(m, true);
    impulse_spectra_.resize(kRoomTapWidth * m);
    for (Scratch& sc : scratch_) {
        for (auto& w : sc.work) w.resize(m);
        for (auto& w : sc.spectra) w.resize(m);
    }
    cached_size_ = m;
    return true;
}

// Four columns of the slot-major taps at a time: each tap row is read once
// per group instead of once per column.
void RoomFir::impulse_group(size_t group) {
    const size_t t = static_cast<size_t>(slots_);
    const size_t m = cached_size_;
    const size_t ek0 = group * kGroup;
    Scratch& scratch = claim();
    std::array<std::vector<Complex>, kGroup>& work = scratch.work;
    for (auto& w : work) std::fill(w.begin(), w.end(), Complex());
    for (size_t s = 0; s < t; ++s) {
        for (size_t j = 0; j < kGroup; ++j) work[j][s] = taps_[s * kRoomTapWidth + ek0 + j];
    }
    for (size_t j = 0; j < kGroup; ++j) {
        forward_->apply(work[j]);
        std::copy(work[j].begin(), work[j].end(),
                  impulse_spectra_.begin() + static_cast<std::ptrdiff_t>((ek0 + j) * m));
    }
    release(scratch);
}

void RoomFir::convolve_add(const Complex* input, size_t slots, Complex* out) {
    if (prepare(slots, 1)) {
        for (size_t group = 0; group < kImpulseGroups; ++group) impulse_group(group);
    }
    for (size_t group = 0; group < kGroups; ++group) convolve_group(group, input, slots, out);
}

// Bands go four at a time (one cache line of the slot-major input and
// output).  Per band: one forward transform of the input, then per ear a
// product with the impulse spectrum and an inverse transform.  Output slot
// s takes the new value plus the old overlap tail at s; the slots past the
// call's end become the new tail.  Walking the slots upwards lets the tail
// (band-major) shift in place: the old value at s is read before the new one
// at s - S is written.  Groups touch their own bands of the input, the
// output and the tail only.
void RoomFir::convolve_group(size_t group, const Complex* input, size_t slots, Complex* out) {
    const size_t t = static_cast<size_t>(slots_);
    const size_t n = slots + t - 1;
    const size_t m = cached_size_;
    const auto multiply = simd::kernels().complex_multiply;
    const size_t tail_slots = t - 1;
    const size_t k0 = group * kGroup;
    Scratch& scratch = claim();
    std::array<std::vector<Complex>, kGroup>& spectra = scratch.spectra;
    std::array<std::vector<Complex>, kGroup>& work = scratch.work;

    for (size_t j = 0; j < kGroup; ++j) std::fill(spectra[j].begin(), spectra[j].end(), Complex());
    for (size_t s = 0; s < slots; ++s) {
        for (size_t j = 0; j < kGroup; ++j) spectra[j][s] = input[s * kInputBands + k0 + j];
    }
    for (size_t j = 0; j < kGroup; ++j) forward_->apply(spectra[j]);
    for (size_t e = 0; e < 2; ++e) {
        for (size_t j = 0; j < kGroup; ++j) {
            const size_t column = e * kRoomBands + k0 + j;
            multiply(reinterpret_cast<double*>(work[j].data()), reinterpret_cast<const double*>(spectra[j].data()),
                     reinterpret_cast<const double*>(impulse_spectra_.data() + column * m), m);
            inverse_->apply(work[j]);
            Complex* tail = tail_.data() + column * tail_slots;
            Complex* w = work[j].data();
            for (size_t s = 0; s < tail_slots; ++s) w[s] += tail[s];
            for (size_t s = slots; s < n; ++s) tail[s - slots] = w[s];
        }
        for (size_t s = 0; s < slots; ++s) {
            Complex* o = out + (s * 2 + e) * kInputBands + k0;
            for (size_t j = 0; j < kGroup; ++j) o[j] += work[j][s];
        }
    }
    release(scratch);
}

}  // namespace kyr::hrtf::rosella
