// Throughput of the exported second binaural renderer on one thread: 16
// sources of noise, new random filters and sends every call, the room on
// (two diffusers, four lines up to 40 slots, feedback, three taps).  The
// counter "x_realtime" is calls per second times 512 / 48000 s: how many
// times faster than real time it renders.
//
// Peer, from the same run: FFTW doing the transforms of one call's analysis
// (16 channels x 8 slots x 2 zero-padded 128-point complex transforms,
// planned with FFTW_MEASURE, one thread), with the same counter: the share
// of the work a tuned FFT library alone needs.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <random>
#include <vector>

#include "binaural/binaural_renderer_fixture.h"
#include "ekyr_binaural_renderer.h"

namespace {

using kyr::test::CallSignals;
using kyr::test::RandomKernels;
using kyr::test::RoomArgs;

constexpr double kCallSeconds = 512.0 / 48000.0;

RoomArgs bench_room() {
    RoomArgs room;
    room.diffuser_delays = {3, 7};
    room.diffuser_gains = {0.6, -0.5};
    room.line_delays = {23, 29, 37, 40};
    // A stable network: the largest singular value of the matrix, 4 x 0.25,
    // times the line gains 0.8.
    for (int k = 0; k < 16; ++k) room.feedback[k] = ((k / 4 + k % 4) % 2 == 0 ? 0.25 : -0.25);
    room.output_delay = 11;
    for (double& g : room.line_gains) g *= 0.8;
    room.add_unit_tap(2);
    room.add_unit_tap(5);
    room.add_unit_tap(9);
    return room;
}

void BM_BinauralRenderer16Sources(benchmark::State& state) {
    ekyr_binaural_renderer* r = ekyr_binaural_renderer_create();
    if (r == nullptr || RandomKernels(1).apply(r) != 0 || bench_room().apply(r) != 0) {
        state.SkipWithError("renderer set-up failed");
        ekyr_binaural_renderer_destroy(r);
        return;
    }
    constexpr int kVariants = 8;
    std::vector<CallSignals> calls;
    for (int i = 0; i < kVariants; ++i) {
        calls.push_back(CallSignals::random(100 + i));
        for (double& f : calls.back().filters) f *= 0.25;
    }
    std::vector<double> out(kyr::test::kOutputValues);
    int i = 0;
    for (auto _ : state) {
        const CallSignals& c = calls[i];
        if (ekyr_binaural_renderer_process(r, c.input.data(), c.filters.data(), c.sends.data(), 0.5, out.data()) != 0) {
            state.SkipWithError(ekyr_binaural_renderer_last_error(r));
            break;
        }
        i = (i + 1) % kVariants;
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCallSeconds, benchmark::Counter::kIsRate);
    ekyr_binaural_renderer_destroy(r);
}

BENCHMARK(BM_BinauralRenderer16Sources)->Unit(benchmark::kMicrosecond);

void BM_FftwAnalysisTransformsPeer(benchmark::State& state) {
    constexpr int kN = 128;
    constexpr int kTransforms = 16 * 8 * 2;
    fftw_complex* data = fftw_alloc_complex(static_cast<size_t>(kN) * kTransforms);
    int n = kN;
    fftw_plan plan =
        fftw_plan_many_dft(1, &n, kTransforms, data, nullptr, 1, kN, data, nullptr, 1, kN, FFTW_FORWARD, FFTW_MEASURE);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int t = 0; t < kTransforms; ++t) {
        for (int i = 0; i < kN; ++i) {
            data[t * kN + i][0] = i < 64 ? u(rng) : 0.0;
            data[t * kN + i][1] = i < 64 ? u(rng) : 0.0;
        }
    }
    for (auto _ : state) {
        fftw_execute(plan);
        benchmark::DoNotOptimize(data);
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCallSeconds, benchmark::Counter::kIsRate);
    fftw_destroy_plan(plan);
    fftw_free(data);
}

BENCHMARK(BM_FftwAnalysisTransformsPeer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
