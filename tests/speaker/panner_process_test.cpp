// The exported panner: life cycle, the ordered argument checks (nothing
// changes on failure), event blocks, ramps, the LFE, and continuity across
// call sizes, compared with a reference that follows the per-sample
// description.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "speaker/panner_fixture.h"
#include "tools/sign_patterns.h"

namespace {

using kyr::test::PanEvent;

// Lets std::unique_ptr hand the panner back through the library's destroy call, so every handle is
// released even when an ASSERT leaves a test early.
struct Deleter {
    void operator()(ekyr_speaker_renderer* r) const { ekyr_speaker_renderer_destroy(r); }
};
using Handle = std::unique_ptr<ekyr_speaker_renderer, Deleter>;

// Records a test failure tagged with the bitfield when creation fails, yet still returns the empty
// handle, so the caller's later calls receive a null handle.
Handle create(uint32_t bitfield) {
    Handle h(ekyr_speaker_renderer_create(bitfield));
    EXPECT_NE(h, nullptr) << bitfield;
    return h;
}

// Object 1 alone at the left front speaker.
PanEvent left_event(uint32_t offset, uint32_t ramp) {
    // Every object is placed at (0, 0, 0), the left front corner; objects 2 to 15 get gain 0,
    // while object 1 keeps the gain PanEvent starts with, which the tests read back as an output
    // of 1.0 for an input of 1.0.
    PanEvent e;
    e.offset = offset;
    e.ramp = ramp;
    for (auto& p : e.position) p[0] = p[1] = p[2] = 0;
    for (int k = 1; k < 15; ++k) e.gain[k] = 0.0;
    return e;
}

// Constant 1.0 on object 1, 0.25 on the LFE, silence elsewhere.
std::vector<float> steady(uint32_t samples) {
    // Frames are interleaved 16 channels wide: channel 0 feeds the LFE and channel 1 is object 1,
    // which is gain index 0 in the events.
    std::vector<float> pcm(samples * 16, 0.0f);
    for (uint32_t n = 0; n < samples; ++n) {
        pcm[n * 16] = 0.25f;
        pcm[n * 16 + 1] = 1.0f;
    }
    return pcm;
}

TEST(PannerLifeCycle, CreateResetDestroyAndNullHandles) {
    // Each of these bitfields is refused with a null handle, including 0 and all bits set.
    for (uint32_t bad : {0u, 3u, 63u, 2u, 0xFFFFFFFFu}) EXPECT_EQ(ekyr_speaker_renderer_create(bad), nullptr) << bad;
    ekyr_speaker_renderer_destroy(nullptr);
    // Every entry point takes a null handle: destroy can be called with it, reset and process
    // return -1, and last_error gives a fixed text.
    EXPECT_EQ(ekyr_speaker_renderer_reset(nullptr), -1);
    EXPECT_STREQ(ekyr_speaker_renderer_last_error(nullptr), "speaker renderer handle is null");
    std::vector<float> pcm(32 * 16);
    std::vector<double> out(32 * 2);
    EXPECT_EQ(ekyr_speaker_renderer_process(nullptr, pcm.data(), 32, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, out.data()),
              -1);

    Handle h = create(1);
    // A fresh handle reports an empty error string.
    EXPECT_STREQ(ekyr_speaker_renderer_last_error(h.get()), "");
    const std::vector<float> in = steady(64);
    std::vector<double> o(64 * 2);
    ASSERT_EQ(kyr::test::process(h.get(), in.data(), 64, {left_event(0, 0)}, nullptr, o.data()), 0);
    // 2.0 has no LFE output, so the 0.25 on channel 0 does not show up and the left output is
    // exactly the object's 1.0.
    EXPECT_EQ(o[0], 1.0);
    // Reset silences every object and keeps the layout.
    EXPECT_EQ(ekyr_speaker_renderer_reset(h.get()), 0);
    // No events are passed, so the zeros here come from the reset having silenced object 1, not
    // from a new position or gain.
    ASSERT_EQ(kyr::test::process(h.get(), in.data(), 64, {}, nullptr, o.data()), 0);
    for (double v : o) EXPECT_EQ(v, 0.0);
}

// Arguments of one process call; each check case breaks some of them.
struct Call {
    // The defaults form a call that succeeds: 64 frames of seeded noise and two events, the first
    // ramping over 100 samples from offset 0, the second jumping at offset 40.
    std::vector<float> pcm = kyr::test::noise(64 * 16, 3);
    uint32_t samples = 64;
    std::vector<PanEvent> events = {left_event(0, 100), left_event(40, 0)};
    bool null_pcm = false, null_out = false, null_offsets = false, null_ramps = false, null_positions = false;
    bool with_regions = true, with_gains = true;
    bool with_controls = false;
    ekyr_speaker_controls controls = kyr::speaker::default_controls();
    // All ones means the metadata count is taken from the built arrays.
    uint32_t count_override = 0xFFFFFFFFu;
    // Raw overrides of the flat arrays (applied after building them).
    int bad_position_at = -1;  // index into positions set to 32768

