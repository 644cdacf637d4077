// Distinct streams on several threads at once give each thread the output a
// single stream gives alone, and each thread sees only its own error detail.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kyr_core.h"
#include "stream/stream_fixture.h"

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

}  // namespace
}  // namespace kyr::stream_test
