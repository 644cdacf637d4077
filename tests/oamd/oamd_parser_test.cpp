/*
 * Tests the payload entry points against payloads built bit by bit. parse_id11_state decodes the
 * header, programme assignment and element list into an OamdUpdate with its FrameState. parse_id11
 * and parse_id11_verbose add the 16-slot and single-block checks, and the verbose form also fills
 * a ParseTrace. parse_id11_bed_assignments stops after the programme, and parse_trim scans the
 * element list for the first trim element. Failed parses reset the update to the defaults that
 * expect_default checks, and every error carries stage "oamd".
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "oamd/oamd_parser.h"
#include "oamd_payloads.h"

namespace {

using kyr::oamd::BedAssignment;
using kyr::oamd::OamdTrim;
using kyr::oamd::OamdUpdate;
using kyr::oamd::ObjectKind;
using kyr::test::BitWriter;
namespace ow = kyr::test::oamd;
using Bytes = std::vector<uint8_t>;

// The reset state left by a failed parse: all 16 slots have -1 on every axis, counts are zero and
// the frame state is empty. 0xFFFFFFFF is the unset value of the dynamic object count and the ISF
// index, which is also what a programme without dynamic objects gives.
void expect_default(const OamdUpdate& u) {
    for (int s = 0; s < 16; ++s) {
        for (int a = 0; a < 3; ++a) EXPECT_EQ(u.positions[s][a], -1);
    }
    EXPECT_EQ(u.object_count, 0u);
    EXPECT_EQ(u.sample_offset, 0u);
    EXPECT_EQ(u.bed_object_count, 0u);
    EXPECT_EQ(u.dynamic_object_count, 0xFFFFFFFFu);
    EXPECT_FALSE(u.frame_state_present);
    EXPECT_FALSE(u.trim_present);
    EXPECT_TRUE(u.frame_state.elements.empty());
    EXPECT_TRUE(u.frame_state.blocks.empty());
    EXPECT_EQ(u.frame_state.program.isf_index, 0xFFFFFFFFu);
    EXPECT_EQ(u.frame_state.program.dynamic_object_count, 0xFFFFFFFFu);
}

// Code, stage and message are all compared exactly, so a changed message text breaks these tests.
void expect_status(const kyr::Status& st, kyr_error code, const std::string& message) {
    EXPECT_EQ(st.code, code);
    EXPECT_EQ(st.stage, "oamd");
    EXPECT_EQ(st.message, message);
}

// A trim element body: warp 1, global trim mode 0, per-object flags given.
BitWriter trim_body(unsigned warp, bool bypass_first) {
    // A 2-bit warp, a 2-bit field left at 0, a 2-bit global trim mode of 0, then a 1 flag followed
    // by per-object bypass bits. Only the first object's bypass bit is written.
    BitWriter b;
    b.put(warp, 2).put(0, 2).put(0, 2);
    b.put(1, 1).put(bypass_first ? 1 : 0, 1);
    return b;
}

// Payload with `n` dynamic objects and the given element list (after the
// programme); the object element of dynamic_objects_body(n) is available.
Bytes payload_with(unsigned n, const std::function<void(BitWriter&)>& elements, unsigned version = 0) {
    // Header with the given version and n objects, then a dynamic-only programme for n objects.
    // The caller writes the element list, and finish completes the payload.
    BitWriter w;
    ow::put_header(w, version, n);
    ow::put_dynamic_program(w, n);
    elements(w);
    return ow::finish(w);
}

// ---------------------------------------------------------------- arguments

TEST(OamdParser, ArgumentChecksOfEveryEntryPoint) {
    const Bytes p = oamd_test::dynamic_payload(1);
    OamdUpdate u;
    u.object_count = 77;  // a mark that shows the update was not touched
    std::vector<BedAssignment> beds(2);
    OamdTrim trim{};
    bool found = true;
    const auto null_arg = [](const kyr::Status& st) {
        expect_status(st, KYR_ERR_INVALID_ARGUMENT, "null payload or output");
    };
    const auto empty = [](const kyr::Status& st) {
        expect_status(st, KYR_ERR_OAMD_UNSUPPORTED_VARIANT, "header_truncated: OAMD payload is empty");
    };
    // Null data or output pointers are rejected with INVALID_ARGUMENT before anything is read.
    null_arg(kyr::oamd::parse_id11(nullptr, p.size(), &u));
    null_arg(kyr::oamd::parse_id11(p.data(), p.size(), nullptr));
    null_arg(kyr::oamd::parse_id11_verbose(nullptr, p.size(), &u, nullptr));
    null_arg(kyr::oamd::parse_id11_state(p.data(), p.size(), nullptr));
    null_arg(kyr::oamd::parse_id11_bed_assignments(nullptr, p.size(), &beds));
    null_arg(kyr::oamd::parse_id11_bed_assignments(p.data(), p.size(), nullptr));
    null_arg(kyr::oamd::parse_trim(p.data(), p.size(), nullptr, &found));
    null_arg(kyr::oamd::parse_trim(p.data(), p.size(), &trim, nullptr));
    null_arg(kyr::oamd::parse_trim(nullptr, p.size(), &trim, &found));
    // The null-argument failures leave found untouched.
    EXPECT_TRUE(found);
    // A zero length with valid pointers fails as a truncated header. It is reported as an
    // unsupported variant, not a syntax error, and parse_trim clears found.
    empty(kyr::oamd::parse_id11(p.data(), 0, &u));
    empty(kyr::oamd::parse_id11_verbose(p.data(), 0, &u, nullptr));
    empty(kyr::oamd::parse_id11_state(p.data(), 0, &u));
    empty(kyr::oamd::parse_id11_bed_assignments(p.data(), 0, &beds));
    empty(kyr::oamd::parse_trim(p.data(), 0, &trim, &found));
    EXPECT_FALSE(found);
    // Neither kind of failure resets the outputs: the mark 77 and the two bed entries survive.
    EXPECT_EQ(u.object_count, 77u);
    EXPECT_EQ(beds.size(), 2u);
}

// ------------------------------------------------------------------- header

TEST(OamdParser, ShortHeaders) {
    struct Case {
        uint8_t byte;
        const char* message;
    };
    const Case cases[] = {
        {0x00, "program_assignment truncated"},  // version 0, one object, then nothing
        {0xC0, "OAMD object count truncated"},   // escaped version
        {0x3E, "OAMD object count truncated"},   // object count field 31
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.byte);
        OamdUpdate u;
        // The preset count makes expect_default below prove that the failed parse reset the
        // update.
        u.object_count = 5;
        expect_status(kyr::oamd::parse_id11_state(&c.byte, 1, &u), KYR_ERR_OAMD_SYNTAX, c.message);
        expect_default(u);
        std::vector<BedAssignment> beds(1);
        // The bed scan fails on the same header bytes with the same message and empties the vector
        // it was given.
        expect_status(kyr::oamd::parse_id11_bed_assignments(&c.byte, 1, &beds), KYR_ERR_OAMD_SYNTAX, c.message);
        EXPECT_TRUE(beds.empty());
        OamdTrim t{};
        bool found = true;
        // The trim scan fails too and clears found.
        expect_status(kyr::oamd::parse_trim(&c.byte, 1, &t, &found), KYR_ERR_OAMD_SYNTAX, c.message);
        EXPECT_FALSE(found);
    }
}

TEST(OamdParser, EscapedObjectCountAndVersion) {
    // 40 objects: count field 31 + 8.
    OamdUpdate u;
    const Bytes forty = oamd_test::dynamic_payload(40);
    ASSERT_TRUE(kyr::oamd::parse_id11_state(forty.data(), forty.size(), &u).ok());
    EXPECT_EQ(u.object_count, 40u);
    EXPECT_EQ(u.frame_state.elements.size(), 40u);
    EXPECT_EQ(u.dynamic_object_count, 40u);
    // Version 3 + 2 = 5 is read through its escape and then refused.
    const Bytes v5 = oamd_test::dynamic_payload(2, 5);
    expect_status(kyr::oamd::parse_id11_state(v5.data(), v5.size(), &u), KYR_ERR_OAMD_UNSUPPORTED_VARIANT,
                  "oamd_version: OAMD syntax version 5 is not covered");
    expect_default(u);
}

// ------------------------------------------------------- programme variants

Bytes program_payload(const std::function<void(BitWriter&)>& program, unsigned objects = 4) {
    // Header with version 0 and the given object count, followed by the caller's programme bits.
    // finish completes the payload.
    BitWriter w;
    ow::put_header(w, 0, objects);
    program(w);
    return ow::finish(w);
}

TEST(OamdParser, BedInstances) {
    // LFE-only instance, then the standard mask 0b0000000011 (L/R and C).
    const Bytes p = program_payload([](BitWriter& w) {
        // The programme starts with a dynamic-object-only flag (0 here), then a 4-bit content
        // mask. Bit 0x1 means beds are present.
        w.put(0, 1).put(0x1, 4);          // beds only
        // Distribute flag 1 and multi-instance flag 1, then a 3-bit count. The number of instances
        // is the field plus two, so 0 gives two; 1 would declare three, as in the truncation
        // cases.
        w.put(1, 1).put(1, 1).put(0, 3);  // distribute, two instances
        w.put(1, 1);                      // LFE only
        // The second instance is not LFE-only and has standard flag 1 with a 10-bit standard mask.
        // Bit 0 expands to channels 0 and 1, and bit 1 to channel 2.
        w.put(0, 1).put(1, 1).put(0b0000000011, 10);
    });
    std::vector<BedAssignment> beds;
    ASSERT_TRUE(kyr::oamd::parse_id11_bed_assignments(p.data(), p.size(), &beds).ok());
    ASSERT_EQ(beds.size(), 2u);
    EXPECT_TRUE(beds[0].lfe_only);
    EXPECT_FALSE(beds[0].standard);
    EXPECT_EQ(beds[0].mask, 0u);
    EXPECT_EQ(beds[0].channels, (std::vector<uint8_t>{3}));
    EXPECT_FALSE(beds[1].lfe_only);
    EXPECT_TRUE(beds[1].standard);
    EXPECT_EQ(beds[1].mask, 3u);
    EXPECT_EQ(beds[1].channels, (std::vector<uint8_t>{0, 1, 2}));

    // The same programme through a full parse.
    const Bytes full = program_payload([](BitWriter& w) {
        w.put(0, 1).put(0x1, 4);
        w.put(1, 1).put(1, 1).put(0, 3);
        w.put(1, 1);
        w.put(0, 1).put(1, 1).put(0b0000000011, 10);
        ow::put_element_list_header(w, false, 1);
        BitWriter body;
        oamd_test::put_update_info(body);
        // Four fixed blocks: one for the LFE instance and three for the L/R and C channels,
        // matching the header's four objects.
        for (int k = 0; k < 4; ++k) oamd_test::put_fixed_block0(body);
        ow::put_element(w, 1, body);
    });
    OamdUpdate u;
    kyr::oamd::ParseTrace trace;
    ASSERT_TRUE(kyr::oamd::parse_id11_verbose(full.data(), full.size(), &u, &trace).ok());
    const auto& prog = u.frame_state.program;
    // Bed channels are joined in instance order, and the channel mask is their union, 0xF.
    EXPECT_EQ(prog.bed_channels, (std::vector<uint8_t>{3, 0, 1, 2}));
    EXPECT_EQ(prog.bed_object_count, 4u);
    EXPECT_EQ(prog.bed_channel_mask, 0xFu);
    EXPECT_TRUE(prog.beds_present);
    EXPECT_TRUE(prog.bed_chan_distribute);
    EXPECT_FALSE(prog.dynamic_present);
    // Without dynamic content the count keeps its unset value.
    EXPECT_EQ(prog.dynamic_object_count, 0xFFFFFFFFu);
    EXPECT_EQ(u.bed_object_count, 4u);
    EXPECT_TRUE(u.beds_present);
    ASSERT_EQ(trace.bed_assignments.size(), 2u);
    EXPECT_EQ(trace.bed_assignments[1].channels, (std::vector<uint8_t>{0, 1, 2}));
    for (const auto& e : u.frame_state.elements) EXPECT_EQ(e.kind, ObjectKind::bed);
}

TEST(OamdParser, BedMaskVariants) {
    struct Case {
        bool standard;
        uint32_t mask;
        std::vector<uint8_t> channels;
        uint32_t mask17;
    };
    // A standard mask is 10 bits, and a non-standard one is a raw 17-bit channel mask. Standard
    // 0b1000011001 has bits 0, 3, 4 and 9 set, which expand to 0x3 | 0x30 | 0xC0 | 0x10000 =
    // 0x100F3. A zero mask gives no channels in either form.
    const Case cases[] = {
        {false, 0x10001, {0, 16}, 0x10001},
        {false, 0x1FFFF, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0x1FFFF},
        {true, 0x3FF, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0x1FFFF},
        {true, 0b1000011001, {0, 1, 4, 5, 6, 7, 16}, 0x100F3},
        {true, 0, {}, 0},
        {false, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        const Bytes p = program_payload([&](BitWriter& w) {
            w.put(0, 1).put(0x1, 4).put(0, 1).put(0, 1);  // beds, one instance
            // LFE-only flag 0, then the standard flag, which picks a 10-bit or 17-bit mask.
            w.put(0, 1).put(c.standard ? 1 : 0, 1).put(c.mask, c.standard ? 10 : 17);
        });
        std::vector<BedAssignment> beds;
        ASSERT_TRUE(kyr::oamd::parse_id11_bed_assignments(p.data(), p.size(), &beds).ok());
        ASSERT_EQ(beds.size(), 1u);
        EXPECT_EQ(beds[0].standard, c.standard);
        EXPECT_EQ(beds[0].mask, c.mask);
        EXPECT_EQ(beds[0].channels, c.channels);
        if (c.standard) {
            EXPECT_EQ(kyr::oamd::standard_bed_mask(c.mask), c.mask17);
        }
    }
    // Bits above the 10-bit field contribute nothing. Bit 1 maps to 0x4, which is channel 2.
    EXPECT_EQ(kyr::oamd::standard_bed_mask(0xFC00u | 0x2u), 0x4u);
}

TEST(OamdParser, SlotKindsFollowTheProgramme) {
    // Beds L/R (2), ISF index 0 (4 objects), 3 dynamic objects, 9 objects:
    // slots bed, bed, isf x 4, dynamic x 3.
    const Bytes p = program_payload(
        [](BitWriter& w) {
            w.put(0, 1).put(0x7, 4);
            // Distribute 0, one instance, not LFE-only, standard mask bit 0: two bed objects.
            w.put(0, 1).put(0, 1).put(0, 1).put(1, 1).put(0b1, 10);
            w.put(0, 3);  // ISF index 0
            w.put(2, 5);  // 3 dynamic objects
            ow::put_element_list_header(w, false, 1);
            BitWriter body;
            oamd_test::put_update_info(body);
            for (int k = 0; k < 6; ++k) oamd_test::put_fixed_block0(body);
            // Slot 6 is at coarse (0, 0, 0), slot 7 is inactive and slot 8 is at the top corner.
            oamd_test::put_dynamic_block0(body, 0, 0, 0);
            oamd_test::put_inactive_block(body);
            oamd_test::put_dynamic_block0(body, 62, 62, 15);
            ow::put_element(w, 1, body);
        },
        9);
    OamdUpdate u;
    ASSERT_TRUE(kyr::oamd::parse_id11(p.data(), p.size(), &u).ok());
    const ObjectKind expected[9] = {ObjectKind::bed,     ObjectKind::bed,     ObjectKind::isf,
                                    ObjectKind::isf,     ObjectKind::isf,     ObjectKind::isf,
                                    ObjectKind::dynamic, ObjectKind::dynamic, ObjectKind::dynamic};
    ASSERT_EQ(u.frame_state.elements.size(), 9u);
    for (int s = 0; s < 9; ++s) EXPECT_EQ(u.frame_state.elements[s].kind, expected[s]) << s;
    EXPECT_EQ(u.isf_object_count, 4u);
    EXPECT_EQ(u.frame_state.program.isf_index, 0u);
    EXPECT_EQ(u.dynamic_object_count, 3u);
    EXPECT_TRUE(u.isf_present);
    EXPECT_TRUE(u.dynamic_present);
    // Only active dynamic slots have positions.
    for (int s = 0; s < 6; ++s) EXPECT_EQ(u.positions[s][0], -1) << s;
    EXPECT_EQ(u.positions[6][0], 0);
    EXPECT_EQ(u.positions[6][1], 0);
    EXPECT_EQ(u.positions[6][2], 0);
    EXPECT_EQ(u.positions[7][0], -1);
    EXPECT_EQ(u.positions[7][2], -1);
    EXPECT_EQ(u.positions[8][0], 32767);
    EXPECT_EQ(u.positions[8][1], 32767);
    EXPECT_EQ(u.positions[8][2], 32767);
    for (int s = 9; s < 16; ++s) EXPECT_EQ(u.positions[s][1], -1) << s;
}

TEST(OamdParser, ProgrammeScalars) {
    // Dynamic-object-only programme with LFE: one LFE instance, nothing else read.
    {
        const Bytes p = program_payload(
            [](BitWriter& w) {
                // Dynamic-object-only flag 1, then an LFE flag of 1.
                w.put(1, 1).put(1, 1);
                ow::put_element_list_header(w, false, 1);
                BitWriter body;
                oamd_test::put_update_info(body);
                oamd_test::put_fixed_block0(body);
                oamd_test::put_dynamic_block0(body, 31, 31, 0);
                ow::put_element(w, 1, body);
            },
            2);
        OamdUpdate u;
        ASSERT_TRUE(kyr::oamd::parse_id11(p.data(), p.size(), &u).ok());
        EXPECT_TRUE(u.dynamic_object_only);
        EXPECT_TRUE(u.lfe_present);
        EXPECT_EQ(u.bed_object_count, 1u);
        // In this form the dynamic count keeps its unset value although slot 1 decodes as dynamic.
        // The LFE takes channel 3, so the mask is 0x8.
        EXPECT_EQ(u.dynamic_object_count, 0xFFFFFFFFu);
        EXPECT_EQ(u.frame_state.program.bed_channel_mask, 0x8u);
        EXPECT_EQ(u.frame_state.program.bed_channels, (std::vector<uint8_t>{3}));
        EXPECT_EQ(u.frame_state.elements[0].kind, ObjectKind::bed);
        EXPECT_EQ(u.frame_state.elements[1].kind, ObjectKind::dynamic);
        EXPECT_EQ(u.positions[1][0], 16384);
    }
    // ISF indices: the table and the reserved 6 and 7.
    const uint32_t isf_counts[8] = {4, 8, 10, 14, 15, 30, 0, 0};
    for (unsigned idx = 0; idx < 8; ++idx) {
        // One object: an ISF object for the known indices, else dynamic.
        BitWriter w;
        ow::put_header(w, 0, 1);
        // Content mask 0x2 means ISF only, followed by the 3-bit index.
        w.put(0, 1).put(0x2, 4).put(idx, 3);
        ow::put_element_list_header(w, false, 1);
        BitWriter body;
        oamd_test::put_update_info(body);
        // With no ISF objects the single slot becomes dynamic, so it needs a block with a
        // position.
        if (idx < 6) {
            oamd_test::put_fixed_block0(body);
        } else {
            oamd_test::put_dynamic_block0(body, 1, 2, 3);
        }
        ow::put_element(w, 1, body);
        const Bytes p = ow::finish(w);
        OamdUpdate u;
        const kyr::Status st = kyr::oamd::parse_id11_state(p.data(), p.size(), &u);
        ASSERT_TRUE(st.ok()) << st.message;
        EXPECT_EQ(u.isf_object_count, isf_counts[idx]) << idx;
        EXPECT_EQ(u.frame_state.program.isf_index, idx);
        EXPECT_EQ(u.frame_state.elements[0].kind, idx < 6 ? ObjectKind::isf : ObjectKind::dynamic);
    }
    // Reserved programme data is skipped by its declared size; content mask
    // bit order 0x8 reserved, 0x4 dynamic.
    {
        const Bytes p = program_payload(
            [](BitWriter& w) {
                w.put(0, 1).put(0xC, 4).put(31, 5).put(9, 7);  // 31 + 9 + 1 = 41 dynamic objects
                w.put(1, 4).put(0xFFFF, 16);                   // two bytes of reserved data
                ow::put_element_list_header(w, false, 1);
                ow::put_element(w, 1, oamd_test::dynamic_objects_body(1));
            },
            1);
        OamdUpdate u;
        ASSERT_TRUE(kyr::oamd::parse_id11(p.data(), p.size(), &u).ok());
        // The programme's dynamic count is kept as declared (41) even though the header announces
        // one object.
        EXPECT_EQ(u.dynamic_object_count, 41u);
        EXPECT_TRUE(u.frame_state.program.reserved_data_present);
        EXPECT_EQ(u.positions[0][0], 5285);
    }
}

TEST(OamdParser, ProgrammeTruncation) {
    struct Case {
        std::function<void(BitWriter&)> program;
        const char* message;
    };
    // In order, the cases cut the programme at: the content mask, the third bed instance, a 17-bit
    // mask, the 7-bit extension of the dynamic count, reserved data declared as 4 bytes with only
    // 3 present, and the 4-bit reserved size field itself.
    const Case cases[] = {
        {[](BitWriter& w) { w.put(0, 1); }, "program_assignment truncated"},  // ends byte-aligned
        {[](BitWriter& w) { w.put(0, 1).put(0x1, 4).put(1, 1).put(1, 1).put(1, 3).put(1, 1).put(1, 1); },
         "program_assignment truncated"},  // three instances declared, two written
        {[](BitWriter& w) { w.put(0, 1).put(0x1, 4).put(0, 2).put(0, 1).put(0, 1).put(1, 10); },
         "program_assignment truncated"},  // 17-bit mask cut after 16 bits
        {[](BitWriter& w) { w.put(0, 1).put(0x6, 4).put(0, 3).put(31, 5).put(1, 1); },
         "program_assignment truncated"},  // dynamic count extension cut
        {[](BitWriter& w) { w.put(0, 1).put(0x8, 4).put(3, 4).put(0, 24); },
         "program_assignment reserved data truncated"},
        {[](BitWriter& w) { w.put(0, 1).put(0x8, 4).put(0, 2); }, "program_assignment reserved data truncated"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        BitWriter w;
        ow::put_header(w, 0, 1);
        cases[i].program(w);
        // No alignment padding: the payload ends with the last written bit's byte.
        const Bytes p = w.bytes();
        std::vector<BedAssignment> beds;
        // Only the bed scan is run here, and every failure also empties the vector.
        expect_status(kyr::oamd::parse_id11_bed_assignments(p.data(), p.size(), &beds), KYR_ERR_OAMD_SYNTAX,
                      cases[i].message);
        EXPECT_TRUE(beds.empty());
    }
}

TEST(OamdParser, BedAssignmentsIgnoreTheVersionAndTheRest) {
    BitWriter w;
    ow::put_header(w, 2, 3);
    // Beds only, one instance, standard mask 0b10, which is channel 2.
    w.put(0, 1).put(0x1, 4).put(0, 1).put(0, 1).put(0, 1).put(1, 1).put(0b10, 10);
    w.put(0xFF, 8);  // garbage after the programme
    const Bytes p = w.bytes();
    std::vector<BedAssignment> beds(3);
    // The scan succeeds with version 2 and the trailing 0xFF: it replaces the three preset entries
    // and does not look past the programme.
    ASSERT_TRUE(kyr::oamd::parse_id11_bed_assignments(p.data(), p.size(), &beds).ok());
    ASSERT_EQ(beds.size(), 1u);
    EXPECT_EQ(beds[0].channels, (std::vector<uint8_t>{2}));
    // Escaped version 3 + 7 = 10 is read and accepted too.
    BitWriter w10;
    ow::put_header(w10, 10, 1);
    // Dynamic-object-only with no LFE gives no bed instance, so the vector left by the previous
    // call is cleared.
    w10.put(1, 1).put(0, 1);
    const Bytes p10 = w10.bytes();
    ASSERT_TRUE(kyr::oamd::parse_id11_bed_assignments(p10.data(), p10.size(), &beds).ok());
    EXPECT_TRUE(beds.empty());
}

// ------------------------------------------------------------- element list

TEST(OamdParser, ElementListFailures) {
    struct Case {
        const char* name;
        std::function<void(BitWriter&)> elements;
        kyr_error code;
        std::string message;
        // What the trim scan of the same payload gives: its message (empty
        // for success) and the found flag.
        std::string trim_message;
        bool trim_found;
    };
    constexpr unsigned n = 2;
    // An object element (id 1) whose body fits the header's two objects.
    const auto obj = [](BitWriter& w) { ow::put_element(w, 1, oamd_test::dynamic_objects_body(n)); };
    const std::vector<Case> cases = {
        {"no elements", [](BitWriter& w) { ow::put_element_list_header(w, false, 0); },
         KYR_ERR_OAMD_UNSUPPORTED_VARIANT, "missing_object_element: OAMD declares no element", "", false},
        {"trim only",
         [](BitWriter& w) {
             ow::put_element_list_header(w, false, 1);
             ow::put_element(w, 2, trim_body(0, false));
         },
         KYR_ERR_OAMD_UNSUPPORTED_VARIANT, "missing_object_element: OAMD has no object element", "", true},
        {"extended first",
         [&](BitWriter& w) {
             ow::put_element_list_header(w, false, 2);
             BitWriter ext;
             // Two 0 bits: no divergence and no fine position. Its position before the object
             // element is what makes this case fail.
             ext.put(0, 2);
             ow::put_element(w, 5, ext);
             obj(w);
         },
         KYR_ERR_OAMD_UNSUPPORTED_VARIANT,
         "extended_before_object_element: OAMD extended object element precedes the default object element", "", false},
        {"alternate flag missing", [](BitWriter&) {}, KYR_ERR_OAMD_SYNTAX, "OAMD alternate data flag truncated",
         "OAMD element count truncated", false},
        {"element count missing", [](BitWriter& w) { w.put(0, 1).put(15, 4).put(0, 1); }, KYR_ERR_OAMD_SYNTAX,
         "OAMD element count truncated", "OAMD element count truncated", false},
        {"extended truncated",
         [&](BitWriter& w) {
             ow::put_element_list_header(w, false, 2);
             obj(w);
             // Declared size 1 byte; the divergence data needs more bits than
             // are left (ones up to the end of the payload).
             w.put(5, 4).put(0, 4).put(0, 1);
             w.put(0b01111111, 8);
             while (w.bit_count() % 8 != 0) w.put_bit(true);
         },
         KYR_ERR_OAMD_SYNTAX, "extended object element truncated", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BitWriter w;
        ow::put_header(w, 0, n);
        // The dynamic count 40 is there only for alignment; the header still announces n objects.
        ow::put_dynamic_program(w, 40);  // header and programme end byte-aligned (24 bits)
        ASSERT_EQ(w.bit_count(), 24u);
        c.elements(w);
        const Bytes p = w.bytes().empty() ? Bytes{0} : w.bytes();
        OamdUpdate u;
        // The preset count lets expect_default show that the failure reset the update.
        u.object_count = 3;
        expect_status(kyr::oamd::parse_id11_state(p.data(), p.size(), &u), c.code, c.message);
        expect_default(u);
        OamdTrim t{};
        // found starts at the opposite of the expected value, so the check proves that parse_trim
        // wrote it.
        bool found = !c.trim_found;
        const kyr::Status st = kyr::oamd::parse_trim(p.data(), p.size(), &t, &found);
        EXPECT_EQ(st.message, c.trim_message);
        // The trim scan succeeds with an empty message, or fails with a syntax error.
        EXPECT_EQ(st.code, c.trim_message.empty() ? KYR_OK : KYR_ERR_OAMD_SYNTAX);
        EXPECT_EQ(found, c.trim_found);
    }
}

TEST(OamdParser, ElementDeclaredBeyondThePayload) {
    // Element 1 of id 3 declares 200 bytes in a 50-byte payload.
    BitWriter w;
    ow::put_header(w, 0, 1);
    ow::put_dynamic_program(w, 1);
    ow::put_element_list_header(w, false, 2);
    ow::put_element(w, 1, oamd_test::dynamic_objects_body(1));
    // Element id 3. The size groups hold 199, and the declared size is the value plus one, so 200
    // bytes. The 1-bit flag follows.
    w.put(3, 4).variable_bits(199, 4).put(0, 1);
    Bytes p = ow::finish(w);
    ASSERT_LT(p.size(), 50u);
    // Zero bytes bring the payload to 50 bytes without reaching the 200 declared, and the earlier
    // object element stays intact.
    p.resize(50, 0);
    OamdUpdate u;
    expect_status(kyr::oamd::parse_id11_state(p.data(), p.size(), &u), KYR_ERR_OAMD_UNSUPPORTED_VARIANT,
                  "element_bounds: element 1 (id 3) declares 200 bytes, beyond the payload");
    expect_default(u);
    OamdTrim t{};
    bool found = true;
    // The trim scan walks the same element headers and fails in the same way.
    expect_status(kyr::oamd::parse_trim(p.data(), p.size(), &t, &found), KYR_ERR_OAMD_UNSUPPORTED_VARIANT,
                  "element_bounds: element 1 (id 3) declares 200 bytes, beyond the payload");
}

TEST(OamdParser, ElementHeaderTruncated) {
    BitWriter w;
    ow::put_header(w, 0, 1);
    ow::put_dynamic_program(w, 1);
    ow::put_element_list_header(w, false, 2);
    ow::put_element(w, 1, oamd_test::dynamic_objects_body(1));
    const size_t header_bit = w.bit_count();
    // A size field of continuing groups cut by the end of the payload.
    w.put(3, 4).put(0xF, 4).put(1, 1);
    while (w.bit_count() % 8 != 0) w.put_bit(true);
    const Bytes p = w.bytes();
    OamdUpdate u;
    // The full parse's message adds the bit position of the failing header, while the trim scan's
    // message stops at the ordinal.
    expect_status(kyr::oamd::parse_id11_state(p.data(), p.size(), &u), KYR_ERR_OAMD_SYNTAX,
                  "OAMD element header truncated at ordinal 1 (header at bit " + std::to_string(header_bit) + ")");
    OamdTrim t{};
    bool found = true;
    expect_status(kyr::oamd::parse_trim(p.data(), p.size(), &t, &found), KYR_ERR_OAMD_SYNTAX,
                  "OAMD element header truncated at ordinal 1");
}

TEST(OamdParser, SecondCopiesAndUnknownElementsAreSkipped) {
    const Bytes p = payload_with(2, [](BitWriter& w) {
        ow::put_element_list_header(w, false, 6);
        BitWriter unknown;
        unknown.put(0xFFFFFF, 24);
        ow::put_element(w, 7, unknown);                             // unknown id: skipped
        ow::put_element(w, 2, trim_body(1, true));                  // first trim
        ow::put_element(w, 1, oamd_test::dynamic_objects_body(2));  // first object element
        BitWriter other;
        oamd_test::put_update_info(other);
        oamd_test::put_dynamic_block0(other, 62, 62, 15);
        oamd_test::put_dynamic_block0(other, 62, 62, 15);
        ow::put_element(w, 1, other);                // second object element: skipped
        ow::put_element(w, 2, trim_body(3, false));  // second trim: skipped
        BitWriter garbage;
        garbage.put(0xFF, 8);
        ow::put_element(w, 1, garbage, 4);  // a third, malformed one: skipped unread
    });
    OamdUpdate u;
    kyr::oamd::ParseTrace trace;
    ASSERT_TRUE(kyr::oamd::parse_id11_verbose(p.data(), p.size(), &u, &trace).ok());
    EXPECT_EQ(u.positions[0][0], 5285);  // coarse 10
    EXPECT_EQ(u.positions[1][0], 5814);  // coarse 11
    EXPECT_TRUE(u.trim_present);
    EXPECT_EQ(u.trim.warp_mode, 1u);
    EXPECT_EQ(u.trim.bypass[0], 1);
    // The bypass table is sized by the payload's two objects.
    EXPECT_EQ(u.trim.object_count, 2u);
    EXPECT_TRUE(u.frame_state.trim_present);
    EXPECT_EQ(u.frame_state.trim.warp_mode, 1u);
    // The decoded elements fit their declared sizes, so no overrun is recorded.
    EXPECT_TRUE(u.frame_state.overruns.empty());
    // element_count counts every element header, while object_elements counts only the one object
    // element that was decoded.
    EXPECT_EQ(trace.element_count, 6u);
    EXPECT_EQ(trace.object_elements, 1u);

    OamdTrim t{};
    bool found = false;
    ASSERT_TRUE(kyr::oamd::parse_trim(p.data(), p.size(), &t, &found).ok());
    EXPECT_TRUE(found);
    EXPECT_EQ(t.warp_mode, 1u);
    EXPECT_EQ(t.bypass[0], 1);
}

TEST(OamdParser, AlternateObjectData) {
    // With alternate data declared, only elements of alternate id 0 are decoded.
    const Bytes p = payload_with(1, [](BitWriter& w) {
        ow::put_element_list_header(w, true, 2);
        BitWriter far;
        oamd_test::put_update_info(far);
        oamd_test::put_dynamic_block0(far, 62, 0, 0);
        // Alternate id 4 with a far position is skipped. Slot 0 therefore takes coarse (10, 20)
        // from the id-0 element: 5285 and 10570.
        ow::put_element(w, 1, far, 0, true, 4);
        ow::put_element(w, 1, oamd_test::dynamic_objects_body(1), 0, true, 0);
    });
    OamdUpdate u;
    ASSERT_TRUE(kyr::oamd::parse_id11(p.data(), p.size(), &u).ok());
    EXPECT_EQ(u.positions[0][0], 5285);
    EXPECT_EQ(u.positions[0][1], 10570);
}

TEST(OamdParser, ElementCountEscape) {
    // Sixteen skipped elements, then the object element: count 15 + 2.
    const Bytes p = payload_with(1, [](BitWriter& w) {
        ow::put_element_list_header(w, false, 17);
        BitWriter empty;
        // Fifteen empty elements of an id the parser does not decode.
        for (int k = 0; k < 15; ++k) ow::put_element(w, 9, empty);
        ow::put_element(w, 2, trim_body(2, false));
        ow::put_element(w, 1, oamd_test::dynamic_objects_body(1));
    });
    OamdUpdate u;
    kyr::oamd::ParseTrace trace;
    ASSERT_TRUE(kyr::oamd::parse_id11_verbose(p.data(), p.size(), &u, &trace).ok());
    EXPECT_EQ(trace.element_count, 17u);
    EXPECT_EQ(u.positions[0][0], 5285);
    // The trim scan reads the same escape and finds the trim as element 15.
    OamdTrim t{};
    bool found = false;
    ASSERT_TRUE(kyr::oamd::parse_trim(p.data(), p.size(), &t, &found).ok());
    EXPECT_TRUE(found);
    EXPECT_EQ(t.warp_mode, 2u);
}

TEST(OamdParser, OverrunIsRecordedAndReadingContinues) {
    // The object element declares 1 byte but its syntax is longer; the trim
    // element's header follows right after the object element's syntax.
    BitWriter w;
    ow::put_header(w, 0, 1);
    ow::put_dynamic_program(w, 1);
    ow::put_element_list_header(w, false, 2);
    // Object element header written by hand: id 1 with size value 0, which declares 1 byte.
    w.put(1, 4).variable_bits(0, 4);
    // The declared byte starts right after the size field, so the declared end is size_end + 8.
    const size_t size_end = w.bit_count();
    // The 1-bit flag, then a body longer than the single declared byte.
    w.put(0, 1);
    ow::append_bits(w, oamd_test::dynamic_objects_body(1));
    const size_t object_end = w.bit_count();
    ow::put_element(w, 2, trim_body(3, false));
    const Bytes p = ow::finish(w);
    OamdUpdate u;
    kyr::oamd::ParseTrace trace;
    ASSERT_TRUE(kyr::oamd::parse_id11_verbose(p.data(), p.size(), &u, &trace).ok());
    ASSERT_EQ(u.frame_state.overruns.size(), 1u);
    const auto& o = u.frame_state.overruns[0];
    EXPECT_EQ(o.ordinal, 0u);
    EXPECT_EQ(o.element_id, 1u);
    EXPECT_EQ(o.declared_bytes, 1u);
    EXPECT_EQ(o.declared_end_bit, size_end + 8);
    EXPECT_EQ(o.parsed_end_bit, object_end);
    EXPECT_EQ(trace.object_element_end_bit, object_end);
    // The next header is read at the parsed end, not the declared end, so the trim still decodes.
    EXPECT_TRUE(u.trim_present);
    EXPECT_EQ(u.trim.warp_mode, 3u);
}

TEST(OamdParser, ElementPaddingInsideDeclaredSizeIsSkipped) {
    const Bytes p = payload_with(1, [](BitWriter& w) {
        ow::put_element_list_header(w, false, 2);
        // 12 bytes of padding after the object body and 3 after the trim, both inside the declared
        // sizes. Each element is left at its declared end, so the padding is skipped and no
        // overrun is logged.
        ow::put_element(w, 1, oamd_test::dynamic_objects_body(1), 12);
        BitWriter trim = trim_body(1, false);
        ow::put_element(w, 2, trim, 3);
    });
    OamdUpdate u;
    ASSERT_TRUE(kyr::oamd::parse_id11(p.data(), p.size(), &u).ok());
    EXPECT_TRUE(u.frame_state.overruns.empty());
    EXPECT_TRUE(u.trim_present);
}

TEST(OamdParser, PaddingAndVersionChecks) {
    const Bytes good = oamd_test::dynamic_payload(1);
    // The bits after the last element: compute where they start.
    BitWriter w;
    ow::put_header(w, 0, 1);
    ow::put_dynamic_program(w, 1);
    ow::put_element_list_header(w, false, 1);
    ow::put_element(w, 1, oamd_test::dynamic_objects_body(1));
    // end is the bit where the trailing padding begins. The extra byte's set bit lies after it.
    const size_t end = w.bit_count();
    Bytes bad = good;
    bad.push_back(0);
    bad.back() |= 0x01;  // last bit of an extra byte
    OamdUpdate u;
    const std::string padding = "OAMD payload padding is not zero (from bit " + std::to_string(end) + ")";
    kyr::Status st = kyr::oamd::parse_id11_state(bad.data(), bad.size(), &u);
    EXPECT_EQ(st.code, KYR_ERR_BITSTREAM_PADDING);
    EXPECT_EQ(st.stage, "oamd");
    EXPECT_EQ(st.message, padding);
    expect_default(u);
    // Zero bytes after the elements are fine.
    Bytes zeros = good;
    // Forty zero bytes after the elements pass the padding check.
    zeros.resize(good.size() + 40, 0);
    EXPECT_TRUE(kyr::oamd::parse_id11(zeros.data(), zeros.size(), &u).ok());

    // Version 1: refused after the padding check.
    Bytes v1 = good;
    v1[0] = static_cast<uint8_t>(v1[0] | 0x40);
    EXPECT_EQ(kyr::oamd::parse_id11_state(v1.data(), v1.size(), &u).message,
              "oamd_version: OAMD syntax version 1 is not covered");
    v1.push_back(0x80);
    // With a nonzero byte appended, the padding error wins over the version refusal.
    st = kyr::oamd::parse_id11_state(v1.data(), v1.size(), &u);
    EXPECT_EQ(st.code, KYR_ERR_BITSTREAM_PADDING);
    EXPECT_EQ(st.message, padding);
}

TEST(OamdParser, ObjectElementFailuresEndTheParse) {
    // An object element cut off by the end of the payload.
    BitWriter w;
    ow::put_header(w, 0, 2);
    ow::put_dynamic_program(w, 2);
    ow::put_element_list_header(w, false, 1);
    // Declared size 2 bytes (value 1), then the flag. The body stops inside the first info block's
    // position.
    w.put(1, 4).variable_bits(1, 4).put(0, 1);
    oamd_test::put_update_info(w);
    w.put(0, 1).put(0, 2).put(1, 1).put(20, 6);
    const Bytes p = w.bytes();
    OamdUpdate u;
    // Unlike an overrun past the declared size, an object element that runs off the payload fails
    // the whole parse and resets the update.
    expect_status(kyr::oamd::parse_id11_state(p.data(), p.size(), &u), KYR_ERR_OAMD_SYNTAX,
                  "object_info_block truncated");
    expect_default(u);
}

// ------------------------------------------------- strict checks, the update

TEST(OamdParser, StrictChecks) {
    // 17 objects in one block.
    const Bytes many = oamd_test::dynamic_payload(17);
    OamdUpdate u;
    // parse_id11_state accepts 17 objects. parse_id11 applies the 16-slot limit but still leaves
    // the decoded frame state in place.
    EXPECT_TRUE(kyr::oamd::parse_id11_state(many.data(), many.size(), &u).ok());
    expect_status(kyr::oamd::parse_id11(many.data(), many.size(), &u), KYR_ERR_OAMD_UNSUPPORTED_VARIANT,
                  "object_count: OAMD object count 17 exceeds the 16-slot model");
    EXPECT_TRUE(u.frame_state_present);
    EXPECT_EQ(u.frame_state.elements.size(), 17u);
    kyr::oamd::ParseTrace trace;
    EXPECT_EQ(kyr::oamd::parse_id11_verbose(many.data(), many.size(), &u, &trace).code,
              KYR_ERR_OAMD_UNSUPPORTED_VARIANT);
    EXPECT_EQ(trace.block_count, 1u);  // the trace is filled before the strict checks

    // Two blocks.
    const Bytes two = payload_with(1, [](BitWriter& w) {
        ow::put_element_list_header(w, false, 1);
        BitWriter body;
        // Sample-offset code 0 and two blocks. Block 0 has factor 0 and ramp code 1 (512). Block 1
        // has factor 2, giving offset 0 + 2 × 32 = 64, and ramp code 2. The last 1 marks reserved
        // data as absent.
        body.put(0, 2).put(1, 3).put(0, 6).put(1, 2).put(2, 6).put(2, 2).put(1, 1);
        oamd_test::put_dynamic_block0(body, 31, 31, 0);
        body.put(0, 1).put(2, 2).put(2, 2).put(0, 1);
        ow::put_element(w, 1, body);
    });
    EXPECT_TRUE(kyr::oamd::parse_id11_state(two.data(), two.size(), &u).ok());
    // The update's ramp duration comes from block 0.
    EXPECT_EQ(u.ramp_duration, 512u);
    EXPECT_EQ(u.frame_state.blocks[1].offset, 64u);
    expect_status(kyr::oamd::parse_id11(two.data(), two.size(), &u), KYR_ERR_OAMD_UNSUPPORTED_VARIANT,
                  "multiple_position_blocks: OAMD frame carries 2 position blocks; a single frame_update cannot "
                  "express that");
    EXPECT_TRUE(u.frame_state_present);
}

TEST(OamdParser, UpdatePositionsRule) {
    // Slot 0: elevation off with z > 0 -> 0; slot 1: z < 0 -> 0; slot 2:
    // inactive in block 0, active in block 1 -> no position; slot 3: normal.
    const Bytes p = payload_with(4, [](BitWriter& w) {
        ow::put_element_list_header(w, false, 1);
        BitWriter body;
        oamd_test::put_update_info(body, 2);
        // A later block with inactive flag 0, basic status 2 and render status 2 (both copies),
        // and no additional table.
        const auto copy_block = [&body] { body.put(0, 1).put(2, 2).put(2, 2).put(0, 1); };
        // Elevation off with z index 9 above zero.
        oamd_test::put_dynamic_block0(body, 5, 6, 9, false);
        copy_block();
        oamd_test::put_dynamic_block0(body, 7, 8, -8);
        copy_block();
        oamd_test::put_inactive_block(body);
        // Slot 2, block 1: basic status 1 with gain index 0 and the default priority, then render
        // status 1 with differential flag 0 and the absolute position (1, 2, +3).
        body.put(0, 1).put(1, 2).put(0, 2).put(1, 1).put(1, 2).put(0, 1).put(1, 6).put(2, 6).put(1, 1).put(3, 4);
        // Distance off, zone 0, elevation on, size mode 0, no screen reference, no snap, no
        // additional table.
        body.put(0, 1).put(0, 3).put(1, 1).put(0, 2).put(0, 1).put(0, 1).put(0, 1);
        oamd_test::put_dynamic_block0(body, 41, 21, 6);
        copy_block();
        ow::put_element(w, 1, body);
    });
    OamdUpdate u;
    ASSERT_TRUE(kyr::oamd::parse_id11_state(p.data(), p.size(), &u).ok());
    const auto& el = u.frame_state.elements;
    // Positions come from block 0. Slot 0's z is reported as 0 because elevation is off, while its
    // render state keeps 19661.
    EXPECT_EQ(u.positions[0][0], 2643);
    EXPECT_EQ(u.positions[0][1], 3171);
    EXPECT_EQ(u.positions[0][2], 0);
    EXPECT_EQ(el[0].render_states[0].z, 19661);
    EXPECT_EQ(u.positions[1][2], 0);
    EXPECT_EQ(el[1].render_states[0].z, -17476);
    // Slot 2 is inactive in block 0, so it gets no position even though block 1 is active at x
    // 529.
    EXPECT_EQ(u.positions[2][0], -1);
    EXPECT_EQ(u.positions[2][1], -1);
    EXPECT_EQ(u.positions[2][2], -1);
    EXPECT_FALSE(el[2].render_states[1].inactive);
    EXPECT_EQ(el[2].render_states[1].x, 529);
    EXPECT_EQ(u.positions[3][0], 21669);
    EXPECT_EQ(u.positions[3][1], 11099);
    EXPECT_EQ(u.positions[3][2], 13107);
}

TEST(OamdParser, TwentyObjectsFillSixteenSlots) {
    const Bytes p = oamd_test::dynamic_payload(20);
    OamdUpdate u;
    ASSERT_TRUE(kyr::oamd::parse_id11_state(p.data(), p.size(), &u).ok());
    ASSERT_EQ(u.frame_state.elements.size(), 20u);
    // Only the first 16 objects reach the fixed position table, while all 20 are decoded into the
    // frame state.
    for (int s = 0; s < 16; ++s) EXPECT_EQ(u.positions[s][0], kyr::oamd::q_of(10 + s, 62)) << s;
    EXPECT_EQ(u.frame_state.elements[19].render_states[0].x, kyr::oamd::q_of(29, 62));
}

TEST(OamdParser, FailedParseResetsAFilledUpdate) {
    const Bytes good = oamd_test::dynamic_payload(3);
    OamdUpdate u;
    ASSERT_TRUE(kyr::oamd::parse_id11(good.data(), good.size(), &u).ok());
    EXPECT_TRUE(u.frame_state_present);
    Bytes bad = good;
    // An extra 0xFF byte fails the padding check, and the update filled by the previous call is
    // reset to defaults.
    bad.push_back(0xFF);
    EXPECT_FALSE(kyr::oamd::parse_id11(bad.data(), bad.size(), &u).ok());
    expect_default(u);
}

TEST(OamdParser, VerboseTrace) {
    const Bytes p = payload_with(1, [](BitWriter& w) {
        ow::put_element_list_header(w, false, 2);
        // An id-3 element of one zero byte comes before the object element and is skipped.
        ow::put_element(w, 3, BitWriter{}.put(0, 8));
        BitWriter body;
        // Sample-offset code 1 with index 3 gives 24. Then one block with factor 0 and ramp code
        // 0, and reserved flag 0 followed by 5 reserved bits.
        body.put(1, 2).put(3, 2).put(0, 3).put(0, 6).put(0, 2).put(0, 1).put(0, 5);
        oamd_test::put_dynamic_block0(body, 31, 31, 0);
        ow::put_element(w, 1, body);
    });
    OamdUpdate u;
    kyr::oamd::ParseTrace trace;
    ASSERT_TRUE(kyr::oamd::parse_id11_verbose(p.data(), p.size(), &u, &trace).ok());
    EXPECT_EQ(trace.element_count, 2u);
    EXPECT_EQ(trace.object_elements, 1u);
    EXPECT_EQ(trace.sample_offset_code, 1u);
    EXPECT_EQ(trace.sample_offset, 24u);
    EXPECT_EQ(trace.block_count, 1u);
    EXPECT_FALSE(trace.reserved_data_not_present);
    EXPECT_TRUE(trace.bed_assignments.empty());
    EXPECT_EQ(u.sample_offset, 24u);
    // Without a trace the same payload parses the same way.
    OamdUpdate v;
    // A null trace pointer is accepted.
    ASSERT_TRUE(kyr::oamd::parse_id11_verbose(p.data(), p.size(), &v, nullptr).ok());
    EXPECT_EQ(v.sample_offset, 24u);
}

TEST(OamdRecords, FrameStateCopiesAreDeep) {
    const Bytes p = payload_with(3, [](BitWriter& w) {
        ow::put_element_list_header(w, false, 1);
        BitWriter body;
        oamd_test::put_update_info(body, 2);
        for (int k = 0; k < 3; ++k) {
            oamd_test::put_dynamic_block0(body, 10u + static_cast<unsigned>(k), 20, 0);
            body.put(0, 1).put(2, 2).put(2, 2).put(0, 1);
        }
        ow::put_element(w, 1, body);
    });
    // The source is deleted before the checks, so the copy must own its element and block storage.
    auto* source = new OamdUpdate;
    ASSERT_TRUE(kyr::oamd::parse_id11_state(p.data(), p.size(), source).ok());
    kyr::oamd::FrameState copy;
    copy = source->frame_state;
    const kyr::oamd::FrameState& alias = copy;
    copy = alias;  // self-assignment changes nothing
    delete source;
    ASSERT_EQ(copy.elements.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(copy.elements[k].render_states.size(), 2u);
        // Block 1 copies block 0 through render status 2, so x is coarse 10 + k.
        EXPECT_EQ(copy.elements[k].render_states[1].x, kyr::oamd::q_of(10 + k, 62));
    }
    EXPECT_EQ(copy.blocks.size(), 2u);
}

// --------------------------------------------------------------- trim scan

TEST(OamdTrimScan, FindsOnlyTheFirstTrim) {
    // No trim element.
    const Bytes none = oamd_test::dynamic_payload(2);
    OamdTrim t{};
    // The preset warp shows that a scan which finds no trim leaves the record alone.
    t.warp_mode = 3;
    bool found = true;
    ASSERT_TRUE(kyr::oamd::parse_trim(none.data(), none.size(), &t, &found).ok());
    EXPECT_FALSE(found);
    EXPECT_EQ(t.warp_mode, 3u);
    // Element count 0 succeeds with the flag false.
    const Bytes zero = payload_with(1, [](BitWriter& w) { ow::put_element_list_header(w, false, 0); });
    ASSERT_TRUE(kyr::oamd::parse_trim(zero.data(), zero.size(), &t, &found).ok());
    EXPECT_FALSE(found);
    // Two trims behind alternate data: the first is returned; the scan uses
    // the payload's object count (20) for the bypass table.
    const Bytes two = payload_with(20, [](BitWriter& w) {
        ow::put_element_list_header(w, true, 3);
        ow::put_element(w, 1, oamd_test::dynamic_objects_body(20), 0, true, 0);
        BitWriter first;
        // Warp 2, a 2-bit zero field, global trim mode 1 and flag 1, then 20 bypass bits with
        // objects 3 and 17 set.
        first.put(2, 2).put(0, 2).put(1, 2).put(1, 1);
        for (int k = 0; k < 20; ++k) first.put(k == 17 || k == 3 ? 1 : 0, 1);
        ow::put_element(w, 2, first, 0, true, 0);
        ow::put_element(w, 2, trim_body(3, true), 0, true, 0);
    });
    ASSERT_TRUE(kyr::oamd::parse_trim(two.data(), two.size(), &t, &found).ok());
    EXPECT_TRUE(found);
    EXPECT_EQ(t.warp_mode, 2u);
    EXPECT_EQ(t.global_trim_mode, 1u);
    // The bypass table takes its size from the header's object count (20).
    EXPECT_EQ(t.object_count, 20u);
    EXPECT_EQ(t.bypass[3], 1);
    EXPECT_EQ(t.bypass[0], 0);
}

TEST(OamdTrimScan, AlternateTrimIsTakenByTheScanButSkippedByTheParse) {
    // A trim element of alternate id 3: the full parse skips it as alternate
    // object data, the trim scan ignores the control bits and decodes it.
    const Bytes p = payload_with(1, [](BitWriter& w) {
        ow::put_element_list_header(w, true, 2);
        // The trim sits on alternate id 3 and the object element on id 0.
        ow::put_element(w, 2, trim_body(3, true), 0, true, 3);
        ow::put_element(w, 1, oamd_test::dynamic_objects_body(1), 0, true, 0);
    });
    OamdUpdate u;
    ASSERT_TRUE(kyr::oamd::parse_id11(p.data(), p.size(), &u).ok());
    EXPECT_FALSE(u.trim_present);
    // The skipped trim leaves trim_present false and the update's trim at its default.
    EXPECT_EQ(u.trim.warp_mode, 0u);
    EXPECT_EQ(u.positions[0][0], 5285);
    OamdTrim t{};
    bool found = false;
    ASSERT_TRUE(kyr::oamd::parse_trim(p.data(), p.size(), &t, &found).ok());
    EXPECT_TRUE(found);
    EXPECT_EQ(t.warp_mode, 3u);
    EXPECT_EQ(t.bypass[0], 1);
    EXPECT_EQ(t.object_count, 1u);
}

TEST(OamdTrimScan, TrimFailureLeavesTheRecord) {
    const Bytes p = payload_with(1, [](BitWriter& w) {
        ow::put_element_list_header(w, false, 1);
        BitWriter bad;
        // Global trim mode 2 followed by eight 1 bits. Decoding runs past the element and fails at
        // configuration 8.
        bad.put(0, 2).put(0, 2).put(2, 2);
        for (int k = 0; k < 8; ++k) bad.put(1, 1);
        ow::put_element(w, 2, bad);  // configuration 8 runs off the end
    });
    // Cut the payload right after the element's declared bytes.
    OamdTrim t{};
    t.warp_mode = 3;
    bool found = true;
    const kyr::Status st = kyr::oamd::parse_trim(p.data(), p.size(), &t, &found);
    EXPECT_EQ(st.code, KYR_ERR_OAMD_SYNTAX);
    EXPECT_EQ(st.message, "OAMD trim configuration 8 truncated");
    // On failure found is false and the record keeps warp 3.
    EXPECT_FALSE(found);
    EXPECT_EQ(t.warp_mode, 3u);
}

}  // namespace
