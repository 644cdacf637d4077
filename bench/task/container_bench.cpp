// The container roads: what preparing a programme costs when it comes in a
// container (ffmpeg copies its track out, lists the container's tracks and
// the copied packets' timestamps; the stream is surveyed), against the
// elementary stream itself, and the whole conversion of a container into
// the ADM master.
//
// The programme is a real E-AC-3 JOC stream made by
// tests/tools/make_joc_programme.py (KYR_BENCH_SECONDS long, default 60),
// put by ffmpeg into a Matroska file after a mono MP2 track, the programme
// starting 3 s in, and likewise an MP4 and an MPEG-TS; an MPEG-TS whose
// programme starts 30 s in takes the longer look.  Each task is
// metadata-only (no core decode: the extraction and the survey are the
// road) or the whole ADM conversion, with and without a frame limit (the
// first 10 s).
//
// Counters: x_realtime = programme seconds prepared (or converted) per
// wall second; ffmpeg_copy_s = the peer, ffmpeg's own copy of the same
// track to an elementary stream (the least any extraction costs: one run
// that reads the container), timed right after the task in the same
// iteration (looking as far into the container as the task's longer look
// does); ratio_to_ffmpeg_copy = the median of (task wall time) / (that
// copy's).  For the elementary stream the peer is ffmpeg reading the
// stream to the null muxer.
//
// The large MPEG-TS: an AC-3 track its tables list and nothing fills,
// before the programme looped to 100 s, at 24 Mbit/s (about 300 MB, past
// what ffmpeg's longer look reads): the track is told empty by the file's
// own packets, read to its end.  Made only for its own benchmark.  Beside
// the counters above: task_peak_rss_mb, how far this process's resident
// memory rose during the task (its peak reset first: the task's own
// memory, not its ffmpeg runs'), and ffmpeg_peak_rss_mb, the peak of the
// peer's copy as ffmpeg's -benchmark says it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/bench_seconds.h"
#include "kyr_task.h"
#include "task/ffmpeg_arguments.h"
#include "task/process.h"
#include "task/task.h"
#include "tools/test_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double programme_length() {
    return kyr::bench::bench_seconds(60.0);
}

fs::path bench_dir() {
    static const fs::path dir = fs::temp_directory_path() / ("kyr_bench_containers_" + std::to_string(::getpid()));
    return dir;
}

bool shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The programme and its containers, made once; empty when they cannot be.
const fs::path& inputs() {
    static const fs::path dir = [] {
        const fs::path d = bench_dir();
        fs::create_directories(d);
        const fs::path script =
            fs::path(__FILE__).parent_path() / ".." / ".." / "tests" / "tools" / "make_joc_programme.py";
        const double seconds = programme_length();
        const std::string ec3 = kyr::test::quoted((d / "p.ec3").string());
        bool ok = shell("/usr/bin/python3 " + kyr::test::quoted(script.string()) + " --out-dir " +
                        kyr::test::quoted(d.string()) + " --name p --objects 15 --seconds " + std::to_string(seconds));
        for (const auto& [name, late] : std::vector<std::pair<std::string, int>>{
                 {"late3.mkv", 3}, {"late3.mp4", 3}, {"late3.ts", 3}, {"late30.ts", 30}}) {
            if (!ok) break;
            ok = shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=" +
                       std::to_string(static_cast<int>(seconds) + late) + ":sample_rate=48000 -itsoffset " +
                       std::to_string(late) + " -i " + ec3 +
                       " -map 0:a -map 1:a -ac:a:0 1 -c:a:0 mp2 -b:a:0 32k -c:a:1 copy " +
                       kyr::test::quoted((d / name).string()));
        }
        return ok ? d : fs::path();
    }();
    return dir;
}

// The large MPEG-TS, made once; empty when it cannot be.
std::string large_ts() {
    static const std::string path = [] {
        const fs::path& dir = inputs();
        if (dir.empty()) return std::string();
        const fs::path tone = dir / "tone.ac3";
        const fs::path big = dir / "large_empty_ac3.ts";
        const bool ok =
            shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=4:sample_rate=48000 -ac 2 -c:a ac3 -f ac3 " +
                  kyr::test::quoted(tone.string())) &&
            shell("ffmpeg -nostdin -v error -y -itsoffset 500 -i " + kyr::test::quoted(tone.string()) +
                  " -stream_loop -1 -i " + kyr::test::quoted((dir / "p.ec3").string()) +
                  " -map 0:a -map 1:a -c copy -t 100 -muxrate 24M -f mpegts " + kyr::test::quoted(big.string()));
        return ok ? big.string() : std::string();
    }();
    return path;
}

