// Frame modes of the object renderer: the lock state machine, PASS, MUTE and
// HOLD output, and the upmix coefficient rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/eac3kyr_core.h"
#include "core/joc_upmix.h"
#include "renderer_test_support.h"

namespace {

using ekyr::FrameMode;
using ekyr::LockState;
using kyr::test::Frame;
using kyr::test::kDelay;
using kyr::test::kN;
using kyr::test::make_renderer;

// One frame of a sequence: 'F' fresh with a counter, 'S' JOC with status 5,
// 'N' no JOC, 'M' fresh declaring 7 channels on a 5-channel core.
struct Step {
    char kind;
    uint32_t seq;
    FrameMode mode;
};

struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
};

TEST(RendererModes, Sequences) {
    using M = FrameMode;
    const SequenceCase cases[] = {
        {"no JOC first passes", {{'N', 0, M::pass}, {'N', 0, M::pass}, {'F', 9, M::decode}, {'F', 10, M::decode}}},
        {"first fresh decodes at 0", {{'F', 0, M::decode}, {'F', 1, M::decode}, {'F', 2, M::decode}}},
        {"counter must follow", {{'F', 0, M::decode}, {'F', 2, M::mute}, {'F', 3, M::decode}, {'F', 4, M::decode}}},
        {"wrap 1023 to 1", {{'F', 1022, M::decode}, {'F', 1023, M::decode}, {'F', 1, M::decode}}},
        {"1023 then 0 mutes",
         {{'F', 1023, M::decode}, {'F', 0, M::mute}, {'F', 0, M::mute}, {'F', 7, M::decode}, {'F', 8, M::decode}}},
        {"status 5 holds", {{'F', 4, M::decode}, {'S', 5, M::hold}, {'F', 0, M::mute}, {'F', 6, M::decode}}},
        {"no JOC holds after lock", {{'F', 4, M::decode}, {'N', 0, M::hold}, {'F', 100, M::decode}}},
        {"status 5 first passes", {{'S', 3, M::pass}, {'F', 3, M::decode}}},
        {"channel mismatch mutes", {{'F', 1, M::decode}, {'M', 2, M::mute}, {'F', 3, M::decode}}},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = make_renderer();
        auto* renderer = static_cast<ekyr::Renderer*>(r.get());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            Frame f;
            f.route(0, 0, 1.0);
            if (s.kind == 'N') {
                f.no_joc();
            } else {
                f.fresh(s.seq);
                if (s.kind == 'S') f.in.frame_status = 5;
                if (s.kind == 'M') f.in.joc_channel_count = 7;
            }
            ASSERT_EQ(f.render(r.get()), 0) << ekyr_renderer_last_error(r.get());
            EXPECT_EQ(renderer->last_mode(), s.mode) << "frame " << i;
        }
    }
}

TEST(RendererModes, LockStatesAndCounter) {
    auto r = make_renderer();
    auto* renderer = static_cast<ekyr::Renderer*>(r.get());
    EXPECT_EQ(renderer->lock_state(), LockState::start);
    Frame f;
    ASSERT_EQ(f.no_joc().render(r.get()), 0);
    EXPECT_EQ(renderer->lock_state(), LockState::start);
    Frame g;
    ASSERT_EQ(g.fresh(17).render(r.get()), 0);
    EXPECT_EQ(renderer->lock_state(), LockState::locked);
    EXPECT_EQ(renderer->last_accepted_counter(), 17u);
    ASSERT_EQ(g.fresh(30).render(r.get()), 0);  // muted: the counter is not accepted
    EXPECT_EQ(renderer->lock_state(), LockState::unlocked);
    EXPECT_EQ(renderer->last_accepted_counter(), 17u);
    ASSERT_EQ(ekyr_renderer_reset(r.get()), 0);
    EXPECT_EQ(renderer->lock_state(), LockState::start);
    EXPECT_EQ(renderer->previous_core_channels(), -1);
    ASSERT_EQ(f.render(r.get()), 0);
    EXPECT_EQ(renderer->last_mode(), FrameMode::pass);
}

