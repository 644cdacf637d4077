// The transforms against two outside references: numpy.fft and the direct
// transform summed in long double, for every power of two from 4 to 16384
// (plans, each kernel family, the plan-free transform) and for lengths that
// take Bluestein's algorithm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/dispatch.h"
#include "dsp/dsp_test_support.h"
#include "dsp/fft.h"
#include "tools/test_env.h"

namespace kyr::test {
namespace {

// numpy's transforms of `inputs` (one python run for all of them).
std::vector<std::vector<Complex>> numpy_fft(const std::vector<std::vector<Complex>>& inputs, bool inverse) {
    // All inputs go into one binary file and all lengths onto one command line, so each direction
    // costs one python start.
    TempDir dir;
    std::vector<uint8_t> bytes;
    std::string command = "/usr/bin/python3 " + quoted(std::string(KYR_SOURCE_DIR) + "/tests/tools/numpy_fft.py") +
                          " " + quoted(dir.file("in.bin")) + " " + quoted(dir.file("out.bin")) +
                          (inverse ? " inverse" : " forward");
    for (const auto& v : inputs) {
        // std::complex<double> is laid out as real then imaginary, so each vector is written as
        // interleaved doubles.
        const auto* p = reinterpret_cast<const uint8_t*>(v.data());
        bytes.insert(bytes.end(), p, p + v.size() * sizeof(Complex));
        command += " " + std::to_string(v.size());
    }
    write_file(dir.file("in.bin"), bytes);
    // Standard error is merged into the output so a python failure appears in the failure message.
    const CommandResult r = run_command(command + " 2>&1");
    EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
    const std::vector<uint8_t> out = read_file(dir.file("out.bin"));
    std::vector<std::vector<Complex>> result;
    std::size_t at = 0;
    for (const auto& v : inputs) {
        std::vector<Complex> t(v.size());
        // If the output file is short, for example because the script failed, the remaining
        // transforms stay zero instead of being read past the end; the status check above already
        // reports the failure.
        if (at + t.size() * sizeof(Complex) <= out.size()) {
            std::memcpy(t.data(), out.data() + at, t.size() * sizeof(Complex));
        }
        at += t.size() * sizeof(Complex);
        result.push_back(std::move(t));
    }
    return result;
}

// Relative L2 error of `got` against numpy and against the direct sum.
struct References {
    // numpy's result in double.
    std::vector<Complex> numpy;
    // The direct sum kept in long double, so the error is measured against more precision than the
    // transforms have.
    std::vector<std::complex<long double>> direct;
};

void expect_matches(const std::vector<Complex>& got, const References& ref, double tolerance, const std::string& what) {
    EXPECT_LT(relative_l2(got, ref.numpy), tolerance) << what << " against numpy";
    EXPECT_LT(relative_l2(got, ref.direct), tolerance) << what << " against the direct transform";
}

class ReferenceTransforms : public ::testing::Test {
protected:
    // Runs once for the whole suite. There are 13 sizes (4 to 16384), seeds 1000 + i, and two
    // python runs, one per direction. The direct transforms cost n squared each, about 2.7e8 terms
    // at 16384, so they are computed once and shared by all three tests.
    static void SetUpTestSuite() {
        for (std::uint64_t n = 4; n <= 16384; n *= 2) sizes_.push_back(n);
        for (std::size_t i = 0; i < sizes_.size(); ++i) inputs_.push_back(random_complex(sizes_[i], 1000 + i));
        for (bool inverse : {false, true}) {
            auto numpy = numpy_fft(inputs_, inverse);
            auto& refs = inverse ? inverse_ : forward_;
            for (std::size_t i = 0; i < sizes_.size(); ++i) {
                // numpy[i] is moved out, since each reference is used only through forward_ or
                // inverse_ afterwards.
                refs.push_back({std::move(numpy[i]), direct_dft(inputs_[i], inverse)});
            }
        }
    }
    // Index i follows sizes_ and inputs_.
    static const References& reference(std::size_t i, bool inverse) { return inverse ? inverse_[i] : forward_[i]; }

