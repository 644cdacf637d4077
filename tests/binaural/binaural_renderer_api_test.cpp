// The exported second binaural renderer: handle life cycle, the texts of
// every failure, failed calls that change nothing, and the signal state kept
// and cleared across calls.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "binaural_renderer_fixture.h"
#include "ekyr_binaural_renderer.h"
#include "tools/sign_patterns.h"

namespace {

using kyr::test::CallSignals;
using kyr::test::kOutputValues;
using kyr::test::RandomKernels;
using kyr::test::RoomArgs;
using kyr::test::RoomCall;

// The exact texts ekyr_binaural_renderer_last_error returns for each failure; the tests compare
// them whole, so any change of wording in the renderer must be made here too.
constexpr const char* kNotConfigured = "binaural renderer is not configured";
constexpr const char* kBadKernels = "invalid binaural kernel configuration";
constexpr const char* kBadProcess = "invalid binaural process arguments";
constexpr const char* kBadRoom = "invalid binaural room configuration";
constexpr const char* kAllpassDelay = "binaural allpass delay must be positive";
constexpr const char* kRoomDelay = "binaural room delay must be positive";
constexpr const char* kRoomTooLong = "binaural room delay exceeds 8192 slots";
constexpr const char* kRoomNotFinite = "binaural room values must be finite";
constexpr const char* kRoomRange = "binaural room values must lie within -1e6..1e6";
constexpr const char* kAllpassGain = "binaural allpass gain must lie within -1..1";
constexpr const char* kOutputDelay = "binaural room output delay exceeds the longest line delay";
constexpr const char* kTapDelay = "binaural room tap delay must be below the longest line delay";
constexpr const char* kUnstable =
    "binaural room feedback is unstable: the line gains times the feedback matrix exceed 1";
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// kMax is the largest magnitude the renderer accepts for most doubles; kBeyond, the next double
// above it, is the smallest value that must be rejected, so each range test hits the bound
// exactly.
constexpr double kMax = EKYR_BINAURAL_MAX_MAGNITUDE;
const double kBeyond = std::nextafter(kMax, kInf);

// Lets unique_ptr free handles through the C API, so every renderer made by a test is destroyed
// even when an ASSERT leaves the test early.
struct Deleter {
    void operator()(ekyr_binaural_renderer* r) const { ekyr_binaural_renderer_destroy(r); }
};
using Handle = std::unique_ptr<ekyr_binaural_renderer, Deleter>;

// EXPECT rather than ASSERT because the helper returns a value; a failed create is still reported,
// and the test goes on with a null handle.
Handle make() {
    Handle h(ekyr_binaural_renderer_create());
    EXPECT_NE(h, nullptr);
    return h;
}

// A renderer on random tables with a room that has every part in use.
RoomArgs busy_room() {
    // Two diffusers, four line delays whose longest is 5, a mixed feedback matrix, an output delay
    // of 3 (within 0..5) and taps at 1 and 4 (both below 5), so each stage of the room is
    // configured and checked.
    RoomArgs room;
    room.diffuser_delays = {2, 3};
    room.diffuser_gains = {0.4, -0.6};
    room.line_delays = {2, 5, 3, 4};
    for (int k = 0; k < 16; ++k) room.feedback[k] = (k % 3 == 0) ? 0.4 : -0.15;
    room.output_delay = 3;
    room.add_unit_tap(1);
    room.add_unit_tap(4);
    return room;
}

// Kernels first, then the room, since process needs both. Two handles made with the same seed are
// twins: given the same calls they give equal output, which the tests use to show that state did
// or did not change.
Handle make_configured(uint32_t seed = 1) {
    Handle h = make();
    EXPECT_EQ(RandomKernels(seed).apply(h.get()), 0);
    EXPECT_EQ(busy_room().apply(h.get()), 0);
    return h;
}

// Copies the C string, so EXPECT_EQ compares the text and not the pointers.
std::string error_of(const Handle& h) {
    return ekyr_binaural_renderer_last_error(h.get());
}

// With a null handle, every call that returns a code gives -1, and last_error still gives a text.
// The process helper still returns kOutputValues doubles, and destroy must accept null.
TEST(BinauralRendererApi, NullHandle) {
    EXPECT_STREQ(ekyr_binaural_renderer_last_error(nullptr), "null binaural renderer handle");
    EXPECT_EQ(ekyr_binaural_renderer_reset(nullptr), -1);
    EXPECT_EQ(RandomKernels(1).apply(nullptr), -1);
    EXPECT_EQ(RoomArgs().apply(nullptr), -1);
    EXPECT_EQ(CallSignals().process(nullptr, 1.0).size(), kOutputValues);
    int32_t rc = 0;
    CallSignals().process(nullptr, 1.0, &rc);
    EXPECT_EQ(rc, -1);
    ekyr_binaural_renderer_destroy(nullptr);
}

TEST(BinauralRendererApi, FreshHandleHasNoError) {
    Handle h = make();
    EXPECT_EQ(error_of(h), "");
    // The reset call itself must succeed on a handle that has neither tables nor a room.
    EXPECT_EQ(ekyr_binaural_renderer_reset(h.get()), 0);  // needs no configuration
}

TEST(BinauralRendererApi, ProcessNeedsBothConfigurations) {
    // which 0 configures nothing, 1 only the kernels, 2 only the room; all three must fail with
    // the same not-configured text.
    for (int which = 0; which < 3; ++which) {
        Handle h = make();
        if (which == 1) {
            ASSERT_EQ(RandomKernels(1).apply(h.get()), 0);
        } else if (which == 2) {
            ASSERT_EQ(RoomArgs().apply(h.get()), 0);
        }
        int32_t rc = 0;
        CallSignals::random(2).process(h.get(), 1.0, &rc);
        EXPECT_EQ(rc, -1) << which;
        EXPECT_EQ(error_of(h), kNotConfigured) << which;
    }
}

// Each case spoils one field of a copy of valid random tables. Going by the cases, each kernel
// entry takes four indices: the first a hybrid band 0..76, the third a QMF band 0..63.
TEST(BinauralRendererApi, KernelConfigurationFailures) {
    const RandomKernels k(3);
    struct Case {
        const char* name;
        std::function<void(RandomKernels&, uint32_t&)> spoil;
    };
    const Case cases[] = {
        {"count 0", [](RandomKernels&, uint32_t& n) { n = 0; }},
        {"hybrid band 77", [](RandomKernels& t, uint32_t&) { t.indices[4 * 9] = 77; }},
        {"hybrid band -1", [](RandomKernels& t, uint32_t&) { t.indices[0] = -1; }},
        {"QMF band 64", [](RandomKernels& t, uint32_t&) { t.indices[4 * 153 + 2] = 64; }},
        {"QMF band -1", [](RandomKernels& t, uint32_t&) { t.indices[4 * 20 + 2] = -1; }},
        {"analysis tap NaN", [](RandomKernels& t, uint32_t&) { t.analysis[639] = kNan; }},
        {"low kernel infinite", [](RandomKernels& t, uint32_t&) { t.low_kernel[0] = kInf; }},
        {"synthesis value NaN", [](RandomKernels& t, uint32_t&) { t.values[153] = kNan; }},
        {"synthesis basis infinite", [](RandomKernels& t, uint32_t&) { t.basis[1000] = -kInf; }},
        {"synthesis tap NaN", [](RandomKernels& t, uint32_t&) { t.taps[2559] = kNan; }},
        // Every value within -1e6..1e6.
        {"analysis tap 1e308", [](RandomKernels& t, uint32_t&) { t.analysis[3] = 1e308; }},
        {"low kernel -2e6", [](RandomKernels& t, uint32_t&) { t.low_kernel[2495] = -2e6; }},
        {"synthesis value just beyond 1e6", [](RandomKernels& t, uint32_t&) { t.values[77] = kBeyond; }},
        {"synthesis basis -1e7", [](RandomKernels& t, uint32_t&) { t.basis[32767] = -1e7; }},
        {"synthesis tap 1e300", [](RandomKernels& t, uint32_t&) { t.taps[10] = 1e300; }},
    };
    for (const Case& c : cases) {
        Handle h = make();
        // A fresh copy for each case, so the spoils never pile up and each failure has a single
        // cause.
        RandomKernels t = k;
        uint32_t n = t.count();
        c.spoil(t, n);
        EXPECT_EQ(
            ekyr_binaural_renderer_configure_kernels(h.get(), t.analysis.data(), t.low_kernel.data(), t.indices.data(),
                                                     t.values.data(), n, t.basis.data(), t.taps.data()),
            -1)
            << c.name;
        EXPECT_EQ(error_of(h), kBadKernels) << c.name;
    }
    // null_arg 0..5 nulls each of the six array arguments in turn, while the count stays valid, so
    // only the null pointer can cause the failure.
    for (int null_arg = 0; null_arg < 6; ++null_arg) {
        Handle h = make();
        // Returns nullptr in the chosen slot, and elsewhere the pointer with its own type, so one
        // lambda serves every array.
        auto pick = [&](const auto* p, int i) { return null_arg == i ? nullptr : p; };
        EXPECT_EQ(ekyr_binaural_renderer_configure_kernels(
                      h.get(), pick(k.analysis.data(), 0), pick(k.low_kernel.data(), 1), pick(k.indices.data(), 2),
                      pick(k.values.data(), 3), k.count(), pick(k.basis.data(), 4), pick(k.taps.data(), 5)),
                  -1)
            << null_arg;
        EXPECT_EQ(error_of(h), kBadKernels) << null_arg;
    }
    // The edges of the bands and of the values, and any non-zero part
    // meaning imaginary, are accepted.
    Handle h = make();
    RandomKernels t = k;
    t.values[5] = kMax;
    t.basis[0] = -kMax;
    // 76 and 63 are the highest hybrid and QMF bands; -4 and 9 in the second and fourth slots are
    // accepted.
    t.indices[0] = 76;
    t.indices[1] = -4;
    t.indices[2] = 63;
    t.indices[3] = 9;
    EXPECT_EQ(t.apply(h.get()), 0);
    EXPECT_EQ(error_of(h), "");
}

TEST(BinauralRendererApi, RoomConfigurationFailures) {
    struct Case {
        const char* name;
        std::function<void(RoomArgs&, RoomCall&)> spoil;
        // Each case starts from a default RoomArgs and its call; spoil may change the arrays (then
        // rebuild the call) or change only the call's pointers and counts.
        const char* text;  // null: accepted
    };
    const Case cases[] = {
        {"bands 63", [](RoomArgs&, RoomCall& c) { c.bands = 63; }, kBadRoom},
        {"bands 65", [](RoomArgs&, RoomCall& c) { c.bands = 65; }, kBadRoom},
        {"null line delays", [](RoomArgs&, RoomCall& c) { c.line_delays = nullptr; }, kBadRoom},
        {"null feedback", [](RoomArgs&, RoomCall& c) { c.feedback = nullptr; }, kBadRoom},
        {"null line gains", [](RoomArgs&, RoomCall& c) { c.line_gains = nullptr; }, kBadRoom},
        {"null output weights", [](RoomArgs&, RoomCall& c) { c.output_weights = nullptr; }, kBadRoom},
        {"null ear mix", [](RoomArgs&, RoomCall& c) { c.ear_mix = nullptr; }, kBadRoom},
        {"diffuser without delays",
         [](RoomArgs&, RoomCall& c) {
             // A diffuser count of 1 with a null delay array must be rejected, not read.
             c.diffuser_count = 1;
             c.diffuser_delays = nullptr;
         },
         kBadRoom},
        {"diffuser without gains",
         [](RoomArgs& a, RoomCall& c) {
             a.diffuser_delays = {2};
             c.diffuser_count = 1;
             c.diffuser_delays = a.diffuser_delays.data();
             c.diffuser_gains = nullptr;
         },
         kBadRoom},
        {"tap without matrices",
         [](RoomArgs& a, RoomCall& c) {
             a.add_unit_tap(1);
             // The call is rebuilt after add_unit_tap so that its pointers and tap count include
             // the new tap; only then is one array nulled.
             c = a.call();
             c.tap_matrices = nullptr;
         },
         kBadRoom},
        {"tap without gains",
         [](RoomArgs& a, RoomCall& c) {
             a.add_unit_tap(1);
             c = a.call();
             c.tap_gains = nullptr;
         },
         kBadRoom},
        {"no diffusers, no taps, null arrays",
         [](RoomArgs&, RoomCall& c) {
             // With no diffusers and no taps these arrays are never needed, so null pointers are
             // accepted.
             c.diffuser_delays = nullptr;
             c.diffuser_gains = nullptr;
             c.tap_delays = nullptr;
             c.tap_gains = nullptr;
             c.tap_matrices = nullptr;
         },
         nullptr},
        {"bad bands before a zero diffuser delay",
         [](RoomArgs& a, RoomCall& c) {
             a.diffuser_delays = {0};
             a.diffuser_gains = {0.5};
             c = a.call();
             // The bands are checked before the diffuser delays: the invalid-room text comes, not
             // the allpass-delay one, although the delay 0 would also fail.
             c.bands = 32;
         },
         kBadRoom},
        {"second diffuser delay 0",
         [](RoomArgs& a, RoomCall& c) {
             // Every diffuser is checked, not only the first: the zero comes second.
             a.diffuser_delays = {3, 0};
             a.diffuser_gains = {0.5, 0.5};
             c = a.call();
         },
         kAllpassDelay},
        {"all line delays 0",
         [](RoomArgs& a, RoomCall& c) {
             // Only the longest line delay must be positive: all zeros fail, while the next case,
             // with a single 3, passes.
             a.line_delays = {0, 0, 0, 0};
             c = a.call();
         },
         kRoomDelay},
        {"one line delay non-zero",
         [](RoomArgs& a, RoomCall& c) {
             a.line_delays = {0, 3, 0, 0};
             c = a.call();
         },
         nullptr},
        {"line delay at the limit",
         [](RoomArgs& a, RoomCall& c) {
             // The limit of 8192 slots is inclusive: 8192 passes and 8193, in the next case,
             // fails.
             a.line_delays = {8192, 1, 1, 1};
             c = a.call();
         },
         nullptr},
        {"line delay over the limit",
         [](RoomArgs& a, RoomCall& c) {
             a.line_delays = {1, 8193, 1, 1};
             c = a.call();
         },
         kRoomTooLong},
        {"line delay 2^32 - 1",
         [](RoomArgs& a, RoomCall& c) {
             // The largest uint32 is reported as too long, like 8193.
             a.line_delays = {1, 1, 1, 0xffffffffu};
             c = a.call();
         },
         kRoomTooLong},
        {"diffusers at the limit together",
         [](RoomArgs& a, RoomCall& c) {
             // The diffuser delays count together against the same limit: 4096 + 4096 = 8192
             // passes, 4096 + 4097 = 8193 fails.
             a.diffuser_delays = {4096, 4096};
             a.diffuser_gains = {0.5, 0.5};
             c = a.call();
         },
         nullptr},
        {"diffusers over the limit together",
         [](RoomArgs& a, RoomCall& c) {
             a.diffuser_delays = {4096, 4097};
             a.diffuser_gains = {0.5, 0.5};
             c = a.call();
         },
         kRoomTooLong},
        {"diffusers of 2^32 - 1 slots",
         [](RoomArgs& a, RoomCall& c) {
             // Two delays of 2^32 - 1 each are still rejected as too long.
             a.diffuser_delays = {0xffffffffu, 0xffffffffu};
             a.diffuser_gains = {0.5, 0.5};
             c = a.call();
         },
         kRoomTooLong},
        // Every double finite.
        {"feedback NaN",
         [](RoomArgs& a, RoomCall& c) {
             // Each array of doubles is checked for NaN and infinity, with its own text ahead of
             // the range and stability checks.
             a.feedback[5] = kNan;
             c = a.call();
         },
         kRoomNotFinite},
        {"diffuser gain NaN",
         [](RoomArgs& a, RoomCall& c) {
             a.diffuser_delays = {2};
             a.diffuser_gains = {kNan};
             c = a.call();
         },
         kRoomNotFinite},
        {"line gain infinite",
         [](RoomArgs& a, RoomCall& c) {
             // Line gains are complex pairs, two doubles per band and line, as the stride 2 in the
             // full-scale test shows; 511 is the imaginary part of the last pair.
             a.line_gains[511] = kInf;
             c = a.call();
         },
         kRoomNotFinite},
        {"output weight NaN",
         [](RoomArgs& a, RoomCall& c) {
             a.output_weights[0] = kNan;
             c = a.call();
         },
         kRoomNotFinite},
        {"ear mix infinite",
         [](RoomArgs& a, RoomCall& c) {
             a.ear_mix[1023] = -kInf;
             c = a.call();
         },
         kRoomNotFinite},
        {"tap gain NaN",
         [](RoomArgs& a, RoomCall& c) {
             a.add_unit_tap(0);
             a.tap_gains[127] = kNan;
             c = a.call();
         },
         kRoomNotFinite},
        {"tap matrix infinite",
         [](RoomArgs& a, RoomCall& c) {
             a.add_unit_tap(0);
             a.add_unit_tap(0);
             a.tap_matrices[31] = kInf;
             c = a.call();
         },
         kRoomNotFinite},
        // Every other double within -1e6..1e6, before the stability check.
        {"line gain 1e300 without feedback",
         [](RoomArgs& a, RoomCall& c) {
             // A huge line gain with no feedback gives the range text: the range check does not
             // wait for the stability check.
             a.line_gains[6] = 1e300;
             c = a.call();
         },
         kRoomRange},
        {"feedback 2e6",
         [](RoomArgs& a, RoomCall& c) {
             // 2e6 would also be unstable, yet the range text wins, which shows the order of the
             // checks.
             a.feedback[15] = 2e6;
             c = a.call();
         },
         kRoomRange},
        {"output weight just beyond -1e6",
         [](RoomArgs& a, RoomCall& c) {
             // The range is symmetric: just past -1e6 fails as just past 1e6 does.
             a.output_weights[255] = -kBeyond;
             c = a.call();
         },
         kRoomRange},
        {"ear mix 1e7",
         [](RoomArgs& a, RoomCall& c) {
             a.ear_mix[513] = 1e7;
             c = a.call();
         },
         kRoomRange},
        {"tap gain -1e308",
         [](RoomArgs& a, RoomCall& c) {
             a.add_unit_tap(0);
             a.tap_gains[64] = -1e308;
             c = a.call();
         },
         kRoomRange},
        {"tap matrix 1.5e6",
         [](RoomArgs& a, RoomCall& c) {
             a.add_unit_tap(0);
             a.tap_matrices[7] = 1.5e6;
             c = a.call();
         },
         kRoomRange},
        {"weights, ear mix and tap values at 1e6",
         [](RoomArgs& a, RoomCall& c) {
             // Exactly ±1e6 passes, in every kind of array the range covers.
             a.add_unit_tap(0);
             a.tap_gains[0] = -kMax;
             a.tap_matrices[0] = kMax;
             a.output_weights[0] = kMax;
             a.ear_mix[0] = -kMax;
             c = a.call();
         },
         nullptr},
        // Allpass gains within -1..1: a larger one grows without end.
        {"diffuser gain 1.5",
         [](RoomArgs& a, RoomCall& c) {
             a.diffuser_delays = {2, 3};
             a.diffuser_gains = {0.5, 1.5};
             c = a.call();
         },
         kAllpassGain},
        {"diffuser gain 5e6",
         [](RoomArgs& a, RoomCall& c) {
             // Diffuser gains are kept to the allpass bound, so even 5e6 reports the allpass-gain
             // text, not the range text.
             a.diffuser_delays = {2};
             a.diffuser_gains = {5e6};
             c = a.call();
         },
         kAllpassGain},
        {"diffuser gains -1 and 1",
         [](RoomArgs& a, RoomCall& c) {
             // Both ends of -1..1 are accepted.
             a.diffuser_delays = {2, 3};
             a.diffuser_gains = {-1.0, 1.0};
             c = a.call();
         },
         nullptr},
        // Delays within the ring of B = 5 slots: the output delay 0..5, a tap
        // 0..4.
        {"output delay B",
         [](RoomArgs& a, RoomCall& c) {
             // B is the longest line delay, 5 here; the output delay may equal it.
             a.line_delays = {2, 5, 3, 4};
             a.output_delay = 5;
             c = a.call();
         },
         nullptr},
        {"output delay B + 1",
         [](RoomArgs& a, RoomCall& c) {
             a.line_delays = {2, 5, 3, 4};
             a.output_delay = 6;
             c = a.call();
         },
         kOutputDelay},
        {"output delay 2^32 - 1",
         [](RoomArgs& a, RoomCall& c) {
             // The largest uint32 is rejected as an output delay.
             a.output_delay = 0xffffffffu;
             c = a.call();
         },
         kOutputDelay},
        {"tap delay B - 1",
         [](RoomArgs& a, RoomCall& c) {
             a.line_delays = {2, 5, 3, 4};
             a.add_unit_tap(4);
             c = a.call();
         },
         nullptr},
        {"tap delay B",
         [](RoomArgs& a, RoomCall& c) {
             // The first tap at 0 passes; the second, at B = 5, is checked as well and fails.
             a.line_delays = {2, 5, 3, 4};
             a.add_unit_tap(0);
             a.add_unit_tap(5);
             c = a.call();
         },
         kTapDelay},
        {"tap delay 2^32 - 1",
         [](RoomArgs& a, RoomCall& c) {
             // With the default line delays, a tap of 2^32 - 1 fails the below-longest-delay
             // check.
             a.add_unit_tap(0xffffffffu);
             c = a.call();
         },
         kTapDelay},
        // The network may not amplify: diag(line gains) x feedback has a
        // largest singular value of at most 1.
        {"feedback 5 on line 0",
         [](RoomArgs& a, RoomCall& c) {
             a.feedback[0] = 5.0;
             c = a.call();
         },
         kUnstable},
        {"feedback 1 on line 0 (lossless)",
         [](RoomArgs& a, RoomCall& c) {
             // A singular value of exactly 1 passes: the bound is inclusive.
             a.feedback[0] = 1.0;
             c = a.call();
         },
         nullptr},
        {"Hadamard / 2 (lossless)",
         [](RoomArgs& a, RoomCall& c) {
             // Each row of this Hadamard matrix has four entries of ±1 and a norm of 2, and the
             // rows are orthogonal, so half of it is orthogonal, with every singular value 1.
             const double h[16] = {1, 1, 1, 1, 1, -1, 1, -1, 1, 1, -1, -1, 1, -1, -1, 1};
             for (int k = 0; k < 16; ++k) a.feedback[k] = 0.5 * h[k];
             c = a.call();
         },
         nullptr},
        // Each entry 0.3, yet the all-ones direction is fed back 1.2 times
        // over: a largest singular value of 4 x 0.3.
        {"all entries 0.3",
         [](RoomArgs& a, RoomCall& c) {
             a.feedback.fill(0.3);
             c = a.call();
         },
         kUnstable},
        {"all entries 0.25",
         [](RoomArgs& a, RoomCall& c) {
             // 0.25 in every entry gives 4 x 0.25 = 1, exactly at the bound, so it passes where
             // 0.3 fails.
             a.feedback.fill(0.25);
             c = a.call();
         },
         nullptr},
        // The line gains count: a contracting matrix made to amplify in one
        // band by a line gain of 1.5 i.
        {"line gain 1.5 i in band 40",
         [](RoomArgs& a, RoomCall& c) {
             a.feedback[0] = 0.9;
             a.line_gains[2 * (40 * 4)] = 0.0;
             a.line_gains[2 * (40 * 4) + 1] = 1.5;
             c = a.call();
         },
         kUnstable},
    };
    for (const Case& c : cases) {
        // A fresh handle for each case, so no text or configuration from an earlier case can
        // affect this one.
        Handle h = make();
        RoomArgs args;
        RoomCall call = args.call();
        c.spoil(args, call);
        const int32_t rc = call.apply(h.get());
        if (c.text == nullptr) {
            EXPECT_EQ(rc, 0) << c.name;
            EXPECT_EQ(error_of(h), "") << c.name;
        } else {
            EXPECT_EQ(rc, -1) << c.name;
            EXPECT_EQ(error_of(h), c.text) << c.name;
        }
    }
}

TEST(BinauralRendererApi, ProcessArgumentFailures) {
    Handle h = make_configured();
    const CallSignals s = CallSignals::random(4);
    // The output is filled with 7.0 before the calls, so any write by a failing call shows up.
    std::vector<double> out(kOutputValues, 7.0);
    struct Case {
        const char* name;
        const double* input;
        const double* filters;
        const double* sends;
        double gain;
        double* output;
    };
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> bad_filters = s.filters;
    // One bad value deep in the filter array must be found, not only one at the start.
    bad_filters[4927] = std::nan("");
    std::vector<double> bad_sends = s.sends;
    bad_sends[7] = -inf;
    std::vector<double> large_filters = s.filters;
    large_filters[0] = 1e7;
    std::vector<double> large_sends = s.sends;
    large_sends[15] = -kBeyond;
    const Case cases[] = {
        {"null input", nullptr, s.filters.data(), s.sends.data(), 1.0, out.data()},
        {"null filters", s.input.data(), nullptr, s.sends.data(), 1.0, out.data()},
        {"null sends", s.input.data(), s.filters.data(), nullptr, 1.0, out.data()},
        {"null output", s.input.data(), s.filters.data(), s.sends.data(), 1.0, nullptr},
        {"gain +inf", s.input.data(), s.filters.data(), s.sends.data(), inf, out.data()},
        {"gain -inf", s.input.data(), s.filters.data(), s.sends.data(), -inf, out.data()},
        {"gain NaN", s.input.data(), s.filters.data(), s.sends.data(), std::nan(""), out.data()},
        {"filter NaN", s.input.data(), bad_filters.data(), s.sends.data(), 1.0, out.data()},
        {"send infinite", s.input.data(), s.filters.data(), bad_sends.data(), 1.0, out.data()},
        // Gains, filters and sends within -1e6..1e6.
        {"gain 1e308", s.input.data(), s.filters.data(), s.sends.data(), 1e308, out.data()},
        {"gain just beyond -1e6", s.input.data(), s.filters.data(), s.sends.data(), -kBeyond, out.data()},
        {"filter 1e7", s.input.data(), large_filters.data(), s.sends.data(), 1.0, out.data()},
        {"send just beyond -1e6", s.input.data(), s.filters.data(), large_sends.data(), 1.0, out.data()},
    };
    for (const Case& c : cases) {
        // Every failure must leave the output buffer untouched, checked after each case.
        EXPECT_EQ(ekyr_binaural_renderer_process(h.get(), c.input, c.filters, c.sends, c.gain, c.output), -1) << c.name;
        EXPECT_EQ(error_of(h), kBadProcess) << c.name;
        for (double v : out) ASSERT_EQ(v, 7.0) << c.name;
    }
    // The failures changed nothing: the next call equals a fresh renderer's.
    Handle twin = make_configured();
    // The twin has seen no calls; equal output shows the failed calls advanced no history.
    EXPECT_EQ(s.process(h.get(), 1.0), s.process(twin.get(), 1.0));
    EXPECT_EQ(error_of(h), kBadProcess);  // a successful process keeps the text
}

// Failed configure calls leave the tables, the room and the running signal
// as they were; successful ones clear the signal and the text.
TEST(BinauralRendererApi, FailedConfigurationChangesNothing) {
    // The twin sees the same successful calls but none of the failing ones.
    Handle h = make_configured();
    Handle twin = make_configured();
    const CallSignals a = CallSignals::random(5);
    const CallSignals b = CallSignals::random(6);
    ASSERT_EQ(a.process(h.get(), 1.0), a.process(twin.get(), 1.0));

    RandomKernels other(9);
    other.indices[2] = 64;
    // Index 2 is the QMF band, and 64 is one past its range.
    EXPECT_EQ(other.apply(h.get()), -1);
    RoomArgs room = busy_room();
    room.diffuser_delays[1] = 0;
    EXPECT_EQ(room.apply(h.get()), -1);
    room.diffuser_delays[1] = 3;
    room.line_delays = {0, 0, 0, 0};
    EXPECT_EQ(room.apply(h.get()), -1);
    room.line_delays = {9000, 1, 1, 1};
    EXPECT_EQ(room.apply(h.get()), -1);
    // After several failures in a row, the text is that of the last.
    EXPECT_EQ(error_of(h), kRoomTooLong);
    room.line_delays = {2, 5, 3, 4};
    room.feedback[3] = kNan;
    EXPECT_EQ(room.apply(h.get()), -1);
    EXPECT_EQ(error_of(h), kRoomNotFinite);
    room.feedback[3] = 5.0;
    EXPECT_EQ(room.apply(h.get()), -1);
    EXPECT_EQ(error_of(h), kUnstable);
    room.feedback[3] = 0.4;
    room.tap_gains[9] = 1e300;
    EXPECT_EQ(room.apply(h.get()), -1);
    EXPECT_EQ(error_of(h), kRoomRange);
    room.tap_gains[9] = 0.0;
    room.output_delay = 0xffffffffu;
    EXPECT_EQ(room.apply(h.get()), -1);
    EXPECT_EQ(error_of(h), kOutputDelay);

    // After eight rejected configurations, the tables, room and histories still match the twin's,
    // at two gains.
    EXPECT_EQ(b.process(h.get(), 1.0), b.process(twin.get(), 1.0));
    EXPECT_EQ(b.process(h.get(), 0.5), b.process(twin.get(), 0.5));
}

TEST(BinauralRendererApi, ConfigureAndResetClearTheSignal) {
    const CallSignals a = CallSignals::random(7);
    const CallSignals b = CallSignals::random(8);
    Handle h = make_configured();
    const std::vector<double> first = a.process(h.get(), 1.0);
    const std::vector<double> second = b.process(h.get(), 1.0);
    // A third call with the first input differs from the first output, because the histories and
    // the room tail carry over between calls.
    ASSERT_NE(a.process(h.get(), 1.0), first);  // histories and room carry over

    EXPECT_EQ(ekyr_binaural_renderer_reset(h.get()), 0);
    // After reset, replaying a then b reproduces both outputs exactly, so reset clears every kind
    // of state.
    EXPECT_EQ(a.process(h.get(), 1.0), first);
    EXPECT_EQ(b.process(h.get(), 1.0), second);

    // Dirties the state again before each reconfiguration.
    a.process(h.get(), 1.0);
    // Reapplying the same kernels, with the room left in place, clears the signal: the next call
    // equals the first.
    ASSERT_EQ(RandomKernels(1).apply(h.get()), 0);
    EXPECT_EQ(a.process(h.get(), 1.0), first);
    a.process(h.get(), 1.0);
    ASSERT_EQ(busy_room().apply(h.get()), 0);
    EXPECT_EQ(a.process(h.get(), 1.0), first);

    // Success empties the error text.
    int32_t rc = 0;
    // A NaN gain fails and sets the text, so the reset that follows has a text to clear.
    CallSignals().process(h.get(), std::nan(""), &rc);
    ASSERT_EQ(rc, -1);
    EXPECT_EQ(ekyr_binaural_renderer_reset(h.get()), 0);
    EXPECT_EQ(error_of(h), "");
}

// Every value at the largest magnitude the renderer takes, in several sign
// patterns, on full-scale input: kernel tables at 1e6; a room with
// diffusers of gain 1 in magnitude, a lossless network of line gains 1e6
// (times a feedback matrix of Hadamard / 2e6), weights, ear mix and three
// taps of gains and matrices at 1e6; filters, sends and the gain at 1e6.
// Every sample of 16 calls is finite.
TEST(BinauralRendererApi, LargestValuesOnFullScaleInputRenderFinite) {
    // Each sign pattern drives the values to ±1e6 in its own arrangement; Signs gives a fixed
    // sequence of signs from seed 21.
    for (const kyr::test::SignPattern& p : kyr::test::kSignPatterns) {
        SCOPED_TRACE(p.name);
        kyr::test::Signs signs(p, 21);
        RandomKernels k(22);
        for (auto* v : {&k.analysis, &k.low_kernel, &k.values, &k.basis, &k.taps}) signs.fill(*v, kMax);
        RoomArgs room;
        room.diffuser_delays = {2, 3};
        // Two zeros give the array its size; fill then puts in signed gains of magnitude 1, the
        // allpass bound.
        room.diffuser_gains = {0.0, 0.0};
        signs.fill(room.diffuser_gains, 1.0);
        room.line_delays = {2, 5, 3, 4};
        const double hadamard[16] = {1, 1, 1, 1, 1, -1, 1, -1, 1, 1, -1, -1, 1, -1, -1, 1};
        // With line gains of ±1e6, diag(gains) x feedback is a signed Hadamard / 2, an orthogonal
        // matrix, so the network sits exactly at the stability bound.
        for (int i = 0; i < 16; ++i) room.feedback[i] = hadamard[i] * 0.5 / kMax;
        for (size_t i = 0; i < 256; ++i) {
            // Real parts of ±1e6 and zero imaginary parts for all 256 band and line gains.
            room.line_gains[2 * i] = signs.next() * kMax;
            room.line_gains[2 * i + 1] = 0.0;
        }
        room.output_delay = 3;
        signs.fill(room.output_weights, kMax);
        signs.fill(room.ear_mix, kMax);
        // Tap delays 0, 1 and 4 all lie below the longest line delay of 5.
        for (uint32_t delay : {0u, 1u, 4u}) room.add_unit_tap(delay);
        signs.fill(room.tap_gains, kMax);
        signs.fill(room.tap_matrices, kMax);
        Handle h = make();
        ASSERT_EQ(k.apply(h.get()), 0) << error_of(h);
        ASSERT_EQ(room.apply(h.get()), 0) << error_of(h);

        CallSignals s;
        signs.fill(s.filters, kMax);
        signs.fill(s.sends, kMax);
        double peak = 0.0;
        for (int call = 0; call < 16; ++call) {
            // New full-scale input each call, so the state keeps being fed through all 16 calls.
            signs.fill(s.input, 1.0);
            int32_t rc = 0;
            const std::vector<double> out = s.process(h.get(), kMax, &rc);
            ASSERT_EQ(rc, 0) << error_of(h);
            for (double v : out) {
                ASSERT_TRUE(std::isfinite(v)) << call;
                peak = std::max(peak, std::fabs(v));
            }
        }
        // A peak above 1e6 shows that the large values reached the output, so the finite samples
        // are not just silence.
        EXPECT_GT(peak, kMax);
    }
}

// Gain 0 silences the output, yet every history and the room advance as
// they would at any other gain.
TEST(BinauralRendererApi, ZeroGainStillAdvancesTheState) {
    const CallSignals a = CallSignals::random(10);
    const CallSignals b = CallSignals::random(11);
    Handle muted = make_configured();
    Handle heard = make_configured();
    // Gain 0 gives exact zeros.
    for (double v : a.process(muted.get(), 0.0)) ASSERT_EQ(v, 0.0);
    a.process(heard.get(), 1.0);
    // The same next call on both handles gives equal output, so the muted call advanced the state
    // just as the heard one did.
    EXPECT_EQ(b.process(muted.get(), 1.0), b.process(heard.get(), 1.0));
}

// With every send 0 nothing new enters the room, but what is in it keeps
// coming out.
TEST(BinauralRendererApi, RoomTailOutlivesTheSends) {
    Handle h = make_configured();
    CallSignals fed = CallSignals::random(12);
    // The first call uses random input and sends with every filter value 0; the next call uses the
    // default, silent signals, so any output comes from state left in the room.
    std::fill(fed.filters.begin(), fed.filters.end(), 0.0);
    fed.process(h.get(), 1.0);
    CallSignals silent;
    const std::vector<double> tail = silent.process(h.get(), 1.0);
    double energy = 0.0;
    for (double v : tail) energy += v * v;
    // The threshold needs only some energy, not an exact tail.
    EXPECT_GT(energy, 1e-6);

    Handle fresh = make_configured();
    // On a fresh renderer the same silent call gives exact zeros, so the energy above came from
    // the room's stored state.
    for (double v : silent.process(fresh.get(), 1.0)) ASSERT_EQ(v, 0.0);
}

}  // namespace
