// Conversion throughput into the ADM BWF master, speaker-layout WAV files
// and binaural WAV files, and the memory a conversion holds.
//
// The programme is a real E-AC-3 JOC stream made by
// tests/tools/make_joc_programme.py (ffmpeg-encoded 5.1 core, 15 moving
// objects); when that cannot run, a synthetic stream with generated core PCM
// is used (the whole-task and ffmpeg benchmarks are then skipped).
//
// Counters: x_realtime = programme seconds converted per wall second;
// ratio_to_ffmpeg_decode = the median over iterations of (task wall time) /
// (ffmpeg's own decode of the same stream to a file, timed right after the
// task in the same iteration); cpu_ratio_to_ffmpeg = the same with processor
// time (every thread of the task and its ffmpeg child, against ffmpeg's own
// decode), which a busy machine disturbs less; ffmpeg_x_realtime = that
// decode's speed; bitstream_s, write_s, finish_s, dsp_s = the stage busy
// times of the result record (dsp_s the speaker step or binaural runtime on
// the render stage); prepare_s = time to the opened output (preparation and
// set-up), pipeline_s = from there to the start of the finish; threads =
// threads of the process while the pipeline ran; load = the system's load
// average over the last minute when the benchmark ended; cpu_s = processor
// time per task (its ffmpeg child included) and cpu_per_wall = cpu_s over
// the task's wall time; renderer_threads = the object renderer's
// participants for the thread setting (kyr::native_threads; 0 is the
// default).
//
// BM_PeakRss runs each product in a process of its own (this program, with
// --task-rss) on the programme and on one a tenth of its length, and reports
// that process's own peak resident memory (ffmpeg's child aside):
// peak_rss_mb, peak_rss_tenth_mb and growth = their ratio (1.0 is flat).
// KYR_BENCH_SECONDS sets the programme's length (default 30); 600 compares
// 600 s with 60 s.
//
// With other work on the same processors: bench/with_busy_cpus.sh runs a
// command pinned to a set of processors while each of them also runs a
// busy loop, e.g. bench/with_busy_cpus.sh 4-7 build/bench/bench_task_pipeline.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/native_threads.h"
#include "base/sha256.h"
#include "bench/bench_main.h"
#include "bench/bench_seconds.h"
#include "kyr_task.h"
#include "task/ffmpeg_arguments.h"
#include "task/pipeline_fixtures.h"
#include "task/process.h"
#include "task/stream_survey.h"
#include "task/task.h"
#include "task/task_settings.h"
#include "tools/test_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double programme_length() {
    return kyr::bench::bench_seconds(30.0);
}

struct Programme {
    fs::path dir;
    std::string stream;
    std::string core;
    uint64_t frames = 0;
    bool real = false;  // ffmpeg-encoded, decodable by ffmpeg
    bool ok = false;
};

double programme_seconds(const Programme& p) {
    return static_cast<double>(p.frames) * 1536.0 / 48000.0;
}

fs::path bench_dir() {
    static const fs::path dir = fs::temp_directory_path() / ("kyr_bench_pipeline_" + std::to_string(::getpid()));
    return dir;
}

// A real programme of `seconds` named `name` in the bench folder, or false.
bool make_programme(const std::string& name, double seconds) {
    const fs::path script =
        fs::path(__FILE__).parent_path() / ".." / ".." / "tests" / "tools" / "make_joc_programme.py";
    const std::string cmd = "/usr/bin/python3 " + kyr::test::quoted(script.string()) + " --out-dir " +
                            kyr::test::quoted(bench_dir().string()) + " --name " + name + " --objects 15 --seconds " +
                            std::to_string(seconds) + " >/dev/null 2>&1";
    return fs::exists(script) && std::system(cmd.c_str()) == 0 && fs::exists(bench_dir() / (name + ".ec3"));
}

const Programme& programme() {
    static const Programme p = [] {
        Programme q;
        q.dir = bench_dir();
        fs::create_directories(q.dir);
        if (make_programme("bench", programme_length())) {
            q.stream = (q.dir / "bench.ec3").string();
            q.core = (q.dir / "bench.core_f32le.raw").string();
            q.real = true;
        } else {
            q.stream = (q.dir / "synthetic.eac3").string();
            q.core = (q.dir / "synthetic.core.f32").string();
            const uint64_t frames = static_cast<uint64_t>(programme_length() * 48000.0 / 1536.0);
            kyr::test::write_file(q.stream, kyr::test::joc_programme(frames));
            kyr::test::write_file(q.core, kyr::test::float_bytes(kyr::test::core_pcm(frames, 6, 0.25f)));
        }
        q.frames = kyr::task::count_audio_frames(q.stream);
        q.ok = q.frames > 0;
        return q;
    }();
    return p;
}

