// Throughput of the personalized-headphone runtime on one thread: a 60 s
// programme (1875 frames) of noise on the LFE and 15 objects that move on
// circles with a position update every frame (ramp 512), rendered through
// the synthetic model of scripts/rosella_writer.py with the default options
// (chunks of 64 frames, a 4096-slot room), public (arg 1) and captured
// (arg 2) banks, finish included.
//
// Counters: x_realtime (60 s over the wall time of the whole programme:
// open, every frame and finish),
// frame_p50_us / frame_p99_us / frame_max_us (time of one submit_frame plus
// take_output; the chunk burst every 64 frames shows in p99 and max),
// open_ms and finish_ms (parts of the wall time), peak_rss_mb (the process's peak resident set after the run: one
// runtime, the model and the benchmark's few frames of input).
//
// Peer: ffmpeg's afir filter convolving 60 s of stereo with a stereo
// impulse as long as the room impulse (262144 samples), one thread: the
// cost of the room alone done as plain time-domain FIR partitions.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/binaural/bench_inputs.h"
#include "binaural/rosella_renderer.h"
#include "hrtf/rosella_model.h"

namespace {

constexpr int kFrames = 1875;  // 60 s
constexpr double kSeconds = 60.0;

kyr::oamd::OamdUpdate update_at(int frame) {
    kyr::oamd::OamdUpdate u;
    u.ramp_duration = 512;
    for (int k = 0; k < 15; ++k) {
        const double a = 0.02 * frame * (1 + k % 4) + k;
        u.positions[k + 1][0] = static_cast<int16_t>(16383.5 + 16383.0 * std::cos(a));
        u.positions[k + 1][1] = static_cast<int16_t>(16383.5 + 16383.0 * std::sin(a));
        u.positions[k + 1][2] = static_cast<int16_t>(k % 3 == 0 ? 0 : 8000 * (k % 3) + (frame % 64) * 100);
    }
    return u;
}

double peak_rss_mb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_RosellaRuntime(benchmark::State& state) {
    if (kyr::bench::written_model().sample_rate == 0) {
        state.SkipWithError("cannot write or load the synthetic model");
        return;
    }
    // A few distinct frames of noise, reused in turn.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> sample(-0.25f, 0.25f);
    std::vector<std::vector<float>> frames(8, std::vector<float>(16 * 1536));
    for (auto& f : frames) {
        for (float& v : f) v = sample(rng);
    }
    std::vector<kyr::oamd::OamdUpdate> updates;
    for (int f = 0; f < 64; ++f) updates.push_back(update_at(f));

    std::vector<double> frame_us;
    double wall = 0.0;
    double open_ms = 0.0;
    double finish_ms = 0.0;
    for (auto _ : state) {
        kyr::hrtf::RosellaRuntime rt;
        kyr::hrtf::RosellaRenderOptions o;
        o.filterbank = static_cast<uint32_t>(state.range(0));
        frame_us.clear();
        std::vector<double> out;
        const auto start = std::chrono::steady_clock::now();
        if (!rt.open(kyr::bench::written_model(), o).ok()) {
            state.SkipWithError("open failed");
            return;
        }
        const auto opened = std::chrono::steady_clock::now();
        open_ms = std::chrono::duration<double, std::milli>(opened - start).count();
        for (int f = 0; f < kFrames; ++f) {
            const auto t0 = std::chrono::steady_clock::now();
            const kyr::Status s = rt.submit_frame(frames[static_cast<size_t>(f) % frames.size()].data(),
                                                  &updates[static_cast<size_t>(f) % updates.size()], f, 0, 1473);
            rt.take_output(&out);
            const auto t1 = std::chrono::steady_clock::now();
            if (!s.ok()) {
                state.SkipWithError(s.message.c_str());
                return;
            }
            frame_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        const auto tail = std::chrono::steady_clock::now();
        rt.finish(rt.finish_capacity(5.0), &out);
        finish_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tail).count();
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(out.data());
    }
    std::sort(frame_us.begin(), frame_us.end());
    auto pct = [&](double p) { return frame_us[static_cast<size_t>(p * static_cast<double>(frame_us.size() - 1))]; };
    state.counters["x_realtime"] = kSeconds / wall;
    state.counters["frame_p50_us"] = pct(0.5);
    state.counters["frame_p99_us"] = pct(0.99);
    state.counters["frame_max_us"] = frame_us.back();
    state.counters["open_ms"] = open_ms;
    state.counters["finish_ms"] = finish_ms;
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_RosellaRuntime)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FfmpegAfirPeer(benchmark::State& state) {
    kyr::test::TempDir dir;
    const std::string in = dir.file("in.raw");
    const std::string ir = dir.file("ir.raw");
    {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> sample(-0.25f, 0.25f);
        std::vector<float> block(48000 * 2);
        std::ofstream f(in, std::ios::binary);
        for (int s = 0; s < static_cast<int>(kSeconds); ++s) {
            for (float& v : block) v = sample(rng);
            f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 4));
        }
        std::vector<float> taps(262144 * 2);
        for (size_t i = 0; i < taps.size(); ++i) taps[i] = sample(rng) * std::exp(-static_cast<float>(i) / 80000.0f);
        std::ofstream g(ir, std::ios::binary);
        g.write(reinterpret_cast<const char*>(taps.data()), static_cast<std::streamsize>(taps.size() * 4));
    }
    const std::string log = dir.file("ffmpeg.log");
    const std::string cmd = "ffmpeg -hide_banner -nostdin -threads 1 -filter_threads 1 -f f32le -ar 48000 -ac 2 -i '" +
                            in + "' -f f32le -ar 48000 -ac 2 -i '" + ir +
                            "' -filter_complex '[0:a][1:a]afir=gtype=none' -c:a pcm_f32le -f null - -benchmark > '" +
                            log + "' 2>&1";
    double rtime = 0.0;
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("ffmpeg is not available");
            return;
        }
        std::ifstream logf(log);
        std::string line;
        while (std::getline(logf, line)) {
            const size_t at = line.find("rtime=");
            if (at != std::string::npos) rtime = std::atof(line.c_str() + at + 6);
        }
    }
    if (rtime > 0.0) state.counters["x_realtime"] = kSeconds / rtime;
}
BENCHMARK(BM_FfmpegAfirPeer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
