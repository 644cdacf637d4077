// Streaming WAV writer: header forms at the RIFF/RF64 boundary, the declared
// frame count contract, and the int24 packing table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "tools/test_env.h"
#include "writers/le_bytes.h"
#include "writers/wav_writer.h"

namespace kyr::io {
namespace {

using test::le16;
using test::le32;
using test::le64;
using test::read_file;
using test::tag;

// One value for pack_int24 and the three bytes it must produce, least significant first.
struct PackCase {
    float in;
    uint8_t b0, b1, b2;
};

// Values are multiplied by 8388607 and cut toward zero. 0.5 gives 4194303.5, kept as 4194303 =
// 0x3FFFFF, and -0.25 gives -2097151. Results are held within ±8388607, so -1 and anything lower
// pack as 0x800001 (01 00 80). Infinities clamp, and NaN becomes 0.
TEST(PackInt24, ValueTable) {
    const float inf = std::numeric_limits<float>::infinity();
    const PackCase cases[] = {
        {1.0f, 0xFF, 0xFF, 0x7F},
        {0.5f, 0xFF, 0xFF, 0x3F},   // 4194303
        {-0.5f, 0x01, 0x00, 0xC0},  // -4194303
        {-1.0f, 0x01, 0x00, 0x80},  // -8388607, never -8388608
        {-7.0f, 0x01, 0x00, 0x80},
        {2.0f, 0xFF, 0xFF, 0x7F},
        {inf, 0xFF, 0xFF, 0x7F},
        {-inf, 0x01, 0x00, 0x80},
        {std::numeric_limits<float>::quiet_NaN(), 0x00, 0x00, 0x00},
        {1.0e-7f, 0x00, 0x00, 0x00},  // |x| * 8388607 < 1
        {-1.0e-7f, 0x00, 0x00, 0x00},
        {0.0f, 0x00, 0x00, 0x00},
        {-0.25f, 0x01, 0x00, 0xE0},  // -0.25 * 8388607 = -2097151.75 -> -2097151
    };
    for (const PackCase& c : cases) {
        // The string starts longer than three bytes, so the size check shows pack_int24 replaces
        // its output rather than appending to it.
        std::string out = "stale content longer than three bytes";
        // Arguments are samples, frame count and channel count.
        pack_int24(&c.in, 1, 1, out);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(static_cast<uint8_t>(out[0]), c.b0) << c.in;
        EXPECT_EQ(static_cast<uint8_t>(out[1]), c.b1) << c.in;
        EXPECT_EQ(static_cast<uint8_t>(out[2]), c.b2) << c.in;
    }
}

TEST(PackInt24, SizeIsFramesTimesChannelsTimesThree) {
    const std::vector<float> in(2 * 5, 0.25f);
    std::string out;
    // 5 frames * 2 channels * 3 bytes = 30; a zero frame count leaves the output empty.
    pack_int24(in.data(), 5, 2, out);
    EXPECT_EQ(out.size(), 30u);
    pack_int24(in.data(), 0, 2, out);
    EXPECT_TRUE(out.empty());
}

// Header of a writer opened with a declared count; only the header is
// written, so huge counts cost nothing.
struct HeaderCase {
    uint32_t channels;
    SampleFormat format;
    // The declared frame count passed to open.
    uint64_t frames;
    // Whether open must choose the RF64 layout for that count.
    bool rf64;
    uint64_t data_bytes;  // D = frames * block align
    // L is the fmt body length, 16 up to two channels and 40 above. For 536870907 stereo float
    // frames, D = 4294967256 and D + 16 + 20 = 4294967292.
    uint64_t riff_size;   // D + L + 20 (RIFF) or D + L + 56 (RF64)
};

// Each pair straddles the limit. 715827876 * 6 = 4294967256 plus 36 fits in 32 bits. 715827877 * 6
// = 4294967262 plus 36 is 4294967298 and needs RF64, whose size is D + 16 + 56 = 4294967334.
// Sixteen channels use the 40-byte fmt: 67108863 * 64 + 60 = 4294967292.
TEST(WavWriter, RiffRf64Boundary) {
    const HeaderCase cases[] = {
        {2, SampleFormat::float32, 536870907, false, 4294967256ull, 4294967292ull},
        {2, SampleFormat::float32, 536870908, true, 4294967264ull, 4294967336ull},
        {2, SampleFormat::int24, 715827876, false, 4294967256ull, 4294967292ull},
        {2, SampleFormat::int24, 715827877, true, 4294967262ull, 4294967334ull},
        {16, SampleFormat::float32, 67108863, false, 4294967232ull, 4294967292ull},
        {16, SampleFormat::float32, 67108864, true, 4294967296ull, 4294967392ull},
        // D + L + 20 exactly 0xFFFFFFFF still gives the RIFF form.
        {1, SampleFormat::int24, 1431655753, false, 4294967259ull, 4294967295ull},
        {1, SampleFormat::int24, 1431655754, true, 4294967262ull, 4294967334ull},
        {2, SampleFormat::float32, 0, false, 0, 36},
        // The largest count whose RF64 sizes fit 64 bits.
        {2, SampleFormat::float32, (UINT64_MAX - 72) / 8, true, (UINT64_MAX - 72) / 8 * 8,
         (UINT64_MAX - 72) / 8 * 8 + 72},
    };
    test::TempDir dir;
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch, " << c.frames << " frames");
        const std::string path = dir.file("h.wav");
        {
            // The writer is left without finalize. The file then holds exactly the header open
            // wrote, whose size fields already describe the declared count.
            WavWriter w;
            ASSERT_TRUE(w.open(path, c.channels, 48000, c.format, c.frames).ok());
            EXPECT_EQ(w.rf64(), c.rf64);
        }
        const auto b = read_file(path);
        const uint32_t fmt_len = c.channels > 2 ? 40 : 16;
        // The RIFF header is 12 bytes of RIFF, size and WAVE, plus the 8-byte fmt and data headers
        // around the fmt body: 28 + L. RF64 adds a 36-byte ds64 chunk, giving 64 + L.
        const size_t header_len = (c.rf64 ? 64u : 28u) + fmt_len;
        ASSERT_EQ(b.size(), header_len);
        size_t fmt_at = 20;
        // RF64 puts 0xFFFFFFFF in the 32-bit RIFF and data sizes and carries the real values in
        // the ds64 body. That body holds a 64-bit RIFF size, data size and frame count, then a
        // 32-bit table length of 0. The data size field sits at 56 + L + 4.
        if (c.rf64) {
            EXPECT_EQ(tag(b, 0), "RF64");
            EXPECT_EQ(le32(b, 4), 0xFFFFFFFFu);
            EXPECT_EQ(tag(b, 12), "ds64");
            EXPECT_EQ(le32(b, 16), 28u);
            EXPECT_EQ(le64(b, 20), c.riff_size);
            EXPECT_EQ(le64(b, 28), c.data_bytes);
            EXPECT_EQ(le64(b, 36), c.frames);
            EXPECT_EQ(le32(b, 44), 0u);
            fmt_at = 56;
            EXPECT_EQ(le32(b, 60 + fmt_len), 0xFFFFFFFFu);
        } else {
            EXPECT_EQ(tag(b, 0), "RIFF");
            EXPECT_EQ(le32(b, 4), c.riff_size);
            // In the RIFF form, the data size follows the data id at 20 + L.
            EXPECT_EQ(le32(b, 24 + fmt_len), c.data_bytes);
        }
        EXPECT_EQ(tag(b, 8), "WAVE");
        EXPECT_EQ(tag(b, fmt_at - 8), "fmt ");
        EXPECT_EQ(le32(b, fmt_at - 4), fmt_len);
        EXPECT_EQ(tag(b, fmt_at + fmt_len), "data");
        // Bytes per sample: 3 for int24 and 4 for float32. The byte rate and block align checked
        // below are built from it.
        const uint32_t bytes = c.format == SampleFormat::int24 ? 3 : 4;
        EXPECT_EQ(le16(b, fmt_at + 2), c.channels);
        EXPECT_EQ(le32(b, fmt_at + 4), 48000u);
        EXPECT_EQ(le32(b, fmt_at + 8), 48000u * c.channels * bytes);
        EXPECT_EQ(le16(b, fmt_at + 12), c.channels * bytes);
        EXPECT_EQ(le16(b, fmt_at + 14), bytes * 8);
        // Above two channels the tag is the extensible one, with cbSize 22, valid bits equal to
        // the container bits, a channel mask of 0, and the sub-format GUID chosen by sample
        // format.
        if (c.channels > 2) {
            EXPECT_EQ(le16(b, fmt_at), 0xFFFEu);
            EXPECT_EQ(le16(b, fmt_at + 16), 22u);
            EXPECT_EQ(le16(b, fmt_at + 18), bytes * 8);
            EXPECT_EQ(le32(b, fmt_at + 20), 0u);
            const uint8_t* guid = c.format == SampleFormat::int24 ? kPcmGuid : kFloatGuid;
            EXPECT_EQ(std::memcmp(b.data() + fmt_at + 24, guid, 16), 0);
        } else {
            // Up to two channels the plain tag names the format: 1 for 24-bit PCM, 3 for float.
            EXPECT_EQ(le16(b, fmt_at), c.format == SampleFormat::int24 ? 1u : 3u);
        }
    }
}

// A file whose length is known only at its end: the header completed by
// finalize() is the one open() writes for that count, and a count that
// needs the other layout is refused.  A file whose header is written at
// open hands all its bytes to a digest as they are written; a stream the
// caller created is written as it is.
TEST(WavWriter, UnsizedFilesAndTheDigestOfAFileAsItIsWritten) {
    test::TempDir dir;
    const float samples[6 * 3] = {0.5f, -0.25f, 1.5f,  0.0f, 0.125f, -1.0f, 0.5f, -0.25f, 1.5f,
                                  0.0f, 0.125f, -1.0f, 0.5f, -0.25f, 1.5f,  0.0f, 0.125f, -1.0f};
    for (const SampleFormat format : {SampleFormat::float32, SampleFormat::int24}) {
        for (const uint32_t channels : {2u, 3u}) {
            SCOPED_TRACE(testing::Message() << channels << " ch");
            // Each write takes six samples, 3 frames of 2 channels or 2 frames of 3, so three
            // writes fill exactly frames * 3.
            const uint64_t frames = 6 / channels;
            const std::string sized = dir.file("sized.wav");
            crypto::Sha256 sha;
            {
                WavWriter w;
                // The digest is set before open so it also sees the header. Its hash must equal
                // the finished file's, so the bytes handed to it at open are the bytes that remain
                // after finalize.
                w.set_digest(&sha);
                ASSERT_TRUE(w.open(sized, channels, 48000, format, frames * 3).ok());
                for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.write_float32(samples + 6 * i, frames).ok());
                ASSERT_TRUE(w.finalize().ok());
            }
            const auto want = read_file(sized);
            EXPECT_EQ(sha.finish_hex(), crypto::sha256_hex(want.data(), want.size()));

            const std::string unsized = dir.file("unsized.wav");
            // The caller creates the stream and passes it in. The file written without a declared
            // count must match the sized file byte for byte, so finalize completes the header
            // open_unsized left, using the count actually written.
            std::FILE* created = std::fopen(unsized.c_str(), "w+b");
            ASSERT_NE(created, nullptr);
            WavWriter w;
            ASSERT_TRUE(w.open_unsized(unsized, channels, 48000, format, false, created).ok());
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.write_float32(samples + 6 * i, frames).ok());
            ASSERT_TRUE(w.finalize().ok());
            EXPECT_EQ(read_file(unsized), want);
        }
    }
    // Here the layout is fixed as RF64 up front, but a single stereo frame fits the RIFF form, so
    // finalize refuses the count with an error naming the path.
    WavWriter w;
    ASSERT_TRUE(w.open_unsized(dir.file("wrong.wav"), 2, 48000, SampleFormat::float32, true).ok());
    ASSERT_TRUE(w.write_float32(samples, 1).ok());
    const Status st = w.finalize();
    EXPECT_EQ(st.code, KYR_ERR_OUTPUT_WRITE);
    EXPECT_EQ(st.message,
              "WAV writer wrote 1 frames, which do not fit the header layout chosen for " + dir.file("wrong.wav"));
    // The boundary matches the table above: 536870907 stereo float frames still fit RIFF, and one
    // more needs RF64.
    EXPECT_FALSE(WavWriter::needs_rf64(2, SampleFormat::float32, 536870907));
    EXPECT_TRUE(WavWriter::needs_rf64(2, SampleFormat::float32, 536870908));
}

