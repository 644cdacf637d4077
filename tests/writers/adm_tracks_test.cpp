// Object trajectory builder: event capture from OAMD updates, grid timing,
// compact and dense64 expansion, fixed objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/oamd_types.h"
#include "tools/test_env.h"
#include "writers/adm_tracks.h"

namespace kyr::adm {
namespace {

// Builds a position event at the given sample with an optional ramp and gain. Other metadata keeps
// the OamdEvent defaults.
OamdEvent ev(int64_t sample, double x, double y, double z, int64_t ramp = 0, double gain = 1.0) {
    OamdEvent e;
    e.sample = sample;
    e.x = x;
    e.y = y;
    e.z = z;
    e.ramp = ramp;
    e.metadata.gain = gain;
    return e;
}

// An expected block: start, length and interpolation length in samples, and the position.
struct Block {
    int64_t rtime, duration, interpolation;
    double x, y, z;
};

struct ExpansionCase {
    const char* name;
    TrajectoryMode mode;
    int64_t delay;
    int64_t total;
    std::vector<OamdEvent> events;
    std::vector<Block> blocks;
    // An expected error message. When it is not empty, no blocks are expected.
    std::string error;  // expected message when not empty
};

// 0.2, the x step for each third of a dense64 ramp from 0 to 0.6.
const double third = 0.6 / 3.0;

// Expected values worked out by hand from the grid rule
// q = floor((sample + delay + 15) / 32) * 32 and the expansion rules.
const std::vector<ExpansionCase>& expansion_cases() {
    // Some worked values. With delay 0, samples 100 and 110 map to floor(115/32) × 32 = 96 and
    // floor(125/32) × 32 = 96, so they share a grid time. With delay 1473, sample 15 gives
    // floor(1503/32) × 32 = 1472, and 16 gives floor(1504/32) × 32 = 1504. Sample −100 gives
    // floor(−85/32) × 32 = −96. Sample 3060 maps to 3072, the programme end, so it and every later
    // event are dropped.
    static const std::vector<ExpansionCase> cases = {
        {"no events: one resting block", TrajectoryMode::compact, 0, 3072, {}, {{0, 3072, 0, 0, 0, 0}}, ""},
        {"no events, dense64", TrajectoryMode::dense64, 0, 3072, {}, {{0, 3072, 0, 0, 0, 0}}, ""},
        {"total 0 without events: one empty block", TrajectoryMode::compact, 0, 0, {}, {{0, 0, 0, 0, 0, 0}}, ""},
        {"total 0 with events: no blocks", TrajectoryMode::compact, 0, 0, {ev(0, 1, 1, 0)}, {}, ""},
        {"total 0 with events: no blocks, dense64", TrajectoryMode::dense64, 0, 0, {ev(0, 1, 1, 0)}, {}, ""},
        {"first event defines sample 0 whatever its time",
         TrajectoryMode::compact,
         0,
         3072,
         {ev(2000, 0.5, 0.5, 0.5, 700)},
         {{0, 3072, 0, 0.5, 0.5, 0.5}},
         ""},
        {"an event on grid time 0 replaces the first point",
         TrajectoryMode::compact,
         0,
         3072,
         {ev(0, -1, 1, 0), ev(10, 1, -1, 1)},
         {{0, 3072, 0, 1, -1, 1}},
         ""},
        {"compact ramp: interpolation length",
         TrajectoryMode::compact,
         0,
         1000,
         {ev(0, 0, 0, 0), ev(320, 0.6, 0, 0, 96)},
         {{0, 320, 0, 0, 0, 0}, {320, 680, 96, 0.6, 0, 0}},
         ""},
        {"compact ramp cut at the programme end: 40 % of the way",
         TrajectoryMode::compact,
         0,
         3088,
         {ev(0, -1, 1, 0), ev(2688, 1, 1, 0, 1000)},
         {{0, 2688, 0, -1, 1, 0}, {2688, 400, 400, -0.2, 1, 0}},
         ""},
        {"compact negative ramp counts as a jump",
         TrajectoryMode::compact,
         0,
         1000,
         {ev(0, 0, 0, 0), ev(320, 0.6, 0, 0, -5)},
         {{0, 320, 0, 0, 0, 0}, {320, 680, 0, 0.6, 0, 0}},
         ""},
        {"dense64 ramp of 96 after a rest: hold, then thirds",
         TrajectoryMode::dense64,
         0,
         1000,
         {ev(0, 0, 0, 0), ev(320, 0.6, 0, 0, 96)},
         {{0, 320, 0, 0, 0, 0},
          {320, 32, 0, 0, 0, 0},
          {352, 32, 32, third, 0, 0},
          {384, 32, 32, 2 * third, 0, 0},
          {416, 584, 32, 0.6, 0, 0}},
         ""},
        {"dense64 ramp running past the end stops at the last grid step",
         TrajectoryMode::dense64,
         0,
         400,
         {ev(0, 0, 0, 0), ev(320, 0.6, 0, 0, 96)},
         {{0, 320, 0, 0, 0, 0}, {320, 32, 0, 0, 0, 0}, {352, 32, 32, third, 0, 0}, {384, 16, 16, 2 * third, 0, 0}},
         ""},
        {"dense64 jump",
         TrajectoryMode::dense64,
         0,
         1000,
         {ev(0, 0, 0, 0), ev(320, 0.6, 0, 0)},
         {{0, 320, 0, 0, 0, 0}, {320, 680, 0, 0.6, 0, 0}},
         ""},
        {"equal grid times, earlier without ramp: later wins",
         TrajectoryMode::compact,
         0,
         1000,
         {ev(0, 0, 0, 0), ev(100, 0.5, 0, 0), ev(110, 1, 0, 0)},
         {{0, 96, 0, 0, 0, 0}, {96, 904, 0, 1, 0, 0}},
         ""},
        {"equal grid times, earlier without ramp: later wins, dense64",
         TrajectoryMode::dense64,
         0,
         1000,
         {ev(0, 0, 0, 0), ev(100, 0.5, 0, 0), ev(110, 1, 0, 0)},
         {{0, 96, 0, 0, 0, 0}, {96, 904, 0, 1, 0, 0}},
         ""},
        {"equal grid times, earlier with ramp: overlap",
         TrajectoryMode::compact,
         0,
         1000,
         {ev(0, 0, 0, 0), ev(100, 0.5, 0, 0, 64), ev(110, 1, 0, 0)},
         {},
         "overlapping_compact_position_ramps: a new position update arrived before the previous compact ramp "
         "finished (object 3, sample 96, previous 160)"},
        {"equal grid times, earlier with ramp: overlap, dense64",
         TrajectoryMode::dense64,
         0,
         1000,
         {ev(0, 0, 0, 0), ev(100, 0.5, 0, 0, 40), ev(110, 1, 0, 0)},
         {},
         "overlapping_position_ramps: a new position update arrived before the previous ramp finished "
         "(object 3, sample 96, previous 160)"},
        {"overlap also against an event beyond the programme end",
         TrajectoryMode::compact,
         0,
         150,
         {ev(0, 0, 0, 0), ev(96, 0.5, 0, 0, 200), ev(200, 1, 0, 0)},
         {},
         "overlapping_compact_position_ramps: a new position update arrived before the previous compact ramp "
         "finished (object 3, sample 96, previous 296)"},
        {"events at or after the end, and all later ones, leave no trace",
         TrajectoryMode::compact,
         0,
         3072,
         {ev(0, 0, 0, 0), ev(3060, 1, 0, 0), ev(100, -1, 0, 0)},
         {{0, 3072, 0, 0, 0, 0}},
         ""},
        {"backwards update",
         TrajectoryMode::compact,
         0,
         3072,
         {ev(0, 0, 0, 0), ev(-100, 1, 0, 0)},
         {},
         "non_monotonic_compact_position_updates: compact object position update moved backwards "
         "(object 3, sample -96, previous 0)"},
        {"backwards update, dense64",
         TrajectoryMode::dense64,
         0,
         3072,
         {ev(0, 0, 0, 0), ev(320, 1, 0, 0), ev(100, -1, 0, 0)},
         {},
         "non_monotonic_position_updates: object position update moved backwards "
         "(object 3, sample 96, previous 320)"},
        {"backwards update against a ramp step, dense64",
         TrajectoryMode::dense64,
         0,
         3072,
         {ev(0, 0, 0, 0), ev(320, 1, 0, 0, 64), ev(400, 0.5, 0, 0), ev(100, -1, 0, 0)},
         {},
         "non_monotonic_position_updates: object position update moved backwards "
         "(object 3, sample 96, previous 384)"},
        {"delay 1473: an exact half rounds down",
         TrajectoryMode::compact,
         1473,
         3072,
         {ev(0, 0, 0, 0), ev(15, 1, 0, 0)},
         {{0, 1472, 0, 0, 0, 0}, {1472, 1600, 0, 1, 0, 0}},
         ""},
        {"delay 1473: one past the half rounds up",
         TrajectoryMode::compact,
         1473,
         3072,
         {ev(0, 0, 0, 0), ev(16, 1, 0, 0)},
         {{0, 1504, 0, 0, 0, 0}, {1504, 1568, 0, 1, 0, 0}},
         ""},
    };
    return cases;
}

// More worked values. A compact ramp at 2688 of length 1000 in a 3088-sample programme has 400
// samples left, 40 % of the way, so x reaches −1 + 0.4 × 2 = −0.2. A dense64 ramp of 96 from 320
// is a 32-sample hold, then steps at 352, 384 and 416. With a total of 400, the last step is cut
// to 16.
TEST(TrajectoryExpansion, CaseTable) {
    for (const ExpansionCase& c : expansion_cases()) {
        SCOPED_TRACE(c.name);
        // The three stale keyframes must be replaced, not added to: the size check below expects
        // exactly the listed blocks.
        std::vector<Keyframe> out(3);  // stale content must go
        // The object number 3 passed here is the one the error messages report.
        const Status st = c.mode == TrajectoryMode::compact
                              ? expand_compact(c.events, c.total, 48000, 32, c.delay, 3, &out)
                              : expand_dense64(c.events, c.total, 48000, 32, c.delay, 3, &out);
        if (!c.error.empty()) {
            EXPECT_EQ(st.code, KYR_ERR_OAMD_UNSUPPORTED_VARIANT);
            EXPECT_EQ(st.stage, "oamd");
            EXPECT_EQ(st.message, c.error);
            continue;
        }
        ASSERT_TRUE(st.ok()) << st.message;
        ASSERT_EQ(out.size(), c.blocks.size());
        for (size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(out[i].rtime, c.blocks[i].rtime);
            EXPECT_EQ(out[i].duration, c.blocks[i].duration);
            EXPECT_EQ(out[i].interpolation_length, c.blocks[i].interpolation);
            // A tolerance is allowed because thirds such as 0.6 / 3 are not exact in binary.
            EXPECT_NEAR(out[i].x, c.blocks[i].x, 1e-12);
            EXPECT_NEAR(out[i].y, c.blocks[i].y, 1e-12);
            EXPECT_NEAR(out[i].z, c.blocks[i].z, 1e-12);
        }
    }
}

// A dense64 ramp of 64 from 320 gives four blocks: 0, the hold at 320, and steps at 352 and 384.
// The hold keeps event a's metadata, and the steps carry event b's.
TEST(TrajectoryExpansion, BlocksCarryTheirPointsMetadata) {
    OamdEvent a = ev(0, 0, 0, 0);
    OamdEvent b = ev(320, 0.6, 0, 0, 64, 0.5);
    b.metadata.width = 0.25;
    b.metadata.divergence = 0.125;
    b.metadata.snap = 1;
    std::vector<Keyframe> out;
    ASSERT_TRUE(expand_dense64({a, b}, 1000, 48000, 32, 0, 1, &out).ok());
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[1].gain, 1.0);  // the hold point keeps the held metadata
    for (size_t i = 2; i < 4; ++i) {
        EXPECT_EQ(out[i].gain, 0.5);
        EXPECT_EQ(out[i].width, 0.25);
        EXPECT_EQ(out[i].divergence, 0.125);
        EXPECT_EQ(out[i].snap, 1);
    }
}

// --- capture -------------------------------------------------------------

oamd::OamdUpdate position_update(int slot, int16_t x, int16_t y, int16_t z) {
    // Sets one slot's raw position. Other slots keep the update's defaults.
    oamd::OamdUpdate u;
    u.positions[slot][0] = x;
    u.positions[slot][1] = y;
    u.positions[slot][2] = z;
    return u;
}

// Marks the element states as present and grows the element list so the slot index is valid. Then
// gives that slot its kind and a single render state.
void set_state(oamd::OamdUpdate& u, int slot, const oamd::ObjectRenderState& rs,
               oamd::ObjectKind kind = oamd::ObjectKind::dynamic) {
    u.frame_state_present = true;
    if (u.frame_state.elements.size() <= static_cast<size_t>(slot)) u.frame_state.elements.resize(slot + 1);
    u.frame_state.elements[slot].kind = kind;
    u.frame_state.elements[slot].render_states = {rs};
}

// The 1473 acts as the grid delay. In FailingObjectStopsTheBuild, sample 320 becomes floor((320 +
// 1473 + 15) / 32) × 32 = 1792.
TrajectoryBuilder builder() {
    return TrajectoryBuilder(48000, 32, 1473);
}

struct QuantCase {
    int16_t raw_x, raw_y, raw_z;
    double x, y, z;
};

// The expected values follow x = 2·x01 − 1, y = 1 − 2·y01 and z = z01. For example, raw 8000 × 62
// / 32767 ≈ 15.14 rounds to 15, raw y 24000 gives ≈ 45.41, which rounds to 45, and raw z 10000 ×
// 15 / 32767 ≈ 4.58 rounds to 5. Slot 1 lands in events[0].
TEST(TrajectoryCapture, QuantisationTable) {
    // x01 = round(raw * 62 / 32767) / 62, z01 = round(raw * 15 / 32767) / 15.
    const QuantCase cases[] = {
        {0, 0, 0, -1, 1, 0},
        {16384, 16384, 16384, 0, 0, 8.0 / 15.0},
        {32767, 32767, 32767, 1, -1, 1},
        {264, 264, 1092, -1, 1, 0},                              // 0.4995 and 0.4999 round down
        {265, 265, 1093, 2.0 / 62 - 1, 1 - 2.0 / 62, 1.0 / 15},  // 0.5015 and 0.5003 round up
        {8000, 24000, 10000, 2.0 * 15 / 62 - 1, 1 - 2.0 * 45 / 62, 5.0 / 15},
    };
    for (const QuantCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.raw_x << "," << c.raw_y << "," << c.raw_z);
        TrajectoryBuilder b = builder();
        const auto u = position_update(1, c.raw_x, c.raw_y, c.raw_z);
        b.submit_frame(0, &u, 0);
        ASSERT_EQ(b.events[0].size(), 1u);
        EXPECT_DOUBLE_EQ(b.events[0][0].x, c.x);
        EXPECT_DOUBLE_EQ(b.events[0][0].y, c.y);
        EXPECT_DOUBLE_EQ(b.events[0][0].z, c.z);
    }
}

