// JOC frame entry points: the container scorer, whole-syncframe decoding and
// the padding check after joc_data.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/joc_frame.h"
#include "tools/bit_writer.h"
#include "tools/emdf_writer.h"
#include "tools/joc_writer.h"
#include "tools/syncframe.h"

namespace kyr::joc {
namespace {

using test::EmdfContainerSpec;
using test::JocObjectSpec;
using test::JocPayloadSpec;

// Dmx 0 gives five core channels. Object 0 carries one coarse band with symbols 1 to 5 on channels
// 0 to 4, so channel c decodes to c+1 steps. Object 1 uses the writer's default data.
std::vector<uint8_t> simple_joc(unsigned dmx = 0) {
    JocPayloadSpec s;
    s.dmx = dmx;
    s.objects.resize(2);
    s.objects[0].generic = {{{1}, {2}, {3}, {4}, {5}}};
    return test::joc_payload_bytes(s);
}

// Builds an ID 11 payload (omitted when with_oamd is false) followed by the ID 14 payload. Each
// optional group id is attached only when it is set, which is what the scorer compares.
EmdfContainerSpec container(const std::vector<uint8_t>& joc, std::optional<uint32_t> oamd_group = std::nullopt,
                            std::optional<uint32_t> joc_group = std::nullopt, bool with_oamd = true) {
    EmdfContainerSpec s;
    if (with_oamd) s.payloads.push_back(test::payload(11, {0x00, 0x11, 0x22}).with_group(oamd_group));
    s.payloads.push_back(test::payload(14, joc).with_group(joc_group));
    return s;
}

// Each pair's first member is a bit offset into a 1024-byte E-AC-3 frame;
// DecodesTheChosenContainer reads 8*20+3 back as the container's bit_offset.
std::vector<uint8_t> frame_with(const std::vector<std::pair<size_t, EmdfContainerSpec>>& placed) {
    test::Eac3HeaderSpec h;
    h.frame_bytes = 1024;
    std::vector<uint8_t> frame = test::make_eac3_frame(h);
    for (const auto& [at, desc] : placed) test::place_emdf_container(frame, at, desc);
    return frame;
}

// Places the container at bit 93 and parses it there first, so the score depends only on the
// container's contents and not on the search for it.
int score_of(const EmdfContainerSpec& desc) {
    const std::vector<uint8_t> frame = frame_with({{93, desc}});
    emdf::Container c;
    Status st = emdf::parse_at(frame.data(), frame.size(), 93, &c);
    EXPECT_TRUE(st.ok()) << st.message;
    return score_container_as_joc(frame.data(), frame.size(), c);
}

// The expectations give the rule. A container scores 0 without an ID 11 payload or when the JOC
// payload does not parse (downmix 6, a 5-byte cut, an empty payload). It scores 1 when both
// payloads are present and the JOC payload parses, and 2 when both group ids are set and equal.
TEST(JocScore, ByPayloadsAndGroupIds) {
    const std::vector<uint8_t> joc = simple_joc();
    EXPECT_EQ(score_of(container(joc, std::nullopt, std::nullopt, false)), 0);
    EXPECT_EQ(score_of(container(joc)), 1);
    EXPECT_EQ(score_of(container(joc, 3, 3)), 2);
    EXPECT_EQ(score_of(container(joc, 3, 4)), 1);
    EXPECT_EQ(score_of(container(joc, std::nullopt, 3)), 1);
    EXPECT_EQ(score_of(container(joc, 3, std::nullopt)), 1);
    EXPECT_EQ(score_of(container(simple_joc(6), 3, 3)), 0);
    std::vector<uint8_t> cut = joc;
    cut.resize(5);
    EXPECT_EQ(score_of(container(cut, 3, 3)), 0);
    // An empty ID 14 payload scores 0 even with matching group ids: the parse requirement comes
    // before the group bonus.
    EXPECT_EQ(score_of(container({}, 3, 3)), 0);
    // Status 5 (offset_ts out of range) still counts as parsed.
    JocPayloadSpec s;
    JocObjectSpec o;
    o.slope = true;
    o.offset_ts[0] = 30;
    s.objects.push_back(o);
    EXPECT_EQ(score_of(container(test::joc_payload_bytes(s))), 1);
    EXPECT_EQ(score_of(container(test::joc_payload_bytes(s), 1, 1)), 2);
    // Status 6 counts as parsed too.
    std::vector<uint8_t> padded = joc;
    padded.push_back(0);
    EXPECT_EQ(score_of(container(padded)), 1);
}

// The container is filled in by hand, not parsed. Payload 14 covers bytes 1020 to 1029 of a
// 1024-byte frame, and the scorer must reject it rather than read past the buffer.
TEST(JocScore, PayloadOutsideTheFrameScoresZero) {
    const std::vector<uint8_t> frame = frame_with({});
    emdf::Container c;
    c.payload_count = 2;
    c.payloads[0].id = 11;
    c.payloads[1].id = 14;
    c.payloads[1].bit_offset = 8 * 1020;
    c.payloads[1].size = 10;
    EXPECT_EQ(score_container_as_joc(frame.data(), frame.size(), c), 0);
}

TEST(JocFrame, DecodesTheChosenContainer) {
    const std::vector<uint8_t> frame = frame_with({{8 * 20 + 3, container(simple_joc(), 1, 1)}});
    auto params = std::make_unique<kyr_frame_params>();
    emdf::Container c;
    // Both outputs after params are optional: the container and the symbols can each be passed as
    // nullptr.
    Status st = parse_eac3_frame(frame.data(), frame.size(), params.get(), &c, nullptr);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(c.bit_offset, 8u * 20 + 3);
    EXPECT_EQ(params->frame_status, 0);
    EXPECT_EQ(params->num_objects, 2);
    EXPECT_EQ(params->object_mask, 3u);
    // Channel 4 of object 0 carries symbol 5, decoded as five coarse steps.
    EXPECT_EQ(params->objects[0].matrix[0][4][0], 5 * 0.2001953125);
    auto symbols = std::make_unique<FrameSymbols>();
    ASSERT_TRUE(parse_eac3_frame(frame.data(), frame.size(), params.get(), nullptr, symbols.get()).ok());
    // Symbols are indexed [data point][channel][band]; channel 2 carried symbol 3.
    EXPECT_EQ(symbols->objects[0].generic_symbols[0][2][0], 3);
}

TEST(JocFrame, ScorerBreaksTiesBetweenTopLevelContainers) {
    // The first container's JOC payload declares downmix 6 (score 0), the
    // second parses (score 1): the second is chosen.
    const std::vector<uint8_t> frame = frame_with({{100, container(simple_joc(6))}, {2000, container(simple_joc())}});
    auto params = std::make_unique<kyr_frame_params>();
    emdf::Container c;
    ASSERT_TRUE(parse_eac3_frame(frame.data(), frame.size(), params.get(), &c, nullptr).ok());
    EXPECT_EQ(c.bit_offset, 2000u);
    // Matching group ids beat a plain parse.
    const std::vector<uint8_t> grouped =
        frame_with({{100, container(simple_joc(), 1, 2)}, {2000, container(simple_joc(), 2, 2)}});
    ASSERT_TRUE(parse_eac3_frame(grouped.data(), grouped.size(), params.get(), &c, nullptr).ok());
    EXPECT_EQ(c.bit_offset, 2000u);
    // Equal scores stay undecided.
    const std::vector<uint8_t> tie = frame_with({{100, container(simple_joc())}, {2000, container(simple_joc())}});
    // Two containers that both score 1 give a transport error instead of a guess.
    Status st = parse_eac3_frame(tie.data(), tie.size(), params.get(), &c, nullptr);
    EXPECT_EQ(st.code, KYR_ERR_EMDF_TRANSPORT);
    EXPECT_EQ(st.message, "multiple top-level JOC EMDF containers (2); automatic selection is not defined");
}

TEST(JocFrame, FailuresAndStatuses) {
    auto params = std::make_unique<kyr_frame_params>();
    emdf::Container c;
    // Downmix 7: failure, but the container and params are filled.
    std::vector<uint8_t> frame = frame_with({{64, container(simple_joc(7))}});
    Status st = parse_eac3_frame(frame.data(), frame.size(), params.get(), &c, nullptr);
    // parse_id14 alone returns success with frame_status 2 for an unsupported downmix; the frame
    // entry point turns that status into a failing code. It still fills the container offset and
    // params for inspection.
    EXPECT_EQ(st.code, KYR_ERR_JOC_UNSUPPORTED_VARIANT);
    EXPECT_EQ(st.stage, "joc");
    EXPECT_EQ(st.message, "downmix_config_unsupported: ID14 declares joc_dmx_config_idx=7 (legal values are 0..4)");
    EXPECT_EQ(c.bit_offset, 64u);
    EXPECT_EQ(params->frame_status, 2);
    // A truncated JOC payload is a success with status 7.
    std::vector<uint8_t> cut = simple_joc();
    cut.resize(5);
    frame = frame_with({{64, container(cut)}});
    st = parse_eac3_frame(frame.data(), frame.size(), params.get(), &c, nullptr);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(params->frame_status, 7);
    // An empty ID 14 payload reaches the parser as no data.
    frame = frame_with({{64, container({})}});
    st = parse_eac3_frame(frame.data(), frame.size(), params.get(), &c, nullptr);
    EXPECT_EQ(st.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(st.stage, "joc");
    EXPECT_EQ(st.message, "null payload or output");
    // No container at all.
    frame = frame_with({});
    st = parse_eac3_frame(frame.data(), frame.size(), params.get(), &c, nullptr);
    // With no container at all, the failure comes from stage "emdf" instead.
    EXPECT_EQ(st.code, KYR_ERR_EMDF_TRANSPORT);
    EXPECT_EQ(st.stage, "emdf");
    st = parse_eac3_frame(nullptr, 10, params.get(), &c, nullptr);
    EXPECT_EQ(st.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(st.message, "null frame or output");
    // A null params output gives the same message as a null frame.
    EXPECT_EQ(parse_eac3_frame(frame.data(), frame.size(), nullptr, &c, nullptr).message, "null frame or output");
}

// Two coarse generic objects whose joc_data ends at bit 85: header 30 bits,
// info 16 bits, five 5-bit codes (symbol 94) and 3+3+3+3+2 bits (95 x4, 1).
std::vector<uint8_t> ends_at_85(size_t* end) {
    JocPayloadSpec s;
    s.objects.resize(2);
    s.objects[0].generic = {{{94}, {94}, {94}, {94}, {94}}};
    s.objects[1].generic = {{{95}, {95}, {95}, {95}, {1}}};
    return test::joc_payload_bytes(s, end);
}

TEST(JocPadding, TrailingBits) {
    uint32_t trailing = 99;
    // Two absent objects: joc_data ends at bit 32, the payload's end.
    JocPayloadSpec empty;
    empty.objects.resize(2);
    empty.objects[0].present = false;
    empty.objects[1].present = false;
    const std::vector<uint8_t> exact = test::joc_payload_bytes(empty);
    ASSERT_EQ(exact.size(), 4u);
    // Four bytes hold exactly 32 bits, so no padding is left over.
    ASSERT_TRUE(check_id14_padding(exact.data(), exact.size(), &trailing).ok());
    EXPECT_EQ(trailing, 0u);

    size_t end = 0;
    std::vector<uint8_t> p = ends_at_85(&end);
    ASSERT_EQ(end, 85u);
    ASSERT_EQ(p.size(), 11u);
    ASSERT_TRUE(check_id14_padding(p.data(), p.size(), &trailing).ok());
    // 85 bits of joc_data in 11 bytes (88 bits) leave 3 trailing bits, 85 to 87.
    EXPECT_EQ(trailing, 3u);
    // Bits are numbered from the most significant end, so mask 0x02 in byte 10 is bit 80+6 = 86,
    // the position the message names.
    p.back() |= 0x02;  // trailing bits 010
    Status st = check_id14_padding(p.data(), p.size(), &trailing);
    EXPECT_EQ(st.code, KYR_ERR_BITSTREAM_PADDING);
    EXPECT_EQ(st.stage, "joc");
    EXPECT_EQ(st.message, "non-zero trailing padding bit at 86");
    // Passing no output count still gives the same error.
    st = check_id14_padding(p.data(), p.size(), nullptr);
    EXPECT_EQ(st.message, "non-zero trailing padding bit at 86");

    p = ends_at_85(&end);
    p.push_back(0);
    trailing = 0;
    st = check_id14_padding(p.data(), p.size(), &trailing);
    EXPECT_EQ(st.code, KYR_ERR_BITSTREAM_PADDING);
    EXPECT_EQ(st.message, "more than 7 bits left after joc_data (11)");
    // A further zero byte makes 3+8 = 11 bits. The count is still written to the output even
    // though the call fails.
    EXPECT_EQ(trailing, 11u);
    // Also with a non-zero extension index (the parser leaves status 0 then).
    JocPayloadSpec ext;
    ext.ext = 2;
    ext.objects.resize(2);
    ext.objects[0].present = false;
    ext.objects[1].present = false;
    std::vector<uint8_t> e = test::joc_payload_bytes(ext);
    e.push_back(0);
    // The padding check counts the bits after joc_data whatever frame_status the parser would
    // give: 4 bytes of header and absent objects plus one zero byte leave 8 bits.
    EXPECT_EQ(check_id14_padding(e.data(), e.size(), nullptr).message, "more than 7 bits left after joc_data (8)");
}

TEST(JocPadding, StatusFailures) {
    uint32_t trailing = 77;
    std::vector<uint8_t> dmx = simple_joc(5);
    Status st = check_id14_padding(dmx.data(), dmx.size(), &trailing);
    EXPECT_EQ(st.code, KYR_ERR_JOC_UNSUPPORTED_VARIANT);
    EXPECT_EQ(st.stage, "joc");
    // The wording differs from parse_eac3_frame's: it does not name the declared value.
    EXPECT_EQ(st.message, "downmix_config_unsupported: joc_dmx_config_idx outside 0..4");
    std::vector<uint8_t> cut = simple_joc();
    cut.resize(5);
    st = check_id14_padding(cut.data(), cut.size(), &trailing);
    EXPECT_EQ(st.code, KYR_ERR_BITSTREAM_TRUNCATED);
    // A payload cut inside joc_data is an error here, whereas the parser reports the same cut as
    // success with status 7.
    EXPECT_EQ(st.message, "the ID14 payload ends before its joc_data is complete");
    st = check_id14_padding(cut.data(), 0, &trailing);
    EXPECT_EQ(st.code, KYR_ERR_BITSTREAM_TRUNCATED);
    // With length 0 the read fails at once, and the bit reader's own truncation message comes
    // through.
    EXPECT_EQ(st.message, "JOC bitstream truncated: bit read past end of buffer");
    st = check_id14_padding(nullptr, 4, &trailing);
    EXPECT_EQ(st.code, KYR_ERR_INVALID_ARGUMENT);
    // A null payload fails before anything is written, so trailing keeps its earlier value.
    EXPECT_EQ(trailing, 77u);
}

}  // namespace
}  // namespace kyr::joc