    // Each flag swaps its array for nullptr; regions and gains are passed unless cleared, and the
    // elevation array is always passed.
    int32_t run(ekyr_speaker_renderer* r, double* out) const {
        kyr::test::EventArrays a(events);
        // Positions are flattened three coordinates per object, so index 3 * 4 + 2 is the third
        // coordinate of object index 4 in event 0; 32768 is one above the largest Q15 value.
        if (bad_position_at >= 0) a.positions[bad_position_at] = 32768;
        const uint32_t count = count_override != 0xFFFFFFFFu ? count_override : a.count();
        return ekyr_speaker_renderer_process(
            r, null_pcm ? nullptr : pcm.data(), samples, count, null_offsets ? nullptr : a.offsets.data(),
            null_ramps ? nullptr : a.ramps.data(), null_positions ? nullptr : a.positions.data(),
            with_regions ? a.regions.data() : nullptr, a.elevation.data(), with_gains ? a.gains.data() : nullptr,
            with_controls ? &controls : nullptr, null_out ? nullptr : out);
    }
};

// Pairs the exact text expected from last_error with a function that breaks a default Call.
struct CheckCase {
    const char* message;
    void (*breaks)(Call&);
};

// Order matters within each case: besides the fault it names, a case may also break an argument
// whose check comes later, so the expected text shows which check runs first. For example, a null
// output together with 33 samples must report the output pointer, not the sample count.
const CheckCase kChecks[] = {
    {"null PCM pointer passed to ekyr_speaker_renderer_process", [](Call& c) { c.null_pcm = true; }},
    {"null output pointer passed to ekyr_speaker_renderer_process",
     [](Call& c) {
         c.null_out = true;
         c.samples = 33;  // checked later
     }},
    {"sample_count must be a multiple of 32",
     [](Call& c) {
         c.samples = 48;
         // 48 is not a multiple of 32 and the ramps array is null, so the sample count check must
         // come before the metadata array check.
         c.null_ramps = true;  // checked later
     }},
    {"metadata arrays are null while metadata_count is nonzero", [](Call& c) { c.null_offsets = true; }},
    {"metadata arrays are null while metadata_count is nonzero",
     [](Call& c) {
         c.null_positions = true;
         c.with_controls = true;
         c.controls.struct_size = 64;  // checked later
     }},
    {"speaker controls struct_size mismatch",
     [](Call& c) {
         c.with_controls = true;
         c.controls.struct_size = 64;
         // Offset 65 exceeds the 64 samples, yet the struct_size mismatch is reported, so controls
         // are checked before any event.
         c.events[0].offset = 65;  // checked later
     }},
    {"unknown speaker controls struct_version",
     [](Call& c) {
         c.with_controls = true;
         c.controls.struct_version = 2;
         // Warp mode 9 is unknown as well, so the version check comes before the warp check.
         c.controls.warp_mode = 9;
     }},
    {"unknown speaker warp mode",
     [](Call& c) {
         c.with_controls = true;
         c.controls.warp_mode = 4;
         // Trim mode 3 is unknown too, which shows that warp is checked before trim.
         c.controls.trim_mode = 3;
     }},
    {"unknown speaker trim mode",
     [](Call& c) {
         c.with_controls = true;
         c.controls.trim_mode = 3;
     }},
    {"trim level is not finite",
     [](Call& c) {
         c.with_controls = true;
         c.controls.trim_db[2] = std::numeric_limits<double>::infinity();
     }},
    // A trim whose gain, 10^(dB / 20), is above 10^6.
    {"trim level is above +120 dB",
     [](Call& c) {
         c.with_controls = true;
         c.controls.trim_mode = 2;
         // 6200 dB would be a linear gain of 10^310, beyond the largest double, yet it is reported
         // as too high rather than as not finite.
         c.controls.trim_db[0] = 6200.0;
         c.controls.balance_listener = 1.5;  // checked later
     }},
    {"trim level is above +120 dB",
     [](Call& c) {
         c.with_controls = true;
         // The smallest double above 120 fails, so exactly +120 dB is the largest level accepted.
         c.controls.trim_db[1] = std::nextafter(120.0, 200.0);
     }},
    {"balance is not finite or outside [-1, 1]",
     [](Call& c) {
         c.with_controls = true;
         c.controls.balance_listener = 1.5;
     }},
    {"balance is not finite or outside [-1, 1]",
     [](Call& c) {
         c.with_controls = true;
         // NaN fails the range test too, here on the overhead balance rather than on the listener
         // one.
         c.controls.balance_overhead = std::nan("");
     }},
    {"metadata offset exceeds sample_count", [](Call& c) { c.events[0].offset = 65; }},
    {"region index is above 6",
     [](Call& c) {
         // Objects are checked one at a time: the bad region of object index 3 is found before the
         // NaN gain of object index 5.
         c.events[0].region[3] = 7;
         c.events[0].gain[5] = std::nan("");  // later object
     }},
    {"object gain is not finite",
     [](Call& c) {
         // The reverse of the case above: the infinite gain of object index 2 comes before the bad
         // region of object index 3, so regions and gains are checked per object, not in separate
         // passes.
         c.events[0].gain[2] = -std::numeric_limits<double>::infinity();
         c.events[0].region[3] = 7;  // later object
     }},
    // A gain beyond 1e6: the sum of 15 objects at the largest gain would
    // overflow, and so would every later block ramping from it.
    {"object gain must lie within -1e6..1e6",
     [](Call& c) {
         // The largest double, on object index 14 of event 1, fails the gain bound; trim mode 1 is
         // a valid mode.
         c.events[1].gain[14] = std::numeric_limits<double>::max();
         c.with_controls = true;
         c.controls.trim_mode = 1;
     }},
    {"object gain must lie within -1e6..1e6",
     [](Call& c) {
         // A value just below -1e6 fails, so the bound holds on the negative side too; the gain of
         // object index 0 is reported before the bad coordinate of object index 4 in the same
         // event.
         c.events[0].gain[0] = -std::nextafter(1e6, 2e6);
         c.bad_position_at = 3 * 4 + 2;  // checked later, in object 4
     }},
    {"Q15 object coordinate is above 32767", [](Call& c) { c.bad_position_at = 3 * 4 + 2; }},
    {"Q15 object coordinate is above 32767",
     [](Call& c) {
         c.bad_position_at = 2;    // event 0 fails first ...
         c.events[1].offset = 10;  // ... before the order of event 1 is looked at
     }},
    {"metadata offsets must be nondecreasing", [](Call& c) { c.events[1].offset = 0, c.events[0].offset = 1; }},
    {"metadata offset exceeds sample_count",
     [](Call& c) {
         // Offset 70 exceeds 64 and region 9 is bad in the same event; an event's offset is
         // checked before its objects.
         c.events[1].offset = 70;
         c.events[1].region[0] = 9;
     }},
    {"region index is above 6",
     [](Call& c) {
         // Region 200 on object index 14 of event 1; offsets 50 and 60 both lie within the 64
         // samples, so only the region check is left to fail.
         c.events[1].region[14] = 200;
         c.events[0].offset = 50;  // event 1 is out of order too, but its offset is fine against sample_count
         c.events[1].offset = 60;
     }},
};

// Runs every check on 2.0 and 5.1: the failing panner must return -1, report the exact text and
// leave the -7.5 sentinel in every output slot.
TEST(PannerProcessChecks, OrderedTextsAndNothingChanges) {
    for (uint32_t bitfield : {1u, 15u}) {
        for (const CheckCase& check : kChecks) {
            // Two panners with the same history; the failing call goes to one.
            Handle failing = create(bitfield);
            Handle twin = create(bitfield);
            const int channels = ekyr_speaker_layout_channel_count(bitfield);
            Call warm;
            std::vector<double> scratch(64 * channels);
            // Both panners get the same successful call first, so they hold the same non-default
            // state before the bad call.
            ASSERT_EQ(warm.run(failing.get(), scratch.data()), 0);
            ASSERT_EQ(warm.run(twin.get(), scratch.data()), 0);

            Call bad;
            check.breaks(bad);
            // 70 frames is more than any case's sample count, so a write past the requested frames
            // is caught as well.
            std::vector<double> out(70 * channels, -7.5);
            EXPECT_EQ(bad.run(failing.get(), out.data()), -1) << check.message;
            EXPECT_STREQ(ekyr_speaker_renderer_last_error(failing.get()), check.message);
            for (double v : out) ASSERT_EQ(v, -7.5) << check.message;

            // The ramps are where they were: a call without events renders
            // the same on both.
            Call plain;
            plain.events.clear();
            std::vector<double> a(64 * channels), b(64 * channels);
            ASSERT_EQ(plain.run(failing.get(), a.data()), 0);
            // A successful call clears the previous error text.
            EXPECT_STREQ(ekyr_speaker_renderer_last_error(failing.get()), "");
            ASSERT_EQ(plain.run(twin.get(), b.data()), 0);
            // memcmp compares bits, so any difference left behind by the failed call fails the
            // test, even one in the last digit.
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0) << check.message;
        }
    }
}

