// Input checks of ekyr_renderer_render_frame and ekyr_renderer_process, the
// null-handle answers and the version functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "core/eac3kyr_core.h"
#include "renderer_test_support.h"
#include "tools/sign_patterns.h"

namespace {

using kyr::test::Frame;
using kyr::test::kN;
using kyr::test::make_renderer;

constexpr float kSentinel = 0.75f;

struct CheckCase {
    const char* name;
    std::function<void(Frame&)> change;
    const char* message;
};

Frame valid_frame() {
    Frame f;
    f.in.core_channel_count = 7;
    f.in.joc_channel_count = 7;
    kyr::test::fill_noise(f.core.data(), 7 * kN, 3, 0.5f);
    f.route(0, 0, 1.0).route(4, 2, 0.5);
    f.slope_idx[4] = 1;
    f.n_dpoints[4] = 2;
    f.offset_ts[8] = 3;
    f.offset_ts[9] = 9;
    return f;
}

// r has rendered valid frame 0 and then refused something: its next valid
// frame renders, leaving no error text, exactly as on a renderer that only
// rendered frame 0.
void expect_next_frame_as_after_the_first(void* r) {
    auto twin = make_renderer();
    Frame twin_first = valid_frame();
    twin_first.fresh(0);
    ASSERT_EQ(twin_first.render(twin.get()), 0);
    Frame next = valid_frame();
    next.fresh(1);
    Frame twin_next = valid_frame();
    twin_next.fresh(1);
    ASSERT_EQ(next.render(r), 0);
    EXPECT_STREQ(ekyr_renderer_last_error(r), "");
    ASSERT_EQ(twin_next.render(twin.get()), 0);
    EXPECT_EQ(std::memcmp(next.out.data(), twin_next.out.data(), next.out.size() * sizeof(float)), 0);
}

TEST(RendererChecks, RenderFrameRefusesWithExactMessages) {
    const float inf = std::numeric_limits<float>::infinity();
    const CheckCase cases[] = {
        {"size 119", [](Frame& f) { f.in.struct_size = 119; }, "unsupported ekyr_frame_input struct version"},
        {"version 2", [](Frame& f) { f.in.version = 2; }, "unsupported ekyr_frame_input struct version"},
        {"null core", [](Frame& f) { f.in.core = nullptr; },
         "null bed or output pointer passed to ekyr_renderer_render_frame"},
        {"null out", [](Frame& f) { f.in.out = nullptr; },
         "null bed or output pointer passed to ekyr_renderer_render_frame"},
        {"6 channels", [](Frame& f) { f.in.core_channel_count = 6; }, "core_channel_count must be 5 or 7"},
        {"0 channels", [](Frame& f) { f.in.core_channel_count = 0; }, "core_channel_count must be 5 or 7"},
        {"clipgain NaN", [](Frame& f) { f.in.clipgain = std::nan(""); }, "clipgain and output_scale must be finite"},
        {"scale inf", [inf](Frame& f) { f.in.output_scale = inf; }, "clipgain and output_scale must be finite"},
        {"status 1", [](Frame& f) { f.in.frame_status = 1; }, "frame_status is not a JOC parse status"},
        {"status 8 with JOC", [](Frame& f) { f.in.frame_status = 8; }, "frame_status is not a JOC parse status"},
        {"mask 0x8000", [](Frame& f) { f.in.object_mask = 0x8000; }, "object_mask contains an object index above 14"},
        {"null matrices", [](Frame& f) { f.in.matrices = nullptr; },
         "null per-object array passed to ekyr_renderer_render_frame"},
        {"null num_bands", [](Frame& f) { f.in.num_bands = nullptr; },
         "null per-object array passed to ekyr_renderer_render_frame"},
        {"null offset_ts", [](Frame& f) { f.in.offset_ts = nullptr; },
         "null per-object array passed to ekyr_renderer_render_frame"},
        {"4 bands", [](Frame& f) { f.num_bands[4] = 4; }, "unsupported parameter-band count"},
        {"3 data points", [](Frame& f) { f.n_dpoints[0] = 3; }, "n_dpoints must be 1 or 2"},
        {"slope 2", [](Frame& f) { f.slope_idx[0] = 2; }, "slope_idx must be 0 or 1"},
        {"offset 24 first", [](Frame& f) { f.offset_ts[8] = 24; }, "offset_ts leaves the 0..23 range"},
        {"offset (5, 24)",
         [](Frame& f) {
             f.offset_ts[8] = 5;
             f.offset_ts[9] = 24;
         },
         "offset_ts leaves the 0..23 range"},
        {"offset (5, 5)",
         [](Frame& f) {
             f.offset_ts[8] = 5;
             f.offset_ts[9] = 5;
         },
         "offset_ts is not strictly increasing"},
        // The first failing object in increasing order decides.
        {"object order",
         [](Frame& f) {
             f.slope_idx[0] = 2;
             f.num_bands[4] = 2;
         },
         "slope_idx must be 0 or 1"},
        {"no JOC, status 0", [](Frame& f) { f.in.has_joc = 0; },
         "a frame without JOC metadata must use frame_status 8"},
        {"no JOC, mask 0x8000",
         [](Frame& f) {
             f.no_joc();
             f.in.object_mask = 0x8000;
         },
         "object_mask contains an object index above 14"},
        // clipgain / 16 must stay within half the float range.
        {"clipgain 1e40", [](Frame& f) { f.in.clipgain = 1e40; }, "clipgain is beyond the renderer's float range"},
        {"clipgain -1e300 without JOC",
         [](Frame& f) {
             f.no_joc();
             f.in.clipgain = -1e300;
         },
         "clipgain is beyond the renderer's float range"},
        // The coefficients the upmix reads: object 0 (one data point, one
        // band) on core channel 3, and object 4's second data point on Rrs.
        {"matrix NaN", [](Frame& f) { f.matrices[kyr::test::matrix_index(0, 0, 3, 0)] = std::nan(""); },
         "matrices must be finite"},
        {"matrix infinite at the second data point",
         [inf](Frame& f) { f.matrices[kyr::test::matrix_index(4, 1, 6, 0)] = -inf; }, "matrices must be finite"},
        // ... and within -1e6..1e6: larger ones overflow the upmix.
        {"matrix 1e308", [](Frame& f) { f.matrices[kyr::test::matrix_index(0, 0, 1, 0)] = 1e308; },
         "matrices must lie within -1e6..1e6"},
        {"matrix just beyond -1e6 at the second data point",
         [](Frame& f) { f.matrices[kyr::test::matrix_index(4, 1, 2, 0)] = -std::nextafter(1e6, 2e6); },
         "matrices must lie within -1e6..1e6"},
        // The shape of every object is checked before any coefficient.
        {"shape before coefficients",
         [](Frame& f) {
             f.matrices[kyr::test::matrix_index(0, 0, 0, 0)] = std::nan("");
             f.slope_idx[4] = 2;
         },
         "slope_idx must be 0 or 1"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = make_renderer();
        // A frame rendered first, so that "unchanged" means something.
        Frame first = valid_frame();
        first.fresh(0);
        ASSERT_EQ(first.render(r.get()), 0);
        Frame bad = valid_frame();
        bad.fresh(1);
        std::fill(bad.out.begin(), bad.out.end(), kSentinel);
        bad.input();
        c.change(bad);
        EXPECT_EQ(ekyr_renderer_render_frame(r.get(), &bad.in), -1);
        EXPECT_STREQ(ekyr_renderer_last_error(r.get()), c.message);
        for (float v : bad.out) ASSERT_EQ(v, kSentinel);

        // The renderer is as it was: the next frame renders exactly as on a
        // renderer that never saw the refused one.
        expect_next_frame_as_after_the_first(r.get());
    }
}

TEST(RendererChecks, ObjectArraysAreReadOnlyWhenTheFrameDecodes) {
    auto r = make_renderer();
    Frame f = valid_frame();
    f.fresh(0);
    f.num_bands[0] = 2;  // would be refused at status 0
    f.in.frame_status = 5;
    EXPECT_EQ(f.render(r.get()), 0);
    Frame g;
    g.no_joc();
    g.input();
    g.in.num_bands = g.in.n_dpoints = g.in.slope_idx = g.in.offset_ts = nullptr;
    g.in.matrices = nullptr;
    EXPECT_EQ(ekyr_renderer_render_frame(r.get(), &g.in), 0);
    // A fresh frame with an empty mask reads no array either.
    Frame h;
    h.fresh(1);
    h.input();
    h.in.num_bands = nullptr;
    h.in.matrices = nullptr;
    EXPECT_EQ(ekyr_renderer_render_frame(r.get(), &h.in), 0);
    // offset_ts is read only for objects with slope_idx 1.
    Frame k;
    k.route(2, 1, 0.5);
    k.fresh(2);
    k.input();
    k.in.offset_ts = nullptr;
    EXPECT_EQ(ekyr_renderer_render_frame(r.get(), &k.in), 0) << ekyr_renderer_last_error(r.get());
    // Coefficients the upmix does not read may hold anything: a band above
    // num_bands, a second data point of a one-point object, a core channel
    // beyond core_channel_count, an object outside the mask.
    Frame m;
    m.route(2, 1, 0.5);
    m.num_bands[2] = 3;
    const double nan = std::nan("");
    m.matrices[kyr::test::matrix_index(2, 0, 1, 3)] = nan;
    m.matrices[kyr::test::matrix_index(2, 1, 1, 0)] = nan;
    m.matrices[kyr::test::matrix_index(2, 0, 5, 0)] = nan;
    m.matrices[kyr::test::matrix_index(9, 0, 0, 0)] = nan;
    m.fresh(3);
    EXPECT_EQ(m.render(r.get()), 0) << ekyr_renderer_last_error(r.get());
    for (float v : m.out) ASSERT_TRUE(std::isfinite(v));
}

// A null input is refused with a text of its own, also after a success
// (which leaves the text empty), and leaves the renderer as it was.
TEST(RendererChecks, NullInputIsNamed) {
    auto r = make_renderer();
    Frame f;
    f.in.core_channel_count = 6;
    EXPECT_EQ(f.render(r.get()), -1);
    EXPECT_EQ(ekyr_renderer_render_frame(r.get(), nullptr), -1);
    EXPECT_STREQ(ekyr_renderer_last_error(r.get()), "null ekyr_frame_input passed to ekyr_renderer_render_frame");
    EXPECT_EQ(ekyr_renderer_reset(r.get()), 0);
    EXPECT_STREQ(ekyr_renderer_last_error(r.get()), "");

    Frame first = valid_frame();
    first.fresh(0);
    ASSERT_EQ(first.render(r.get()), 0);
    EXPECT_EQ(ekyr_renderer_render_frame(r.get(), nullptr), -1);
    EXPECT_STREQ(ekyr_renderer_last_error(r.get()), "null ekyr_frame_input passed to ekyr_renderer_render_frame");
    expect_next_frame_as_after_the_first(r.get());
}

TEST(RendererChecks, NullHandle) {
    Frame f;
    EXPECT_EQ(ekyr_renderer_reset(nullptr), -1);
    EXPECT_EQ(ekyr_renderer_set_threads(nullptr, 4), -1);
    EXPECT_EQ(ekyr_renderer_render_frame(nullptr, f.input()), -1);
    EXPECT_EQ(ekyr_renderer_process(nullptr, f.core.data(), nullptr, 5, 0, 0, 1.0, 0.0625f, 1.0f, f.num_bands.data(),
                                    f.n_dpoints.data(), f.slope_idx.data(), f.offset_ts.data(), f.matrices.data(),
                                    f.out.data()),
              -1);
    EXPECT_EQ(ekyr_renderer_thread_count(nullptr), 0);
    EXPECT_STREQ(ekyr_renderer_last_error(nullptr), "null renderer handle");
    ekyr_renderer_destroy(nullptr);
}

TEST(RendererChecks, VersionFunctions) {
    EXPECT_EQ(ekyr_abi_version(), 4);
    const std::string info = ekyr_build_info();
    const std::string head = "eac3kyr-core abi=4 compiler=";
    const std::string tail = " fft=fixed64 speaker=double binaural=double";
    ASSERT_GT(info.size(), head.size() + tail.size());
    EXPECT_EQ(info.substr(0, head.size()), head);
    EXPECT_EQ(info.substr(info.size() - tail.size()), tail);
}

struct ProcessCase {
    const char* name;
    std::function<int(void*, Frame&)> call;
    const char* message;
};

int process(void* r, Frame& f, unsigned channels = 5, unsigned mask = 1, double clipgain = 1.0, float phase = 0.0625f,
            float scale = 1.0f, int surround = 0) {
    return ekyr_renderer_process(r, f.core.data(), f.lfe.data(), channels, surround, mask, clipgain, phase, scale,
                                 f.num_bands.data(), f.n_dpoints.data(), f.slope_idx.data(), f.offset_ts.data(),
                                 f.matrices.data(), f.out.data());
}

TEST(RendererChecks, ProcessRefusesWithExactMessages) {
    const double nan = std::nan("");
    const ProcessCase cases[] = {
        {"null core",
         [](void* r, Frame& f) {
             return ekyr_renderer_process(r, nullptr, nullptr, 5, 0, 1, 1.0, 0.0625f, 1.0f, f.num_bands.data(),
                                          f.n_dpoints.data(), f.slope_idx.data(), f.offset_ts.data(), f.matrices.data(),
                                          f.out.data());
         },
         "null pointer passed to ekyr_renderer_process"},
        {"null offset_ts",
         [](void* r, Frame& f) {
             return ekyr_renderer_process(r, f.core.data(), nullptr, 5, 0, 0, 1.0, 0.0625f, 1.0f, f.num_bands.data(),
                                          f.n_dpoints.data(), f.slope_idx.data(), nullptr, f.matrices.data(),
                                          f.out.data());
         },
         "null pointer passed to ekyr_renderer_process"},
        {"6 channels", [](void* r, Frame& f) { return process(r, f, 6); }, "core_channel_count must be 5 or 7"},
        {"mask 0x8000", [](void* r, Frame& f) { return process(r, f, 5, 0x8000); },
         "object_mask contains an object index above 14"},
        {"clipgain NaN", [nan](void* r, Frame& f) { return process(r, f, 5, 1, nan); },
         "clipgain, phase_new, and output_scale must be finite"},
        {"phase NaN", [nan](void* r, Frame& f) { return process(r, f, 5, 1, 1.0, static_cast<float>(nan)); },
         "clipgain, phase_new, and output_scale must be finite"},
        {"bands 2",
         [](void* r, Frame& f) {
             f.num_bands[0] = 2;
             return process(r, f);
         },
         "unsupported parameter-band count"},
        {"dpoints 0",
         [](void* r, Frame& f) {
             f.n_dpoints[0] = 0;
             return process(r, f);
         },
         "n_dpoints must be 1 or 2"},
        {"slope 3",
         [](void* r, Frame& f) {
             f.slope_idx[0] = 3;
             return process(r, f);
         },
         "slope_idx must be 0 or 1"},
        // The QMF-domain gain phase_new x clipgain within half the float
        // range.
        {"phase x clipgain 1e40", [](void* r, Frame& f) { return process(r, f, 5, 1, 1e40, 1.0f); },
         "phase_new x clipgain is beyond the renderer's float range"},
        {"clipgain 1e300", [](void* r, Frame& f) { return process(r, f, 5, 1, 1e300); },
         "phase_new x clipgain is beyond the renderer's float range"},
        {"matrix NaN",
         [nan](void* r, Frame& f) {
             f.matrices[kyr::test::matrix_index(1, 0, 4, 0)] = nan;
             return process(r, f, 5, 0x3);
         },
         "matrices must be finite"},
        // Coefficients of 1e308 at a clip gain of 8 overflowed the objects,
        // and, kept as the previous coefficients, the next call's too.
        {"matrix 1e308",
         [](void* r, Frame& f) {
             f.matrices[kyr::test::matrix_index(1, 0, 4, 0)] = 1e308;
             return process(r, f, 5, 0x3, 8.0, 1.0f);
         },
         "matrices must lie within -1e6..1e6"},
        // The LFE gain is the clip gain itself: the product with a phase of
        // 0 leaves it unchecked.
        {"clipgain 1e300 at phase 0", [](void* r, Frame& f) { return process(r, f, 5, 1, 1e300, 0.0f); },
         "clipgain is beyond the renderer's float range"},
    };
    for (const ProcessCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = make_renderer();
        auto twin = make_renderer();
        Frame warm;
        warm.route(0, 1, 0.7);
        kyr::test::fill_noise(warm.core.data(), 5 * kN, 4, 0.5f);
        ASSERT_EQ(process(r.get(), warm), 0);
        ASSERT_EQ(process(twin.get(), warm), 0);
        Frame f;
        std::fill(f.out.begin(), f.out.end(), kSentinel);
        EXPECT_EQ(c.call(r.get(), f), -1);
        EXPECT_STREQ(ekyr_renderer_last_error(r.get()), c.message);
        for (float v : f.out) ASSERT_EQ(v, kSentinel);
        // Nothing changed: the next call renders as on the twin.
        Frame again = warm;
        ASSERT_EQ(process(r.get(), warm), 0);
        ASSERT_EQ(process(twin.get(), again), 0);
        EXPECT_EQ(std::memcmp(warm.out.data(), again.out.data(), warm.out.size() * sizeof(float)), 0);
    }
    // offset_ts is not checked by the flat variant.
    auto r = make_renderer();
    Frame f;
    f.slope_idx[0] = 1;
    f.offset_ts[0] = 200;
    EXPECT_EQ(process(r.get(), f), 0);
    EXPECT_STREQ(ekyr_renderer_last_error(r.get()), "");
}

// Both entry points at the largest values they take, in several sign
// patterns, on full-scale core and LFE samples: every object of the mask on
// both data points of 23 bands with coefficients of 1e6, the clip gain at
// its largest (its QMF-domain gain half the float range) and changing sign
// between frames (a ramp across the whole float range), the output scale at
// the float maximum.  render_frame passes the core through first, then
// decodes, holds and mutes.  Every output sample is finite.
TEST(RendererChecks, LargestValuesOnFullScaleInputRenderFinite) {
    const double clipgain = 16.0 * static_cast<double>(std::numeric_limits<float>::max()) / 2.0;
    const float scale = std::numeric_limits<float>::max();
    auto all_finite = [](const Frame& f) {
        return std::all_of(f.out.begin(), f.out.end(), [](float v) { return std::isfinite(v); });
    };
    for (const kyr::test::SignPattern& p : kyr::test::kSignPatterns) {
        SCOPED_TRACE(p.name);
        kyr::test::Signs signs(p, 31);
        Frame f;
        f.in.core_channel_count = f.in.joc_channel_count = 7;
        f.in.surround_flag = 1;
        f.in.object_mask = 0x7fff;
        f.in.output_scale = scale;
        std::fill(f.num_bands.begin(), f.num_bands.end(), 23);
        std::fill(f.n_dpoints.begin(), f.n_dpoints.end(), 2);
        signs.fill(f.matrices, EKYR_RENDERER_MAX_COEFFICIENT);
        auto r = make_renderer();
        const struct {
            uint32_t has_joc;
            uint32_t status;
            uint32_t seq;
        } frames[] = {{0, 8, 0}, {1, 0, 0}, {1, 0, 1}, {1, 5, 0}, {1, 0, 9}, {1, 0, 4}, {1, 0, 5}};
        for (size_t i = 0; i < std::size(frames); ++i) {
            SCOPED_TRACE(i);
            signs.fill(f.core, 1.0);
            signs.fill(f.lfe, 1.0);
            f.in.has_joc = frames[i].has_joc;
            f.in.frame_status = frames[i].status;
            f.in.seq_count = frames[i].seq;
            f.in.clipgain = i % 2 == 0 ? clipgain : -clipgain;
            ASSERT_EQ(f.render(r.get()), 0) << ekyr_renderer_last_error(r.get());
            EXPECT_TRUE(all_finite(f));
        }
        auto flat = make_renderer();
        for (int call = 0; call < 4; ++call) {
            SCOPED_TRACE(call);
            signs.fill(f.core, 1.0);
            signs.fill(f.lfe, 1.0);
            ASSERT_EQ(process(flat.get(), f, 7, 0x7fff, call % 2 == 0 ? clipgain : -clipgain, 0.0625f, scale, 1), 0)
                << ekyr_renderer_last_error(flat.get());
            EXPECT_TRUE(all_finite(f));
        }
    }
}

TEST(RendererChecks, ProcessTakesTheSurroundSwitchBeforeLaterChecks) {
    auto r = make_renderer();
    auto* renderer = static_cast<ekyr::Renderer*>(r.get());
    ASSERT_TRUE(renderer->surround_on());
    Frame f;
    EXPECT_EQ(process(r.get(), f, 5, 0x8000, 1.0, 0.0625f, 1.0f, 0), -1);
    EXPECT_FALSE(renderer->surround_on());
    EXPECT_EQ(process(r.get(), f, 6, 1, 1.0, 0.0625f, 1.0f, 1), -1);
    EXPECT_FALSE(renderer->surround_on());  // refused before the switch
}

}  // namespace
