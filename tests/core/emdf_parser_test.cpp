// EMDF container parser: syncword scan, container syntax, payload and
// container extraction.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/emdf_parser.h"
#include "tools/bit_writer.h"
#include "tools/emdf_writer.h"

namespace kyr::emdf {
namespace {

using test::BitWriter;
using test::EmdfContainerSpec;
using test::EmdfPayloadSpec;

// out starts with junk so that the test also checks marker_offsets replaces the vector rather than
// appending to it.
std::vector<uint64_t> markers_of(const std::vector<uint8_t>& buf) {
    std::vector<uint64_t> out{7, 7, 7};  // replaced, whatever it held
    marker_offsets(buf.data(), buf.size(), out);
    return out;
}

// Bit-by-bit reference scan.
std::vector<uint64_t> reference_markers(const std::vector<uint8_t>& buf) {
    std::vector<uint64_t> out;
    if (buf.size() < 4) return out;
    auto bit = [&](size_t p) { return (buf[p / 8] >> (7 - p % 8)) & 1u; };
    for (size_t p = 0; p + 16 <= buf.size() * 8; ++p) {
        unsigned v = 0;
        for (size_t i = 0; i < 16; ++i) v = (v << 1) | bit(p + i);
        if (v == 0x5838) out.push_back(p);
    }
    return out;
}

// 0x0B 0x07 0x00 read from bit 3 gives 0101 1000 0011 1000, which is 0x5838. A null buffer empties
// the output.
TEST(EmdfMarkers, SmallBuffersAndAlignment) {
    EXPECT_TRUE(markers_of({0x58, 0x38, 0x00}).empty());
    EXPECT_EQ(markers_of({0x58, 0x38, 0x00, 0x00}), (std::vector<uint64_t>{0}));
    EXPECT_EQ(markers_of({0x0B, 0x07, 0x00, 0x00}), (std::vector<uint64_t>{3}));
    std::vector<uint64_t> out{1, 2};
    marker_offsets(nullptr, 100, out);
    EXPECT_TRUE(out.empty());
}

// Syncwords are placed out of order but come back ascending. The one at bit 112 ends at bit 128,
// the end of the 16-byte buffer.
TEST(EmdfMarkers, AscendingWhateverTheAlignment) {
    std::vector<uint8_t> buf(16, 0);
    test::place_bits(buf, 45, {0x58, 0x38}, 16);
    test::place_bits(buf, 8, {0x58, 0x38}, 16);
    test::place_bits(buf, 112, {0x58, 0x38}, 16);  // ends exactly at the buffer end
    EXPECT_EQ(markers_of(buf), (std::vector<uint64_t>{8, 45, 112}));
}

// The reference also counts chance matches in the random bytes, so both scans must agree on those
// too.
TEST(EmdfMarkers, MatchesBitByBitScanOnRandomBytes) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> buf(4 + rng() % 60);
        for (auto& b : buf) b = static_cast<uint8_t>(rng());
        // Plant a few syncwords at random bit offsets.
        for (int k = 0; k < 3; ++k) test::place_bits(buf, rng() % (buf.size() * 8 - 16), {0x58, 0x38}, 16);
        ASSERT_EQ(markers_of(buf), reference_markers(buf)) << "round " << round;
    }
}

