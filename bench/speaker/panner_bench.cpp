// Throughput of the exported speaker panner: 15 objects that move every
// frame (one event per 1536-sample call, ramp 512), on 2.0, 5.1.4 and 9.1.6,
// one thread.  "x_realtime" is calls per second times 32 ms.
//
// Peer, from the same run: ffmpeg's pan filter mixing 16 channels of 32-bit
// float into the same number of output channels with a fixed gain matrix
// (every object into every channel, no ramps), one thread, over 20 s of
// audio; its x_realtime is 20 s divided by the wall time ffmpeg reports.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ekyr_speaker.h"
#include "tools/test_env.h"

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

// ffmpeg's layout name for an output channel count (2 or 16).
const char* ffmpeg_layout(int channels) {
    return channels == 2 ? "stereo" : "hexadecagonal";
}

void BM_FfmpegPanPeer(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    kyr::test::TempDir dir;
    const std::string raw = dir.file("in.raw");
    constexpr int kSeconds = 20;
    {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
        std::vector<float> block(48000 * 16);
        std::ofstream f(raw, std::ios::binary);
        for (int s = 0; s < kSeconds; ++s) {
            for (float& v : block) v = sample(rng);
            f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 4));
        }
    }
    std::string pan = std::string("pan=") + ffmpeg_layout(channels);
    for (int o = 0; o < channels; ++o) {
        pan += "|c" + std::to_string(o) + "=";
        for (int i = 1; i < 16; ++i) {
            pan += (i > 1 ? "+0." : "0.") + std::to_string((o + i) % 9 + 1) + "*c" + std::to_string(i);
        }
    }
    const std::string log = dir.file("ffmpeg.log");
    const std::string cmd = "ffmpeg -hide_banner -nostdin -threads 1 -filter_threads 1 -f f32le -ar 48000 -ac 16 -i '" +
                            raw + "' -af '" + pan + "' -c:a pcm_f32le -f null - -benchmark > '" + log + "' 2>&1";
    double rtime = 0.0;
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("ffmpeg is not available");
            return;
        }
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            const size_t at = line.find("rtime=");
            if (at != std::string::npos) rtime = std::atof(line.c_str() + at + 6);
        }
    }
    if (rtime > 0.0) state.counters["x_realtime"] = kSeconds / rtime;
}

BENCHMARK(BM_FfmpegPanPeer)->Arg(2)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
