// The Rosella coefficient sequence: the integer-array scanner, the header,
// the length rule, the check value and the grid and field unpacking, on
// sequences built here lane by lane.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "hrtf/rosella_sequence.h"

namespace kyr::hrtf {
namespace {

// The check value as the format defines it, written out here: the seed,
// exclusive-ored with the low 16 bits of lanes 2 onwards.
void set_check(std::vector<int32_t>& lanes) {
    uint32_t x = kRosellaCheckSeed;
    for (size_t i = 2; i < lanes.size(); ++i) x ^= static_cast<uint32_t>(lanes[i]) & 0xFFFFu;
    // Lane 1 holds the check and lane 0 the magic, so the loop starts at 2. For example, lanes
    // {magic, check, 1, 2} store seed ^ 1 ^ 2, kept to 16 bits.
    lanes[1] = static_cast<int32_t>(x & 0xFFFFu);
}

// Lane 0 gets the magic and lanes 2 to 4 the flags for tables A, B and C. All other lanes,
// including the count lanes from 5 and the check in lane 1, are left zero for the caller to fill.
std::vector<int32_t> header_only(size_t count, bool a, bool b, bool c) {
    std::vector<int32_t> lanes(count, 0);
    lanes[0] = 0x7072;
    lanes[2] = a ? 1 : 0;
    lanes[3] = b ? 1 : 0;
    lanes[4] = c ? 1 : 0;
    return lanes;
}

TEST(RosellaScanner, Table) {
    struct Case {
        const char* text;
        std::vector<int32_t> lanes;  // expected on success
        const char* message;         // expected failure, or null
    };
    // The cases show the scanner's rules. Text before '[' is skipped and commas are optional or
    // repeated. Scanning stops at the first ']', and leading zeros and -0 are accepted. '+',
    // fractions, exponents, strings and nested values are rejected. Magnitudes up to 2^40 =
    // 1099511627776 that lie outside int32 get one message, and larger ones another.
    const Case cases[] = {
        {"[1 2 3]", {1, 2, 3}, nullptr},
        {"[1,,2,3]", {1, 2, 3}, nullptr},
        {"[,1]", {1}, nullptr},
        {" \"x\": [\t1\r\n,2 ]", {1, 2}, nullptr},
        {"[1-2]", {1, -2}, nullptr},
        {"[007, -0]", {7, 0}, nullptr},
        {"[1]]", {1}, nullptr},
        {"[]", {}, nullptr},
        {"[2147483647, -2147483648]", {2147483647, INT32_MIN}, nullptr},
        {"[1, 2.0]", {}, "rosella_coefficients contains a non-integer value"},
        {"[1e3]", {}, "rosella_coefficients contains a non-integer value"},
        {"[1E3]", {}, "rosella_coefficients contains a non-integer value"},
        {"[1.5", {}, "rosella_coefficients contains a non-integer value"},
        {"[+1]", {}, "rosella_coefficients contains a non-integer value"},
        {"[-]", {}, "rosella_coefficients contains a non-integer value"},
        {"[- 1]", {}, "rosella_coefficients contains a non-integer value"},
        {"[\"1\"]", {}, "rosella_coefficients contains a non-integer value"},
        {"[[1]]", {}, "rosella_coefficients contains a non-integer value"},
        {"[{}]", {}, "rosella_coefficients contains a non-integer value"},
        {"[true]", {}, "rosella_coefficients contains a non-integer value"},
        {"[2147483648]", {}, "rosella_coefficients value is outside signed int32"},
        {"[-2147483649]", {}, "rosella_coefficients value is outside signed int32"},
        {"[1099511627776]", {}, "rosella_coefficients value is outside signed int32"},
        {"[1099511627777]", {}, "rosella_coefficients value is out of range"},
        {"[99999999999999999999999999]", {}, "rosella_coefficients value is out of range"},
        {"[-1099511627777]", {}, "rosella_coefficients value is out of range"},
        {"[1, 2", {}, "rosella_coefficients array is truncated"},
        {"[", {}, "rosella_coefficients array is truncated"},
        {"[1 2 ", {}, "rosella_coefficients array is truncated"},
        {"[-", {}, "rosella_coefficients array is truncated"},
        {"1, 2", {}, "rosella_coefficients must be a JSON array"},
        {"", {}, "rosella_coefficients must be a JSON array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The vector is seeded with 99 so a success must replace its contents; the "[]" case then
        // expects it empty.
        std::vector<int32_t> lanes = {99};
        const Status s = scan_rp_array(c.text, &lanes);
        if (c.message == nullptr) {
            ASSERT_TRUE(s.ok()) << s.message;
            EXPECT_EQ(lanes, c.lanes);
        } else {
            EXPECT_EQ(s.code, KYR_ERR_HRTF_FORMAT);
            EXPECT_EQ(s.stage, "render");
            EXPECT_EQ(s.message, c.message);
        }
    }
}

TEST(RosellaSequence, LengthRule) {
    struct Case {
        bool a, b, c;
        uint32_t a_counts[3], b_counts[3], c_count;
        uint64_t lanes;
    };
    // The cases fit a linear rule: 28·a0 + 2·a1 + 171·a2 with A, b0 + b1 + 380·b2 with B, and
    // 314·c with C, plus a constant of 16, 18, 100, 102, 182 or 184 for the table set. For
    // example, A+B with a = {64, 3, 0} and b = {20, 0, 36} gives 1792 + 6 + 20 + 13680 + 182 =
    // 15680. B without A gives 0.
    const Case cases[] = {
        {false, false, false, {77, 0, 0}, {0, 0, 0}, 0, 16},
        {false, false, true, {77, 0, 0}, {0, 0, 0}, 2, 314 * 2 + 18},
        {true, false, false, {1, 2, 3}, {0, 0, 0}, 0, 28 + 4 + 513 + 100},
        {true, false, true, {1, 2, 3}, {0, 0, 0}, 5, 28 + 4 + 513 + 314 * 5 + 102},
        {true, true, false, {64, 3, 0}, {20, 0, 36}, 0, 15680},
        {true, true, false, {64, 3, 7}, {20, 9, 36}, 0, 15680 + 171 * 7 + 9},
        {true, true, true, {2, 1, 1}, {3, 4, 5}, 6, 56 + 2 + 171 + 3 + 4 + 1900 + 314 * 6 + 184},
        {true,
         true,
         true,
         {65535, 65535, 65535},
         {65535, 65535, 65535},
         65535,
         (28ull + 2 + 171 + 1 + 1 + 380 + 314) * 65535 + 184},
        {false, true, false, {77, 0, 0}, {0, 0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rp_sequence_lanes(c.a, c.b, c.c, c.a_counts, c.b_counts, c.c_count), c.lanes);
    }
}

TEST(RosellaSequence, CheckValueCoversLowBitsOfLanesTwoOnwards) {
    // Lane 2 contributes only 0x0002 and lane 3 only 0x8000, because the upper 16 bits are
    // dropped. With a count of 2, no lane is read, so the result is the seed alone.
    std::vector<int32_t> lanes = {0x7072, 0x1111, 0x00010002, static_cast<int32_t>(0xFFFF8000), 0x0F0F};
    EXPECT_EQ(rp_check_value(lanes.data(), lanes.size()), kRosellaCheckSeed ^ 0x0002 ^ 0x8000 ^ 0x0F0F);
    EXPECT_EQ(rp_check_value(lanes.data(), 2), kRosellaCheckSeed);
}

TEST(RosellaSequence, HeaderCases) {
    struct Case {
        const char* what;
        std::vector<int32_t> lanes;
        const char* failure;  // of inspect_rp, or null
        uint64_t sequence_lanes;
        bool matches;
    };
    // inspect_rp fails only on structure: fewer than five lanes, missing count lanes, a wrong
    // magic, or B without A. A wrong check or extra lanes still pass, and the outcome is reported
    // in check_matches.
    std::vector<int32_t> none16 = header_only(16, false, false, false);
    set_check(none16);
    std::vector<int32_t> magic_high = none16;
    // The magic is compared only in its low 16 bits, so setting bit 16 still passes.
    magic_high[0] = 0x00017072;
    std::vector<int32_t> flags_high = header_only(16, false, false, false);
    flags_high[2] = 0x10000;
    flags_high[3] = 0x10000;
    flags_high[4] = 0x10000;
    set_check(flags_high);
    std::vector<int32_t> bad_check = none16;
    bad_check[1] ^= 1;
    std::vector<int32_t> extra = none16;
    // The check covers only the lanes the header describes, so this extra lane leaves
    // check_matches true at 16 described lanes.
    extra.push_back(0x5555);  // beyond the described lanes: not in the check
    std::vector<int32_t> c_only = header_only(332, false, false, true);
    // The C count is read from its low 16 bits, 0x30001 counts as 1, and the length is 314 + 18 =
    // 332.
    c_only[5] = 0x30001;  // c = 1 (low 16 bits)
    set_check(c_only);
    std::vector<int32_t> a_only = header_only(645, true, false, false);
    a_only[5] = 1;
    a_only[6] = 2;
    a_only[7] = 3;
    set_check(a_only);
    // Without B, the C count sits at lane 10, and A counts {1, 0, 0} give 28 + 314 + 102 lanes.
    std::vector<int32_t> a_c = header_only(28 + 314 + 102, true, false, true);
    a_c[5] = 1;
    a_c[10] = 1;
    set_check(a_c);
    const Case cases[] = {
        {"four lanes", {0x7072, 0, 0, 0}, "Rosella rp must contain whole int32 lanes", 0, false},
        {"empty", {}, "Rosella rp must contain whole int32 lanes", 0, false},
        {"five lanes, no table", header_only(5, false, false, false), "Rosella rp is truncated", 0, false},
        {"reversed magic", {0x7270, 0, 0, 0, 0}, "bad Rosella rp magic", 0, false},
        {"B without A", header_only(16, false, true, false), "Rosella rp table B cannot be present without table A", 0,
         false},
        {"C flag, count lane absent", header_only(5, false, false, true), "Rosella rp is truncated", 0, false},
        {"A flag, count lanes absent", header_only(6, true, false, false), "Rosella rp is truncated", 0, false},
        {"A+B, count lanes absent", header_only(11, true, true, true), "Rosella rp is truncated", 0, false},
        {"no tables", none16, nullptr, 16, true},
        {"magic upper bits ignored", magic_high, nullptr, 16, true},
        {"flags 0x10000 are absent", flags_high, nullptr, 16, true},
        {"bad check", bad_check, nullptr, 16, false},
        {"one lane too many", extra, nullptr, 16, true},
        {"C only", c_only, nullptr, 332, true},
        {"A only", a_only, nullptr, 645, true},
        {"A and C, count at lane 10", a_c, nullptr, 28 + 314 + 102, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RpHeader h{};
        const Status s = inspect_rp(c.lanes, &h);
        if (c.failure != nullptr) {
            EXPECT_EQ(s.code, KYR_ERR_HRTF_FORMAT);
            EXPECT_EQ(s.stage, "render");
            EXPECT_EQ(s.message, c.failure);
            continue;
        }
        ASSERT_TRUE(s.ok()) << s.message;
        EXPECT_EQ(h.sequence_lanes, c.sequence_lanes);
        EXPECT_EQ(h.check_matches, c.matches);
        EXPECT_EQ(h.stored_check, static_cast<uint16_t>(c.lanes[1]));
    }
}

TEST(RosellaSequence, HeaderFields) {
    // The lane count follows the length rule for A = {2, 1, 1}, B = {3, 4, 5} and C = 6. The
    // counts sit at lanes 5 to 7 for A and 10 to 12 for B, with C at 13, and lanes 8 and 9 left
    // zero.
    std::vector<int32_t> lanes = header_only(28 * 2 + 2 + 171 + 3 + 4 + 1900 + 314 * 6 + 184, true, true, true);
    const int32_t counts[] = {2, 1, 1, 0, 0, 3, 4, 5, 6};
    for (size_t i = 0; i < 9; ++i) lanes[5 + i] = counts[i];
    set_check(lanes);
    RpHeader h{};
    ASSERT_TRUE(inspect_rp(lanes, &h).ok());
    EXPECT_TRUE(h.has_table_a && h.has_table_b && h.has_table_c);
    EXPECT_EQ(h.a_counts[0], 2u);
    EXPECT_EQ(h.a_counts[2], 1u);
    EXPECT_EQ(h.b_counts[0], 3u);
    EXPECT_EQ(h.b_counts[2], 5u);
    EXPECT_EQ(h.c_count, 6u);
    EXPECT_EQ(h.computed_check, h.stored_check);

    RpHeader none{};
    std::vector<int32_t> plain = header_only(16, false, false, false);
    // This sequence has no check set and still passes. With no table A, the A counts read as {77,
    // 0, 0} without looking at any count lane.
    ASSERT_TRUE(inspect_rp(plain, &none).ok());
    EXPECT_EQ(none.a_counts[0], 77u);
    EXPECT_EQ(none.a_counts[1], 0u);
}

// The loader's requirements on sequences that pass inspect_rp.
TEST(RosellaSequence, Requirements) {
    struct Case {
        const char* what;
        std::vector<int32_t> lanes;
        kyr_error code;
        const char* message;
    };
    std::vector<int32_t> none16 = header_only(16, false, false, false);
    set_check(none16);
    std::vector<int32_t> wrong_check = none16;
    wrong_check[1] ^= 0x100;
    std::vector<int32_t> longer = none16;
    longer.push_back(0);
    // With A counts {64, 3, 0}, the rule gives 28·64 + 2·3 + 100 lanes.
    std::vector<int32_t> a_only = header_only(28 * 64 + 6 + 100, true, false, false);
    a_only[5] = 64;
    a_only[6] = 3;
    set_check(a_only);
    const Case cases[] = {
        {"no tables", none16, KYR_ERR_NOT_SUPPORTED, "the renderer requires table A+B and no table C"},
        {"A only", a_only, KYR_ERR_NOT_SUPPORTED, "the renderer requires table A+B and no table C"},
        {"check", wrong_check, KYR_ERR_HRTF_FORMAT, "invalid or non-active Rosella rp coefficient sequence"},
        {"extra lane", longer, KYR_ERR_HRTF_FORMAT, "invalid or non-active Rosella rp coefficient sequence"},
        {"empty", {}, KYR_ERR_HRTF_FORMAT, "Rosella rp must contain whole int32 lanes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RosellaModel m;
        const Status s = unpack_rp(c.lanes, &m);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.stage, "render");
        EXPECT_EQ(s.message, c.message);
    }
}

TEST(RosellaSequence, GridUnpackingInterleavesFourRuns) {
    struct Case {
        int groups, rows, width;
    };
    // groups × 64 lanes go in and rows × 64 floats come out, with each lane divided by 32768. The
    // output starts as three 7.0 values to show it is resized and fully overwritten. Positions
    // past the inputs are zero, for example (20 − 16) × 64 = 256 values at width 16.
    for (const Case c : {Case{16, 20, 16}, Case{8, 10, 8}, Case{4, 5, 4}}) {
        SCOPED_TRACE(c.width);
        std::vector<int32_t> lanes(static_cast<size_t>(c.groups) * 64);
        for (size_t i = 0; i < lanes.size(); ++i) lanes[i] = static_cast<int32_t>(i + 1);
        std::vector<float> out(3, 7.0f);
        unpack_table_a_grid(lanes.data(), c.groups, c.rows, c.width, &out);
        ASSERT_EQ(out.size(), static_cast<size_t>(c.rows) * 64);
        // Block k of 4 d inputs holds four runs of d; output element j of
        // the block's run r sits at (k d + j) * 4 + r.
        const size_t d = static_cast<size_t>(c.width);
        for (size_t k = 0; k < lanes.size() / (4 * d); ++k) {
            for (size_t r = 0; r < 4; ++r) {
                for (size_t j = 0; j < d; ++j) {
                    const int32_t lane = lanes[k * 4 * d + r * d + j];
                    ASSERT_EQ(out[(k * d + j) * 4 + r], static_cast<float>(lane) / 32768.0f);
                }
            }
        }
        for (size_t i = lanes.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f);
    }
    // The first values of the narrowest grid, by hand: inputs 0, 4, 8, 12
    // then 1, 5, 9, 13 (lane value = input index + 1).
    std::vector<int32_t> lanes(256);
    // Multiplying by 32768 cancels the scaling, so each output equals its input index plus one.
    for (size_t i = 0; i < lanes.size(); ++i) lanes[i] = static_cast<int32_t>(i + 1) * 32768;
    std::vector<float> out;
    unpack_table_a_grid(lanes.data(), 4, 5, 4, &out);
    const float first[] = {1, 5, 9, 13, 2, 6, 10, 14};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], first[i]);
}

TEST(RosellaSequence, FieldUnpackingAndExponents) {
    std::vector<int32_t> lanes(77 * 72);
    // The lanes form 77 bands of 72 values, kept within ±30000 + 1 so the scaled values are exact
    // in float.
    for (size_t i = 0; i < lanes.size(); ++i) lanes[i] = static_cast<int32_t>(i % 30000) + 1;
    std::vector<float> out;
    unpack_field(lanes.data(), 3, &out);
    ASSERT_EQ(out.size(), 5760u);
    for (size_t band = 0; band < 80; ++band) {
        for (size_t t = 0; t < 72; ++t) {
            // Bands are padded to 80 and stored four at a time. Band b, time t lands at 288·(b/4)
            // + 4t + b%4, so band 5, t = 0 sits at 289. Exponent 3 scales each value by 2^3 = 8.
            const float v = out[288 * (band / 4) + 4 * t + band % 4];
            if (band >= 77) {
                ASSERT_EQ(v, 0.0f);
            } else {
                ASSERT_EQ(v, static_cast<float>(lanes[band * 72 + t]) / 32768.0f * 8.0f);
            }
        }
    }
    // Exponents have no bound: beyond the float range the values overflow
    // (a zero lane gives not-a-number), far below it they vanish.
    unpack_field(lanes.data(), 200, &out);
    EXPECT_TRUE(std::isinf(out[0]));
    unpack_field(lanes.data(), -400, &out);
    EXPECT_EQ(out[0], 0.0f);
    std::vector<int32_t> zeros(77 * 72, 0);
    unpack_field(zeros.data(), INT32_MAX, &out);
    // 2^INT32_MAX overflows to infinity, and a zero lane times infinity gives NaN. The padded tail
    // is not multiplied, so it stays zero.
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[5759], 0.0f);  // padding is not scaled
}

}  // namespace
}  // namespace kyr::hrtf
