// The binaural runtimes on worker threads: the compiled-HRTF renderer's
// whole-frame calls give the samples of its block-by-block calls (also when
// a source update is refused part way), and both runtimes give the same
// samples, frame by frame and in the tail, for every thread count, also
// when the count changes while a programme plays.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "binaural/binaural_defaults.h"
#include "binaural/kyrhrtf_fixtures.h"
#include "binaural/kyrhrtf_renderer.h"
#include "binaural/kyrhrtf_runtime.h"
#include "binaural/rosella_test_support.h"
#include "hrtf/kernel_tables.h"

namespace kyr::binaural {
namespace {

namespace sb = ekyr::sofa_binaural;
namespace kt = kyrhrtf_test;

// Every call of a worker pool wakes all its workers, so that the jobs really
// are spread over threads (a pool left to choose may keep them on the
// calling thread).  Set before any pool starts.
const bool kEveryWorker = setenv("KYR_POOL", "all", 1) == 0;

constexpr size_t kFrame = 1536;
constexpr uint32_t kBlock = 512;

// A renderer configured from the test tables, field and room.
struct Configured {
    Configured(const kt::Tables& t, const kt::Field& f, const kt::Room& r) {
        const auto k = kt::kernel_tables_view<sb::KernelTablesView>(t);
        EXPECT_EQ(renderer.configure_kernels(k), 0);
        EXPECT_EQ(renderer.configure_field(f.coefficients.data(), f.delays.data(), f.bounds.data(), f.band_hz.data(),
                                           f.radius),
                  0);
        const auto a = kt::room_arguments<sb::RoomArguments>(r);
        EXPECT_EQ(renderer.configure_room(a), 0);
    }
    sb::Renderer renderer;
};

// The source updates of block b of a scene that exercises every branch of
// an update: the LFE; objects on circles (a new path set every block);
// object 5 still for a while (the cached set); object 7 moving every other
// block; object 3 switched off and on (the send fading); object 9 updated
// without a ramp now and then (a jump); object 11 at a changing gain and
// object 12 in another profile.
struct Scene {
    std::vector<double> positions = std::vector<double>(3 * 16, 0.0);
    sb::SourceRequest requests[16];