TEST(TrajectoryCapture, EventsOnlyOnChange) {
    TrajectoryBuilder b = builder();
    // Every object: first event at raw (0, 0, 0); without an update the
    // extra offset is not added.
    b.submit_frame(2, nullptr, 999);
    for (int i = 0; i < 15; ++i) {
        ASSERT_EQ(b.events[i].size(), 1u);
        EXPECT_EQ(b.events[i][0].x, -1.0);
        EXPECT_EQ(b.events[i][0].y, 1.0);
        EXPECT_EQ(b.events[i][0].z, 0.0);
        // Frame 2 starts at 2 × 1536 = 3072.
        EXPECT_EQ(b.events[i][0].sample, 2 * 1536);
        EXPECT_EQ(b.events[i][0].ramp, 0);
    }
    auto u = position_update(2, 16384, 16384, 0);
    u.sample_offset = 64;
    u.ramp_duration = 512;
    b.submit_frame(3, &u, 100);
    ASSERT_EQ(b.events[1].size(), 2u);
    // The update's sample is frame × 1536 + the frame offset + the update's own sample_offset:
    // 4608 + 100 + 64 = 4772.
    EXPECT_EQ(b.events[1][1].sample, 3 * 1536 + 100 + 64);
    EXPECT_EQ(b.events[1][1].ramp, 512);
    EXPECT_EQ(b.events[0].size(), 1u);  // object 1 unchanged

    // Only the ramp and the time change: nothing is recorded.
    u.ramp_duration = 1024;
    // Frame 4 repeats the positions of frame 3, so no event is recorded.
    b.submit_frame(4, &u, 7);
    EXPECT_EQ(b.events[1].size(), 2u);

    // A negative coordinate keeps its previous raw value.
    auto partial = position_update(2, -1, 32767, -1);
    b.submit_frame(5, &partial, 0);
    ASSERT_EQ(b.events[1].size(), 3u);
    // The raw x stays 16384: round(16384 × 62 / 32767) = 31, and 31/62 = 0.5, so x = 0. Raw y
    // 32767 gives −1.
    EXPECT_EQ(b.events[1][2].x, 0.0);
    EXPECT_EQ(b.events[1][2].y, -1.0);
    EXPECT_EQ(b.raw_positions[2][0], 16384);

    // Fixing object 2 makes later frames skip it.
    b.set_fixed_position(2, 0, 0, 0);
    b.submit_frame(6, &u, 0);  // fixed objects are skipped whole
    EXPECT_EQ(b.events[1].size(), 3u);
}

