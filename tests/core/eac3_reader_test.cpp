/*
 * Tests two layers of syncframe reading. parse_syncframe_header reads one AC-3 or E-AC-3 header
 * from a buffer at a byte offset, fills a Frame and returns parsed, incomplete or invalid. The
 * incremental FrameReader sits on top: the caller pushes bytes, sets eof once the input is over,
 * and calls next() repeatedly. next() returns 0 with a frame, 1 when it needs more input or has
 * ended cleanly, and 2 once it has failed, leaving error and message set. Test frames come from
 * make_eac3_frame and make_ac3_frame, and failure_status turns a failed reader into a Status whose
 * message ends with the failing byte position.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/eac3_reader.h"
#include "tools/syncframe.h"

namespace kyr::eac3 {
namespace {

using test::Eac3HeaderSpec;
using test::make_eac3_frame;

// Joins the byte vectors in order into one stream, so frame i starts at the sum of the sizes
// before it.
std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A dependent substream (strmtyp 1) carries a chanmap, so chanmap_present is set; bsid 16 marks
// E-AC-3, and data points at the header because the offset is 0.
TEST(SyncframeHeader, Eac3FieldsIncludingDependentChanmap) {
    Eac3HeaderSpec header;
    header.strmtyp = 1;
    header.substreamid = 5;
    header.frame_bytes = 600;
    header.acmod = 2;
    header.lfeon = false;
    header.compr = 0x55;
    header.chanmap = 0xA5C3;
    const auto bytes = make_eac3_frame(header);
    Frame f;
    ASSERT_EQ(parse_syncframe_header(bytes.data(), bytes.size(), 0, &f), HeaderResult::parsed);
    EXPECT_TRUE(f.eac3);
    EXPECT_EQ(f.strmtyp, 1);
    EXPECT_EQ(f.substreamid, 5);
    EXPECT_EQ(f.size, 600u);
    EXPECT_EQ(f.acmod, 2);
    EXPECT_FALSE(f.lfeon);
    EXPECT_EQ(f.bsid, 16);
    EXPECT_TRUE(f.chanmap_present);
    EXPECT_EQ(f.chanmap, 0xA5C3);
    EXPECT_EQ(f.data, bytes.data());
}

TEST(SyncframeHeader, Acmod0WithCompr2ShiftsChanmap) {
    Eac3HeaderSpec header;
    header.strmtyp = 1;
    header.acmod = 0;
    // With acmod 0 the header holds a second compression field, which moves chanmap further into
    // the header, as the length checks below show.
    header.compr = 1;
    header.compr2 = 2;
    header.chanmap = 0x1234;
    const auto bytes = make_eac3_frame(header);
    Frame f;
    ASSERT_EQ(parse_syncframe_header(bytes.data(), bytes.size(), 0, &f), HeaderResult::parsed);
    EXPECT_EQ(f.chanmap, 0x1234);
    // chanmap ends at bit 59 + 14 + 16 = 89: byte 11 is needed, byte 12 is not.
    EXPECT_EQ(parse_syncframe_header(bytes.data(), 11, 0, nullptr), HeaderResult::incomplete);
    EXPECT_EQ(parse_syncframe_header(bytes.data(), 12, 0, &f), HeaderResult::parsed);
}

// The default spec is an independent frame with acmod 7 and LFE on. Its header fits in 7 bytes,
// and 6 bytes are reported incomplete. Five bytes, a null buffer and an offset past the length are
// all rejected as invalid rather than incomplete.
TEST(SyncframeHeader, IndependentFrameHasNoChanmap) {
    Eac3HeaderSpec header;
    const auto bytes = make_eac3_frame(header);
    Frame f;
    ASSERT_EQ(parse_syncframe_header(bytes.data(), 7, 0, &f), HeaderResult::parsed);
    EXPECT_FALSE(f.chanmap_present);
    EXPECT_EQ(f.chanmap, 0);
    EXPECT_EQ(f.acmod, 7);
    EXPECT_TRUE(f.lfeon);
    EXPECT_EQ(parse_syncframe_header(bytes.data(), 6, 0, &f), HeaderResult::incomplete);
    EXPECT_EQ(parse_syncframe_header(nullptr, 100, 0, &f), HeaderResult::invalid);
    EXPECT_EQ(parse_syncframe_header(bytes.data(), 5, 0, &f), HeaderResult::invalid);
    EXPECT_EQ(parse_syncframe_header(bytes.data(), 10, 11, &f), HeaderResult::invalid);
}

// AC-3 frame size is 2 * kAc3FrameWords[fscod][frmsizecod] bytes, e.g. fscod 1, code 16 gives 278
// words, so 556 bytes. Each case runs with LFE off and on, so lfeon is found wherever the acmod
// puts it.
TEST(SyncframeHeader, Ac3FrameSizesAndLfePosition) {
    struct Case {
        unsigned fscod, frmsizecod, acmod;
        uint64_t bytes;
    };
    const Case cases[] = {
        {0, 0, 2, 128},  {0, 37, 7, 2560}, {1, 0, 1, 138},   {1, 16, 3, 556},
        {1, 17, 5, 558}, {1, 37, 6, 2788}, {2, 36, 0, 3840}, {0, 28, 4, 1536},
    };
    for (const Case& c : cases) {
        for (bool lfe : {false, true}) {
            const auto bytes = test::make_ac3_frame(c.fscod, c.frmsizecod, c.acmod, lfe, 7);
            Frame f;
            ASSERT_EQ(parse_syncframe_header(bytes.data(), bytes.size(), 0, &f), HeaderResult::parsed);
            EXPECT_FALSE(f.eac3);
            EXPECT_EQ(f.size, c.bytes) << c.fscod << "/" << c.frmsizecod;
            EXPECT_EQ(f.acmod, c.acmod);
            EXPECT_EQ(f.lfeon, lfe) << "acmod " << c.acmod;
            // bsid 8 is what marks these frames as AC-3 rather than E-AC-3.
            EXPECT_EQ(f.bsid, 8);
        }
    }
    // At 44.1 kHz (fscod 1), odd codes are one word longer than the even code before them.
    EXPECT_EQ(kAc3FrameWords[1][17], 279);
    EXPECT_EQ(kAc3FrameWords[1][16], 278);
    // Checks the table's 38 codes in pairs (0 and 1 up to 36 and 37). At 48 and 32 kHz the codes
    // of a pair are equal, and a 32 kHz frame is 1.5 times the 48 kHz one, e.g. code 36 gives 1280
    // words at 48 kHz and 1920 words (3840 bytes) at 32 kHz.
    for (unsigned code = 0; code < 38; code += 2) {
        EXPECT_EQ(kAc3FrameWords[0][code], kAc3FrameWords[0][code + 1]);
        EXPECT_EQ(kAc3FrameWords[1][code] + 1, kAc3FrameWords[1][code + 1]);
        EXPECT_EQ(kAc3FrameWords[2][code], kAc3FrameWords[2][code + 1]);
        EXPECT_EQ(kAc3FrameWords[2][code] * 2, kAc3FrameWords[0][code] * 3);
    }
}

// AC-3 rejects fscod 3 and any frmsizecod from 38 up, including 63, the largest 6-bit code; 7
// bytes are enough to tell.
TEST(SyncframeHeader, Ac3InvalidCodes) {
    auto bad_fscod = test::make_ac3_frame(3, 0, 2, false, 7);
    EXPECT_EQ(parse_syncframe_header(bad_fscod.data(), 7, 0, nullptr), HeaderResult::invalid);
    auto bad_size = test::make_ac3_frame(0, 38, 2, false, 7);
    EXPECT_EQ(parse_syncframe_header(bad_size.data(), 7, 0, nullptr), HeaderResult::invalid);
    auto ok = test::make_ac3_frame(0, 63, 2, false, 7);
    EXPECT_EQ(parse_syncframe_header(ok.data(), 7, 0, nullptr), HeaderResult::invalid);
}

// The sample rate of every rate code (E-AC-3: fscod, then fscod2 in the
// place of numblkscod when fscod is 3; AC-3: fscod), read at every rate:
// the reader hands out frames whatever their rate.
TEST(SyncframeHeader, SampleRateOfEveryCode) {
    struct Case {
        bool eac3;
        unsigned fscod;
        unsigned second;  // numblkscod, or fscod2 when fscod is 3
        uint32_t rate;
    };
    // fscod2 3 has no rate: the frame still parses and is handed out, only with sample_rate 0.
    const Case cases[] = {
        {true, 0, 3, 48000},  {true, 0, 0, 48000},  {true, 1, 3, 44100},  {true, 1, 1, 44100}, {true, 2, 3, 32000},
        {true, 2, 2, 32000},  {true, 3, 0, 24000},  {true, 3, 1, 22050},  {true, 3, 2, 16000}, {true, 3, 3, 0},
        {false, 0, 0, 48000}, {false, 1, 0, 44100}, {false, 2, 0, 32000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.eac3 ? "E-AC-3" : "AC-3") + " fscod " + std::to_string(c.fscod) + "/" +
                     std::to_string(c.second));
        std::vector<uint8_t> bytes;
        if (c.eac3) {
            Eac3HeaderSpec header;
            header.frame_bytes = 256;
            header.fscod = c.fscod;
            header.numblkscod = c.second;
            bytes = make_eac3_frame(header);
        } else {
            // frmsizecod 8 with a length of 2 * the table's words makes the built frame exactly
            // its declared size, which the size check below relies on.
            bytes = test::make_ac3_frame(c.fscod, 8, 2, false, 2u * kAc3FrameWords[c.fscod][8]);
        }
        Frame f;
        ASSERT_EQ(parse_syncframe_header(bytes.data(), bytes.size(), 0, &f), HeaderResult::parsed);
        EXPECT_EQ(f.sample_rate, c.rate);
        EXPECT_EQ(f.size, bytes.size());
        size_t size = 0;
        // frame_bytes must agree with the parser, and the reader must hand out the single frame
        // and then end cleanly at eof.
        EXPECT_EQ(FrameReader::frame_bytes(bytes.data(), bytes.size(), 0, &size), KYR_OK);
        FrameReader r{};
        r.push(bytes.data(), bytes.size());
        r.eof = true;
        ASSERT_EQ(r.next(&f), 0) << r.message;
        EXPECT_EQ(f.sample_rate, c.rate);
        EXPECT_EQ(r.next(&f), 1);
    }
}

// An empty reader returns 1 both before and after eof; ending with no bytes at all is not a
// failure.
TEST(FrameReader, FreshReaderWantsInput) {
    FrameReader r{};
    EXPECT_EQ(r.next(nullptr), 1);
    r.eof = true;
    EXPECT_EQ(r.next(nullptr), 1);
    EXPECT_FALSE(r.failed);
}

// Each tail only makes the reader wait until eof is set, and is judged after that. A 3-byte tail
// starting 0x0B 0x77, like any 2-byte tail, counts as a truncated header, while 5 bytes with bad
// fields or 4 bytes with no syncword count as invalid.
TEST(FrameReader, ShortTailsAtEndOfInput) {
    struct Case {
        std::vector<uint8_t> tail;
        const char* message;
    };
    const Case cases[] = {
        {{0x0B, 0x77, 0x00}, "syncframe header truncated at end of input"},
        {{0x12, 0x34}, "syncframe header truncated at end of input"},
        {{0x0B, 0x77, 0x00, 0x00, 0x00}, "invalid syncframe header (silent resynchronisation is not allowed)"},
        {{0x01, 0x02, 0x03, 0x04}, "invalid syncframe header (silent resynchronisation is not allowed)"},
    };
    for (const Case& c : cases) {
        FrameReader r{};
        r.push(c.tail.data(), c.tail.size());
        EXPECT_EQ(r.next(nullptr), 1);
        r.eof = true;
        EXPECT_EQ(r.next(nullptr), 2);
        EXPECT_EQ(r.error, KYR_ERR_EAC3_SYNCFRAME);
        EXPECT_EQ(r.message, c.message);
    }
}

// Six bytes with a wrong syncword are rejected without waiting for eof. The reader never scans
// forward for the next syncword.
TEST(FrameReader, GarbageFailsAtOnceWithoutEof) {
    const std::vector<uint8_t> bytes{0x0B, 0x78, 0, 0, 0, 0};
    FrameReader r{};
    r.push(bytes.data(), bytes.size());
    EXPECT_EQ(r.next(nullptr), 2);
    EXPECT_EQ(r.error, KYR_ERR_EAC3_SYNCFRAME);
    EXPECT_EQ(r.message, "invalid syncframe header (silent resynchronisation is not allowed)");
}

// Eight bytes do not reach the end of a dependent header's chanmap, so the reader waits; the rest
// of the frame then completes it. With eof set after those 8 bytes, the same cut is a truncated
// header.
TEST(FrameReader, DependentHeaderSplitAcrossPushes) {
    Eac3HeaderSpec header;
    header.strmtyp = 1;
    header.acmod = 2;
    header.frame_bytes = 256;
    header.chanmap = 0x0040;
    const auto bytes = make_eac3_frame(header);
    FrameReader r{};
    r.push(bytes.data(), 8);
    EXPECT_EQ(r.next(nullptr), 1);
    r.push(bytes.data() + 8, bytes.size() - 8);
    Frame f;
    ASSERT_EQ(r.next(&f), 0);
    EXPECT_EQ(f.chanmap, 0x0040);
    EXPECT_EQ(f.size, 256u);

    FrameReader cut{};
    cut.push(bytes.data(), 8);
    cut.eof = true;
    EXPECT_EQ(cut.next(nullptr), 2);
    EXPECT_EQ(cut.message, "syncframe header truncated at end of input");
}

// The default frame declares 1536 bytes; only 1000 are pushed, so the reader waits and then fails
// as truncated at eof.
TEST(FrameReader, LastFrameLongerThanInput) {
    const auto frame = make_eac3_frame(Eac3HeaderSpec{});
    FrameReader r{};
    r.push(frame.data(), 1000);
    EXPECT_EQ(r.next(nullptr), 1);
    r.eof = true;
    EXPECT_EQ(r.next(nullptr), 2);
    EXPECT_EQ(r.error, KYR_ERR_BITSTREAM_TRUNCATED);
    EXPECT_EQ(r.message, "last syncframe extends past end of input (declared 1536 bytes, remaining 1000)");
    // Finished: pushes are ignored and the failure stays.
    r.push(frame.data() + 1000, frame.size() - 1000);
    EXPECT_EQ(r.next(nullptr), 2);
    EXPECT_EQ(r.message, "last syncframe extends past end of input (declared 1536 bytes, remaining 1000)");
    // After failing, the reader no longer buffers pushed bytes.
    EXPECT_EQ(r.buffer.size(), 1000u);
}

// Two 1536-byte frames, the second marked by filler 0x11. 3000 bytes hold the first frame but not
// the 3072 needed for the second.
TEST(FrameReader, OffsetsSurviveCompaction) {
    Eac3HeaderSpec header;
    auto a = make_eac3_frame(header);
    header.filler = 0x11;
    auto b = make_eac3_frame(header);
    const auto stream = concat({a, b});
    FrameReader r{};
    r.push(stream.data(), 3000);
    Frame f;
    ASSERT_EQ(r.next(&f), 0);
    EXPECT_EQ(f.offset, 0u);
    EXPECT_EQ(r.next(&f), 1);
    // This push drops the consumed first frame: base_offset counts the dropped bytes, so offsets
    // stay measured from the first byte ever pushed.
    r.push(stream.data() + 3000, stream.size() - 3000);
    EXPECT_EQ(r.base_offset, 1536u);
    ASSERT_EQ(r.next(&f), 0);
    EXPECT_EQ(f.offset, 1536u);
    EXPECT_EQ(f.data[100], 0x11);
    r.eof = true;
    EXPECT_EQ(r.next(nullptr), 1);
}

TEST(FrameReader, NextNullConsumesAndTwoByteFrame) {
    // frmsiz 0 declares a 2-byte frame; its header bits come from the bytes
    // that follow, and the next header is expected 2 bytes later.
    std::vector<uint8_t> stream{0x0B, 0x77, 0x00, 0x00, 0xF0, 0x80, 0x00, 0x00, 0x00, 0x00};
    FrameReader r{};
    r.push(stream.data(), stream.size());
    Frame f;
    ASSERT_EQ(r.next(&f), 0);
    EXPECT_EQ(f.size, 2u);
    EXPECT_EQ(f.offset, 0u);
    // next(nullptr) still consumes, which is why it reaches the broken header.
    EXPECT_EQ(r.next(nullptr), 2);
    EXPECT_EQ(r.message, "invalid syncframe header (silent resynchronisation is not allowed)");

    const auto frame = make_eac3_frame(Eac3HeaderSpec{});
    FrameReader n{};
    n.push(frame.data(), frame.size());
    n.push(frame.data(), frame.size());
    // The first frame is skipped without output, so the next frame reported is the copy at 1536.
    EXPECT_EQ(n.next(nullptr), 0);
    ASSERT_EQ(n.next(&f), 0);
    EXPECT_EQ(f.offset, 1536u);
}

// frame_bytes checks the header at the offset and that the whole declared frame fits. Too few
// bytes for the frame means truncated; too few for a header, or an offset at or past the length,
// means a syncframe error. Null arguments are rejected, and out keeps 1 on every failure.
TEST(FrameReader, FrameBytesResults) {
    Eac3HeaderSpec header;
    header.frame_bytes = 768;
    const auto frame = make_eac3_frame(header);
    size_t out = 0;
    EXPECT_EQ(FrameReader::frame_bytes(frame.data(), 768, 0, &out), KYR_OK);
    EXPECT_EQ(out, 768u);
    out = 1;
    EXPECT_EQ(FrameReader::frame_bytes(frame.data(), 700, 0, &out), KYR_ERR_BITSTREAM_TRUNCATED);
    EXPECT_EQ(FrameReader::frame_bytes(frame.data(), 5, 0, &out), KYR_ERR_EAC3_SYNCFRAME);
    EXPECT_EQ(FrameReader::frame_bytes(frame.data(), 768, 768, &out), KYR_ERR_EAC3_SYNCFRAME);
    EXPECT_EQ(FrameReader::frame_bytes(frame.data(), 768, 1000, &out), KYR_ERR_EAC3_SYNCFRAME);
    EXPECT_EQ(FrameReader::frame_bytes(nullptr, 768, 0, &out), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(FrameReader::frame_bytes(frame.data(), 768, 0, nullptr), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(out, 1u);
}

// The failure every owner reports names the byte where the stream breaks,
// counted from the first byte ever pushed, whatever the pieces (pieces of
// one byte, of 17, and larger than the stream); later pushes move nothing.
TEST(FrameReader, FailureStatusNamesTheByteWhereTheStreamBreaks) {
    const auto frame = make_eac3_frame(Eac3HeaderSpec{});  // 1536 bytes
    ASSERT_EQ(frame.size(), 1536u);
    // 0x0B 0x78 is one bit off the syncword, so this noise cannot start a frame.
    const std::vector<uint8_t> noise{0x0B, 0x78, 1, 2, 3, 4, 5, 6};
    struct Case {
        std::vector<uint8_t> stream;
        kyr_error code;
        std::string message;
    };
    // Positions are multiples of the 1536-byte frame: the noise after three frames starts at 4608,
    // and the cut third frame at 3072.
    const std::vector<Case> cases = {
        {concat({frame, frame, frame, noise, frame}), KYR_ERR_EAC3_SYNCFRAME,
         "invalid syncframe header (silent resynchronisation is not allowed) at byte 4608"},
        {concat({noise, frame}), KYR_ERR_EAC3_SYNCFRAME,
         "invalid syncframe header (silent resynchronisation is not allowed) at byte 0"},
        {concat({frame, frame, std::vector<uint8_t>(frame.begin(), frame.begin() + 1000)}), KYR_ERR_BITSTREAM_TRUNCATED,
         "last syncframe extends past end of input (declared 1536 bytes, remaining 1000) at byte 3072"},
        {concat({frame, frame, std::vector<uint8_t>{0x0B, 0x77, 0x00}}), KYR_ERR_EAC3_SYNCFRAME,
         "syncframe header truncated at end of input at byte 3072"},
    };
    for (const Case& c : cases) {
        for (const size_t piece : {size_t{1}, size_t{17}, c.stream.size()}) {
            SCOPED_TRACE(c.message + " / " + std::to_string(piece));
            FrameReader r{};
            size_t fed = 0;
            int rc = 0;
            // Feeds the stream one piece at a time, sets eof only once all of it is fed, and stops
            // at the first failure. A 1 after eof would mean a clean end, which none of these
            // streams may reach.
            while ((rc = r.next(nullptr)) != 2) {
                if (rc == 0) continue;
                ASSERT_FALSE(r.eof) << "the stream ended without a failure";
                if (fed == c.stream.size()) {
                    r.eof = true;
                    continue;
                }
                const size_t n = std::min(piece, c.stream.size() - fed);
                r.push(c.stream.data() + fed, n);
                fed += n;
            }
            // This push comes after the failure, and the status must not move.
            r.push(frame.data(), frame.size());
            const Status s = failure_status(r);
            EXPECT_EQ(s.code, c.code);
            EXPECT_EQ(s.stage, "eac3_transport");
            EXPECT_EQ(s.message, c.message);
        }
    }
}

// Every way of cutting a stream into pushes yields the same frames.
TEST(FrameReader, ChunkingDoesNotChangeFrames) {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint64_t> expected_offsets;
    uint64_t at = 0;
    std::mt19937 rng(42);
    for (int i = 0; i < 40; ++i) {
        Eac3HeaderSpec header;
        header.frame_bytes = 2 * (8 + static_cast<unsigned>(rng() % 300));
        header.strmtyp = i % 3 == 2 ? 1 : 0;
        header.substreamid = static_cast<unsigned>(i % 8);
        header.acmod = static_cast<unsigned>(rng() % 8);
        if (header.strmtyp == 1 && (i % 2)) header.chanmap = static_cast<uint16_t>(rng());
        header.filler = static_cast<uint8_t>(i);
        frames.push_back(make_eac3_frame(header));
        expected_offsets.push_back(at);
        at += header.frame_bytes;
    }
    frames.push_back(test::make_ac3_frame(1, 5, 3, true, 210));
    expected_offsets.push_back(at);
    const auto stream = concat(frames);

    for (int trial = 0; trial < 60; ++trial) {
        FrameReader r{};
        std::vector<uint64_t> offsets;
        std::vector<uint8_t> firsts;
        size_t fed = 0;
        // Trials 0 to 9 push 1 byte at a time, 10 to 29 up to 17 bytes, and the rest up to 4000.
        const size_t max_chunk = trial < 10 ? 1 : (trial < 30 ? 17 : 4000);
        while (true) {
            Frame f;
            int rc = r.next(&f);
            if (rc == 0) {
                offsets.push_back(f.offset);
                ASSERT_EQ(f.offset, expected_offsets[offsets.size() - 1]);
                ASSERT_EQ(f.size, frames[offsets.size() - 1].size());
                ASSERT_EQ(0, memcmp(f.data, frames[offsets.size() - 1].data(), f.size));
                continue;
            }
            ASSERT_EQ(rc, 1) << r.message;
            if (fed == stream.size()) {
                // A 1 after eof with everything fed is a clean end.
                if (r.eof) break;
                r.eof = true;
                continue;
            }
            const size_t n = std::min<size_t>(stream.size() - fed, 1 + rng() % max_chunk);
            r.push(stream.data() + fed, n);
            fed += n;
        }
        EXPECT_EQ(offsets, expected_offsets) << "trial " << trial;
        EXPECT_FALSE(r.failed);
        // The buffer stays near one chunk plus one frame, never the whole stream, so consumed
        // frames are dropped.
        EXPECT_LT(r.buffer.size(), 4000u + 600u);
    }
}

}  // namespace
}  // namespace kyr::eac3