// This process's peak resident memory (VmHWM) in MB, and its reset: the
// next peak is then measured from the memory resident now.
double peak_rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0.0;
}
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// ffmpeg's own copy of the programme's track out of `input` (track 1 of a
// container, the stream itself read to the null muxer): its seconds (0
// when it failed) and its peak resident memory in MB, as its -benchmark
// says it.
struct PeerCopy {
    double seconds = 0.0;
    double peak_mb = 0.0;
};
PeerCopy ffmpeg_copy(const std::string& input, bool container) {
    const std::string out = (bench_dir() / "peer.eac3").string();
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel",
                                  "info",   "-nostats", "-benchmark",   "-y"};
    if (container) {
        // Looking as far as the task's longer look (which changes nothing
        // where the usual look finds every track).
        args.insert(args.end(), {"-analyzeduration", "90000000", "-probesize", "268435456", "-i", input, "-map", "0:1",
                                 "-c", "copy", "-f", "eac3", out});
    } else {
        args.insert(args.end(), {"-f", "eac3", "-i", input, "-c", "copy", "-f", "null", "-"});
    }
    const Clock::time_point t0 = Clock::now();
    kyr::io::ProcessResult ran;
    const bool copied = kyr::io::run_process(args, &ran).ok();
    PeerCopy peer;
    peer.seconds = copied ? std::chrono::duration<double>(Clock::now() - t0).count() : 0.0;
    const size_t at = ran.output.find("maxrss=");
    if (at != std::string::npos) peer.peak_mb = std::strtod(ran.output.c_str() + at + 7, nullptr) / 1024.0;
    std::error_code ec;
    fs::remove(out, ec);
    return peer;
}

// One task on `name` from the inputs: metadata-only or the ADM master,
// limited to `frames` (0: all).
void run_road(benchmark::State& state, const char* name, bool metadata_only, uint64_t frames) {
    const fs::path& dir = inputs();
    if (dir.empty()) {
        state.SkipWithError("the programme or its containers could not be made");
        return;
    }
    const std::string input = std::string(name) == "large" ? large_ts() : (dir / name).string();
    if (input.empty()) {
        state.SkipWithError("the large MPEG-TS could not be made");
        return;
    }
    const std::string output = (dir / "product.wav").string();
    const bool container = !kyr::task::is_elementary_stream(input);
    kyr_task_config c{};
    c.struct_size = sizeof(c);
    c.input_path = input.c_str();
    c.output_path = output.c_str();
    c.flags = metadata_only ? 1u << 3 : 0u;
    c.max_frames = frames;
    std::vector<double> ratios;
    double wall = 0.0;
    double peer_wall = 0.0;
    uint64_t converted = 0;
    double task_peak = 0.0;
    double peer_peak = 0.0;
    for (auto _ : state) {
        kyr_task_result r{};
        reset_peak_rss();
        const double resident = peak_rss_mb();
        const Clock::time_point t0 = Clock::now();
        const kyr::Status s = kyr::task::run(c, nullptr, &r);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        task_peak = std::max(task_peak, peak_rss_mb() - resident);
        if (!s.ok()) {
            state.SkipWithError(s.message.c_str());
            return;
        }
        wall += seconds;
        converted = r.input_frames;
        state.PauseTiming();
        std::error_code removed;
        fs::remove(output, removed);
        const PeerCopy peer = ffmpeg_copy(input, container);
        peer_wall += peer.seconds;
        peer_peak = std::max(peer_peak, peer.peak_mb);
        if (peer.seconds > 0.0) ratios.push_back(seconds / peer.seconds);
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["x_realtime"] = static_cast<double>(converted) * 0.032 * n / wall;
    state.counters["ffmpeg_copy_s"] = peer_wall / n;
    state.counters["ratio_to_ffmpeg_copy"] = median(ratios);
    state.counters["task_peak_rss_mb"] = task_peak;
    state.counters["ffmpeg_peak_rss_mb"] = peer_peak;
}

void BM_Prepare(benchmark::State& state, const char* name) {
    run_road(state, name, true, 0);
}
void BM_PrepareFirst10s(benchmark::State& state, const char* name) {
    run_road(state, name, true, 313);
}
void BM_AdmMaster(benchmark::State& state, const char* name) {
    run_road(state, name, false, 0);
}

#define KYR_CONTAINER_ROADS(bm, iterations)                                                                            \
    BENCHMARK_CAPTURE(bm, ec3, "p.ec3")->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);         \
    BENCHMARK_CAPTURE(bm, mkv_late3, "late3.mkv")                                                                      \
        ->Iterations(iterations)                                                                                       \
        ->UseRealTime()                                                                                                \
        ->Unit(benchmark::kMillisecond);                                                                               \
    BENCHMARK_CAPTURE(bm, mp4_late3, "late3.mp4")                                                                      \
        ->Iterations(iterations)                                                                                       \
        ->UseRealTime()                                                                                                \
        ->Unit(benchmark::kMillisecond);                                                                               \
    BENCHMARK_CAPTURE(bm, ts_late3, "late3.ts")->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond); \
    BENCHMARK_CAPTURE(bm, ts_late30, "late30.ts")->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond)

KYR_CONTAINER_ROADS(BM_Prepare, 9);
KYR_CONTAINER_ROADS(BM_PrepareFirst10s, 9);
KYR_CONTAINER_ROADS(BM_AdmMaster, 3);
BENCHMARK_CAPTURE(BM_Prepare, ts_large_empty_track, "large")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return kyr::bench::run_benchmarks(argc, argv, bench_dir());
}
