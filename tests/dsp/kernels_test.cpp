// The seven DSP kernels in every family present on this processor: each
// against a long-double reference within its rounding bound, exact where
// the families agree exactly, and the edge cases of zero rows, zero inputs
// against infinite kernels and aliased outputs.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include "dsp/dispatch.h"
#include "dsp/dsp_test_support.h"
#include "dsp/fft.h"
#include "dsp/kernels_scalar.h"

namespace kyr::test {
namespace {

// Machine epsilon of double (2^-52), the unit in which every rounding bound below is written: a
// bound is a small multiple of it times a sum of magnitudes.
constexpr double kEps = DBL_EPSILON;
// Bands per ear in the render_hybrid_path layout. Each ear holds 77 interleaved complex values, so
// band 76 is the last one and the second ear starts at value 77, which is double index 154.
constexpr std::size_t kBands = 77;

// Each TEST_P in this suite runs once per family name given to INSTANTIATE_TEST_SUITE_P. It
// reaches that family's kernel table only through table().
class EveryFamily : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // The family is looked up before the support check, so the skip message can name the
        // family that this processor lacks.
        family_ = &family_named(GetParam());
        // A family the processor cannot run is reported as skipped and its kernels are never
        // called.
        if (!simd::isa_supported(family_->isa)) GTEST_SKIP() << GetParam() << " is not supported here";
    }
    // This dereferences family_, so it is valid only after SetUp has found the family and not
    // skipped.
    const simd::KernelTable& table() const { return *family_->table; }
    // Used only to accept an empty qmf_synthesis_basis slot, which only the AVX-512 table may
    // have.
    bool is_avx512() const { return family_->isa == simd::Isa::avx512; }

    // Stays null until SetUp runs.
    const Family* family_ = nullptr;
};

// Families whose results equal the portable ones bit for bit in the exact
// kernels.
using VectorFamily = EveryFamily;

// Instantiated for all three families, including the portable one, against long-double references.
INSTANTIATE_TEST_SUITE_P(Kernels, EveryFamily, ::testing::Values("portable", "avx2", "avx512"));
// Only the two vector families get this suite, because its tests compare each table with
// kernels_scalar().
INSTANTIATE_TEST_SUITE_P(Kernels, VectorFamily, ::testing::Values("avx2", "avx512"));

// Compares bit patterns, not values, so +0 against -0 and differing NaN payloads count as
// mismatches; EXPECT_EQ on doubles would accept the first pair and reject any NaN. An ASSERT
// inside this void helper ends only the helper, not the calling test.
void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want[i]))
            << what << " at " << i << ": " << got[i] << " vs " << want[i];
    }
}

// Bit-reversed copy of `x` as interleaved doubles, ready for the butterflies.
std::vector<double> bit_reversed(const std::vector<Complex>& x, const dsp::FftPlan& plan) {
    // Two doubles per complex point. It assumes x.size() equals the plan's size, because the
    // indices come from plan.bit_reverse().
    std::vector<double> out(2 * x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Point i is placed at slot bit_reverse()[i], so the kernel only needs to run the
        // butterfly stages in place.
        out[2 * plan.bit_reverse()[i]] = x[i].real();
        out[2 * plan.bit_reverse()[i] + 1] = x[i].imag();
    }
    return out;
}