// ffmpeg's own decode of the programme's stream (the same command line the
// task uses), in seconds; 0 when it cannot run.
double ffmpeg_decode_seconds(const Programme& p) {
    if (!p.real) return 0.0;
    kyr_task_config c{};
    c.struct_size = sizeof(c);
    c.input_path = p.stream.c_str();
    const kyr::task::Settings s = kyr::task::normalise(c);
    const std::string out = (p.dir / "ffmpeg_decode.raw").string();
    const Clock::time_point t0 = Clock::now();
    kyr::io::ProcessResult ran;
    const bool decoded =
        kyr::io::run_process(kyr::task::decoding_arguments(s, p.stream, 5, kyr::task::ffmpeg_file_argument(out)), &ran)
            .ok();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::error_code ec;
    fs::remove(out, ec);
    return decoded ? seconds : 0.0;
}

// Processor seconds of this process's threads and of its collected children.
double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double cpu_now() {
    return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double load_average() {
    double load[1] = {0.0};
    return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

int thread_count() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return 0;
}

struct ThreadProbe {
    int threads = 0;
    double opened = 0.0;    // summed over iterations
    double pipeline = 0.0;  // from the output opened to the start of the finish
    double opened_now = 0.0;
    static void on_event(void* user, const kyr_event* e) {
        auto* self = static_cast<ThreadProbe*>(user);
        const double t = static_cast<double>(e->timestamp_us) * 1e-6;
        if (e->type == KYR_EVENT_PROGRESS && self->threads == 0) self->threads = thread_count();
        if (e->type == KYR_EVENT_OUTPUT_OPENED) {
            self->opened_now = t;
            self->opened += t;
        }
        if (e->type == KYR_EVENT_STAGE && e->stage == KYR_STAGE_OUTPUT) self->pipeline += t - self->opened_now;
    }
};

// The product of a benchmarked task; the ADM master unless set.
struct Product {
    uint32_t operation = KYR_OPERATION_ADM_BWF;
    const char* layout = nullptr;  // speaker layout name
    std::string hrtf;              // compiled HRTF cache
    std::string model;             // personalized headphone model
    uint32_t rosella_filterbank = 0;
    uint32_t room = 1;
};

void run_task(benchmark::State& state, bool supplied_core, unsigned native_threads, uint32_t flags,
              const Product& product = Product{}) {
    const Programme& p = programme();
    if (!p.ok) {
        state.SkipWithError("no programme");
        return;
    }
    if (!supplied_core && !p.real) {
        state.SkipWithError("the synthetic programme cannot be decoded by ffmpeg");
        return;
    }
    const std::string output = (p.dir / "product.wav").string();
    const std::string work = (p.dir / "work").string();
    kyr_task_config c{};
    c.struct_size = sizeof(c);
    c.input_path = p.stream.c_str();
    c.bed_path = supplied_core ? p.core.c_str() : nullptr;
    c.output_path = output.c_str();
    c.work_dir = work.c_str();
    c.flags = flags;
    c.native_threads = native_threads;
    c.progress_every = 100;
    c.operation = product.operation;
    c.speaker_layout_name = product.layout;
    c.hrtf_path = product.hrtf.empty() ? nullptr : product.hrtf.c_str();
    c.personalized_headphone_path = product.model.empty() ? nullptr : product.model.c_str();
    c.rosella_filterbank = product.rosella_filterbank;
    c.kyrhrtf_room = product.room;
    c.output_format = KYR_OUTPUT_FORMAT_FLOAT32;
    ThreadProbe probe;
    kyr_event_sink sink{};
    sink.struct_size = sizeof(sink);
    sink.callback = &ThreadProbe::on_event;
    sink.user = &probe;
    double bitstream = 0.0;
    double write = 0.0;
    double finish = 0.0;
    double dsp = 0.0;
    double wall = 0.0;
    double cpu = 0.0;
    double ffmpeg = 0.0;
    std::vector<double> ratios;
    std::vector<double> cpu_ratios;
    std::vector<double> task_cpu;
    std::vector<double> ffmpeg_cpu;
    for (auto _ : state) {
        kyr_task_result r{};
        const double cpu0 = cpu_now();
        const Clock::time_point t0 = Clock::now();
        const kyr::Status s = kyr::task::run(c, &sink, &r);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double task_cpu_now = cpu_now() - cpu0;
        wall += seconds;
        cpu += task_cpu_now;
        if (!s.ok()) {
            state.SkipWithError(s.message.c_str());
            return;
        }
        bitstream += r.t_render;
        write += r.t_write;
        finish += r.t_write_file - r.t_write;
        dsp += r.t_render_dsp;
        state.PauseTiming();
        // Neither side pays for removing an earlier output of its own.
        std::error_code removed;
        fs::remove(output, removed);
        // The peer in the same iteration, right after the task.
        const double peer_cpu0 = cpu_now();
        const double peer = ffmpeg_decode_seconds(p);
        const double peer_cpu = cpu_now() - peer_cpu0;
        ffmpeg += peer;
        if (peer > 0.0) {
            ratios.push_back(seconds / peer);
            task_cpu.push_back(task_cpu_now);
            ffmpeg_cpu.push_back(peer_cpu);
            if (peer_cpu > 0.0) cpu_ratios.push_back(task_cpu_now / peer_cpu);
        }
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["x_realtime"] = programme_seconds(p) * n / wall;
    if (ffmpeg > 0.0) {
        state.counters["ratio_to_ffmpeg_decode"] = median(ratios);
        state.counters["cpu_ratio_to_ffmpeg"] = median(cpu_ratios);
        state.counters["task_cpu_s"] = median(task_cpu);
        state.counters["ffmpeg_cpu_s"] = median(ffmpeg_cpu);
        state.counters["ffmpeg_x_realtime"] = programme_seconds(p) * n / ffmpeg;
    }
    state.counters["bitstream_s"] = bitstream / n;
    state.counters["write_s"] = write / n;
    state.counters["finish_s"] = finish / n;
    state.counters["dsp_s"] = dsp / n;
    state.counters["threads"] = probe.threads;
    state.counters["prepare_s"] = probe.opened / n;
    state.counters["pipeline_s"] = probe.pipeline / n;
    state.counters["cpu_s"] = cpu / n;
    state.counters["cpu_per_wall"] = cpu / wall;
    state.counters["renderer_threads"] = kyr::native_threads(native_threads);
    state.counters["real_stream"] = p.real ? 1 : 0;
    state.counters["load"] = load_average();
    std::error_code ec;
    fs::remove(output, ec);
}

// Supplied core PCM, hashing off; the argument is the renderer thread
// setting (0 the default).  On a machine whose load changes,
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=N
// runs the settings in turns.
void BM_AdmSuppliedCore(benchmark::State& state) {
    run_task(state, true, static_cast<unsigned>(state.range(0)), KYR_TASK_FLAG_SKIP_SHA256);
}
BENCHMARK(BM_AdmSuppliedCore)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(0)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Speaker-layout products with supplied core PCM, hashing off, the object
// renderer on the bitstream thread (kyr_cli's default).
void BM_SpeakerSuppliedCore(benchmark::State& state, const char* layout) {
    Product product;
    product.operation = KYR_OPERATION_SPEAKER;
    product.layout = layout;
    run_task(state, true, 0, KYR_TASK_FLAG_SKIP_SHA256, product);
}
BENCHMARK_CAPTURE(BM_SpeakerSuppliedCore, 7_1_4, "7.1.4")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SpeakerSuppliedCore, 9_1_6, "9.1.6")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The binaural inputs, made once beside the programme: a compiled HRTF
// cache fitted to the analytic head model (the measured set gives the same
// shapes, so the same work) and the demonstration personalized model.
struct BinauralInputs {
    std::string cache;
    std::string model;
};

const BinauralInputs& binaural_inputs() {
    static const BinauralInputs inputs = [] {
        BinauralInputs b;
        const Programme& p = programme();
        const fs::path scripts = fs::path(__FILE__).parent_path() / ".." / ".." / "scripts";
        const fs::path cache = p.dir / "analytic.kyrhrtf";
        const fs::path model = p.dir / "demo.personalized_headphone";
        const std::string make_cache =
            "/usr/bin/python3 " + kyr::test::quoted((scripts / "make_hrtf_cache.py").string()) +
            " --analytic --no-apt-update " + kyr::test::quoted(cache.string()) + " >/dev/null 2>&1";
        const std::string make_model = "/usr/bin/python3 " +
                                       kyr::test::quoted((scripts / "rosella_writer.py").string()) + " " +
                                       kyr::test::quoted(model.string()) + " >/dev/null 2>&1";
        if (std::system(make_cache.c_str()) == 0) b.cache = cache.string();
        if (std::system(make_model.c_str()) == 0) b.model = model.string();
        return b;
    }();
    return inputs;
}

// Binaural products with supplied core PCM, hashing off: the compiled cache
// with the room on, and the personalized model on its public bank; the
// argument is the thread count (kyr_cli's --native-threads).
void BM_BinauralSuppliedCore(benchmark::State& state, bool personalized) {
    const BinauralInputs& inputs = binaural_inputs();
    Product product;
    product.operation = KYR_OPERATION_BINAURAL;
    if (personalized) {
        product.model = inputs.model;
    } else {
        product.hrtf = inputs.cache;
    }
    if (product.model.empty() && product.hrtf.empty()) {
        state.SkipWithError("the HRTF input could not be made");
        return;
    }
    product.room = 1;
    run_task(state, true, static_cast<unsigned>(state.range(0)), KYR_TASK_FLAG_SKIP_SHA256, product);
}
BENCHMARK_CAPTURE(BM_BinauralSuppliedCore, cache_room, false)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BinauralSuppliedCore, personalized, true)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The default binaural product as kyr_cli makes it: ffmpeg decodes the
// core, the digest is made; the argument is the thread count.
void BM_BinauralWholeTaskWithFfmpeg(benchmark::State& state) {
    Product product;
    product.operation = KYR_OPERATION_BINAURAL;
    product.hrtf = binaural_inputs().cache;
    if (product.hrtf.empty()) {
        state.SkipWithError("the HRTF input could not be made");
        return;
    }
    run_task(state, false, static_cast<unsigned>(state.range(0)), 0, product);
}
BENCHMARK(BM_BinauralWholeTaskWithFfmpeg)->Arg(1)->Arg(4)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The whole task: ffmpeg decodes the core, the digest is made.
void BM_AdmWholeTaskWithFfmpeg(benchmark::State& state) {
    run_task(state, false, 4, 0);
}
BENCHMARK(BM_AdmWholeTaskWithFfmpeg)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The whole task as kyr_cli runs it by default: ffmpeg decodes the core
// beside the conversion, the digest is made, the renderer's threads are the
// default; the products the file roads must keep pace with ffmpeg on.
void BM_WholeTask(benchmark::State& state, const char* layout) {
    Product product;
    if (layout != nullptr) {
        product.operation = KYR_OPERATION_SPEAKER;
        product.layout = layout;
    }
    run_task(state, false, 0, 0, product);
}
BENCHMARK_CAPTURE(BM_WholeTask, adm, nullptr)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WholeTask, 7_1_4, "7.1.4")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WholeTask, 9_1_6, "9.1.6")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// ffmpeg's decode alone.
void BM_FfmpegDecodeOnly(benchmark::State& state) {
    const Programme& p = programme();
    if (!p.real) {
        state.SkipWithError("no ffmpeg-decodable programme");
        return;
    }
    double wall = 0.0;
    for (auto _ : state) wall += ffmpeg_decode_seconds(p);
    state.counters["x_realtime"] = programme_seconds(p) * static_cast<double>(state.iterations()) / wall;
}
BENCHMARK(BM_FfmpegDecodeOnly)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The digest of one finished master, reported separately.
void BM_Sha256Master(benchmark::State& state) {
    const Programme& p = programme();
    std::vector<char> master(static_cast<size_t>(p.frames) * 1536 * 75 + 4096, 1);
    for (auto _ : state) {
        kyr::crypto::Sha256 sha;
        for (size_t at = 0; at < master.size(); at += 1048576) {
            sha.update(master.data() + at, std::min<size_t>(1048576, master.size() - at));
        }
        benchmark::DoNotOptimize(sha.finish_hex());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(master.size()));
    state.counters["programme_x_realtime"] =
        benchmark::Counter(programme_seconds(p) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sha256Master)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- peak memory of one conversion, in a process of its own --------------

// The road of one --task-rss run.
struct RssRoad {
    const char* name;
    uint32_t operation;
    const char* layout;  // speaker layout, or "-"
    bool supplied_core;
    int hrtf;  // 0 none, 1 compiled cache, 2 personalized model
};

// This process's own peak resident set (VmHWM), in kB; 0 when unknown.
long own_peak_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// --task-rss OPERATION LAYOUT STREAM CORE OUTPUT WORK HRTF MODEL ("-" for
// none): runs one conversion and prints this process's peak resident set.
int task_rss_child(int argc, char** argv) {
    if (argc != 10) return 2;
    const auto arg = [&](int i) -> const char* { return std::strcmp(argv[i], "-") == 0 ? nullptr : argv[i]; };
    kyr_task_config c{};
    c.struct_size = sizeof(c);
    c.operation = static_cast<uint32_t>(std::atoi(argv[2]));
    c.speaker_layout_name = arg(3);
    c.input_path = argv[4];
    c.bed_path = arg(5);
    c.output_path = argv[6];
    c.work_dir = argv[7];
    c.hrtf_path = arg(8);
    c.personalized_headphone_path = arg(9);
    c.output_format = KYR_OUTPUT_FORMAT_FLOAT32;
    c.kyrhrtf_room = 1;
    kyr_task_result r{};
    const kyr::Status s = kyr::task::run(c, nullptr, &r);
    std::error_code ec;
    fs::remove(argv[6], ec);
    if (!s.ok()) {
        std::fprintf(stderr, "%s\n", s.message.c_str());
        return 1;
    }
    std::printf("%ld\n", own_peak_kb());
    return 0;
}

// The peak (MB) of one road on the programme `stream` (`core` its core PCM);
// negative on failure.
double child_peak_mb(const RssRoad& road, const std::string& stream, const std::string& core) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1.0;
    self[n] = '\0';
    const BinauralInputs* hrtf = road.hrtf != 0 ? &binaural_inputs() : nullptr;
    const std::string cache = hrtf != nullptr && road.hrtf == 1 ? hrtf->cache : "-";
    const std::string model = hrtf != nullptr && road.hrtf == 2 ? hrtf->model : "-";
    if ((road.hrtf == 1 && cache.empty()) || (road.hrtf == 2 && model.empty())) return -1.0;
    const std::string cmd = kyr::test::quoted(self) + " --task-rss " + std::to_string(road.operation) + " " +
                            kyr::test::quoted(road.layout) + " " + kyr::test::quoted(stream) + " " +
                            kyr::test::quoted(road.supplied_core ? core : "-") + " " +
                            kyr::test::quoted((bench_dir() / "rss.wav").string()) + " " +
                            kyr::test::quoted(bench_dir().string()) + " " + kyr::test::quoted(cache) + " " +
                            kyr::test::quoted(model);
    std::FILE* child = ::popen(cmd.c_str(), "r");
    if (child == nullptr) return -1.0;
    long kb = -1;
    if (std::fscanf(child, "%ld", &kb) != 1) kb = -1;
    if (::pclose(child) != 0) return -1.0;
    return kb > 0 ? static_cast<double>(kb) / 1024.0 : -1.0;
}

