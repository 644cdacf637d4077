// Sample pushes holding a NaN or an infinity, for every kind that carries
// samples (core PCM with its E-AC-3 bytes, 2.0 and 5.1 PCM, objects16): the
// push is refused whole with the input-format code and words that place the
// sample from the stream's start, nothing of it is taken, and the same
// samples made finite then give what a stream that never saw the bad ones
// gives.  Then finite samples whose rendering leaves the float range, for
// every pair of input and output kinds: no output sample that is not finite
// is ever handed out.
#include <gtest/gtest.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "stream/stream_fixture.h"
#include "stream/stream_hrtf_files.h"
#include "task/pipeline_fixtures.h"

namespace kyr::stream_test {
namespace {

struct Case {
    const char* name;
    uint32_t kind;      // KYR_STREAM_PUSH_*
    uint32_t channels;  // interleaved channels; 16 planes for objects16
    uint32_t channel;   // where the bad sample goes
    uint32_t bits;
    const char* detail;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Sample frames of the two pushes: the bad sample is frame 2000 of the
// second, 3000 from the stream's start: frame 1, sample 1464.
constexpr size_t kFirst = 1000;
constexpr size_t kSecond = 3000;
constexpr size_t kBadAt = 2000;

const Case kCases[] = {
    {"core PCM", KYR_STREAM_PUSH_CORE_PCM, 6, 3, 0x7fc00000u,
     "dsp: frame 1: the core PCM pushed to the stream holds NaN in channel 3 (LFE) at sample 1464 of the frame; "
     "every sample must be a finite number"},
    {"5.1 PCM", KYR_STREAM_PUSH_PCM_LAYOUT, 6, 4, 0xff800000u,
     "render: frame 1: the 5.1 PCM pushed to the stream holds -Inf in channel 4 (BL) at sample 1464 of the frame; "
     "every sample must be a finite number"},
    {"2.0 PCM", KYR_STREAM_PUSH_PCM_LAYOUT, 2, 1, 0x7f800000u,
     "render: frame 1: the 2.0 PCM pushed to the stream holds +Inf in channel 1 (R) at sample 1464 of the frame; "
     "every sample must be a finite number"},
    {"objects16", KYR_STREAM_PUSH_OBJECTS16, 16, 7, 0x7f800001u,
     "render: frame 1: the objects16 input pushed to the stream holds NaN in plane 7 at sample 1464 of the frame; "
     "every sample must be a finite number"},
    {"objects16 LFE", KYR_STREAM_PUSH_OBJECTS16, 16, 0, 0xff800000u,
     "render: frame 1: the objects16 input pushed to the stream holds -Inf in plane 0 (LFE) at sample 1464 of the "
     "frame; every sample must be a finite number"},
};

class StreamNonFinite : public ::testing::TestWithParam<Case> {
protected:
    // A stream with a 2.0 speaker output; core PCM goes with the bytes of
    // four JOC audio frames, pushed first (see start).
    StreamPtr make() const {
        const uint32_t kind = GetParam().kind;
        kyr_stream_config cfg = config(kind == KYR_STREAM_PUSH_CORE_PCM    ? KYR_STREAM_INPUT_EAC3
                                       : kind == KYR_STREAM_PUSH_OBJECTS16 ? KYR_STREAM_INPUT_OBJECTS16
                                                                           : KYR_STREAM_INPUT_PCM_LAYOUT,
                                       KYR_STREAM_OUTPUT_SPEAKER);
        cfg.speaker_layout_name = "2.0";
        StreamPtr s = make_stream(cfg);
        start(s.get());
        return s;
    }

    void start(kyr_stream* s) const {
        if (GetParam().kind != KYR_STREAM_PUSH_CORE_PCM) return;
        const std::vector<uint8_t> bytes = test::joc_programme(4);
        kyr_stream_input in = input(KYR_STREAM_PUSH_EAC3);
        in.bytes = bytes.data();
        in.byte_count = static_cast<uint32_t>(bytes.size());
        EXPECT_EQ(kyr_stream_push(s, &in, nullptr, nullptr), KYR_OK) << kyr_last_error_detail();
    }

