// Public filterbank specifics: banks made at once on several threads, the
// full-rate wrappers and the tables it refuses at construction.
#include "hrtf/public_filterbank.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace kyr::hrtf {
namespace {

using cd = std::complex<double>;

// All four stages over `slots` slots of one channel of noise.
std::vector<double> round_trip(PublicFilterbank& bank, std::size_t slots, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> x(slots * 64);
    for (double& v : x) v = d(rng);
    std::vector<cd> q, h, f;
    std::vector<double> y;
    bank.analyze_qmf(x, slots, q);
    bank.analyze_hybrid(q, slots, h);
    bank.synthesize_hybrid(h, slots, f);
    bank.synthesize_qmf(f, slots, y);
    return y;
}

TEST(PublicFilterbank, BanksOnTheBuiltInTablesMadeAtOnce) {
    // What a bank derives from the built-in tables is made once, by
    // whichever bank comes first (this test runs first in its program, so
    // the threads race for it), and shared; a copy of the tables is derived
    // on its own.  Every bank gives the same output, and none disturbs
    // another's state.
    constexpr std::size_t kThreads = 6;
    std::vector<std::vector<double>> outputs(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &outputs] {
            PublicFilterbank bank(builtin_kernels(), 1);
            PublicFilterbank other(builtin_kernels(), 1);
            (void)round_trip(other, 5, 99);
            outputs[i] = round_trip(bank, 30, 1);
        });
    }
    for (std::thread& t : threads) t.join();
    const Kernels copy = builtin_kernels();
    PublicFilterbank own(copy, 1);
    const std::vector<double> expected = round_trip(own, 30, 1);
    ASSERT_EQ(expected.size(), 30u * 64u);
    for (const std::vector<double>& out : outputs) EXPECT_EQ(out, expected);
}

TEST(PublicFilterbank, FullRateWrappersEqualTheSeparateCalls) {
    const std::size_t channels = 3;
    const std::size_t slots = 20;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> frames(slots * 64 * channels);
    for (double& v : frames) v = d(rng);

    PublicFilterbank wrapped(builtin_kernels(), channels);
    std::vector<cd> hybrid;
    std::vector<double> out;
    // Two calls, to carry the state across as well.
    wrapped.analyze_full_rate(std::span(frames).first(7 * 64 * channels), 7, hybrid);
    wrapped.synthesize_full_rate(hybrid, 7, out);
    std::vector<cd> hybrid2;
    std::vector<double> out2;
    wrapped.analyze_full_rate(std::span(frames).subspan(7 * 64 * channels), 13, hybrid2);
    wrapped.synthesize_full_rate(hybrid2, 13, out2);
    hybrid.insert(hybrid.end(), hybrid2.begin(), hybrid2.end());
    out.insert(out.end(), out2.begin(), out2.end());

    // Sample t of channel c is frames[t * C + c]; slot s of the planar
    // layout holds samples 64 s .. 64 s + 63 of each channel in turn.
    std::vector<double> planar(frames.size());
    for (std::size_t t = 0; t < slots * 64; ++t) {
        for (std::size_t c = 0; c < channels; ++c)
            planar[((t / 64) * channels + c) * 64 + t % 64] = frames[t * channels + c];
    }
    PublicFilterbank separate(builtin_kernels(), channels);
    std::vector<cd> q, h, f;
    std::vector<double> y;
    separate.analyze_qmf(planar, slots, q);
    separate.analyze_hybrid(q, slots, h);
    separate.synthesize_hybrid(h, slots, f);
    separate.synthesize_qmf(f, slots, y);
    EXPECT_EQ(hybrid, h);
    ASSERT_EQ(out.size(), y.size());
    for (std::size_t t = 0; t < slots * 64; ++t) {
        for (std::size_t c = 0; c < channels; ++c) {
            EXPECT_EQ(out[t * channels + c], y[((t / 64) * channels + c) * 64 + t % 64]);
        }
    }
}

TEST(PublicFilterbank, RefusesUnusableTables) {
    struct Case {
        const char* what;
        void (*spoil)(Kernels&);
    };
    const Case cases[] = {
        {"short analysis", [](Kernels& k) { k.qmf_analysis_coefficients.pop_back(); }},
        {"long low kernel", [](Kernels& k) { k.hybrid_analysis_low_kernel.push_back(0.0); }},
        {"basis", [](Kernels& k) { k.qmf_synthesis_basis.clear(); }},
        {"taps", [](Kernels& k) { k.qmf_synthesis_taps.resize(2561); }},
        {"values without indices", [](Kernels& k) { k.hybrid_synthesis_values.push_back(1.0); }},
        {"ragged indices", [](Kernels& k) { k.hybrid_synthesis_indices.pop_back(); }},
        {"hybrid band 77", [](Kernels& k) { k.hybrid_synthesis_indices[4 * 10] = 77; }},
        {"hybrid band -1", [](Kernels& k) { k.hybrid_synthesis_indices[4 * 10] = -1; }},
        {"QMF band 64", [](Kernels& k) { k.hybrid_synthesis_indices[4 * 153 + 2] = 64; }},
        {"QMF band -5", [](Kernels& k) { k.hybrid_synthesis_indices[4 * 3 + 2] = -5; }},
    };
    for (const Case& c : cases) {
        Kernels k = builtin_kernels();
        c.spoil(k);
        EXPECT_THROW(PublicFilterbank(k, 2), std::invalid_argument) << c.what;
    }
    // Fewer entries, or parts other than 0 and 1 (read as imaginary), are
    // usable.
    Kernels k = builtin_kernels();
    k.hybrid_synthesis_indices.resize(8);
    k.hybrid_synthesis_values.resize(2);
    EXPECT_NO_THROW(PublicFilterbank(k, 2));
    k = builtin_kernels();
    k.hybrid_synthesis_indices[1] = 9;
    EXPECT_NO_THROW(PublicFilterbank(k, 2));
}

TEST(PublicFilterbank, ImaginaryPartsOtherThanOne) {
    // A part index other than 0 reads and writes the imaginary part.
    Kernels k = builtin_kernels();
    for (std::size_t e = 0; e < 154; ++e) {
        if (k.hybrid_synthesis_indices[4 * e + 1] == 1) k.hybrid_synthesis_indices[4 * e + 1] = -2;
        if (k.hybrid_synthesis_indices[4 * e + 3] == 1) k.hybrid_synthesis_indices[4 * e + 3] = 5;
    }
    PublicFilterbank a(k, 1);
    PublicFilterbank b(builtin_kernels(), 1);
    std::vector<cd> h(77 * 2);
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = cd(static_cast<double>(i) + 0.5, -static_cast<double>(i) - 0.25);
    std::vector<cd> fa, fb;
    a.synthesize_hybrid(h, 2, fa);
    b.synthesize_hybrid(h, 2, fb);
    EXPECT_EQ(fa, fb);
    // Band 0 collects eight hybrid bands, two of them conjugated.
    EXPECT_EQ(fb[0], h[2] + h[0] + h[4] + h[6] + h[7] + h[9] + std::conj(h[3]) + std::conj(h[1]));
    EXPECT_EQ(fb[63], h[76]);
}

}  // namespace
}  // namespace kyr::hrtf
