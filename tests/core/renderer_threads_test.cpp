// The object renderer's worker pool: thread counts and output that does not
// depend on the number of participants.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "renderer_test_support.h"

namespace {

// Every call of every pool wakes all its workers, so that the jobs of the
// short sequences below really are spread over threads (a pool left to
// choose would run them on the calling thread until it has measured more
// calls).  Set before any pool is made.
const bool kEveryWorker = setenv("KYR_POOL", "all", 1) == 0;

using kyr::test::Frame;
using kyr::test::kN;
using kyr::test::make_renderer;

// A sequence that visits every frame mode: decoded frames with 15 objects of
// varied shape, a held frame, a muted frame, a 5-channel frame and back.
std::vector<Frame> make_sequence() {
    std::vector<Frame> frames(9);
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> coef(-1.0, 1.0);
    const uint8_t bands[8] = {1, 3, 5, 7, 9, 12, 15, 23};
    for (size_t i = 0; i < frames.size(); ++i) {
        Frame& f = frames[i];
        const bool five = i == 5;
        f.in.core_channel_count = five ? 5 : 7;
        f.in.joc_channel_count = f.in.core_channel_count;
        f.in.surround_flag = i % 3 == 0 ? 1 : 0;
        f.in.clipgain = 0.5 + 0.25 * static_cast<double>(i % 4);
        f.in.output_scale = 0.75f;
        kyr::test::fill_noise(f.core.data(), 7 * kN, static_cast<uint32_t>(100 + i), 0.3f);
        kyr::test::fill_noise(f.lfe.data(), kN, static_cast<uint32_t>(200 + i), 0.3f);
        f.in.object_mask = i == 2 ? 0x5a5a : 0x7fff;
        for (int o = 0; o < 15; ++o) {
            f.num_bands[o] = bands[(o + i) % 8];
            f.n_dpoints[o] = static_cast<uint8_t>(1 + (o + i) % 2);
            f.slope_idx[o] = static_cast<uint8_t>(o % 3 == 0 ? 1 : 0);
            f.offset_ts[2 * o] = static_cast<uint8_t>(o % 7);
            f.offset_ts[2 * o + 1] = static_cast<uint8_t>(8 + o % 11);
        }
        for (double& m : f.matrices) m = coef(rng);
        f.fresh(static_cast<uint32_t>(i + 1));
    }
    frames[0].no_joc();  // PASS
    frames[4].no_joc();  // HOLD
    // Frame 5: a 5-channel core under a payload of 5 after 7 channels: MUTE.
    frames[6].in.seq_count = 0;     // MUTE (unlocked after the hold)
    frames[7].in.seq_count = 40;    // DECODE again
    frames[8].in.seq_count = 41;    // and locked
    frames[3].in.frame_status = 5;  // HOLD
    return frames;
}

std::vector<float> render_sequence(unsigned threads, unsigned switch_to = 0) {
    auto r = make_renderer();
    EXPECT_EQ(ekyr_renderer_set_threads(r.get(), threads), 0);
    std::vector<Frame> frames = make_sequence();
    std::vector<float> all;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (switch_to != 0 && i == 4) {
            EXPECT_EQ(ekyr_renderer_set_threads(r.get(), switch_to), 0);
        }
        EXPECT_EQ(frames[i].render(r.get()), 0) << ekyr_renderer_last_error(r.get());
        all.insert(all.end(), frames[i].out.begin(), frames[i].out.end());
    }
    return all;
}

TEST(RendererThreads, OutputIsIdenticalForAnyThreadCount) {
    ASSERT_TRUE(kEveryWorker);
    const std::vector<float> single = render_sequence(1);
    double energy = 0.0;
    for (float v : single) energy += static_cast<double>(v) * v;
    ASSERT_GT(energy, 1.0);
    for (unsigned threads : {2u, 4u, 15u}) {
        const std::vector<float> other = render_sequence(threads);
        EXPECT_EQ(std::memcmp(single.data(), other.data(), single.size() * sizeof(float)), 0) << threads;
    }
    // Replacing the pool mid-stream changes nothing either.
    const std::vector<float> switched = render_sequence(4, 2);
    EXPECT_EQ(std::memcmp(single.data(), switched.data(), single.size() * sizeof(float)), 0);
}

TEST(RendererThreads, ThreadCounts) {
    auto r = make_renderer();
    EXPECT_EQ(ekyr_renderer_thread_count(r.get()), 1);
    const unsigned wanted[] = {0, 1, 4, 40, 15, 2, 1};
    const int expected[] = {1, 1, 4, 15, 15, 2, 1};
    for (size_t i = 0; i < sizeof wanted / sizeof wanted[0]; ++i) {
        EXPECT_EQ(ekyr_renderer_set_threads(r.get(), wanted[i]), 0);
        EXPECT_EQ(ekyr_renderer_thread_count(r.get()), expected[i]) << wanted[i];
    }
    EXPECT_EQ(ekyr_renderer_set_threads(r.get(), 3), 0);
    EXPECT_EQ(ekyr_renderer_reset(r.get()), 0);
    EXPECT_EQ(ekyr_renderer_thread_count(r.get()), 3);  // reset keeps the pool
    EXPECT_STREQ(ekyr_renderer_last_error(r.get()), "");
    // Destruction with workers joins them (the renderer goes out of scope).
}

std::vector<float> process_sequence(unsigned threads) {
    auto r = make_renderer();
    EXPECT_EQ(ekyr_renderer_set_threads(r.get(), threads), 0);
    std::vector<Frame> frames = make_sequence();
    const unsigned masks[] = {0x7fff, 0x0001, 0x0000, 0x4000, 0x7fff, 0x1234, 0x7fff, 0x0002, 0x7ffe};
    std::vector<float> all;
    for (size_t i = 0; i < frames.size(); ++i) {
        Frame& f = frames[i];
        EXPECT_EQ(ekyr_renderer_process(r.get(), f.core.data(), i == 3 ? nullptr : f.lfe.data(),
                                        f.in.core_channel_count, static_cast<int>(i % 2), masks[i], f.in.clipgain,
                                        0.0625f, 0.5f, f.num_bands.data(), f.n_dpoints.data(), f.slope_idx.data(),
                                        f.offset_ts.data(), f.matrices.data(), f.out.data()),
                  0);
        all.insert(all.end(), f.out.begin(), f.out.end());
    }
    return all;
}

TEST(RendererThreads, FlatVariantIsIdenticalForAnyThreadCount) {
    const std::vector<float> single = process_sequence(1);
    for (unsigned threads : {2u, 4u, 15u}) {
        const std::vector<float> other = process_sequence(threads);
        EXPECT_EQ(std::memcmp(single.data(), other.data(), single.size() * sizeof(float)), 0) << threads;
    }
    // Planes of objects outside the mask stay zero.
    const float* frame2 = single.data() + 2 * 16 * kN;
    for (int n = kN; n < 16 * kN; ++n) ASSERT_EQ(frame2[n], 0.0f);
}

}  // namespace
