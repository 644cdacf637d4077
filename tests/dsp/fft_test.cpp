// FFT plans and transforms: the plan tables, signals with known transforms
// (impulse, constant, tone), Parseval, round trips, the fixed 128-point
// array, lengths 0 and 1, sizes a plan cannot serve, and the size functions.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "dsp/dsp_test_support.h"
#include "dsp/fft.h"
#include "dsp/never_destroyed.h"

namespace kyr::test {
namespace {

using dsp::FftPlan;

// Reverses the low log2(n) bits of i. For i = 1 and n = 8 the loop runs three times, r goes 1, 2,
// 4, giving 4, the plan's bit_reverse()[1]. For n = 1 the loop never runs and the result is 0.
std::uint64_t reversed_bits(std::uint64_t i, std::uint64_t n) {
    std::uint64_t r = 0;
    for (std::uint64_t bit = 1; bit < n; bit <<= 1) {
        r = (r << 1) | (i & 1);
        i >>= 1;
    }
    return r;
}

// Compares bit patterns, not values, so 0.0 and -0.0 differ. The ASSERTs stop at the first
// differing index.
void expect_same_bits(const std::vector<Complex>& a, const std::vector<Complex>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(a[i].real()), std::bit_cast<std::uint64_t>(b[i].real())) << i;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(a[i].imag()), std::bit_cast<std::uint64_t>(b[i].imag())) << i;
    }
}

TEST(FftPlan, TablesOfEverySize) {
    const FftPlan eight(8, false);
    EXPECT_EQ(eight.bit_reverse(), (std::vector<std::uint64_t>{0, 4, 2, 6, 1, 5, 3, 7}));
    // Spans 2, 4 and 8 need 1, 2 and 4 twiddles, so the stages start at 0, 1 and 3, and the table
    // holds 1 + 2 + 4 = 7 = n - 1 entries.
    EXPECT_EQ(eight.stage_offsets(), (std::vector<std::uint64_t>{0, 1, 3}));
    for (std::uint64_t n = 2; n <= 16384; n *= 2) {
        // Powers of two alternate 2, 1, 2, 1 modulo 3, so n = 4, 16, 64 and so on build inverse
        // plans and the rest forward ones.
        const FftPlan plan(n, n % 3 == 1);
        ASSERT_EQ(plan.size(), n);
        ASSERT_EQ(plan.bit_reverse().size(), n);
        ASSERT_EQ(plan.twiddles().size(), n - 1);
        for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(plan.bit_reverse()[i], reversed_bits(i, n)) << n;
        std::uint64_t offset = 0;
        // One stage per halving: countr_zero(n) is log2(n) for a power of two.
        ASSERT_EQ(plan.stage_offsets().size(), static_cast<std::size_t>(std::countr_zero(n)));
        for (std::uint64_t t = 0, span = 2; span <= n; ++t, span *= 2) {
            ASSERT_EQ(plan.stage_offsets()[t], offset);
            // Every stage starts from exactly 1.
            EXPECT_EQ(plan.twiddles()[offset], Complex(1.0, 0.0));
            offset += span / 2;
        }
    }
    // Lengths 0 and 1 are accepted and need no stages and no twiddles.
    const FftPlan empty(0, false);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_TRUE(empty.bit_reverse().empty() && empty.stage_offsets().empty() && empty.twiddles().empty());
    const FftPlan one(1, true);
    EXPECT_EQ(one.bit_reverse(), (std::vector<std::uint64_t>{0}));
    EXPECT_TRUE(one.stage_offsets().empty() && one.twiddles().empty());
}

