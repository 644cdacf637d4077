// The renderer's loops give the four-lane (AVX2) results to the bit in
// their other forms, the portable one-value code and the eight-lane
// (AVX-512) code: analysis, synthesis (with limiting, a NaN and a negative
// scale), the upmix in every coefficient form, the held upmix and the copy
// for other threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/renderer_kernel_set.h"
#include "dsp/dispatch.h"

namespace ekyr {
namespace {

// The form compared with the four-lane one.
enum class Form { portable, avx512 };

// Fixture for comparing kernel sets: each test feeds identical inputs to the four-lane set and to
// the set picked by the parameter, then demands byte-identical results.
class Kernels : public ::testing::TestWithParam<Form> {
protected:
    void SetUp() override {
        wide_ = GetParam() == Form::portable ? &portable_kernels() : avx512_kernels();
        // The portable set always exists, but avx512_kernels() gives null when the processor lacks
        // the instructions, so the test is skipped rather than failed; the tables are then never
        // initialised, which is fine because no test body runs.
        if (wide_ == nullptr) GTEST_SKIP() << "this processor has no AVX-512";
        tables_.init();
    }
    // Uniform draw in [-range, range) from the fixed-seed generator, so every run sees the same
    // data; each call advances the generator, so reordering the fills changes the inputs.
    double value(double range) { return std::uniform_real_distribution<double>(-range, range)(rng_); }
    template <class T>
    static bool same_bits(const T* a, const T* b, size_t n) {
        // A byte comparison, stricter than ==: a NaN matches only a NaN with the same bits, and
        // -0.0 does not match 0.0.
        return std::memcmp(a, b, n * sizeof(T)) == 0;
    }
    void fill_core(CoreQmf& core) {
        for (double& v : core.v) v = value(1.0);
    }

