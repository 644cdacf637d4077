/*
 * Exercises the exported renderer through two fixtures: a `Handle` over the C calls
 * (`ekyr_kyrhrtf_process`, `_finish`, `_reset`) and a `Direct` wrapper that configures an
 * `sb::Renderer` itself and can read each source's state. The first group checks signals:
 * crossfade weights per 64-sample slot, interaural delay, exact gain scaling, output that does not
 * depend on call size, reset, late reverb and mirror symmetry. The second group checks source
 * state: path counts, ramps and their interruption, skipped identical crossfades, rendering order,
 * blended coefficients and ring size. Input is 16 interleaved channels, and every output drops its
 * first 961 rendered samples.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "binaural/kyrhrtf_renderer.h"
#include "ekyr_binaural.h"
#include "kyrhrtf_fixtures.h"

namespace {

using namespace kyrhrtf_test;
namespace sb = ekyr::sofa_binaural;

// The renderer drops the first 961 rendered samples, so output frame r - 961 holds rendered sample
// r.
constexpr size_t kLatency = 961;

// frames x 16 interleaved samples: white noise on the listed channels.
std::vector<double> noise(size_t frames, std::initializer_list<int> channels, uint32_t seed) {
    // Interleaved: sample t of channel c sits at t * 16 + c. The runtime test's frames instead
    // keep each channel's samples together.
    std::vector<double> in(frames * 16, 0.0);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (size_t t = 0; t < frames; ++t) {
        for (int c : channels) in[t * 16 + c] = u(rng);
    }
    return in;
}

// Output sample of `ear` for rendered sample r (the first 961 are dropped).
double at(const std::vector<double>& out, size_t r, int ear) {
    // r must be at least 961; smaller indices would wrap round in the unsigned subtraction.
    return out[2 * (r - kLatency) + ear];
}

Room quiet_room() {
    // Early and late reflections off, so only the direct path sounds.
    Room r;
    r.early = 0;
    r.late = 0;
    return r;
}

TEST(KyrhrtfSignal, CrossfadeWeightsEighthBySlot) {
    Handle h(probe_tables(), flat_field(), quiet_room());
    // A constant 1 on channel 3 over five 512-frame calls.
    std::vector<double> in(512 * 5 * 16, 0.0);
    for (size_t t = 0; t < 512 * 5; ++t) in[t * 16 + 3] = 1.0;
    // Slot 3 starts at full gain with no ramp, so there is no crossfade before the change.
    h.set(3, 0, 1, 0, /*profile=*/0, /*gain=*/1.0, /*ramp=*/0);
    // The first 1024 frames go in as two calls of 512.
    std::vector<double> out = h.run({in.begin(), in.begin() + 1024 * 16}, 1024, 512);
    h.set(3, 0, 1, 0, 0, 0.5, 1);  // rendered 1024 samples: slot 16 starts the crossfade
    const std::vector<double> more = h.run({in.begin() + 1024 * 16, in.end()}, 512 * 3, 512);
    out.insert(out.end(), more.begin(), more.end());

    // Reference level before the change: rendered sample 1000 lies in slot 15.
    const double v = at(out, 1000, 0);
    ASSERT_GT(std::abs(v), 0.1);
    for (size_t slot = 16; slot < 40; ++slot) {
        // The gain moves from 1 to 0.5 over 8 slots, so the wanted level is v * (1 - tau / 2).
        // Slot 16 gives tau 1/8 and 0.9375 v, slot 19 gives 0.75 v, and slot 23 onwards gives 0.5
        // v.
        const double tau = std::min(1.0, (static_cast<double>(slot) - 15.0) / 8.0);
        const double want = v * ((1.0 - tau) + 0.5 * tau);
        // Offsets 0, 21, 42 and 63 are checked, so each slot's last sample is included.
        for (size_t r = slot * 64; r < slot * 64 + 64; r += 21) {
            EXPECT_NEAR(at(out, r, 0), want, 1e-14) << "slot " << slot;
            EXPECT_NEAR(at(out, r, 1), want, 1e-14) << "slot " << slot;
        }
    }
}