TEST(WavWriter, GuidsArePublishedSubformats) {
    // Only byte 0 and bytes 2 to 15 of each GUID are compared; byte 1 is not checked.
    const uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    EXPECT_EQ(kFloatGuid[0], 0x03);
    EXPECT_EQ(kPcmGuid[0], 0x01);
    EXPECT_EQ(std::memcmp(kFloatGuid + 2, tail, 14), 0);
    EXPECT_EQ(std::memcmp(kPcmGuid + 2, tail, 14), 0);
}

TEST(WavWriter, RefusesParametersThatDoNotFit) {
    test::TempDir dir;
    const std::string path = dir.file("x.wav");
    // The too-large count is one past the largest in RiffRf64Boundary, so its RF64 sizes would
    // overflow 64 bits.
    struct Case {
        uint32_t channels, rate;
        SampleFormat format;
        uint64_t frames;
        const char* message;
    } cases[] = {
        {0, 48000, SampleFormat::float32, 1, "WAV writer needs a positive channel count and rate"},
        {2, 0, SampleFormat::float32, 1, "WAV writer needs a positive channel count and rate"},
        // 21846 * 3 = 65538 bytes of block align: the 16-bit field would wrap.
        {21846, 48000, SampleFormat::int24, 1, "WAV writer channel count or rate does not fit the fmt chunk"},
        {16384, 48000, SampleFormat::float32, 1, "WAV writer channel count or rate does not fit the fmt chunk"},
        // 70000 * 16383 * 4 bytes per second: the 32-bit byte rate would wrap.
        {16383, 70000, SampleFormat::float32, 1, "WAV writer channel count or rate does not fit the fmt chunk"},
        {2, 48000, SampleFormat::float32, (UINT64_MAX - 72) / 8 + 1, "WAV writer declared frame count is too large"},
        {2, 48000, static_cast<SampleFormat>(7), 1, "unknown WAV sample format"},
    };
    // Every refused open leaves the writer closed and creates no file, so all these checks run
    // before the path is touched.
    for (const Case& c : cases) {
        WavWriter w;
        const Status st = w.open(path, c.channels, c.rate, c.format, c.frames);
        EXPECT_EQ(st.code, KYR_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(st.stage, "output");
        EXPECT_EQ(st.message, c.message);
        EXPECT_FALSE(w.is_open());
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    WavWriter w;  // the largest block align that fits
    // 21845 * 3 = 65535, the 16-bit maximum. With zero frames declared, finalize succeeds at once.
    EXPECT_TRUE(w.open(path, 21845, 48000, SampleFormat::int24, 0).ok());
    EXPECT_TRUE(w.finalize().ok());
}

TEST(WavWriter, OddLengthInt24HasNoPadByte) {
    test::TempDir dir;
    const std::string path = dir.file("mono.wav");
    WavWriter w;
    // One channel of 3 frames gives 9 data bytes, an odd length. The file is 44 + 9 = 53 bytes
    // with no pad byte, and its RIFF size is 36 + 9 = 45.
    ASSERT_TRUE(w.open(path, 1, 48000, SampleFormat::int24, 3).ok());
    const double samples[3] = {1.0, -0.5, 0.0};
    ASSERT_TRUE(w.write(samples, 3).ok());
    ASSERT_TRUE(w.finalize().ok());
    const auto b = read_file(path);
    ASSERT_EQ(b.size(), 53u);
    EXPECT_EQ(le32(b, 4), 45u);
    EXPECT_EQ(le32(b, 40), 9u);
    const std::vector<uint8_t> audio(b.begin() + 44, b.end());
    // 1.0 packs as 0x7FFFFF, -0.5 as -4194303 = 0xC00001, and 0.0 as zeros, each least significant
    // byte first.
    EXPECT_EQ(audio, (std::vector<uint8_t>{0xFF, 0xFF, 0x7F, 0x01, 0x00, 0xC0, 0x00, 0x00, 0x00}));
}

TEST(WavWriter, Float32PassesNonFiniteValues) {
    test::TempDir dir;
    const std::string path = dir.file("f.wav");
    const double inf = std::numeric_limits<double>::infinity();
    // write takes doubles and narrows them for float32 without clamping. NaN and both infinities
    // pass, and 1e300, too large for a float, becomes +infinity.
    const double samples[4] = {std::numeric_limits<double>::quiet_NaN(), inf, -inf, 1e300};
    WavWriter w;
    ASSERT_TRUE(w.open(path, 2, 48000, SampleFormat::float32, 2).ok());
    ASSERT_TRUE(w.write(samples, 2).ok());
    ASSERT_TRUE(w.finalize().ok());
    const auto b = read_file(path);
    // 2 frames * 2 channels * 4 bytes follow the 44-byte header.
    ASSERT_EQ(b.size(), 44u + 16u);
    float f[4];
    std::memcpy(f, b.data() + 44, 16);
    EXPECT_TRUE(std::isnan(f[0]));
    EXPECT_EQ(f[1], std::numeric_limits<float>::infinity());
    EXPECT_EQ(f[2], -std::numeric_limits<float>::infinity());
    EXPECT_EQ(f[3], std::numeric_limits<float>::infinity());  // beyond the float range
}

TEST(WavWriter, DeclaredCountContract) {
    test::TempDir dir;
    {
        WavWriter w;  // zero frames declared
        // With 0 frames declared, an empty write with a null pointer is accepted but any frame is
        // refused. finalize succeeds because 0 frames were both declared and written.
        ASSERT_TRUE(w.open(dir.file("zero.wav"), 2, 48000, SampleFormat::float32, 0).ok());
        EXPECT_TRUE(w.write(nullptr, 0).ok());
        const double one[2] = {0, 0};
        const Status st = w.write(one, 1);
        EXPECT_EQ(st.code, KYR_ERR_OUTPUT_WRITE);
        EXPECT_EQ(st.message,
                  "WAV writer received more frames than the header declared (declared 0, written 0, requested 1)");
        EXPECT_TRUE(w.finalize().ok());
        EXPECT_EQ(read_file(dir.file("zero.wav")).size(), 44u);
    }
    {
        const std::string path = dir.file("short.wav");
        WavWriter w;
        ASSERT_TRUE(w.open(path, 1, 48000, SampleFormat::int24, 12).ok());
        const std::vector<double> ten(10, 0.25);
        ASSERT_TRUE(w.write(ten.data(), 10).ok());
        // 10 + 5 would exceed the 12 declared, so the whole request is refused and none of it is
        // written; the counter stays at 10.
        Status st = w.write(ten.data(), 5);
        EXPECT_EQ(st.code, KYR_ERR_OUTPUT_WRITE);
        EXPECT_EQ(st.message,
                  "WAV writer received more frames than the header declared (declared 12, written 10, requested 5)");
        EXPECT_EQ(w.written_frames(), 10u);
        // Finishing short of the declared count fails and closes the writer, but the file stays:
        // 30 data bytes under a header whose data size says 12 * 3 = 36.
        st = w.finalize();
        EXPECT_EQ(st.code, KYR_ERR_OUTPUT_WRITE);
        EXPECT_EQ(st.stage, "output");
        EXPECT_EQ(st.message, "WAV writer wrote 10 of 12 frames");
        EXPECT_FALSE(w.is_open());
        const auto b = read_file(path);  // kept, header still announcing 12
        EXPECT_EQ(b.size(), 44u + 30u);
        EXPECT_EQ(le32(b, 40), 36u);
        // Once the writer is closed, by failure or by success, both finalize and write report a
        // state error.
        st = w.finalize();
        EXPECT_EQ(st.code, KYR_ERR_STATE);
        EXPECT_EQ(st.message, "WAV writer is not open");
        st = w.write(ten.data(), 1);
        EXPECT_EQ(st.code, KYR_ERR_STATE);
    }
    {
        WavWriter w;  // finalize twice after success
        ASSERT_TRUE(w.open(dir.file("twice.wav"), 1, 48000, SampleFormat::float32, 1).ok());
        const double one = 0.5;
        ASSERT_TRUE(w.write(&one, 1).ok());
        EXPECT_TRUE(w.finalize().ok());
        const Status st = w.finalize();
        EXPECT_EQ(st.code, KYR_ERR_STATE);
        EXPECT_EQ(st.message, "WAV writer is not open");
    }
}

TEST(WavWriter, CreatesMissingParentDirectories) {
    test::TempDir dir;
    const std::string path = dir.file("a/b/c/out.wav");
    WavWriter w;
    // The missing directories a, b and c are created on open, and the empty stereo float file is
    // the 44-byte header alone.
    ASSERT_TRUE(w.open(path, 2, 48000, SampleFormat::float32, 0).ok());
    EXPECT_TRUE(w.finalize().ok());
    EXPECT_EQ(read_file(path).size(), 44u);
}

TEST(WavWriter, OpenFailureNamesThePath) {
    test::TempDir dir;
    test::write_file(dir.file("plain"), {1, 2, 3});
    const std::string path = dir.file("plain/out.wav");  // parent is a file
    WavWriter w;
    // The directory cannot be made where a file stands. The message is the path followed by the
    // system's error text.
    const Status st = w.open(path, 2, 48000, SampleFormat::float32, 0);
    EXPECT_EQ(st.code, KYR_ERR_OUTPUT_OPEN);
    EXPECT_EQ(st.stage, "output");
    EXPECT_EQ(st.message, "cannot open " + path + ": Not a directory");
    EXPECT_FALSE(w.is_open());
}

TEST(WavWriter, ShortWriteKeepsCounters) {
    // Writes to /dev/full fail once data leaves the stdio buffer, and 65536 stereo frames are
    // 524288 bytes, enough to force that inside one write. The failed block is not counted, the
    // writer stays open, and finalize then reports the shortfall against the 100000 declared.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    WavWriter w;
    ASSERT_TRUE(w.open("/dev/full", 2, 48000, SampleFormat::float32, 100000).ok());
    const std::vector<double> block(2 * 65536, 0.1);  // larger than any stdio buffer
    const Status st = w.write(block.data(), 65536);
    EXPECT_EQ(st.code, KYR_ERR_OUTPUT_WRITE);
    EXPECT_EQ(st.message, "write failed for /dev/full: No space left on device");
    EXPECT_EQ(w.written_frames(), 0u);
    EXPECT_TRUE(w.is_open());
    EXPECT_EQ(w.finalize().message, "WAV writer wrote 0 of 100000 frames");
}

}  // namespace
}  // namespace kyr::io
