// What the listing of a copy's packets costs a container's conversion: the
// listing of a 3-hour film (337,500 packets of 2626 bytes, a frame's audio
// each) read through its descriptor as the task reads it, once to add up
// its packets' sizes and once as the survey tells the clock where each
// frame starts, against the peer, the same file's bytes read in the same
// pieces and nothing done with them.  items_per_second counts frames: its
// inverse is the listing's share of each frame of the survey.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "task/ffmpeg_files.h"
#include "task/packet_timing.h"

namespace {

constexpr uint64_t kFrames = 337500;
constexpr uint64_t kFrameBytes = 2626;
// Four times the bytes of the listing: more than it can hold.
constexpr uint64_t kBound = uint64_t{1} << 26;

// The listing, written once in a folder of its own; held open.
struct Listing {
    Listing() {
        char pattern[] = "/tmp/kyr_bench_XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        folder = pattern;
        std::string text =
            "#format: frame checksums\n#version: 2\n#hash: adler32\n#software: Lavf59.27.100\n#tb 0: 1/1000\n"
            "#media_type 0: audio\n#codec_id 0: eac3\n#stream#, dts,        pts, duration,     size, hash\n";
        char line[96];
        for (uint64_t n = 0; n < kFrames; ++n) {
            // A jump of 18.75 s forward halfway.
            const auto t = static_cast<unsigned long long>(n * 32 + (n >= kFrames / 2 ? 18750 : 0));
            std::snprintf(line, sizeof line, "0, %12llu, %12llu,       32,     %llu, 0x%08llx\n", t, t,
                          static_cast<unsigned long long>(kFrameBytes), static_cast<unsigned long long>(n * 7919));
            text += line;
        }
        std::FILE* f = std::fopen((folder + "/packets.txt").c_str(), "wb");
        if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
        std::fclose(f);
        dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 || !kyr::task::open_ffmpeg_file(dir, "packets.txt", kBound, &file).ok()) std::abort();
    }
    ~Listing() {
        file.close();
        ::close(dir);
        std::remove((folder + "/packets.txt").c_str());
        std::remove(folder.c_str());
    }
    std::string folder;
    int dir = -1;
    kyr::task::FfmpegFile file;
};

const Listing& listing() {
    static const Listing l;
    return l;
}

const kyr::io::CancelCheck kNeverCancelled = [] { return false; };

void per_frame(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kFrames));
}

// The first reading: the packets' sizes added up, held against the copy.
void BM_ListingSums(benchmark::State& state) {
    const kyr::task::FfmpegFile& file = listing().file;
    for (auto _ : state) {
        kyr::task::FfmpegFilePieces pieces(file, kBound, kNeverCancelled);
        kyr::task::PacketListingReader reader([&pieces](std::string_view* piece) { return pieces.next(piece); });
        const kyr::task::PacketListing& sums = reader.read_all();
        if (sums.bytes != kFrames * kFrameBytes || !pieces.status().ok()) std::abort();
    }
    per_frame(state);
}
BENCHMARK(BM_ListingSums)->Unit(benchmark::kMillisecond);

// The second: the packets taken as the frames reach them.
void BM_ListingClock(benchmark::State& state) {
    const kyr::task::FfmpegFile& file = listing().file;
    for (auto _ : state) {
        kyr::task::FfmpegFilePieces pieces(file, kBound, kNeverCancelled);
        kyr::task::PacketListingReader reader([&pieces](std::string_view* piece) { return pieces.next(piece); });
        kyr::task::FrameClock clock(&reader, 0);
        for (uint64_t frame = 0; frame < kFrames; ++frame) clock.frame_starts(frame * kFrameBytes);
        const kyr::task::PacketTiming timing = clock.finish();
        if (timing.jump_count != 1 || timing.timed_frames != kFrames) std::abort();
    }
    per_frame(state);
}
BENCHMARK(BM_ListingClock)->Unit(benchmark::kMillisecond);

// Peer: the listing's bytes read in the same pieces, nothing parsed.
void BM_ListingBytesOnly(benchmark::State& state) {
    const kyr::task::FfmpegFile& file = listing().file;
    for (auto _ : state) {
        kyr::task::FfmpegFilePieces pieces(file, kBound, kNeverCancelled);
        std::string_view piece;
        uint64_t bytes = 0;
        while (pieces.next(&piece)) bytes += piece.size();
        benchmark::DoNotOptimize(bytes);
    }
    per_frame(state);
}
BENCHMARK(BM_ListingBytesOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
