// Stream throughput and latency on a real E-AC-3 JOC programme made by
// tests/tools/make_joc_programme.py (ffmpeg-encoded 5.1 core, 15 objects,
// 10 s): E-AC-3 bytes with their core PCM into objects16 and 7.1.4 output,
// and ready objects16 planes into 7.1.4 and binaural stereo (through an
// analytic compiled HRTF cache, scripts/make_hrtf_cache.py, and through the
// synthetic personalized model, scripts/rosella_writer.py), pushed and
// pulled one audio frame at a time as a live caller would.
//
// Counters: x_realtime = programme seconds per wall second;
// latency_frames = audio frames pushed beyond the first before its output
// could be pulled (the personalized runtime renders in chunks of 64
// frames, hence its latency).  Peers from the same run: ffmpeg's own E-AC-3 decode of
// the programme, and ffmpeg's pan filter mixing 16 channels into 16
// (ffmpeg_pan_peer.h); for binaural output, FFTW convolving the same
// objects16 with fixed 512-tap impulse responses per object and ear
// (overlap-save in 2048-point real transforms, one frame per block), the
// least a plain static HRIR renderer spends.
//
// Memory: the peak resident memory a stream adds while a caller pushes a
// long programme (the 10 s programme repeated to 1, 5 and 20 minutes) and
// pulls nothing, beside ffmpeg's own peak while decoding the same bytes.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../speaker/ffmpeg_pan_peer.h"
#include "core/eac3_reader.h"
#include "kyr_stream.h"
#include "tools/test_env.h"

#ifdef KYR_BENCH_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr size_t kFrame = 1536;
constexpr size_t kFrameFloats = 16 * kFrame;

struct Programme {
    kyr::test::TempDir dir;
    std::vector<uint8_t> bytes;
    std::vector<float> core;
    uint32_t channels = 6;
    std::vector<size_t> frame_ends;
    std::vector<float> objects16;  // the programme's object planes, frame after frame
    double seconds = 0.0;
    double ffmpeg_decode_seconds = 0.0;
    bool ok = false;
};