// A call of zero samples still takes its event: the next call, with no events, plays object 1 on
// the left from its first frame.
TEST(PannerProcessEvents, ZeroSamplesStillApplyTheEvent) {
    Handle h = create(1);
    double none = 0.0;
    const float silent = 0.0f;
    // Single-value pointers are enough for zero frames and keep the null checks satisfied.
    ASSERT_EQ(kyr::test::process(h.get(), &silent, 0, {left_event(0, 0)}, nullptr, &none), 0);
    const std::vector<float> in = steady(32);
    std::vector<double> out(64);
    ASSERT_EQ(kyr::test::process(h.get(), in.data(), 32, {}, nullptr, out.data()), 0);
    for (int n = 0; n < 32; ++n) {
        EXPECT_EQ(out[2 * n], 1.0);
        EXPECT_EQ(out[2 * n + 1], 0.0);
    }
}

TEST(PannerProcessEvents, EventAtTheEndGovernsTheNextCall) {
    Handle h = create(1);
    const std::vector<float> in = steady(1536);
    std::vector<double> out(1536 * 2);
    // Offset 1536 equals the sample count, which is allowed; the event acts after the last frame,
    // so this call stays silent.
    ASSERT_EQ(kyr::test::process(h.get(), in.data(), 1536, {left_event(1536, 0)}, nullptr, out.data()), 0);
    for (double v : out) ASSERT_EQ(v, 0.0);
    ASSERT_EQ(kyr::test::process(h.get(), in.data(), 1536, {}, nullptr, out.data()), 0);
    EXPECT_EQ(out[0], 1.0);
    // 1537 is one past the sample count and is rejected.
    EXPECT_EQ(kyr::test::process(h.get(), in.data(), 1536, {left_event(1537, 0)}, nullptr, out.data()), -1);
    EXPECT_STREQ(ekyr_speaker_renderer_last_error(h.get()), "metadata offset exceeds sample_count");
}

