// Exported inspection functions: arguments, records, results and the last
// error detail each leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kyr_core.h"
#include "tools/emdf_writer.h"
#include "tools/joc_writer.h"
#include "tools/syncframe.h"

namespace {

using kyr::test::EmdfContainerSpec;
using kyr::test::JocPayloadSpec;

// Copies the calling thread's last error detail into a string so tests can compare it with
// expected text directly.
std::string detail() {
    return kyr_last_error_detail();
}

// Leaves a known failure as the calling thread's detail.
void set_detail_marker() {
    size_t n = 0;
    const uint8_t zero[8] = {};
    // Eight zero bytes hold no syncframe at byte 0. The resulting detail serves as a marker that
    // later checks use to see whether a call left the detail alone.
    ASSERT_EQ(kyr_eac3_frame_bytes(zero, 8, 0, &n), KYR_ERR_EAC3_SYNCFRAME);
    ASSERT_EQ(detail(), "eac3_transport: invalid or truncated E-AC-3 syncframe at byte 0");
}

// Three objects with object 1 absent, so the decoded object mask is 5 (bits 0 and 2). A dmx value
// outside 0..4 makes the payload fail to decode as an unsupported variant.
std::vector<uint8_t> joc_payload(unsigned dmx = 0) {
    JocPayloadSpec s;
    s.dmx = dmx;
    s.objects.resize(3);
    s.objects[1].present = false;
    s.objects[2].generic = {{{1}, {95}}};
    return kyr::test::joc_payload_bytes(s);
}

// A syncframe with an unaligned container: OAMD payload with a sample offset,
// then the JOC payload.
std::vector<uint8_t> frame_with_joc(const std::vector<uint8_t>& joc, size_t at = 8 * 12 + 5) {
    kyr::test::Eac3HeaderSpec h;
    h.frame_bytes = 768;
    std::vector<uint8_t> frame = kyr::test::make_eac3_frame(h);
    EmdfContainerSpec c;
    // A three-byte OAMD payload whose bytes and 96-sample offset are checked back through the info
    // record and kyr_extract_payload.
    c.payloads.push_back(kyr::test::payload(11, {0xA1, 0xB2, 0xC3}).with_sample_offset(96));
    c.payloads.push_back(kyr::test::payload(14, joc));
    kyr::test::place_emdf_container(frame, at, c);
    return frame;
}

TEST(InspectApi, FrameBytesDetail) {
    kyr::test::Eac3HeaderSpec h;
    h.frame_bytes = 768;
    std::vector<uint8_t> frame = kyr::test::make_eac3_frame(h);
    // Padding to 2000 bytes puts zeros at byte 1000, so asking there finds no syncframe.
    frame.resize(2000, 0);
    size_t n = 0;
    EXPECT_EQ(kyr_eac3_frame_bytes(frame.data(), frame.size(), 1000, &n), KYR_ERR_EAC3_SYNCFRAME);
    EXPECT_EQ(detail(), "eac3_transport: invalid or truncated E-AC-3 syncframe at byte 1000");
    // Only 700 of the declared 768 bytes are available. This truncation is reported against the
    // frame's start at byte 0.
    EXPECT_EQ(kyr_eac3_frame_bytes(frame.data(), 700, 0, &n), KYR_ERR_BITSTREAM_TRUNCATED);
    EXPECT_EQ(detail(), "eac3_transport: invalid or truncated E-AC-3 syncframe at byte 0");
    // Seeds n to show that failures leave the size output untouched.
    n = 7;
    // Offset 768 equals the buffer length, so nothing is left to read.
    EXPECT_EQ(kyr_eac3_frame_bytes(frame.data(), 768, 768, &n), KYR_ERR_EAC3_SYNCFRAME);
    EXPECT_EQ(kyr_eac3_frame_bytes(frame.data(), 768, 5000, &n), KYR_ERR_EAC3_SYNCFRAME);
    EXPECT_EQ(detail(), "eac3_transport: invalid or truncated E-AC-3 syncframe at byte 5000");
    EXPECT_EQ(n, 7u);
    kyr_eac3_frame_bytes(frame.data(), 700, 0, &n);  // back to the byte-0 detail
    // Success does not clear the previous detail, unlike a successful kyr_parse_id14.
    EXPECT_EQ(kyr_eac3_frame_bytes(frame.data(), 768, 0, &n), KYR_OK);
    EXPECT_EQ(n, 768u);
    EXPECT_EQ(detail(), "eac3_transport: invalid or truncated E-AC-3 syncframe at byte 0");  // unchanged
    EXPECT_EQ(kyr_eac3_frame_bytes(nullptr, 768, 0, &n), KYR_ERR_INVALID_ARGUMENT);
    // Argument failures use the stage word "core" and name the function.
    EXPECT_EQ(detail(), "core: kyr_eac3_frame_bytes requires data and out_frame_bytes");
}

TEST(InspectApi, ParseId14) {
    auto params = std::make_unique<kyr_frame_params>();
    const std::vector<uint8_t> joc = joc_payload();
    // A null payload, a zero length and a null output are all argument failures.
    EXPECT_EQ(kyr_parse_id14(nullptr, 4, params.get()), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(detail(), "core: kyr_parse_id14 requires a non-empty payload and an output struct");
    EXPECT_EQ(kyr_parse_id14(joc.data(), 0, params.get()), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kyr_parse_id14(joc.data(), joc.size(), nullptr), KYR_ERR_INVALID_ARGUMENT);
    // One byte is too short for the JOC data, so decoding reads past the end.
    EXPECT_EQ(kyr_parse_id14(joc.data(), 1, params.get()), KYR_ERR_BITSTREAM_TRUNCATED);
    EXPECT_EQ(detail(), "joc: JOC bitstream truncated: bit read past end of buffer");
    // Filling the struct with 0xFF shows which fields a successful parse writes.
    std::memset(params.get(), 0xFF, sizeof(*params));
    EXPECT_EQ(kyr_parse_id14(joc.data(), joc.size(), params.get()), KYR_OK);
    // A successful kyr_parse_id14 clears the thread's detail to the empty string.
    EXPECT_EQ(detail(), "");
    EXPECT_EQ(params->struct_size, 38936u);
    EXPECT_EQ(params->version, 2u);
    EXPECT_EQ(params->num_objects, 3);
    // Object 1 is absent, so the mask has bits 0 and 2 set: 1 + 4 = 5.
    EXPECT_EQ(params->object_mask, 5u);
    EXPECT_EQ(params->objects[2].matrix[0][0][0], 0.2001953125);
    // The two checked entries of object 2 are equal in size and opposite in sign.
    EXPECT_EQ(params->objects[2].matrix[0][1][0], -0.2001953125);
}

TEST(InspectApi, ParseEac3FrameFillsTheContainerRecord) {
    const std::vector<uint8_t> frame = frame_with_joc(joc_payload());
    auto params = std::make_unique<kyr_frame_params>();
    kyr_emdf_info info;
    // Filling with 0xEE exposes any field that a successful call leaves unwritten.
    std::memset(&info, 0xEE, sizeof(info));
    set_detail_marker();
    ASSERT_EQ(kyr_parse_eac3_frame(frame.data(), frame.size(), params.get(), &info), KYR_OK);
    // A successful kyr_parse_eac3_frame keeps the earlier detail instead of clearing it.
    EXPECT_EQ(detail(), "eac3_transport: invalid or truncated E-AC-3 syncframe at byte 0");  // unchanged
    EXPECT_EQ(info.struct_size, 280u);
    EXPECT_EQ(info.version, 2u);
    // The container was placed at 12 bytes plus 5 bits, which is bit 101.
    EXPECT_EQ(info.container_bit_offset, 8u * 12 + 5);
    EXPECT_EQ(info.payload_count, 2u);
    EXPECT_EQ(info.reserved, 0u);
    EXPECT_EQ(info.payloads[0].id, 11);
    EXPECT_EQ(info.payloads[0].sample_offset, 96u);
    EXPECT_EQ(info.payloads[0].size, 3u);
    EXPECT_EQ(info.payloads[0].reserved[0] | info.payloads[0].reserved[1] | info.payloads[0].reserved[2], 0);
    EXPECT_EQ(info.payloads[1].id, 14);
    EXPECT_EQ(info.payloads[1].size, joc_payload().size());
    // Only two payloads were written, so slots 2 through 15 must be all zero bytes.
    for (unsigned i = 2; i < 16; ++i) {
        const kyr_payload_ref zero{};
        EXPECT_EQ(std::memcmp(&info.payloads[i], &zero, sizeof(zero)), 0) << i;
    }
    // The container's own length: syncword, length field and body.
    EmdfContainerSpec c;
    // The same spec, rebuilt through the writer, gives the expected serialized length.
    c.payloads.push_back(kyr::test::payload(11, {0xA1, 0xB2, 0xC3}).with_sample_offset(96));
    c.payloads.push_back(kyr::test::payload(14, joc_payload()));
    EXPECT_EQ(info.container_bytes, kyr::test::emdf_container_bytes(c).size());

    // The payload references copy the payloads out again.
    std::vector<uint8_t> out(64, 0);
    size_t n = 0;
    // The record holds positions within the frame, so the same frame buffer must be passed again.
    ASSERT_EQ(kyr_extract_payload(frame.data(), frame.size(), &info.payloads[1], out.data(), out.size(), &n), KYR_OK);
    out.resize(n);
    EXPECT_EQ(out, joc_payload());
    // A null output with zero capacity answers only the payload size.
    ASSERT_EQ(kyr_extract_payload(frame.data(), frame.size(), &info.payloads[0], nullptr, 0, &n), KYR_OK);
    EXPECT_EQ(n, 3u);

    // Without a record it decodes all the same.
    EXPECT_EQ(kyr_parse_eac3_frame(frame.data(), frame.size(), params.get(), nullptr), KYR_OK);
    EXPECT_EQ(params->object_mask, 5u);
}

TEST(InspectApi, ParseEac3FrameFailures) {
    auto params = std::make_unique<kyr_frame_params>();
    kyr_emdf_info info;
    std::memset(&info, 0xEE, sizeof(info));
    const std::vector<uint8_t> frame = frame_with_joc(joc_payload(6));
    // dmx 6 is outside 0..4, so decoding stops with an unsupported variant.
    EXPECT_EQ(kyr_parse_eac3_frame(frame.data(), frame.size(), params.get(), &info), KYR_ERR_JOC_UNSUPPORTED_VARIANT);
    EXPECT_EQ(detail(), "joc: downmix_config_unsupported: ID14 declares joc_dmx_config_idx=6 (legal values are 0..4)");
    // On failure the info record is left untouched, while the parameter struct still receives a
    // frame status of 2.
    EXPECT_EQ(info.struct_size, 0xEEEEEEEEu);  // untouched
    EXPECT_EQ(params->frame_status, 2);
    // A zero length is an argument failure even with a valid pointer.
    EXPECT_EQ(kyr_parse_eac3_frame(frame.data(), 0, params.get(), &info), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(detail(), "core: kyr_parse_eac3_frame requires a frame and an output struct");
    EXPECT_EQ(kyr_parse_eac3_frame(nullptr, 10, params.get(), &info), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kyr_parse_eac3_frame(frame.data(), frame.size(), nullptr, &info), KYR_ERR_INVALID_ARGUMENT);
    std::vector<uint8_t> plain(600, 0);
    // 600 zero bytes hold no syncword, so the EMDF stage reports zero markers.
    EXPECT_EQ(kyr_parse_eac3_frame(plain.data(), plain.size(), params.get(), &info), KYR_ERR_EMDF_TRANSPORT);
    EXPECT_EQ(detail(),
              "emdf: no contiguous EMDF container carrying ID11+ID14 in this syncframe (markers=0, parse_failures=0)");
}

TEST(InspectApi, DetailRulesAcrossFunctions) {
    auto params = std::make_unique<kyr_frame_params>();
    const std::vector<uint8_t> joc = joc_payload();
    const std::vector<uint8_t> frame = frame_with_joc(joc);
    std::vector<uint8_t> plain(600, 0);
    // A successful kyr_parse_id14 after a failed kyr_parse_eac3_frame clears.
    ASSERT_NE(kyr_parse_eac3_frame(plain.data(), plain.size(), params.get(), nullptr), KYR_OK);
    ASSERT_EQ(kyr_parse_id14(joc.data(), joc.size(), params.get()), KYR_OK);
    EXPECT_EQ(detail(), "");
    // A successful kyr_parse_eac3_frame after a failed kyr_parse_id14 keeps it.
    ASSERT_NE(kyr_parse_id14(joc.data(), 1, params.get()), KYR_OK);
    const std::string failed = detail();
    ASSERT_EQ(kyr_parse_eac3_frame(frame.data(), frame.size(), params.get(), nullptr), KYR_OK);
    EXPECT_EQ(detail(), failed);
}

TEST(InspectApi, ExtractPayload) {
    const std::vector<uint8_t> frame = frame_with_joc(joc_payload());
    kyr_emdf_info info;
    auto params = std::make_unique<kyr_frame_params>();
    ASSERT_EQ(kyr_parse_eac3_frame(frame.data(), frame.size(), params.get(), &info), KYR_OK);
    const kyr_payload_ref ref = info.payloads[0];
    size_t n = 0;
    std::vector<uint8_t> out(8, 0x55);

    set_detail_marker();
    // A size query succeeds without touching the detail marker.
    EXPECT_EQ(kyr_extract_payload(frame.data(), frame.size(), &ref, nullptr, 0, &n), KYR_OK);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(detail(), "eac3_transport: invalid or truncated E-AC-3 syncframe at byte 0");
    n = 0;
    // Two bytes of capacity are too few for three. The call fails, reports the needed size in n
    // and writes nothing.
    EXPECT_EQ(kyr_extract_payload(frame.data(), frame.size(), &ref, out.data(), 2, &n), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(detail(), "core: kyr_extract_payload output buffer too small");
    EXPECT_EQ(out[0], 0x55);
    set_detail_marker();
    // Exactly three bytes fit, and out[3] keeps its fill.
    ASSERT_EQ(kyr_extract_payload(frame.data(), frame.size(), &ref, out.data(), 3, &n), KYR_OK);
    EXPECT_EQ(detail(), "eac3_transport: invalid or truncated E-AC-3 syncframe at byte 0");
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(out[0], 0xA1);
    EXPECT_EQ(out[1], 0xB2);
    EXPECT_EQ(out[2], 0xC3);
    EXPECT_EQ(out[3], 0x55);

    // References past the frame are refused with 16 before any size is
    // answered, a size query too: out and *out_size untouched.  The last
    // claims 4 GiB with a capacity that "fits", the one before 100,000,000
    // bytes a million bits into a 9-byte frame.
    kyr_payload_ref far = ref;
    // 20 bits before the frame's end leaves less than the 24 bits that three bytes need.
    far.bit_offset = static_cast<uint32_t>(frame.size() * 8 - 20);
    kyr_payload_ref beyond = ref;
    beyond.bit_offset = 1000000;
    // A frame length of 9 is 72 bits, far below bit 1,000,000.
    beyond.size = 100000000;
    kyr_payload_ref huge = ref;
    huge.size = std::numeric_limits<uint32_t>::max();
    const struct {
        kyr_payload_ref ref;
        size_t frame_len;
    } refused[] = {{far, frame.size()}, {beyond, 9}, {huge, frame.size()}};
    for (const auto& r : refused) {
        for (const bool query : {true, false}) {
            SCOPED_TRACE(testing::Message() << r.ref.bit_offset << " " << r.ref.size << (query ? " query" : ""));
            std::fill(out.begin(), out.end(), 0x55);
            // Sentinel for the size output, which must stay untouched.
            n = 77;
            set_detail_marker();
            // Each reference is tried both as a size query and as a copy with the largest
            // capacity, so capacity never decides the refusal.
            EXPECT_EQ(kyr_extract_payload(frame.data(), r.frame_len, &r.ref, query ? nullptr : out.data(),
                                          query ? 0 : std::numeric_limits<size_t>::max(), &n),
                      KYR_ERR_BITSTREAM_TRUNCATED);
            EXPECT_EQ(n, 77u);
            EXPECT_EQ(out[0], 0x55);
            EXPECT_EQ(detail(), "emdf: payload bytes extend past the syncframe");
        }
    }

    // The frame, the payload reference and the size pointer are each required.
    EXPECT_EQ(kyr_extract_payload(nullptr, 10, &ref, out.data(), 8, &n), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(detail(), "core: kyr_extract_payload requires frame, payload and out_size");
    EXPECT_EQ(kyr_extract_payload(frame.data(), frame.size(), nullptr, out.data(), 8, &n), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kyr_extract_payload(frame.data(), frame.size(), &ref, out.data(), 8, nullptr), KYR_ERR_INVALID_ARGUMENT);
}

TEST(InspectApi, CheckId14Padding) {
    const std::vector<uint8_t> joc = joc_payload();
    uint32_t trailing = 1234;
    EXPECT_EQ(kyr_check_id14_padding(nullptr, 4, &trailing), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(detail(), "core: kyr_check_id14_padding requires a payload");
    // A zero length is refused and leaves the trailing count unchanged.
    EXPECT_EQ(kyr_check_id14_padding(joc.data(), 0, &trailing), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(trailing, 1234u);
    ASSERT_EQ(kyr_check_id14_padding(joc.data(), joc.size(), &trailing), KYR_OK);
    EXPECT_EQ(detail(), "");
    // A well-formed payload leaves fewer than 8 spare bits, only a partial final byte.
    EXPECT_LT(trailing, 8u);
    std::vector<uint8_t> padded = joc;
    // One extra zero byte adds exactly 8 trailing bits, crossing the 7-bit limit. A null trailing
    // pointer is accepted here.
    padded.push_back(0);
    EXPECT_EQ(kyr_check_id14_padding(padded.data(), padded.size(), nullptr), KYR_ERR_BITSTREAM_PADDING);
    EXPECT_EQ(detail(), "joc: more than 7 bits left after joc_data (" + std::to_string(trailing + 8) + ")");
    // Longer than any EMDF container can carry: refused, not counted.
    std::vector<uint8_t> huge(70000, 0);
    trailing = 1234;
    EXPECT_EQ(kyr_check_id14_padding(huge.data(), huge.size(), &trailing), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(trailing, 1234u);
    EXPECT_EQ(detail(), "core: kyr_check_id14_padding payload is longer than any EMDF container can carry");
}

// A payload length no EMDF container can carry is an unusable length
// argument: the argument-failure path, stage word "core", record untouched.
TEST(InspectApi, OversizePayloadLengthsAreArgumentFailures) {
    // 65536 is one more than 65535, the longest payload the checks below still decode.
    std::vector<uint8_t> huge(65536, 0);
    auto params = std::make_unique<kyr_frame_params>();
    // The 0x3C fill shows the struct stays untouched when the length is refused.
    std::memset(params.get(), 0x3C, sizeof(*params));
    EXPECT_EQ(kyr_parse_id14(huge.data(), huge.size(), params.get()), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(detail(), "core: kyr_parse_id14 payload is longer than any EMDF container can carry");
    EXPECT_EQ(params->struct_size, 0x3C3C3C3Cu);
    // A length of SIZE_MAX is refused by both functions the same way.
    EXPECT_EQ(kyr_parse_id14(huge.data(), std::numeric_limits<size_t>::max(), params.get()), KYR_ERR_INVALID_ARGUMENT);
    uint32_t trailing = 5;
    EXPECT_EQ(kyr_check_id14_padding(huge.data(), std::numeric_limits<size_t>::max(), &trailing),
              KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(trailing, 5u);
    // The longest payload a container can carry is still decoded: one absent
    // object, then 65535 * 8 - 31 zero bits (frame status 6).
    ASSERT_EQ(kyr_parse_id14(huge.data(), 65535, params.get()), KYR_OK);
    EXPECT_EQ(detail(), "");
    EXPECT_EQ(params->frame_status, 6);
    EXPECT_EQ(params->tail_bit, 31u);
    EXPECT_EQ(params->tail_bits_left, 65535 * 8 - 31);
    EXPECT_EQ(kyr_check_id14_padding(huge.data(), 65535, &trailing), KYR_ERR_BITSTREAM_PADDING);
    // 65535 * 8 = 524280 bits minus the tail_bit of 31 leaves 524249 trailing bits, the count the
    // detail also names.
    EXPECT_EQ(trailing, 65535u * 8 - 31);
    EXPECT_EQ(detail(), "joc: more than 7 bits left after joc_data (524249)");
}

}  // namespace