    void at_block(uint32_t b) {
        for (uint32_t slot = 0; slot < 16; ++slot) {
            double* p = positions.data() + 3 * slot;
            const double a = 0.21 * b * (1.0 + 0.07 * slot) + slot;
            p[0] = std::sin(a);
            p[1] = std::cos(a);
            p[2] = 0.3 + 0.3 * std::sin(0.5 * a);
            sb::SourceRequest& r = requests[slot];
            r = {p, 1, 1.0, 1, 0, 1};
        }
        requests[0].lfe = 1;
        if (b < 9) std::copy(kLfePosition, kLfePosition + 3, positions.data() + 3 * 5);
        if (b % 2 == 1) {
            const double a = 0.21 * (b - 1) * (1.0 + 0.07 * 7) + 7;
            positions[3 * 7] = std::sin(a);
            positions[3 * 7 + 1] = std::cos(a);
            positions[3 * 7 + 2] = 0.3 + 0.3 * std::sin(0.5 * a);
        }
        requests[3].active = (b / 4) % 2 == 0 ? 1 : 0;
        requests[9].ramp = b % 5 == 2 ? 0 : 1;
        requests[11].gain = 0.5 + 0.25 * std::sin(0.3 * b);
        requests[12].profile = 2;
    }
};

std::vector<float> noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

TEST(KyrhrtfFrames, WholeFrameCallsGiveTheSamplesOfBlockCalls) {
    const kt::Tables tables = kt::random_tables(3);
    const kt::Field field = kt::mirror_field(3);
    for (const bool room : {true, false}) {
        kt::Room r;
        r.early = r.late = room ? 1 : 0;
        Configured blocks(tables, field, r);
        Configured frames(tables, field, r);
        Configured threads(tables, field, r);
        threads.renderer.set_threads(4);
        Scene scene;
        std::vector<double> by_block(2 * kFrame);
        std::vector<double> by_frame(2 * kFrame);
        std::vector<double> on_threads(2 * kFrame);
        constexpr int kFrames = 8;
        for (int f = 0; f < kFrames; ++f) {
            SCOPED_TRACE(std::string(room ? "room" : "no room") + ", frame " + std::to_string(f));
            // Planar floats for the frame calls, the same samples interleaved
            // as doubles for the block calls.
            const std::vector<float> planar = noise(16 * kFrame, 40 + static_cast<uint32_t>(f));
            std::vector<double> interleaved(16 * kFrame);
            for (size_t t = 0; t < kFrame; ++t) {
                for (size_t c = 0; c < 16; ++c) interleaved[16 * t + c] = planar[c * kFrame + t];
            }
            std::vector<sb::SourceRequest> requests;
            std::vector<std::vector<double>> held;  // the positions the requests point at
            size_t written_by_block = 0;
            for (uint32_t b = 0; b < 3; ++b) {
                scene.at_block(static_cast<uint32_t>(3 * f) + b);
                held.push_back(scene.positions);
                for (uint32_t slot = 0; slot < 16; ++slot) {
                    sb::SourceRequest q = scene.requests[slot];
                    ASSERT_EQ(blocks.renderer.set_source(slot, q.position, q.profile, q.gain, q.active, q.lfe, q.ramp),
                              0);
                    requests.push_back(q);
                }
                const int n = blocks.renderer.process(interleaved.data() + 16 * kBlock * b, kBlock,
                                                      by_block.data() + 2 * written_by_block, 1.0);
                ASSERT_GE(n, 0);
                written_by_block += static_cast<size_t>(n);
            }
            for (size_t i = 0; i < requests.size(); ++i) {
                requests[i].position = held[i / 16].data() + 3 * (i % 16);
            }
            sb::SourceInput input;
            input.planar = planar.data();
            input.plane_stride = kFrame;
            uint32_t written = 0;
            uint32_t failed = 0;
            ASSERT_EQ(
                frames.renderer.process_blocks(input, 3, requests.data(), by_frame.data(), 1.0, &written, &failed), 0);
            ASSERT_EQ(written, written_by_block);
            uint32_t written_on_threads = 0;
            ASSERT_EQ(threads.renderer.process_blocks(input, 3, requests.data(), on_threads.data(), 1.0,
                                                      &written_on_threads, &failed),
                      0);
            ASSERT_EQ(written_on_threads, written_by_block);
            for (size_t i = 0; i < 2 * written; ++i) {
                ASSERT_EQ(by_frame[i], by_block[i]) << i;
                ASSERT_EQ(on_threads[i], by_block[i]) << i;
            }
        }
        // The tail: three blocks at once, as three finish calls would.
        std::vector<double> tail_blocks(2 * kFrame);
        for (uint32_t b = 0; b < 3; ++b) {
            ASSERT_EQ(blocks.renderer.finish(kBlock, tail_blocks.data() + 2 * kBlock * b, kBlock), 512);
        }
        std::vector<double> tail_frame(2 * kFrame);
        ASSERT_EQ(frames.renderer.finish_frames(kFrame, tail_frame.data()), 1536);
        EXPECT_EQ(tail_frame, tail_blocks);
        ASSERT_EQ(threads.renderer.finish_frames(kFrame, tail_frame.data()), 1536);
        EXPECT_EQ(tail_frame, tail_blocks);
    }
}

TEST(KyrhrtfFrames, RefusedUpdateEndsTheCallInItsBlock) {
    const kt::Tables tables = kt::random_tables(5);
    const kt::Field field = kt::mirror_field(5);
    Configured blocks(tables, field, kt::Room{});
    Configured frames(tables, field, kt::Room{});
    Scene scene;
    const std::vector<float> planar = noise(16 * kFrame, 7);
    std::vector<double> interleaved(16 * kFrame);
    for (size_t t = 0; t < kFrame; ++t) {
        for (size_t c = 0; c < 16; ++c) interleaved[16 * t + c] = planar[c * kFrame + t];
    }
    // Block 0 in full; of block 1 the updates before slot 4, whose profile
    // the renderer refuses.
    std::vector<std::vector<double>> held;
    std::vector<sb::SourceRequest> requests;
    for (uint32_t b = 0; b < 3; ++b) {
        scene.at_block(b);
        held.push_back(scene.positions);
        for (uint32_t slot = 0; slot < 16; ++slot) requests.push_back(scene.requests[slot]);
    }
    for (size_t i = 0; i < requests.size(); ++i) requests[i].position = held[i / 16].data() + 3 * (i % 16);
    requests[16 + 4].profile = 3;

    std::vector<double> expected(2 * kFrame);
    for (uint32_t slot = 0; slot < 16; ++slot) {
        const sb::SourceRequest& q = requests[slot];
        ASSERT_EQ(blocks.renderer.set_source(slot, q.position, q.profile, q.gain, q.active, q.lfe, q.ramp), 0);
    }
    const int n = blocks.renderer.process(interleaved.data(), kBlock, expected.data(), 1.0);
    ASSERT_GE(n, 0);
    for (uint32_t slot = 0; slot < 4; ++slot) {
        const sb::SourceRequest& q = requests[16 + slot];
        ASSERT_EQ(blocks.renderer.set_source(slot, q.position, q.profile, q.gain, q.active, q.lfe, q.ramp), 0);
    }

    sb::SourceInput input;
    input.planar = planar.data();
    input.plane_stride = kFrame;
    std::vector<double> got(2 * kFrame);
    uint32_t written = 0;
    uint32_t failed = 0;
    EXPECT_EQ(frames.renderer.process_blocks(input, 3, requests.data(), got.data(), 1.0, &written, &failed), -1);
    EXPECT_STREQ(frames.renderer.last_error(), "invalid sofa binaural source update");
    EXPECT_EQ(failed, 20u);
    ASSERT_EQ(written, static_cast<uint32_t>(n));
    EXPECT_EQ(std::vector<double>(got.begin(), got.begin() + 2 * n),
              std::vector<double>(expected.begin(), expected.begin() + 2 * n));
    // Both renderers hold the same state: the next block sounds the same.
    for (Configured* c : {&blocks, &frames}) {
        for (uint32_t slot = 4; slot < 16; ++slot) {
            const sb::SourceRequest& q = requests[16 + slot];
            ASSERT_EQ(c->renderer.set_source(slot, q.position, 1, q.gain, q.active, q.lfe, q.ramp), 0);
        }
    }
    std::vector<double> next_blocks(2 * kBlock);
    std::vector<double> next_frames(2 * kBlock);
    const int m = blocks.renderer.process(interleaved.data() + 16 * kBlock, kBlock, next_blocks.data(), 1.0);
    ASSERT_GT(m, 0);  // past the latency
    ASSERT_EQ(frames.renderer.process(interleaved.data() + 16 * kBlock, kBlock, next_frames.data(), 1.0), m);
    EXPECT_EQ(next_frames, next_blocks);
}

// The compiled cache of the runtime tests: the mirror field as the loader
// would give it.
hrtf::Field runtime_field() {
    const kt::Field f = kt::mirror_field(11);
    hrtf::Field out;
    out.coefficients = f.coefficients;
    out.delay_coefficients = f.delays;
    out.delay_bounds = f.bounds;
    out.band_center_frequencies_hz = f.band_hz;
    out.measurement_radius_m = f.radius;
    return out;
}

// Frame f's update: every object on a circle of its own, ramped over the
// frame; object 4 jumps without a ramp every fifth frame.
oamd::OamdUpdate moving_update(int f) {
    oamd::OamdUpdate u;
    for (int k = 1; k <= 15; ++k) {
        const double a = 0.17 * f * (1.0 + 0.05 * k) + k;
        u.positions[k][0] = static_cast<int16_t>(std::lround(16383.5 * (1.0 + std::sin(a))));
        u.positions[k][1] = static_cast<int16_t>(std::lround(16383.5 * (1.0 + std::cos(a))));
        u.positions[k][2] = static_cast<int16_t>(std::lround(16383.5 * (1.0 + std::sin(0.5 * a))));
    }
    u.ramp_duration = f % 5 == 4 ? 0 : 1536;
    return u;
}

// Frames with updates, the output taken after each, then the tail; the
// thread counts are set in turn as the frames go (one count: set once).
// With frames rendered in batches, the output of all the programme's
// frames (flushed at the end) in place of each frame's.
std::vector<std::vector<double>> render_compiled(uint32_t room, const std::vector<unsigned>& counts, int frames,
                                                 uint32_t batch = 1) {
    KyrhrtfRuntime rt;
    rt.set_threads(counts.front());
    EXPECT_TRUE(rt.set_frames_per_call(batch));
    const Status opened = rt.open(runtime_field(), hrtf::builtin_kernels(), Profile::mid, room_constants(room));
    EXPECT_TRUE(opened.ok()) << opened.message;
    std::vector<std::vector<double>> taken;
    for (int f = 0; f < frames; ++f) {
        if (counts.size() > 1) rt.set_threads(counts[static_cast<size_t>(f) % counts.size()]);
        const std::vector<float> pcm = noise(16 * kFrame, 100 + static_cast<uint32_t>(f));
        const oamd::OamdUpdate u = moving_update(f);
        const Status s = rt.submit_frame(pcm.data(), &u, f, 0, 1473);
        EXPECT_TRUE(s.ok()) << s.message;
        taken.push_back(rt.output);
        rt.output.clear();
    }
    if (batch > 1) {
        EXPECT_TRUE(rt.flush().ok());
        std::vector<double> all;
        for (const std::vector<double>& t : taken) all.insert(all.end(), t.begin(), t.end());
        all.insert(all.end(), rt.output.begin(), rt.output.end());
        rt.output.clear();
        taken.assign(1, all);
    }
    std::vector<double> tail;
    const Status s = rt.finish(rt.finish_capacity(0.2), &tail);
    EXPECT_TRUE(s.ok()) << s.message;
    taken.push_back(tail);
    return taken;
}

// Everything a runtime gave, frame outputs and tail, one after another.
std::vector<double> joined(const std::vector<std::vector<double>>& parts) {
    std::vector<double> all;
    for (const std::vector<double>& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(BinauralThreads, CompiledRuntimeSoundsTheSameOnEveryThreadCount) {
    for (const uint32_t room : {1u, 0u}) {
        SCOPED_TRACE(room != 0 ? "room on" : "room off");
        const std::vector<std::vector<double>> one = render_compiled(room, {1}, 12);
        ASSERT_EQ(one.size(), 13u);
        ASSERT_FALSE(one.back().empty());
        for (const unsigned n : {2u, 3u, 4u, 8u}) {
            EXPECT_EQ(render_compiled(room, {n}, 12), one) << n << " threads";
        }
        EXPECT_EQ(render_compiled(room, {4, 1, 2, 8}, 12), one) << "changing counts";
        // Frames in batches (the last one short): the same samples, also
        // when the frames still waiting come with the tail.
        for (const uint32_t batch : {4u, 3u}) {
            const std::vector<std::vector<double>> batched = render_compiled(room, {4}, 13, batch);
            const std::vector<std::vector<double>> single = render_compiled(room, {1}, 13);
            EXPECT_EQ(joined(batched), joined(single)) << "batches of " << batch;
        }
        KyrhrtfRuntime rt;
        EXPECT_FALSE(rt.set_frames_per_call(0));
        EXPECT_FALSE(rt.set_frames_per_call(KyrhrtfRuntime::kMaxFramesPerCall + 1));
    }
}

TEST(BinauralThreads, BatchedFramesWaitingAtFinishComeAheadOfTheTail) {
    const std::vector<float> pcm = noise(16 * kFrame, 300);
    std::vector<double> flushed;
    std::vector<double> unflushed;
    for (const bool flush : {true, false}) {
        KyrhrtfRuntime rt;
        ASSERT_TRUE(rt.set_frames_per_call(4));
        ASSERT_TRUE(rt.open(runtime_field(), hrtf::builtin_kernels(), Profile::mid, room_constants(1)).ok());
        for (int f = 0; f < 6; ++f) {
            const oamd::OamdUpdate u = moving_update(f);
            ASSERT_TRUE(rt.submit_frame(pcm.data(), &u, f, 0, 1473).ok());
        }
        // Four frames rendered (the first drops the latency), two waiting.
        EXPECT_EQ(rt.output.size(), 2 * (4 * kFrame - 961));
        std::vector<double> all = rt.output;
        rt.output.clear();
        if (flush) {
            ASSERT_TRUE(rt.flush().ok());
            EXPECT_EQ(rt.output.size(), 2 * 2 * kFrame);
            all.insert(all.end(), rt.output.begin(), rt.output.end());
            rt.output.clear();
        }
        std::vector<double> tail;
        ASSERT_TRUE(rt.finish(rt.finish_capacity(0.1), &tail).ok());
        all.insert(all.end(), tail.begin(), tail.end());
        (flush ? flushed : unflushed) = all;
    }
    EXPECT_EQ(unflushed, flushed);
}

// The personalized runtime in chunks of eight frames (192 slots, which the
// synthesis splits into parts when threads take part), so that a programme
// of twenty frames takes two chunks and a partial one in the tail.
std::vector<double> render_personalized(const hrtf::RosellaModel& model, uint32_t bank, unsigned threads,
                                        uint64_t* evaluations) {
    hrtf::RosellaRuntime rt;
    rt.set_threads(threads);
    hrtf::RosellaRenderOptions options;
    options.filterbank = bank;
    options.chunk_frames = 8;
    options.room_impulse_slots = 512;
    const Status opened = rt.open(model, options);
    EXPECT_TRUE(opened.ok()) << opened.message;
    std::vector<double> out;
    for (int f = 0; f < 20; ++f) {
        const std::vector<float> pcm = noise(16 * kFrame, 200 + static_cast<uint32_t>(f));
        const oamd::OamdUpdate u = moving_update(f);
        const Status s = rt.submit_frame(pcm.data(), &u, f, 0, 1473);
        EXPECT_TRUE(s.ok()) << s.message;
        std::vector<double> taken;
        rt.take_output(&taken);
        out.insert(out.end(), taken.begin(), taken.end());
    }
    std::vector<double> tail;
    const Status s = rt.finish(rt.finish_capacity(0.1), &tail);
    EXPECT_TRUE(s.ok()) << s.message;
    out.insert(out.end(), tail.begin(), tail.end());
    *evaluations = rt.source_evaluations();
    return out;
}

TEST(BinauralThreads, PersonalizedRuntimeSoundsTheSameOnEveryThreadCount) {
    const hrtf::RosellaModel model = hrtf::rosella_test::ModelFiles::load("demo");
    for (const uint32_t bank : {1u, 2u}) {
        SCOPED_TRACE("bank " + std::to_string(bank));
        uint64_t evaluations = 0;
        const std::vector<double> one = render_personalized(model, bank, 1, &evaluations);
        ASSERT_GT(one.size(), 2 * 20 * kFrame);
        for (const unsigned n : {2u, 4u, 8u}) {
            uint64_t counted = 0;
            EXPECT_EQ(render_personalized(model, bank, n, &counted), one) << n << " threads";
            EXPECT_EQ(counted, evaluations) << n << " threads";
        }
    }
}

}  // namespace
}  // namespace kyr::binaural