TEST(PannerProcessEvents, EventBlocks) {
    // Offsets 0..16 act at block 0, 17..48 at block 1, 1473 at block 46.
    const struct {
        uint32_t offset;
        uint32_t first_frame;
    } cases[] = {{0, 0}, {16, 0}, {17, 32}, {48, 32}, {49, 64}, {1473, 1472}, {1488, 1472}, {1489, 1504}};
    for (const auto& c : cases) {
        Handle h = create(1);
        const std::vector<float> in = steady(1536);
        std::vector<double> out(1536 * 2);
        ASSERT_EQ(kyr::test::process(h.get(), in.data(), 1536, {left_event(c.offset, 0)}, nullptr, out.data()), 0);
        for (uint32_t f = 0; f < 1536; ++f) {
            // Object 1 is silent until its event, so every frame before the event's block is 0.
            ASSERT_EQ(out[2 * f], f >= c.first_frame ? 1.0 : 0.0) << c.offset << " frame " << f;
        }
    }
}

// Both events round to block 0; the one later in the array decides the position, so only the right
// output sounds.
TEST(PannerProcessEvents, SameOffsetTheLaterWins) {
    Handle h = create(1);
    PanEvent right = left_event(5, 0);
    right.position[0][0] = 32767;
    const std::vector<float> in = steady(32);
    std::vector<double> out(64);
    ASSERT_EQ(kyr::test::process(h.get(), in.data(), 32, {left_event(5, 0), right}, nullptr, out.data()), 0);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 1.0);
}