void BM_PeakRss(benchmark::State& state, RssRoad road) {
    const Programme& p = programme();
    if (!p.real) {
        state.SkipWithError("no ffmpeg-encoded programme");
        return;
    }
    static const bool tenth = make_programme("tenth", programme_length() / 10.0);
    if (!tenth) {
        state.SkipWithError("the shorter programme could not be made");
        return;
    }
    double whole = 0.0;
    double short_one = 0.0;
    for (auto _ : state) {
        whole = child_peak_mb(road, p.stream, p.core);
        short_one =
            child_peak_mb(road, (bench_dir() / "tenth.ec3").string(), (bench_dir() / "tenth.core_f32le.raw").string());
    }
    if (whole <= 0.0 || short_one <= 0.0) {
        state.SkipWithError("the conversion in its own process failed");
        return;
    }
    state.counters["peak_rss_mb"] = whole;
    state.counters["peak_rss_tenth_mb"] = short_one;
    state.counters["growth"] = whole / short_one;
    state.counters["seconds"] = programme_seconds(p);
}
BENCHMARK_CAPTURE(BM_PeakRss, adm, RssRoad{"adm", KYR_OPERATION_ADM_BWF, "-", false, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakRss, adm_supplied_core, RssRoad{"adm", KYR_OPERATION_ADM_BWF, "-", true, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakRss, 7_1_4, RssRoad{"7.1.4", KYR_OPERATION_SPEAKER, "7.1.4", false, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakRss, 9_1_6, RssRoad{"9.1.6", KYR_OPERATION_SPEAKER, "9.1.6", false, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakRss, binaural_cache, RssRoad{"binaural", KYR_OPERATION_BINAURAL, "-", true, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakRss, binaural_personalized, RssRoad{"personalized", KYR_OPERATION_BINAURAL, "-", true, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--task-rss") == 0) {
        // Nothing of the benchmarks' own (their programme, its clean-up)
        // runs in the child: it ends without running static destructors.
        const int rc = task_rss_child(argc, argv);
        std::fflush(stdout);
        std::_Exit(rc);
    }
    return kyr::bench::run_benchmarks(argc, argv, bench_dir());
}