TEST(TrajectoryCapture, MetadataFromElementStates) {
    TrajectoryBuilder b = builder();
    b.submit_frame(0, nullptr, 0);

    oamd::ObjectRenderState rs;
    rs.gain = 2048;
    rs.size_mode = 2;
    rs.width = 32767;
    rs.depth = 16384;
    rs.height = 0;
    rs.snap = true;
    rs.divergence = 8192;
    oamd::OamdUpdate u;  // no positions: only the gain and the extents change
    set_state(u, 1, rs);
    b.submit_frame(1, &u, 0);
    ASSERT_EQ(b.events[0].size(), 2u);
    const ObjectMetadata& m = b.events[0][1].metadata;
    EXPECT_EQ(m.gain, 0.5);
    // Extents are raw / 32767, so 32767 gives 1.0.
    EXPECT_EQ(m.width, 1.0);
    EXPECT_EQ(m.depth, 16384.0 / 32767.0);
    EXPECT_EQ(m.height, 0.0);
    EXPECT_EQ(m.snap, 1);
    EXPECT_EQ(m.divergence, 8192.0 / 32767.0);
    EXPECT_EQ(b.events[0][1].x, -1.0);  // same position, new block

    // Inactive: gain 0, everything else kept.
    oamd::ObjectRenderState off = rs;
    off.inactive = true;
    off.width = 0;
    oamd::OamdUpdate v;
    set_state(v, 1, off);
    b.submit_frame(2, &v, 0);
    ASSERT_EQ(b.events[0].size(), 3u);
    EXPECT_EQ(b.events[0][2].metadata.gain, 0.0);
    // The inactive state's width of 0 is not taken, so the width stays 1.0.
    EXPECT_EQ(b.events[0][2].metadata.width, 1.0);
    EXPECT_EQ(b.events[0][2].metadata.divergence, 8192.0 / 32767.0);

    // Size mode 0 clears the extents; a bed element changes nothing.
    oamd::ObjectRenderState point = rs;
    point.size_mode = 0;
    oamd::OamdUpdate w;
    set_state(w, 1, point);
    set_state(w, 2, rs, oamd::ObjectKind::bed);
    b.submit_frame(3, &w, 0);
    ASSERT_EQ(b.events[0].size(), 4u);
    EXPECT_EQ(b.events[0][3].metadata.width, 0.0);
    EXPECT_EQ(b.events[0][3].metadata.depth, 0.0);
    // The bed element in slot 2 adds nothing to object 2, which keeps only its frame-0 event.
    EXPECT_EQ(b.events[1].size(), 1u);

    // Element states flagged absent are not read.
    oamd::OamdUpdate x;
    set_state(x, 1, rs);
    x.frame_state_present = false;
    b.submit_frame(4, &x, 0);
    EXPECT_EQ(b.events[0].size(), 4u);
}