// One payload with id 14, no configuration flags, two bytes, at bit 0: the
// body is version 00, key_id 000, id 01110, six zero flag bits, size
// 00000010 0, the two bytes and the terminator: 46 bits, so 6 body bytes.
TEST(EmdfParse, HandCountedContainer) {
    EmdfContainerSpec desc;
    desc.payloads.push_back(test::payload(14, {0xAB, 0xCD}));
    const std::vector<uint8_t> buf = test::emdf_container_bytes(desc);
    // 10 bytes are the 4-byte syncword and length header plus the 6 body bytes; bytes 2 and 3 hold
    // the length 6, most significant byte first.
    ASSERT_EQ(buf.size(), 10u);
    EXPECT_EQ(buf[2], 0x00);
    EXPECT_EQ(buf[3], 0x06);
    Container c;
    ASSERT_TRUE(parse_at(buf.data(), buf.size(), 0, &c).ok());
    EXPECT_EQ(c.bit_offset, 0u);
    EXPECT_EQ(c.total_bytes, 10u);
    EXPECT_EQ(c.payload_count, 1u);
    EXPECT_EQ(c.payloads[0].id, 14);
    // 57 is 32 header bits plus 2 version, 3 key_id, 5 id, 6 flags and the 9-bit size field.
    EXPECT_EQ(c.payloads[0].bit_offset, 57u);
    EXPECT_EQ(c.payloads[0].size, 2u);
    EXPECT_FALSE(c.payloads[0].group_id_present);
    // Unused payload slots stay zeroed.
    for (unsigned i = 1; i < kMaxPayloads; ++i) {
        EXPECT_EQ(c.payloads[i].id, 0);
        EXPECT_EQ(c.payloads[i].size, 0u);
        EXPECT_EQ(c.payloads[i].bit_offset, 0u);
    }
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(extract_payload_bytes(buf.data(), buf.size(), c.payloads[0], &bytes).ok());
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xAB, 0xCD}));
}

// The container starts at bit 141, off any byte boundary, and its payloads mix sample offsets,
// durations, groups, codec data, alignment and discard flags.
TEST(EmdfParse, PayloadConfigurationFieldsAtUnalignedOffset) {
    EmdfContainerSpec desc;
    desc.payloads.push_back(
        test::payload(11, {1, 2, 3}).with_sample_offset(1234).with_duration(3000).with_group(5).with_codec_data(0x5A));
    desc.payloads.push_back(test::payload(14, {9, 8, 7, 6}).with_group(300).aligned());
    desc.payloads.push_back(test::payload(40, {}).with_sample_offset(5).discarding());
    desc.payloads.push_back(test::payload(2, {0xFF}).discarding());
    std::vector<uint8_t> frame(200, 0);
    const size_t at = 8 * 17 + 5;
    test::place_emdf_container(frame, at, desc);
    Container c;
    Status st = parse_at(frame.data(), frame.size(), at, &c);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(c.bit_offset, at);
    ASSERT_EQ(c.payload_count, 4u);
    EXPECT_EQ(c.payloads[0].id, 11);
    EXPECT_EQ(c.payloads[0].sample_offset, 1234u);
    EXPECT_TRUE(c.payloads[0].group_id_present);
    EXPECT_EQ(c.payloads[0].group_id, 5);
    EXPECT_EQ(c.payloads[1].id, 14);
    EXPECT_EQ(c.payloads[1].sample_offset, 0u);
    // Only the low 8 bits of group 300 are kept: 44.
    EXPECT_EQ(c.payloads[1].group_id, 300 & 0xff);
    EXPECT_EQ(c.payloads[2].id, 40);
    EXPECT_EQ(c.payloads[2].sample_offset, 5u);
    EXPECT_EQ(c.payloads[2].size, 0u);
    EXPECT_EQ(c.payloads[3].id, 2);
    const std::vector<std::vector<uint8_t>> expected{{1, 2, 3}, {9, 8, 7, 6}, {}, {0xFF}};
    for (unsigned i = 0; i < 4; ++i) {
        // out starts non-empty, so each extraction must replace its contents.
        std::vector<uint8_t> bytes{42};
        ASSERT_TRUE(extract_payload_bytes(frame.data(), frame.size(), c.payloads[i], &bytes).ok());
        EXPECT_EQ(bytes, expected[i]) << "payload " << i;
    }
    std::vector<uint8_t> whole;
    // The container is copied out realigned to bit 0, and must equal what the writer produced for
    // the same spec.
    extract_container_bytes(frame.data(), frame.size(), c, whole);
    EXPECT_EQ(whole, test::emdf_container_bytes(desc));
}

