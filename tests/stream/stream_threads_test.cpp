// Distinct streams on several threads at once give each thread the output a
// single stream gives alone, and each thread sees only its own error detail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kyr_core.h"
#include "stream/stream_fixture.h"
#include "stream/stream_hrtf_files.h"
#include "tools/joc_syncframe.h"

namespace kyr::stream_test {
namespace {

std::vector<float> render(const std::vector<float>& pcm, size_t frames, const char* layout) {
    kyr_stream_config c = config(KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_SPEAKER);
    c.speaker_layout_name = layout;
    kyr_stream* s = nullptr;
    if (kyr_stream_create(&c, &s) != KYR_OK) return {};
    std::vector<float> out;
    for (size_t t = 0; t < frames; t += 1000) {
        const size_t n = std::min<size_t>(1000, frames - t);
        if (push_pcm(s, pcm.data() + 6 * t, n, 6) != KYR_OK) break;
        const std::vector<float> part = pull_all(s, 12, 512);
        out.insert(out.end(), part.begin(), part.end());
    }
    if (kyr_stream_flush(s) == KYR_OK) {
        const std::vector<float> part = pull_all(s, 12, 512);
        out.insert(out.end(), part.begin(), part.end());
    }
    kyr_stream_destroy(s);
    return out;
}

TEST(StreamThreads, DistinctStreamsRunSideBySide) {
    const size_t frames = 3 * kFrame + 500;
    const std::vector<float> pcm = noise(6 * frames, 31);
    const std::vector<float> reference = render(pcm, frames, "7.1.4");
    ASSERT_EQ(reference.size(), 4 * kFrame * 12);

    constexpr int kThreads = 4;
    std::vector<std::vector<float>> results(kThreads);
    std::vector<std::string> details(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            results[static_cast<size_t>(i)] = render(pcm, frames, "7.1.4");
            // A failure on this thread is this thread's detail alone.
            kyr_stream_config c = config(KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_SPEAKER);
            c.speaker_layout_name = i % 2 == 0 ? "odd" : "even";
            kyr_stream* s = nullptr;
            if (kyr_stream_create(&c, &s) == KYR_OK) kyr_stream_destroy(s);
            details[static_cast<size_t>(i)] = kyr_last_error_detail();
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[static_cast<size_t>(i)], reference) << "thread " << i;
        EXPECT_EQ(details[static_cast<size_t>(i)],
                  std::string("render: unknown speaker layout: ") + (i % 2 == 0 ? "odd" : "even"));
    }
}

// E-AC-3 streams whose object renderers run worker threads of their own,
// several at once.  Every call of their pools wakes all the workers, so that
// the jobs of these few frames really are spread over threads (a pool left
// to choose runs them on the calling thread until it has measured enough
// calls); set before any pool is made.
const bool kEveryWorker = setenv("KYR_POOL", "all", 1) == 0;

std::vector<float> render_eac3(const std::vector<uint8_t>& bytes, const std::vector<float>& pcm, size_t frames,
                               int32_t threads) {
    kyr_stream_config c = config(KYR_STREAM_INPUT_EAC3, KYR_STREAM_OUTPUT_OBJECTS16);
    c.native_threads = threads;
    kyr_stream* s = nullptr;
    if (kyr_stream_create(&c, &s) != KYR_OK) return {};
    kyr_stream_input in = input(KYR_STREAM_PUSH_EAC3);
    in.bytes = bytes.data();
    in.byte_count = static_cast<uint32_t>(bytes.size());
    std::vector<float> out;
    if (kyr_stream_push(s, &in, nullptr, nullptr) == KYR_OK) {
        in = input(KYR_STREAM_PUSH_CORE_PCM);
        in.samples = pcm.data();
        in.frames = static_cast<uint32_t>(frames * kFrame);
        in.channels = 6;
        if (kyr_stream_push(s, &in, nullptr, nullptr) == KYR_OK && kyr_stream_flush(s) == KYR_OK) {
            out = pull_all(s, 16);
        }
    }
    kyr_stream_destroy(s);
    return out;
}

TEST(StreamThreads, Eac3StreamsWithRendererWorkers) {
    ASSERT_TRUE(kEveryWorker);
    const size_t frames = 4;
    test::JocFrameSpec spec;
    spec.objects = 7;
    const std::vector<uint8_t> frame = test::make_joc_syncframe(spec);
    std::vector<uint8_t> bytes;
    for (size_t f = 0; f < frames; ++f) bytes.insert(bytes.end(), frame.begin(), frame.end());
    const std::vector<float> pcm = noise(6 * frames * kFrame, 32);
    const std::vector<float> reference = render_eac3(bytes, pcm, frames, 0);
    ASSERT_EQ(reference.size(), frames * kFrameFloats);

    constexpr int kThreads = 3;
    std::vector<std::vector<float>> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = render_eac3(bytes, pcm, frames, i + 2); });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[static_cast<size_t>(i)], reference) << "thread " << i;
}

// Binaural streams of both runtimes at once: the process-wide tables they
// share (built-in kernel tables, transforms) are built once, safely.
std::vector<float> render_binaural(const Objects16Programme& p, bool personalized) {
    kyr_stream_config c = config(KYR_STREAM_INPUT_OBJECTS16, KYR_STREAM_OUTPUT_BINAURAL);
    c.binaural_tail_seconds = 0.05;
    if (personalized) {
        c.personalized_headphone_path = hrtf_files().model.c_str();
    } else {
        c.hrtf_path = hrtf_files().cache.c_str();
    }
    kyr_stream* s = nullptr;
    if (kyr_stream_create(&c, &s) != KYR_OK) return {};
    std::vector<float> out;
    const std::vector<float> blocks = objects16_blocks(p, 0, p.samples);
    if (push_objects16(s, blocks.data(), p.samples) == KYR_OK && kyr_stream_flush(s) == KYR_OK) {
        out = pull_all(s, 2);
    }
    kyr_stream_destroy(s);
    return out;
}

TEST(StreamThreads, BinauralStreamsOfBothRuntimes) {
    const Objects16Programme p = objects16_programme(3 * kFrame, 33);
    (void)hrtf_files();  // written before the threads start
    constexpr int kThreads = 4;
    std::vector<std::vector<float>> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = render_binaural(p, i % 2 == 1); });
    }
    for (std::thread& t : threads) t.join();
    const std::vector<float> compiled = render_binaural(p, false);
    const std::vector<float> personalized = render_binaural(p, true);
    ASSERT_FALSE(compiled.empty());
    ASSERT_FALSE(personalized.empty());
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[static_cast<size_t>(i)], i % 2 == 1 ? personalized : compiled) << "thread " << i;
    }
}

}  // namespace
}  // namespace kyr::stream_test
