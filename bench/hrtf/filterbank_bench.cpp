// Filterbanks in multiples of real time (one slot is 64 samples at 48 kHz):
// analysis (QMF + hybrid) and synthesis (hybrid + QMF) of both kinds for 1,
// 2 and 16 channels, and the personalized renderer's load, 16-channel
// analysis with 2-channel synthesis.  Beside each kind, FFTW's in-place
// complex transforms of the sizes and counts that kind's analysis runs (one
// 128-point transform per slot and channel for the public kind, one
// 64-point for the captured one) show how much of the time the transforms
// alone would take on the same machine load.  Counter "xRT": audio seconds
// per second of processor time (Google Benchmark prints it as a rate, "/s").
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <complex>
#include <random>
#include <string>
#include <vector>

#include "hrtf/rosella_bank.h"

namespace {

using cd = std::complex<double>;
using kyr::hrtf::RosellaBank;
using kyr::hrtf::RosellaBankKind;

constexpr std::size_t kSlots = 32;  // slots per call (21 ms of audio)

std::vector<double> noise(std::size_t count) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> v(count);
    for (double& x : v) x = d(rng);
    return v;
}

void real_time(benchmark::State& state) {
    state.counters["xRT"] = benchmark::Counter(static_cast<double>(state.iterations() * kSlots) * 64.0 / 48000.0,
                                               benchmark::Counter::kIsRate);
}

void analysis(benchmark::State& state, RosellaBankKind kind, std::size_t channels) {
    const auto bank = RosellaBank::create(kind, channels);
    const std::vector<double> x = noise(kSlots * channels * 64);
    std::vector<cd> q, h;
    for (auto _ : state) {
        bank->analyze_qmf(x, kSlots, q);
        bank->analyze_hybrid(q, kSlots, h);
        benchmark::DoNotOptimize(h.data());
    }
    real_time(state);
}

void synthesis(benchmark::State& state, RosellaBankKind kind, std::size_t channels) {
    const auto bank = RosellaBank::create(kind, channels);
    std::vector<cd> h(kSlots * channels * 77);
    const std::vector<double> values = noise(h.size() * 2);
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = cd(values[2 * i], values[2 * i + 1]);
    std::vector<cd> q;
    std::vector<double> y;
    for (auto _ : state) {
        bank->synthesize_hybrid(h, kSlots, q);
        bank->synthesize_qmf(q, kSlots, y);
        benchmark::DoNotOptimize(y.data());
    }
    real_time(state);
}

// The renderer's per-slot filterbank work: 16 objects in, 2 ears out.
void renderer_load(benchmark::State& state, RosellaBankKind kind) {
    const auto in_bank = RosellaBank::create(kind, 16);
    const auto out_bank = RosellaBank::create(kind, 2);
    const std::vector<double> x = noise(kSlots * 16 * 64);
    std::vector<cd> q, h, ears(kSlots * 2 * 77), folded;
    std::vector<double> y;
    for (auto _ : state) {
        in_bank->analyze_qmf(x, kSlots, q);
        in_bank->analyze_hybrid(q, kSlots, h);
        // Stand-in for the renderer's mix: the first two objects as ears.
        for (std::size_t s = 0; s < kSlots; ++s)
            std::copy_n(h.begin() + s * 16 * 77, 2 * 77, ears.begin() + s * 2 * 77);
        out_bank->synthesize_hybrid(ears, kSlots, folded);
        out_bank->synthesize_qmf(folded, kSlots, y);
        benchmark::DoNotOptimize(y.data());
    }
    real_time(state);
}

// FFTW doing the transforms of one kind's analysis: `per_slot` transforms
// of n points per slot and channel.
void fftw_peer(benchmark::State& state, int n, std::size_t per_slot, std::size_t channels) {
    auto* buffer = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * static_cast<std::size_t>(n)));
    fftw_plan plan = fftw_plan_dft_1d(n, buffer, buffer, FFTW_FORWARD, FFTW_MEASURE);
    const std::vector<double> init = noise(2 * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        buffer[i][0] = init[2 * static_cast<std::size_t>(i)];
        buffer[i][1] = init[2 * static_cast<std::size_t>(i) + 1];
    }
    const std::size_t count = kSlots * channels * per_slot;
    for (auto _ : state) {
        for (std::size_t i = 0; i < count; ++i) fftw_execute(plan);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
    real_time(state);
    fftw_destroy_plan(plan);
    fftw_free(buffer);
}

void register_all() {
    struct Kind {
        const char* name;
        RosellaBankKind kind;
        int fft;
        std::size_t per_slot;
    };
    const Kind kinds[] = {{"public", RosellaBankKind::public_bank, 128, 1},
                          {"captured", RosellaBankKind::captured, 64, 1}};
    for (const Kind& k : kinds) {
        for (std::size_t c : {1, 2, 16}) {
            const std::string suffix = std::string(k.name) + "/" + std::to_string(c) + "ch";
            benchmark::RegisterBenchmark(("analysis/" + suffix).c_str(), analysis, k.kind, c);
            benchmark::RegisterBenchmark(("fftw_analysis_transforms/" + suffix).c_str(), fftw_peer, k.fft, k.per_slot,
                                         c);
            benchmark::RegisterBenchmark(("synthesis/" + suffix).c_str(), synthesis, k.kind, c);
        }
        benchmark::RegisterBenchmark((std::string("renderer_16in_2out/") + k.name).c_str(), renderer_load, k.kind);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
