// E-AC-3 input with its core PCM, on hand-made syncframes: grouping into
// audio frames, pairing with the PCM, the channel-count errors, strict and
// lenient OAMD, sticky failures, and a frame that fails its cross-layer
// check keeping its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/eac3_reader.h"
#include "kyr_core.h"
#include "oamd/oamd_payloads.h"
#include "stream/stream_fixture.h"
#include "tools/joc_syncframe.h"

namespace kyr::stream_test {
namespace {

using Bytes = std::vector<uint8_t>;

// A syncframe with a JOC container; `acmod` of its header as given.
Bytes joc_frame(test::JocFrameSpec spec = {}, unsigned acmod = 7, unsigned substream = 0) {
    test::Eac3HeaderSpec header;
    header.frame_bytes = spec.frame_bytes;
    header.acmod = acmod;
    header.substreamid = substream;
    Bytes frame = test::make_eac3_frame(header);
    test::EmdfContainerSpec container;
    container.payloads.push_back(test::payload(11, test::oamd_payload_for(spec)));
    container.payloads.push_back(test::payload(14, test::joc_payload_for(spec)));
    const Bytes bytes = test::emdf_container_bytes(container);
    for (size_t i = 0; i < bytes.size(); ++i) frame[spec.container_byte + i] = bytes[i];
    return frame;
}

// An independent 5.1 syncframe without any container.
Bytes plain_frame() {
    test::Eac3HeaderSpec header;
    header.frame_bytes = 512;
    return test::make_eac3_frame(header);
}

// A dependent syncframe without a channel map.
Bytes dependent_frame() {
    test::Eac3HeaderSpec header;
    header.strmtyp = 1;
    header.frame_bytes = 256;
    return test::make_eac3_frame(header);
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

kyr_error push_bytes(kyr_stream* s, const uint8_t* bytes, size_t n, uint32_t* consumed = nullptr) {
    kyr_stream_input in = input(KYR_STREAM_PUSH_EAC3);
    in.bytes = bytes;
    in.byte_count = static_cast<uint32_t>(n);
    return kyr_stream_push(s, &in, nullptr, consumed);
}
kyr_error push_bytes(kyr_stream* s, const Bytes& b) {
    return push_bytes(s, b.data(), b.size());
}

kyr_error push_core(kyr_stream* s, const float* pcm, size_t frames, uint32_t channels, uint32_t* consumed = nullptr) {
    kyr_stream_input in = input(KYR_STREAM_PUSH_CORE_PCM);
    in.samples = pcm;
    in.frames = static_cast<uint32_t>(frames);
    in.channels = channels;
    return kyr_stream_push(s, &in, consumed, nullptr);
}

StreamPtr eac3_stream(uint32_t output_kind = KYR_STREAM_OUTPUT_OBJECTS16) {
    kyr_stream_config c = config(KYR_STREAM_INPUT_EAC3, output_kind);
    if (output_kind == KYR_STREAM_OUTPUT_SPEAKER) c.speaker_layout_name = "5.1";
    return make_stream(c);
}

TEST(StreamEac3, GroupingABA) {
    StreamPtr s = eac3_stream();
    // A (independent, JOC), B (dependent), then A again: the second A closes
    // the audio frame of A and B and waits for the next repeated key.
    ASSERT_EQ(push_bytes(s.get(), join({joc_frame(), dependent_frame(), joc_frame()})), KYR_OK);
    const std::vector<float> pcm = noise(6 * 3 * kFrame, 51);
    ASSERT_EQ(push_core(s.get(), pcm.data(), 3 * kFrame, 6), KYR_OK);
    kyr_stream_stats st = stats(s.get());
    EXPECT_EQ(st.frames_processed, 1u);
    EXPECT_EQ(st.frames_ready, kFrame);
    EXPECT_EQ(st.silent_frames, 0u);
    ASSERT_EQ(kyr_stream_flush(s.get()), KYR_OK);
    st = stats(s.get());
    EXPECT_EQ(st.frames_processed, 2u) << "flush closes the pending A";
    EXPECT_EQ(st.samples_processed, 2 * kFrame);
    EXPECT_EQ(st.bytes_pushed, joc_frame().size() * 2 + dependent_frame().size());
}

TEST(StreamEac3, Ac3OnlyStreamFailsAtFlush) {
    const unsigned code = 8;
    const Bytes ac3 = test::make_ac3_frame(0, code, 7, true, 2u * kyr::eac3::kAc3FrameWords[0][code]);
    StreamPtr s = eac3_stream();
    ASSERT_EQ(push_bytes(s.get(), join({ac3, ac3, ac3})), KYR_OK);
    const std::vector<float> pcm = noise(6 * 3 * kFrame, 52);
    ASSERT_EQ(push_core(s.get(), pcm.data(), 3 * kFrame, 6), KYR_OK) << "waits for a JOC frame";
    EXPECT_EQ(stats(s.get()).frames_processed, 0u);
    EXPECT_EQ(stats(s.get()).silent_frames, 2u) << "each repeated key closes an audio frame";
    EXPECT_EQ(kyr_stream_flush(s.get()), KYR_ERR_EMDF_TRANSPORT);
    EXPECT_STREQ(kyr_last_error_detail(),
                 "emdf: no_contiguous_joc_container: the input carries no JOC EMDF container in any audio frame");
    EXPECT_EQ(stats(s.get()).silent_frames, 3u);
    EXPECT_EQ(stats(s.get()).flushed, 0u);
}

// Frames without a JOC payload that come before the first JOC frame wait
// and are then rendered with the plan and neutral parameters.
TEST(StreamEac3, FramesWithoutJocWaitForThePlan) {
    StreamPtr s = eac3_stream();
    const std::vector<float> pcm = noise(6 * 3 * kFrame, 53);
    ASSERT_EQ(push_core(s.get(), pcm.data(), 3 * kFrame, 6), KYR_OK);
    ASSERT_EQ(push_bytes(s.get(), join({plain_frame(), plain_frame(), joc_frame(), joc_frame()})), KYR_OK);
    kyr_stream_stats st = stats(s.get());
    EXPECT_EQ(st.frames_processed, 3u);
    EXPECT_EQ(st.silent_frames, 2u);
    ASSERT_EQ(kyr_stream_flush(s.get()), KYR_OK);
    EXPECT_EQ(stats(s.get()).frames_processed, 3u) << "the last frame has no PCM";
}

TEST(StreamEac3, Pairing1000Plus2072) {
    StreamPtr s = eac3_stream();
    ASSERT_EQ(push_bytes(s.get(), join({joc_frame(), joc_frame(), joc_frame()})), KYR_OK);
    const std::vector<float> pcm = noise(6 * 3072, 54);
    uint32_t consumed = 0;
    ASSERT_EQ(push_core(s.get(), pcm.data(), 1000, 6, &consumed), KYR_OK);
    EXPECT_EQ(consumed, 1000u);
    EXPECT_EQ(stats(s.get()).frames_processed, 0u);
    ASSERT_EQ(push_core(s.get(), pcm.data() + 6 * 1000, 2072, 6, &consumed), KYR_OK);
    EXPECT_EQ(consumed, 2072u);
    EXPECT_EQ(stats(s.get()).frames_processed, 2u);
    EXPECT_EQ(stats(s.get()).samples_processed, 3072u);

    // The same output as one push of 3072.
    StreamPtr one = eac3_stream();
    ASSERT_EQ(push_bytes(one.get(), join({joc_frame(), joc_frame(), joc_frame()})), KYR_OK);
    ASSERT_EQ(push_core(one.get(), pcm.data(), 3072, 6), KYR_OK);
    EXPECT_EQ(pull_all(s.get(), 16), pull_all(one.get(), 16));
}

TEST(StreamEac3, CoreChannelCounts) {
    StreamPtr s = eac3_stream();
    const std::vector<float> pcm = noise(8 * kFrame, 55);
    uint32_t consumed = 9;
    EXPECT_EQ(push_core(s.get(), pcm.data(), 100, 7, &consumed), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(consumed, 0u);
    EXPECT_STREQ(kyr_last_error_detail(), "dsp: the core PCM must be interleaved as 6 or 8 channels, got 7");
    // Channels 0 mean 6.
    ASSERT_EQ(push_core(s.get(), pcm.data(), 10, 0), KYR_OK);
    EXPECT_EQ(push_core(s.get(), pcm.data(), 10, 8, &consumed), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(kyr_last_error_detail(), "dsp: the core PCM channel count changed from 6 to 8");
    EXPECT_EQ(consumed, 0u);

    StreamPtr t = eac3_stream();
    ASSERT_EQ(push_core(t.get(), nullptr, 0, 8), KYR_OK) << "an empty push fixes the count too";
    EXPECT_EQ(push_core(t.get(), pcm.data(), 10, 6), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(kyr_last_error_detail(), "dsp: the core PCM channel count changed from 8 to 6");

    // 8-channel PCM for a programme whose plan decodes 6 channels fails on
    // every later push and at flush, until a reset.
    const char* mismatch =
        "eac3: core_channel_count_mismatch: the caller pushed 8-channel bed PCM but joc_dmx_config_idx=0 decodes to "
        "6 channels";
    EXPECT_EQ(push_bytes(t.get(), join({joc_frame(), joc_frame()})), KYR_ERR_JOC_UNSUPPORTED_VARIANT);
    EXPECT_STREQ(kyr_last_error_detail(), mismatch);
    EXPECT_EQ(push_core(t.get(), pcm.data(), kFrame, 8, &consumed), KYR_ERR_JOC_UNSUPPORTED_VARIANT);
    EXPECT_EQ(consumed, 0u) << "a failed programme takes nothing more";
    EXPECT_EQ(kyr_stream_flush(t.get()), KYR_ERR_JOC_UNSUPPORTED_VARIANT);
    EXPECT_STREQ(kyr_last_error_detail(), mismatch);
    EXPECT_EQ(stats(t.get()).frames_processed, 0u);
    ASSERT_EQ(kyr_stream_reset(t.get()), KYR_OK);
    ASSERT_EQ(push_bytes(t.get(), join({joc_frame(), joc_frame()})), KYR_OK);
    ASSERT_EQ(push_core(t.get(), pcm.data(), kFrame, 6), KYR_OK);
    EXPECT_EQ(stats(t.get()).frames_processed, 1u);

    // With the programme known first, the first 8-channel push fails the
    // same way and takes nothing of its 6144 sample frames.
    StreamPtr u = eac3_stream();
    ASSERT_EQ(push_bytes(u.get(), join({joc_frame(), joc_frame()})), KYR_OK);
    const std::vector<float> eight = noise(8 * 4 * kFrame, 56);
    consumed = 9;
    EXPECT_EQ(push_core(u.get(), eight.data(), 4 * kFrame, 8, &consumed), KYR_ERR_JOC_UNSUPPORTED_VARIANT);
    EXPECT_EQ(consumed, 0u);
    EXPECT_STREQ(kyr_last_error_detail(), mismatch);
    EXPECT_EQ(stats(u.get()).samples_processed, 0u);
    EXPECT_EQ(push_core(u.get(), pcm.data(), kFrame, 6, &consumed), KYR_ERR_JOC_UNSUPPORTED_VARIANT)
        << "the failure is the programme's, kept until a reset";
    EXPECT_EQ(consumed, 0u);
}

TEST(StreamEac3, NullBytesAndSyncframeErrors) {
    StreamPtr s = eac3_stream();
    uint32_t consumed = 9;
    EXPECT_EQ(push_bytes(s.get(), nullptr, 100, &consumed), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(consumed, 0u);
    EXPECT_STREQ(kyr_last_error_detail(), "emdf: E-AC-3 push without bytes");
    EXPECT_EQ(push_bytes(s.get(), nullptr, 0, &consumed), KYR_OK);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(stats(s.get()).bytes_pushed, 0u);
    // Core PCM likewise: no samples behind a count is refused, not taken.
    consumed = 9;
    EXPECT_EQ(push_core(s.get(), nullptr, 100, 6, &consumed), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(consumed, 0u);
    EXPECT_STREQ(kyr_last_error_detail(), "dsp: core PCM push without samples");
    EXPECT_EQ(push_core(s.get(), nullptr, 0, 6, &consumed), KYR_OK);
    EXPECT_EQ(consumed, 0u);

    // Bytes that are no syncframe: the reader's failure is sticky; the
    // bytes that broke the stream count as pushed, later bytes are not
    // taken.
    const Bytes junk(64, 0x55);
    EXPECT_EQ(push_bytes(s.get(), junk.data(), junk.size(), &consumed), KYR_ERR_EAC3_SYNCFRAME);
    EXPECT_EQ(consumed, 64u);
    const std::string detail = kyr_last_error_detail();
    EXPECT_EQ(detail.rfind("eac3_transport: ", 0), 0u) << detail;
    const Bytes good = joc_frame();
    EXPECT_EQ(push_bytes(s.get(), good.data(), good.size()), KYR_ERR_EAC3_SYNCFRAME);
    EXPECT_EQ(stats(s.get()).bytes_pushed, 64u);
}

// Bytes that fail the syncframe reader mid-stream: the audio frames before
// them are still rendered at flush, but the flush fails with the reader's
// failure (no success over a broken programme), and keeps failing until a
// reset; a reset stream flushes a good programme again.
TEST(StreamEac3, StickyTransportFailureFailsEveryFlush) {
    const Bytes good = joc_frame();
    const Bytes junk(64, 0x55);
    const std::vector<float> pcm = noise(6 * 3 * kFrame, 59);
    StreamPtr s = eac3_stream();
    ASSERT_EQ(push_core(s.get(), pcm.data(), 3 * kFrame, 6), KYR_OK);
    ASSERT_EQ(push_bytes(s.get(), join({good, good})), KYR_OK);
    EXPECT_EQ(push_bytes(s.get(), junk), KYR_ERR_EAC3_SYNCFRAME);
    const std::string detail = kyr_last_error_detail();
    ASSERT_EQ(detail.rfind("eac3_transport: ", 0), 0u) << detail;
    for (int flush = 0; flush < 2; ++flush) {
        SCOPED_TRACE(flush);
        EXPECT_EQ(kyr_stream_flush(s.get()), KYR_ERR_EAC3_SYNCFRAME);
        EXPECT_EQ(kyr_last_error_detail(), detail);
        const kyr_stream_stats st = stats(s.get());
        EXPECT_EQ(st.flushed, 0u);
        EXPECT_EQ(st.frames_processed, 2u) << "both frames before the junk are rendered";
    }
    EXPECT_EQ(pull_all(s.get(), 16).size(), 2 * kFrameFloats);

    ASSERT_EQ(kyr_stream_reset(s.get()), KYR_OK);
    ASSERT_EQ(push_bytes(s.get(), join({good, good})), KYR_OK);
    ASSERT_EQ(push_core(s.get(), pcm.data(), 2 * kFrame, 6), KYR_OK);
    ASSERT_EQ(kyr_stream_flush(s.get()), KYR_OK) << kyr_last_error_detail();
    EXPECT_EQ(stats(s.get()).flushed, 1u);
}

// Bytes that end inside a syncframe, or after too few bytes for a header,
// fail the flush as the end of a file does, naming the byte where the
// incomplete syncframe starts (after two whole ones of 2048 bytes); whole
// syncframes do not.
TEST(StreamEac3, FlushRefusesAnIncompleteLastSyncframe) {
    const Bytes good = joc_frame();
    ASSERT_EQ(good.size(), 2048u);
    struct Case {
        size_t tail;
        kyr_error code;
        std::string detail;
    };
    const Case cases[] = {
        {good.size() / 2, KYR_ERR_BITSTREAM_TRUNCATED,
         "eac3_transport: last syncframe extends past end of input (declared 2048 bytes, remaining 1024) at byte "
         "4096"},
        {3, KYR_ERR_EAC3_SYNCFRAME, "eac3_transport: syncframe header truncated at end of input at byte 4096"},
        {5, KYR_ERR_EAC3_SYNCFRAME,
         "eac3_transport: invalid syncframe header (silent resynchronisation is not allowed) at byte 4096"},
    };
    const std::vector<float> pcm = noise(6 * 3 * kFrame, 60);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        StreamPtr s = eac3_stream();
        const Bytes bytes = join({good, good, Bytes(good.begin(), good.begin() + c.tail)});
        // Pieces that split the incomplete syncframe change nothing.
        ASSERT_EQ(push_bytes(s.get(), bytes.data(), bytes.size() - 1), KYR_OK);
        ASSERT_EQ(push_bytes(s.get(), bytes.data() + bytes.size() - 1, 1), KYR_OK);
        ASSERT_EQ(push_core(s.get(), pcm.data(), 3 * kFrame, 6), KYR_OK);
        EXPECT_EQ(kyr_stream_flush(s.get()), c.code);
        EXPECT_EQ(kyr_last_error_detail(), c.detail);
        const kyr_stream_stats st = stats(s.get());
        EXPECT_EQ(st.frames_processed, 2u);
        EXPECT_EQ(st.flushed, 0u);
        EXPECT_EQ(push_bytes(s.get(), good), c.code) << "the reader's failure is sticky";
    }
}

// A syncframe coded at another rate than 48 kHz fails the push that brings
// it, naming the rate and the byte where it starts, before any of it is
// read; that failure is what every later push and flush reports, also when
// it is the first syncframe and no JOC container was ever seen.  The audio
// frames before it are rendered.
TEST(StreamEac3, SyncframeAtAnotherRateFailsThePushAndEveryFlush) {
    const Bytes good = joc_frame();
    ASSERT_EQ(good.size(), 2048u);
    // fscod is the top two bits of byte 4.
    const auto at_rate = [](Bytes frame, unsigned fscod) {
        frame[4] = static_cast<uint8_t>((frame[4] & 0x3Fu) | (fscod << 6));
        return frame;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        std::string detail;
        uint64_t frames_before;
    };
    const Case cases[] = {
        {"the first at 44.1 kHz", join({at_rate(good, 1), good, good}),
         "eac3_transport: syncframe coded at 44.1 kHz (only 48 kHz is read) at byte 0", 0},
        {"the third at 32 kHz", join({good, good, at_rate(good, 2), good}),
         "eac3_transport: syncframe coded at 32 kHz (only 48 kHz is read) at byte 4096", 2},
    };
    const std::vector<float> pcm = noise(6 * 4 * kFrame, 61);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamPtr s = eac3_stream();
        ASSERT_EQ(push_core(s.get(), pcm.data(), 4 * kFrame, 6), KYR_OK);
        // The bad syncframe's last byte comes with the second push.
        const size_t first = c.frames_before * good.size() + good.size() - 1;
        ASSERT_EQ(push_bytes(s.get(), c.bytes.data(), first), KYR_OK);
        EXPECT_EQ(push_bytes(s.get(), c.bytes.data() + first, c.bytes.size() - first), KYR_ERR_INPUT_FORMAT);
        EXPECT_EQ(kyr_last_error_detail(), c.detail);
        EXPECT_EQ(push_bytes(s.get(), good), KYR_ERR_INPUT_FORMAT);
        EXPECT_EQ(kyr_last_error_detail(), c.detail);
        for (int flush = 0; flush < 2; ++flush) {
            EXPECT_EQ(kyr_stream_flush(s.get()), KYR_ERR_INPUT_FORMAT);
            EXPECT_EQ(kyr_last_error_detail(), c.detail);
        }
        const kyr_stream_stats st = stats(s.get());
        EXPECT_EQ(st.frames_processed, c.frames_before);
        EXPECT_EQ(st.flushed, 0u);
        EXPECT_EQ(st.bytes_pushed, c.bytes.size()) << "nothing is taken after the failure";
    }
}

// Once the programme has failed, every push of any kind (objects16 and
// speaker-layout PCM are taken by a stream of any input kind) and every
// flush fail with that failure and its words, taking nothing, until a
// reset; nothing is left for a caller that goes on while its input is
// taken.  A reset stream then renders a good programme.
TEST(StreamEac3, AFailedProgrammeRefusesEveryPushAndFlushUntilAReset) {
    const Bytes good = joc_frame();
    ASSERT_EQ(good.size(), 2048u);
    const std::vector<float> pcm = noise(6 * 2 * kFrame, 62);
    struct Case {
        const char* name;
        kyr_error code;
        const char* detail;  // nullptr: only the code is known in advance
        kyr_error (*fail)(kyr_stream* s, const Bytes& good, const std::vector<float>& pcm);
    };
    const Case cases[] = {
        {"first syncframe at 44.1 kHz", KYR_ERR_INPUT_FORMAT,
         "eac3_transport: syncframe coded at 44.1 kHz (only 48 kHz is read) at byte 0",
         [](kyr_stream* s, const Bytes& g, const std::vector<float>&) {
             Bytes bad = g;
             bad[4] = static_cast<uint8_t>((bad[4] & 0x3Fu) | (1u << 6));  // fscod 1
             return push_bytes(s, join({bad, g, g}));
         }},
        // A long programme's bytes pushed in pieces of 5000 while the stream
        // takes them (it stops at 256 waiting audio frames, inside a
        // syncframe): the flush finds the last syncframe cut.
        {"bytes taken end inside a syncframe", KYR_ERR_BITSTREAM_TRUNCATED, nullptr,
         [](kyr_stream* s, const Bytes& g, const std::vector<float>&) {
             Bytes programme;
             while (programme.size() < 1000000) programme.insert(programme.end(), g.begin(), g.end());
             programme.resize(1000000);
             size_t at = 0;
             for (;;) {
                 uint32_t took = 0;
                 const size_t n = std::min<size_t>(5000, programme.size() - at);
                 EXPECT_EQ(push_bytes(s, programme.data() + at, n, &took), KYR_OK);
                 at += took;
                 if (took < n) break;
             }
             EXPECT_LT(at, programme.size());
             EXPECT_NE(at % 2048, 0u) << "the bytes taken end inside a syncframe";
             return kyr_stream_flush(s);
         }},
        {"core PCM that does not fit the programme", KYR_ERR_JOC_UNSUPPORTED_VARIANT,
         "eac3: core_channel_count_mismatch: the caller pushed 8-channel bed PCM but joc_dmx_config_idx=0 decodes "
         "to 6 channels",
         [](kyr_stream* s, const Bytes& g, const std::vector<float>&) {
             EXPECT_EQ(push_core(s, nullptr, 0, 8), KYR_OK);
             return push_bytes(s, join({g, g}));
         }},
        {"no JOC payload in the first 256 audio frames", KYR_ERR_EMDF_TRANSPORT,
         "emdf: no_contiguous_joc_container: none of the first 256 audio frames carries a JOC EMDF container",
         [](kyr_stream* s, const Bytes&, const std::vector<float>&) {
             Bytes plain;
             for (int f = 0; f < 300; ++f) {
                 const Bytes one = plain_frame();
                 plain.insert(plain.end(), one.begin(), one.end());
             }
             return push_bytes(s, plain);
         }},
    };
    const std::vector<float> blocks(kFrameFloats, 0.25f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamPtr s = eac3_stream();
        ASSERT_EQ(c.fail(s.get(), good, pcm), c.code);
        const std::string detail = kyr_last_error_detail();
        if (c.detail != nullptr) {
            EXPECT_EQ(detail, c.detail);
        }
        const kyr_stream_stats before = stats(s.get());
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            uint32_t taken = 9;
            EXPECT_EQ(push_bytes(s.get(), good.data(), good.size(), &taken), c.code);
            EXPECT_EQ(taken, 0u);
            EXPECT_EQ(kyr_last_error_detail(), detail);
            taken = 9;
            EXPECT_EQ(push_core(s.get(), pcm.data(), 2 * kFrame, 6, &taken), c.code);
            EXPECT_EQ(taken, 0u);
            EXPECT_EQ(kyr_last_error_detail(), detail);
            taken = 9;
            EXPECT_EQ(push_objects16(s.get(), blocks.data(), kFrame, &taken), c.code);
            EXPECT_EQ(taken, 0u);
            EXPECT_EQ(kyr_last_error_detail(), detail);
            taken = 9;
            EXPECT_EQ(push_pcm(s.get(), pcm.data(), kFrame, 2, &taken), c.code);
            EXPECT_EQ(taken, 0u);
            EXPECT_EQ(kyr_last_error_detail(), detail);
            EXPECT_EQ(kyr_stream_flush(s.get()), c.code);
            EXPECT_EQ(kyr_last_error_detail(), detail);
        }
        const kyr_stream_stats after = stats(s.get());
        EXPECT_EQ(after.bytes_pushed, before.bytes_pushed);
        EXPECT_EQ(after.samples_processed, before.samples_processed);
        EXPECT_EQ(after.frames_rendered, before.frames_rendered);
        EXPECT_EQ(after.flushed, 0u);

        ASSERT_EQ(kyr_stream_reset(s.get()), KYR_OK);
        ASSERT_EQ(push_bytes(s.get(), join({good, good})), KYR_OK) << kyr_last_error_detail();
        ASSERT_EQ(push_core(s.get(), pcm.data(), 2 * kFrame, 6), KYR_OK) << kyr_last_error_detail();
        ASSERT_EQ(kyr_stream_flush(s.get()), KYR_OK) << kyr_last_error_detail();
        EXPECT_EQ(stats(s.get()).frames_processed, 2u);
        EXPECT_EQ(pull_all(s.get(), 16).size(), 2 * kFrameFloats);
    }
}

// The limits themselves are settings like any other: a stream created with
// them renders every frame (each frame carries an OAMD update, which the
// speaker renderer takes at the metadata offset).
TEST(StreamEac3, SettingsAtTheirLimitsRender) {
    const struct {
        int32_t offset;
        double gain_db;
    } cases[] = {{1536, 200.0}, {1536, -200.0}, {1, 0.0}};
    const std::vector<float> pcm = noise(6 * 3 * kFrame, 63);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " " << c.gain_db);
        kyr_stream_config cfg = config(KYR_STREAM_INPUT_EAC3, KYR_STREAM_OUTPUT_SPEAKER);
        cfg.speaker_layout_name = "5.1";
        cfg.speaker_metadata_offset = c.offset;
        cfg.gain_db = c.gain_db;
        StreamPtr s = make_stream(cfg);
        ASSERT_TRUE(s);
        ASSERT_EQ(push_bytes(s.get(), join({joc_frame(), joc_frame(), joc_frame()})), KYR_OK)
            << kyr_last_error_detail();
        ASSERT_EQ(push_core(s.get(), pcm.data(), 3 * kFrame, 6), KYR_OK) << kyr_last_error_detail();
        ASSERT_EQ(kyr_stream_flush(s.get()), KYR_OK) << kyr_last_error_detail();
        EXPECT_EQ(stats(s.get()).frames_rendered, 3u);
        const std::vector<float> out = pull_all(s.get(), 6);
        ASSERT_EQ(out.size(), 3 * kFrame * 6);
        size_t finite = 0;
        for (float v : out) finite += std::isfinite(v) ? 1 : 0;
        EXPECT_EQ(finite, out.size());
    }
}

// E-AC-3 bytes and core PCM pushed far ahead of pulling: the stream holds
// 256 audio frames of each and reports what it took; a caller that goes on
// from there, pulling in between, loses nothing.  A queue full of frames
// without a JOC payload could never render, so it fails instead of waiting.
TEST(StreamEac3, InputIsBoundedAndNothingIsLost) {
    const size_t frames = 300;
    Bytes bytes;
    std::vector<size_t> starts;
    for (size_t f = 0; f < frames; ++f) {
        const Bytes one = f % 7 == 3 ? plain_frame() : joc_frame();
        starts.push_back(bytes.size());
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    starts.push_back(bytes.size());
    const std::vector<float> pcm = noise(6 * frames * kFrame, 61);

    StreamPtr ref = eac3_stream();
    std::vector<float> expected;
    for (size_t f = 0; f < frames; ++f) {
        ASSERT_EQ(push_bytes(ref.get(), bytes.data() + starts[f], starts[f + 1] - starts[f]), KYR_OK);
        ASSERT_EQ(push_core(ref.get(), pcm.data() + 6 * f * kFrame, kFrame, 6), KYR_OK);
        const std::vector<float> got = pull_all(ref.get(), 16);
        expected.insert(expected.end(), got.begin(), got.end());
    }
    ASSERT_EQ(kyr_stream_flush(ref.get()), KYR_OK);
    const std::vector<float> last = pull_all(ref.get(), 16);
    expected.insert(expected.end(), last.begin(), last.end());
    ASSERT_EQ(expected.size(), frames * kFrameFloats);

    StreamPtr s = eac3_stream();
    uint32_t took_bytes = 0;
    ASSERT_EQ(push_bytes(s.get(), bytes.data(), bytes.size(), &took_bytes), KYR_OK);
    // 256 queued audio frames, the next syncframe (which ended the last of
    // them) and less than 64 KiB beyond.
    EXPECT_GE(took_bytes, starts[257]);
    EXPECT_LT(took_bytes, starts[257] + 65536);
    uint32_t took_pcm = 0;
    ASSERT_EQ(push_core(s.get(), pcm.data(), frames * kFrame, 6, &took_pcm), KYR_OK);
    EXPECT_EQ(took_pcm, 267 * kFrame) << "256 frames, then 11 more as 11 frames fill the output";
    EXPECT_EQ(stats(s.get()).frames_processed, 11u);

    std::vector<float> out;
    size_t byte_at = took_bytes;
    size_t frame_at = took_pcm;
    while (byte_at < bytes.size() || frame_at < frames * kFrame) {
        const std::vector<float> got = pull_all(s.get(), 16);
        ASSERT_FALSE(got.empty());
        out.insert(out.end(), got.begin(), got.end());
        ASSERT_EQ(push_bytes(s.get(), bytes.data() + byte_at, bytes.size() - byte_at, &took_bytes), KYR_OK);
        byte_at += took_bytes;
        ASSERT_EQ(push_core(s.get(), pcm.data() + 6 * frame_at, frames * kFrame - frame_at, 6, &took_pcm), KYR_OK);
        frame_at += took_pcm;
    }
    ASSERT_EQ(kyr_stream_flush(s.get()), KYR_OK);
    const std::vector<float> rest = pull_all(s.get(), 16);
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(out, expected);

    Bytes plain;
    for (size_t f = 0; f < frames; ++f) {
        const Bytes one = plain_frame();
        plain.insert(plain.end(), one.begin(), one.end());
    }
    StreamPtr none = eac3_stream();
    EXPECT_EQ(push_bytes(none.get(), plain), KYR_ERR_EMDF_TRANSPORT);
    EXPECT_STREQ(kyr_last_error_detail(),
                 "emdf: no_contiguous_joc_container: none of the first 256 audio frames carries a JOC EMDF container");
}

// A syncframe whose OAMD payload has two metadata blocks (the second
// inactive), which only the lenient parse accepts.
Bytes two_block_frame() {
    test::JocFrameSpec spec;
    test::BitWriter body;
    oamd_test::put_update_info(body, 2);
    for (unsigned k = 0; k < spec.objects; ++k) {
        oamd_test::put_dynamic_block0(body, 10 + k, 20 + k, 0);
        oamd_test::put_inactive_block(body);
    }
    test::BitWriter w;
    test::oamd::put_header(w, 0, spec.objects);
    test::oamd::put_dynamic_program(w, spec.objects);
    test::oamd::put_element_list_header(w, false, 1);
    test::oamd::put_element(w, 1, body);
    test::EmdfContainerSpec container;
    container.payloads.push_back(test::payload(11, test::oamd::finish(w)));
    container.payloads.push_back(test::payload(14, test::joc_payload_for(spec)));
    test::Eac3HeaderSpec header;
    header.frame_bytes = spec.frame_bytes;
    Bytes frame = test::make_eac3_frame(header);
    const Bytes bytes = test::emdf_container_bytes(container);
    for (size_t i = 0; i < bytes.size(); ++i) frame[spec.container_byte + i] = bytes[i];
    return frame;
}

// Objects16 output carries the objects as they are and takes only what the
// strict OAMD parse accepts (at most 16 objects, one block); speaker output
// renders any programme its renderer takes.
TEST(StreamEac3, StrictAndLenientOamd) {
    test::JocFrameSpec many;
    many.oamd_objects = 20;
    for (const Bytes& frame : {joc_frame(many), two_block_frame()}) {
        const Bytes frames = join({frame, frame});
        StreamPtr strict = eac3_stream(KYR_STREAM_OUTPUT_OBJECTS16);
        EXPECT_EQ(push_bytes(strict.get(), frames), KYR_ERR_OAMD_UNSUPPORTED_VARIANT);
        const std::string detail = kyr_last_error_detail();
        EXPECT_EQ(detail.rfind("oamd: ", 0), 0u) << detail;
        StreamPtr lenient = eac3_stream(KYR_STREAM_OUTPUT_SPEAKER);
        EXPECT_EQ(push_bytes(lenient.get(), frames), KYR_OK) << kyr_last_error_detail();
    }
    // Two blocks render to speakers.
    StreamPtr s = eac3_stream(KYR_STREAM_OUTPUT_SPEAKER);
    ASSERT_EQ(push_bytes(s.get(), join({two_block_frame(), two_block_frame()})), KYR_OK);
    const std::vector<float> pcm = noise(6 * kFrame, 56);
    ASSERT_EQ(push_core(s.get(), pcm.data(), kFrame, 6), KYR_OK) << kyr_last_error_detail();
    EXPECT_EQ(stats(s.get()).frames_rendered, 1u);
}

// An audio frame whose substreams contradict its JOC payload fails the
// push that closes it, but keeps its place with neutral parameters: every
// later frame still meets its own core PCM, exactly as if the bad frame
// had carried no JOC payload.
TEST(StreamEac3, CrossLayerFailureKeepsThePairing) {
    const Bytes good = joc_frame();
    const Bytes stereo_header = joc_frame({}, 2);  // 2 full-band channels, 5 in the JOC payload
    const Bytes none = plain_frame();
    const std::vector<float> pcm = noise(6 * 5 * kFrame, 57);

    StreamPtr s = eac3_stream();
    EXPECT_EQ(push_bytes(s.get(), join({good, good, stereo_header, good, good})), KYR_ERR_JOC_UNSUPPORTED_VARIANT);
    const std::string detail = kyr_last_error_detail();
    EXPECT_NE(detail.find("core_channel_count_mismatch"), std::string::npos) << detail;
    ASSERT_EQ(push_core(s.get(), pcm.data(), 5 * kFrame, 6), KYR_OK);
    ASSERT_EQ(kyr_stream_flush(s.get()), KYR_OK);
    kyr_stream_stats st = stats(s.get());
    EXPECT_EQ(st.frames_processed, 5u);
    EXPECT_EQ(st.silent_frames, 1u);

    StreamPtr ref = eac3_stream();
    ASSERT_EQ(push_bytes(ref.get(), join({good, good, none, good, good})), KYR_OK);
    ASSERT_EQ(push_core(ref.get(), pcm.data(), 5 * kFrame, 6), KYR_OK);
    ASSERT_EQ(kyr_stream_flush(ref.get()), KYR_OK);
    const std::vector<float> expected = pull_all(ref.get(), 16);
    ASSERT_EQ(expected.size(), 5 * kFrameFloats);
    EXPECT_EQ(pull_all(s.get(), 16), expected);
}

// Bytes pushed one at a time, or in odd pieces, make the same frames as
// one push; PCM may run ahead of the bytes or behind them.
TEST(StreamEac3, PiecesOfAnySize) {
    const Bytes bytes = join({joc_frame(), dependent_frame(), plain_frame(), joc_frame(), joc_frame({}, 7, 0)});
    const std::vector<float> pcm = noise(6 * 4 * kFrame, 58);
    StreamPtr one = eac3_stream(KYR_STREAM_OUTPUT_SPEAKER);
    ASSERT_EQ(push_bytes(one.get(), bytes), KYR_OK);
    ASSERT_EQ(push_core(one.get(), pcm.data(), 4 * kFrame, 6), KYR_OK);
    ASSERT_EQ(kyr_stream_flush(one.get()), KYR_OK);
    const std::vector<float> expected = pull_all(one.get(), 6);
    ASSERT_EQ(expected.size(), 4 * kFrame * 6);

    StreamPtr bytewise = eac3_stream(KYR_STREAM_OUTPUT_SPEAKER);
    ASSERT_EQ(push_core(bytewise.get(), pcm.data(), 4 * kFrame, 6), KYR_OK);
    for (uint8_t b : bytes) ASSERT_EQ(push_bytes(bytewise.get(), &b, 1), KYR_OK);
    ASSERT_EQ(kyr_stream_flush(bytewise.get()), KYR_OK);
    EXPECT_EQ(stats(bytewise.get()).bytes_pushed, bytes.size());
    EXPECT_EQ(pull_all(bytewise.get(), 6), expected);

    StreamPtr odd = eac3_stream(KYR_STREAM_OUTPUT_SPEAKER);
    size_t b = 0;
    size_t t = 0;
    while (b < bytes.size() || t < 4 * kFrame) {
        const size_t nb = std::min<size_t>(333, bytes.size() - b);
        const size_t nt = std::min<size_t>(777, 4 * kFrame - t);
        ASSERT_EQ(push_bytes(odd.get(), bytes.data() + b, nb), KYR_OK);
        ASSERT_EQ(push_core(odd.get(), pcm.data() + 6 * t, nt, 6), KYR_OK);
        b += nb;
        t += nt;
    }
    ASSERT_EQ(kyr_stream_flush(odd.get()), KYR_OK);
    EXPECT_EQ(pull_all(odd.get(), 6), expected);
}

TEST(StreamEac3, PushesAfterFlushAreRefused) {
    StreamPtr s = eac3_stream();
    ASSERT_EQ(push_bytes(s.get(), joc_frame()), KYR_OK);
    ASSERT_EQ(kyr_stream_flush(s.get()), KYR_OK);
    uint32_t consumed = 9;
    const Bytes more = joc_frame();
    EXPECT_EQ(push_bytes(s.get(), more.data(), more.size(), &consumed), KYR_ERR_STATE);
    EXPECT_EQ(consumed, 0u);
    EXPECT_STREQ(kyr_last_error_detail(), "emdf: stream is flushed; reset it before pushing more input");
    const std::vector<float> pcm(6 * 10, 0.0f);
    EXPECT_EQ(push_core(s.get(), pcm.data(), 10, 6), KYR_ERR_STATE);
    EXPECT_STREQ(kyr_last_error_detail(), "dsp: stream is flushed; reset it before pushing more input");
    EXPECT_EQ(stats(s.get()).bytes_pushed, more.size());
}

}  // namespace
}  // namespace kyr::stream_test