TEST(EmdfParse, ZeroSizePayloadOffsetIsRightAfterItsSizeField) {
    EmdfContainerSpec desc;
    desc.payloads.push_back(test::payload(14, {}));
    const std::vector<uint8_t> buf = test::emdf_container_bytes(desc);
    Container c;
    ASSERT_TRUE(parse_at(buf.data(), buf.size(), 0, &c).ok());
    // Even with size 0 the offset is 32 + 25 = 57, the same as for a sized payload.
    EXPECT_EQ(c.payloads[0].bit_offset, 32u + 25u);
    EXPECT_EQ(c.payloads[0].size, 0u);
    std::vector<uint8_t> bytes{1, 2};
    ASSERT_TRUE(extract_payload_bytes(buf.data(), buf.size(), c.payloads[0], &bytes).ok());
    EXPECT_TRUE(bytes.empty());
}

TEST(EmdfParse, ContainerLengthsZeroOneTwo) {
    Container c;
    // Length 0: the version field does not fit.
    const std::vector<uint8_t> len0{0x58, 0x38, 0x00, 0x00, 0xFF};
    Status st = parse_at(len0.data(), len0.size(), 0, &c);
    EXPECT_EQ(st.code, KYR_ERR_BITSTREAM_TRUNCATED);
    EXPECT_EQ(st.stage, "emdf");
    EXPECT_EQ(st.message, "EMDF bitstream truncated: bit read past end of buffer");
    // Length 1: 5 header bits leave 3.
    const std::vector<uint8_t> len1{0x58, 0x38, 0x00, 0x01, 0x00};
    // The 3 leftover bits cannot hold a 5-bit payload id, and this is reported as a missing
    // terminator, not as truncation.
    st = parse_at(len1.data(), len1.size(), 0, &c);
    EXPECT_EQ(st.code, KYR_ERR_EMDF_SYNTAX);
    EXPECT_EQ(st.message, "EMDF container has no payload id 0 terminator");
    // Length 2, terminator right after the header, anything after it.
    const std::vector<uint8_t> len2{0x58, 0x38, 0x00, 0x02, 0x00, 0x3F};
    st = parse_at(len2.data(), len2.size(), 0, &c);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(c.payload_count, 0u);
    // total_bytes is 4 header bytes plus the length 2; the 0x3F after the terminator is ignored.
    EXPECT_EQ(c.total_bytes, 6u);
}

// One rejected input: the buffer, the syncword bit offset to parse at, and the exact code and
// message expected.
struct FailureCase {
    const char* name;
    std::vector<uint8_t> buf;
    uint64_t bit_offset;
    kyr_error code;
    std::string message;
};

std::vector<uint8_t> spec_bytes(const EmdfContainerSpec& s) {
    return test::emdf_container_bytes(s);
}