    // Sample frames [first, first + frames) of the programme, in the
    // push's own layout (objects16: whole-frame blocks).
    std::vector<float> samples(size_t first, size_t frames) const {
        const Case& c = GetParam();
        if (c.kind == KYR_STREAM_PUSH_OBJECTS16) return objects16_blocks(programme_, first, frames);
        const std::vector<float> all = noise(c.channels * (kFirst + kSecond), 77);
        return std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(first * c.channels),
                                  all.begin() + static_cast<std::ptrdiff_t>((first + frames) * c.channels));
    }

    // Where sample frame `t` of a push, channel or plane `k`, lies.
    size_t index(size_t t, size_t k) const {
        const Case& c = GetParam();
        if (c.kind == KYR_STREAM_PUSH_OBJECTS16) return t / kFrame * kFrameFloats + k * kFrame + t % kFrame;
        return t * c.channels + k;
    }

    kyr_error push(kyr_stream* s, const std::vector<float>& v, size_t frames, uint32_t* consumed) const {
        const Case& c = GetParam();
        kyr_stream_input in = input(c.kind);
        in.samples = v.data();
        in.frames = static_cast<uint32_t>(frames);
        in.channels = c.channels;
        return kyr_stream_push(s, &in, consumed, nullptr);
    }

    static void expect_same_counters(const kyr_stream_stats& a, const kyr_stream_stats& b) {
        EXPECT_EQ(a.frames_processed, b.frames_processed);
        EXPECT_EQ(a.frames_rendered, b.frames_rendered);
        EXPECT_EQ(a.samples_processed, b.samples_processed);
        EXPECT_EQ(a.samples_output, b.samples_output);
        EXPECT_EQ(a.frames_ready, b.frames_ready);
    }