// Ramp lengths round to whole 32-frame blocks the same way offsets do, and the gain climbs
// linearly, frame by frame, from the silent start.
TEST(PannerProcessEvents, RampLengths) {
    const struct {
        uint32_t ramp;
        int blocks;
    } cases[] = {{0, 0}, {16, 0}, {17, 1}, {48, 1}, {49, 2}, {512, 16}};
    for (const auto& c : cases) {
        Handle h = create(1);
        const std::vector<float> in = steady(1024);
        std::vector<double> out(1024 * 2);
        ASSERT_EQ(kyr::test::process(h.get(), in.data(), 1024, {left_event(0, c.ramp)}, nullptr, out.data()), 0);
        for (uint32_t f = 0; f < 1024; ++f) {
            const uint32_t b = f / 32;
            const double step = c.blocks == 0 ? 0.0 : 1.0 / c.blocks;
            // Frame f in block b of an n-block ramp gets b/n + (f % 32)/(32 n); with n = 2, frame
            // 40 gives 0.5 + 8/64 = 0.625.
            const double want = static_cast<int>(b) >= c.blocks ? 1.0 : b * step + step * (f % 32) / 32.0;
            ASSERT_NEAR(out[2 * f], want, 1e-15) << c.ramp << " frame " << f;
        }
        // The first frame after the ramp holds exactly 1.0, with no rounding left over from the
        // steps.
        EXPECT_EQ(out[2 * (32 * c.blocks)], 1.0);  // exactly the target after the ramp
    }
}

TEST(PannerProcessEvents, SmallChangesJumpEvenWithALongRamp) {
    Handle h = create(1);
    const std::vector<float> in = steady(64);
    std::vector<double> out(128);
    PanEvent e = left_event(0, 0);
    ASSERT_EQ(kyr::test::process(h.get(), in.data(), 64, {e}, nullptr, out.data()), 0);
    e.gain[0] = 1.00005;
    e.ramp = 1536;
    ASSERT_EQ(kyr::test::process(h.get(), in.data(), 64, {e}, nullptr, out.data()), 0);
    // A change of 0.00005 is applied at frame 0 despite the 1536-sample ramp.
    EXPECT_EQ(out[0], 1.00005);
}

