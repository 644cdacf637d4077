// Syncframes per second through the syncframe reader, JOC container
// selection and JOC payload parse, on a worst-case frame: 15 objects, fine
// generic coding, 23 bands, 2 data points, 7 core channels.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "core/eac3_reader.h"
#include "core/emdf_parser.h"
#include "core/joc_frame.h"
#include "tools/emdf_writer.h"
#include "tools/joc_writer.h"
#include "tools/syncframe.h"

namespace {

// The seed only changes which step each generic value takes, so the 64 frames share one layout but
// differ in content.
std::vector<uint8_t> worst_case_frame(unsigned seed) {
    std::mt19937 rng(seed);
    // Small steps (short codes) so that the payload fits a 4096-byte frame.
    const int steps[] = {0, 1, 191, 2, 190};
    kyr::test::JocPayloadSpec s;
    s.dmx = 1;
    s.objects.resize(15);
    for (auto& o : s.objects) {
        o.fine = true;
        o.bands_idx = 7;
        o.dpoints = 2;
        // Each object gets 2 data points of 7 channels by 23 bands; rng() % 5 picks one of the
        // five steps for every value.
        o.generic.assign(2, std::vector<std::vector<int>>(7, std::vector<int>(23)));
        for (auto& dp : o.generic) {
            for (auto& ch : dp) {
                for (int& v : ch) v = steps[rng() % 5];
            }
        }
    }
    kyr::test::EmdfContainerSpec c;
    // A 64-byte payload with id 11 goes ahead of the JOC payload (id 14), so the container carries
    // two payloads.
    c.payloads.push_back(kyr::test::payload(11, std::vector<uint8_t>(64, 0x5A)));
    c.payloads.push_back(kyr::test::payload(14, kyr::test::joc_payload_bytes(s)));
    const std::vector<uint8_t> container = kyr::test::emdf_container_bytes(c);
    kyr::test::Eac3HeaderSpec h;
    h.frame_bytes = 4096;
    std::vector<uint8_t> frame = kyr::test::make_eac3_frame(h);
    // The container starts at bit 8 * 200 + 3 = 1603, that is bit 3 of byte 200: an offset that is
    // not byte-aligned.
    kyr::test::place_bits(frame, 8 * 200 + 3, container, container.size() * 8);
    // Truncates or zero-pads so every frame is exactly 4096 bytes.
    frame.resize(4096);
    return frame;
}

void BM_JocWorstCaseFrames(benchmark::State& state) {
    std::vector<uint8_t> stream;
    for (unsigned i = 0; i < 64; ++i) {
        const std::vector<uint8_t> f = worst_case_frame(i);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    auto params = std::make_unique<kyr_frame_params>();
    int64_t frames = 0;
    for (auto _ : state) {
        kyr::eac3::FrameReader reader{};
        reader.push(stream.data(), stream.size());
        // Set after the only push, marking the whole stream as delivered.
        reader.eof = true;
        kyr::eac3::Frame f;
        while (reader.next(&f) == 0) {
            bool present = false;
            kyr::emdf::Container c;
            kyr::Status st = kyr::emdf::find_joc_emdf_optional(f.data, f.size, &present, &c,
                                                               kyr::joc::score_container_as_joc, nullptr);
            if (!st.ok() || !present) state.SkipWithError("no JOC container");
            st = kyr::joc::parse_eac3_frame(f.data, f.size, params.get(), &c, nullptr);
            if (!st.ok() || params->frame_status != 0) state.SkipWithError("JOC parse failed");
            // objects[14], data point 1, channel 6, band 22 is the last value the spec fills, kept
            // alive so the parse cannot be dropped.
            benchmark::DoNotOptimize(params->objects[14].matrix[1][6][22]);
            ++frames;
        }
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JocWorstCaseFrames);

}  // namespace

BENCHMARK_MAIN();
