/*
 * Tests the decoding of the object element and the extended object element, each on a bit string
 * assembled field by field with BitWriter. The object element gives the update info (sample
 * offset, block count, per-block offsets and ramps), then one info block per object and block,
 * which holds gain, priority, position and render fields under reset, copy, transmit or mask
 * rules. The extended element is decoded over a FrameState that the object element parser built
 * first, and it adds divergence and fine position steps. Each test compares the reader's end
 * position with the written bit count, so the parse must use up exactly the bits that were
 * written.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oamd/oamd_parser.h"
#include "oamd/oamd_parser_elements.h"
#include "oamd_payloads.h"

namespace {

using kyr::oamd::FrameState;
using kyr::oamd::ObjectKind;
using kyr::oamd::ObjectRenderState;
using kyr::test::BitWriter;
using oamd_test::exact_reader;

// Result of one parse_object_element call. code starts at 99 so that a parse which never writes it
// can be told apart from one that writes 0. end_bit is the reader's position after the call, and
// it is recorded on failure too.
struct Parsed {
    kyr::Status status;
    FrameState state;
    unsigned code = 99;
    bool reserved_absent = false;
    uint64_t end_bit = 0;
};

// The object count comes from kinds.size(), and the kinds are passed as a raw array, so every slot
// needs an entry. The state, code and reserved flag go into the returned Parsed.
Parsed parse(const BitWriter& w, std::vector<ObjectKind> kinds) {
    Parsed p;
    auto r = exact_reader(w);
    p.status = kyr::oamd::parse_object_element(r, static_cast<unsigned>(kinds.size()), kinds.data(), &p.state, &p.code,
                                               &p.reserved_absent);
    p.end_bit = r.bit_pos;
    return p;
}

// Writes the render fields of a transmitted-everything block after its
// position: no distance, zone 0, elevation on, no size, no screen, snap.
void put_tail(BitWriter& w, bool snap = false) {
    // Eight bits in all, in the field order of the info block. Only the snap bit can vary.
    w.put(0, 1).put(0, 3).put(1, 1).put(0, 2).put(0, 1).put(snap ? 1 : 0, 1);
}

// Each block offset is the sample offset plus 32 times the block's 6-bit factor: 18 + 0 = 18, 18 +
// 3 × 32 = 114, 18 + 5 × 32 = 178.
TEST(OamdObjectElement, UpdateInfoTimings) {
    // Sample offset code 1, index 2 -> 18; block offset factor 3 -> 114.
    // Ramp codes: table index 9 -> 1600; 11 explicit bits 0x7FF -> 2047; code 1 -> 512.
    BitWriter w;
    // Sample-offset code 1 with a 2-bit index, then a 3-bit block count of 2, which gives three
    // blocks.
    w.put(1, 2).put(2, 2).put(2, 3);
    // Each block starts with a 6-bit offset factor and a 2-bit ramp code. Ramp code 3 reads a
    // 1-bit flag: 1 selects a 4-bit table index, and 0 selects 11 explicit bits, as in the next
    // block.
    w.put(0, 6).put(3, 2).put(1, 1).put(9, 4);
    w.put(3, 6).put(3, 2).put(0, 1).put(0x7FF, 11);
    // Ramp code 1 needs no further bits.
    w.put(5, 6).put(1, 2);
    // The flag is inverted: 0 means reserved data is present, so reserved_absent stays false.
    w.put(0, 1).put(0x1F, 5);  // reserved data present: 5 bits skipped
    // One object, so one info block for each of the three blocks.
    for (int b = 0; b < 3; ++b) oamd_test::put_inactive_block(w);
    Parsed p = parse(w, {ObjectKind::dynamic});
    ASSERT_TRUE(p.status.ok()) << p.status.message;
    EXPECT_EQ(p.code, 1u);
    EXPECT_FALSE(p.reserved_absent);
    EXPECT_EQ(p.state.sample_offset, 18u);
    ASSERT_EQ(p.state.block_count, 3u);
    ASSERT_EQ(p.state.blocks.size(), 3u);
    EXPECT_EQ(p.state.blocks[0].offset, 18u);
    EXPECT_EQ(p.state.blocks[0].ramp_duration, 1600u);
    EXPECT_EQ(p.state.blocks[1].offset, 114u);
    EXPECT_EQ(p.state.blocks[1].ramp_duration, 2047u);
    EXPECT_EQ(p.state.blocks[2].offset, 18u + 160u);
    EXPECT_EQ(p.state.blocks[2].ramp_duration, 512u);
    EXPECT_EQ(p.end_bit, w.bit_count());

    // Code 2: the offset itself; code 0: offset 0 and ramp 1536 for code 2.
    BitWriter w2;
    // Code 2 carries its own 5-bit offset, 29. There is one block with factor 1, so its offset is
    // 29 + 32 = 61. The final 1 marks reserved data as absent.
    w2.put(2, 2).put(29, 5).put(0, 3).put(1, 6).put(2, 2).put(1, 1);
    oamd_test::put_inactive_block(w2);
    Parsed p2 = parse(w2, {ObjectKind::dynamic});
    ASSERT_TRUE(p2.status.ok());
    EXPECT_EQ(p2.state.sample_offset, 29u);
    EXPECT_EQ(p2.state.blocks[0].offset, 61u);
    EXPECT_EQ(p2.state.blocks[0].ramp_duration, 1536u);
    EXPECT_TRUE(p2.reserved_absent);
}

TEST(OamdObjectElement, UpdateInfoFailures) {
    BitWriter mode3;
    // Mode 3 is refused as an unsupported variant before any block is read, and the error carries
    // stage "oamd".
    mode3.put(3, 2).put(0, 30);
    Parsed p = parse(mode3, {ObjectKind::dynamic});
    EXPECT_EQ(p.status.code, KYR_ERR_OAMD_UNSUPPORTED_VARIANT);
    EXPECT_EQ(p.status.stage, "oamd");
    EXPECT_EQ(p.status.message, "md_sample_offset_mode: MD sample-offset mode 3 is not covered");

    BitWriter shorter;
    shorter.put(0, 2).put(1, 3).put(0, 8);  // two blocks declared, one written
    p = parse(shorter, {ObjectKind::dynamic});
    EXPECT_EQ(p.status.code, KYR_ERR_OAMD_SYNTAX);
    EXPECT_EQ(p.status.message, "object_element truncated");

    BitWriter no_blocks;
    // The update info is complete, but no info block follows it, so the failure moves from the
    // element header to the first block.
    oamd_test::put_update_info(no_blocks);
    p = parse(no_blocks, {ObjectKind::dynamic});
    EXPECT_EQ(p.status.message, "object_info_block truncated");
}

// Each object is a bed object with: inactive flag 0, gain index 2 (which selects a 6-bit gain
// code), priority flag 1 for the default, and no additional table.
TEST(OamdObjectElement, GainCodes) {
    // 10^(level / 20) * 4096 truncated, level 15 - g (g <= 14) or 14 - g.
    const int32_t expected[64] = {23033, 20528, 18296, 16306, 14533, 12952, 11544, 10288, 9169, 8172, 7283, 6491, 5785,
                                  5156,  4595,  3650,  3253,  2899,  2584,  2303,  2052,  1829, 1630, 1453, 1295, 1154,
                                  1028,  916,   817,   728,   649,   578,   515,   459,   409,  365,  325,  289,  258,
                                  230,   205,   182,   163,   145,   129,   115,   102,   91,   81,   72,   64,   57,
                                  51,    45,    40,    36,    32,    28,    25,    23,    20,   18,   16,   14};
    BitWriter w;
    oamd_test::put_update_info(w);
    std::vector<ObjectKind> kinds(64, ObjectKind::bed);
    for (unsigned g = 0; g < 64; ++g) w.put(0, 1).put(2, 2).put(g, 6).put(1, 1).put(0, 1);
    Parsed p = parse(w, kinds);
    ASSERT_TRUE(p.status.ok()) << p.status.message;
    for (unsigned g = 0; g < 64; ++g) EXPECT_EQ(p.state.elements[g].render_states[0].gain, expected[g]) << g;
}

// Block 0 reads a 2-bit gain index and the priority directly. Later blocks first read a 2-bit
// basic status: 0 resets gain and priority to 0, 1 transmits both, 2 copies both from the previous
// block, and 3 reads a 2-bit mask (bit 0 gain, bit 1 priority) that picks what is transmitted
// while the rest is copied. Gain index 0 gives 4096, 1 gives 0, 2 reads a 6-bit code, and 3 takes
// the previous object's gain in the same block. A priority flag of 1 gives 32767, and 0 reads 5
// bits scaled by 1024.
TEST(OamdObjectElement, GainAndPriorityCoding) {
    BitWriter w;
    oamd_test::put_update_info(w, 2);
    // Object 0 (bed): block 0 gain idx 3 -> 4096, priority 5 -> 5120;
    // block 1 basic status 0 -> gain 0, priority 0.
    w.put(0, 1).put(3, 2).put(0, 1).put(5, 5).put(0, 1);
    // Basic status 0 reads nothing more than the additional-table flag.
    w.put(0, 1).put(0, 2).put(0, 1);
    // Object 1 (bed): block 0 gain idx 1 (silent), default priority;
    // block 1 gain idx 3 -> object 0's block 1 gain (0) ... status 1.
    w.put(0, 1).put(1, 2).put(1, 1).put(0, 1);
    // Status 1 transmits both values: the gain comes from object 0's block 1, and priority 31
    // gives 31 × 1024 = 31744.
    w.put(0, 1).put(1, 2).put(3, 2).put(0, 1).put(31, 5).put(0, 1);
    // Object 2 (isf): block 0 gain code 0 -> 23033, priority 2;
    // block 1 status 3 mask 0b01: gain transmitted (idx 0 -> 4096), priority copied.
    w.put(0, 1).put(2, 2).put(0, 6).put(0, 1).put(2, 5).put(0, 1);
    w.put(0, 1).put(3, 2).put(0b01, 2).put(0, 2).put(0, 1);
    // Object 3 (isf): block 0 inactive; block 1 status 3 mask 0b10: gain
    // copied from the inactive block (0), priority transmitted (default).
    oamd_test::put_inactive_block(w);
    w.put(0, 1).put(3, 2).put(0b10, 2).put(1, 1).put(0, 1);
    // Object 4 (isf): block 0 gain idx 3 -> object 3's block 0 (inactive: 0);
    // block 1 status 2: copy.
    w.put(0, 1).put(3, 2).put(1, 1).put(0, 1);
    w.put(0, 1).put(2, 2).put(0, 1);
    Parsed p = parse(w, {ObjectKind::bed, ObjectKind::bed, ObjectKind::isf, ObjectKind::isf, ObjectKind::isf});
    ASSERT_TRUE(p.status.ok()) << p.status.message;
    EXPECT_EQ(p.end_bit, w.bit_count());
    const auto rs = [&](int j, int b) -> const ObjectRenderState& { return p.state.elements[j].render_states[b]; };
    EXPECT_EQ(rs(0, 0).gain, 4096);
    EXPECT_EQ(rs(0, 0).priority, 5120);
    EXPECT_EQ(rs(0, 1).gain, 0);
    EXPECT_EQ(rs(0, 1).priority, 0);
    EXPECT_EQ(rs(1, 0).gain, 0);
    // Silent gain index 1 with priority flag 1 gives the default 32767.
    EXPECT_EQ(rs(1, 0).priority, 32767);
    EXPECT_EQ(rs(1, 1).gain, 0);
    EXPECT_EQ(rs(1, 1).priority, 31744);
    EXPECT_EQ(rs(2, 0).gain, 23033);
    EXPECT_EQ(rs(2, 0).priority, 2048);
    EXPECT_EQ(rs(2, 1).gain, 4096);
    EXPECT_EQ(rs(2, 1).priority, 2048);
    EXPECT_TRUE(rs(3, 0).inactive);
    EXPECT_EQ(rs(3, 1).gain, 0);
    EXPECT_EQ(rs(3, 1).priority, 32767);
    EXPECT_EQ(rs(4, 0).gain, 0);
    EXPECT_EQ(rs(4, 1).gain, 0);
    EXPECT_EQ(rs(4, 1).priority, 32767);
    // Bed and ISF objects read no render info and keep the room centre.
    for (int j = 0; j < 5; ++j) {
        for (int b = 0; b < 2; ++b) {
            EXPECT_EQ(rs(j, b).x, 16384);
            EXPECT_EQ(rs(j, b).y, 16384);
            EXPECT_EQ(rs(j, b).z, 0);
            EXPECT_TRUE(rs(j, b).elevation);
        }
    }
    EXPECT_EQ(p.state.elements[0].kind, ObjectKind::bed);
    EXPECT_EQ(p.state.elements[4].kind, ObjectKind::isf);
}

// x and y are 6-bit indices on a 62-step grid. z is a sign bit (1 for positive) followed by a
// 4-bit magnitude on a 15-step grid. Indices past the top saturate: cx 63 still gives 32767.
TEST(OamdObjectElement, AbsolutePositions) {
    struct Case {
        unsigned cx, cy, sign, cz;
        int x, y, z;
    };
    const Case cases[] = {
        {63, 31, 1, 15, 32767, 16384, 32767}, {62, 0, 0, 15, 32767, 0, -32767}, {31, 10, 1, 0, 16384, 5285, 0},
        {0, 41, 0, 0, 0, 21669, 0},           {1, 62, 1, 1, 529, 32767, 2185},
    };
    BitWriter w;
    oamd_test::put_update_info(w);
    for (const Case& c : cases) {
        // Inactive flag 0, gain index 0 and the default priority, then the absolute position.
        w.put(0, 1).put(0, 2).put(1, 1);
        w.put(c.cx, 6).put(c.cy, 6).put(c.sign, 1).put(c.cz, 4);
        put_tail(w);
        // Additional-table flag 0.
        w.put(0, 1);
    }
    // Every slot is dynamic, so every info block reads position and render fields.
    std::vector<ObjectKind> kinds(std::size(cases), ObjectKind::dynamic);
    Parsed p = parse(w, kinds);
    ASSERT_TRUE(p.status.ok()) << p.status.message;
    for (size_t k = 0; k < std::size(cases); ++k) {
        const auto& rs = p.state.elements[k].render_states[0];
        EXPECT_EQ(rs.x, cases[k].x) << k;
        EXPECT_EQ(rs.y, cases[k].y) << k;
        EXPECT_EQ(rs.z, cases[k].z) << k;
    }
}

// After the basic fields, block 0 always reads its render fields in full. Later blocks read a
// 2-bit render status: 0 resets the render fields, 1 transmits them with the position, 2 copies
// everything including snap, and 3 reads a 4-bit mask of groups to transmit and copies the rest.
TEST(OamdObjectElement, RenderFieldsOfADynamicObject) {
    BitWriter w;
    oamd_test::put_update_info(w, 5);
    // Block 0: position (10, 20, +5) with distance (not at infinity, 4 bits),
    // zone 5, elevation off, size mode 2 (31, 0, 16), screen reference, snap.
    w.put(0, 1).put(0, 2).put(1, 1);
    w.put(10, 6).put(20, 6).put(1, 1).put(5, 4);
    // Distance present, not at infinity, then a 4-bit distance code.
    w.put(1, 1).put(0, 1).put(9, 4);
    // Zone 5, elevation off.
    w.put(5, 3).put(0, 1);
    // Size mode 2 reads three 5-bit values (width, depth, height). Here 31 gives 32767, 0 gives 0
    // and 16 gives 16913.
    w.put(2, 2).put(31, 5).put(0, 5).put(16, 5);
    // Screen-reference flag, then its 3-bit and 2-bit fields.
    w.put(1, 1).put(7, 3).put(3, 2);
    // The snap bit.
    w.put(1, 1);
    w.put(1, 1).put(1, 4).put(0xABCD, 16);  // additional table of 2 bytes
    // Block 1: basic status 2, render status 1 differential (+1, -1, 0),
    // distance at infinity, zone 1, elevation on, size mode 1 (31), no snap.
    w.put(0, 1).put(2, 2).put(1, 2);
    // Three 3-bit two's-complement deltas: 1 gives +1, 7 gives -1, 0 leaves the value alone.
    w.put(1, 1).put(1, 3).put(7, 3).put(0, 3);
    // Distance present and at infinity, so no distance code follows.
    w.put(1, 1).put(1, 1);
    // Zone 1, elevation on, size mode 1 with one 5-bit value (31) applied to width, depth and
    // height, no screen reference, snap off.
    w.put(1, 3).put(1, 1).put(1, 2).put(31, 5).put(0, 1).put(0, 1);
    // No additional table.
    w.put(0, 1);
    // Block 2: render status 3, mask 0b0100 (size only: mode 3), snap set:
    // position, zone and elevation copied from block 1.
    w.put(0, 1).put(2, 2).put(3, 2).put(0b0100, 4).put(3, 2).put(1, 1).put(0, 1);
    // Block 3: render status 2: everything copied, snap included.
    w.put(0, 1).put(2, 2).put(2, 2).put(0, 1);
    // Block 4: render status 0: the reset values.
    w.put(0, 1).put(2, 2).put(0, 2).put(0, 1);
    Parsed p = parse(w, {ObjectKind::dynamic});
    ASSERT_TRUE(p.status.ok()) << p.status.message;
    EXPECT_EQ(p.end_bit, w.bit_count());
    const auto& s = p.state.elements[0].render_states;
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0].x, 5285);
    EXPECT_EQ(s[0].y, 10570);
    EXPECT_EQ(s[0].z, 10923);
    EXPECT_EQ(s[0].zone, 5);
    EXPECT_FALSE(s[0].elevation);
    EXPECT_EQ(s[0].size_mode, 2);
    EXPECT_EQ(s[0].width, 32767);
    EXPECT_EQ(s[0].depth, 0);
    EXPECT_EQ(s[0].height, 16913);
    EXPECT_TRUE(s[0].snap);
    // (10, 20, 5) moved by (+1, -1, 0).
    EXPECT_EQ(s[1].x, 5814);
    EXPECT_EQ(s[1].y, 10042);
    EXPECT_EQ(s[1].z, 10923);
    EXPECT_EQ(s[1].zone, 1);
    EXPECT_TRUE(s[1].elevation);
    EXPECT_EQ(s[1].size_mode, 1);
    EXPECT_EQ(s[1].width, 32767);
    EXPECT_EQ(s[1].depth, 32767);
    EXPECT_EQ(s[1].height, 32767);
    EXPECT_FALSE(s[1].snap);
    EXPECT_EQ(s[1].gain, 4096);
    EXPECT_EQ(s[2].x, 5814);
    EXPECT_EQ(s[2].zone, 1);
    // Mask 0b0100 sends only the size group: mode 3 with width 0. Position and zone come from
    // block 1.
    EXPECT_EQ(s[2].size_mode, 3);
    EXPECT_EQ(s[2].width, 0);
    EXPECT_TRUE(s[2].snap);
    EXPECT_EQ(s[3].x, 5814);
    EXPECT_EQ(s[3].y, 10042);
    EXPECT_EQ(s[3].size_mode, 3);
    EXPECT_TRUE(s[3].snap);
    // Render status 0 restores the defaults seen on bed objects: centre position, zone 0,
    // elevation on, size mode 0 and no snap.
    EXPECT_EQ(s[4].x, 16384);
    EXPECT_EQ(s[4].y, 16384);
    EXPECT_EQ(s[4].z, 0);
    EXPECT_EQ(s[4].zone, 0);
    EXPECT_TRUE(s[4].elevation);
    EXPECT_EQ(s[4].size_mode, 0);
    EXPECT_FALSE(s[4].snap);
}

TEST(OamdObjectElement, DifferentialPositionsStayOnTheGrid) {
    BitWriter w;
    oamd_test::put_update_info(w, 3);
    // Block 0 sits at coarse (61, 1, -14). Sign bit 0 makes z negative.
    w.put(0, 1).put(0, 2).put(1, 1).put(61, 6).put(1, 6).put(0, 1).put(14, 4);
    put_tail(w);
    w.put(0, 1);
    // +3, -4, -4: x limited to 62, y to 0, z to -15.
    w.put(0, 1).put(2, 2).put(1, 2).put(1, 1).put(3, 3).put(4, 3).put(4, 3);
    put_tail(w);
    w.put(0, 1);
    // Status 3 with mask 0b0001: differential from the limited indices (-1, 0, +2).
    w.put(0, 1).put(2, 2).put(3, 2).put(0b0001, 4).put(1, 1).put(7, 3).put(0, 3).put(2, 3).put(0, 1).put(0, 1);
    // Block 2's additional-table flag.
    w.put(0, 1);
    Parsed p = parse(w, {ObjectKind::dynamic});
    ASSERT_TRUE(p.status.ok()) << p.status.message;
    const auto& s = p.state.elements[0].render_states;
    EXPECT_EQ(s[1].x, 32767);
    EXPECT_EQ(s[1].y, 0);
    EXPECT_EQ(s[1].z, -32767);
    // The deltas start from the limited indices: x is 62 - 1 = 61, giving 32239, and z is -15 + 2
    // = -13, giving -28399. Starting from the unlimited -18 would have given -16 instead.
    EXPECT_EQ(s[2].x, 32239);
    EXPECT_EQ(s[2].y, 0);
    EXPECT_EQ(s[2].z, -28399);
}

TEST(OamdObjectElement, InfoBlockFailures) {
    // Additional table larger than what is left.
    BitWriter w;
    oamd_test::put_update_info(w);
    // The additional-table size field holds the byte count minus one, so 15 declares 16 bytes (128
    // bits), while only 64 bits remain.
    w.put(0, 1).put(0, 2).put(1, 1).put(1, 1).put(15, 4).put(0, 64);
    Parsed p = parse(w, {ObjectKind::bed});
    EXPECT_EQ(p.status.code, KYR_ERR_OAMD_SYNTAX);
    EXPECT_EQ(p.status.message, "object_info_block additional table truncated");
    // The size field itself missing.
    BitWriter w2;
    oamd_test::put_update_info(w2);
    // The 4-bit size field is cut after 2 bits, and the error message is the same.
    w2.put(0, 1).put(0, 2).put(1, 1).put(1, 1).put(0, 2);
    EXPECT_EQ(parse(w2, {ObjectKind::bed}).status.message, "object_info_block additional table truncated");
    // A position cut short.
    BitWriter w3;
    oamd_test::put_update_info(w3);
    // Only the 6-bit x index is written, so y and z run off the end.
    w3.put(0, 1).put(0, 2).put(1, 1).put(10, 6);
    EXPECT_EQ(parse(w3, {ObjectKind::dynamic}).status.message, "object_info_block truncated");
}

// Extended object element decoding over a frame state built by the object
// element parser.
struct Extended {
    kyr::Status status;
    FrameState state;
    uint64_t end_bit = 0;
};

// Parses the object body first; EXPECT rather than ASSERT lets a failing body still reach the
// extended parse. The extended element is then decoded with its own reader, on a copy of the
// resulting state. end_bit belongs to the extended reader.
Extended extend(const BitWriter& object_body, const std::vector<ObjectKind>& kinds, const BitWriter& ext) {
    Extended e;
    Parsed p = parse(object_body, kinds);
    EXPECT_TRUE(p.status.ok()) << p.status.message;
    e.state = p.state;
    auto r = exact_reader(ext);
    e.status = kyr::oamd::parse_extended_object_element(r, &e.state);
    e.end_bit = r.bit_pos;
    return e;
}

TEST(OamdExtendedObjectElement, Divergence) {
    BitWriter body;
    oamd_test::put_update_info(body, 2);
    // Object 0 bed, object 1 dynamic (block 1 inactive), object 2 dynamic.
    oamd_test::put_fixed_block0(body);
    body.put(0, 1).put(2, 2).put(0, 1);
    oamd_test::put_dynamic_block0(body, 31, 31, 0);
    oamd_test::put_inactive_block(body);
    oamd_test::put_dynamic_block0(body, 31, 31, 0);
    body.put(0, 1).put(2, 2).put(2, 2).put(0, 1);
    BitWriter ext;
    // Divergence-present flag. Each active non-bed block then reads a 1-bit flag (0 gives
    // divergence 0) and a 2-bit code: 0 reads a 2-bit quick index, 1 copies the previous block (0
    // in block 0), 2 reads a 6-bit index, and 3 reads 6 bits and gives 0.
    ext.put(1, 1);
    // Bed object: nothing read.  Object 1 block 0: quick code 3 -> 16384;
    // block 1 inactive: nothing read.  Object 2 block 0: code 1 in block 0 ->
    // 0; block 1: code 2 with index 40 -> 14335.
    ext.put(1, 1).put(0, 2).put(3, 2);
    ext.put(1, 1).put(1, 2);
    ext.put(1, 1).put(2, 2).put(40, 6);
    // Fine-position flag 0, so nothing more is read.
    ext.put(0, 1);
    Extended e = extend(body, {ObjectKind::bed, ObjectKind::dynamic, ObjectKind::dynamic}, ext);
    ASSERT_TRUE(e.status.ok()) << e.status.message;
    EXPECT_EQ(e.end_bit, ext.bit_count());
    EXPECT_EQ(e.state.elements[0].render_states[0].divergence, 0);
    EXPECT_EQ(e.state.elements[1].render_states[0].divergence, 16384);
    EXPECT_EQ(e.state.elements[1].render_states[1].divergence, 0);
    EXPECT_EQ(e.state.elements[2].render_states[0].divergence, 0);
    EXPECT_EQ(e.state.elements[2].render_states[1].divergence, 14335);

    // Quick codes 0..2, "previous block" and the unused code 3.
    BitWriter body2;
    oamd_test::put_update_info(body2, 2);
    for (int k = 0; k < 4; ++k) {
        oamd_test::put_dynamic_block0(body2, 31, 31, 0);
        body2.put(0, 1).put(2, 2).put(2, 2).put(0, 1);
    }
    BitWriter ext2;
    ext2.put(1, 1);
    // Quick index 0 gives 8204, and block 1's code 1 copies that value.
    ext2.put(1, 1).put(0, 2).put(0, 2).put(1, 1).put(1, 2);             // 8204, then previous: 8204
    ext2.put(1, 1).put(0, 2).put(1, 2).put(0, 1);                       // 9970, then flag 0: 0
    // Code 3 still uses its 6 bits before yielding 0, so the following objects stay in step.
    ext2.put(1, 1).put(0, 2).put(2, 2).put(1, 1).put(3, 2).put(63, 6);  // 11548, then code 3: 0
    ext2.put(1, 1).put(2, 2).put(2, 6).put(1, 1).put(1, 2);             // 66, previous: 66
    ext2.put(0, 1);
    Extended e2 = extend(body2, std::vector<ObjectKind>(4, ObjectKind::dynamic), ext2);
    ASSERT_TRUE(e2.status.ok()) << e2.status.message;
    EXPECT_EQ(e2.end_bit, ext2.bit_count());
    const auto div = [&](int j, int b) { return e2.state.elements[j].render_states[b].divergence; };
    EXPECT_EQ(div(0, 0), 8204);
    EXPECT_EQ(div(0, 1), 8204);
    EXPECT_EQ(div(1, 0), 9970);
    EXPECT_EQ(div(1, 1), 0);
    EXPECT_EQ(div(2, 0), 11548);
    EXPECT_EQ(div(2, 1), 0);
    EXPECT_EQ(div(3, 0), 66);
    EXPECT_EQ(div(3, 1), 66);
}

// After the divergence flag (0) and the fine-position flag (1), each object reads a 1-bit flag and
// a 3-bit axis mask (bit 0 x, bit 1 y, bit 2 z). A 2-bit step follows for each selected axis: 0 is
// +1, 1 is +2, 2 is -1 and 3 is -2. One fine step is about a fifth of a coarse step: +1 moves x
// from 16384 to 16490, and z from -32767 to -32331.
TEST(OamdExtendedObjectElement, FinePositionRefinement) {
    BitWriter body;
    oamd_test::put_update_info(body);
    oamd_test::put_dynamic_block0(body, 31, 31, 0);    // (16384, 16384, 0)
    oamd_test::put_dynamic_block0(body, 10, 44, -15);  // (5285, 23255, -32767)
    oamd_test::put_dynamic_block0(body, 62, 0, 6);     // (32767, 0, 13107)
    oamd_test::put_dynamic_block0(body, 20, 20, 3);    // untouched: flag 0
    oamd_test::put_dynamic_block0(body, 20, 20, 3);    // untouched: mask 0
    BitWriter ext;
    ext.put(0, 1).put(1, 1);
    ext.put(1, 1).put(0b001, 3).put(0, 2);                      // x +1
    ext.put(1, 1).put(0b111, 3).put(3, 2).put(1, 2).put(0, 2);  // x -2, y +2, z +1
    ext.put(1, 1).put(0b100, 3).put(2, 2);                      // z -1 only
    ext.put(0, 1);
    ext.put(1, 1).put(0, 3);
    Extended e = extend(body, std::vector<ObjectKind>(5, ObjectKind::dynamic), ext);
    ASSERT_TRUE(e.status.ok()) << e.status.message;
    EXPECT_EQ(e.end_bit, ext.bit_count());
    const auto& o = e.state.elements;
    EXPECT_EQ(o[0].render_states[0].x, 16490);
    EXPECT_EQ(o[0].render_states[0].y, 16384);
    EXPECT_EQ(o[0].render_states[0].z, 0);
    EXPECT_EQ(o[1].render_states[0].x, 5074);
    EXPECT_EQ(o[1].render_states[0].y, 23466);
    EXPECT_EQ(o[1].render_states[0].z, -32331);
    EXPECT_EQ(o[2].render_states[0].x, 32767);
    EXPECT_EQ(o[2].render_states[0].y, 0);
    // Only z changes, by one fine step down: 13107 becomes 12670, while x stays at 32767.
    EXPECT_EQ(o[2].render_states[0].z, 12670);
    for (int j = 3; j < 5; ++j) {
        EXPECT_EQ(o[j].render_states[0].x, 10570);
        EXPECT_EQ(o[j].render_states[0].z, 6554);
    }
}

TEST(OamdExtendedObjectElement, Truncation) {
    BitWriter body;
    oamd_test::put_update_info(body);
    oamd_test::put_dynamic_block0(body, 31, 31, 0);
    for (unsigned cut : {0u, 1u, 3u, 5u}) {
        BitWriter full;
        // The full extended bit string is 11 bits: flag, flag, code 2, a 6-bit index and the
        // fine-position flag. Each cut length stops inside a field.
        full.put(1, 1).put(1, 1).put(2, 2).put(40, 6).put(1, 1);
        BitWriter ext;
        // Copies bit i as bit 7 - i % 8 of byte i / 8, the most-significant-first order in which
        // BitWriter stores bits.
        for (unsigned i = 0; i < cut; ++i) ext.put_bit(((full.bytes()[i / 8] >> (7 - i % 8)) & 1u) != 0);
        Extended e = extend(body, {ObjectKind::dynamic}, ext);
        EXPECT_EQ(e.status.code, KYR_ERR_OAMD_SYNTAX) << cut;
        EXPECT_EQ(e.status.message, "extended object element truncated") << cut;
    }
}

// q_of scales a coarse index over a step count to Q15. Half of 62 gives 16384, the top gives
// 32767, and negatives mirror the positives. A step count of 0 is pinned case by case: positive
// gives 32767, zero gives 0, and negative gives INT32_MIN.
TEST(OamdCoarse, QuantisationHelpers) {
    EXPECT_EQ(kyr::oamd::q_of(31, 62), 16384);
    EXPECT_EQ(kyr::oamd::q_of(62, 62), 32767);
    EXPECT_EQ(kyr::oamd::q_of(0, 62), 0);
    EXPECT_EQ(kyr::oamd::q_of(31, 31), 32767);
    EXPECT_EQ(kyr::oamd::q_of(-31, 62), -16384);  // not raised at 0
    EXPECT_EQ(kyr::oamd::q_of(5, 0), 32767);
    EXPECT_EQ(kyr::oamd::q_of(0, 0), 0);
    EXPECT_EQ(kyr::oamd::q_of(-5, 0), INT32_MIN);
    const int coarse[3] = {31, 62, -15};
    int x = 0, y = 0, z = 0;
    // x and y use the 62-step grid and z the 15-step grid, so 62 and -15 reach the extremes.
    kyr::oamd::coarse_to_q15(coarse, &x, &y, &z);
    EXPECT_EQ(x, 16384);
    EXPECT_EQ(y, 32767);
    EXPECT_EQ(z, -32767);
}

}  // namespace