TEST(TrajectoryBuild, FixedObjectsAndNames) {
    TrajectoryBuilder b = builder();
    b.submit_frame(0, nullptr, 0);
    const auto u = position_update(3, 32767, 0, 0);
    b.submit_frame(2, &u, 0);
    // Pinning after the events makes object 3's track a single block at the pinned point over the
    // whole length, with gain 1 and zero extents. Slots 0 and 16 lie outside 1 to 15.
    b.set_fixed_position(3, 0.5, -0.5, 1.0);  // pinned after its events
    b.set_fixed_position(0, 1, 1, 1);         // ignored
    b.set_fixed_position(16, 1, 1, 1);        // ignored
    std::vector<Track> tracks;
    // The programme length is 4 × 1536 = 6144 samples.
    ASSERT_TRUE(b.build(4 * 1536, TrajectoryMode::compact, &tracks).ok());
    ASSERT_EQ(tracks.size(), 15u);
    for (int n = 1; n <= 15; ++n) EXPECT_EQ(tracks[n - 1].name, "JOC_Object_" + std::to_string(n));
    ASSERT_EQ(tracks[2].blocks.size(), 1u);
    const Keyframe& k = tracks[2].blocks[0];
    EXPECT_EQ(k.rtime, 0);
    EXPECT_EQ(k.duration, 4 * 1536);
    EXPECT_EQ(k.interpolation_length, 0);
    EXPECT_EQ(k.x, 0.5);
    EXPECT_EQ(k.y, -0.5);
    EXPECT_EQ(k.z, 1.0);
    EXPECT_EQ(k.gain, 1.0);
    EXPECT_EQ(k.width + k.depth + k.height + k.divergence, 0.0);
    ASSERT_EQ(tracks[0].blocks.size(), 1u);  // object 1 never moved
    EXPECT_EQ(tracks[0].blocks[0].x, -1.0);
}