    Objects16Programme programme_ = objects16_programme(kFirst + kSecond, 78);
};

TEST_P(StreamNonFinite, TakesWhatPrecedesThenGoesOnOnceFinite) {
    const Case& c = GetParam();
    StreamPtr s = make();
    ASSERT_EQ(push(s.get(), samples(0, kFirst), kFirst, nullptr), KYR_OK) << kyr_last_error_detail();

    const std::vector<float> clean = samples(kFirst, kSecond);
    std::vector<float> bad = clean;
    std::memcpy(&bad[index(kBadAt, c.channel)], &c.bits, sizeof c.bits);
    // A later sample does not hide the earlier one; for objects16 it is in
    // a lower plane of the same block.
    const uint32_t nan = 0x7fc00000u;
    std::memcpy(&bad[index(kBadAt + 10, 0)], &nan, sizeof nan);
    uint32_t consumed = 12345;
    EXPECT_EQ(push(s.get(), bad, kSecond, &consumed), KYR_ERR_INPUT_FORMAT);
    EXPECT_STREQ(kyr_last_error_detail(), c.detail);
    // The sample frames before the bad one; for objects16 the block before
    // its block.
    const size_t taken = c.kind == KYR_STREAM_PUSH_OBJECTS16 ? kFrame : kBadAt;
    EXPECT_EQ(consumed, taken);

    // The rest made finite goes on from there, and the stream gives what a
    // stream that never saw the bad samples gives.
    ASSERT_EQ(push(s.get(), samples(kFirst + taken, kSecond - taken), kSecond - taken, &consumed), KYR_OK)
        << kyr_last_error_detail();
    EXPECT_STREQ(kyr_last_error_detail(), "");
    EXPECT_EQ(consumed, kSecond - taken);
    ASSERT_EQ(kyr_stream_flush(s.get()), KYR_OK) << kyr_last_error_detail();

    StreamPtr reference = make();
    ASSERT_EQ(push(reference.get(), samples(0, kFirst), kFirst, nullptr), KYR_OK);
    ASSERT_EQ(push(reference.get(), clean, kSecond, nullptr), KYR_OK);
    ASSERT_EQ(kyr_stream_flush(reference.get()), KYR_OK);
    const std::vector<float> expected = pull_all(reference.get(), 2);
    ASSERT_FALSE(expected.empty());
    const std::vector<float> got = pull_all(s.get(), 2);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
}

// After a reset the frames count from the new start.
TEST_P(StreamNonFinite, CountsFromTheLastReset) {
    const Case& c = GetParam();
    StreamPtr s = make();
    ASSERT_EQ(push(s.get(), samples(0, kFirst), kFirst, nullptr), KYR_OK) << kyr_last_error_detail();
    ASSERT_EQ(kyr_stream_reset(s.get()), KYR_OK);
    start(s.get());
    std::vector<float> bad = samples(kFirst, kSecond);
    std::memcpy(&bad[index(kBadAt, c.channel)], &c.bits, sizeof c.bits);
    EXPECT_EQ(push(s.get(), bad, kSecond, nullptr), KYR_ERR_INPUT_FORMAT);
    // 2000 from the new start: frame 1, sample 464.
    std::string detail = c.detail;
    detail.replace(detail.find("sample 1464"), 11, "sample 464");
    EXPECT_EQ(kyr_last_error_detail(), detail);
}

// A caller that pushes a long programme before pulling: each push takes
// what fits (256 frames wait at most), and a NaN beyond that is found, in
// its place, once the pushes that go on from the counts reach it.
TEST(StreamNonFiniteQueue, ASampleBeyondWhatFitsIsFoundWhenItsPushComes) {
    kyr_stream_config c = config(KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_SPEAKER);
    c.speaker_layout_name = "2.0";
    StreamPtr s = make_stream(c);
    const size_t frames = 300 * kFrame;
    std::vector<float> pcm = noise(6 * frames, 79);
    const size_t bad_at = 280 * kFrame + 7;
    const uint32_t inf = 0x7f800000u;
    std::memcpy(&pcm[6 * bad_at + 2], &inf, sizeof inf);

    size_t taken = 0;
    kyr_error rc = KYR_OK;
    for (int pushes = 0; rc == KYR_OK && pushes < 1000; ++pushes) {
        uint32_t consumed = 0;
        rc = push_pcm(s.get(), pcm.data() + 6 * taken, frames - taken, 6, &consumed);
        if (pushes == 0) {
            EXPECT_EQ(rc, KYR_OK) << "the first push stops short of the NaN";
            EXPECT_LT(consumed, bad_at);
        }
        taken += consumed;
        pull_all(s.get(), 2);
    }
    EXPECT_EQ(rc, KYR_ERR_INPUT_FORMAT);
    EXPECT_EQ(taken, bad_at);
    EXPECT_STREQ(kyr_last_error_detail(),
                 "render: frame 280: the 5.1 PCM pushed to the stream holds +Inf in channel 2 (C) at sample 7 of the "
                 "frame; every sample must be a finite number");
}

// Whole objects16 frames pushed from a frame boundary are looked at while
// they are copied: the frame that holds a bad sample leaves nothing in the
// stream, and the earliest sample of it is named.
TEST(StreamNonFiniteQueue, Objects16WholeFramesFromAFrameBoundary) {
    kyr_stream_config c = config(KYR_STREAM_INPUT_OBJECTS16, KYR_STREAM_OUTPUT_SPEAKER);
    c.speaker_layout_name = "2.0";
    const Objects16Programme programme = objects16_programme(3 * kFrame, 80);
    const std::vector<float> clean = objects16_blocks(programme, 0, 3 * kFrame);
    std::vector<float> bad = clean;
    const uint32_t nan = 0x7fc00000u;
    const uint32_t inf = 0x7f800000u;
    std::memcpy(&bad[kFrameFloats + 9 * kFrame + 5], &nan, sizeof nan);
    std::memcpy(&bad[kFrameFloats + 2 * kFrame + 700], &inf, sizeof inf);

    StreamPtr s = make_stream(c);
    uint32_t consumed = 0;
    EXPECT_EQ(push_objects16(s.get(), bad.data(), 3 * kFrame, &consumed), KYR_ERR_INPUT_FORMAT);
    EXPECT_EQ(consumed, kFrame);
    EXPECT_STREQ(kyr_last_error_detail(),
                 "render: frame 1: the objects16 input pushed to the stream holds NaN in plane 9 at sample 5 of the "
                 "frame; every sample must be a finite number");
    ASSERT_EQ(push_objects16(s.get(), clean.data() + kFrameFloats, 2 * kFrame, &consumed), KYR_OK);
    EXPECT_EQ(consumed, 2 * kFrame);
    ASSERT_EQ(kyr_stream_flush(s.get()), KYR_OK);

    StreamPtr reference = make_stream(c);
    ASSERT_EQ(push_objects16(reference.get(), clean.data(), 3 * kFrame), KYR_OK);
    ASSERT_EQ(kyr_stream_flush(reference.get()), KYR_OK);
    const std::vector<float> expected = pull_all(reference.get(), 2);
    const std::vector<float> got = pull_all(s.get(), 2);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
}

// Finite samples at full float range (+FLT_MAX and -FLT_MAX by turns)
// after one frame of quiet noise, through every pair of input and output
// kinds (objects16 input with objects16 output is refused at creation):
// where the gain, the object rebuild, the panner or the HRTF carry them
// beyond the float range, the frame that rendered it fails with the render
// code and is kept; nothing of it is handed out, what came before is, and
// every sample pulled is finite.  Objects16 pushes to objects16 output pass
// unchanged, full range included.
struct PairCase {
    const char* name;
    uint32_t input_kind;
    uint32_t output_kind;
    uint32_t push_kind;
    uint32_t channels;          // of the PCM pushed
    double gain_db;             // taken by the core PCM and the speaker-layout PCM
    const char* detail;         // of the failure; nullptr: every call succeeds
    bool personalized = false;  // binaural output through the personalized model
};

void PrintTo(const PairCase& c, std::ostream* os) {
    *os << c.name;
}

const char* const kPlaneInf =
    "render: frame 1: the rendered output is not finite: +Inf in channel 1 at sample 1536 of "
    "the output";
const char* const kSpeakerInf =
    "render: frame 1: the rendered output is not finite: +Inf in channel 0 at sample 1536 of "
    "the output";
const char* const kBinauralNan =
    "render: frame 1: the rendered output is not finite: NaN in channel 0 at sample 575 of "
    "the output";

// Input kinds 2 and 3 set up nothing and take speaker-layout PCM pushes.
// The object rebuild of E-AC-3 input bounds the core PCM, and objects16
// input without metadata reaches the speakers through the LFE alone: both
// stay finite.  The personalized model renders in bursts of 64 frames, so
// four frames reach it only with the tail.
const PairCase kPairs[] = {
    {"eac3 to objects16", KYR_STREAM_INPUT_EAC3, KYR_STREAM_OUTPUT_OBJECTS16, KYR_STREAM_PUSH_CORE_PCM, 6, 1.0,
     nullptr},
    {"eac3 to speaker", KYR_STREAM_INPUT_EAC3, KYR_STREAM_OUTPUT_SPEAKER, KYR_STREAM_PUSH_CORE_PCM, 6, 1.0, nullptr},
    {"eac3 to binaural", KYR_STREAM_INPUT_EAC3, KYR_STREAM_OUTPUT_BINAURAL, KYR_STREAM_PUSH_CORE_PCM, 6, 1.0, nullptr},
    {"objects16 to speaker", KYR_STREAM_INPUT_OBJECTS16, KYR_STREAM_OUTPUT_SPEAKER, KYR_STREAM_PUSH_OBJECTS16, 16, 1.0,
     nullptr},
    {"objects16 to binaural", KYR_STREAM_INPUT_OBJECTS16, KYR_STREAM_OUTPUT_BINAURAL, KYR_STREAM_PUSH_OBJECTS16, 16,
     1.0, "render: frame 1: the rendered output is not finite: -Inf in channel 0 at sample 1421 of the output"},
    {"kind 2 to objects16", 2, KYR_STREAM_OUTPUT_OBJECTS16, KYR_STREAM_PUSH_PCM_LAYOUT, 2, 1.0, kPlaneInf},
    {"kind 2 to speaker", 2, KYR_STREAM_OUTPUT_SPEAKER, KYR_STREAM_PUSH_PCM_LAYOUT, 2, 1.0, kSpeakerInf},
    {"kind 2 to binaural", 2, KYR_STREAM_OUTPUT_BINAURAL, KYR_STREAM_PUSH_PCM_LAYOUT, 2, 1.0, kBinauralNan},
    {"kind 3 to objects16", 3, KYR_STREAM_OUTPUT_OBJECTS16, KYR_STREAM_PUSH_PCM_LAYOUT, 6, 1.0,
     "render: frame 1: the rendered output is not finite: +Inf in channel 0 at sample 1536 of the output"},
    {"kind 3 to speaker", 3, KYR_STREAM_OUTPUT_SPEAKER, KYR_STREAM_PUSH_PCM_LAYOUT, 6, 1.0, kSpeakerInf},
    {"kind 3 to binaural", 3, KYR_STREAM_OUTPUT_BINAURAL, KYR_STREAM_PUSH_PCM_LAYOUT, 6, 1.0, kBinauralNan},
    {"2.0 PCM to objects16", KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_OBJECTS16, KYR_STREAM_PUSH_PCM_LAYOUT, 2,
     1.0, kPlaneInf},
    {"7.1 PCM to objects16 at +0.0001 dB", KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_OBJECTS16,
     KYR_STREAM_PUSH_PCM_LAYOUT, 8, 0.0001,
     "render: frame 1: the rendered output is not finite: +Inf in channel 0 at sample 1536 of the output"},
    {"2.0 PCM to speaker", KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_SPEAKER, KYR_STREAM_PUSH_PCM_LAYOUT, 2, 1.0,
     kSpeakerInf},
    {"2.0 PCM to binaural", KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_BINAURAL, KYR_STREAM_PUSH_PCM_LAYOUT, 2, 1.0,
     kBinauralNan},
    {"2.0 PCM to binaural, personalized model", KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_BINAURAL,
     KYR_STREAM_PUSH_PCM_LAYOUT, 2, 1.0,
     "render: tail: the rendered output is not finite: NaN in channel 0 at sample 0 of the output", true},
    {"objects16 pushed to objects16 output", KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_OBJECTS16,
     KYR_STREAM_PUSH_OBJECTS16, 16, 1.0, nullptr},
};

class StreamRenderedNonFinite : public ::testing::TestWithParam<PairCase> {
protected:
    static uint32_t output_channels(const PairCase& c) {
        return c.output_kind == KYR_STREAM_OUTPUT_OBJECTS16 ? 16 : c.output_kind == KYR_STREAM_OUTPUT_SPEAKER ? 6 : 2;
    }