    // Static inline members hold the data between SetUpTestSuite and the tests.
    static inline std::vector<std::uint64_t> sizes_;
    static inline std::vector<std::vector<Complex>> inputs_;
    static inline std::vector<References> forward_;
    static inline std::vector<References> inverse_;
};

TEST_F(ReferenceTransforms, PlansMatchNumpyAndTheDirectTransform) {
    for (std::size_t i = 0; i < sizes_.size(); ++i) {
        for (bool inverse : {false, true}) {
            const dsp::FftPlan plan(sizes_[i], inverse);
            std::vector<Complex> data = inputs_[i];
            dsp::fft_radix2(data, plan);
            expect_matches(data, reference(i, inverse), fft_tolerance(sizes_[i]),
                           "plan n=" + std::to_string(sizes_[i]) + " inverse=" + std::to_string(inverse));
        }
    }
}

// Each family's butterflies on the plan's bit-reversed data, then the
// plan's scaling: what apply does with that family selected.
TEST_F(ReferenceTransforms, EveryFamilyMatchesNumpyAndTheDirectTransform) {
    for (const Family& family : all_families()) {
        // A family whose instructions this processor lacks is skipped, not failed.
        if (!simd::isa_supported(family.isa)) continue;
        for (std::size_t i = 0; i < sizes_.size(); ++i) {
            if (sizes_[i] < 8) continue;  // the plans run their own stages below 8 points
            for (bool inverse : {false, true}) {
                const dsp::FftPlan plan(sizes_[i], inverse);
                std::vector<Complex> data(sizes_[i]);
                // The butterflies expect their input already in bit-reversed order, so input j is
                // stored at position bit_reverse()[j].
                for (std::size_t j = 0; j < data.size(); ++j) data[plan.bit_reverse()[j]] = inputs_[i][j];
                // The complex data and twiddles are handed over as interleaved doubles. The stage
                // offsets tell the kernel where each stage's twiddles start.
                family.table->fft_butterflies(reinterpret_cast<double*>(data.data()), data.size(),
                                              reinterpret_cast<const double*>(plan.twiddles().data()),
                                              plan.stage_offsets().data());
                if (inverse) {
                    // The kernel itself does not scale, so the 1/n of the inverse is applied here.
                    for (Complex& v : data) v /= static_cast<double>(data.size());
                }
                expect_matches(data, reference(i, inverse), fft_tolerance(sizes_[i]),
                               std::string(family.name) + " n=" + std::to_string(sizes_[i]) +
                                   " inverse=" + std::to_string(inverse));
            }
        }
    }
}

TEST_F(ReferenceTransforms, PlanFreeTransformsMatchNumpyAndTheDirectTransform) {
    for (std::size_t i = 0; i < sizes_.size(); ++i) {
        for (bool inverse : {false, true}) {
            std::vector<Complex> data = inputs_[i];
            // The plan-free transform works in place; fft_any writes to a separate output, and
            // both must meet the same references.
            dsp::fft_radix2(data, inverse);
            expect_matches(data, reference(i, inverse), fft_tolerance(sizes_[i]),
                           "plan-free n=" + std::to_string(sizes_[i]) + " inverse=" + std::to_string(inverse));
            std::vector<Complex> any;
            dsp::fft_any(inputs_[i], inverse, any);
            expect_matches(any, reference(i, inverse), fft_tolerance(sizes_[i]),
                           "fft_any n=" + std::to_string(sizes_[i]) + " inverse=" + std::to_string(inverse));
        }
    }
}

TEST(BluesteinTransforms, MatchNumpyAndTheDirectTransform) {
    // These lengths are not powers of two: primes (3, 5, 7, 97, 1537) and composites (6, 12, 100,
    // 1000).
    const std::vector<std::size_t> lengths = {3, 5, 6, 7, 12, 97, 100, 1000, 1537};
    std::vector<std::vector<Complex>> inputs;
    for (std::size_t n : lengths) inputs.push_back(random_complex(n, 2000 + n));
    for (bool inverse : {false, true}) {
        const auto numpy = numpy_fft(inputs, inverse);
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            std::vector<Complex> out;
            dsp::fft_any(inputs[i], inverse, out);
            ASSERT_EQ(out.size(), lengths[i]);
            const std::string what = "n=" + std::to_string(lengths[i]) + " inverse=" + std::to_string(inverse);
            // Three transforms of the chirp convolution's power-of-two length.
            const double tolerance = 2 * fft_tolerance(dsp::next_power_of_two(2 * lengths[i] + 1));
            // For n = 1000 the chirp length is next_power_of_two(2001) = 2048, so the tolerance is
            // 2 * (1e-15 + 1.6e-17 * 2048), about 6.8e-14.
            expect_matches(out, {numpy[i], direct_dft(inputs[i], inverse)}, tolerance, what);
        }
    }
}

}  // namespace
}  // namespace kyr::test