TEST(RendererModes, PassCarriesTheCoreDelayedBy1217) {
    auto r = make_renderer();
    Frame a, b;
    for (Frame* f : {&a, &b}) {
        f->no_joc();
        f->in.core_channel_count = 7;
        f->in.output_scale = 0.5f;
    }
    kyr::test::fill_noise(a.core.data(), 7 * kN, 1, 0.9f);
    kyr::test::fill_noise(a.lfe.data(), kN, 2, 0.9f);
    kyr::test::fill_noise(b.core.data(), 7 * kN, 3, 0.9f);
    kyr::test::fill_noise(b.lfe.data(), kN, 4, 0.9f);
    ASSERT_EQ(a.render(r.get()), 0);
    ASSERT_EQ(b.render(r.get()), 0);
    // Plane order L, R, C, LFE, Ls, Rs, Lrs, Rrs; plane 0 is L, not the LFE.
    const int core_of_plane[8] = {0, 1, 2, -1, 3, 4, 5, 6};
    for (int k = 0; k < 8; ++k) {
        const float* pa = core_of_plane[k] < 0 ? a.lfe.data() : a.channel(core_of_plane[k]);
        const float* pb = core_of_plane[k] < 0 ? b.lfe.data() : b.channel(core_of_plane[k]);
        for (int n = 0; n < kN; ++n) {
            const float first = n < kDelay ? 0.0f : pa[n - kDelay] * 0.5f;
            const float second = n < kDelay ? pa[n + kN - kDelay] * 0.5f : pb[n - kDelay] * 0.5f;
            ASSERT_EQ(a.plane(k)[n], first) << "plane " << k << " sample " << n;
            ASSERT_EQ(b.plane(k)[n], second) << "plane " << k << " sample " << n;
        }
    }
    for (int k = 8; k < 16; ++k) {
        for (int n = 0; n < kN; ++n) ASSERT_EQ(b.plane(k)[n], 0.0f);
    }
}

TEST(RendererModes, PassWithFiveChannelsLeavesTheBackPlanesSilentAndIsNotLimited) {
    auto r = make_renderer();
    Frame a;
    a.no_joc();
    a.in.output_scale = 2.0f;
    std::fill(a.core.begin(), a.core.end(), 0.75f);
    a.use_lfe = false;
    ASSERT_EQ(a.render(r.get()), 0);
    ASSERT_EQ(a.render(r.get()), 0);
    for (int n = 0; n < kN; ++n) {
        ASSERT_EQ(a.plane(0)[n], 1.5f);  // above 1: no limit in PASS
        ASSERT_EQ(a.plane(3)[n], 0.0f);  // null LFE
        ASSERT_EQ(a.plane(6)[n], 0.0f);
        ASSERT_EQ(a.plane(7)[n], 0.0f);
    }
}

TEST(RendererModes, MuteSilencesEveryPlaneAndHoldAfterMuteStaysSilent) {
    auto r = make_renderer();
    Frame f;
    f.route(0, 0, 1.0).route(3, 1, 0.5);
    kyr::test::fill_noise(f.core.data(), 5 * kN, 5, 0.5f);
    kyr::test::fill_noise(f.lfe.data(), kN, 6, 0.5f);
    ASSERT_EQ(f.fresh(1).render(r.get()), 0);
    ASSERT_EQ(f.fresh(2).render(r.get()), 0);
    // A HOLD frame keeps rendering the held objects.
    ASSERT_EQ(f.fresh(2).no_joc().render(r.get()), 0);
    double energy = 0.0;
    for (int n = 0; n < kN; ++n) energy += f.plane(1)[n] * f.plane(1)[n];
    EXPECT_GT(energy, 1.0);
    // Counter 0 while unlocked: MUTE.
    Frame m = f;
    m.fresh(0);
    m.in.joc_channel_count = 5;
    ASSERT_EQ(m.render(r.get()), 0);
    for (float v : m.out) ASSERT_EQ(v, 0.0f);
    // HOLD after MUTE: the held matrices are zero, objects stay silent.
    Frame h = f;
    h.no_joc();
    ASSERT_EQ(h.render(r.get()), 0);
    for (int k = 1; k < 16; ++k) {
        for (int n = 0; n < kN; ++n) ASSERT_EQ(h.plane(k)[n], 0.0f) << k;
    }
    auto* renderer = static_cast<ekyr::Renderer*>(r.get());
    for (int o = 0; o < 15; ++o) EXPECT_TRUE(renderer->has_previous(o));
}

