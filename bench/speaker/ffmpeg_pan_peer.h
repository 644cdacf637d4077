// The peer figure printed beside the speaker benchmarks: ffmpeg's pan filter
// mixing 16 channels of 32-bit float into 2 or 16 output channels with a
// fixed gain matrix (every object into every channel, no ramps), one thread,
// over 20 s of audio; its x_realtime is 20 s divided by the wall time ffmpeg
// reports.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tools/test_env.h"

namespace kyr::bench {

// ffmpeg's layout name for an output channel count (2 or 16).
inline const char* ffmpeg_layout(int channels) {
    return channels == 2 ? "stereo" : "hexadecagonal";
}

inline void BM_FfmpegPanPeer(benchmark::State& state) {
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

}  // namespace kyr::bench