// With delay 1473, sample 320 maps to 1792, and its 512-sample ramp ends at 2304. Sample 400 maps
// to floor(1888/32) × 32 = 1888, before the ramp's end, so the ramps overlap. events[1] is
// reported as object 2.
TEST(TrajectoryBuild, FailingObjectStopsTheBuild) {
    TrajectoryBuilder b = builder();
    b.events[1] = {ev(0, 0, 0, 0), ev(320, 1, 0, 0, 512), ev(400, -1, 0, 0)};
    std::vector<Track> tracks;
    const Status st = b.build(100000, TrajectoryMode::compact, &tracks);
    EXPECT_EQ(st.code, KYR_ERR_OAMD_UNSUPPORTED_VARIANT);
    EXPECT_EQ(st.message,
              "overlapping_compact_position_ramps: a new position update arrived before the previous compact ramp "
              "finished (object 2, sample 1792, previous 2304)");
    // Object 1's track, built before object 2 failed, stays in the output.
    EXPECT_EQ(tracks.size(), 1u);  // object 1 stays
    // build does not change the builder: dense64 fails the same way.
    EXPECT_EQ(b.build(100000, TrajectoryMode::dense64, &tracks).code, KYR_ERR_OAMD_UNSUPPORTED_VARIANT);
}

// Every field must be exactly equal, since spilled and kept events must expand to identical
// values.
bool same_block(const Keyframe& a, const Keyframe& b) {
    return a.rtime == b.rtime && a.x == b.x && a.y == b.y && a.z == b.z && a.duration == b.duration &&
           a.interpolation_length == b.interpolation_length && a.gain == b.gain && a.width == b.width &&
           a.depth == b.depth && a.height == b.height && a.divergence == b.divergence && a.snap == b.snap;
}