TEST(RendererModes, SurroundSwitchSurvivesReset) {
    auto r = make_renderer();
    auto* renderer = static_cast<ekyr::Renderer*>(r.get());
    EXPECT_TRUE(renderer->surround_on());
    Frame f;
    f.in.surround_flag = 0;
    f.in.surround_flag_valid = 1;
    ASSERT_EQ(f.fresh(0).render(r.get()), 0);
    EXPECT_FALSE(renderer->surround_on());
    ASSERT_EQ(ekyr_renderer_reset(r.get()), 0);
    EXPECT_FALSE(renderer->surround_on());
    f.in.surround_flag = 1;
    f.in.surround_flag_valid = 0;  // not taken over
    ASSERT_EQ(f.fresh(1).render(r.get()), 0);
    EXPECT_FALSE(renderer->surround_on());
}

// The coefficient of each slot.
std::vector<double> coefficients(double p, double m0, double m1, unsigned n, unsigned slope, uint8_t o0, uint8_t o1) {
    std::vector<double> v(24);
    const uint8_t offsets[2] = {o0, o1};
    ekyr::interpolate_coefficients(p, m0, m1, n, slope, offsets, v.data());
    return v;
}

TEST(RendererUpmix, InterpolationForms) {
    // One data point, smooth: linear from p towards m0, m0 at slot 23.
    auto v = coefficients(0.0, 0.6, 9.0, 1, 0, 0, 0);
    for (int s = 0; s < 24; ++s) EXPECT_DOUBLE_EQ(v[s], 0.6 * (s + 1) / 24.0) << s;
    EXPECT_EQ(v[23], 0.6);
    // p equal to m0: flat.
    v = coefficients(0.6, 0.6, 9.0, 1, 0, 0, 0);
    for (int s = 0; s < 24; ++s) EXPECT_DOUBLE_EQ(v[s], 0.6) << s;
    // Two data points, smooth: m0 at slot 11, m1 at slot 23.
    v = coefficients(0.0, 1.2, -0.6, 2, 0, 0, 0);
    for (int s = 0; s < 12; ++s) EXPECT_DOUBLE_EQ(v[s], 1.2 * (s + 1) / 12.0) << s;
    for (int s = 12; s < 24; ++s) EXPECT_NEAR(v[s], 1.2 + (-1.8) * (s - 11) / 12.0, 1e-12) << s;
    EXPECT_EQ(v[11], 1.2);
    EXPECT_EQ(v[23], -0.6);
    // Steps: offset (0, x) gives m0 from slot 0.
    v = coefficients(0.3, 0.5, 0.7, 2, 1, 0, 10);
    for (int s = 0; s < 24; ++s) EXPECT_EQ(v[s], s < 10 ? 0.5 : 0.7) << s;
    // Offset 23 with one data point keeps p up to slot 22.
    v = coefficients(0.3, 0.5, 0.7, 1, 1, 23, 0);
    for (int s = 0; s < 24; ++s) EXPECT_EQ(v[s], s < 23 ? 0.3 : 0.5) << s;
    // Offsets beyond the frame keep p to the end.
    v = coefficients(0.3, 0.5, 0.7, 2, 1, 40, 50);
    for (int s = 0; s < 24; ++s) EXPECT_EQ(v[s], 0.3) << s;
}