// w(k + 1) = w(k) * omega with both parts one fused multiply-add, omega from
// one sine and cosine per stage: the span-4 forward twiddles are 1 and
// (cos(-pi/2), sin(-pi/2)) to the last bit, and every twiddle stays close
// to exp(-+2 pi i k/s).
TEST(FftPlan, TwiddlesFollowTheRecurrence) {
    const FftPlan four(4, false);
    const double c = std::cos(-std::numbers::pi / 2);
    const double s = std::sin(-std::numbers::pi / 2);
    // The first step from w(0) = 1 + 0i, written with the same fma expressions as the recurrence,
    // must match bit for bit.
    EXPECT_EQ(four.twiddles()[2], Complex(std::fma(c, 1.0, -(s * 0.0)), std::fma(c, 0.0, s * 1.0)));
    for (bool inverse : {false, true}) {
        // The largest plan accumulates the most rounding across its 8192-step last stage; every
        // twiddle must still lie within 5e-13 of the long double cosine and sine.
        const FftPlan plan(16384, inverse);
        for (std::uint64_t t = 0, span = 2; span <= 16384; ++t, span *= 2) {
            for (std::uint64_t k = 0; k < span / 2; ++k) {
                const long double angle = (inverse ? 2.0L : -2.0L) * std::numbers::pi_v<long double> *
                                          static_cast<long double>(k) / static_cast<long double>(span);
                const Complex w = plan.twiddles()[plan.stage_offsets()[t] + k];
                ASSERT_NEAR(w.real(), static_cast<double>(std::cos(angle)), 5e-13) << span << " " << k;
                ASSERT_NEAR(w.imag(), static_cast<double>(std::sin(angle)), 5e-13) << span << " " << k;
            }
        }
    }
}

TEST(FftPlan, SizesThatAreNotPowersOfTwoAreRefused) {
    // Lengths that are not powers of two, whether odd or even, throw invalid_argument.
    for (std::uint64_t n : {3u, 6u, 12u, 100u}) EXPECT_THROW(FftPlan(n, false), std::invalid_argument) << n;
    // An array whose length differs from the plan's is refused untouched.
    const FftPlan plan(8, false);
    const std::vector<Complex> original = random_complex(16, 1);
    std::vector<Complex> data = original;
    EXPECT_THROW(plan.apply(data), std::invalid_argument);
    EXPECT_EQ(data, original);
    std::array<Complex, 128> fixed{};
    // A 64-point plan is refused for the fixed 128-point array, as is a plan-free transform of 6
    // values.
    EXPECT_THROW(dsp::fft_radix2(fixed, FftPlan(64, false)), std::invalid_argument);
    std::vector<Complex> six(6);
    EXPECT_THROW(dsp::fft_radix2(six, false), std::invalid_argument);
}

TEST(FftTransforms, ZeroAndOneValuesComeBackUnchanged) {
    for (bool inverse : {false, true}) {
        const std::vector<Complex> one = {Complex(3.0, -2.0)};
        for (const std::vector<Complex>& original : {std::vector<Complex>{}, one}) {
            std::vector<Complex> data = original;
            FftPlan(original.size(), inverse).apply(data);
            EXPECT_EQ(data, original);
            FftPlan(8, inverse).apply(data);  // no length check, no scaling
            EXPECT_EQ(data, original);
            dsp::fft_radix2(data, inverse);
            EXPECT_EQ(data, original);
            // out starts with two unrelated values to show that fft_any replaces its contents and
            // size, leaving zero or one value equal to the input.
            std::vector<Complex> out = {Complex(9.0, 9.0), Complex(8.0, 8.0)};
            dsp::fft_any(original, inverse, out);
            EXPECT_EQ(out, original);
        }
    }
}

