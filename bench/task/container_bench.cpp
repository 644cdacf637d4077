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
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// ffmpeg's own copy of the programme's track out of `input` (track 1 of a
// container, the stream itself read to the null muxer), in seconds.
double ffmpeg_copy_seconds(const std::string& input, bool container) {
    const std::string out = (bench_dir() / "peer.eac3").string();
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-v", "error", "-y"};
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
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::error_code ec;
    fs::remove(out, ec);
    return copied ? seconds : 0.0;
}

// One task on `name` from the inputs: metadata-only or the ADM master,
// limited to `frames` (0: all).
void run_road(benchmark::State& state, const char* name, bool metadata_only, uint64_t frames) {
    const fs::path& dir = inputs();
    if (dir.empty()) {
        state.SkipWithError("the programme or its containers could not be made");
        return;
    }
    const std::string input = (dir / name).string();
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
    for (auto _ : state) {
        kyr_task_result r{};
        const Clock::time_point t0 = Clock::now();
        const kyr::Status s = kyr::task::run(c, nullptr, &r);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!s.ok()) {
            state.SkipWithError(s.message.c_str());
            return;
        }
        wall += seconds;
        converted = r.input_frames;
        state.PauseTiming();
        std::error_code removed;
        fs::remove(output, removed);
        const double peer = ffmpeg_copy_seconds(input, container);
        peer_wall += peer;
        if (peer > 0.0) ratios.push_back(seconds / peer);
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["x_realtime"] = static_cast<double>(converted) * 0.032 * n / wall;
    state.counters["ffmpeg_copy_s"] = peer_wall / n;
    state.counters["ratio_to_ffmpeg_copy"] = median(ratios);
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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(bench_dir(), ec);
    return 0;
}