// Pairs consecutive doubles as real and imaginary parts. An odd trailing double is dropped by the
// integer division.
std::vector<Complex> as_complex(const std::vector<double>& v) {
    std::vector<Complex> out(v.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = Complex(v[2 * i], v[2 * i + 1]);
    return out;
}

std::vector<double> butterflies(const simd::KernelTable& table, const std::vector<Complex>& x,
                                const dsp::FftPlan& plan) {
    // The permutation is done here because fft_butterflies is given no bit-reverse table, only the
    // data, the size, the twiddles and the stage offsets.
    std::vector<double> data = bit_reversed(x, plan);
    // The twiddles are passed as a flat double array, one real and one imaginary part per factor,
    // together with the plan's per-stage offsets into it.
    table.fft_butterflies(data.data(), x.size(), reinterpret_cast<const double*>(plan.twiddles().data()),
                          plan.stage_offsets().data());
    return data;
}

TEST_P(EveryFamily, FftButterfliesOnEightPointsAreTheDirectTransform) {
    // Both directions run on the same input, because the seed does not depend on the direction.
    for (bool inverse : {false, true}) {
        const dsp::FftPlan plan(8, inverse);
        const std::vector<Complex> x = random_complex(8, 11);
        const std::vector<Complex> got = as_complex(butterflies(table(), x, plan));
        const auto want = direct_dft(x, inverse);
        for (std::size_t k = 0; k < 8; ++k) {
            // The inverse butterflies are unscaled.
            const long double scale = inverse ? 8.0L : 1.0L;
            // The tolerance is absolute, not relative to the size of the output.
            EXPECT_NEAR(got[k].real(), static_cast<double>(want[k].real() * scale), 1e-14) << k;
            EXPECT_NEAR(got[k].imag(), static_cast<double>(want[k].imag() * scale), 1e-14) << k;
        }
    }
}

// The butterflies of every size the plans use agree with the portable
// member to rounding (the vector members do not fuse their products).
TEST_P(VectorFamily, FftButterfliesAgreeWithPortable) {
    // Twelve sizes, 2^3 through 2^14, each in both directions.
    for (std::uint64_t n = 8; n <= 16384; n *= 2) {
        for (bool inverse : {false, true}) {
            const dsp::FftPlan plan(n, inverse);
            // The seed n + inverse gives each direction its own input; for example, n = 8 uses
            // seeds 8 and 9. Since n is even, no two cases share a seed.
            const std::vector<Complex> x = random_complex(n, n + inverse);
            // The reference is the portable table run on the same plan and input, not an exact
            // DFT.
            const auto want = as_complex(butterflies(simd::kernels_scalar(), x, plan));
            const auto got = as_complex(butterflies(table(), x, plan));
            // The bound grows with the number of stages: 1.2e-15 at n = 8 and 5.6e-15 at n =
            // 16384.
            EXPECT_LT(relative_l2(got, want), 4e-16 * std::log2(static_cast<double>(n)))
                << "n=" << n << " inverse=" << inverse;
        }
    }
}

// A plain TEST that calls the AVX2 table directly, so it does its own support check. It covers a
// four-point plan, below the eight-point start of the parameterised sizes.
TEST(Avx2Family, FftButterfliesTakeFourPoints) {
    if (!simd::isa_supported(simd::Isa::avx2)) GTEST_SKIP() << "avx2 is not supported here";
    const dsp::FftPlan plan(4, false);
    const std::vector<Complex> x = random_complex(4, 4);
    const auto got = as_complex(butterflies(simd::kernels_intrin_avx2(), x, plan));
    const auto want = direct_dft(x, false);
    EXPECT_LT(relative_l2(got, want), 1e-15);
}

TEST_P(EveryFamily, QmfSynthesisBasisMatchesLongDoubleSums) {
    if (table().qmf_synthesis_basis == nullptr) {
        // The AVX-512 family has no member; its slot falls back to AVX2.
        EXPECT_TRUE(is_avx512());
        return;
    }
    // The basis is laid out as 64 outputs by 128 inputs by 4 lanes, at index (j * 128 + k) * 4 +
    // l: 32768 doubles shared by every row count.
    const std::vector<double> basis = random_doubles(64 * 128 * 4, 7);
    // Row counts below, at and past multiples of four and eight, plus one large odd count.
    for (std::size_t rows : {1u, 3u, 4u, 5u, 8u, 24u, 33u}) {
        const std::vector<double> in = random_doubles(rows * 128, rows);
        // Each row yields 64 × 4 = 256 outputs. Prefilling with NaN makes any output the kernel
        // leaves unwritten fail the comparison.
        std::vector<double> out(rows * 256, NAN);
        table().qmf_synthesis_basis(in.data(), basis.data(), out.data(), rows);
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t j = 0; j < 64; ++j) {
                for (std::size_t l = 0; l < 4; ++l) {
                    // Both sums are kept in long double, so the reference's own rounding is small
                    // next to the double bound.
                    long double sum = 0.0L;
                    long double magnitude = 0.0L;
                    for (std::size_t k = 0; k < 128; ++k) {
                        const long double term =
                            static_cast<long double>(in[r * 128 + k]) * basis[(j * 128 + k) * 4 + l];
                        sum += term;
                        magnitude += std::fabs(term);
                    }
                    // A sum of 128 rounded terms: within 128 eps of the sum of
                    // magnitudes.
                    EXPECT_NEAR(out[r * 256 + 4 * j + l], static_cast<double>(sum),
                                static_cast<double>(magnitude) * 130 * kEps)
                        << "rows=" << rows << " r=" << r << " j=" << j << " l=" << l;
                }
            }
        }
    }
}