TEST(KyrhrtfSignal, LateralSourceReachesTheFarEarLater) {
    // Ear delays 64 +- 64 x samples: a source at x = +1 reaches the right
    // ear at once and the left ear two slots later.
    Field f = flat_field();
    // Term 0 and the acn(1, -1) term, with +k for the left ear and -k for the right, are scaled so
    // the delays come out at 64 +- 64x samples. At x = +1 that is 0 for the right ear and 128 for
    // the left.
    const double k = 64.0 / std::sqrt(3.0 / (4.0 * std::numbers::pi));
    f.delays[0] = f.delays[1] = 64.0 * kSqrt4Pi;
    f.delays[acn(1, -1) * 2 + 0] = k;
    f.delays[acn(1, -1) * 2 + 1] = -k;
    for (double x : {1.0, -1.0}) {
        Handle h(probe_tables(), f, quiet_room());
        h.set(5, x, 0, 0, 0, 1.0, 0);
        std::vector<double> in(512 * 6 * 16, 0.0);
        // The step starts at rendered sample 1280, the first sample of slot 20.
        for (size_t t = 20 * 64; t < 512 * 6; ++t) in[t * 16 + 5] = 1.0;  // a step at slot 20
        const std::vector<double> out = h.run(in, 512 * 6, 512);
        // Ear index 1 is the right ear, the near one when x > 0.
        const int near = x > 0 ? 1 : 0;
        const int far = 1 - near;
        // The near ear is silent through sample 1279 and sounds at 1280. The far ear stays silent
        // through 1407 and sounds at 1408, 128 samples later.
        EXPECT_EQ(at(out, 19 * 64 + 63, near), 0.0);
        EXPECT_GT(std::abs(at(out, 20 * 64, near)), 0.1);
        EXPECT_EQ(at(out, 21 * 64 + 63, far), 0.0);
        EXPECT_GT(std::abs(at(out, 22 * 64, far)), 0.1);
        // With a flat field the two ears differ only in delay, so they agree once both carry the
        // step.
        EXPECT_NEAR(at(out, 22 * 64, far), at(out, 22 * 64, near), 1e-12);
    }
}

// Slots 1, 8 moving, the LFE on slot 0, noise on all three.
std::vector<double> moving_scene(Handle& h, const std::vector<double>& in, size_t frames, uint32_t block,
                                 double gain = 1.0) {
    std::vector<double> out;
    std::vector<double> buf(2 * block);
    // Updates fall only on multiples of 512 frames. Calls of 256 or 64 therefore apply them at the
    // same rendered samples as calls of 512.
    for (size_t f = 0; f < frames; f += block) {
        if (f % 512 == 0) {
            // The angle grows by 0.3 rad every 512 frames.
            const double a = 0.3 * static_cast<double>(f / 512);
            h.set(0, 0, 1, 0, 1, 1.0, 1, /*lfe=*/1);
            h.set(1, std::cos(a), std::sin(a), 0.2, 1, 1.0, 1);
            h.set(8, -0.7 * std::sin(a), 0.4, 0.5 * std::cos(a), 2, 0.8, 1);
        }
        // `n` is the number of frames written, which can be fewer than `block` while latency is
        // still being dropped. A negative `n` adds nothing to the output.
        const int n = ekyr_kyrhrtf_process(h.get(), in.data() + f * 16, block, buf.data(), gain);
        EXPECT_GE(n, 0);
        out.insert(out.end(), buf.begin(), buf.begin() + 2 * std::max(n, 0));
    }
    return out;
}