// A long programme whose events go to the temporary file gives the same
// tracks, in both modes, as one that keeps them in memory; reading an event
// back by its index gives the event that was added.
TEST(TrajectorySpill, SpilledEventsGiveTheSameTracks) {
    const test::TempDir dir;
    TrajectoryBuilder kept = builder();
    TrajectoryBuilder spilled = builder();
    ASSERT_TRUE(spilled.spill_to(dir.path().string()).ok());
    // 3000 frames: every object moves every frame (a ramp every third), so
    // each list holds several batches and a partial one.
    for (int64_t f = 0; f < 3000; ++f) {
        oamd::OamdUpdate u;
        for (int slot = 1; slot <= 15; ++slot) {
            // The positions change every frame, so each frame adds an event for every object.
            u.positions[slot][0] = static_cast<int16_t>((f * 523 + slot * 977) % 32768);
            u.positions[slot][1] = static_cast<int16_t>((f * 311 + slot * 131) % 32768);
            u.positions[slot][2] = static_cast<int16_t>((f * 97 + slot) % 32768);
        }
        u.ramp_duration = f % 3 == 0 ? 512 : 0;
        kept.submit_frame(f, &u, 0);
        spilled.submit_frame(f, &u, 0);
    }
    // More than two batches, plus a partial one, so the indices below cross a batch boundary.
    ASSERT_GT(spilled.events[4].size(), 2 * ObjectEvents::kBatch);
    // Checks the first event, the last and first events on each side of the first batch boundary,
    // and the last event.
    for (const size_t i : {size_t{0}, ObjectEvents::kBatch - 1, ObjectEvents::kBatch, spilled.events[4].size() - 1}) {
        const OamdEvent a = kept.events[4][i];
        const OamdEvent b = spilled.events[4][i];
        EXPECT_EQ(a.sample, b.sample) << i;
        EXPECT_EQ(a.x, b.x) << i;
        EXPECT_EQ(a.ramp, b.ramp) << i;
    }
    for (const TrajectoryMode mode : {TrajectoryMode::compact, TrajectoryMode::dense64}) {
        std::vector<Track> a;
        std::vector<Track> b;
        ASSERT_TRUE(kept.build(3000 * 1536, mode, &a).ok());
        ASSERT_TRUE(spilled.build(3000 * 1536, mode, &b).ok());
        ASSERT_EQ(a.size(), b.size());
        for (size_t t = 0; t < a.size(); ++t) {
            ASSERT_EQ(a[t].blocks.size(), b[t].blocks.size()) << t;
            for (size_t k = 0; k < a[t].blocks.size(); ++k) {
                ASSERT_TRUE(same_block(a[t].blocks[k], b[t].blocks[k])) << t << "/" << k;
            }
        }
    }
    // Without a folder to put it in there is no spill.
    TrajectoryBuilder nowhere = builder();
    // A folder that does not exist gives KYR_ERR_OUTPUT_OPEN, with the system's error text after
    // the path.
    const Status st = nowhere.spill_to(dir.file("no/such/folder"));
    EXPECT_EQ(st.code, KYR_ERR_OUTPUT_OPEN);
    EXPECT_EQ(st.message, "cannot make a temporary file for the trajectories in " + dir.file("no/such/folder") +
                              ": No such file or directory");
}

