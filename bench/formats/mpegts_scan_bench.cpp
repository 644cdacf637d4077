// The MPEG-TS packet scan on a file past ffmpeg's look (256 MiB): an
// E-AC-3 5.1 track at 640 kb/s looped to 100 s and a listed AC-3 track
// with no packet, muxed by ffmpeg at 24 Mb/s (null packets fill the rest),
// about 300 MB, made once per run in a temporary folder and removed after.
//
// scan_absent reads the whole file for the listed track (the answer that
// costs most); scan_found asks for the E-AC-3 track, told by its first
// packets.  scan_MBps is the bytes the scan read per second (in the same
// units as its peers'); beside the scan, in the same iteration, untimed: the
// peers' rates on the same file, read_MBps (a read() loop with the scan's
// piece size: the least any reading costs) and ffmpeg_MBps (ffmpeg copying
// the E-AC-3 track to the null muxer, started as a child, whose peak
// resident set is ffmpeg_maxrss_kib).  The file was just written, so every
// reading comes from the page cache.  Memory: buffer_kib is the scan's piece
// buffer; rss_growth_kib is this process's peak resident set during the
// scans above what it held before them (the peak reset through
// /proc/self/clear_refs where the system allows).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "formats/mpegts_scan.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr unsigned kEac3Pid = 0x100;
constexpr unsigned kListedPid = 0x101;

fs::path bench_dir() {
    static const fs::path dir = fs::temp_directory_path() / ("kyr_bench_mpegts_" + std::to_string(::getpid()));
    return dir;
}

bool shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[256];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

// The big file, made once; empty when it cannot be made as described.
const fs::path& big_file() {
    static const fs::path path = [] {
        const fs::path d = bench_dir();
        fs::create_directories(d);
        const std::string p = (d / "p.ec3").string();
        const std::string tone = (d / "tone.ac3").string();
        const std::string big = (d / "big.ts").string();
        const bool made =
            shell(
                "ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=10:sample_rate=48000 -ac 6 -c:a eac3 "
                "-b:a 640k -f eac3 '" +
                p + "'") &&
            shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=1:sample_rate=48000 -c:a ac3 '" + tone +
                  "'") &&
            shell("ffmpeg -nostdin -v error -y -stream_loop 9 -i '" + p + "' -t 0 -i '" + tone +
                  "' -map 0:a -map 1:a -c copy -muxrate 24M '" + big + "'");
        std::error_code ec;
        const uint64_t size = made ? fs::file_size(big, ec) : 0;
        // The PIDs as ffprobe lists them (the programme's, then the file's).
        const std::string ids = output_of("ffprobe -v error -show_entries stream=id -of csv=p=0 '" + big + "'");
        const bool as_made = ids.find("0x100\n0x101\n") != std::string::npos && size > (uint64_t{256} << 20);
        return as_made ? fs::path(big) : fs::path();
    }();
    return path;
}

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    }
    return 0;
}

double plain_read_seconds(const std::string& path, uint64_t* bytes) {
    const Clock::time_point t0 = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kyr::io::kMpegTsScanChunk]);
    *bytes = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.get(), kyr::io::kMpegTsScanChunk);
        if (got <= 0) break;
        *bytes += static_cast<uint64_t>(got);
    }
    ::close(fd);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ffmpeg reading the file's E-AC-3 track to the null muxer; 0 when it
// failed.  `maxrss_kib` gets its peak resident set.
double ffmpeg_seconds(const std::string& path, long* maxrss_kib) {
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-v",   "error", "-i",   path, "-map",
                                  "0:a:0",  "-c",       "copy", "-f",    "null", "-"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const Clock::time_point t0 = Clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return 0.0;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0.0;
    *maxrss_kib = usage.ru_maxrss;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_Scan(benchmark::State& state, unsigned pid, kyr::io::PidPackets expected) {
    const fs::path& path = big_file();
    if (path.empty()) {
        state.SkipWithError("ffmpeg could not make the file as described");
        return;
    }
    // The peak from here on: the scan's own.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long rss_before = status_kib("VmRSS");
    uint64_t scanned = 0;
    double scan_s = 0.0;
    double read_s = 0.0;
    double ffmpeg_s = 0.0;
    uint64_t file_bytes = 0;
    long ffmpeg_rss = 0;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const kyr::io::MpegTsScanResult r = kyr::io::scan_mpegts_file(fd, {pid});
        ::close(fd);
        scan_s += std::chrono::duration<double>(Clock::now() - t0).count();
        if (r.outcome != kyr::io::ScanOutcome::complete || r.pids.size() != 1 || r.pids[0].packets != expected) {
            state.SkipWithError(("unexpected answer: " + r.reason).c_str());
            return;
        }
        scanned += r.bytes;
        state.PauseTiming();
        const long hwm = status_kib("VmHWM");
        state.counters["rss_growth_kib"] = static_cast<double>(hwm - rss_before);
        read_s += plain_read_seconds(path.string(), &file_bytes);
        const double f = ffmpeg_seconds(path.string(), &ffmpeg_rss);
        if (f <= 0.0) {
            state.SkipWithError("ffmpeg could not read the file");
            return;
        }
        ffmpeg_s += f;
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(scanned));
    state.counters["file_MB"] = static_cast<double>(file_bytes) / 1e6;
    state.counters["scan_MBps"] = static_cast<double>(scanned) / scan_s / 1e6;
    state.counters["read_MBps"] = static_cast<double>(file_bytes) * n / read_s / 1e6;
    state.counters["ffmpeg_MBps"] = static_cast<double>(file_bytes) * n / ffmpeg_s / 1e6;
    state.counters["ffmpeg_maxrss_kib"] = static_cast<double>(ffmpeg_rss);
    state.counters["buffer_kib"] = static_cast<double>(kyr::io::kMpegTsScanChunk) / 1024.0;
}

BENCHMARK_CAPTURE(BM_Scan, scan_absent, kListedPid, kyr::io::PidPackets::absent)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scan, scan_found, kEac3Pid, kyr::io::PidPackets::found)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return kyr::bench::run_benchmarks(argc, argv, bench_dir());
}
