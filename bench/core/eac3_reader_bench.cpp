// Syncframes per second through the streaming reader, pushed in 64 KiB chunks.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/eac3_reader.h"
#include "tools/syncframe.h"

// Builds 1000 default-spec syncframes back to back once, outside the timed loop, so only the
// reader's work is measured.
static void BM_FrameReader(benchmark::State& state) {
    std::vector<uint8_t> stream;
    for (int i = 0; i < 1000; ++i) {
        const auto f = kyr::test::make_eac3_frame(kyr::test::Eac3HeaderSpec{});
        stream.insert(stream.end(), f.begin(), f.end());
    }
    const size_t chunk = 65536;
    int64_t frames = 0;
    for (auto _ : state) {
        // A fresh reader each iteration starts every pass over the stream with nothing buffered.
        kyr::eac3::FrameReader r{};
        for (size_t fed = 0; fed < stream.size(); fed += chunk) {
            r.push(stream.data() + fed, std::min(chunk, stream.size() - fed));
            // Each frame that next returns 0 for is counted; any other return ends the drain and
            // the next chunk is pushed.
            kyr::eac3::Frame f;
            while (r.next(&f) == 0) ++frames;
        }
    }
    // kIsRate divides the frame total of all iterations by elapsed time, giving frames per second.
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameReader);

BENCHMARK_MAIN();