// Blocks come one at a time and the sink may stop them: the blocks before
// the stop are those of the whole list.
TEST(TrajectoryExpansion, BlockByBlockStopsWhenAsked) {
    const ObjectEvents events{ev(0, 0, 0, 0), ev(320, 1, 0, 0, 64), ev(1000, 0, 1, 0), ev(2000, 1, 1, 1)};
    std::vector<Keyframe> whole;
    ASSERT_TRUE(expand_dense64({ev(0, 0, 0, 0), ev(320, 1, 0, 0, 64), ev(1000, 0, 1, 0), ev(2000, 1, 1, 1)}, 4000,
                               48000, 32, 0, 1, &whole)
                    .ok());
    ASSERT_GT(whole.size(), 3u);
    std::vector<Keyframe> some;
    // expand_events takes no sample rate. The sink returns false once it holds three blocks, which
    // ends the expansion while the result is still success.
    ASSERT_TRUE(expand_events(events, TrajectoryMode::dense64, 4000, 32, 0, 1, [&](const Keyframe& k) {
                    some.push_back(k);
                    return some.size() < 3;
                }).ok());
    ASSERT_EQ(some.size(), 3u);
    // The three blocks given before the stop match the first three of the full expansion.
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(same_block(some[i], whole[i])) << i;
}

}  // namespace
}  // namespace kyr::adm
