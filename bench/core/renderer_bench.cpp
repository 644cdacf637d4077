// Throughput of the objects16 rebuild on its worst case: 7 core channels,
// 15 objects of 23 parameter bands and 2 data points each, frame after
// frame with nothing between them.  The counter "x_realtime" is frames per
// second times 32 ms (one frame of 1536 samples at 48 kHz): how many times
// faster than real time the rebuild runs; "workers_chosen" is the number of
// worker threads the pool settled on.  The first argument is the thread
// count, the second 0 for the pool's own choice of workers and 1 for every
// worker on every frame (KYR_POOL=all).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "core/eac3kyr_core.h"
#include "core/objects16.h"

namespace {

void BM_RebuildObjects16WorstCase(benchmark::State& state) {
    const ekyr::RendererPtr renderer = ekyr::make_renderer();
    setenv("KYR_POOL", state.range(1) != 0 ? "all" : "adaptive", 1);
    if (!renderer || renderer->set_threads(static_cast<unsigned>(state.range(0))) != 0) {
        state.SkipWithError("renderer set-up failed");
        return;
    }
    kyr_frame_params params{};
    params.struct_size = 38936;
    params.version = 2;
    params.joc_dmx_config_idx = 4;
    params.num_objects = 15;
    params.num_core_channels = 7;
    params.object_mask = 0x7fff;
    params.clip_gain = 1.0;
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> coef(-1.0, 1.0);
    for (kyr_frame_object& o : params.objects) {
        o.present = 1;
        o.num_bands_idx = 7;
        o.num_bands = 23;
        o.num_dpoints_bits = 1;
        o.num_dpoints = 2;
        for (auto& dp : o.matrix) {
            for (auto& row : dp) {
                for (double& m : row) m = coef(rng) * 0.2;
            }
        }
    }
    std::vector<float> core(7 * 1536), lfe(1536);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    for (float& x : core) x = sample(rng);
    for (float& x : lfe) x = sample(rng);
    std::vector<float> out;
    uint32_t seq = 1;
    for (auto _ : state) {
        params.seq_count = seq;
        seq = seq == 1023 ? 1 : seq + 1;
        const kyr::Status s =
            kyr::joc::rebuild_objects16(renderer.get(), params, core.data(), lfe.data(), 7, true, 1.0f, &out, nullptr);
        if (!s.ok()) {
            state.SkipWithError(s.message.c_str());
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.032, benchmark::Counter::kIsRate);
    state.counters["threads_used"] = renderer->thread_count();
    state.counters["workers_chosen"] = renderer->pool_workers();
}

BENCHMARK(BM_RebuildObjects16WorstCase)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({2, 1})
    ->Args({4, 1})
    ->Args({8, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