    // Bound once at construction; the four-lane set is the reference for both parameter values.
    const KernelSet& narrow_ = avx2_kernels();
    const KernelSet* wide_ = nullptr;
    FftTables tables_{};
    std::mt19937_64 rng_{17};
};

TEST_P(Kernels, AnalysisAgrees) {
    // Each analysis runs both with stream off and with it on.
    for (const bool stream : {false, true}) {
        auto core_a = std::make_unique<CoreQmf>();
        auto core_b = std::make_unique<CoreQmf>();
        std::vector<double> history_a(576), input(kFrameSamples);
        for (double& v : history_a) v = value(0.1);
        for (double& v : input) v = value(0.1);
        // Both forms start from the same history; it is updated in place by every call, so a
        // difference in channel 0 carries into the later channels and into the final history
        // check.
        std::vector<double> history_b = history_a;
        for (int c = 0; c < 7; ++c) {
            narrow_.analysis(tables_, history_a.data(), input.data(), core_a->channel(c), stream);
            wide_->analysis(tables_, history_b.data(), input.data(), core_b->channel(c), stream);
        }
        // sizeof v / sizeof(double) counts the doubles in the whole core array, so all seven
        // channels are compared at once.
        EXPECT_TRUE(same_bits(core_a->v, core_b->v, sizeof core_a->v / sizeof(double))) << stream;
        EXPECT_TRUE(same_bits(history_a.data(), history_b.data(), history_a.size()));
    }
}

TEST_P(Kernels, SynthesisAgrees) {
    for (const float scale : {1.0f, 0.5f, -0.75f}) {
        auto in = std::make_unique<QmfFrame>();
        for (double& v : in->re) v = value(0.02);
        for (double& v : in->im) v = value(0.02);
        in->re[5 * kQmfSlots + 3] = 40.0;  // limited to 1 after the factor 16
        in->im[9 * kQmfSlots + 7] = -40.0;
        // The NaN goes in only on the negative-scale pass, so the same call also covers the sign
        // flip and the NaN's output bits.
        if (scale < 0.0f) in->re[2 * kQmfSlots + 11] = std::numeric_limits<double>::quiet_NaN();
        std::vector<double> state_a(kSynthesisState);
        for (double& v : state_a) v = value(0.01);
        std::vector<double> state_b = state_a;
        std::vector<float> out_a(kFrameSamples), out_b(kFrameSamples);
        // Three frames in a row, with the state fed back each time, so a drift in the state shows
        // up in the next frame's output.
        for (int frame = 0; frame < 3; ++frame) {
            narrow_.synthesis(tables_, state_a.data(), *in, scale, out_a.data());
            wide_->synthesis(tables_, state_b.data(), *in, scale, out_b.data());
            EXPECT_TRUE(same_bits(out_a.data(), out_b.data(), out_a.size())) << scale << " frame " << frame;
            EXPECT_TRUE(same_bits(state_a.data(), state_b.data(), state_a.size()));
        }
    }
}

TEST_P(Kernels, UpmixAgreesInEveryForm) {
    auto core = std::make_unique<CoreQmf>();
    fill_core(*core);
    std::vector<double> matrix(2 * 7 * 23);
    for (double& v : matrix) v = value(2.0);
    auto out_a = std::make_unique<QmfFrame>();
    auto out_b = std::make_unique<QmfFrame>();
    // Band counts from 1 up to the 23 the matrix has room for, crossed with one or two data
    // points, both slope modes and both channel counts.
    for (const unsigned bands : {1u, 3u, 5u, 7u, 9u, 12u, 15u, 23u}) {
        for (const unsigned points : {1u, 2u}) {
            for (const unsigned slope : {0u, 1u}) {
                for (const unsigned channels : {5u, 7u}) {
                    // 0 passes null previous coefficients, 1 random ones and 2 a constant 0.5
                    // across each band.
                    for (int previous_kind = 0; previous_kind < 3; ++previous_kind) {
                        SCOPED_TRACE(testing::Message() << bands << " bands, " << points << " points, slope " << slope
                                                        << ", " << channels << " channels, previous " << previous_kind);
                        UpmixObject object{};
                        object.num_bands = bands;
                        object.n_dpoints = points;
                        object.slope_idx = slope;
                        object.offset_ts[0] = 5;
                        object.offset_ts[1] = 17;
                        object.matrix = matrix.data();
                        // No previous coefficients, random ones, or those of a
                        // parameter band (equal within it).
                        std::vector<double> previous(7 * kQmfBands);
                        for (double& v : previous) v = previous_kind == 1 ? value(2.0) : 0.5;
                        const double* p = previous_kind == 0 ? nullptr : previous.data();
                        // Pre-filled with 9.0 so that any entry a kernel leaves untouched must be
                        // left untouched by both forms.
                        std::vector<double> next_a(7 * kQmfBands, 9.0), next_b(7 * kQmfBands, 9.0);
                        narrow_.upmix_object(*core, channels, object, p, next_a.data(), *out_a);
                        wide_->upmix_object(*core, channels, object, p, next_b.data(), *out_b);
                        // ASSERT stops at the first mismatch; the scoped trace names the
                        // combination that failed.
                        ASSERT_TRUE(same_bits(out_a->re, out_b->re, kQmfLength));
                        ASSERT_TRUE(same_bits(out_a->im, out_b->im, kQmfLength));
                        ASSERT_TRUE(same_bits(next_a.data(), next_b.data(), next_a.size()));
                    }
                }
            }
        }
    }
    std::vector<double> held(7 * kQmfBands);
    for (double& v : held) v = value(2.0);
    for (const unsigned channels : {5u, 7u}) {
        // The held upmix takes its coefficients from the held array alone, with no object
        // description.
        narrow_.upmix_held(*core, channels, held.data(), *out_a);
        wide_->upmix_held(*core, channels, held.data(), *out_b);
        EXPECT_TRUE(same_bits(out_a->re, out_b->re, kQmfLength));
        EXPECT_TRUE(same_bits(out_a->im, out_b->im, kQmfLength));
    }
}

TEST_P(Kernels, CopyAgrees) {
    auto in = std::make_unique<QmfFrame>();
    for (double& v : in->re) v = value(1.0);
    for (double& v : in->im) v = value(1.0);
    auto a = std::make_unique<CoreQmf>();
    auto b = std::make_unique<CoreQmf>();
    // Only channel 2 is written; comparing the whole core also checks that neither form touches
    // the other channels.
    narrow_.copy_qmf(*in, a->channel(2));
    wide_->copy_qmf(*in, b->channel(2));
    EXPECT_TRUE(same_bits(a->v, b->v, sizeof a->v / sizeof(double)));
}

// The name function makes the test names end in "portable" or "avx512" instead of an index.
INSTANTIATE_TEST_SUITE_P(Forms, Kernels, ::testing::Values(Form::portable, Form::avx512),
                         [](const ::testing::TestParamInfo<Form>& form) {
                             return std::string(form.param == Form::portable ? "portable" : "avx512");
                         });

// The renderer uses the set of the library's one choice of instruction set
// (each KYR_SIMD value in a process of its own: tests/e2e/simd_units_test.cpp).
TEST(RendererKernels, FollowTheLibraryChoice) {
    const kyr::simd::Isa isa = kyr::simd::selected_isa();
    // Any ISA other than avx512 or avx2 maps to the portable set's name.
    const char* want = isa == kyr::simd::Isa::avx512 ? "avx512" : isa == kyr::simd::Isa::avx2 ? "avx2" : "portable";
    EXPECT_EQ(std::string(renderer_kernels().name), want);
}

}  // namespace
}  // namespace ekyr
