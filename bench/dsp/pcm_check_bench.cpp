// The look for NaN and infinities in outside PCM (dsp::first_nonfinite)
// beside a plain memcpy of the same block, its peer: a conversion reads
// each frame of its core PCM once anyway, so the look must cost about what
// one more pass over those bytes costs.  Sizes: a 5.1 and a 7.1 core frame
// (9216 and 12288 floats, as the conversion asks), and 4 MiB, more than the
// caches hold.  Counters: bytes_per_second of each; the check's time over
// the copy's is the ratio to read.  The copying form (what an objects16
// push of the stream does, 24576 floats a frame) against the plain copy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "dsp/pcm_check.h"

namespace {

std::vector<float> finite_pcm(size_t n) {
    std::vector<float> v(n);
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& f : v) f = dist(gen);
    return v;
}

void BM_FirstNonfinite(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<float> pcm = finite_pcm(n);
    for (auto _ : state) {
        size_t at = kyr::dsp::first_nonfinite(pcm.data(), n);
        benchmark::DoNotOptimize(at);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n * sizeof(float)));
}

// The look fused into the copy that the stream's objects16 push makes.
void BM_CopyUntilNonfinite(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<float> pcm = finite_pcm(n);
    std::vector<float> copy(n);
    for (auto _ : state) {
        size_t at = kyr::dsp::copy_until_nonfinite(copy.data(), pcm.data(), n);
        benchmark::DoNotOptimize(at);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n * sizeof(float)));
}

void BM_MemcpyPeer(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<float> pcm = finite_pcm(n);
    std::vector<float> copy(n);
    for (auto _ : state) {
        std::memcpy(copy.data(), pcm.data(), n * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n * sizeof(float)));
}

}  // namespace

BENCHMARK(BM_FirstNonfinite)->Arg(9216)->Arg(12288)->Arg(1 << 20);
BENCHMARK(BM_CopyUntilNonfinite)->Arg(24576)->Arg(1 << 20);
BENCHMARK(BM_MemcpyPeer)->Arg(9216)->Arg(12288)->Arg(24576)->Arg(1 << 20);

BENCHMARK_MAIN();
