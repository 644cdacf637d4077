/*
 * Tests the timeline that turns OAMD object updates into positions over time. submit_update takes
 * an update with its frame, outer offset, object delay and the count of samples already processed;
 * it maps each object's Q15 coordinates to the grid and records either the first state, applied
 * from sample 0, or ramps whose starts snap to multiples of 32 samples. positions_at then reads
 * every track at one sample. The helpers build element-state updates whose element 0 is the LFE
 * bed, so object n lands on track n - 1. Queries on one timeline must not go back until reset,
 * which is why each test asks for samples in rising order. The tests also cover overlapping ramps,
 * events that go back, negative timing, bad query arguments, pins, reset and track growth.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "binaural/position_timeline.h"

namespace {

using kyr::oamd::OamdUpdate;
using kyr::oamd::ObjectKind;
using kyr::timeline::OamdPositionTimeline;
using kyr::timeline::ObjectPositionTrack;
using kyr::timeline::Position;

// Q15 coordinates of one object as written into its render state; kind, inactive and elevation
// decide whether and how the timeline moves it (see OnlyActiveDynamicObjectsMove).
struct Obj {
    int32_t x = 0;
    int32_t y = 0;
    int32_t z = 0;
    ObjectKind kind = ObjectKind::dynamic;
    bool inactive = false;
    bool elevation = true;
};

// An element-state update of `objects` (object 0 the LFE bed) with one block
// per entry of `blocks` ({offset, ramp}); every block carries the same
// render states.
OamdUpdate state_update(const std::vector<Obj>& objects, std::vector<std::array<uint32_t, 2>> blocks = {{0, 0}}) {
    OamdUpdate u;
    u.frame_state_present = true;
    // The count and the element list both include the bed at index 0, so n objects make n + 1
    // elements.
    u.frame_state.object_count = static_cast<uint32_t>(objects.size() + 1);
    for (const auto& b : blocks) u.frame_state.blocks.push_back({b[0], b[1]});
    u.frame_state.elements.resize(objects.size() + 1);
    u.frame_state.elements[0].kind = ObjectKind::bed;
    // The bed gets one default render state per block, so every element holds as many states as
    // the frame has blocks.
    u.frame_state.elements[0].render_states.resize(blocks.size());
    for (size_t i = 0; i < objects.size(); ++i) {
        auto& e = u.frame_state.elements[i + 1];
        e.kind = objects[i].kind;
        kyr::oamd::ObjectRenderState rs;
        rs.x = objects[i].x;
        rs.y = objects[i].y;
        rs.z = objects[i].z;
        rs.inactive = objects[i].inactive;
        rs.elevation = objects[i].elevation;
        // Each block repeats the same state, so a second block only moves an object if a test
        // edits that state afterwards.
        e.render_states.assign(blocks.size(), rs);
    }
    return u;
}

// One dynamic object at Q15 x = qx, y = 16384 (centre), z = 0.
OamdUpdate one_object(int32_t qx, uint32_t ramp = 0, uint32_t offset = 0) {
    return state_update({{qx, 16384, 0}}, {{offset, ramp}});
}

// Reads all tracks and returns one. positions_at refuses a sample below an earlier query, so calls
// on one timeline must pass samples in non-decreasing order.
Position at(OamdPositionTimeline& tl, int64_t sample, int track = 0) {
    std::vector<double> out(static_cast<size_t>(tl.track_count()) * 3);
    kyr::Status s = tl.positions_at(sample, out.data(), tl.track_count());
    EXPECT_TRUE(s.ok()) << s.message;
    const size_t t = static_cast<size_t>(track) * 3;
    return {out[t], out[t + 1], out[t + 2]};
}

void expect_pos(const Position& p, double x, double y, double z) {
    EXPECT_DOUBLE_EQ(p[0], x);
    EXPECT_DOUBLE_EQ(p[1], y);
    EXPECT_DOUBLE_EQ(p[2], z);
}

TEST(PositionTimeline, Q15MappingSnapsToTheGrid) {
    struct Case {
        int16_t q;
        double x, y, z;  // the mapping of q on each axis
    };
    // Worked by hand: N(q * 62 / 32767) / 62 for x and y, N(q * 15 / 32767) / 15
    // for z, nearest integer.
    const Case cases[] = {
        {0, -1.0, 1.0, 0.0},
        {16384, 0.0, 0.0, 8.0 / 15.0},  // 31.0009 -> 31; 7.5002 -> 8
        {32767, 1.0, -1.0, 1.0},
        {1092, 2.0 * 2 / 62 - 1, 1 - 2.0 * 2 / 62, 0.0},  // 2.066 -> 2; 0.49989 -> 0
        {1093, 2.0 * 2 / 62 - 1, 1 - 2.0 * 2 / 62, 1.0 / 15.0},
        {264, 2.0 * 0 / 62 - 1, 1.0, 0.0},           // 0.4995 -> 0
        {265, 2.0 * 1 / 62 - 1, 1 - 2.0 / 62, 0.0},  // 0.5014 -> 1
    };
    // The same q feeds all three axes, so each case checks every mapping: y runs opposite to x,
    // and z uses 15 steps instead of 62.
    for (const Case& c : cases) {
        const Position p = OamdPositionTimeline::map_q15(c.q, c.q, c.q);
        EXPECT_DOUBLE_EQ(p[0], c.x) << c.q;
        EXPECT_DOUBLE_EQ(p[1], c.y) << c.q;
        EXPECT_DOUBLE_EQ(p[2], c.z) << c.q;
    }
}

TEST(PositionTimeline, UnstartedAndInitialState) {
    OamdPositionTimeline tl(15);
    EXPECT_EQ(tl.track_count(), 15);
    // Before any update every track reads (0, 0, 0), not the mapped Q15 origin (-1, 1, 0).
    for (int t = 0; t < 15; ++t) expect_pos(at(tl, 0, t), 0, 0, 0);

    // The first state applies from sample 0 whatever its event time; objects
    // without a position keep Q15 (0, 0, 0), that is (-1, 1, 0).
    OamdPositionTimeline tl2(15);
    // The offset of 700 and the ramp of 1536 do not delay the first state, which holds from sample
    // 0, but the event sample 3072 + 5 + 700 is still recorded.
    ASSERT_TRUE(tl2.submit_update(one_object(32767, 1536, 700), 3072, 5, 1473, 0).ok());
    EXPECT_TRUE(tl2.initialised());
    EXPECT_EQ(tl2.ramps(), 0u);
    EXPECT_EQ(tl2.updates(), 1u);
    EXPECT_EQ(tl2.last_event_sample(), 3072 + 5 + 700);
    expect_pos(at(tl2, 0, 0), 1, 0, 0);
    expect_pos(at(tl2, 0, 1), -1, 1, 0);
    expect_pos(at(tl2, 100000, 14), -1, 1, 0);

    // Once samples were processed the first state cannot be backfilled.
    OamdPositionTimeline late(15);
    // processed = 1536 means output already exists past sample 0, so an initial state is refused
    // and the timeline stays uninitialised.
    kyr::Status s = late.submit_update(one_object(0), 1536, 0, 1473, 1536);
    EXPECT_EQ(s.code, KYR_ERR_OAMD_UNSUPPORTED_VARIANT);
    EXPECT_EQ(s.stage, "oamd");
    EXPECT_EQ(s.message,
              "late_initial_binaural_state: the first OAMD state arrived after sample 1536 had been processed, so "
              "sample 0 cannot be backfilled");
    EXPECT_FALSE(late.initialised());
}

TEST(PositionTimeline, RampFromDelayedEvent) {
    OamdPositionTimeline tl(15);
    ASSERT_TRUE(tl.submit_update(one_object(0), 0, 0, 1473, 0).ok());
    // The event lands at 1536 + 1473 = 3009; adding 15 gives 3024, which floors to 3008 on the
    // 32-sample grid, so the 1536-sample ramp runs from 3008 to 4544.
    ASSERT_TRUE(tl.submit_update(one_object(32767, 1536), 1536, 0, 1473, 1536).ok());
    EXPECT_EQ(tl.ramps(), 1u);  // only the changed object
    EXPECT_EQ(tl.updates(), 2u);
    expect_pos(at(tl, 3007), -1, 0, 0);
    expect_pos(at(tl, 3008), -1, 0, 0);
    // Linear interpolation: 3776 is 768 samples into the ramp from -1 to 1, halfway, giving 0.
    expect_pos(at(tl, 3776), 0, 0, 0);
    expect_pos(at(tl, 4543), 2.0 * 1535.0 / 1536.0 - 1.0, 0, 0);
    expect_pos(at(tl, 4544), 1, 0, 0);
    expect_pos(at(tl, 90000), 1, 0, 0);
    ASSERT_EQ(tl.track(0).ramps.size(), 1u);
    EXPECT_EQ(tl.track(0).ramps[0].start, 3008);
    EXPECT_EQ(tl.track(0).ramps[0].duration, 1536);

    // Same targets again: counted, no ramp.
    ASSERT_TRUE(tl.submit_update(one_object(32767, 1536), 3072, 0, 1473, 4608).ok());
    EXPECT_EQ(tl.ramps(), 1u);
    EXPECT_EQ(tl.updates(), 3u);
}

TEST(PositionTimeline, EventStartSnapsToThirtyTwoSamples) {
    struct Case {
        int64_t frame, offset, delay, start;
    };
    // The start is floor((frame + offset + delay + 15) / 32) * 32; each comment gives that sum
    // over 32.
    const Case cases[] = {
        {0, 0, 1473, 1472},     // 1488 / 32 = 46.5: an exact half goes down
        {1536, 0, 1473, 3008},  // 3024 / 32 = 94.5
        {0, 48, 0, 32},         // 63 / 32
        {0, 49, 0, 64},         // 64 / 32
        {0, 17, 0, 32},         // 32 / 32
        {0, 16, 0, 0},          // 31 / 32
    };
    for (const Case& c : cases) {
        OamdPositionTimeline tl(1);
        // A fresh timeline per case: the first update is the initial state, so only the second one
        // makes a ramp.
        ASSERT_TRUE(tl.submit_update(one_object(0), 0, 0, c.delay, 0).ok());
        ASSERT_TRUE(
            tl.submit_update(one_object(32767, 0, static_cast<uint32_t>(c.offset)), c.frame, 0, c.delay, 1).ok());
        ASSERT_EQ(tl.track(0).ramps.size(), 1u);
        EXPECT_EQ(tl.track(0).ramps[0].start, c.start) << c.frame << "+" << c.offset << " delay " << c.delay;
    }
}

TEST(PositionTimeline, ChainedAndOverlappingRamps) {
    for (uint32_t ramp : {1536u, 2048u}) {
        OamdPositionTimeline tl(15);
        ASSERT_TRUE(tl.submit_update(one_object(0), 0, 0, 1473, 0).ok());
        ASSERT_TRUE(tl.submit_update(one_object(16384, ramp), 1536, 0, 1473, 0).ok());
        // With ramp 1536 the second update's ramp ends at 4544, exactly where this one starts, so
        // the ramps chain; with 2048 it ends at 5056, after this start, and the update is refused.
        kyr::Status s = tl.submit_update(one_object(32767, ramp), 3072, 0, 1473, 0);
        if (ramp == 1536) {
            ASSERT_TRUE(s.ok()) << s.message;
            ASSERT_EQ(tl.track(0).ramps.size(), 2u);
            EXPECT_EQ(tl.track(0).ramps[1].start, 4544);
            expect_pos(at(tl, 4544), 0, 0, 0);  // the second starts where the first ended
            expect_pos(at(tl, 4544 + 768), 0.5, 0, 0);
            expect_pos(at(tl, 6080), 1, 0, 0);
        } else {
            EXPECT_EQ(s.code, KYR_ERR_OAMD_UNSUPPORTED_VARIANT);
            EXPECT_EQ(s.stage, "oamd");
            EXPECT_EQ(s.message,
                      "overlapping_binaural_position_ramps: object 1 has a new position update at sample 4544 before "
                      "the previous ramp ends at 5056");
            EXPECT_EQ(tl.last_event_sample(), 3072);  // moved before the failure
        }
    }
}

// A long programme: ramps the queries have passed are dropped, so the
// track stays small, and the positions are those of every ramp in turn.
TEST(PositionTimeline, PassedRampsAreDropped) {
    ObjectPositionTrack track;
    track.set_initial({0, 0, 0});
    const int ramps = 10000;
    // Ramp i starts at i * 1000 and moves x from i to i + 1 over 500 samples, leaving 500 samples
    // at rest before the next ramp.
    for (int i = 0; i < ramps; ++i) {
        ASSERT_TRUE(track.append(i * 1000LL, 500, {static_cast<double>(i + 1), 0, 0}, 1).ok());
    }
    for (int i = 0; i < ramps; ++i) {
        double p[3];
        ASSERT_TRUE(track.position_at(i * 1000LL + 250, p).ok());  // halfway along ramp i
        ASSERT_EQ(p[0], i + 0.5) << i;
        ASSERT_TRUE(track.position_at(i * 1000LL + 750, p).ok());  // at rest after it
        ASSERT_EQ(p[0], i + 1.0) << i;
    }
    // Queries only move forward, so ramps behind the query point can be dropped; the test bounds
    // what the track keeps rather than asking for an exact count.
    EXPECT_LE(track.ramps.size(), 2049u);
    // New ramps still meet the last one: one that starts inside it is refused.
    EXPECT_EQ(track.append((ramps - 1) * 1000LL + 100, 10, {0, 0, 0}, 1).code, KYR_ERR_OAMD_UNSUPPORTED_VARIANT);
    EXPECT_TRUE(track.append(ramps * 1000LL, 0, {5, 5, 5}, 1).ok());
}

TEST(PositionTimeline, JumpOnTheSameStartIsReplaced) {
    OamdPositionTimeline tl(1);
    ASSERT_TRUE(tl.submit_update(one_object(0), 0, 0, 0, 0).ok());
    // Events 100 and 110 both land on start 96.
    ASSERT_TRUE(tl.submit_update(one_object(16384, 0, 100), 0, 0, 0, 0).ok());
    // Event 110 carries a 64-sample ramp and replaces the zero-length jump of event 100 at start
    // 96. The track keeps one ramp from the first state's -1 to 1, while ramps() still counts
    // both.
    ASSERT_TRUE(tl.submit_update(one_object(32767, 64, 110), 0, 0, 0, 0).ok());
    ASSERT_EQ(tl.track(0).ramps.size(), 1u);
    const auto& r = tl.track(0).ramps[0];
    EXPECT_EQ(r.start, 96);
    EXPECT_EQ(r.duration, 64);
    expect_pos(r.from, -1, 0, 0);
    expect_pos(r.to, 1, 0, 0);
    EXPECT_EQ(tl.ramps(), 2u);
    expect_pos(at(tl, 128), 0, 0, 0);
    expect_pos(at(tl, 160), 1, 0, 0);

    // A ramp with a length on the same start is not replaced but overlaps.
    kyr::Status s = tl.submit_update(one_object(0, 0, 111), 0, 0, 0, 0);
    EXPECT_EQ(s.code, KYR_ERR_OAMD_UNSUPPORTED_VARIANT);
    EXPECT_NE(s.message.find("at sample 96 before the previous ramp ends at 160"), std::string::npos) << s.message;
}

TEST(PositionTimeline, EventsMustNotGoBack) {
    OamdPositionTimeline tl(1);
    // With zero delay and offsets, the event sample equals the frame.
    ASSERT_TRUE(tl.submit_update(one_object(0), 3072, 0, 0, 0).ok());
    EXPECT_TRUE(tl.submit_update(one_object(0), 3072, 0, 0, 0).ok());  // equal is fine
    kyr::Status s = tl.submit_update(one_object(0), 1536, 0, 0, 0);
    EXPECT_EQ(s.code, KYR_ERR_OAMD_UNSUPPORTED_VARIANT);
    EXPECT_EQ(s.stage, "oamd");
    EXPECT_EQ(s.message, "non_monotonic_binaural_updates: event sample 1536 follows 3072");
    // The refused update is not counted.
    EXPECT_EQ(tl.updates(), 2u);
}

TEST(PositionTimeline, ArgumentFailures) {
    struct Case {
        int64_t frame, outer, delay;
    };
    for (const Case& c : {Case{-1, 0, 0}, Case{0, -1, 0}, Case{0, 0, -1}}) {
        OamdPositionTimeline tl(15);
        kyr::Status s = tl.submit_update(one_object(0), c.frame, c.outer, c.delay, 0);
        EXPECT_EQ(s.code, KYR_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(s.stage, "oamd");
        EXPECT_EQ(s.message, "OAMD frame, outer offset and object delay must be non-negative");
        EXPECT_FALSE(tl.initialised());
    }
    // processed has no range check.
    OamdPositionTimeline tl(15);
    EXPECT_TRUE(tl.submit_update(one_object(0), 0, 0, 0, -5).ok());

    kyr::timeline::ObjectPositionTrack track;
    // append checks start and duration itself, independently of the timeline.
    for (auto [start, duration] : {std::array<int64_t, 2>{-1, 0}, std::array<int64_t, 2>{0, -1}}) {
        kyr::Status a = track.append(start, duration, {0, 0, 0}, 3);
        EXPECT_EQ(a.code, KYR_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(a.stage, "oamd");
        EXPECT_EQ(a.message, "position transition timing must be non-negative");
    }
    EXPECT_TRUE(track.ramps.empty());
}

TEST(PositionTimeline, PositionQueries) {
    OamdPositionTimeline tl(15);
    std::vector<double> out(16 * 3, 7.0);
    // A count of 0 succeeds and writes nothing into the buffer.
    EXPECT_TRUE(tl.positions_at(0, out.data(), 0).ok());
    EXPECT_EQ(out[0], 7.0);

    kyr::Status s = tl.positions_at(0, out.data(), 16);
    EXPECT_EQ(s.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s.stage, "oamd");
    EXPECT_EQ(s.message, "binaural positions requested 16 objects but the timeline tracks 15");
    for (int count : {-1, 1}) {
        // -1 with a buffer and 1 with a null buffer give the same refusal.
        s = tl.positions_at(0, count < 0 ? out.data() : nullptr, count);
        EXPECT_EQ(s.code, KYR_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(s.message, "binaural positions need a non-negative count and a buffer");
    }

    ASSERT_TRUE(tl.positions_at(512, out.data(), 15).ok());
    ASSERT_TRUE(tl.positions_at(512, out.data(), 15).ok());  // repeating is allowed
    // One sample back after 512 is refused, while repeating 512 is not.
    s = tl.positions_at(511, out.data(), 15);
    EXPECT_EQ(s.code, KYR_ERR_STATE);
    EXPECT_EQ(s.stage, "oamd");
    EXPECT_EQ(s.message, "binaural metadata positions must be queried monotonically");
}

TEST(PositionTimeline, OnlyActiveDynamicObjectsMove) {
    OamdPositionTimeline tl(15);
    Obj moving{32767, 0, 32767};
    Obj bed{32767, 0, 32767, ObjectKind::bed};
    Obj isf{32767, 0, 32767, ObjectKind::isf};
    Obj inactive{32767, 0, 32767, ObjectKind::dynamic, true};
    Obj flat{32767, 32767, 32767, ObjectKind::dynamic, false, false};
    Obj below{16384, 16384, -20000};
    Obj wide{65536 + 16384, 16384, 0};  // x keeps its low 16 bits
    // Tracks follow object order: moving is track 0, then bed, isf, inactive, flat, below and wide
    // on tracks 1 to 6.
    ASSERT_TRUE(tl.submit_update(state_update({moving, bed, isf, inactive, flat, below, wide}), 0, 0, 0, 0).ok());
    expect_pos(at(tl, 0, 0), 1, 1, 1);
    for (int t = 1; t <= 3; ++t) expect_pos(at(tl, 0, t), -1, 1, 0);
    // flat has elevation off, so its z of 32767 maps to 0, while y = 32767 maps to -1.
    expect_pos(at(tl, 0, 4), 1, -1, 0);
    expect_pos(at(tl, 0, 5), 0, 0, 0);
    // below's negative z reads as 0, and wide's x keeps 16384, the centre.
    expect_pos(at(tl, 0, 6), 0, 0, 0);
    // q15_position takes the object number, one above the track index, so this reads flat's stored
    // z, which elevation off left at 0.
    EXPECT_EQ(tl.q15_position(5)[2], 0);

    // A missing block leaves the slot as it was: object 1 has one render
    // state, the frame two blocks.
    OamdUpdate u = state_update({{16384, 16384, 0}, {16384, 16384, 0}}, {{0, 0}, {256, 0}});
    u.frame_state.elements[1].render_states.resize(1);
    u.frame_state.elements[2].render_states[1].x = 0;
    // The blocks at offsets 0 and 256 of frame 1536, with no delay, snap to starts 1536 and 1792.
    ASSERT_TRUE(tl.submit_update(u, 1536, 0, 0, 1536).ok());
    ASSERT_EQ(tl.track(1).ramps.size(), 2u);  // one ramp per block
    EXPECT_EQ(tl.track(1).ramps[0].start, 1536);
    EXPECT_EQ(tl.track(1).ramps[1].start, 1792);
    expect_pos(tl.track(1).ramps[1].to, -1, 0, 0);
    // Object 1 has no second render state, so track 0 gets only the first block's ramp, to the
    // centre.
    EXPECT_EQ(tl.track(0).ramps.size(), 1u);
    expect_pos(tl.track(0).ramps[0].to, 0, 0, 0);
}

TEST(PositionTimeline, PositionOnlyUpdateKeepsMissingComponents) {
    OamdPositionTimeline tl(15);
    OamdUpdate first;  // position-only: no element states
    first.positions[1][0] = 32767;
    first.positions[1][1] = 32767;
    first.positions[1][2] = 0;
    ASSERT_TRUE(tl.submit_update(first, 0, 0, 0, 0).ok());
    expect_pos(at(tl, 0, 0), 1, -1, 0);

    OamdUpdate next;
    // x = -1 is kept as a missing component, so x stays 1 while y and z move to 1; the ramp starts
    // at 1536 + 64 = 1600.
    next.positions[1][0] = -1;
    next.positions[1][1] = 0;
    next.positions[1][2] = 32767;
    next.sample_offset = 64;
    next.ramp_duration = 128;
    ASSERT_TRUE(tl.submit_update(next, 1536, 0, 0, 1536).ok());
    EXPECT_EQ(tl.updates(), 2u);
    ASSERT_EQ(tl.track(0).ramps.size(), 1u);
    EXPECT_EQ(tl.track(0).ramps[0].start, 1600);
    EXPECT_EQ(tl.track(0).ramps[0].duration, 128);
    expect_pos(at(tl, 1728, 0), 1, 1, 1);
    EXPECT_TRUE(tl.track(1).ramps.empty());
}

TEST(PositionTimeline, PinnedObjects) {
    OamdPositionTimeline tl(15);
    // Object numbers outside 1..track_count are ignored: 0 and 16 leave every track unpinned.
    tl.set_fixed_position(0, {9, 9, 9});   // ignored
    tl.set_fixed_position(16, {9, 9, 9});  // ignored
    tl.set_fixed_position(3, {0.25, 0.5, 0.75});
    ASSERT_TRUE(tl.submit_update(state_update({{0, 0, 0}, {0, 0, 0}, {32767, 0, 0}}), 0, 0, 0, 0).ok());
    expect_pos(at(tl, 0, 2), 0.25, 0.5, 0.75);  // pins are neither snapped nor clamped

    // Pinned after the first update: keeps its movement until the next event,
    // which ramps it to the pin.
    tl.set_fixed_position(1, {0.3, 0.3, 0.3});
    expect_pos(at(tl, 100, 0), -1, 1, 0);
    ASSERT_TRUE(
        tl.submit_update(state_update({{0, 0, 0}, {0, 0, 0}, {32767, 0, 0}}, {{0, 200}}), 1536, 0, 0, 1536).ok());
    // Only object 1 changes, so one ramp is counted; it starts at 1536 and reaches the pin 200
    // samples later, at 1736.
    EXPECT_EQ(tl.ramps(), 1u);
    expect_pos(at(tl, 1536, 0), -1, 1, 0);
    expect_pos(at(tl, 1736, 0), 0.3, 0.3, 0.3);

    // reset keeps the pins and the track count; the next update is initial.
    tl.reset();
    EXPECT_FALSE(tl.initialised());
    EXPECT_EQ(tl.updates(), 0u);
    EXPECT_EQ(tl.ramps(), 0u);
    EXPECT_EQ(tl.track_count(), 15);
    // After reset, queries may start at 0 again and read (0, 0, 0) until an update arrives.
    for (int t = 0; t < 15; ++t) expect_pos(at(tl, 0, t), 0, 0, 0);
    EXPECT_TRUE(tl.track(0).ramps.empty());
    ASSERT_TRUE(tl.submit_update(state_update({}), 0, 0, 0, 0).ok());
    expect_pos(at(tl, 0, 0), 0.3, 0.3, 0.3);
    expect_pos(at(tl, 0, 2), 0.25, 0.5, 0.75);
    expect_pos(at(tl, 0, 1), -1, 1, 0);  // slots 1..15 were cleared
}

TEST(PositionTimeline, ResetKeepsUpperSlots) {
    OamdPositionTimeline tl(1);
    std::vector<Obj> objs(20, Obj{32767, 32767, 0});
    // Twenty objects grow the timeline from one track to twenty.
    ASSERT_TRUE(tl.submit_update(state_update(objs), 0, 0, 0, 0).ok());
    EXPECT_EQ(tl.track_count(), 20);
    tl.reset();
    EXPECT_EQ(tl.track_count(), 20);
    // reset clears the Q15 slots of objects 1..15 only, so object 16 keeps 32767.
    EXPECT_EQ(tl.q15_position(15)[0], 0);
    EXPECT_EQ(tl.q15_position(16)[0], 32767);
    ASSERT_TRUE(tl.submit_update(state_update({}), 0, 0, 0, 0).ok());
    expect_pos(at(tl, 0, 14), -1, 1, 0);
    expect_pos(at(tl, 0, 15), 1, -1, 0);
}

TEST(PositionTimeline, TracksGrowAndStartAtOrigin) {
    OamdPositionTimeline tl(1);
    ASSERT_TRUE(tl.submit_update(state_update({{0, 0, 0}}), 0, 0, 0, 0).ok());
    EXPECT_EQ(tl.track_count(), 1);
    // The new second track starts at (0, 0, 0), not at the mapped Q15 origin, and ramps 64 samples
    // to (1, 0, 0), reaching 0.5 at 1568.
    ASSERT_TRUE(tl.submit_update(state_update({{0, 0, 0}, {32767, 16384, 0}}, {{0, 64}}), 1536, 0, 0, 1536).ok());
    EXPECT_EQ(tl.track_count(), 2);
    EXPECT_EQ(tl.ramps(), 1u);
    expect_pos(at(tl, 1536, 1), 0, 0, 0);
    expect_pos(at(tl, 1568, 1), 0.5, 0, 0);
    expect_pos(at(tl, 1600, 1), 1, 0, 0);

    // The count never shrinks and stops at 29.
    ASSERT_TRUE(tl.submit_update(state_update({}), 3072, 0, 0, 3072).ok());
    EXPECT_EQ(tl.track_count(), 2);
    // Sixty objects would need sixty tracks; the count stops at 29.
    ASSERT_TRUE(tl.submit_update(state_update(std::vector<Obj>(60)), 4608, 0, 0, 4608).ok());
    EXPECT_EQ(tl.track_count(), 29);
    EXPECT_EQ(OamdPositionTimeline(0).track_count(), 1);
    EXPECT_EQ(OamdPositionTimeline(100).track_count(), 29);
}

TEST(PositionTimeline, HugeTimesDoNotOverflow) {
    OamdPositionTimeline tl(1);
    const int64_t big = INT64_MAX - 10;
    ASSERT_TRUE(tl.submit_update(one_object(0), 0, 0, 0, 0).ok());
    // frame + outer offset + delay goes past INT64_MAX; the test only asks for a start on the
    // 32-sample grid and a ramp that reaches 1 by INT64_MAX.
    ASSERT_TRUE(tl.submit_update(one_object(32767, 4000), big, 1000, 5000, 1).ok());
    ASSERT_EQ(tl.track(0).ramps.size(), 1u);
    EXPECT_EQ(tl.track(0).ramps[0].start % 32, 0);
    expect_pos(at(tl, tl.track(0).ramps[0].start, 0), -1, 0, 0);
    expect_pos(at(tl, INT64_MAX, 0), 1, 0, 0);
}

}  // namespace