std::vector<float> read_floats(const std::string& path) {
    const std::vector<uint8_t> b = kyr::test::read_file(path);
    std::vector<float> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

// The HRTF inputs of binaural output, written once.
struct HrtfFiles {
    kyr::test::TempDir dir;
    std::string cache;
    std::string model;
    bool ok = false;
};

const HrtfFiles& hrtf_files() {
    static HrtfFiles f;
    static bool made = false;
    if (made) return f;
    made = true;
    const fs::path scripts = fs::path(__FILE__).parent_path() / ".." / ".." / "scripts";
    f.cache = f.dir.file("analytic.kyrhrtf");
    f.model = f.dir.file("demo.personalized_headphone");
    const std::string a = "/usr/bin/python3 " + kyr::test::quoted((scripts / "make_hrtf_cache.py").string()) + " " +
                          kyr::test::quoted(f.cache) + " --analytic >/dev/null 2>&1";
    const std::string b = "/usr/bin/python3 " + kyr::test::quoted((scripts / "rosella_writer.py").string()) + " " +
                          kyr::test::quoted(f.model) + " >/dev/null 2>&1";
    f.ok = std::system(a.c_str()) == 0 && std::system(b.c_str()) == 0;
    return f;
}

// Binaural runtime of a stream: 0 none, 1 compiled HRTF, 2 personalized.
kyr_stream* open_stream(uint32_t input_kind, uint32_t output_kind, int32_t threads, int runtime = 0) {
    kyr_stream_config c{};
    c.struct_size = sizeof(c);
    c.input_kind = input_kind;
    c.output_kind = output_kind;
    c.speaker_layout_name = "7.1.4";
    c.native_threads = threads;
    c.kyrhrtf_room = 1;
    // A short tail, so that the figure is the programme's rendering rather
    // than seconds of decay after it.
    c.binaural_tail_seconds = 0.5;
    if (runtime == 1) c.hrtf_path = hrtf_files().cache.c_str();
    if (runtime == 2) c.personalized_headphone_path = hrtf_files().model.c_str();
    kyr_stream* s = nullptr;
    return kyr_stream_create(&c, &s) == KYR_OK ? s : nullptr;
}

bool push(kyr_stream* s, uint32_t kind, const void* data, size_t count, uint32_t channels = 0) {
    kyr_stream_input in{};
    in.struct_size = sizeof(in);
    in.kind = kind;
    in.channels = channels;
    if (kind == KYR_STREAM_PUSH_EAC3) {
        in.bytes = static_cast<const uint8_t*>(data);
        in.byte_count = static_cast<uint32_t>(count);
    } else {
        in.samples = static_cast<const float*>(data);
        in.frames = static_cast<uint32_t>(count);
    }
    return kyr_stream_push(s, &in, nullptr, nullptr) == KYR_OK;
}

size_t pull(kyr_stream* s, std::vector<float>& buffer, uint32_t channels) {
    size_t total = 0;
    for (;;) {
        kyr_stream_output out{};
        out.struct_size = sizeof(out);
        out.samples = buffer.data();
        out.capacity_frames = static_cast<uint32_t>(buffer.size() / channels);
        uint32_t n = 0;
        if (kyr_stream_pull(s, &out, &n) != KYR_OK || n == 0) return total;
        total += n;
    }
}

// One whole programme through a stream of E-AC-3 input; returns the
// latency in frames, or -1 on failure.
int run_eac3(const Programme& p, kyr_stream* s, uint32_t channels, std::vector<float>& buffer) {
    int latency = -1;
    size_t from = 0;
    for (size_t f = 0; f < p.frame_ends.size(); ++f) {
        if (!push(s, KYR_STREAM_PUSH_EAC3, p.bytes.data() + from, p.frame_ends[f] - from)) return -1;
        from = p.frame_ends[f];
        if (!push(s, KYR_STREAM_PUSH_CORE_PCM, p.core.data() + f * kFrame * p.channels, kFrame, p.channels)) {
            return -1;
        }
        if (pull(s, buffer, channels) > 0 && latency < 0) latency = static_cast<int>(f);
    }
    if (kyr_stream_flush(s) != KYR_OK) return -1;
    pull(s, buffer, channels);
    return latency;
}

const Programme& programme() {
    static Programme p;
    static bool made = false;
    if (made) return p;
    made = true;
    const fs::path script =
        fs::path(__FILE__).parent_path() / ".." / ".." / "tests" / "tools" / "make_joc_programme.py";
    const std::string cmd = "/usr/bin/python3 " + kyr::test::quoted(script.string()) + " --out-dir " +
                            kyr::test::quoted(p.dir.path().string()) +
                            " --name bench --objects 15 --seconds 10 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return p;
    p.bytes = kyr::test::read_file(p.dir.file("bench.ec3"));
    p.core = read_floats(p.dir.file("bench.core_f32le.raw"));
    kyr::eac3::FrameReader reader;
    reader.push(p.bytes.data(), p.bytes.size());
    reader.eof = true;
    kyr::eac3::Frame sync;
    std::vector<kyr::eac3::Frame> group;
    while (reader.next(&sync) == 0) {
        for (const kyr::eac3::Frame& g : group) {
            if (kyr::eac3::same_key(g, sync)) {
                p.frame_ends.push_back(sync.offset);
                group.clear();
                break;
            }
        }
        group.push_back(sync);
    }
    p.frame_ends.push_back(p.bytes.size());
    p.seconds = static_cast<double>(p.frame_ends.size()) * kFrame / 48000.0;
    if (p.core.size() != p.frame_ends.size() * kFrame * p.channels) return p;

    // The object planes, once, for the objects16 input benchmark.
    kyr_stream* s = open_stream(KYR_STREAM_INPUT_EAC3, KYR_STREAM_OUTPUT_OBJECTS16, 0);
    std::vector<float> buffer(kFrameFloats);
    if (s == nullptr) return p;
    const auto take_output = [&] {
        for (;;) {
            kyr_stream_output out{};
            out.struct_size = sizeof(out);
            out.samples = buffer.data();
            out.capacity_frames = kFrame;
            uint32_t n = 0;
            if (kyr_stream_pull(s, &out, &n) != KYR_OK || n == 0) break;
            p.objects16.insert(p.objects16.end(), buffer.begin(), buffer.begin() + n * 16);
        }
    };
    size_t from = 0;
    for (size_t f = 0; f < p.frame_ends.size(); ++f) {
        push(s, KYR_STREAM_PUSH_EAC3, p.bytes.data() + from, p.frame_ends[f] - from);
        from = p.frame_ends[f];
        push(s, KYR_STREAM_PUSH_CORE_PCM, p.core.data() + f * kFrame * p.channels, kFrame, p.channels);
        take_output();
    }
    kyr_stream_flush(s);
    take_output();
    kyr_stream_destroy(s);

    // ffmpeg's own decode of the same stream, timed once.
    const std::string decode = "ffmpeg -hide_banner -nostdin -threads 1 -i " +
                               kyr::test::quoted(p.dir.file("bench.ec3")) + " -f f32le -y " +
                               kyr::test::quoted(p.dir.file("decode.raw")) + " >/dev/null 2>&1";
    const Clock::time_point t0 = Clock::now();
    if (std::system(decode.c_str()) == 0) {
        p.ffmpeg_decode_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    p.ok = p.objects16.size() == p.frame_ends.size() * kFrameFloats;
    return p;
}

void BM_StreamEac3(benchmark::State& state) {
    const Programme& p = programme();
    if (!p.ok) {
        state.SkipWithError("the programme could not be generated");
        return;
    }
    const bool speaker = state.range(0) != 0;
    const int32_t threads = static_cast<int32_t>(state.range(1));
    const uint32_t channels = speaker ? 12 : 16;
    std::vector<float> buffer(channels * 4 * kFrame);
    int latency = -1;
    for (auto _ : state) {
        kyr_stream* s = open_stream(KYR_STREAM_INPUT_EAC3, speaker ? KYR_STREAM_OUTPUT_SPEAKER : 0, threads);
        latency = s == nullptr ? -1 : run_eac3(p, s, channels, buffer);
        kyr_stream_destroy(s);
        if (latency < 0) {
            state.SkipWithError("the stream failed");
            return;
        }
    }
    state.SetLabel(std::string("E-AC-3 -> ") + (speaker ? "7.1.4" : "objects16") + ", renderer threads " +
                   std::to_string(threads));
    state.counters["x_realtime"] =
        benchmark::Counter(p.seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["latency_frames"] = latency;
}

// Objects16 planes into 7.1.4 (runtime 0) or binaural stereo through the
// compiled HRTF cache (1) or the personalized model (2).
void BM_StreamObjects16(benchmark::State& state) {
    const Programme& p = programme();
    const int runtime = static_cast<int>(state.range(0));
    if (!p.ok || (runtime != 0 && !hrtf_files().ok)) {
        state.SkipWithError("the programme or the HRTF inputs could not be generated");
        return;
    }
    const uint32_t output = runtime == 0 ? KYR_STREAM_OUTPUT_SPEAKER : KYR_STREAM_OUTPUT_BINAURAL;
    const uint32_t channels = runtime == 0 ? 12 : 2;
    std::vector<float> buffer(channels * 4 * kFrame);
    int latency = -1;
    for (auto _ : state) {
        kyr_stream* s = open_stream(KYR_STREAM_INPUT_OBJECTS16, output, 0, runtime);
        if (s == nullptr) {
            state.SkipWithError("the stream could not be created");
            return;
        }
        latency = -1;
        for (size_t f = 0; f < p.frame_ends.size(); ++f) {
            push(s, KYR_STREAM_PUSH_OBJECTS16, p.objects16.data() + f * kFrameFloats, kFrame);
            if (pull(s, buffer, channels) > 0 && latency < 0) latency = static_cast<int>(f);
        }
        kyr_stream_flush(s);
        pull(s, buffer, channels);
        kyr_stream_destroy(s);
    }
    const char* labels[] = {"objects16 -> 7.1.4", "objects16 -> binaural (compiled HRTF, room on)",
                            "objects16 -> binaural (personalized model)"};
    state.SetLabel(labels[runtime]);
    state.counters["x_realtime"] =
        benchmark::Counter(p.seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["latency_frames"] = latency;
}

#ifdef KYR_BENCH_HAVE_FFTW
// The FFTW peer of binaural output: 16 forward real transforms per frame,
// the products with the 32 responses summed per ear, 2 inverse transforms.
void BM_FftwConvolutionPeer(benchmark::State& state) {
    const Programme& p = programme();
    if (!p.ok) {
        state.SkipWithError("the programme could not be generated");
        return;
    }
    constexpr int kN = 2048;
    constexpr int kBins = kN / 2 + 1;
    constexpr size_t kTaps = 512;
    double* time = fftw_alloc_real(kN);
    fftw_complex* spectrum = fftw_alloc_complex(kBins);
    fftw_complex* ears = fftw_alloc_complex(2 * kBins);
    const fftw_plan forward = fftw_plan_dft_r2c_1d(kN, time, spectrum, FFTW_MEASURE);
    const fftw_plan inverse = fftw_plan_dft_c2r_1d(kN, ears, time, FFTW_MEASURE);
    // Responses: decaying noise, transformed once.
    std::vector<fftw_complex> responses(32 * kBins);
    uint32_t x = 1;
    for (int r = 0; r < 32; ++r) {
        for (int i = 0; i < kN; ++i) {
            x = x * 1664525u + 1013904223u;
            const double decay = static_cast<size_t>(i) < kTaps ? std::exp(-static_cast<double>(i) / 64.0) : 0.0;
            time[i] = decay * (static_cast<double>(x >> 8) / 16777216.0 - 0.5);
        }
        fftw_execute(forward);
        std::memcpy(&responses[static_cast<size_t>(r) * kBins], spectrum, sizeof(fftw_complex) * kBins);
    }
    std::vector<float> history(16 * kN, 0.0f);
    std::vector<float> out(2 * kFrame);
    for (auto _ : state) {
        for (size_t f = 0; f < p.frame_ends.size(); ++f) {
            std::memset(ears, 0, sizeof(fftw_complex) * 2 * kBins);
            for (size_t k = 0; k < 16; ++k) {
                float* h = &history[k * kN];
                std::memmove(h, h + kFrame, (kN - kFrame) * sizeof(float));
                std::memcpy(h + (kN - kFrame), &p.objects16[f * kFrameFloats + k * kFrame], kFrame * sizeof(float));
                for (int i = 0; i < kN; ++i) time[i] = h[i];
                fftw_execute(forward);
                for (int e = 0; e < 2; ++e) {
                    const fftw_complex* r = &responses[(2 * k + static_cast<size_t>(e)) * kBins];
                    fftw_complex* acc = ears + e * kBins;
                    for (int b = 0; b < kBins; ++b) {
                        acc[b][0] += spectrum[b][0] * r[b][0] - spectrum[b][1] * r[b][1];
                        acc[b][1] += spectrum[b][0] * r[b][1] + spectrum[b][1] * r[b][0];
                    }
                }
            }
            for (int e = 0; e < 2; ++e) {
                fftw_execute_dft_c2r(inverse, ears + e * kBins, time);
                for (size_t i = 0; i < kFrame; ++i)
                    out[2 * i + static_cast<size_t>(e)] = static_cast<float>(time[kN - kFrame + i]);
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    fftw_destroy_plan(forward);
    fftw_destroy_plan(inverse);
    fftw_free(time);
    fftw_free(spectrum);
    fftw_free(ears);
    state.SetLabel("FFTW 16 x 2 static 512-tap convolution of the same objects16 (peer)");
    state.counters["x_realtime"] =
        benchmark::Counter(p.seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FftwConvolutionPeer)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

void BM_FfmpegDecodePeer(benchmark::State& state) {
    const Programme& p = programme();
    for (auto _ : state) {}
    if (p.ffmpeg_decode_seconds <= 0.0) {
        state.SkipWithError("ffmpeg could not decode the programme");
        return;
    }
    state.SetLabel("ffmpeg E-AC-3 decode of the same programme (peer)");
    state.counters["x_realtime"] = p.seconds / p.ffmpeg_decode_seconds;
}

// Resident memory in KiB: the peak since the last reset_peak_rss(), or now.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return -1;
}
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A caller that pushes a long programme and pulls nothing: every 10 s the
// programme's bytes, then its core PCM, each pushed once (what the stream
// does not take stays with the caller).  Counters: the peak resident
// memory the stream added, and how much of the programme it took.
void BM_StreamPushWithoutPulling(benchmark::State& state) {
    const Programme& p = programme();
    if (!p.ok) {
        state.SkipWithError("the programme could not be generated");
        return;
    }
    const size_t repeats = static_cast<size_t>(state.range(0)) * 6;
    const size_t frames = p.frame_ends.size();
    double peak_mib = 0.0;
    uint64_t bytes_taken = 0;
    uint64_t pcm_taken = 0;
    for (auto _ : state) {
        kyr_stream* s = open_stream(KYR_STREAM_INPUT_EAC3, KYR_STREAM_OUTPUT_SPEAKER, 0);
        if (s == nullptr) {
            state.SkipWithError("the stream could not be created");
            return;
        }
        // Memory freed before (the programme's set-up, an earlier run) goes
        // back to the system first, so that the stream's growth shows.
        malloc_trim(0);
        const long before = status_kib("VmRSS");
        reset_peak_rss();
        bytes_taken = 0;
        pcm_taken = 0;
        for (size_t r = 0; r < repeats; ++r) {
            kyr_stream_input in{};
            in.struct_size = sizeof(in);
            in.kind = KYR_STREAM_PUSH_EAC3;
            in.bytes = p.bytes.data();
            in.byte_count = static_cast<uint32_t>(p.bytes.size());
            uint32_t taken = 0;
            if (kyr_stream_push(s, &in, nullptr, &taken) != KYR_OK) break;
            bytes_taken += taken;
            in.kind = KYR_STREAM_PUSH_CORE_PCM;
            in.samples = p.core.data();
            in.frames = static_cast<uint32_t>(frames * kFrame);
            in.channels = p.channels;
            if (kyr_stream_push(s, &in, &taken, nullptr) != KYR_OK) break;
            pcm_taken += taken;
        }
        peak_mib = static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
        kyr_stream_destroy(s);
    }
    state.SetLabel(std::to_string(state.range(0)) + " min pushed without pulling");
    state.counters["peak_rss_MiB"] = peak_mib;
    state.counters["pcm_taken_s"] = static_cast<double>(pcm_taken) / 48000.0;
    state.counters["bytes_taken_MiB"] = static_cast<double>(bytes_taken) / 1048576.0;
}

// The peer: ffmpeg's peak resident memory while it decodes the same
// repeated bytes to nothing, read from its own status every few
// milliseconds (its rusage would include ours, inherited through exec).
void BM_FfmpegDecodeRssPeer(benchmark::State& state) {
    const Programme& p = programme();
    if (!p.ok) {
        state.SkipWithError("the programme could not be generated");
        return;
    }
    const std::string path = p.dir.file("repeated.ec3");
    {
        std::ofstream out(path, std::ios::binary);
        for (int64_t r = 0; r < state.range(0) * 6; ++r) {
            out.write(reinterpret_cast<const char*>(p.bytes.data()), static_cast<std::streamsize>(p.bytes.size()));
        }
    }
    long peak_kib = -1;
    for (auto _ : state) {
        const char* argv[] = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-threads",  "1",
                              "-i",     path.c_str(),   "-f",       "f32le",     "-y",    "/dev/null", nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) break;
        const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
        long seen = 0;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            std::ifstream in(status_path);
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind("VmHWM:", 0) == 0) seen = std::max(seen, std::strtol(line.c_str() + 6, nullptr, 10));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) peak_kib = seen;
    }
    std::filesystem::remove(path);
    if (peak_kib < 0) {
        state.SkipWithError("ffmpeg could not decode the repeated programme");
        return;
    }
    state.SetLabel("ffmpeg E-AC-3 decode of the same " + std::to_string(state.range(0)) + " min (peer)");
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
}

BENCHMARK(BM_StreamEac3)->Args({0, 0})->Args({0, 4})->Args({1, 0})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamObjects16)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegDecodePeer)->Iterations(1);
BENCHMARK(BM_StreamPushWithoutPulling)->Arg(1)->Arg(5)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegDecodeRssPeer)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(kyr::bench::BM_FfmpegPanPeer)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
