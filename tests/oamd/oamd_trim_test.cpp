/*
 * Tests parse_trim_element by writing bit strings by hand and reading them back through
 * exact_reader, so every read past the written bits fails. Each string holds a 2-bit warp mode, 2
 * reserved bits and a 2-bit global trim mode. In mode 2 nine configurations follow, and then a
 * per-object flag with its optional bypass bits. The tests check the status, the decoded record
 * and the reader's final bit_pos. Failure cases start from sentinel_trim and use same() to show
 * that a failed parse leaves the output record unchanged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "oamd/oamd_parser.h"
#include "oamd/oamd_parser_elements.h"
#include "oamd_payloads.h"

namespace {

using kyr::oamd::OamdTrim;
using kyr::oamd::parse_trim_element;
using kyr::test::BitWriter;
using oamd_test::exact_reader;

// A record filled with a recognisable pattern, to see that failures leave it alone.
OamdTrim sentinel_trim() {
    // Value-initialised, so every field not set below is zero and same() compares known values.
    OamdTrim t{};
    t.warp_mode = 3;
    t.global_trim_mode = 1;
    t.object_count = 99;
    t.configs[4].kind = 2;
    t.configs[4].centre_db = 42.0;
    t.bypass[7] = 1;
    return t;
}

// Compares warp mode, global trim mode, object count, all nine configurations and the bypass
// array. The doubles are compared with != because every expected value is an exact binary fraction
// such as 1.5 or 0.0625.
bool same(const OamdTrim& a, const OamdTrim& b) {
    if (a.warp_mode != b.warp_mode || a.global_trim_mode != b.global_trim_mode || a.object_count != b.object_count)
        return false;
    for (int j = 0; j < 9; ++j) {
        const auto& x = a.configs[j];
        const auto& y = b.configs[j];
        if (x.kind != y.kind || x.presence != y.presence || x.centre_db != y.centre_db ||
            x.surround_db != y.surround_db || x.height_db != y.height_db || x.balance_overhead != y.balance_overhead ||
            x.balance_listener != y.balance_listener)
            return false;
    }
    // Compares the whole bypass array byte by byte, including entries beyond object_count.
    return std::memcmp(a.bypass, b.bypass, sizeof a.bypass) == 0;
}

TEST(OamdTrimElement, HeaderOnlyNeedsThePerObjectFlag) {
    BitWriter w;
    // These six bits have no per-object flag. The parser gets through the header, finds no bit
    // left for the flag, and reports the bypass table as truncated rather than the header.
    w.put(2, 2).put(0, 2).put(0, 2);  // warp 2, reserved, global trim mode 0
    {
        auto r = exact_reader(w);
        OamdTrim t = sentinel_trim();
        const kyr::Status st = parse_trim_element(r, 4, &t);
        EXPECT_EQ(st.code, KYR_ERR_OAMD_SYNTAX);
        EXPECT_EQ(st.stage, "oamd");
        EXPECT_EQ(st.message, "OAMD trim bypass table truncated");
        EXPECT_TRUE(same(t, sentinel_trim()));
    }
    // The flag brings the total to 7 bits (2 + 2 + 2 + 1), which matches the final bit_pos checked
    // below.
    w.put(0, 1);
    auto r = exact_reader(w);
    OamdTrim t = sentinel_trim();
    ASSERT_TRUE(parse_trim_element(r, 4, &t).ok());
    EXPECT_EQ(t.warp_mode, 2u);
    EXPECT_EQ(t.global_trim_mode, 0u);
    // object_count comes from the caller's argument, not from the bitstream.
    EXPECT_EQ(t.object_count, 4u);
    // The sentinel's configs[4].kind of 2 and bypass[7] of 1 come back as zero, so a successful
    // parse overwrites these fields.
    for (const auto& c : t.configs) EXPECT_EQ(c.kind, 0);
    for (uint8_t b : t.bypass) EXPECT_EQ(b, 0);
    EXPECT_EQ(r.bit_pos, 7u);
}

TEST(OamdTrimElement, HeaderTruncation) {
    BitWriter w;
    // Five bits, one short of the six header bits.
    w.put(0, 5);
    auto r = exact_reader(w);
    OamdTrim t = sentinel_trim();
    EXPECT_EQ(parse_trim_element(r, 1, &t).message, "OAMD trim element header truncated");
    EXPECT_TRUE(same(t, sentinel_trim()));
    // A reader that has already failed is refused before any read.
    BitWriter ok;
    ok.put(0, 32);
    auto failed = exact_reader(ok);
    // Once the reader carries an error, the parser reports the header as truncated even though 32
    // bits are available.
    failed.set_error(KYR_ERR_BITSTREAM_TRUNCATED, "earlier");
    EXPECT_EQ(parse_trim_element(failed, 1, &t).message, "OAMD trim element header truncated");
}

TEST(OamdTrimElement, ModesOtherThanTwoCarryNoConfigurations) {
    for (unsigned mode : {1u, 3u}) {
        BitWriter w;
        w.put(1, 2).put(3, 2).put(mode, 2);
        // The three bypass bits 1, 0, 1 are written as one value and read back one per object, in
        // order.
        w.put(1, 1).put(0b101, 3);  // per-object flag, three objects
        auto r = exact_reader(w);
        OamdTrim t{};
        ASSERT_TRUE(parse_trim_element(r, 3, &t).ok()) << mode;
        EXPECT_EQ(t.global_trim_mode, mode);
        EXPECT_EQ(t.warp_mode, 1u);
        EXPECT_EQ(t.bypass[0], 1);
        EXPECT_EQ(t.bypass[1], 0);
        EXPECT_EQ(t.bypass[2], 1);
        EXPECT_EQ(r.bit_pos, w.bit_count());
    }
}

TEST(OamdTrimElement, ConfigurationKinds) {
    BitWriter w;
    w.put(0, 2).put(0, 2).put(2, 2);
    w.put(1, 1);                                                 // 0: default
    w.put(0, 1).put(1, 1);                                       // 1: disabled
    // A leading 1 means default (kind 1), and 0 then 1 means disabled (kind 2). With 0, 0 the
    // configuration is explicit (kind 3) and a 5-bit presence mask follows. Its bits run from the
    // lowest up: centre, surround, height, overhead balance, listener balance.
    w.put(0, 1).put(0, 1).put(0b00001, 5).put(15, 4);            // 2: centre only, code 15
    // A balance is a sign bit and a 4-bit magnitude m: sign 1 gives +(m+1)/16 and sign 0 gives
    // -(m+1)/16. Here sign 0 with 15 gives -16/16 = -1.
    w.put(0, 1).put(0, 1).put(0b10000, 5).put(0, 1).put(15, 4);  // 3: listener balance -1
    w.put(0, 1).put(0, 1).put(0b01000, 5).put(1, 1).put(0, 4);   // 4: overhead balance +1/16
    w.put(0, 1).put(0, 1).put(0b11111, 5);                       // 5: everything
    // Trim codes 0, 2 and 7 give 6, 1.5 and -4.5 dB. Overhead 1, 7 gives +8/16 = 0.5 and listener
    // 0, 3 gives -4/16 = -0.25.
    w.put(0, 4).put(2, 4).put(7, 4).put(1, 1).put(7, 4).put(0, 1).put(3, 4);
    w.put(0, 1).put(0, 1).put(0, 5);  // 6: explicit, nothing present
    w.put(1, 1).put(1, 1);            // 7, 8: default
    // Two objects, but a clear flag means no bypass bits are read.
    w.put(0, 1);                      // no per-object flags
    auto r = exact_reader(w);
    OamdTrim t{};
    ASSERT_TRUE(parse_trim_element(r, 2, &t).ok());
    EXPECT_EQ(r.bit_pos, w.bit_count());
    EXPECT_EQ(t.configs[0].kind, 1);
    EXPECT_EQ(t.configs[1].kind, 2);
    EXPECT_EQ(t.configs[2].kind, 3);
    EXPECT_EQ(t.configs[2].presence, 1);
    EXPECT_EQ(t.configs[2].centre_db, -36.0);
    EXPECT_EQ(t.configs[2].surround_db, 0.0);
    EXPECT_EQ(t.configs[2].balance_listener, 0.0);
    EXPECT_EQ(t.configs[3].presence, 0b10000);
    EXPECT_EQ(t.configs[3].balance_listener, -1.0);
    EXPECT_EQ(t.configs[3].centre_db, 0.0);
    EXPECT_EQ(t.configs[4].balance_overhead, 0.0625);
    EXPECT_EQ(t.configs[4].balance_listener, 0.0);
    const auto& all = t.configs[5];
    EXPECT_EQ(all.centre_db, 6.0);
    EXPECT_EQ(all.surround_db, 1.5);
    EXPECT_EQ(all.height_db, -4.5);
    EXPECT_EQ(all.balance_overhead, 0.5);
    EXPECT_EQ(all.balance_listener, -0.25);
    EXPECT_EQ(t.configs[6].kind, 3);
    EXPECT_EQ(t.configs[6].presence, 0);
    EXPECT_EQ(t.configs[7].kind, 1);
    EXPECT_EQ(t.configs[8].kind, 1);
}

TEST(OamdTrimElement, TrimCodeTable) {
    const double expected[16] = {6, 3, 1.5, 0.75, -0.75, -1.5, -3, -4.5, -6, -7.5, -9, -10.5, -12, -13.5, -15, -36};
    for (unsigned code = 0; code < 16; ++code) {
        BitWriter w;
        w.put(0, 2).put(0, 2).put(2, 2);
        w.put(0, 1).put(0, 1).put(0b00010, 5).put(code, 4);  // surround trim
        // The other eight configurations are defaults of one bit each.
        for (int j = 1; j < 9; ++j) w.put(1, 1);
        w.put(0, 1);
        auto r = exact_reader(w);
        OamdTrim t{};
        ASSERT_TRUE(parse_trim_element(r, 1, &t).ok());
        EXPECT_EQ(t.configs[0].surround_db, expected[code]) << code;
    }
}

TEST(OamdTrimElement, BypassFlagsBeyondSixteenAreDropped) {
    BitWriter w;
    w.put(0, 6).put(1, 1);
    for (unsigned k = 0; k < 20; ++k) w.put(k % 3 == 0 ? 1 : 0, 1);
    w.put(0xA5, 8);  // bits after the element stay unread
    auto r = exact_reader(w);
    OamdTrim t{};
    ASSERT_TRUE(parse_trim_element(r, 20, &t).ok());
    // 6 header bits, 1 flag bit and 20 bypass bits make 27. All 20 flags are consumed, only the
    // first 16 are stored, and the trailing byte is not read.
    EXPECT_EQ(r.bit_pos, 27u);
    EXPECT_EQ(t.object_count, 20u);
    for (unsigned k = 0; k < 16; ++k) EXPECT_EQ(t.bypass[k], k % 3 == 0 ? 1 : 0) << k;

    // Object count 0: the set flag reads nothing more.
    BitWriter z;
    z.put(0, 6).put(1, 1);
    auto rz = exact_reader(z);
    OamdTrim tz{};
    ASSERT_TRUE(parse_trim_element(rz, 0, &tz).ok());
    EXPECT_EQ(rz.bit_pos, 7u);

    // Too few object bits.
    BitWriter s;
    // Five bypass bits for six objects.
    s.put(0, 6).put(1, 1).put(0, 5);
    auto rs = exact_reader(s);
    OamdTrim ts = sentinel_trim();
    EXPECT_EQ(parse_trim_element(rs, 6, &ts).message, "OAMD trim bypass table truncated");
    EXPECT_TRUE(same(ts, sentinel_trim()));
}

TEST(OamdTrimElement, TruncatedConfigurationIsNamed) {
    // Configuration j truncated after the preceding j defaults.
    for (unsigned j : {0u, 4u, 8u}) {
        BitWriter w;
        w.put(0, 2).put(0, 2).put(2, 2);
        for (unsigned k = 0; k < j; ++k) w.put(1, 1);
        // The mask asks for centre, surround and height codes, but only the centre code is
        // written. The read of the surround code fails, and the message names configuration j.
        w.put(0, 1).put(0, 1).put(0b00111, 5).put(3, 4);  // the surround code is missing
        auto r = exact_reader(w);
        OamdTrim t = sentinel_trim();
        const kyr::Status st = parse_trim_element(r, 1, &t);
        EXPECT_EQ(st.code, KYR_ERR_OAMD_SYNTAX);
        EXPECT_EQ(st.message, "OAMD trim configuration " + std::to_string(j) + " truncated");
        EXPECT_TRUE(same(t, sentinel_trim()));
        // The reader keeps its error after the failed parse.
        EXPECT_NE(r.error, 0);
    }
}

}  // namespace