// The LFE input, channel 0, reaches output channel 3 unchanged on the layouts with an LFE and is
// dropped on 2.0; with no events every object stays silent.
TEST(PannerProcessLfe, OnlyLayoutsWithAnLfeCarryIt) {
    const std::vector<float> in = kyr::test::noise(256 * 16, 9);
    {
        Handle h = create(1);
        std::vector<double> out(256 * 2);
        ASSERT_EQ(kyr::test::process(h.get(), in.data(), 256, {}, nullptr, out.data()), 0);
        for (double v : out) ASSERT_EQ(v, 0.0);
    }
    for (uint32_t bitfield : {15u, 3743u}) {
        Handle h = create(bitfield);
        const int channels = ekyr_speaker_layout_channel_count(bitfield);
        std::vector<double> out(256 * channels);
        ASSERT_EQ(kyr::test::process(h.get(), in.data(), 256, {}, nullptr, out.data()), 0);
        for (int f = 0; f < 256; ++f) {
            for (int c = 0; c < channels; ++c) {
                ASSERT_EQ(out[f * channels + c], c == 3 ? static_cast<double>(in[f * 16]) : 0.0);
            }
        }
    }
}

// The largest gains and trims on full-scale input, on every layout and warp
// mode: 15 objects at gains of 1e6 under a centre trim of +120 dB, ramping
// between positions at the front centre (where the whole centre trim
// applies) and elsewhere.  Every sample is finite and, as the header says,
// below 1e14 in magnitude.
TEST(PannerProcessRanges, LargestGainsOnFullScaleInputStayFinite) {
    const uint32_t bitfields[] = {1, 7, 9, 15, 31, 1039, 2575, 1055, 2591, 2719, 3743, 25};
    for (const kyr::test::SignPattern& p : kyr::test::kSignPatterns) {
        for (uint32_t bitfield : bitfields) {
            for (uint32_t warp = 0; warp < 4; ++warp) {
                SCOPED_TRACE(std::string(p.name) + " layout " + std::to_string(bitfield) + " warp " +
                             std::to_string(warp));
                kyr::test::Signs signs(p, bitfield + warp);
                ekyr_speaker_controls controls = kyr::speaker::default_controls();
                controls.warp_mode = warp;
                controls.trim_mode = 2;
                controls.trim_db[0] = EKYR_SPEAKER_MAX_TRIM_DB;
                controls.trim_db[1] = EKYR_SPEAKER_MAX_TRIM_DB;
                controls.trim_db[2] = EKYR_SPEAKER_MAX_TRIM_DB;
                std::mt19937 rng(bitfield);
                std::vector<PanEvent> events;
                for (uint32_t offset : {0u, 200u, 900u}) {
                    PanEvent e = kyr::test::random_event(rng, offset, 300);
                    for (int k = 0; k < 15; ++k) {
                        // Events at 0 and 900 put every object at front centre, where the whole
                        // centre trim applies; the event at 200 keeps its random positions, so the
                        // 300-sample ramps swing between the two.
                        if (offset != 200) e.position[k][0] = 16384, e.position[k][1] = e.position[k][2] = 0;
                        e.elevation[k] = 1;
                    }
                    // Gains reach the largest allowed magnitude, with signs taken from the
                    // pattern.
                    signs.fill(e.gain, EKYR_SPEAKER_MAX_GAIN);
                    events.push_back(e);
                }
                std::vector<float> pcm(1536 * 16);
                signs.fill(pcm, 1.0);
                const int channels = ekyr_speaker_layout_channel_count(bitfield);
                std::vector<double> out(1536 * channels);
                Handle h = create(bitfield);
                ASSERT_EQ(kyr::test::process(h.get(), pcm.data(), 1536, events, &controls, out.data()), 0);
                double peak = 0.0;
                for (double v : out) {
                    ASSERT_TRUE(std::isfinite(v));
                    peak = std::max(peak, std::fabs(v));
                }
                // +120 dB is a factor of 10^6, so 15 objects at 1e6 on full-scale input give 15 ×
                // 1e6 × 1e6 = 1.5e13, which lies between the two bounds; the lower bound shows
                // that the large gains do reach the output.
                EXPECT_LT(peak, 1e14);
                EXPECT_GT(peak, 1e12);
            }
        }
    }
}

