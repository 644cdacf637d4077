#include "dsp/fft.h"

#include <bit>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "dsp/dispatch.h"
#include "dsp/kernels_scalar.h"

namespace kyr::dsp {

namespace {

using Complex = std::complex<double>;
__extension__ typedef unsigned __int128 Wide;

constexpr std::uint64_t kFixedSize = 128;

// exp(-+2 pi i/span): minus for the forward direction.
double stage_angle(std::uint64_t span, bool inverse) {
    return (inverse ? 2.0 : -2.0) * std::numbers::pi / static_cast<double>(span);
}

void require_power_of_two(std::uint64_t n, const char* what) {
    if (n != 0 && !std::has_single_bit(n)) {
        throw std::invalid_argument(std::string(what) + ": length " + std::to_string(n) + " is not a power of two");
    }
}

void require_plan_size(std::uint64_t length, const FftPlan& plan) {
    if (length != plan.size()) {
        throw std::invalid_argument("FFT: array of " + std::to_string(length) + " values for a plan of " +
                                    std::to_string(plan.size()));
    }
}

void swap_values(Complex* x, Complex* y) {
    const Complex t = *x;
    *x = *y;
    *y = t;
}

// From this length on, the bit reversal runs tile by tile.
constexpr std::uint64_t kTiledReversal = 1024;

// Swaps element i with its bit-reversed partner j = table[i] when i < j.
// The pairs are disjoint, so any order of the swaps gives the same result.
// Short arrays take them in ascending i.  Long ones would then touch
// partners 2^(m-1) elements apart one after another, all in the same cache
// sets; there the m index bits are split as (a, b, c) with 3 bits each in a
// and c, whose partner is (rev c, rev b, rev a), and each 8 x 8 tile of
// fixed b is swapped with the tile of rev b as a whole (rows of 8
// neighbouring values on both sides).
void permute(Complex* data, std::uint64_t n, const std::vector<std::uint64_t>& bit_reverse) {
    const std::uint64_t* table = bit_reverse.data();
    if (n < kTiledReversal) {
        for (std::uint64_t i = 1; i < n; ++i) {
            const std::uint64_t j = table[i];
            if (i < j) swap_values(&data[i], &data[j]);
        }
        return;
    }
    constexpr unsigned kBits = 3;
    constexpr std::uint64_t kSide = std::uint64_t{1} << kBits;
    const unsigned shift = static_cast<unsigned>(std::countr_zero(n)) - kBits;
    std::uint64_t reversed[kSide];  // 3-bit reversals, from the table
    for (std::uint64_t c = 0; c < kSide; ++c) reversed[c] = table[c << shift];
    for (std::uint64_t middle = 0; middle < (n >> (2 * kBits)); ++middle) {
        const std::uint64_t b = middle << kBits;
        const std::uint64_t partner_b = table[b];  // rev b, in the same bit positions
        if (partner_b < b) continue;               // swapped with tile rev b already
        for (std::uint64_t a = 0; a < kSide; ++a) {
            for (std::uint64_t c = 0; c < kSide; ++c) {
                const std::uint64_t i = (a << shift) | b | c;
                const std::uint64_t j = (reversed[c] << shift) | partner_b | reversed[a];
                if (partner_b != b || i < j) swap_values(&data[i], &data[j]);
            }
        }
    }
}

// The radix-2 stages with the plan's twiddles: the portable butterflies
// below 8 points (one butterfly at a time), the selected family's from 8.
void run_butterflies(Complex* data, std::uint64_t n, const FftPlan& plan) {
    const simd::FftButterfliesFn butterflies = n < 8 ? simd::fft_butterflies_scalar : simd::kernels().fft_butterflies;
    butterflies(reinterpret_cast<double*>(data), n, reinterpret_cast<const double*>(plan.twiddles().data()),
                plan.stage_offsets().data());
}

// Calls f(i, r) for i = 1 .. n-1 with r the bit reversal of i over log2(n)
// bits, found by the reverse-increment rule.
template <class F>
void for_each_bit_reversal(std::uint64_t n, F&& f) {
    std::uint64_t r = 0;
    for (std::uint64_t i = 1; i < n; ++i) {
        std::uint64_t mask = n >> 1;
        while ((r & mask) != 0) {
            r &= ~mask;
            mask >>= 1;
        }
        r |= mask;
        f(i, r);
    }
}

// Plan-free radix-2 transform: bit reversal by the reverse-increment rule,
// then the stages, each with one sine and cosine and the twiddle restarted
// at 1 in every block.  Unscaled; the caller scales the inverse.
void plan_free_stages(Complex* x, std::uint64_t n, bool inverse) {
    for_each_bit_reversal(n, [x](std::uint64_t i, std::uint64_t r) {
        if (i < r) std::swap(x[i], x[r]);
    });
    for (std::uint64_t span = 2; span <= n; span <<= 1) {
        const double theta = stage_angle(span, inverse);
        const Complex omega(std::cos(theta), std::sin(theta));
        const std::uint64_t half = span / 2;
        for (std::uint64_t block = 0; block < n; block += span) {
            Complex w(1.0, 0.0);
            for (std::uint64_t k = 0; k < half; ++k) {
                const Complex u = x[block + k];
                const Complex v = x[block + k + half] * w;
                x[block + k] = u + v;
                x[block + k + half] = u - v;
                w *= omega;
            }
        }
    }
}

// The plan-free transform of a power-of-two length, divided by n when
// inverse.
void fft_in_place(std::vector<Complex>& data, bool inverse) {
    const std::uint64_t n = data.size();
    require_power_of_two(n, "FFT");
    if (n <= 1) return;
    plan_free_stages(data.data(), n, inverse);
    if (inverse) {
        const double scale = static_cast<double>(n);
        for (Complex& v : data) v /= scale;
    }
}

// pi * ((j*j) mod 2n) / n: the chirp angle, reduced exactly before the
// multiplication by pi so that it stays accurate for large j.
double chirp_angle(std::uint64_t j, std::uint64_t n) {
    const Wide square = static_cast<Wide>(j) * j;
    const auto reduced = static_cast<std::uint64_t>(square % (static_cast<Wide>(n) * 2));
    return std::numbers::pi * static_cast<double>(reduced) / static_cast<double>(n);
}

// Bluestein: the length-n transform as a circular convolution of length M
// (a power of two >= 2n + 1) with the chirp exp(-+i pi j^2/n).
void bluestein(const std::vector<Complex>& in, bool inverse, std::vector<Complex>& out) {
    const std::uint64_t n = in.size();
    const std::uint64_t m = n == 0 ? 1 : next_power_of_two(2 * n + 1);
    const double sign = inverse ? 1.0 : -1.0;
    std::vector<Complex> chirp(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        const double theta = chirp_angle(j, n);
        chirp[j] = Complex(std::cos(theta), sign * std::sin(theta));
    }
    std::vector<Complex> a(m);
    for (std::uint64_t j = 0; j < n; ++j) a[j] = in[j] * chirp[j];
    std::vector<Complex> c(m);
    c[0] = Complex(1.0, 0.0);
    for (std::uint64_t k = 1; k < n; ++k) c[k] = c[m - k] = std::conj(chirp[k]);
    fft_in_place(a, false);
    fft_in_place(c, false);
    for (std::uint64_t k = 0; k < m; ++k) a[k] *= c[k];
    fft_in_place(a, true);
    out.resize(n);
    if (n == 0) return;
    for (std::uint64_t j = 0; j < n; ++j) {
        out[j] = a[j] * chirp[j];
        if (inverse) out[j] /= static_cast<double>(n);
    }
}

}  // namespace

FftPlan::FftPlan(std::uint64_t n, bool inverse) : size_(n), inverse_(inverse) {
    require_power_of_two(n, "FFT plan");
    if (n == 0) return;
    bit_reverse_.resize(n);
    for_each_bit_reversal(n, [this](std::uint64_t i, std::uint64_t r) { bit_reverse_[i] = r; });
    twiddles_.reserve(n - 1);
    for (std::uint64_t span = 2; span <= n; span <<= 1) {
        stage_offsets_.push_back(twiddles_.size());
        // One sine/cosine per stage; each next twiddle is the previous one
        // times omega with both parts a single fused multiply-add.
        const double theta = stage_angle(span, inverse);
        const double c = std::cos(theta);
        const double s = std::sin(theta);
        double re = 1.0;
        double im = 0.0;
        for (std::uint64_t k = 0; k < span / 2; ++k) {
            twiddles_.emplace_back(re, im);
            const double next_re = std::fma(c, re, -(s * im));
            const double next_im = std::fma(c, im, s * re);
            re = next_re;
            im = next_im;
        }
    }
}

void FftPlan::apply(std::vector<Complex>& data) const {
    const std::uint64_t n = data.size();
    if (n <= 1) return;
    require_plan_size(n, *this);
    permute(data.data(), n, bit_reverse_);
    run_butterflies(data.data(), n, *this);
    if (inverse_) {
        // A division by n, not a multiplication by 1/n.
        const double scale = static_cast<double>(n);
        for (Complex& v : data) v /= scale;
    }
}

void fft_radix2(std::vector<Complex>& data, const FftPlan& plan) {
    plan.apply(data);
}

void fft_radix2(std::array<Complex, kFixedSize>& data, const FftPlan& plan) {
    require_plan_size(kFixedSize, plan);
    permute(data.data(), kFixedSize, plan.bit_reverse());
    run_butterflies(data.data(), kFixedSize, plan);
    if (plan.inverse()) {
        for (Complex& v : data) v *= 1.0 / static_cast<double>(kFixedSize);
    }
}

void fft_radix2(std::vector<Complex>& data, bool inverse) {
    fft_in_place(data, inverse);
}

void fft_radix2(std::array<Complex, kFixedSize>& data, bool inverse) {
    plan_free_stages(data.data(), kFixedSize, inverse);
    if (inverse) {
        for (Complex& v : data) v *= 1.0 / static_cast<double>(kFixedSize);
    }
}

void fft_any(const std::vector<Complex>& in, bool inverse, std::vector<Complex>& out) {
    const std::uint64_t n = in.size();
    if (n >= 1 && std::has_single_bit(n)) {
        if (&out != &in) out = in;
        fft_in_place(out, inverse);
        return;
    }
    bluestein(in, inverse, out);
}

std::uint64_t next_power_of_two(std::uint64_t n) {
    if (n > (std::uint64_t{1} << 63)) {
        throw std::overflow_error("no 64-bit power of two is at least " + std::to_string(n));
    }
    return n <= 1 ? 1 : std::bit_ceil(n);
}

std::uint64_t next_fast_len(std::uint64_t n) {
    if (n <= 6) return n;
    // Every 2^a 3^b 5^c >= n: for each power of two p below 2n walk d = p,
    // 3p, 9p, ...; the first d >= n is a candidate (and ends that walk),
    // otherwise the smallest d 5^k >= n is.  128-bit arithmetic so that
    // candidates near 2^64 do not wrap.
    using U = Wide;
    const U target = n;
    const U limit = target * 2;
    U best = ~U{0};
    for (U p = 1; p < limit; p *= 2) {
        for (U d = p; d < limit; d *= 3) {
            if (d >= target) {
                if (d < best) best = d;
                break;
            }
            U e = d * 5;
            while (e < target) e *= 5;
            if (e < best) best = e;
        }
    }
    if (best > ~std::uint64_t{0}) {
        throw std::overflow_error("no 64-bit length with factors 2, 3 and 5 is at least " + std::to_string(n));
    }
    return static_cast<std::uint64_t>(best);
}

}  // namespace kyr::dsp
