// Two implementations of the same filterbank chain: on the built-in tables, a
// unit filter on one source of the second binaural renderer gives what the
// compiled-HRTF renderer gives for a delay-0 unit path on that source, 961
// samples later (the compiled-HRTF renderer drops its latency, this one
// does not).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "binaural_renderer_fixture.h"
#include "ekyr_binaural.h"
#include "ekyr_binaural_renderer.h"

namespace {

using kyr::test::BuiltinKernels;
using kyr::test::CallSignals;

constexpr size_t kLatency = 961;

// A field whose only term is the constant harmonic, weighted so that every
// band of both ears has the coefficient 1 (Y_0 = 1 / (2 sqrt(pi))), with no
// delay, and a room with neither early reflections nor late reverberation.
ekyr_kyrhrtf* unit_path_renderer(uint32_t source) {
    const BuiltinKernels k;
    ekyr_kyrhrtf* h = ekyr_kyrhrtf_create();
    EXPECT_EQ(ekyr_kyrhrtf_configure_kernels(h, k.analysis.data(), k.low_kernel.data(), k.indices.data(),
                                             k.values.data(), k.count(), k.basis.data(), k.taps.data()),
              0);
    std::vector<double> coefficients(36 * 2 * 77 * 2, 0.0);
    const double inverse_y0 = 2.0 * std::sqrt(std::numbers::pi);
    for (size_t i = 0; i < 2 * 77; ++i) coefficients[2 * i] = inverse_y0;
    const std::vector<double> delays(72, 0.0);
    const double bounds[4] = {0.0, 0.0, 0.0, 0.0};
    std::vector<double> band_hz(77);
    for (size_t b = 0; b < 77; ++b) band_hz[b] = 100.0 + 300.0 * static_cast<double>(b);
    EXPECT_EQ(ekyr_kyrhrtf_configure_field(h, coefficients.data(), delays.data(), bounds, band_hz.data(), 1.0), 0)
        << ekyr_kyrhrtf_last_error(h);
    const double size[3] = {18, 18, 14};
    const double listener[3] = {9, 9, 7};
    const double walls[6] = {0.62, 0.6, 0.58, 0.61, 0.52, 0.56};
    const uint32_t late_delays[4] = {1427, 1783, 1973, 2099};
    const double late_feedback[4] = {0.78, 0.74, 0.72, 0.70};
    const uint32_t allpass_delays[2] = {113, 331};
    const double allpass_gains[2] = {0.63, 0.51};
    EXPECT_EQ(ekyr_kyrhrtf_configure_room(h, size, listener, walls, late_delays, late_feedback, 343.3, 0.32, 0.22,
                                          allpass_delays, allpass_gains, 0, 0),
              0)
        << ekyr_kyrhrtf_last_error(h);
    const double ahead[3] = {0.0, 1.0, 0.0};
    EXPECT_EQ(ekyr_kyrhrtf_set_source(h, source, ahead, 0, 1.0, 1, 0, 0), 0) << ekyr_kyrhrtf_last_error(h);
    return h;
}

TEST(BinauralRendererCrossCheck, UnitFilterEqualsCompiledHrtfUnitPath) {
    for (uint32_t source : {0u, 9u}) {
        ekyr_binaural_renderer* mine = ekyr_binaural_renderer_create();
        ASSERT_EQ(BuiltinKernels().apply(mine), 0);
        ASSERT_EQ(kyr::test::RoomArgs().apply(mine), 0);
        ekyr_kyrhrtf* other = unit_path_renderer(source);

        // Noise on every channel: only the chosen source may be heard.
        std::vector<double> ours;
        std::vector<double> theirs;
        for (uint32_t call = 0; call < 6; ++call) {
            CallSignals c = CallSignals::random(40 + call);
            c.unit_filter(source);
            std::fill(c.sends.begin(), c.sends.end(), 0.0);
            const std::vector<double> o = c.process(mine, 0.75);
            ours.insert(ours.end(), o.begin(), o.end());
            std::vector<double> t(1024);
            const int n = ekyr_kyrhrtf_process(other, c.input.data(), 512, t.data(), 0.75);
            ASSERT_GE(n, 0) << ekyr_kyrhrtf_last_error(other);
            theirs.insert(theirs.end(), t.begin(), t.begin() + 2 * n);
        }
        ASSERT_EQ(theirs.size() + 2 * kLatency, ours.size());
        double peak = 0.0;
        for (double v : theirs) peak = std::max(peak, std::abs(v));
        ASSERT_GT(peak, 0.1);
        for (size_t i = 0; i < theirs.size(); ++i) {
            ASSERT_NEAR(ours[i + 2 * kLatency], theirs[i], 1e-12 * peak) << "source " << source << " frame " << i / 2;
        }
        ekyr_kyrhrtf_destroy(other);
        ekyr_binaural_renderer_destroy(mine);
    }
}

}  // namespace
