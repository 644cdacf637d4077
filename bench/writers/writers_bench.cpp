// Writer throughput: int24 packing of one ADM flush (131072 frames of 25
// tracks), objects16 frames through the ADM writer into a temporary file, and the
// axml document of a long dense64 programme.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "writers/adm_metadata.h"
#include "writers/adm_writer.h"
#include "writers/wav_writer.h"

static void BM_PackInt24AdmFlush(benchmark::State& state) {
    std::vector<float> in(131072 * 25);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 1000) / 1000.0f - 0.5f;
    std::string out;
    for (auto _ : state) {
        kyr::io::pack_int24(in.data(), 131072, 25, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_PackInt24AdmFlush);

static void BM_AdmObjects16(benchmark::State& state) {
    std::vector<float> frame(16 * 1536, 0.25f);
    const std::string path = (std::filesystem::temp_directory_path() / "kyr_bench_adm_master.wav").string();
    kyr::io::AdmBwfWriter w;
    if (!w.open(path, 131072).ok()) {
        state.SkipWithError("cannot open the temporary master");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(w.write_objects16(frame.data()).ok());
    state.SetItemsProcessed(state.iterations() * 1536);
    w.abort();  // deletes the unfinished file
}
// 500 frames: about 58 MB on disk.
BENCHMARK(BM_AdmObjects16)->Iterations(500);

static void BM_BuildAxml(benchmark::State& state) {
    std::vector<kyr::adm::Track> tracks(15);
    for (int n = 0; n < 15; ++n) {
        tracks[n].name = "JOC_Object_" + std::to_string(n + 1);
        for (int j = 0; j < 2000; ++j) {
            kyr::adm::Keyframe k;
            k.rtime = j * 32;
            k.duration = 32;
            k.interpolation_length = 32;
            k.x = 0.25;
            k.y = -0.5;
            k.z = 0.125;
            tracks[n].blocks.push_back(k);
        }
    }
    for (auto _ : state) {
        const std::string doc = kyr::adm::build_axml(tracks, 1.3333, 48000, nullptr);
        benchmark::DoNotOptimize(doc.data());
    }
}
BENCHMARK(BM_BuildAxml);

BENCHMARK_MAIN();