TEST(KyrhrtfSignal, GainIsLinearAndFinishIgnoresIt) {
    const Tables t = random_tables(7);
    const Field f = mirror_field(3);
    const std::vector<double> in = noise(512 * 6, {0, 1, 8}, 11);
    Handle one(t, f, Room{});
    Handle half(t, f, Room{});
    const std::vector<double> a = moving_scene(one, in, 512 * 6, 512, 1.0);
    const std::vector<double> b = moving_scene(half, in, 512 * 6, 512, 0.5);
    ASSERT_EQ(a.size(), b.size());
    double peak = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        // Exact equality, not near: every sample must be exactly half. Scaling by 0.5 is exact in
        // binary floating point.
        ASSERT_EQ(b[i], 0.5 * a[i]) << i;
        peak = std::max(peak, std::abs(a[i]));
    }
    EXPECT_GT(peak, 0.0);
    std::vector<double> ta(1024), tb(1024);
    // Three tail calls of 512 frames each, on both handles.
    for (int call = 0; call < 3; ++call) {
        ASSERT_EQ(ekyr_kyrhrtf_finish(one.get(), 512, ta.data(), 512), 512);
        ASSERT_EQ(ekyr_kyrhrtf_finish(half.get(), 512, tb.data(), 512), 512);
        // The tails match although the two streams were rendered at different gains, so finish
        // does not carry the process gain.
        EXPECT_EQ(ta, tb);
    }
}

TEST(KyrhrtfSignal, CallSizeDoesNotChangeTheOutput) {
    const Tables t = random_tables(2);
    const Field f = mirror_field(4);
    const std::vector<double> in = noise(512 * 8, {0, 1, 8}, 5);
    Handle big(t, f, Room{});
    Handle small(t, f, Room{});
    Handle tiny(t, f, Room{});
    // Blocks of 512, 256 and 64 frames must give bit-identical output.
    const std::vector<double> a = moving_scene(big, in, 512 * 8, 512);
    const std::vector<double> b = moving_scene(small, in, 512 * 8, 256);
    const std::vector<double> c = moving_scene(tiny, in, 512 * 8, 64);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(a.size(), c.size());
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i], b[i]) << i;
        ASSERT_EQ(a[i], c[i]) << i;
    }
}

TEST(KyrhrtfSignal, ResetStartsTheSameStreamAgain) {
    const Tables t = random_tables(3);
    const Field f = mirror_field(5);
    const std::vector<double> in = noise(512 * 5, {0, 1, 8}, 9);
    Handle h(t, f, Room{});
    const std::vector<double> first = moving_scene(h, in, 512 * 5, 512);
    ASSERT_EQ(ekyr_kyrhrtf_reset(h.get()), 0);
    const std::vector<double> second = moving_scene(h, in, 512 * 5, 512);
    // `moving_scene` sets every source again, so the second run repeats the first exactly.
    EXPECT_EQ(first, second);

    // After a reset every source is silent until it is set again.
    ASSERT_EQ(ekyr_kyrhrtf_reset(h.get()), 0);
    const std::vector<double> silent = h.run(in, 512 * 5, 512);
    // 2 * (2560 - 961) = 3198 doubles: after a reset the latency is dropped again.
    ASSERT_EQ(silent.size(), 2u * (512 * 5 - kLatency));
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](double v) { return v == 0.0; }));
}