std::vector<FailureCase> failure_cases() {
    std::vector<FailureCase> cases;
    // A syncword at bit 17 would end at bit 33, past the 32 bits of a 4-byte buffer.
    cases.push_back({"syncword beyond buffer",
                     {0x58, 0x38, 0, 0},
                     17,
                     KYR_ERR_EMDF_SYNTAX,
                     "EMDF syncword position beyond buffer"});
    // Adding 16 bits to this offset would pass the top of the 64-bit range, and it must still be
    // reported as beyond the buffer.
    cases.push_back({"syncword beyond buffer, huge offset",
                     {0x58, 0x38, 0, 0},
                     std::numeric_limits<uint64_t>::max() - 3,
                     KYR_ERR_EMDF_SYNTAX,
                     "EMDF syncword position beyond buffer"});
    // Bit 5 is inside the buffer, but the 16 bits there are not 0x5838.
    cases.push_back(
        {"syncword mismatch", {0x58, 0x38, 0, 0, 0}, 5, KYR_ERR_EMDF_SYNTAX, "EMDF syncword mismatch at bit 5"});
    cases.push_back({"length field cut",
                     {0x58, 0x38, 0x00},
                     0,
                     KYR_ERR_BITSTREAM_TRUNCATED,
                     "EMDF bitstream truncated: bit read past end of buffer"});
    // The syncword sits at bit 8, and its length of 16 asks for more body bytes than the 3 that
    // follow the header.
    cases.push_back({"length exceeds buffer",
                     {0x00, 0x58, 0x38, 0x00, 0x10, 0, 0, 0},
                     8,
                     KYR_ERR_EMDF_SYNTAX,
                     "EMDF container length 16 exceeds buffer at bit 8"});
    {
        EmdfContainerSpec s;
        s.version = 3;
        cases.push_back({"version 3", spec_bytes(s), 0, KYR_ERR_EMDF_SYNTAX, "unsupported EMDF version/key_id 3/0"});
        s.version = 5;
        cases.push_back({"version 5", spec_bytes(s), 0, KYR_ERR_EMDF_SYNTAX, "unsupported EMDF version/key_id 5/0"});
        s.version = 1;
        cases.push_back({"version 1", spec_bytes(s), 0, KYR_ERR_EMDF_SYNTAX, "unsupported EMDF version/key_id 1/0"});
        s.version = 0;
        s.key_id = 7;
        cases.push_back({"key_id 7", spec_bytes(s), 0, KYR_ERR_EMDF_SYNTAX, "unsupported EMDF version/key_id 0/7"});
        s.key_id = 9;
        cases.push_back({"key_id 9", spec_bytes(s), 0, KYR_ERR_EMDF_SYNTAX, "unsupported EMDF version/key_id 0/9"});
    }
    {
        // version 3 followed by eight 2-bit groups whose flags are all 1.
        BitWriter w;
        w.put(0x5838, 16).put(4, 16).put(3, 2);
        // Eight extension groups, each with its continue bit set, are more than the parser reads.
        for (int i = 0; i < 8; ++i) w.put(0, 2).put_bit(true);
        w.align();
        cases.push_back(
            {"variable_bits groups", w.bytes(), 0, KYR_ERR_EMDF_SYNTAX, "variable_bits extension groups exceeded"});
    }
    {
        EmdfContainerSpec s;
        // Ids 1 to 17 are all distinct, so only the count fails. When the 17th repeats id 3, the
        // duplicate is what gets reported.
        for (uint32_t id = 1; id <= 17; ++id) s.payloads.push_back(test::payload(id, {}));
        cases.push_back({"17 payloads", spec_bytes(s), 0, KYR_ERR_EMDF_SYNTAX, "EMDF payload count exceeds 16"});
        s.payloads.back().id = 3;
        cases.push_back({"17th repeats", spec_bytes(s), 0, KYR_ERR_EMDF_SYNTAX, "duplicate EMDF payload id 3"});
    }
    {
        EmdfContainerSpec s;
        s.payloads.push_back(test::payload(11, {1}));
        // 267 & 0xff is 11, so it collides with the first payload, and the message names the full
        // id 267.
        s.payloads.push_back(test::payload(267, {2}));
        cases.push_back(
            {"extended id repeats low bits", spec_bytes(s), 0, KYR_ERR_EMDF_SYNTAX, "duplicate EMDF payload id 267"});
    }
    {
        // Payload bytes end exactly at the container end: no room for the
        // terminator.  discard_unknown = 1 makes the header 24 bits.
        EmdfContainerSpec s;
        s.payloads.push_back(test::payload(14, {1, 2}).discarding());
        s.terminator = false;
        cases.push_back({"no terminator after payload", spec_bytes(s), 0, KYR_ERR_EMDF_SYNTAX,
                         "EMDF container has no payload id 0 terminator"});
    }
    {
        EmdfContainerSpec s;
        // The size field declares 10 bytes but only 2 follow. The 20 padding bytes keep the buffer
        // long enough, so the check that fails is against the container body.
        s.payloads.push_back(test::payload(14, {1, 2}).declaring(10));
        std::vector<uint8_t> b = spec_bytes(s);
        b.resize(b.size() + 20, 0);
        cases.push_back({"payload past body", b, 0, KYR_ERR_EMDF_SYNTAX,
                         "EMDF payload id 14 extends past container body (size 10 at bit 57)"});
    }
    {
        // Length 2: header, id and six flag bits fill the body; the size
        // field runs past the container end.
        BitWriter w;
        w.put(0x5838, 16).put(2, 16).put(0, 5).put(14, 5).put(0, 6);
        std::vector<uint8_t> b = w.bytes();
        // The 0xFF bytes lie past the container's end and are never read: reads are bounded by the
        // container length, so this is truncation.
        b.resize(b.size() + 8, 0xFF);
        cases.push_back({"configuration past end", b, 0, KYR_ERR_BITSTREAM_TRUNCATED,
                         "EMDF bitstream truncated: bit read past end of buffer"});
    }
    return cases;
}

