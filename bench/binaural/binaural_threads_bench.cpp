// Both binaural runtimes on 1, 2 and 4 threads against ffmpeg's own
// binaural and convolution filters on the same 16-channel input, in the
// same run.
//
// The programme: KYR_BENCH_SECONDS (default 60) of noise on the LFE and 15
// objects that move on circles with a position update every frame (ramped
// over 512 samples), tail included.  Ours: the compiled-HRTF runtime on the
// analytic cache of scripts/make_hrtf_cache.py (room on and off) and the
// personalized-headphone runtime on the model of scripts/rosella_writer.py
// (public and captured banks), opened, fed frame by frame and finished.
// Peers, each on one filter thread and on as many as ours: sofalizer (the
// KEMAR set of tests/tools/fetch_sofa.sh, frequency-domain) on the 16
// channels as a 16-channel layout; afir convolving the 16 channels with a
// 16-channel impulse per ear and summing each ear (16 x 2), with impulses of
// 512 taps (a head) and of 48000 taps (a one-second room, about the decay
// of the compiled room).
//
// Counters: x_realtime (programme seconds per wall second), cpu_per_wall
// (processor seconds of the whole process per wall second: how many
// processors it kept busy), x_realtime_per_cpu (programme seconds per
// processor second), and the peers' x_realtime in the same run beside ours:
// sofalizer_x and afir_x on the same number of threads, with
// ratio_to_sofalizer and ratio_to_afir (ours over the peer's).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_seconds.h"
#include "binaural/binaural_defaults.h"
#include "binaural/kyrhrtf_runtime.h"
#include "binaural/rosella_renderer.h"
#include "hrtf/kernel_tables.h"
#include "hrtf/kyrhrtf.h"
#include "hrtf/rosella_model.h"
#include "tools/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFrame = 1536;

double programme_seconds() {
    return kyr::bench::bench_seconds(60.0);
}

