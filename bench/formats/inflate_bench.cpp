// Raw DEFLATE decoding speed beside zlib's inflate on the same streams, in
// the same run: 0.3 MB and 10 MB of random, text-like and repetitive data,
// compressed by zlib at level 6 (random data comes out as stored blocks).
// Throughput counts decoded bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "formats/inflate.h"

namespace {

// The fixed seed 12345 makes each kind byte-identical across runs and for both decoders; every
// branch may overshoot `size`.
std::vector<uint8_t> make_input(const std::string& kind, size_t size) {
    std::mt19937 rng(12345);
    std::vector<uint8_t> out;
    out.reserve(size);
    if (kind == "random") {
        while (out.size() < size) out.push_back(static_cast<uint8_t>(rng()));
    } else if (kind == "text") {
        static const char* words[] = {"the",    "object", "renderer", "speaker",  "layout", "frame", "gain",
                                      "matrix", "audio",  "metadata", "binaural", "filter", "bank",  "channel",
                                      "sample", "of",     "and",      "to",       "in",     "a",     "with",
                                      "for",    "is",     "on",       "that",     "by",     "this",  "height"};
        while (out.size() < size) {
            // A word is drawn uniformly from the 28 entries.
            const std::string w = words[rng() % (sizeof words / sizeof *words)];
            out.insert(out.end(), w.begin(), w.end());
            // Newline about one time in 9; otherwise a comma one time in 7, else a space.
            out.push_back(rng() % 9 == 0 ? '\n' : rng() % 7 == 0 ? ',' : ' ');
            // About one word in 40 gets a number from 0 to 99999 appended directly after its
            // separator.
            if (rng() % 40 == 0) {
                const std::string n = std::to_string(rng() % 100000);
                out.insert(out.end(), n.begin(), n.end());
            }
        }
    } else {
        // Long runs, short periods and repeats of a 20000-byte block.
        std::vector<uint8_t> block(20000);
        for (auto& b : block) b = static_cast<uint8_t>(rng());
        while (out.size() < size) {
            out.insert(out.end(), block.begin(), block.end());
            // A run of 0 to 1999 copies of one random byte.
            out.insert(out.end(), rng() % 2000, static_cast<uint8_t>(rng()));
            const uint8_t p[3] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), 7};
            // 0 to 499 repeats of a 3-byte pattern ending in 7.
            for (int i = static_cast<int>(rng() % 500); i > 0; --i) out.insert(out.end(), p, p + 3);
            // Changing one byte per round makes later copies of the block near-repeats rather than
            // exact ones.
            block[rng() % block.size()] ^= 0x5A;
        }
    }
    // Truncates the overshoot so the input is exactly `size` bytes.
    out.resize(size);
    return out;
}

// windowBits -15 produces raw DEFLATE with a 32 KiB window and no zlib header or trailer, the form
// inflate_raw takes.
std::vector<uint8_t> deflate_raw(const std::vector<uint8_t>& in) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives room for the whole output, so one deflate call with Z_FINISH can finish;
    // total_out then trims the buffer.
    std::vector<uint8_t> out(deflateBound(&z, in.size()));
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct Stream {
    std::vector<uint8_t> raw;
    std::vector<uint8_t> packed;
};

// Streams are built on first request and cached under a key such as "text300000", so generation
// and compression stay out of timing.
const Stream& stream(const std::string& kind, size_t size) {
    static std::vector<std::pair<std::string, Stream>> cache;
    const std::string key = kind + std::to_string(size);
    for (const auto& [k, s] : cache) {
        if (k == key) return s;
    }
    Stream s;
    s.raw = make_input(kind, size);
    s.packed = deflate_raw(s.raw);
    cache.emplace_back(key, std::move(s));
    return cache.back().second;
}

void BM_InflateRaw(benchmark::State& state, std::string kind, size_t size) {
    const Stream& s = stream(kind, size);
    std::vector<uint8_t> out;
    for (auto _ : state) {
        // As the ZIP reader calls it: the declared size is the limit.
        if (!kyr::io::inflate_raw(s.packed.data(), s.packed.size(), &out, s.raw.size())) {
            state.SkipWithError("inflate_raw failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Output is compared once, after the timed loop.
    if (out != s.raw) state.SkipWithError("wrong output");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.raw.size()));
    // For random data, stored blocks add framing, so the ratio comes out just under 1.
    state.counters["ratio"] = static_cast<double>(s.raw.size()) / static_cast<double>(s.packed.size());
}

void BM_ZlibInflate(benchmark::State& state, std::string kind, size_t size) {
    const Stream& s = stream(kind, size);
    std::vector<uint8_t> out(s.raw.size());
    for (auto _ : state) {
        // A new z_stream each iteration counts zlib's setup in the time, as each inflate_raw call
        // starts afresh.
        z_stream z{};
        inflateInit2(&z, -15);
        z.next_in = const_cast<Bytef*>(s.packed.data());
        z.avail_in = static_cast<uInt>(s.packed.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        // out already holds exactly the decoded size, so a single Z_FINISH call must reach
        // Z_STREAM_END.
        const int rc = inflate(&z, Z_FINISH);
        inflateEnd(&z);
        if (rc != Z_STREAM_END) {
            state.SkipWithError("zlib inflate failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    if (out != s.raw) state.SkipWithError("wrong output");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.raw.size()));
}

// Runs at static initialisation, before main, registering 12 benchmarks: 3 kinds by 2 sizes by 2
// decoders, named like "zlib_inflate/text/300000".
const int registered = [] {
    for (const char* kind : {"random", "text", "repetitive"}) {
        for (size_t size : {size_t{300000}, size_t{10000000}}) {
            const std::string suffix = std::string("/") + kind + "/" + std::to_string(size);
            benchmark::RegisterBenchmark(("inflate_raw" + suffix).c_str(), BM_InflateRaw, kind, size)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("zlib_inflate" + suffix).c_str(), BM_ZlibInflate, kind, size)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