TEST(KyrhrtfSignal, LateReverbAddsOnlyADecayingTail) {
    const Tables t = random_tables(4);
    const Field f = mirror_field(6);
    const std::vector<double> in = noise(512 * 4, {0}, 3);
    // The LFE sends nothing to the reverberator: late on or off, same output.
    Room on = Room{};
    // Early reflections off in both rooms, so the only difference is the late reverb.
    on.early = 0;
    Room off = on;
    off.late = 0;
    Handle with_late(t, f, on);
    Handle without(t, f, off);
    // The last argument marks slot 0 as the LFE.
    with_late.set(0, 0, 1, 0, 1, 1.0, 0, 1);
    without.set(0, 0, 1, 0, 1, 1.0, 0, 1);
    // Exact equality: the LFE reaches the output the same way with late reverb on or off.
    EXPECT_EQ(with_late.run(in, 512 * 4, 512), without.run(in, 512 * 4, 512));

    // An ordinary source feeds it: after the input stops the filterbank path
    // falls silent, the reverberator keeps ringing through silent calls.
    const std::vector<double> src = noise(512 * 4, {2}, 4);
    for (Handle* h : {&with_late, &without}) {
        // Both handles restart, and slot 2, an ordinary source, is fed for four calls.
        ASSERT_EQ(ekyr_kyrhrtf_reset(h->get()), 0);
        h->set(2, 0.5, 0.5, 0, 1, 1.0, 0);
        h->run(src, 512 * 4, 512);
    }
    // Twenty calls with an empty input render the time after the source stops.
    const std::vector<double> tail_on = with_late.run({}, 512 * 20, 512);
    const std::vector<double> tail_off = without.run({}, 512 * 20, 512);
    auto energy = [](const std::vector<double>& v, size_t from, size_t to) {
        double e = 0.0;
        for (size_t i = 2 * from; i < 2 * to; ++i) e += v[i] * v[i];
        return e;
    };
    // Without late reverb there is nothing 4096 frames into the tail: the filterbank path has died
    // out by then.
    EXPECT_EQ(energy(tail_off, 4096, 512 * 20), 0.0);
    const double early = energy(tail_on, 4096, 6144);
    const double late = energy(tail_on, 8192, 10240);
    EXPECT_GT(early, 0.0);
    EXPECT_GT(late, 0.0);
    // The reverb still rings at 8192–10240, but with less energy than at 4096–6144.
    EXPECT_LT(late, early);
}

TEST(KyrhrtfSignal, MirrorSymmetricFieldGivesMirroredEars) {
    const Tables t = random_tables(5);
    const Field f = mirror_field(9);
    const std::vector<double> in = noise(512 * 5, {4}, 8);
    Handle right(t, f, quiet_room());
    Handle left(t, f, quiet_room());
    Handle ahead(t, f, quiet_room());
    // The left and right sources are mirror images in x; `ahead` sits at x = 0.
    right.set(4, 0.6, 0.5, 0.3, 1, 1.0, 0);
    left.set(4, -0.6, 0.5, 0.3, 1, 1.0, 0);
    ahead.set(4, 0.0, 0.8, 0.6, 1, 1.0, 0);
    const std::vector<double> a = right.run(in, 512 * 5, 512);
    const std::vector<double> b = left.run(in, 512 * 5, 512);
    const std::vector<double> c = ahead.run(in, 512 * 5, 512);
    double peak = 0.0;
    double asymmetry = 0.0;
    for (size_t i = 0; i + 1 < a.size(); i += 2) {
        // Each ear of one render must equal the opposite ear of the mirrored render.
        EXPECT_NEAR(a[i], b[i + 1], 1e-12) << i;
        EXPECT_NEAR(a[i + 1], b[i], 1e-12) << i;
        // At x = 0 both ears must match exactly.
        EXPECT_EQ(c[i], c[i + 1]) << i;
        peak = std::max(peak, std::abs(a[i]));
        asymmetry = std::max(asymmetry, std::abs(a[i] - a[i + 1]));
    }
    EXPECT_GT(peak, 0.0);
    EXPECT_GT(asymmetry, 1e-3 * peak);  // the lateral source is not trivially symmetric
}

// ---- Source state through the renderer itself --------------------------------------

class Direct {
public:
    // Configures kernels, then field, then room, and expects a return of 0 from each.
    Direct(const Tables& t, const Field& f, const Room& r) {
        const auto k = kernel_tables_view<sb::KernelTablesView>(t);
        EXPECT_EQ(r_.configure_kernels(k), 0);
        EXPECT_EQ(
            r_.configure_field(f.coefficients.data(), f.delays.data(), f.bounds.data(), f.band_hz.data(), f.radius), 0);
        const auto a = room_arguments<sb::RoomArguments>(r);
        EXPECT_EQ(r_.configure_room(a), 0);
    }
    sb::Renderer& operator*() { return r_; }
    sb::Renderer* operator->() { return &r_; }
    void set(uint32_t slot, double x, double y, double z, double gain = 1.0, uint32_t ramp = 1, uint32_t lfe = 0,
             uint32_t active = 1) {
        const double p[3] = {x, y, z};
        // Argument order differs from `Handle::set`: slot, position, 1, gain, active, lfe, ramp.
        ASSERT_EQ(r_.set_source(slot, p, 1, gain, active, lfe, ramp), 0);
    }
    int process(const double* in, uint32_t frames) {
        // The buffer is sized for every frame, though process may write fewer while latency is
        // being dropped.
        out_.resize(2 * frames);
        return r_.process(in, frames, out_.data(), 1.0);
    }
    const std::vector<double>& out() const { return out_; }

private:
    sb::Renderer r_;
    std::vector<double> out_;
};

