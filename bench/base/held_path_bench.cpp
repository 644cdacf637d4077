// What walking a name once costs at validation, beside the kernel's own
// walk of the same name: the folder of a written file held (HeldName) and a
// file read opened (HeldInput), against open(O_PATH) and open(O_RDONLY) of
// the same path, which is what the system does for a name looked up by
// path.  A run walks a handful of names once, so the difference is counted
// in microseconds a run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/held_path.h"

namespace {

namespace fs = std::filesystem;

// A folder six names deep with a file in it, through one link, made once.
struct Tree {
    Tree() {
        char pattern[] = "/tmp/kyr_bench_XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        root = pattern;
        fs::create_directories(root + "/a/b/c/d/e");
        fs::create_directory_symlink(root + "/a/b/c", root + "/link");
        if (std::FILE* f = std::fopen((root + "/a/b/c/d/e/in.ec3").c_str(), "wb")) std::fclose(f);
        written = root + "/link/d/e/out.wav";
        read = root + "/link/d/e/in.ec3";
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string root;
    std::string written;
    std::string read;
};

const Tree& tree() {
    static const Tree t;
    return t;
}

void BM_HeldNameWalk(benchmark::State& state) {
    for (auto _ : state) {
        kyr::fs_utf8::HeldName name;
        benchmark::DoNotOptimize(name.hold(tree().written).error);
    }
}
BENCHMARK(BM_HeldNameWalk);

// Peer: the kernel's walk of the folder of the same name.
void BM_KernelOpenFolder(benchmark::State& state) {
    const std::string folder = fs::path(tree().written).parent_path().string();
    for (auto _ : state) {
        const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        benchmark::DoNotOptimize(fd);
        ::close(fd);
    }
}
BENCHMARK(BM_KernelOpenFolder);

void BM_HeldInputOpen(benchmark::State& state) {
    for (auto _ : state) {
        kyr::fs_utf8::HeldInput input;
        benchmark::DoNotOptimize(input.hold(tree().read).error);
    }
}
BENCHMARK(BM_HeldInputOpen);

// Peer: the kernel's open of the same file for reading.
void BM_KernelOpenRead(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = ::open(tree().read.c_str(), O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(fd);
        ::close(fd);
    }
}
BENCHMARK(BM_KernelOpenRead);

}  // namespace

BENCHMARK_MAIN();