TEST(FftTransforms, ImpulseConstantAndTone) {
    for (std::uint64_t n = 4; n <= 16384; n *= 2) {
        const FftPlan forward(n, false);
        // An impulse at 0 gives exactly 1 in every bin.
        std::vector<Complex> impulse(n);
        // Only the first input is 1, so every bin's sum is one product with a twiddle of 1 and the
        // result is exact.
        impulse[0] = 1.0;
        forward.apply(impulse);
        for (const Complex& v : impulse) ASSERT_EQ(v, Complex(1.0, 0.0)) << n;
        // A constant gives n in bin 0 and (to rounding) nothing elsewhere.
        std::vector<Complex> constant(n, Complex(1.0, 0.0));
        forward.apply(constant);
        // Adding n ones is exact in double, so bin 0 is exactly n.
        EXPECT_EQ(constant[0], Complex(static_cast<double>(n), 0.0));
        for (std::uint64_t k = 1; k < n; ++k) ASSERT_LT(std::abs(constant[k]), 1e-12) << n << " bin " << k;
        // exp(2 pi i m j/n) gives n in bin m.
        const std::uint64_t m = n / 4 + 1;
        std::vector<Complex> tone(n);
        for (std::uint64_t j = 0; j < n; ++j) {
            // The angle uses (m * j) % n, reduced before conversion, so it stays below 2 pi.
            const long double angle = 2.0L * std::numbers::pi_v<long double> * static_cast<long double>((m * j) % n) /
                                      static_cast<long double>(n);
            tone[j] = Complex(static_cast<double>(std::cos(angle)), static_cast<double>(std::sin(angle)));
        }
        forward.apply(tone);
        for (std::uint64_t k = 0; k < n; ++k) {
            const Complex want = k == m ? Complex(static_cast<double>(n), 0.0) : Complex(0.0, 0.0);
            // The allowed error grows with n, as the sums do.
            ASSERT_LT(std::abs(tone[k] - want), 1e-13 * static_cast<double>(n)) << n << " bin " << k;
        }
    }
}

TEST(FftTransforms, ParsevalAndRoundTrip) {
    for (std::uint64_t n = 4; n <= 16384; n *= 2) {
        const std::vector<Complex> x = random_complex(n, 300 + n);
        std::vector<Complex> spectrum = x;
        FftPlan(n, false).apply(spectrum);
        long double energy_x = 0.0L;
        long double energy_spectrum = 0.0L;
        for (std::uint64_t i = 0; i < n; ++i) {
            energy_x += std::norm(std::complex<long double>(x[i].real(), x[i].imag()));
            energy_spectrum += std::norm(std::complex<long double>(spectrum[i].real(), spectrum[i].imag()));
        }
        // The forward transform is unscaled, so the spectrum's energy is n times the signal's and
        // the ratio should be 1.
        EXPECT_NEAR(static_cast<double>(energy_spectrum / (energy_x * static_cast<long double>(n))), 1.0,
                    2 * fft_tolerance(n))
            << n;
        std::vector<Complex> back = spectrum;
        // The inverse plan divides by n, so this should return x.
        FftPlan(n, true).apply(back);
        EXPECT_LT(relative_l2(back, x), 2 * fft_tolerance(n)) << n;
        std::vector<Complex> plan_free = spectrum;
        dsp::fft_radix2(plan_free, true);
        EXPECT_LT(relative_l2(plan_free, x), 2 * fft_tolerance(n)) << n;
    }
}

// The fixed array multiplies an inverse by 1/128, apply divides by the
// length: the same values, since 1/128 is exact.
TEST(FftTransforms, FixedArrayEqualsTheGrowableOne) {
    for (bool inverse : {false, true}) {
        const FftPlan plan(128, inverse);
        // Seeds 5 and 6 give different signals for the two directions.
        const std::vector<Complex> x = random_complex(128, 5 + inverse);
        std::array<Complex, 128> fixed{};
        std::copy(x.begin(), x.end(), fixed.begin());
        dsp::fft_radix2(fixed, plan);
        std::vector<Complex> growable = x;
        dsp::fft_radix2(growable, plan);
        expect_same_bits(std::vector<Complex>(fixed.begin(), fixed.end()), growable);

        std::array<Complex, 128> fixed_free{};
        std::copy(x.begin(), x.end(), fixed_free.begin());
        dsp::fft_radix2(fixed_free, inverse);
        std::vector<Complex> growable_free = x;
        dsp::fft_radix2(growable_free, inverse);
        expect_same_bits(std::vector<Complex>(fixed_free.begin(), fixed_free.end()), growable_free);
        // The plan and plan-free transforms are held only to 1e-14 against each other, not bit for
        // bit.
        EXPECT_LT(relative_l2(growable_free, growable), 1e-14);
    }
}