bool same(const std::vector<sb::Path>& a, const std::vector<sb::Path>& b) {
    // A bytewise comparison: paths must match bit for bit, delays and coefficients alike.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(sb::Path)) == 0;
}

TEST(KyrhrtfSources, PathCountsAndImmediateUpdatesBeforeAudio) {
    Room early_off;
    early_off.early = 0;
    Direct on(random_tables(1), mirror_field(1), Room{});
    Direct off(random_tables(1), mirror_field(1), early_off);
    on.set(2, 0.3, 0.4, 0.1);
    off.set(2, 0.3, 0.4, 0.1);
    on.set(0, 0.3, 0.4, 0.1, 1.0, 1, /*lfe=*/1);
    // With early reflections on, an ordinary source has 7 paths; with them off it has 1. The LFE
    // has 1 even in the full room.
    EXPECT_EQ(on->source(2).current_set().size(), 7u);
    EXPECT_EQ(off->source(2).current_set().size(), 1u);
    EXPECT_EQ(on->source(0).current_set().size(), 1u);
    // Nothing rendered yet: a ramped update takes effect at once.
    EXPECT_FALSE(on->source(2).crossfading());
    EXPECT_EQ(on->source(2).send_length, 0);
    // 0.26 = 0.3² + 0.4² + 0.1² is the squared distance, so its fourth root is the square root of
    // the distance. The LFE sends nothing.
    EXPECT_DOUBLE_EQ(on->source(2).send_current, 1.4 * 0.16 * std::sqrt(std::sqrt(0.26)));
    EXPECT_EQ(on->source(0).send_current, 0.0);
}

TEST(KyrhrtfSources, RampsCrossfadesAndTheirInterruption) {
    Direct r(random_tables(1), mirror_field(1), Room{});
    r.set(2, 0.3, 0.4, 0.1);
    // 64 frames of null input render nothing yet, because fewer than 961 samples have passed.
    ASSERT_EQ(r.process(nullptr, 64), 0);
    r.set(2, -0.5, 0.5, 0.0);  // B
    ASSERT_TRUE(r->source(2).crossfading());
    const std::vector<sb::Path> b = r->source(2).sets[r->source(2).incoming];
    ASSERT_EQ(b.size(), 7u);
    // A crossfade of 8 slots of 64 is 512 samples, the same length as the send ramp.
    EXPECT_EQ(r->source(2).crossfade_length, 8);
    EXPECT_EQ(r->source(2).send_length, 512);
    ASSERT_EQ(r.process(nullptr, 128), 0);
    // 128 samples are 2 slots of the crossfade and 128 samples of the ramp.
    EXPECT_EQ(r->source(2).crossfade_position, 2);
    EXPECT_EQ(r->source(2).send_position, 128);
    r.set(2, 0.0, -1.0, 0.0);  // C interrupts: B becomes current at once
    // B is now the current set, and the crossfade to C starts again from 0.
    EXPECT_TRUE(same(r->source(2).current_set(), b));
    EXPECT_EQ(r->source(2).crossfade_position, 0);
    ASSERT_EQ(r.process(nullptr, 512), 0);
    // 512 samples are the 8 slots of C's crossfade.
    EXPECT_FALSE(r->source(2).crossfading());  // 8 slots later the crossfade is over
    EXPECT_EQ(r->source(2).send_length, 0);    // a 512-sample ramp ends on the call's last sample
    EXPECT_EQ(r->source(2).send_current, r->source(2).send_to);

    // Inactive with ramp: the target set is silent and the send ramps to 0.
    r.set(2, 0.0, -1.0, 0.0, 1.0, 1, 0, /*active=*/0);
    const sb::SourceState& s = r->source(2);
    ASSERT_TRUE(s.crossfading());
    ASSERT_EQ(s.sets[s.incoming].size(), 7u);
    for (const sb::Path& p : s.sets[s.incoming]) {
        // Every coefficient of every incoming path is zero.
        for (const sb::Complex& c : p.coefficients) EXPECT_EQ(std::abs(c.re) + std::abs(c.im), 0.0);
    }
    EXPECT_EQ(s.send_to, 0.0);
    // `send_from` is the level already reached, still above 0.
    EXPECT_GT(s.send_from, 0.0);
}

