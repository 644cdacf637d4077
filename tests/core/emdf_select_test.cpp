// Choosing the JOC EMDF container of a syncframe: stray syncwords, nested
// containers, several top-level candidates and the scorer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/emdf_parser.h"
#include "tools/emdf_writer.h"
#include "tools/syncframe.h"

namespace kyr::emdf {
namespace {

using test::EmdfContainerSpec;
using test::EmdfPayloadSpec;

// A container with an OAMD and a JOC payload; the OAMD payload's first byte
// is the score the test scorer gives it.
EmdfContainerSpec joc_container(uint8_t score, std::vector<uint8_t> joc_bytes = {0x12, 0x34}) {
    EmdfContainerSpec s;
    // The OAMD payload goes first and holds the score in its first byte, so a scorer that reads
    // only that byte can rank containers directly.
    s.payloads.push_back(test::payload(11, {score, 0x00}));
    // Callers that pass larger JOC bytes use them as room to embed or overlap further containers,
    // as the nesting tests below do.
    s.payloads.push_back(test::payload(14, std::move(joc_bytes)));
    return s;
}

// Builds a syncframe of exactly the given byte count with no EMDF container in it; callers place
// containers into the returned bytes afterwards.
std::vector<uint8_t> frame_of(size_t bytes) {
    test::Eac3HeaderSpec h;
    h.frame_bytes = static_cast<unsigned>(bytes);
    return test::make_eac3_frame(h);
}

// Counts scorer calls across every test in this file; each test that checks the count resets it to
// zero first.
int g_scorer_calls = 0;

// Scores a container by the first byte of its first ID 11 payload, for example 9 for
// joc_container(9). A missing ID 11, a failed extraction or an empty payload all score 0. Only the
// first ID 11 payload is read because the loop returns on it.
int first_oamd_byte(const uint8_t* data, size_t size, const Container& c) {
    ++g_scorer_calls;
    for (uint64_t i = 0; i < c.payload_count; ++i) {
        if (c.payloads[i].id != 11) continue;
        std::vector<uint8_t> bytes;
        if (!extract_payload_bytes(data, size, c.payloads[i], &bytes).ok() || bytes.empty()) return 0;
        return bytes[0];
    }
    return 0;
}

// With no syncword at all, the strict search fails and reports zero markers. The optional search
// turns the same case into success with stage "none".
TEST(EmdfSelect, FrameWithoutSyncword) {
    const std::vector<uint8_t> frame = frame_of(256);
    Container c;
    Status st = find_joc_emdf(frame.data(), frame.size(), &c, first_oamd_byte, nullptr);
    EXPECT_EQ(st.code, KYR_ERR_EMDF_TRANSPORT);
    EXPECT_EQ(st.stage, "emdf");
    EXPECT_EQ(st.message,
              "no contiguous EMDF container carrying ID11+ID14 in this syncframe (markers=0, parse_failures=0)");
    // Preset to true so that reading false afterwards proves the optional search wrote the flag.
    bool present = true;
    st = find_joc_emdf_optional(frame.data(), frame.size(), &present, &c, first_oamd_byte, nullptr);
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(st.stage, "none");
    EXPECT_FALSE(present);
}

TEST(EmdfSelect, StraySyncwordOnlyIsCountedAndNamed) {
    std::vector<uint8_t> frame = frame_of(256);
    // The marker placed here declares a length of 65535, as the expected message states, far past
    // a 256-byte frame. It therefore counts as one marker and one parse failure. Bit 803 is 100
    // bytes plus 3 bits, so the reported position must keep the unaligned offset as given.
    test::place_bits(frame, 803, {0x58, 0x38, 0xFF, 0xFF}, 32);
    Container c;
    Status st = find_joc_emdf(frame.data(), frame.size(), &c, nullptr, nullptr);
    EXPECT_EQ(st.code, KYR_ERR_EMDF_TRANSPORT);
    EXPECT_EQ(st.message,
              "no contiguous EMDF container carrying ID11+ID14 in this syncframe (markers=1, parse_failures=1); "
              "first candidate error @bit803: EMDF container length 65535 exceeds buffer at bit 803");
    bool present = true;
    EXPECT_TRUE(find_joc_emdf_optional(frame.data(), frame.size(), &present, &c, nullptr, nullptr).ok());
    EXPECT_FALSE(present);
}

TEST(EmdfSelect, ContainerAfterAStraySyncwordIsFound) {
    std::vector<uint8_t> frame = frame_of(512);
    // A stray marker sits at bit 100, before the real container at bit 323 (40 bytes plus 3 bits).
    // The container must still be found, so a bad marker must not end the scan.
    test::place_bits(frame, 100, {0x58, 0x38, 0x40, 0x00}, 32);
    const size_t at = 8 * 40 + 3;
    test::place_emdf_container(frame, at, joc_container(1));
    Container c;
    bool automatic = false;
    Status st = find_joc_emdf(frame.data(), frame.size(), &c, first_oamd_byte, &automatic);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(c.bit_offset, at);
    EXPECT_EQ(c.payload_count, 2u);
    // A single candidate needs no scoring, so the selection is not reported as automatic.
    EXPECT_FALSE(automatic);
}

TEST(EmdfSelect, ContainerMissingOneOfTheIdsIsNotACandidateNorAFailure) {
    // Runs once with only ID 14 and once with only ID 11. Either way the container counts as a
    // marker but neither as a parse failure nor as a candidate.
    for (uint32_t missing : {11u, 14u}) {
        std::vector<uint8_t> frame = frame_of(256);
        EmdfContainerSpec s;
        s.payloads.push_back(test::payload(missing == 11 ? 14u : 11u, {1, 2, 3}));
        test::place_emdf_container(frame, 80, s);
        Container c;
        Status st = find_joc_emdf(frame.data(), frame.size(), &c, nullptr, nullptr);
        EXPECT_EQ(st.message,
                  "no contiguous EMDF container carrying ID11+ID14 in this syncframe (markers=1, parse_failures=0)");
    }
}

TEST(EmdfSelect, NestedCandidateIsHiddenAndTheScorerIsNotAsked) {
    // The inner container lies inside the outer one's ID 14 payload bytes.
    const std::vector<uint8_t> inner = test::emdf_container_bytes(joc_container(9));
    // Four zero bytes precede the inner container, so it starts 32 bits into the outer container's
    // JOC payload.
    std::vector<uint8_t> joc_bytes(4, 0);
    joc_bytes.insert(joc_bytes.end(), inner.begin(), inner.end());
    std::vector<uint8_t> frame = frame_of(512);
    const size_t at = 8 * 30 + 6;
    test::place_emdf_container(frame, at, joc_container(1, joc_bytes));
    Container c;
    bool automatic = false;
    g_scorer_calls = 0;
    Status st = find_joc_emdf(frame.data(), frame.size(), &c, first_oamd_byte, &automatic);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(c.bit_offset, at);
    // The outer candidate hides the inner one, leaving a single top-level candidate, so the scorer
    // is never called.
    EXPECT_EQ(g_scorer_calls, 0);
    EXPECT_FALSE(automatic);
}

// Only kept top-level candidates hide others.  B starts inside A's payload
// bytes (dropped) but declares a length reaching past A's end; C starts after
// A's end, inside B's range, and stays top-level, so the scorer decides
// between A and C.  A container without ID 11 hides nothing either.
TEST(EmdfSelect, DroppedCandidatesAndNonCandidatesHideNothing) {
    const size_t a_at = 8 * 10 + 1;
    EmdfContainerSpec a = joc_container(1, std::vector<uint8_t>(40, 0));
    std::vector<uint8_t> frame = frame_of(1024);
    // place_emdf_container returns the number of bits written, which is used below to locate A's
    // end.
    const size_t a_bits = test::place_emdf_container(frame, a_at, a);
    EmdfContainerSpec b = joc_container(9);
    // B's serialized size less 4 bytes is taken as its body length. Adding 200 makes B's declared
    // length run well past A's end.
    const size_t b_body = test::emdf_container_bytes(b).size() - 4;
    b.length = static_cast<uint32_t>(b_body + 200);  // reaches far past A's end
    // 30 bytes before A's end, which the test places inside A's 40-byte JOC payload, the
    // container's last payload.
    const size_t b_at = a_at + a_bits - 8 * 30;      // inside A's JOC payload bytes
    test::place_emdf_container(frame, b_at, b);
    const size_t c_at = a_at + a_bits + 8 * 4 + 3;  // after A's end, inside B's range
    test::place_emdf_container(frame, c_at, joc_container(2));

    Container picked;
    bool automatic = false;
    g_scorer_calls = 0;
    Status st = find_joc_emdf(frame.data(), frame.size(), &picked, first_oamd_byte, &automatic);
    ASSERT_TRUE(st.ok()) << st.message;
    // A (score 1) and C (score 2) are the only top-level candidates and each is scored once, so
    // C's higher score wins.
    EXPECT_EQ(picked.bit_offset, c_at);
    EXPECT_TRUE(automatic);
    EXPECT_EQ(g_scorer_calls, 2);

    // A container carrying only ID 11 whose payload holds a candidate.
    EmdfContainerSpec x;
    // X has no ID 14, so it is not a candidate. Its 60-byte payload leaves room for Y, placed 50
    // bytes before X's end plus 5 bits.
    x.payloads.push_back(test::payload(11, std::vector<uint8_t>(60, 0)));
    std::vector<uint8_t> frame2 = frame_of(512);
    const size_t x_bits = test::place_emdf_container(frame2, 64, x);
    const size_t y_at = 64 + x_bits - 8 * 50 + 5;
    test::place_emdf_container(frame2, y_at, joc_container(1));
    automatic = false;
    st = find_joc_emdf(frame2.data(), frame2.size(), &picked, first_oamd_byte, &automatic);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(picked.bit_offset, y_at);
    // Y is the only candidate, so no scoring choice is made even though it lies inside X.
    EXPECT_FALSE(automatic);
}

// Containers at the given bit offsets with the given scores.
std::vector<uint8_t> frame_with(const std::vector<std::pair<size_t, uint8_t>>& placed) {
    // 1024 bytes gives room for up to three containers spaced about 1000 bits apart.
    std::vector<uint8_t> frame = frame_of(1024);
    for (const auto& [at, score] : placed) test::place_emdf_container(frame, at, joc_container(score));
    return frame;
}

struct ScoreCase {
    // One score per container, in placement order.
    std::vector<uint8_t> scores;
    int chosen;  // index, or -1 for the ambiguity failure
};

TEST(EmdfSelect, TopLevelCandidatesAreScored) {
    // A unique highest score is chosen whatever the other scores are. Any tie for the highest
    // gives the ambiguity failure, including all zeros and a tie sitting above a lower score.
    const std::vector<ScoreCase> cases{
        {{2, 1}, 0}, {{1, 2}, 1}, {{1, 1}, -1}, {{0, 0}, -1}, {{1, 2, 2}, -1}, {{2, 1, 1}, 0}, {{0, 3, 0}, 1},
    };
    for (const ScoreCase& sc : cases) {
        std::vector<std::pair<size_t, uint8_t>> placed;
        // Offsets 200, 1201 and 2202, so each container lands at a different bit alignment.
        for (size_t i = 0; i < sc.scores.size(); ++i) placed.push_back({200 + 1000 * i + i, sc.scores[i]});
        const std::vector<uint8_t> frame = frame_with(placed);
        Container c;
        // A sentinel offset; the failure path must leave the output container untouched.
        c.bit_offset = 5;
        bool automatic = false;
        Status st = find_joc_emdf(frame.data(), frame.size(), &c, first_oamd_byte, &automatic);
        if (sc.chosen < 0) {
            EXPECT_EQ(st.code, KYR_ERR_EMDF_TRANSPORT);
            EXPECT_EQ(st.message, "multiple top-level JOC EMDF containers (" + std::to_string(sc.scores.size()) +
                                      "); automatic selection is not defined");
            EXPECT_EQ(c.bit_offset, 5u);
            EXPECT_FALSE(automatic);
            bool present = true;
            Status opt = find_joc_emdf_optional(frame.data(), frame.size(), &present, &c, first_oamd_byte, nullptr);
            EXPECT_EQ(opt.code, st.code);
            EXPECT_EQ(opt.message, st.message);
            EXPECT_TRUE(present);  // not written
        } else {
            ASSERT_TRUE(st.ok()) << st.message;
            EXPECT_EQ(c.bit_offset, placed[static_cast<size_t>(sc.chosen)].first);
            EXPECT_TRUE(automatic);
        }
    }
}

// Two candidates with no scorer fail the same way as a tied score, and the message names the
// count.
TEST(EmdfSelect, SeveralCandidatesWithoutScorerAreAmbiguous) {
    const std::vector<uint8_t> frame = frame_with({{64, 2}, {900, 1}});
    Container c;
    Status st = find_joc_emdf(frame.data(), frame.size(), &c, nullptr, nullptr);
    EXPECT_EQ(st.message, "multiple top-level JOC EMDF containers (2); automatic selection is not defined");
}

TEST(EmdfSelect, CandidateStartingAtThePreviousEndIsTopLevel) {
    const std::vector<uint8_t> first = test::emdf_container_bytes(joc_container(1));
    const size_t at = 77;
    // The second container starts exactly at the first one's end bit, 77 + 8 × its byte size.
    const std::vector<uint8_t> frame = frame_with({{at, 1}, {at + 8 * first.size(), 2}});
    Container c;
    bool automatic = false;
    Status st = find_joc_emdf(frame.data(), frame.size(), &c, first_oamd_byte, &automatic);
    ASSERT_TRUE(st.ok()) << st.message;
    // A container that starts where the previous one ends is not nested. Both are scored, and
    // score 2 wins.
    EXPECT_EQ(c.bit_offset, at + 8 * first.size());
    EXPECT_TRUE(automatic);
}

TEST(EmdfSelect, ArgumentFailures) {
    const std::vector<uint8_t> frame = frame_of(64);
    Container c;
    bool present = true;
    // A null buffer fails before any scan, still reporting stage "emdf".
    Status st = find_joc_emdf(nullptr, 10, &c, nullptr, nullptr);
    EXPECT_EQ(st.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(st.stage, "emdf");
    EXPECT_EQ(st.message, "null buffer or output");
    st = find_joc_emdf_optional(frame.data(), frame.size(), nullptr, &c, nullptr, nullptr);
    EXPECT_EQ(st.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(st.message, "null presence flag");
    st = find_joc_emdf_optional(frame.data(), frame.size(), &present, nullptr, nullptr, nullptr);
    EXPECT_EQ(st.message, "null buffer or output");
    // A null output is refused without touching the presence flag.
    EXPECT_TRUE(present);
}

}  // namespace
}  // namespace kyr::emdf
