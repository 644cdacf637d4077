// The compiled-HRTF renderer on a full scene: 16 sources (the LFE and 15
// objects), 15 of them moving every 512-frame block, room on and off, one
// thread.  Reports the multiple of real time and the kernel family in use.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <random>
#include <vector>

#include "dsp/dispatch.h"
#include "ekyr_binaural.h"
#include "hrtf/kernel_tables_data.h"

namespace {

constexpr uint32_t kBlock = 512;

// The system's designed filterbank tables and a dense random field.
ekyr_kyrhrtf* configured_renderer(bool room) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-0.05, 0.05);
    auto random = [&](size_t n) {
        std::vector<double> v(n);
        for (double& x : v) x = u(rng);
        return v;
    };
    namespace d = kyr::hrtf;
    // Tables are either copied into vectors or passed straight from the built-in arrays.
    const std::vector<double> analysis(std::begin(d::qmf_analysis_coefficients),
                                       std::end(d::qmf_analysis_coefficients));
    const std::vector<double> low(std::begin(d::hybrid_analysis_low_kernel), std::end(d::hybrid_analysis_low_kernel));
    const std::vector<double> values(std::begin(d::hybrid_synthesis_values), std::end(d::hybrid_synthesis_values));
    const int16_t* indices = d::hybrid_synthesis_indices;
    const double* basis = d::qmf_synthesis_basis;
    const double* taps = d::qmf_synthesis_taps;
    // Field coefficients and delays are uniform noise in [-0.05, 0.05), drawn in this order from
    // the seed-7 generator, so they are the same on every run.
    const std::vector<double> coefficients = random(11088), delays = random(72);
    const double bounds[4] = {0.0, 90.0, 0.0, 90.0};
    std::vector<double> hz(77);
    // Band centres are 75 Hz apart below band 16 and 375 Hz apart from it on: band 5 gives 375 Hz,
    // band 15 gives 1125 Hz, band 16 gives 1312.5 Hz and band 76 gives 23812.5 Hz.
    for (int b = 0; b < 77; ++b) hz[b] = 375.0 * (b < 16 ? b / 5.0 : b - 12.5);
    const double size[3] = {18, 18, 14}, listener[3] = {9, 9, 7};
    const double walls[6] = {0.62, 0.6, 0.58, 0.61, 0.52, 0.56};
    const uint32_t late_delays[4] = {1427, 1783, 1973, 2099};
    const double feedback[4] = {0.7853685923259284, 0.7394299865898056, 0.7160221718631921, 0.7009092068085467};
    const uint32_t allpass[2] = {113, 331};
    const double allpass_gain[2] = {0.63, 0.51};
    ekyr_kyrhrtf* h = ekyr_kyrhrtf_create();
    // Configuration runs kernels, field, then room, stopping at the first call that returns
    // non-zero, and returns nullptr after destroy on any failure; the one room flag drives both of
    // the room call's last two arguments.
    if (h == nullptr ||
        ekyr_kyrhrtf_configure_kernels(h, analysis.data(), low.data(), indices, values.data(), 154, basis, taps) != 0 ||
        ekyr_kyrhrtf_configure_field(h, coefficients.data(), delays.data(), bounds, hz.data(), 1.0) != 0 ||
        ekyr_kyrhrtf_configure_room(h, size, listener, walls, late_delays, feedback, 343.3, 0.32, 0.22, allpass,
                                    allpass_gain, room ? 1 : 0, room ? 1 : 0) != 0) {
        ekyr_kyrhrtf_destroy(h);
        return nullptr;
    }
    return h;
}

void BM_KyrhrtfScene(benchmark::State& state) {
    const bool room = state.range(0) != 0;
    ekyr_kyrhrtf* h = configured_renderer(room);
    if (h == nullptr) {
        state.SkipWithError("renderer configuration failed");
        return;
    }
    std::vector<double> in(kBlock * 16);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    for (double& v : in) v = u(rng);
    std::vector<double> out(2 * kBlock);
    const double lfe[3] = {0, 1, 0};
    uint64_t block = 0;
    for (auto _ : state) {
        // Source 0 is set to the fixed LFE position on every iteration; its call differs from the
        // moving sources' calls only in the seventh argument.
        ekyr_kyrhrtf_set_source(h, 0, lfe, 1, 1.0, 1, 1, 1);
        for (uint32_t s = 1; s < 16; ++s) {
            // Each object circles at its own rate: a new position every block.
            const double a = 0.01 * static_cast<double>(block) * (1.0 + 0.1 * s) + s;
            // Example: at block 0, source 1 gets a = 1, and at block 100 it gets a = 2.1; x and y
            // stay on the unit circle and z stays within ±0.3.
            const double pos[3] = {std::sin(a), std::cos(a), 0.3 * std::sin(0.5 * a)};
            ekyr_kyrhrtf_set_source(h, s, pos, 1, 1.0, 1, 0, 1);
        }
        benchmark::DoNotOptimize(ekyr_kyrhrtf_process(h, in.data(), kBlock, out.data(), 1.0));
        ++block;
    }
    // A kIsRate counter is divided by the measured time, which turns it into seconds of audio
    // rendered per second.
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / 48000.0, benchmark::Counter::kIsRate);
    state.SetLabel(room ? "room on" : "room off");
    ekyr_kyrhrtf_destroy(h);
}
BENCHMARK(BM_KyrhrtfScene)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The SIMD family is printed once, before any benchmark runs, so each result can be read
    // against the kernels in use.
    std::printf("kernel family: %s\n", kyr::simd::isa_name(kyr::simd::selected_isa()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