TEST(RendererUpmix, HeldMatrixFollowsDecodeAndMask) {
    auto r = make_renderer();
    auto* renderer = static_cast<ekyr::Renderer*>(r.get());
    Frame f;
    f.num_bands[0] = 23;
    for (int b = 0; b < 23; ++b) f.matrices[kyr::test::matrix_index(0, 0, 2, b)] = 0.01 * (b + 1);
    f.in.object_mask = 1;
    ASSERT_EQ(f.fresh(1).render(r.get()), 0);
    const uint8_t* map = ekyr::parameter_band_map(23);
    EXPECT_TRUE(renderer->has_previous(0));
    EXPECT_FALSE(renderer->has_previous(1));
    for (int b = 0; b < 64; ++b) EXPECT_DOUBLE_EQ(renderer->held_matrix(0)[2 * 64 + b], 0.01 * (map[b] + 1)) << b;
    // The object leaves the mask: its rows are zeroed, the flag stays.
    Frame g = f;
    g.in.object_mask = 2;
    ASSERT_EQ(g.fresh(2).render(r.get()), 0);
    EXPECT_TRUE(renderer->has_previous(0));
    for (int b = 0; b < 64; ++b) EXPECT_EQ(renderer->held_matrix(0)[2 * 64 + b], 0.0);
    // A 1-band object uses one coefficient for every band.
    Frame h;
    h.num_bands[1] = 1;
    h.matrices[kyr::test::matrix_index(1, 0, 4, 0)] = 0.25;
    h.in.object_mask = 2;
    ASSERT_EQ(h.fresh(3).render(r.get()), 0);
    for (int b = 0; b < 64; ++b) EXPECT_EQ(renderer->held_matrix(1)[4 * 64 + b], 0.25) << b;
}

// A fresh object fades in after leaving the mask: a DC-free tone routed with
// coefficient 1 comes back at a level that rises over the frame.
TEST(RendererUpmix, ReturningObjectFadesIn) {
    auto r = make_renderer();
    std::vector<Frame> frames(4);
    for (int i = 0; i < 4; ++i) {
        Frame& f = frames[i];
        for (int n = 0; n < kN; ++n) f.channel(0)[n] = 0.5f * static_cast<float>(std::sin(0.2 * (i * kN + n)));
        if (i != 2) f.route(0, 0, 1.0);
        ASSERT_EQ(f.fresh(static_cast<uint32_t>(i + 1)).render(r.get()), 0);
    }
    // The object's coefficient is 0 through frame 3 (index 2) and rises
    // from 0 to 1 over the slots of frame 4 (index 3).
    Frame tail;
    for (int n = 0; n < kN; ++n) tail.channel(0)[n] = 0.5f * static_cast<float>(std::sin(0.2 * (4 * kN + n)));
    tail.route(0, 0, 1.0);
    ASSERT_EQ(tail.fresh(5).render(r.get()), 0);
    auto peak = [](const float* x, int from, int to) {
        float m = 0.0f;
        for (int n = from; n < to; ++n) m = std::max(m, std::fabs(x[n]));
        return m;
    };
    // Silent once the synthesis has flushed the previous frame's signal.
    EXPECT_EQ(peak(frames[2].plane(1), 640, kN), 0.0f);
    EXPECT_LT(peak(frames[3].plane(1), 0, 250), 0.1f);
    EXPECT_GT(peak(frames[3].plane(1), 1300, kN), 0.3f);
    EXPECT_NEAR(peak(tail.plane(1), 800, 1200), 0.5f, 0.01f);
}

}  // namespace