// One 1536-sample call, 48 calls of 32 samples with the events at the same
// absolute offsets, and the per-sample reference give the same bits.
TEST(PannerProcessContinuity, CallSizesAndReferenceAgreeBitForBit) {
    // Two events share offset 700, one sits at the very end, and the ramps range from a jump of 0
    // to 2000 samples, longer than the call.
    const uint32_t offsets[] = {0, 5, 100, 700, 700, 1000, 1473, 1530, 1536};
    const uint32_t ramps[] = {0, 512, 40, 1536, 16, 2000, 512, 64, 300};
    for (uint32_t bitfield : {1u, 7u, 9u, 15u, 2575u, 2591u, 3743u}) {
        for (uint32_t warp : {0u, 2u}) {
            std::mt19937 rng(bitfield * 7 + warp);
            std::vector<PanEvent> events;
            for (size_t i = 0; i < std::size(offsets); ++i) {
                events.push_back(kyr::test::random_event(rng, offsets[i], ramps[i]));
            }
            ekyr_speaker_controls controls = kyr::speaker::default_controls();
            controls.warp_mode = warp;
            // Warp 0 runs with trim mode 0 and warp 2 with trim mode 2, so both trim modes are
            // compared.
            controls.trim_mode = warp == 0 ? 0 : 2;
            controls.trim_db[0] = -3.0;
            controls.trim_db[1] = -1.5;
            controls.balance_overhead = 0.5;
            controls.bypass[3] = 1;
            const int channels = ekyr_speaker_layout_channel_count(bitfield);
            const std::vector<float> pcm = kyr::test::noise(2 * 1536 * 16, bitfield);

            Handle whole = create(bitfield);
            Handle pieces = create(bitfield);
            kyr::test::ReferencePanner reference(bitfield);
            std::vector<double> a(1536 * channels), b(1536 * channels), r(1536 * channels);
            // The second frame has no events, so it checks that ramps still running, and the rest
            // of the state, carry across calls the same way in all three.
            for (int frame = 0; frame < 2; ++frame) {
                const float* in = pcm.data() + frame * 1536 * 16;
                const std::vector<PanEvent> now = frame == 0 ? events : std::vector<PanEvent>{};
                ASSERT_EQ(kyr::test::process(whole.get(), in, 1536, now, &controls, a.data()), 0);
                reference.process(in, 1536, now, &controls, r.data());
                for (uint32_t call = 0; call < 48; ++call) {
                    std::vector<PanEvent> local;
                    for (PanEvent e : now) {
                        // Each event goes to the 32-sample call that holds offset / 32, capped at
                        // 47 so that offset 1536 lands in the last call at local offset 32. An
                        // offset that rounds up to 32 inside its call acts at the next call, which
                        // matches the whole call: 700 is local 28 in call 21 and acts at 704
                        // either way.
                        if (std::min<uint32_t>(e.offset / 32, 47) != call) continue;
                        e.offset -= 32 * call;
                        local.push_back(e);
                    }
                    ASSERT_EQ(kyr::test::process(pieces.get(), in + call * 32 * 16, 32, local, &controls,
                                                 b.data() + call * 32 * channels),
                              0);
                }
                ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0)
                    << bitfield << " warp " << warp << " frame " << frame;
                // The per-sample reference must match the whole-call output bit for bit as well.
                ASSERT_EQ(std::memcmp(a.data(), r.data(), a.size() * sizeof(double)), 0)
                    << bitfield << " warp " << warp << " frame " << frame;
            }
        }
    }
}

}  // namespace