TEST(KyrhrtfSources, IdenticalUpdatesReuseThePathsAndSkipTheCrossfade) {
    const Tables t = random_tables(8);
    const Field f = mirror_field(8);
    const std::vector<double> in = noise(512 * 12, {1, 2}, 21);
    Direct skip(t, f, Room{});
    Direct full(t, f, Room{});
    // With skipping off, the full renderer crossfades even between identical sets.
    full->set_skip_identical_crossfades(false);
    double largest = 0.0;
    double peak = 0.0;
    for (int block = 0; block < 12; ++block) {
        // Slot 2 moves every fourth block; slot 1 is set unchanged every block.
        const double y = 0.5 + 0.1 * (block / 4);
        for (Direct* d : {&skip, &full}) {
            d->set(1, 0.2, 0.9, 0.0);
            d->set(2, -0.4, y, 0.3);
        }
        if (block > 0) {
            // From block 1 onwards slot 1's update repeats the last one, so only the full renderer
            // starts a crossfade.
            EXPECT_FALSE(skip->source(1).crossfading());
            EXPECT_TRUE(full->source(1).crossfading());
        }
        ASSERT_GE(skip.process(in.data() + block * 512 * 16, 512), 0);
        ASSERT_GE(full.process(in.data() + block * 512 * 16, 512), 0);
        for (size_t i = 0; i < skip.out().size(); ++i) {
            largest = std::max(largest, std::abs(skip.out()[i] - full.out()[i]));
            peak = std::max(peak, std::abs(full.out()[i]));
        }
    }
    RecordProperty("largest_difference", std::to_string(largest));
    std::printf("skipping identical crossfades: largest difference %.3g (peak %.3g)\n", largest, peak);
    EXPECT_GT(peak, 0.01);
    // Crossfading between identical sets may only add rounding: below 1e-13 of the peak.
    EXPECT_LT(largest, 1e-13 * peak);
}

// Three sources that move every call, rendered by calls of varied length so
// that crossfades end inside a call.
void moving_scene(Direct& d, int call) {
    // Each source moves on every call, so a crossfade is pending at each call.
    const double a = 0.3 * call;
    d.set(1, std::sin(a), std::cos(a), 0.2);
    d.set(5, -0.7, 0.4 + 0.05 * call, 0.5);
    d.set(9, 0.3 * std::cos(a), -0.8, 0.1 * call);
}