    static StreamPtr make(const PairCase& c) {
        kyr_stream_config cfg = config(c.input_kind, c.output_kind);
        cfg.gain_db = c.gain_db;
        cfg.speaker_layout_name = "5.1";
        cfg.hrtf_path = hrtf_files().cache.c_str();
        if (c.personalized) cfg.personalized_headphone_path = hrtf_files().model.c_str();
        cfg.binaural_tail_seconds = 0.1;
        StreamPtr s = make_stream(cfg);
        if (s != nullptr && c.input_kind == KYR_STREAM_INPUT_EAC3) {
            const std::vector<uint8_t> bytes = test::joc_programme(8);
            kyr_stream_input in = input(KYR_STREAM_PUSH_EAC3);
            in.bytes = bytes.data();
            in.byte_count = static_cast<uint32_t>(bytes.size());
            EXPECT_EQ(kyr_stream_push(s.get(), &in, nullptr, nullptr), KYR_OK) << kyr_last_error_detail();
        }
        return s;
    }

    // `frames` audio frames of the push's kind: quiet noise, or full range.
    static std::vector<float> frames_of(const PairCase& c, size_t frames, bool full_range) {
        std::vector<float> v = noise(c.channels * frames * kFrame, 81);
        if (!full_range) return v;
        const size_t per_sample = c.push_kind == KYR_STREAM_PUSH_OBJECTS16 ? 1 : c.channels;
        for (size_t i = 0; i < v.size(); ++i) v[i] = i / per_sample % 2 == 0 ? FLT_MAX : -FLT_MAX;
        return v;
    }

