// Throughput of the exported speaker panner: 15 objects that move every
// frame (one event per 1536-sample call, ramp 512), on 2.0, 5.1.4 and 9.1.6,
// one thread.  "x_realtime" is calls per second times 32 ms.
//
// Peer, from the same run: ffmpeg's pan filter (speaker/ffmpeg_pan_peer.h).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ekyr_speaker.h"
#include "ffmpeg_pan_peer.h"

namespace {

constexpr uint32_t kFrame = 1536;

void BM_PannerMovingObjects(benchmark::State& state) {
    const uint32_t bitfield = static_cast<uint32_t>(state.range(0));
    const int channels = ekyr_speaker_layout_channel_count(bitfield);
    ekyr_speaker_renderer* r = ekyr_speaker_renderer_create(bitfield);
    if (r == nullptr) {
        state.SkipWithError("create failed");
        return;
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    std::vector<float> pcm(kFrame * 16);
    for (float& v : pcm) v = sample(rng);
    std::vector<double> out(kFrame * channels);
    // Each object circles the room at its own speed and height.
    constexpr int kPaths = 64;
    std::vector<uint16_t> positions(kPaths * 45);
    for (int p = 0; p < kPaths; ++p) {
        for (int k = 0; k < 15; ++k) {
            const double a = 0.1 * p * (1 + k % 4) + k;
            uint16_t* q = &positions[(p * 15 + k) * 3];
            q[0] = static_cast<uint16_t>(16383.5 + 16383.0 * std::cos(a));
            q[1] = static_cast<uint16_t>(16383.5 + 16383.0 * std::sin(a));
            q[2] = static_cast<uint16_t>(k % 3 == 0 ? 0 : 8000 * (k % 3) + 100 * p);
        }
    }
    const uint32_t offset = 1473;
    const uint32_t ramp = 512;
    ekyr_speaker_controls controls{};
    controls.struct_size = 72;
    controls.struct_version = 1;
    controls.trim_mode = 0;
    int p = 0;
    for (auto _ : state) {
        if (ekyr_speaker_renderer_process(r, pcm.data(), kFrame, 1, &offset, &ramp, &positions[p * 45], nullptr,
                                          nullptr, nullptr, &controls, out.data()) != 0) {
            state.SkipWithError(ekyr_speaker_renderer_last_error(r));
            break;
        }
        p = (p + 1) % kPaths;
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.032, benchmark::Counter::kIsRate);
    ekyr_speaker_renderer_destroy(r);
}

BENCHMARK(BM_PannerMovingObjects)->Arg(1)->Arg(2575)->Arg(3743)->Unit(benchmark::kMicrosecond);

BENCHMARK(kyr::bench::BM_FfmpegPanPeer)->Arg(2)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