namespace {

// The flat-argument variant starts every object from its own stored
// coefficients (zero after creation), so an object's first frame fades in;
// its QMF gain is phase_new x clipgain and its LFE gain the clip gain.
TEST(RendererUpmix, FlatVariantFadesInFromItsStoredCoefficients) {
    auto r = make_renderer();
    std::vector<float> object, lfe_plane;
    for (int i = 0; i < 4; ++i) {
        Frame f;
        for (int n = 0; n < kN; ++n) f.channel(0)[n] = 0.5f * static_cast<float>(std::sin(0.2 * (i * kN + n)));
        if (i == 0) f.lfe[0] = 0.25f;
        f.route(0, 0, 1.0);
        ASSERT_EQ(ekyr_renderer_process(r.get(), f.core.data(), f.lfe.data(), 5, 0, 1, 2.0, 0.03125f, 1.0f,
                                        f.num_bands.data(), f.n_dpoints.data(), f.slope_idx.data(), f.offset_ts.data(),
                                        f.matrices.data(), f.out.data()),
                  0);
        object.insert(object.end(), f.plane(1), f.plane(1) + kN);
        lfe_plane.insert(lfe_plane.end(), f.plane(0), f.plane(0) + kN);
        for (int k = 2; k < 16; ++k) {
            for (int n = 0; n < kN; ++n) ASSERT_EQ(f.plane(k)[n], 0.0f);
        }
    }
    auto peak = [&](int from, int to) {
        float m = 0.0f;
        for (int n = from; n < to; ++n) m = std::max(m, std::fabs(object[n]));
        return m;
    };
    EXPECT_LT(peak(0, 250), 0.1f);                   // coefficient near 0 in the first slots
    EXPECT_NEAR(peak(2 * kN, 4 * kN), 0.5f, 0.01f);  // steady at 1 afterwards
    for (int n = 0; n < 4 * kN; ++n) EXPECT_EQ(lfe_plane[n], n == kDelay ? 0.5f : 0.0f) << n;
}

}  // namespace

namespace {

// Shrinking the core to 5 channels zeroes rows 5 and 6 of every held matrix;
// the other rows and the has-previous flags stay.
TEST(RendererModes, CoreShrinkClearsHeldRowsFiveAndSix) {
    auto r = make_renderer();
    auto* renderer = static_cast<ekyr::Renderer*>(r.get());
    Frame a;
    a.in.core_channel_count = 7;
    a.in.joc_channel_count = 7;
    a.route(0, 6, 0.5).route(0, 1, 0.25).route(9, 5, -1.0);
    ASSERT_EQ(a.fresh(1).render(r.get()), 0);
    for (int b = 0; b < 64; ++b) {
        ASSERT_EQ(renderer->held_matrix(0)[6 * 64 + b], 0.5);
        ASSERT_EQ(renderer->held_matrix(9)[5 * 64 + b], -1.0);
    }
    // A held frame on a 5-channel core (no JOC: nothing is decoded).
    Frame h;
    h.no_joc();
    ASSERT_EQ(h.render(r.get()), 0);
    EXPECT_EQ(renderer->last_mode(), FrameMode::hold);
    for (int b = 0; b < 64; ++b) {
        ASSERT_EQ(renderer->held_matrix(0)[6 * 64 + b], 0.0) << b;
        ASSERT_EQ(renderer->held_matrix(9)[5 * 64 + b], 0.0) << b;
        ASSERT_EQ(renderer->held_matrix(0)[1 * 64 + b], 0.25) << b;
    }
    EXPECT_TRUE(renderer->has_previous(0));
    EXPECT_TRUE(renderer->has_previous(9));
    // Growing back to 7 channels clears nothing.
    Frame g;
    g.no_joc();
    g.in.core_channel_count = 7;
    ASSERT_EQ(g.render(r.get()), 0);
    for (int b = 0; b < 64; ++b) ASSERT_EQ(renderer->held_matrix(0)[1 * 64 + b], 0.25) << b;
}

}  // namespace