// Every failure leaves the Container exactly as it was: bit_offset 99 and payload_count 3 survive.
TEST(EmdfParse, FailuresCarryTheirCodeAndTextAndLeaveOutputAlone) {
    for (const FailureCase& fc : failure_cases()) {
        SCOPED_TRACE(fc.name);
        Container c;
        c.bit_offset = 99;
        c.payload_count = 3;
        Status st = parse_at(fc.buf.data(), fc.buf.size(), fc.bit_offset, &c);
        EXPECT_EQ(st.code, fc.code);
        EXPECT_EQ(st.stage, "emdf");
        EXPECT_EQ(st.message, fc.message);
        EXPECT_EQ(c.bit_offset, 99u);
        EXPECT_EQ(c.payload_count, 3u);
    }
    Container c;
    const uint8_t b[4] = {0x58, 0x38, 0, 0};
    Status st = parse_at(nullptr, 4, 0, &c);
    EXPECT_EQ(st.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(st.message, "null buffer or output");
    st = parse_at(b, 4, 0, nullptr);
    EXPECT_EQ(st.code, KYR_ERR_INVALID_ARGUMENT);
}

// Sixteen payloads, the limit, parse; an extended id is kept as its low 8 bits.
TEST(EmdfParse, SixteenPayloadsAndExtendedIds) {
    EmdfContainerSpec s;
    for (uint32_t id = 1; id <= 15; ++id) s.payloads.push_back(test::payload(id, {static_cast<uint8_t>(id)}));
    s.payloads.push_back(test::payload(300, {0x77}));  // 300 & 0xff = 44
    const std::vector<uint8_t> buf = test::emdf_container_bytes(s);
    Container c;
    Status st = parse_at(buf.data(), buf.size(), 0, &c);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(c.payload_count, 16u);
    EXPECT_EQ(c.payloads[15].id, 44);

    EmdfContainerSpec one;
    one.payloads.push_back(test::payload(267, {5}));
    const std::vector<uint8_t> b2 = test::emdf_container_bytes(one);
    ASSERT_TRUE(parse_at(b2.data(), b2.size(), 0, &c).ok());
    // 267 is stored as 267 - 256 = 11.
    EXPECT_EQ(c.payloads[0].id, 11);
}

TEST(EmdfParse, BitsAfterTheTerminatorAreIgnored) {
    EmdfContainerSpec s;
    s.payloads.push_back(test::payload(11, {1}));
    s.payloads.push_back(test::payload(14, {2}));
    Container a, b;
    const std::vector<uint8_t> plain = test::emdf_container_bytes(s);
    // Nineteen set bits after the terminator add 2 bytes to the container but change no parsed
    // field.
    s.after_terminator = std::vector<bool>(19, true);
    const std::vector<uint8_t> noisy = test::emdf_container_bytes(s);
    ASSERT_TRUE(parse_at(plain.data(), plain.size(), 0, &a).ok());
    ASSERT_TRUE(parse_at(noisy.data(), noisy.size(), 0, &b).ok());
    EXPECT_EQ(a.payload_count, b.payload_count);
    EXPECT_EQ(a.payloads[1].bit_offset, b.payloads[1].bit_offset);
    EXPECT_EQ(b.total_bytes, a.total_bytes + 2);
}

TEST(EmdfExtract, UnalignedBytesAndBounds) {
    // 0xAB 0xCD 0xEF starting at bit 3 of a 4-byte buffer.
    std::vector<uint8_t> buf(4, 0);
    // 3 bytes from bit 3 end at bit 27, inside the 32 bits of the buffer.
    test::place_bits(buf, 3, {0xAB, 0xCD, 0xEF}, 24);
    Payload p;
    p.bit_offset = 3;
    p.size = 3;
    std::vector<uint8_t> out;
    ASSERT_TRUE(extract_payload_bytes(buf.data(), buf.size(), p, &out).ok());
    EXPECT_EQ(out, (std::vector<uint8_t>{0xAB, 0xCD, 0xEF}));
    // Exactly at the end is fine; one bit further is not.
    p.bit_offset = 8;
    ASSERT_TRUE(extract_payload_bytes(buf.data(), buf.size(), p, &out).ok());
    p.bit_offset = 9;
    Status st = extract_payload_bytes(buf.data(), buf.size(), p, &out);
    EXPECT_EQ(st.code, KYR_ERR_BITSTREAM_TRUNCATED);
    EXPECT_EQ(st.stage, "emdf");
    EXPECT_EQ(st.message, "payload bytes extend past the syncframe");
    // Size 0 succeeds wherever it points.
    p.bit_offset = 1u << 30;
    p.size = 0;
    EXPECT_TRUE(extract_payload_bytes(buf.data(), buf.size(), p, &out).ok());
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(extract_payload_bytes(nullptr, 4, p, &out).code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(extract_payload_bytes(buf.data(), 4, p, nullptr).message, "null buffer or output");
}

// A descriptor claiming far more bytes than the frame holds is refused
// before anything is allocated, and offsets near the top of the 64-bit
// range cannot wrap around into the buffer.
TEST(EmdfExtract, HugeDescriptorsAreRefusedWithoutAllocating) {
    std::vector<uint8_t> buf(64, 0x11);
    // Cases: sizes far beyond the 64-byte buffer; offset 2^64 - 8 plus 16 bits, which would wrap
    // to bit 8; and sizes of 2^61 bytes or more, whose bit counts (2^61 + 1) * 8 would wrap to 8.
    // Each is refused and leaves out empty.
    const std::vector<std::pair<uint64_t, uint64_t>> cases{
        {0, uint64_t{1} << 40},
        {0, std::numeric_limits<uint64_t>::max()},
        {std::numeric_limits<uint64_t>::max() - 7, 2},
        {std::numeric_limits<uint64_t>::max() - 8 * 10 + 1, uint64_t{1} << 61},
        {8, (uint64_t{1} << 61) + 1},
    };
    for (const auto& [offset, size] : cases) {
        Payload p;
        p.bit_offset = offset;
        p.size = size;
        std::vector<uint8_t> out{1, 2, 3};
        Status st = extract_payload_bytes(buf.data(), buf.size(), p, &out);
        EXPECT_EQ(st.code, KYR_ERR_BITSTREAM_TRUNCATED) << offset << " " << size;
        EXPECT_TRUE(out.empty());
    }
    Container c;
    c.bit_offset = 0;
    // extract_container_bytes reports no status: a container of 2^40 bytes leaves out empty.
    c.total_bytes = uint64_t{1} << 40;
    std::vector<uint8_t> out{1};
    extract_container_bytes(buf.data(), buf.size(), c, out);
    EXPECT_TRUE(out.empty());
    c.total_bytes = 100;  // a plausible container that does not fit: zeros
    extract_container_bytes(buf.data(), buf.size(), c, out);
    EXPECT_EQ(out, std::vector<uint8_t>(100, 0));
}

}  // namespace
}  // namespace kyr::emdf