TEST(KyrhrtfSources, SourceBySourceRenderingGivesTheSameSamples) {
    const Tables t = random_tables(9);
    const Field f = mirror_field(9);
    // Room 5000 m wide with the listener 1 m from one wall, so wall images land far beyond the
    // ring.
    Room far_walls;  // image paths far beyond the ring: their delays sit at its last row
    far_walls.size[0] = 5000.0;
    far_walls.listener[0] = 1.0;
    const struct {
        const char* what;
        Room room;
        bool at_ring_end;
    } cases[] = {{"room", Room{}, false}, {"far walls", far_walls, true}};
    // The call lengths sum to 2624 frames and do not line up with 512-sample crossfades, so some
    // crossfades end inside a call.
    const uint32_t calls[] = {512, 192, 64, 256, 512, 128, 448, 512};
    const std::vector<double> in = noise(512 * 8, {1, 5, 9}, 31);
    for (const auto& c : cases) {
        Direct by_source(t, f, c.room);
        Direct by_slot(t, f, c.room);
        // Renders slot by slot instead of source by source; the output must not change.
        by_slot->set_slots_by_source(false);
        size_t at = 0;
        bool reached_end = false;
        for (int call = 0; call < 8; ++call) {
            moving_scene(by_source, call);
            moving_scene(by_slot, call);
            for (const sb::Path& p : by_source->source(1).current_set()) {
                // A path whose left delay comes within 8 of the ring's row count marks the case as
                // reaching the ring's end.
                reached_end |= p.delay_left + 8 > static_cast<int32_t>(by_source->ring_rows());
            }
            ASSERT_GE(by_source.process(in.data() + at * 16, calls[call]), 0);
            ASSERT_GE(by_slot.process(in.data() + at * 16, calls[call]), 0);
            // The two orders must match exactly on every call.
            EXPECT_EQ(by_source.out(), by_slot.out()) << c.what << " call " << call;
            at += calls[call];
        }
        // The ordinary room never comes near the ring's end; the far walls do.
        EXPECT_EQ(reached_end, c.at_ring_end) << c.what;
    }
}

TEST(KyrhrtfSources, FadedCoefficientsDifferFromTwoRendersByRoundingOnly) {
    const Tables t = random_tables(10);
    const Field f = mirror_field(10);
    const std::vector<double> in = noise(512 * 12, {1, 5, 9}, 41);
    Direct blend(t, f, Room{});
    Direct both(t, f, Room{});
    // Instead of blending coefficients, renders both sets during a crossfade and mixes the
    // results.
    both->set_blend_matching_crossfades(false);
    double largest = 0.0;
    double peak = 0.0;
    for (int call = 0; call < 12; ++call) {
        moving_scene(blend, call);
        moving_scene(both, call);
        ASSERT_GE(blend.process(in.data() + call * 512 * 16, 512), 0);
        ASSERT_GE(both.process(in.data() + call * 512 * 16, 512), 0);
        for (size_t i = 0; i < blend.out().size(); ++i) {
            largest = std::max(largest, std::abs(blend.out()[i] - both.out()[i]));
            peak = std::max(peak, std::abs(both.out()[i]));
        }
    }
    RecordProperty("largest_difference", std::to_string(largest));
    std::printf("fading coefficients: largest difference %.3g (peak %.3g)\n", largest, peak);
    EXPECT_GT(peak, 0.01);
    // Both ways must agree to within 1e-13 of the peak.
    EXPECT_LT(largest, 1e-13 * peak);
}

}  // namespace

namespace {

TEST(KyrhrtfSources, RingRowsFollowTheLargestHighBound) {
    struct Case {
        std::vector<double> bounds;
        uint32_t rows;
    };
    // Rows are 256 + ceil(largest high bound / 64): 130 gives 3 and 259, 128 gives 2 and 258, 4800
    // gives 75 and 331. A low bound such as 500 plays no part.
    const Case cases[] = {
        {{0.0, 100.0, 0.0, 130.0}, 259},  // ceil(130 / 64) + 256
        {{0.0, 128.0, 0.0, 64.0}, 258},
        {{0.0, 0.0, 0.0, 0.0}, 256},         // zero: no extra rows
        {{500.0, 500.0, 0.0, 4800.0}, 331},  // the largest high bound decides
    };
    for (const Case& c : cases) {
        Field f = flat_field();
        f.bounds = c.bounds;
        // Probe tables and a quiet room; only the field's bounds change between cases.
        Direct r(probe_tables(), f, quiet_room());
        EXPECT_EQ(r->ring_rows(), c.rows) << c.bounds[1] << " " << c.bounds[3];
    }
}

}  // namespace
