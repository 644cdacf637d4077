/*
 * Tests the C entry points of the sofa binaural renderer by their return codes and error texts.
 * Calls fail with -1 and leave a text for `ekyr_kyrhrtf_last_error`. Kernels, field and room must
 * all be configured before `set_source`, `process` or `finish` will run. `process` and `finish`
 * hold back their first 961 frames of output, and both `reset` and any configure call make them
 * hold those frames back again. Handles and configure helpers come from the kyrhrtf fixtures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ekyr_binaural.h"
#include "kyrhrtf_fixtures.h"

namespace {

using namespace kyrhrtf_test;

// The library's texts are compared character for character, so any change to its wording must be
// made here too.
constexpr const char* kKernels = "invalid sofa binaural kernel configuration";
constexpr const char* kField = "invalid sofa binaural field configuration";
constexpr const char* kRoom = "invalid sofa binaural room configuration";
constexpr const char* kNotConfigured = "sofa binaural renderer is not configured";
constexpr const char* kSource = "invalid sofa binaural source update";
constexpr const char* kProcess = "sofa binaural process requires 64-sample alignment";
constexpr const char* kFinish = "invalid sofa binaural finish request";

TEST(KyrhrtfApi, NullHandle) {
    // A null handle has its own text. `destroy` is only required to return. Every other entry
    // point must give -1.
    EXPECT_STREQ(ekyr_kyrhrtf_last_error(nullptr), "null handle");
    ekyr_kyrhrtf_destroy(nullptr);
    const Tables t = probe_tables();
    const Field f = flat_field();
    const Room r;
    const double pos[3] = {0, 1, 0};
    double out[1024];
    EXPECT_EQ(configure_kernels(nullptr, t), -1);
    EXPECT_EQ(configure_field(nullptr, f), -1);
    EXPECT_EQ(configure_room(nullptr, r), -1);
    EXPECT_EQ(ekyr_kyrhrtf_reset(nullptr), -1);
    EXPECT_EQ(ekyr_kyrhrtf_set_source(nullptr, 0, pos, 1, 1.0, 1, 0, 0), -1);
    EXPECT_EQ(ekyr_kyrhrtf_process(nullptr, nullptr, 512, out, 1.0), -1);
    EXPECT_EQ(ekyr_kyrhrtf_finish(nullptr, 512, out, 512), -1);

    // A handle that has not yet failed a call reports the empty text.
    Handle fresh;
    EXPECT_STREQ(ekyr_kyrhrtf_last_error(fresh.get()), "");
}

// Each case is one call on a renderer configured as `configured` says; the
// call fails with `text` and the next good call clears nothing but works.
struct Case {
    // The name is given to SCOPED_TRACE so that a failure points at its case.
    const char* name;
    // When true, all three configure calls succeed before the call under test. When false, the
    // handle is fresh.
    bool configured;
    std::function<int(ekyr_kyrhrtf*)> call;
    const char* text;
};

TEST(KyrhrtfApi, ValidationTexts) {
    const Tables t = random_tables(1);
    const Field f = flat_field();
    const Room room;
    const double pos[3] = {0, 1, 0};
    static double out[2 * 1024];
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // Builds a call that copies the tables, lets `edit` change the copy or its argument pointers,
    // and configures with the result. `p[2]` holds the place of the `int16_t` index array, which
    // goes through `idx`. The copy lives inside the call, so the pointers stay valid until the
    // configure call returns.
    auto kernels_with = [&](auto edit) {
        return [&, edit](ekyr_kyrhrtf* h) {
            Tables k = t;
            const double* p[6] = {k.analysis.data(), k.low_kernel.data(), nullptr,
                                  k.values.data(),   k.basis.data(),      k.taps.data()};
            const int16_t* idx = k.indices.data();
            uint32_t count = static_cast<uint32_t>(k.values.size());
            edit(k, p, idx, count);
            return ekyr_kyrhrtf_configure_kernels(h, p[0], p[1], idx, p[3], count, p[4], p[5]);
        };
    };
    // Same as above for the field: four arrays, with the radius passed by value.
    auto field_with = [&](auto edit) {
        return [&, edit](ekyr_kyrhrtf* h) {
            Field g = f;
            const double* p[4] = {g.coefficients.data(), g.delays.data(), g.bounds.data(), g.band_hz.data()};
            edit(g, p);
            return ekyr_kyrhrtf_configure_field(h, p[0], p[1], p[2], p[3], g.radius);
        };
    };
    // The seven room arrays mix `double` and `uint32_t`, so they go through `void` pointers. Slots
    // 3 and 5 are cast back to `uint32_t` and the rest to `double`.
    auto room_with = [&](auto edit) {
        return [&, edit](ekyr_kyrhrtf* h) {
            Room r = room;
            const void* p[7] = {r.size, r.listener, r.walls, r.late_delays, r.feedback, r.allpass, r.allpass_gain};
            edit(r, p);
            return ekyr_kyrhrtf_configure_room(
                h, static_cast<const double*>(p[0]), static_cast<const double*>(p[1]), static_cast<const double*>(p[2]),
                static_cast<const uint32_t*>(p[3]), static_cast<const double*>(p[4]), r.speed, r.damping, r.level,
                static_cast<const uint32_t*>(p[5]), static_cast<const double*>(p[6]), r.early, r.late);
        };
    };

    std::vector<Case> cases;
    // One case per argument, each with that argument null. For i == 2 the index array is nulled,
    // because `p[2]` is not passed.
    for (int i = 0; i < 6; ++i) {
        cases.push_back({"kernel array null", false,
                         kernels_with([i](Tables&, const double** p, const int16_t*& idx, uint32_t&) {
                             if (i == 2) {
                                 idx = nullptr;
                             } else {
                                 p[i] = nullptr;
                             }
                         }),
                         kKernels});
    }
    cases.push_back({"kernel count 0", false,
                     kernels_with([](Tables&, const double**, const int16_t*&, uint32_t& n) { n = 0; }), kKernels});
    // Hybrid band, hybrid part, QMF band and QMF part out of range.
    const std::pair<int, int16_t> bad_indices[] = {{0, -1}, {0, 77}, {1, -1}, {1, 2},
                                                   {2, -1}, {2, 64}, {3, -1}, {3, 2}};
    for (const auto& entry : bad_indices) {
        // Named copies: clang 14 cannot capture structured bindings.
        const int field_index = entry.first;
        const int16_t bad = entry.second;
        cases.push_back({"synthesis index out of range", false,
                         kernels_with([field_index, bad](Tables& k, const double**, const int16_t*& idx, uint32_t&) {
                             // Each row has four entries, so this is column `field_index` of row
                             // 100.
                             k.indices[4 * 100 + field_index] = bad;
                             idx = k.indices.data();
                         }),
                         kKernels});
    }
    for (int i = 0; i < 4; ++i) {
        cases.push_back(
            {"field array null", false, field_with([i](Field&, const double** p) { p[i] = nullptr; }), kField});
    }
    // Zero, negative, infinite and NaN radii are all refused.
    for (double radius : {0.0, -1.0, inf, nan}) {
        cases.push_back(
            {"field radius", false, field_with([radius](Field& g, const double**) { g.radius = radius; }), kField});
    }
    cases.push_back({"field coefficient NaN", false, field_with([nan](Field& g, const double** p) {
                         g.coefficients[5000] = nan;
                         p[0] = g.coefficients.data();
                     }),
                     kField});
    cases.push_back({"field delay infinite", false, field_with([inf](Field& g, const double** p) {
                         g.delays[3] = inf;
                         p[1] = g.delays.data();
                     }),
                     kField});
    // A single bad bound, entry 3 here, fails the whole field call.
    for (double bound : {inf, -inf, nan, 4800.5, 1e300}) {
        cases.push_back({"field bound", false, field_with([bound](Field& g, const double** p) {
                             g.bounds[3] = bound;
                             p[2] = g.bounds.data();
                         }),
                         kField});
    }
    cases.push_back({"field band centre NaN", false, field_with([nan](Field& g, const double** p) {
                         g.band_hz[40] = nan;
                         p[3] = g.band_hz.data();
                     }),
                     kField});
    // One case per room array, each with that array null.
    for (int i = 0; i < 7; ++i) {
        cases.push_back({"room array null", false, room_with([i](Room&, const void** p) { p[i] = nullptr; }), kRoom});
    }
    for (double speed : {0.0, -343.3, nan}) {
        cases.push_back({"room speed", false, room_with([speed](Room& r, const void**) { r.speed = speed; }), kRoom});
    }
    // Both -0.01 and 1.0 are refused here.
    for (double damping : {-0.01, 1.0, nan}) {
        cases.push_back(
            {"room damping", false, room_with([damping](Room& r, const void**) { r.damping = damping; }), kRoom});
    }
    // A zero delay is refused on each of the four late lines.
    for (int j = 0; j < 4; ++j) {
        cases.push_back(
            {"late delay 0", false, room_with([j](Room& r, const void**) { r.late_delays[j] = 0; }), kRoom});
    }
    cases.push_back(
        {"late delay huge", false, room_with([](Room& r, const void**) { r.late_delays[2] = 0xFFFFFFFFu; }), kRoom});
    // A zero is refused in either of the two allpass stages.
    for (int s = 0; s < 2; ++s) {
        cases.push_back({"allpass 0", false, room_with([s](Room& r, const void**) { r.allpass[s] = 0; }), kRoom});
    }
    // Configuration is checked before the arguments.
    cases.push_back({"unconfigured set_source with bad slot", false,
                     [&](ekyr_kyrhrtf* h) { return ekyr_kyrhrtf_set_source(h, 16, nullptr, 3, 1.0, 1, 0, 0); },
                     kNotConfigured});
    // 65 frames is not a multiple of 64, yet the call still reports the missing configuration.
    cases.push_back({"unconfigured process with bad frames", false,
                     [&](ekyr_kyrhrtf* h) { return ekyr_kyrhrtf_process(h, nullptr, 65, nullptr, 1.0); },
                     kNotConfigured});
    cases.push_back({"unconfigured finish with bad frames", false,
                     [&](ekyr_kyrhrtf* h) { return ekyr_kyrhrtf_finish(h, 0, nullptr, 0); }, kNotConfigured});
    // Slots run from 0 to 15, so 16 is the first slot refused.
    for (uint32_t slot : {16u, 100u}) {
        cases.push_back({"source slot", true,
                         [&, slot](ekyr_kyrhrtf* h) { return ekyr_kyrhrtf_set_source(h, slot, pos, 1, 1.0, 1, 0, 0); },
                         kSource});
    }
    cases.push_back({"source profile", true,
                     [&](ekyr_kyrhrtf* h) { return ekyr_kyrhrtf_set_source(h, 0, pos, 3, 1.0, 1, 0, 0); }, kSource});
    cases.push_back({"source position", true,
                     [&](ekyr_kyrhrtf* h) { return ekyr_kyrhrtf_set_source(h, 0, nullptr, 1, 1.0, 1, 0, 0); },
                     kSource});
    // 576 is a multiple of 64 but is still refused with the alignment text. That text therefore
    // also covers sizes above the 512 accepted elsewhere.
    for (uint32_t frames : {0u, 63u, 65u, 576u}) {
        cases.push_back({"process frames", true,
                         [frames](ekyr_kyrhrtf* h) { return ekyr_kyrhrtf_process(h, nullptr, frames, out, 1.0); },
                         kProcess});
    }
    // A null input is accepted by calls elsewhere in this file. Only a null output is refused.
    cases.push_back({"process output null", true,
                     [](ekyr_kyrhrtf* h) { return ekyr_kyrhrtf_process(h, nullptr, 64, nullptr, 1.0); },
                     "null output passed to sofa binaural process"});
    for (uint32_t frames : {0u, 100u, 1024u}) {
        cases.push_back({"finish frames", true,
                         [frames](ekyr_kyrhrtf* h) { return ekyr_kyrhrtf_finish(h, frames, out, 1024); }, kFinish});
    }
    cases.push_back(
        {"finish output null", true, [](ekyr_kyrhrtf* h) { return ekyr_kyrhrtf_finish(h, 64, nullptr, 64); }, kFinish});
    // A capacity of 448 is below the 512 frames asked for.
    cases.push_back(
        {"finish capacity", true, [](ekyr_kyrhrtf* h) { return ekyr_kyrhrtf_finish(h, 512, out, 448); }, kFinish});

    // Each case gets a fresh handle, so no configuration or error text carries over from an
    // earlier case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle h;
        if (c.configured) {
            ASSERT_EQ(configure_kernels(h.get(), t), 0);
            ASSERT_EQ(configure_field(h.get(), f), 0);
            ASSERT_EQ(configure_room(h.get(), room), 0);
        }
        EXPECT_EQ(c.call(h.get()), -1);
        EXPECT_STREQ(ekyr_kyrhrtf_last_error(h.get()), c.text);
    }
}

TEST(KyrhrtfApi, StateTable) {
    const Tables t = probe_tables();
    const Field f = flat_field();
    const Room room;
    const double pos[3] = {0, 1, 0};
    double out[1024];
    Handle h;
    // Any missing configuration keeps set_source, process and finish out.
    ASSERT_EQ(configure_kernels(h.get(), t), 0);
    ASSERT_EQ(configure_field(h.get(), f), 0);
    // The room is still missing, so the call fails even though kernels and field are set.
    EXPECT_EQ(ekyr_kyrhrtf_set_source(h.get(), 1, pos, 1, 1.0, 1, 0, 0), -1);
    EXPECT_STREQ(ekyr_kyrhrtf_last_error(h.get()), kNotConfigured);
    EXPECT_EQ(ekyr_kyrhrtf_reset(h.get()), 0);  // reset works unconfigured and clears the text
    EXPECT_STREQ(ekyr_kyrhrtf_last_error(h.get()), "");
    ASSERT_EQ(configure_room(h.get(), room), 0);
    // This works after `reset`, which shows that `reset` kept the kernels and field.
    EXPECT_EQ(ekyr_kyrhrtf_set_source(h.get(), 1, pos, 1, 1.0, 1, 0, 0), 0);

    // A failed configure call keeps the earlier configuration; successful
    // set_source / process calls leave the text as it was.
    Field bad = f;
    bad.radius = 0.0;
    // A radius of 0 is refused. The field configured before stays in use, and the calls below
    // still succeed.
    EXPECT_EQ(configure_field(h.get(), bad), -1);
    // Returns 0 because 512 frames do not yet pass the 961-frame latency.
    EXPECT_EQ(ekyr_kyrhrtf_process(h.get(), nullptr, 512, out, 1.0), 0);
    EXPECT_STREQ(ekyr_kyrhrtf_last_error(h.get()), kField);
    EXPECT_EQ(ekyr_kyrhrtf_set_source(h.get(), 2, pos, 1, 1.0, 1, 0, 0), 0);
    EXPECT_STREQ(ekyr_kyrhrtf_last_error(h.get()), kField);
    // A successful configure call clears the text left by the failed one.
    EXPECT_EQ(configure_room(h.get(), room), 0);
    EXPECT_STREQ(ekyr_kyrhrtf_last_error(h.get()), "");
}

TEST(KyrhrtfApi, LatencyIsDroppedOnce) {
    const Tables t = probe_tables();
    const Field f = flat_field();
    const Room room;
    double out[1024];
    struct Run {
        uint32_t frames;
        std::vector<int> returns;  // first calls, then `frames` for ever
    };
    // Traced for 512 frames per call: after 2 calls, 1024 frames have passed, and 1024 - 961 = 63.
    // For 64 frames per call, 15 calls reach only 960 frames, and the 16th gives 1024 - 961 = 63.
    // For 448 frames per call, the third call gives 1344 - 961 = 383.
    const Run runs[] = {
        {512, {0, 63, 512, 512}},
        {64, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 63, 64, 64}},
        {448, {0, 0, 448 * 3 - 961, 448}},
    };
    for (const Run& run : runs) {
        Handle h(t, f, room);
        // The second pass must repeat the same returns, which holds only if `reset` restarts the
        // count.
        for (int pass = 0; pass < 2; ++pass) {
            for (size_t i = 0; i < run.returns.size(); ++i) {
                EXPECT_EQ(ekyr_kyrhrtf_process(h.get(), nullptr, run.frames, out, 1.0), run.returns[i])
                    << run.frames << " call " << i << " pass " << pass;
            }
            // reset, and any configure call, start the count again.
            if (pass == 0) {
                EXPECT_EQ(ekyr_kyrhrtf_reset(h.get()), 0);
            }
        }
        // Pass 1 ends with no `reset`, so only this configure call can make the latency count
        // start again.
        EXPECT_EQ(configure_room(h.get(), room), 0);
        // `finish` counts against the latency as `process` does. The first 512 frames give 0, the
        // next give 1024 - 961 = 63, and after that the full 512. A capacity of 1024 above the 512
        // frames asked for is accepted.
        EXPECT_EQ(ekyr_kyrhrtf_finish(h.get(), 512, out, 512), 0);
        EXPECT_EQ(ekyr_kyrhrtf_finish(h.get(), 512, out, 1024), 63);
        EXPECT_EQ(ekyr_kyrhrtf_finish(h.get(), 512, out, 512), 512);
    }
}

}  // namespace
