// Shared set-up of the second binaural renderer's tests: random filterbank
// tables, a room described by value, and the signal arrays of one call.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

#include "ekyr_binaural_renderer.h"
#include "hrtf/kernel_tables_data.h"

namespace kyr::test {

inline constexpr size_t kCallFrames = 512;
inline constexpr size_t kInputValues = kCallFrames * 16;
inline constexpr size_t kFilterValues = 16 * 2 * 77 * 2;
inline constexpr size_t kOutputValues = kCallFrames * 2;

// Filterbank tables of the right sizes with random values; the synthesis map
// sends both parts of every hybrid band to a QMF band (bands 0..15 to QMF
// bands 0..2, band h >= 16 to h - 13).
struct RandomKernels {
    std::vector<double> analysis = std::vector<double>(640);
    std::vector<double> low_kernel = std::vector<double>(2496);
    std::vector<int16_t> indices;
    std::vector<double> values;
    std::vector<double> basis = std::vector<double>(32768);
    std::vector<double> taps = std::vector<double>(2560);

    explicit RandomKernels(uint32_t seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(-0.2, 0.2);
        for (auto* v : {&analysis, &low_kernel, &basis, &taps}) {
            for (double& x : *v) x = u(rng);
        }
        for (int16_t h = 0; h < 77; ++h) {
            const int16_t q = h < 16 ? static_cast<int16_t>(h % 3) : static_cast<int16_t>(h - 13);
            for (int16_t part = 0; part < 2; ++part) {
                indices.insert(indices.end(), {h, part, q, part});
                values.push_back(1.0 + u(rng));
            }
        }
    }
    uint32_t count() const { return static_cast<uint32_t>(values.size()); }
    int32_t apply(ekyr_binaural_renderer* r) const {
        return ekyr_binaural_renderer_configure_kernels(r, analysis.data(), low_kernel.data(), indices.data(),
                                                        values.data(), count(), basis.data(), taps.data());
    }
};

// The system's built-in filterbank tables, the float32 ones widened exactly.
struct BuiltinKernels {
    std::vector<double> analysis{std::begin(kyr::hrtf::qmf_analysis_coefficients),
                                 std::end(kyr::hrtf::qmf_analysis_coefficients)};
    std::vector<double> low_kernel{std::begin(kyr::hrtf::hybrid_analysis_low_kernel),
                                   std::end(kyr::hrtf::hybrid_analysis_low_kernel)};
    std::vector<int16_t> indices{std::begin(kyr::hrtf::hybrid_synthesis_indices),
                                 std::end(kyr::hrtf::hybrid_synthesis_indices)};
    std::vector<double> values{std::begin(kyr::hrtf::hybrid_synthesis_values),
                               std::end(kyr::hrtf::hybrid_synthesis_values)};
    std::vector<double> basis{std::begin(kyr::hrtf::qmf_synthesis_basis), std::end(kyr::hrtf::qmf_synthesis_basis)};
    std::vector<double> taps{std::begin(kyr::hrtf::qmf_synthesis_taps), std::end(kyr::hrtf::qmf_synthesis_taps)};

    uint32_t count() const { return static_cast<uint32_t>(values.size()); }
    int32_t apply(ekyr_binaural_renderer* r) const {
        return ekyr_binaural_renderer_configure_kernels(r, analysis.data(), low_kernel.data(), indices.data(),
                                                        values.data(), count(), basis.data(), taps.data());
    }
};

// The 14 room arguments as raw pointers, so that a test can null one.
struct RoomCall {
    uint32_t bands;
    uint32_t diffuser_count;
    const uint32_t* diffuser_delays;
    const double* diffuser_gains;
    const uint32_t* line_delays;
    const double* feedback;
    uint32_t output_delay;
    const double* line_gains;
    const double* output_weights;
    const double* ear_mix;
    uint32_t tap_count;
    const uint32_t* tap_delays;
    const double* tap_gains;
    const double* tap_matrices;

    int32_t apply(ekyr_binaural_renderer* r) const {
        return ekyr_binaural_renderer_configure_room(r, bands, diffuser_count, diffuser_delays, diffuser_gains,
                                                     line_delays, feedback, output_delay, line_gains, output_weights,
                                                     ear_mix, tap_count, tap_delays, tap_gains, tap_matrices);
    }
};

// A room by value.  The default is the plainest one: no diffusers, no taps,
// no feedback, lines (1, 1, 1, 1), output delay 1, line gains and weights 1,
// both ears taking line 0 with weight 1: a send comes out one slot later.
struct RoomArgs {
    std::vector<uint32_t> diffuser_delays;
    std::vector<double> diffuser_gains;
    std::array<uint32_t, 4> line_delays{1, 1, 1, 1};
    std::array<double, 16> feedback{};
    uint32_t output_delay = 1;
    std::vector<double> line_gains = std::vector<double>(512);
    std::vector<double> output_weights = std::vector<double>(256, 1.0);
    std::vector<double> ear_mix = std::vector<double>(1024);
    std::vector<uint32_t> tap_delays;
    std::vector<double> tap_gains;
    std::vector<double> tap_matrices;

    RoomArgs() {
        for (size_t i = 0; i < 256; ++i) line_gains[2 * i] = 1.0;
        for (size_t e = 0; e < 2; ++e) {
            for (size_t j = 0; j < 64; ++j) ear_mix[((e * 64 + j) * 4) * 2] = 1.0;
        }
    }
    // A tap of the given delay with gain 1 in every band and the identity
    // matrix.
    void add_unit_tap(uint32_t delay) {
        tap_delays.push_back(delay);
        for (int j = 0; j < 64; ++j) tap_gains.insert(tap_gains.end(), {1.0, 0.0});
        for (int k = 0; k < 16; ++k) tap_matrices.push_back(k % 5 == 0 ? 1.0 : 0.0);
    }
    RoomCall call() const {
        return {64,
                static_cast<uint32_t>(diffuser_delays.size()),
                diffuser_delays.data(),
                diffuser_gains.data(),
                line_delays.data(),
                feedback.data(),
                output_delay,
                line_gains.data(),
                output_weights.data(),
                ear_mix.data(),
                static_cast<uint32_t>(tap_delays.size()),
                tap_delays.data(),
                tap_gains.data(),
                tap_matrices.data()};
    }
    int32_t apply(ekyr_binaural_renderer* r) const { return call().apply(r); }
};

// Input, filters and sends of one call.
struct CallSignals {
    std::vector<double> input = std::vector<double>(kInputValues);
    std::vector<double> filters = std::vector<double>(kFilterValues);
    std::vector<double> sends = std::vector<double>(16);

    static CallSignals random(uint32_t seed) {
        CallSignals c;
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (auto* v : {&c.input, &c.filters, &c.sends}) {
            for (double& x : *v) x = u(rng);
        }
        return c;
    }
    // Filter 1 + 0i in every band of both ears of one source, 0 elsewhere.
    void unit_filter(size_t source) {
        std::fill(filters.begin(), filters.end(), 0.0);
        for (size_t i = 0; i < 2 * 77; ++i) filters[(source * 2 * 77 + i) * 2] = 1.0;
    }
    std::vector<double> process(ekyr_binaural_renderer* r, double gain, int32_t* status = nullptr) const {
        std::vector<double> out(kOutputValues);
        const int32_t rc =
            ekyr_binaural_renderer_process(r, input.data(), filters.data(), sends.data(), gain, out.data());
        if (status != nullptr) *status = rc;
        return out;
    }
};

}  // namespace kyr::test
