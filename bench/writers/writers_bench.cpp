// Writer throughput: int24 packing of one ADM flush (131072 frames of 25
// tracks), objects16 frames through the ADM writer into a temporary file, and the
// axml document of a long dense64 programme.
//
// BM_AdmWritePass: the master's write pass as the conversion runs it
// (objects16 frames through write_objects16, a block of 4096 frames, into
// /dev/null so that no disk takes part), which measures the peak and the
// frames over full scale of what it packs, beside its peer from the same
// run: the same frames packed into the same rows by the plain pass without
// the measurement, and written alike.  Counters (processor time of the
// thread): ns_per_frame and peer_ns_per_frame (per objects16 frame of 1536
// sample frames), and ratio_to_peer, ours over the peer's: the measurement
// rides on the conversion's pass, so it should stay close to 1.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "writers/adm_metadata.h"
#include "writers/adm_writer.h"
#include "writers/int24_pack.h"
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

namespace {

constexpr size_t kPlane = 1536;
constexpr uint64_t kMasterBlock = 4096;  // the conversion's block
// Where both passes write: a character device, so that no disk takes part
// (KYR_BENCH_NULL names another, such as a node of one's own).
const char* const kNull = std::getenv("KYR_BENCH_NULL") != nullptr ? std::getenv("KYR_BENCH_NULL") : "/dev/null";

// Eight objects16 frames of tones on every plane, some of them beyond full
// scale, cycled through.
std::vector<std::vector<float>> tone_frames() {
    std::vector<std::vector<float>> frames(8, std::vector<float>(16 * kPlane));
    for (size_t f = 0; f < frames.size(); ++f) {
        for (size_t k = 0; k < 16; ++k) {
            const double amplitude = 0.3 + 0.07 * static_cast<double>(k);  // up to 1.35
            for (size_t j = 0; j < kPlane; ++j) {
                const double t = static_cast<double>(f * kPlane + j);
                frames[f][k * kPlane + j] =
                    static_cast<float>(amplitude * std::sin(t * (0.001 + 0.0003 * static_cast<double>(k))));
            }
        }
    }
    return frames;
}

// The pass before it measured anything: the planes packed into rows of a
// block of the same size, written when full.
class PlainPass {
public:
    explicit PlainPass(std::FILE* out) : out_(out), block_(kMasterBlock * kyr::io::kAdmBlockAlign + 1, 0) {}
    void write(const float* frame) {
        uint64_t d = 0;
        while (d < kPlane) {
            const uint64_t n = std::min<uint64_t>(kPlane - d, kMasterBlock - buffered_);
            uint8_t* rows = block_.data() + buffered_ * kyr::io::kAdmBlockAlign;
            kyr::io::pack_int24_strided(frame + d, n, rows + 9, kyr::io::kAdmBlockAlign);
            for (size_t k = 1; k <= 15; ++k) {
                kyr::io::pack_int24_strided(frame + k * kPlane + d, n, rows + 30 + 3 * (k - 1),
                                            kyr::io::kAdmBlockAlign);
            }
            buffered_ += n;
            if (buffered_ == kMasterBlock) {
                benchmark::DoNotOptimize(std::fwrite(block_.data(), 1, buffered_ * kyr::io::kAdmBlockAlign, out_));
                buffered_ = 0;
            }
            d += n;
        }
    }

private:
    std::FILE* out_;
    std::vector<uint8_t> block_;
    uint64_t buffered_ = 0;
};

// Processor time of this thread, which other work on a busy machine
// disturbs less than the wall clock.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

// Each iteration takes a batch of 64 frames through both passes, in turn
// (which goes first alternates), so that both see the same machine.
static void BM_AdmWritePass(benchmark::State& state) {
    constexpr int kBatch = 64;
    const std::vector<std::vector<float>> frames = tone_frames();
    kyr::io::AdmBwfWriter w;
    std::FILE* null = std::fopen(kNull, "wb");
    // As a product, the master goes into the device in place, which its
    // abort leaves as it is.
    if (!w.open_product(kNull, kMasterBlock).ok() || null == nullptr) {
        if (null != nullptr) std::fclose(null);
        state.SkipWithError("cannot open the device");
        return;
    }
    PlainPass peer(null);
    double ours = 0.0;
    double theirs = 0.0;
    size_t at = 0;
    bool ours_first = true;
    for (auto _ : state) {
        const auto run_ours = [&] {
            const double t = thread_seconds();
            for (int i = 0; i < kBatch; ++i) {
                benchmark::DoNotOptimize(
                    w.write_objects16(frames[(at + static_cast<size_t>(i)) % frames.size()].data()).ok());
            }
            ours += thread_seconds() - t;
        };
        const auto run_peer = [&] {
            const double t = thread_seconds();
            for (int i = 0; i < kBatch; ++i) {
                peer.write(frames[(at + static_cast<size_t>(i)) % frames.size()].data());
                benchmark::ClobberMemory();
            }
            theirs += thread_seconds() - t;
        };
        if (ours_first) {
            run_ours();
            run_peer();
        } else {
            run_peer();
            run_ours();
        }
        ours_first = !ours_first;
        at = (at + kBatch) % frames.size();
    }
    benchmark::DoNotOptimize(w.peak());
    w.abort();
    std::fclose(null);
    const double count = static_cast<double>(state.iterations()) * kBatch;
    state.counters["ns_per_frame"] = ours / count * 1e9;
    state.counters["peer_ns_per_frame"] = theirs / count * 1e9;
    state.counters["ratio_to_peer"] = theirs > 0.0 ? ours / theirs : 0.0;
    state.SetItemsProcessed(state.iterations() * kBatch * static_cast<int64_t>(kPlane));
}
// 300 batches: 19200 frames, about 10 minutes of programme.
BENCHMARK(BM_AdmWritePass)->Iterations(300)->Unit(benchmark::kMillisecond);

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