// Fused chain in ascending i from zero, zero inputs skipped: the rule every
// family follows exactly.
std::vector<double> hybrid_low_join_rule(const std::vector<double>& in, const std::vector<double>& kernel,
                                         std::size_t rows) {
    // Input is rows × 78 row-major; the kernel is 78 × 32, row i and column c.
    std::vector<double> out(rows * 32);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < 32; ++c) {
            double acc = 0.0;
            // The fixed ascending order of i and the single fma per term are what let each family
            // be checked bit for bit against this rule.
            for (std::size_t i = 0; i < 78; ++i) {
                // The test in != 0.0 is false for -0.0 as well. Both zero signs are skipped, so a
                // zero input never multiplies an infinite or NaN kernel value into NaN.
                if (in[r * 78 + i] != 0.0) acc = std::fma(in[r * 78 + i], kernel[i * 32 + c], acc);
            }
            out[r * 32 + c] = acc;
        }
    }
    return out;
}

TEST_P(EveryFamily, HybridLowJoinFollowsTheFusedRuleExactly) {
    // One kernel, seed 9, is shared by all the row counts.
    const std::vector<double> kernel = random_doubles(78 * 32, 9);
    for (std::size_t rows : {1u, 2u, 24u, 25u}) {
        std::vector<double> in = random_doubles(rows * 78, 100 + rows);
        // Every fifth input is zeroed: +0 at multiples of ten and -0 in between. For example, i =
        // 0 gets +0, i = 5 gets -0 and i = 10 gets +0, so both signs must be skipped exactly as
        // the rule skips them.
        for (std::size_t i = 0; i < in.size(); i += 5) in[i] = (i % 10 == 0) ? 0.0 : -0.0;
        std::vector<double> out(rows * 32, NAN);
        table().hybrid_low_join(in.data(), kernel.data(), out.data(), rows);
        // Exact bits, so a family that multiplied a zero term, or summed in another order, fails
        // here.
        expect_same_bits(out, hybrid_low_join_rule(in, kernel, rows), "rows=" + std::to_string(rows));
    }
}

TEST_P(EveryFamily, HybridLowJoinZeroRowIgnoresInfiniteKernel) {
    std::vector<double> kernel(78 * 32, INFINITY);
    // Every third kernel value from index 1 is NaN and the rest are infinite, so any product with
    // a zero input would leave NaN behind.
    for (std::size_t i = 1; i < kernel.size(); i += 3) kernel[i] = NAN;
    std::vector<double> in(2 * 78, 0.0);
    // Half of the first row's zeros are -0, which the kernel must skip as well.
    for (std::size_t i = 0; i < 78; i += 2) in[i] = -0.0;
    in[78 + 5] = 1.0;  // the second row meets the infinities
    // Prefilled with 7.0, so the zero row must actually be written, not just left alone.
    std::vector<double> out(2 * 32, 7.0);
    table().hybrid_low_join(in.data(), kernel.data(), out.data(), 2);
    for (std::size_t c = 0; c < 32; ++c) {
        // EXPECT_EQ also accepts -0.0 here, because -0.0 == 0.0.
        EXPECT_EQ(out[c], 0.0) << c;
        // Row 1 column c is 1.0 times kernel[5 * 32 + c]. For c = 0 that is index 160, a NaN
        // because 159 is divisible by three; other columns give infinity. Either way the result is
        // not finite.
        EXPECT_FALSE(std::isfinite(out[32 + c])) << c;
    }
}

TEST_P(EveryFamily, RenderHybridPathMatchesLongDoubleProducts) {
    // Gain 0.0 reduces the expected value to the start value, within 4 eps of its magnitude.
    for (double gain : {0.7, -1.25, 0.0}) {
        // Two ears × 77 bands × (re, im). The seeds are fixed, so every gain sees the same data.
        const std::vector<double> coefficients = random_doubles(2 * kBands * 2, 21);
        const std::vector<double> in0 = random_doubles(kBands * 2, 22);
        const std::vector<double> in1 = random_doubles(kBands * 2, 23);
        const std::vector<double> start = random_doubles(2 * kBands * 2, 24);
        // render_hybrid_path accumulates into acc in place, so acc starts from a copy of start and
        // start stays as the reference's base.
        std::vector<double> acc = start;
        table().render_hybrid_path(acc.data(), coefficients.data(), in0.data(), in1.data(), gain);
        for (std::size_t e = 0; e < 2; ++e) {
            const std::vector<double>& in = e == 0 ? in0 : in1;
            for (std::size_t b = 0; b < kBands; ++b) {
                // Real part of band b in ear e. For example, ear 1 band 3 is at 2 × (77 + 3) =
                // 160, and its imaginary part is at 161.
                const std::size_t at = 2 * (e * kBands + b);
                const long double pr = in[2 * b];
                const long double pi = in[2 * b + 1];
                const long double cr = coefficients[at];
                const long double ci = coefficients[at + 1];
                const long double re = start[at] + gain * (pr * cr - pi * ci);
                const long double im = start[at + 1] + gain * (pr * ci + pi * cr);
                // Four eps times the magnitudes of the two scaled products plus the result. This
                // leaves room for rounding in the products, their difference, the scaling by gain
                // and the final add.
                const double bound_re =
                    4 * kEps *
                    (std::fabs(gain) * static_cast<double>(std::fabs(pr * cr) + std::fabs(pi * ci)) +
                     std::fabs(static_cast<double>(re)));
                const double bound_im =
                    4 * kEps *
                    (std::fabs(gain) * static_cast<double>(std::fabs(pr * ci) + std::fabs(pi * cr)) +
                     std::fabs(static_cast<double>(im)));
                EXPECT_NEAR(acc[at], static_cast<double>(re), bound_re) << "ear " << e << " band " << b;
                EXPECT_NEAR(acc[at + 1], static_cast<double>(im), bound_im) << "ear " << e << " band " << b;
            }
        }
    }
}