TEST(FftAny, PowersOfTwoTakeThePlanFreeTransform) {
    // Powers of two, including 1, must give exactly the plan-free transform's bits.
    for (std::uint64_t n : {1u, 2u, 8u, 256u}) {
        for (bool inverse : {false, true}) {
            const std::vector<Complex> x = random_complex(n, 400 + n);
            std::vector<Complex> radix2 = x;
            dsp::fft_radix2(radix2, inverse);
            std::vector<Complex> any;
            dsp::fft_any(x, inverse, any);
            expect_same_bits(any, radix2);
        }
    }
}

TEST(FftAny, OutputMayBeTheInput) {
    for (std::uint64_t n : {5u, 64u, 100u}) {
        const std::vector<Complex> x = random_complex(n, 500 + n);
        std::vector<Complex> separate;
        dsp::fft_any(x, false, separate);
        std::vector<Complex> same = x;
        // The output may be the input vector itself and must match a separate output bit for bit.
        dsp::fft_any(same, false, same);
        expect_same_bits(same, separate);
    }
}

TEST(FftSizes, NextFastLength) {
    // The result is the smallest 2^a 3^b 5^c not below n, with 0 mapping to 0. For example 97
    // gives 100 = 2^2 * 5^2, and 1537 gives 1600 = 2^6 * 5^2.
    const std::pair<std::uint64_t, std::uint64_t> table[] = {
        {0, 0},
        {1, 1},
        {5, 5},
        {6, 6},
        {7, 8},
        {11, 12},
        {13, 15},
        {97, 100},
        {121, 125},
        {1000, 1000},
        {1537, 1600},
        {16385, 16875},
        {1u << 30, 1u << 30},
    };
    for (const auto& [n, want] : table) EXPECT_EQ(dsp::next_fast_len(n), want) << n;
    // Against a plain search over 2^a 3^b 5^c.
    auto smooth = [](std::uint64_t m) {
        for (std::uint64_t p : {2u, 3u, 5u}) {
            while (m % p == 0) m /= p;
        }
        return m == 1;
    };
    // A brute-force search by increments gives the expected value for every n up to 5000.
    for (std::uint64_t n = 7; n <= 5000; ++n) {
        std::uint64_t want = n;
        while (!smooth(want)) ++want;
        ASSERT_EQ(dsp::next_fast_len(n), want) << n;
    }
    // 2^64 - 1 has no 5-smooth number above it within 64 bits.
    EXPECT_EQ(dsp::next_fast_len(std::uint64_t{1} << 63), std::uint64_t{1} << 63);
    EXPECT_THROW(dsp::next_fast_len(~std::uint64_t{0}), std::overflow_error);
}

TEST(FftSizes, NextPowerOfTwo) {
    const std::pair<std::uint64_t, std::uint64_t> table[] = {
        {0, 1}, {1, 1},       {2, 2},       {3, 4},
        {5, 8}, {1024, 1024}, {1025, 2048}, {std::uint64_t{1} << 63, std::uint64_t{1} << 63},
    };
    for (const auto& [n, want] : table) EXPECT_EQ(dsp::next_power_of_two(n), want) << n;
    // 2^63 + 1 would need 2^64, which does not fit, so it throws.
    EXPECT_THROW(dsp::next_power_of_two((std::uint64_t{1} << 63) + 1), std::overflow_error);
}

// Counts its own destructor runs through the counter it is given.
struct CountsDestruction {
    explicit CountsDestruction(int* counter) : counter_(counter) {}
    ~CountsDestruction() { ++*counter_; }
    int* counter_;
};

TEST(NeverDestroyed, KeepsItsObjectAlive) {
    int destroyed = 0;
    {
        dsp::NeverDestroyed<CountsDestruction> kept(&destroyed);
        EXPECT_EQ(kept.get().counter_, &destroyed);
    }
    // Leaving the scope did not destroy the kept object.
    EXPECT_EQ(destroyed, 0);
    // The constructor arguments (64, false) are passed on to the FftPlan. The impulse transform
    // then gives 1 in every bin, and the last bin is checked.
    static const dsp::NeverDestroyed<FftPlan> plan(64, false);
    std::vector<Complex> data(64);
    data[0] = 1.0;
    dsp::fft_radix2(data, plan.get());
    EXPECT_EQ(data[63], Complex(1.0, 0.0));
}

}  // namespace
}  // namespace kyr::test