int programme_frames() {
    return static_cast<int>(programme_seconds() * 48000.0 / kFrame);
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Files made once per run: the HRTF inputs and the peers' input.
struct Inputs {
    kyr::test::TempDir dir;
    bool ok = false;
    kyr::hrtf::Field field;
    kyr::hrtf::RosellaModel model;
    std::string sofa;
    std::string noise16;  // the programme's 16 channels, interleaved f32
};

const Inputs& inputs() {
    static const Inputs* in = [] {
        auto* i = new Inputs;
        const std::string scripts = KYR_SOURCE_DIR "/scripts/";
        const std::string cache = i->dir.file("analytic.kyrhrtf");
        const std::string model = i->dir.file("demo.personalized_headphone");
        const bool made =
            kyr::test::run_command("/usr/bin/python3 " + kyr::test::quoted(scripts + "make_hrtf_cache.py") +
                                   " --analytic --no-apt-update " + kyr::test::quoted(cache) + " 2>&1")
                    .status == 0 &&
            kyr::test::run_command("/usr/bin/python3 " + kyr::test::quoted(scripts + "rosella_writer.py") + " " +
                                   kyr::test::quoted(model) + " 2>&1")
                    .status == 0;
        i->ok = made && kyr::hrtf::load_kyrhrtf(cache, &i->field).ok() &&
                kyr::hrtf::load_personalized_headphone(model, &i->model).ok();
        const kyr::test::CommandResult sofa = kyr::test::run_command(KYR_SOURCE_DIR "/tests/tools/fetch_sofa.sh");
        if (sofa.status == 0) i->sofa = sofa.output.substr(0, sofa.output.find('\n'));
        return i;
    }();
    return *in;
}

// A few frames of noise on all 16 planes, reused in turn, and every frame's
// update.
struct Programme {
    std::vector<std::vector<float>> pcm;
    std::vector<kyr::oamd::OamdUpdate> updates;
};

const Programme& programme() {
    static const Programme p = [] {
        Programme out;
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
        out.pcm.resize(8, std::vector<float>(16 * kFrame));
        for (auto& frame : out.pcm) {
            for (float& v : frame) v = noise(rng);
        }
        const int frames = programme_frames();
        for (int f = 0; f < frames; ++f) {
            kyr::oamd::OamdUpdate u;
            u.ramp_duration = 512;
            for (int k = 1; k <= 15; ++k) {
                const double a = 0.02 * f * (1.0 + 0.1 * k) + k;
                u.positions[k][0] = static_cast<int16_t>(std::lround(16383.5 * (1.0 + std::sin(a))));
                u.positions[k][1] = static_cast<int16_t>(std::lround(16383.5 * (1.0 + std::cos(a))));
                u.positions[k][2] = static_cast<int16_t>(std::lround(16383.5 * (1.0 + std::sin(0.5 * a))));
            }
            out.updates.push_back(u);
        }
        return out;
    }();
    return p;
}

// The programme's audio as the peers read it: the same frames, 16
// channels interleaved.
const std::string& peer_input() {
    static const std::string path = [] {
        const std::string file = inputs().dir.file("programme16.f32");
        std::ofstream out(file, std::ios::binary);
        std::vector<float> interleaved(16 * kFrame);
        const Programme& p = programme();
        for (size_t f = 0; f < p.updates.size(); ++f) {
            const std::vector<float>& frame = p.pcm[f % p.pcm.size()];
            for (size_t t = 0; t < kFrame; ++t) {
                for (size_t c = 0; c < 16; ++c) interleaved[16 * t + c] = frame[c * kFrame + t];
            }
            out.write(reinterpret_cast<const char*>(interleaved.data()),
                      static_cast<std::streamsize>(interleaved.size() * sizeof(float)));
        }
        return file;
    }();
    return path;
}

// ffmpeg's "rtime" of one run of a filter graph on the 16-channel input,
// in seconds; 0 when it cannot run.
double ffmpeg_seconds(const std::string& extra_inputs, const std::string& graph, unsigned threads) {
    const std::string log = inputs().dir.file("ffmpeg.log");
    const std::string cmd = "ffmpeg -hide_banner -nostdin -threads 1 -filter_threads " + std::to_string(threads) +
                            " -f f32le -ar 48000 -ch_layout hexadecagonal -i " + kyr::test::quoted(peer_input()) +
                            extra_inputs + " -filter_complex " + kyr::test::quoted(graph) + " -f null - -benchmark > " +
                            kyr::test::quoted(log) + " 2>&1";
    if (std::system(cmd.c_str()) != 0) return 0.0;
    std::ifstream in(log);
    std::string line;
    double rtime = 0.0;
    while (std::getline(in, line)) {
        const size_t at = line.find("rtime=");
        if (at != std::string::npos) rtime = std::atof(line.c_str() + at + 6);
    }
    return rtime;
}

// A 16-channel impulse per ear of `taps` taps, decaying noise.
std::string impulse(const std::string& name, size_t taps, uint32_t seed) {
    const std::string file = inputs().dir.file(name);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    std::vector<float> v(taps * 16);
    for (size_t t = 0; t < taps; ++t) {
        const float decay = std::exp(-static_cast<float>(t) / (static_cast<float>(taps) / 6.0f));
        for (size_t c = 0; c < 16; ++c) v[16 * t + c] = u(rng) * decay;
    }
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return file;
}

// The peers' speed (programme seconds per wall second), measured once per
// filter and thread count.
double sofalizer_x(unsigned threads) {
    static std::map<unsigned, double> seen;
    if (!seen.count(threads)) {
        const double s = inputs().sofa.empty()
                             ? 0.0
                             : ffmpeg_seconds("", "[0:a]sofalizer=sofa=" + inputs().sofa + ":type=freq", threads);
        seen[threads] = s > 0.0 ? programme_seconds() / s : 0.0;
    }
    return seen[threads];
}

double afir_x(unsigned threads, size_t taps) {
    static std::map<std::pair<unsigned, size_t>, double> seen;
    const auto key = std::make_pair(threads, taps);
    if (!seen.count(key)) {
        const std::string left = impulse("left_" + std::to_string(taps) + ".f32", taps, 7);
        const std::string right = impulse("right_" + std::to_string(taps) + ".f32", taps, 8);
        std::string sum = "c0";
        for (int c = 1; c < 16; ++c) sum += "+c" + std::to_string(c);
        const std::string ir = " -f f32le -ar 48000 -ch_layout hexadecagonal -i ";
        const double s = ffmpeg_seconds(ir + kyr::test::quoted(left) + ir + kyr::test::quoted(right),
                                        "[0:a]asplit=2[a][b];[a][1:a]afir=gtype=none[fl];[b][2:a]afir=gtype=none[fr];"
                                        "[fl]pan=mono|c0=" +
                                            sum + "[l];[fr]pan=mono|c0=" + sum + "[r];[l][r]amerge=inputs=2",
                                        threads);
        seen[key] = s > 0.0 ? programme_seconds() / s : 0.0;
    }
    return seen[key];
}

void report(benchmark::State& state, double wall, double cpu, unsigned threads, size_t afir_taps) {
    const double n = static_cast<double>(state.iterations());
    const double ours = programme_seconds() * n / wall;
    state.counters["x_realtime"] = ours;
    state.counters["cpu_per_wall"] = cpu / wall;
    state.counters["x_realtime_per_cpu"] = programme_seconds() * n / cpu;
    const double sofalizer = sofalizer_x(threads);
    const double afir = afir_x(threads, afir_taps);
    state.counters["sofalizer_x"] = sofalizer;
    state.counters["afir_x"] = afir;
    if (sofalizer > 0.0) state.counters["ratio_to_sofalizer"] = ours / sofalizer;
    if (afir > 0.0) state.counters["ratio_to_afir"] = ours / afir;
}

// Compiled cache: arguments room (1 on, 0 off) and threads.
void BM_CompiledRuntime(benchmark::State& state) {
    if (!inputs().ok) {
        state.SkipWithError("cannot write or load the HRTF inputs");
        return;
    }
    const uint32_t room = static_cast<uint32_t>(state.range(0));
    const auto threads = static_cast<unsigned>(state.range(1));
    const Programme& p = programme();
    double wall = 0.0;
    double cpu = 0.0;
    std::vector<double> taken;
    std::vector<double> tail;
    for (auto _ : state) {
        const double cpu0 = cpu_seconds();
        const Clock::time_point t0 = Clock::now();
        kyr::binaural::KyrhrtfRuntime rt;
        rt.set_threads(threads);
        // As the conversion drives it: frames in batches on threads.
        rt.set_frames_per_call(threads > 1 ? kyr::binaural::KyrhrtfRuntime::kMaxFramesPerCall : 1);
        kyr::Status s = rt.open(inputs().field, kyr::hrtf::builtin_kernels(), kyr::binaural::Profile::mid,
                                kyr::binaural::room_constants(room));
        for (size_t f = 0; s.ok() && f < p.updates.size(); ++f) {
            s = rt.submit_frame(p.pcm[f % p.pcm.size()].data(), &p.updates[f], static_cast<int64_t>(f), 0, 1473);
            taken.swap(rt.output);
            rt.output.clear();
        }
        if (s.ok()) s = rt.finish(rt.finish_capacity(5.0), &tail);
        wall += std::chrono::duration<double>(Clock::now() - t0).count();
        cpu += cpu_seconds() - cpu0;
        if (!s.ok()) {
            state.SkipWithError(s.message.c_str());
            return;
        }
        benchmark::DoNotOptimize(tail.data());
    }
    report(state, wall, cpu, threads, room != 0 ? 48000 : 512);
    state.SetLabel(room != 0 ? "compiled cache, room on" : "compiled cache, room off");
}
BENCHMARK(BM_CompiledRuntime)
    ->ArgsProduct({{1, 0}, {1, 2, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Personalized model: arguments bank (1 public, 2 captured) and threads.
void BM_PersonalizedRuntime(benchmark::State& state) {
    if (!inputs().ok) {
        state.SkipWithError("cannot write or load the HRTF inputs");
        return;
    }
    const auto threads = static_cast<unsigned>(state.range(1));
    const Programme& p = programme();
    double wall = 0.0;
    double cpu = 0.0;
    std::vector<double> taken;
    std::vector<double> tail;
    for (auto _ : state) {
        const double cpu0 = cpu_seconds();
        const Clock::time_point t0 = Clock::now();
        kyr::hrtf::RosellaRuntime rt;
        rt.set_threads(threads);
        kyr::hrtf::RosellaRenderOptions o;
        o.filterbank = static_cast<uint32_t>(state.range(0));
        kyr::Status s = rt.open(inputs().model, o);
        for (size_t f = 0; s.ok() && f < p.updates.size(); ++f) {
            s = rt.submit_frame(p.pcm[f % p.pcm.size()].data(), &p.updates[f], static_cast<int64_t>(f), 0, 1473);
            rt.take_output(&taken);
        }
        if (s.ok()) s = rt.finish(rt.finish_capacity(5.0), &tail);
        wall += std::chrono::duration<double>(Clock::now() - t0).count();
        cpu += cpu_seconds() - cpu0;
        if (!s.ok()) {
            state.SkipWithError(s.message.c_str());
            return;
        }
        benchmark::DoNotOptimize(tail.data());
    }
    report(state, wall, cpu, threads, 48000);
    state.SetLabel(state.range(0) == 2 ? "personalized, captured bank" : "personalized, public bank");
}
BENCHMARK(BM_PersonalizedRuntime)
    ->ArgsProduct({{1, 2}, {1, 2, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