// Band 76 of each ear is computed as in the portable member by every family.
TEST_P(EveryFamily, RenderHybridPathLastBandIsThePortableOne) {
    const std::vector<double> coefficients = random_doubles(2 * kBands * 2, 31);
    const std::vector<double> in0 = random_doubles(kBands * 2, 32);
    const std::vector<double> in1 = random_doubles(kBands * 2, 33);
    // Both accumulators start at 0.5 everywhere, so the two tables start from equal state.
    std::vector<double> want(2 * kBands * 2, 0.5);
    std::vector<double> got = want;
    simd::kernels_scalar().render_hybrid_path(want.data(), coefficients.data(), in0.data(), in1.data(), 0.3);
    table().render_hybrid_path(got.data(), coefficients.data(), in0.data(), in1.data(), 0.3);
    // These are the real and imaginary parts of band 76 in ear 0 (152, 153) and in ear 1 (306,
    // 307).
    for (std::size_t at : {2 * 76, 2 * 76 + 1, 2 * 153, 2 * 153 + 1}) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[at]), std::bit_cast<std::uint64_t>(want[at])) << at;
    }
}

TEST_P(EveryFamily, ComplexAxpyIsOneFusedMultiplyAddPerValue) {
    // Lengths 1 to 7 and 9 exercise short tails; 77, 154 and 1024 exercise long bodies.
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u, 77u, 154u, 1024u}) {
        const std::vector<double> x = random_doubles(2 * n, 40 + n);
        const std::vector<double> y0 = random_doubles(2 * n, 41 + n);
        const double a = 0.37;
        std::vector<double> y = y0;
        table().complex_axpy(y.data(), x.data(), a, n);
        std::vector<double> want(2 * n);
        // The reference is one fma per double over all 2n doubles, with no complex cross terms,
        // because a is real.
        for (std::size_t i = 0; i < 2 * n; ++i) want[i] = std::fma(a, x[i], y0[i]);
        expect_same_bits(y, want, "n=" + std::to_string(n));
    }
}

TEST_P(EveryFamily, QmfAnalysisTapsAreOneFusedMultiplyAddPerValue) {
    // 64 taps, applied again on every row, as the index i % 64 below shows.
    const std::vector<double> w = random_doubles(64, 50);
    for (std::size_t rows : {1u, 10u, 24u}) {
        const std::vector<double> x = random_doubles(rows * 64, 51 + rows);
        const std::vector<double> acc0 = random_doubles(rows * 64, 52 + rows);
        std::vector<double> acc = acc0;
        table().qmf_analysis_taps(acc.data(), x.data(), w.data(), rows);
        std::vector<double> want(rows * 64);
        for (std::size_t i = 0; i < want.size(); ++i) want[i] = std::fma(x[i], w[i % 64], acc0[i]);
        expect_same_bits(acc, want, "rows=" + std::to_string(rows));
    }
}

TEST_P(EveryFamily, ComplexMultiplyMatchesLongDoubleProducts) {
    // The same spread of short tail lengths and long bodies as the axpy test.
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 77u, 1024u}) {
        const std::vector<double> a = random_doubles(2 * n, 60 + n);
        const std::vector<double> b = random_doubles(2 * n, 61 + n);
        // NaN prefill catches an output that is never written.
        std::vector<double> out(2 * n, NAN);
        table().complex_multiply(out.data(), a.data(), b.data(), n);
        for (std::size_t k = 0; k < n; ++k) {
            const long double ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
            // Two eps times the magnitudes of the two products, enough for rounding each product
            // and their difference.
            const double bound_re = 2 * kEps * static_cast<double>(std::fabs(ar * br) + std::fabs(ai * bi));
            const double bound_im = 2 * kEps * static_cast<double>(std::fabs(ar * bi) + std::fabs(ai * br));
            EXPECT_NEAR(out[2 * k], static_cast<double>(ar * br - ai * bi), bound_re) << "n=" << n << " k=" << k;
            EXPECT_NEAR(out[2 * k + 1], static_cast<double>(ar * bi + ai * br), bound_im) << "n=" << n << " k=" << k;
        }
    }
}