    static kyr_error push(kyr_stream* s, const PairCase& c, const std::vector<float>& v) {
        kyr_stream_input in = input(c.push_kind);
        in.samples = v.data();
        in.frames = static_cast<uint32_t>(v.size() / c.channels);
        in.channels = c.channels;
        uint32_t consumed = 0;
        const kyr_error rc = kyr_stream_push(s, &in, &consumed, nullptr);
        if (rc == KYR_OK) {
            EXPECT_EQ(consumed, in.frames);
        }
        return rc;
    }
};

TEST_P(StreamRenderedNonFinite, NoSampleThatIsNotFiniteIsHandedOut) {
    const PairCase& c = GetParam();
    StreamPtr s = make(c);
    ASSERT_NE(s, nullptr);
    const uint32_t channels = output_channels(c);
    ASSERT_EQ(push(s.get(), c, frames_of(c, 1, false)), KYR_OK) << kyr_last_error_detail();
    std::vector<float> pulled = pull_all(s.get(), channels);

    kyr_error rc = KYR_OK;
    for (int p = 0; p < 3 && rc == KYR_OK; ++p) rc = push(s.get(), c, frames_of(c, 1, true));
    if (rc == KYR_OK) rc = kyr_stream_flush(s.get());
    const std::string detail = kyr_last_error_detail();
    const std::vector<float> rest = pull_all(s.get(), channels);
    pulled.insert(pulled.end(), rest.begin(), rest.end());
    const kyr_stream_stats st = stats(s.get());
    EXPECT_EQ(pulled.size(), st.samples_output * channels) << "everything appended is handed out";

    size_t nonfinite = 0;
    for (float v : pulled) nonfinite += std::isfinite(v) ? 0 : 1;
    EXPECT_EQ(nonfinite, 0u) << "of " << pulled.size() << " pulled samples";

    if (c.detail == nullptr) {
        EXPECT_EQ(rc, KYR_OK) << detail;
        EXPECT_EQ(st.flushed, 1u);
        return;
    }
    ASSERT_EQ(rc, KYR_ERR_RENDER_FAILED) << detail;
    EXPECT_EQ(detail, c.detail);
    EXPECT_EQ(st.flushed, 0u);
    // The failure is kept: every later push and flush gives it again.
    EXPECT_EQ(push(s.get(), c, frames_of(c, 1, false)), KYR_ERR_RENDER_FAILED);
    EXPECT_EQ(kyr_last_error_detail(), detail);
    EXPECT_EQ(kyr_stream_flush(s.get()), KYR_ERR_RENDER_FAILED);
    EXPECT_EQ(kyr_last_error_detail(), detail);
    EXPECT_TRUE(pull_all(s.get(), channels).empty());
}

INSTANTIATE_TEST_SUITE_P(Pairs, StreamRenderedNonFinite, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<PairCase>& p) {
                             std::string name = p.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

INSTANTIATE_TEST_SUITE_P(Kinds, StreamNonFinite, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) {
                             std::string name = p.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace kyr::stream_test