// The result computed into a separate buffer is the reference for both aliased calls, so in-place
// use must not change a single bit.
TEST_P(EveryFamily, ComplexMultiplyMayWriteOverEitherInput) {
    for (std::size_t n : {1u, 5u, 8u, 77u}) {
        const std::vector<double> a = random_doubles(2 * n, 70 + n);
        const std::vector<double> b = random_doubles(2 * n, 71 + n);
        std::vector<double> separate(2 * n);
        table().complex_multiply(separate.data(), a.data(), b.data(), n);
        std::vector<double> over_a = a;
        table().complex_multiply(over_a.data(), over_a.data(), b.data(), n);
        expect_same_bits(over_a, separate, "out = a, n=" + std::to_string(n));
        std::vector<double> over_b = b;
        table().complex_multiply(over_b.data(), a.data(), over_b.data(), n);
        expect_same_bits(over_b, separate, "out = b, n=" + std::to_string(n));
    }
}

TEST_P(EveryFamily, NoRowsWriteNothing) {
    // 1024 ones serve as every input array; the calls below read none of them when the count is
    // zero.
    const std::vector<double> in(256 * 4, 1.0);
    // Large enough (32768 doubles) to stand in as the basis or kernel of any kernel here.
    const std::vector<double> big(64 * 128 * 4, 1.0);
    const std::vector<double> sentinel(512, -3.5);
    std::vector<double> out = sentinel;
    // A null slot is skipped, since only the AVX-512 table may leave it empty.
    if (table().qmf_synthesis_basis != nullptr) table().qmf_synthesis_basis(in.data(), big.data(), out.data(), 0);
    table().hybrid_low_join(in.data(), big.data(), out.data(), 0);
    table().complex_axpy(out.data(), in.data(), 2.0, 0);
    table().qmf_analysis_taps(out.data(), in.data(), in.data(), 0);
    table().complex_multiply(out.data(), in.data(), in.data(), 0);
    // All five zero-count calls share one sentinel buffer, so a write by any of them is caught.
    expect_same_bits(out, sentinel, "after empty calls");
}

// The portable product follows the rules of complex multiplication for
// infinite operands (as the language's complex type does); the vector
// families do not promise it.
TEST(PortableFamily, ComplexMultiplyRecoversInfiniteProducts) {
    // Only kernels_scalar() is tested here; the vector families make no promise for infinite
    // operands.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The textbook formula fails on these cases. For {inf, inf} × {1, 0}, the real part inf·1 −
    // inf·0 is inf − NaN, which is NaN, yet the expected complex product is infinite.
    const Complex cases[][2] = {
        {{inf, inf}, {1.0, 0.0}},  {{inf, 0.0}, {inf, 0.0}}, {{inf, nan}, {2.0, 1.0}}, {{nan, inf}, {0.5, -1.0}},
        {{1.0, 2.0}, {inf, -inf}}, {{nan, nan}, {1.0, 1.0}}, {{0.0, 0.0}, {inf, inf}},
    };
    for (const auto& c : cases) {
        const double a[2] = {c[0].real(), c[0].imag()};
        const double b[2] = {c[1].real(), c[1].imag()};
        double out[2] = {};
        simd::kernels_scalar().complex_multiply(out, a, b, 1);
        // The reference is the Complex multiplication operator itself.
        const Complex want = c[0] * c[1];
        for (int part = 0; part < 2; ++part) {
            const double w = part == 0 ? want.real() : want.imag();
            // Parts are compared only by class (NaN, infinite, finite) and, for infinities, by
            // sign. A finite part passes whatever its value.
            EXPECT_EQ(std::isnan(out[part]), std::isnan(w)) << c[0] << " * " << c[1] << " part " << part;
            EXPECT_EQ(std::isinf(out[part]), std::isinf(w)) << c[0] << " * " << c[1] << " part " << part;
            if (std::isinf(w)) {
                EXPECT_EQ(std::signbit(out[part]), std::signbit(w)) << c[0] << " * " << c[1];
            }
        }
    }
}

}  // namespace
}  // namespace kyr::test
