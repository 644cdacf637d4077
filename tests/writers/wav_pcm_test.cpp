// Whole-file WAV reader and float32 writer: chunk walking, format
// variants, sample conversions and every failure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/test_env.h"
#include "writers/le_bytes.h"
#include "writers/wav_pcm.h"

namespace kyr::io {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low 16 bits of v, low byte first; the casts drop everything above bit 15, so 0x12345
// gives 0x45, 0x23.
void u16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// Builds a 32-bit little-endian word from two 16-bit halves, low half first, so 0x80000000 becomes
// 00 00 00 80.
void u32(Bytes& b, uint32_t v) {
    u16(b, v & 0xFFFF);
    u16(b, v >> 16);
}

// Builds a RIFF chunk: four id bytes, a 32-bit size, the body, and one zero byte when pad is set
// and the body length is odd; the size does not count that byte. Any declared value other than
// UINT32_MAX replaces the true size, which lets a header claim more bytes than follow (100 for a
// 2-byte body in ChunkWalk). UINT32_MAX itself therefore cannot be declared.
Bytes chunk(const char* id, const Bytes& body, bool pad = true, uint32_t declared = UINT32_MAX) {
    Bytes b(id, id + 4);
    u32(b, declared == UINT32_MAX ? static_cast<uint32_t>(body.size()) : declared);
    b.insert(b.end(), body.begin(), body.end());
    if (pad && (body.size() & 1)) b.push_back(0);
    return b;
}

// Writes the 16-byte fmt body in file order: tag, channels, rate, byte rate, block align, bits.
// The byte rate is rate * align, so an align of 0 also writes a byte rate of 0, and each 16-bit
// field keeps only the low 16 bits of its argument.
Bytes fmt_body(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t align, uint32_t bits) {
    Bytes b;
    u16(b, tag);
    u16(b, channels);
    u32(b, rate);
    u32(b, rate * align);
    u16(b, align);
    u16(b, bits);
    return b;
}

// The RIFF size counts WAVE and the chunks but not the trailer, so with a trailer the file is
// longer than its header says: seven 0xEE bytes in ChunkWalk, three bytes in the under-20 failure.
Bytes riff(const std::vector<Bytes>& chunks, const Bytes& trailer = {}) {
    Bytes body = {'W', 'A', 'V', 'E'};
    for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
    Bytes b = {'R', 'I', 'F', 'F'};
    u32(b, static_cast<uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    b.insert(b.end(), trailer.begin(), trailer.end());
    return b;
}

// Reads from memory under the name mem.wav, which is the name the failure messages below expect.
Status read(const Bytes& bytes, WavAudio* out) {
    return read_wav_bytes(bytes.data(), bytes.size(), "mem.wav", out);
}

// Three frames of three float channels make 3 * 3 * 4 = 36 data bytes after a 44-byte header. The
// RIFF size is 4 + (8 + 16) + (8 + 36) = 72. Values beyond ±1 and the tiny 1e-30 must come back
// exactly, so neither the writer nor the reader's float32 path clamps or rescales.
TEST(WavReader, Float32FileRoundTrip) {
    test::TempDir dir;
    const std::string path = dir.file("f.wav");
    const float samples[9] = {0.5f, -0.25f, 1.5f, 0, -1, 2, 1e-30f, 3, -3};
    ASSERT_TRUE(write_wav_float32(path, 44100, 3, samples, 3).ok());
    const Bytes b = test::read_file(path);
    ASSERT_EQ(b.size(), 44u + 36u);
    EXPECT_EQ(test::le32(b, 4), 36u + 36u);
    EXPECT_EQ(test::le32(b, 16), 16u);  // plain fmt even for three channels
    // Offset 20 holds the format tag, 3 for IEEE float, and offset 22 holds the channel count.
    EXPECT_EQ(test::le16(b, 20), 3u);
    EXPECT_EQ(test::le16(b, 22), 3u);
    EXPECT_EQ(test::le32(b, 24), 44100u);
    // Byte rate and block align come from 3 channels * 4 bytes = 12.
    EXPECT_EQ(test::le32(b, 28), 44100u * 12);
    EXPECT_EQ(test::le16(b, 32), 12u);
    EXPECT_EQ(test::le16(b, 34), 32u);
    // The data id starts at 36, so its size field sits at 40.
    EXPECT_EQ(test::le32(b, 40), 36u);
    WavAudio a;
    ASSERT_TRUE(read_wav_file(path, &a).ok());
    EXPECT_EQ(a.sample_rate, 44100u);
    EXPECT_EQ(a.channels, 3u);
    EXPECT_EQ(a.samples, std::vector<float>(samples, samples + 9));
}

TEST(WavReader, FormatVariants) {
    WavAudio a;
    // WAVEFORMATEX with cbSize 0 (18 bytes), 16-bit PCM.
    Bytes f18 = fmt_body(1, 1, 8000, 2, 16);
    u16(f18, 0);
    // 16-bit PCM is scaled by 1/32768: 0x8000 is -32768 and gives exactly -1, while 0x7FFF gives
    // 32767/32768, just under 1.
    ASSERT_TRUE(read(riff({chunk("fmt ", f18), chunk("data", {0x00, 0x80, 0xFF, 0x7F})}), &a).ok());
    ASSERT_EQ(a.samples.size(), 2u);
    EXPECT_EQ(a.samples[0], -1.0f);
    EXPECT_EQ(a.samples[1], 32767.0f / 32768.0f);

    // 40-byte extensible with a PCM sub-format, 24 bits.
    Bytes ext = fmt_body(0xFFFE, 1, 48000, 3, 24);
    // After the 16 basic bytes come cbSize 22, 24 valid bits, a 32-bit channel mask of 4 and 16
    // sub-format bytes, 40 bytes in all.
    u16(ext, 22);
    u16(ext, 24);
    u32(ext, 4);
    ext.insert(ext.end(),
               {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    // 24-bit samples are scaled by 1/8388608: 00 00 80 is -8388608 and gives -1, FF FF 7F gives
    // 8388607/8388608, and 00 00 40 is 4194304, exactly 0.5.
    ASSERT_TRUE(
        read(riff({chunk("fmt ", ext), chunk("data", {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x40})}), &a)
            .ok());
    ASSERT_EQ(a.samples.size(), 3u);
    EXPECT_EQ(a.samples[0], -1.0f);
    EXPECT_EQ(a.samples[1], 8388607.0f / 8388608.0f);
    EXPECT_EQ(a.samples[2], 0.5f);

    // Extensible tag in an 18- or 22-byte fmt chunk stays 0xFFFE.
    for (size_t len : {18u, 22u}) {
        Bytes short_ext = fmt_body(0xFFFE, 1, 48000, 3, 24);
        // resize fills with zeros, so the 18-byte body has cbSize 0 and the 22-byte one has no
        // sub-format bytes. Either way the reader reports an unsupported format rather than an
        // unsupported depth.
        short_ext.resize(len, 0);
        const Status st = read(riff({chunk("fmt ", short_ext), chunk("data", {0, 0, 0})}), &a);
        EXPECT_EQ(st.code, KYR_ERR_INPUT_FORMAT);
        EXPECT_EQ(st.message, "unsupported WAV sample format");
    }

    // 32-bit PCM and 64-bit float.
    Bytes i32;
    // 32-bit PCM is scaled by 1/2^31: 0x80000000 gives -1 and 0x40000000 gives 0.5. With align 8,
    // the two words form one stereo frame.
    u32(i32, 0x80000000u);
    u32(i32, 0x40000000u);
    ASSERT_TRUE(read(riff({chunk("fmt ", fmt_body(1, 2, 48000, 8, 32)), chunk("data", i32)}), &a).ok());
    EXPECT_EQ(a.samples, (std::vector<float>{-1.0f, 0.5f}));
    // A 64-bit float is narrowed to float, so 0.1 compares equal to 0.1f only after that
    // narrowing.
    Bytes f64(8);
    const double d = 0.1;
    std::memcpy(f64.data(), &d, 8);
    ASSERT_TRUE(read(riff({chunk("fmt ", fmt_body(3, 1, 48000, 8, 64)), chunk("data", f64)}), &a).ok());
    EXPECT_EQ(a.samples, (std::vector<float>{0.1f}));

    // 8-bit PCM reads as silence; 12-bit PCM (another depth) too.
    ASSERT_TRUE(read(riff({chunk("fmt ", fmt_body(1, 1, 8000, 1, 8)), chunk("data", {0xFF, 0x00, 0x80})}), &a).ok());
    EXPECT_EQ(a.samples, (std::vector<float>{0, 0, 0}));
    ASSERT_TRUE(read(riff({chunk("fmt ", fmt_body(1, 1, 8000, 2, 12)), chunk("data", {0xFF, 0x7F})}), &a).ok());
    EXPECT_EQ(a.samples, (std::vector<float>{0}));
}

TEST(WavReader, ChunkWalk) {
    WavAudio a;
    // Stereo 16-bit with align 4, shared by the cases below; 0x4000 reads as 16384/32768 = 0.5 and
    // 0xC000 as -0.5.
    const Bytes fmt = chunk("fmt ", fmt_body(1, 2, 48000, 4, 16));
    // Odd LIST chunk with its pad byte, then data; 7 trailing bytes ignored.
    Status st = read(riff({fmt, chunk("LIST", {1, 2, 3}), chunk("data", {0, 0x40, 0, 0xC0})}, Bytes(7, 0xEE)), &a);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(a.samples, (std::vector<float>{0.5f, -0.5f}));

    // A chunk running past the end fails even after complete fmt and data.
    st = read(riff({fmt, chunk("data", {0, 0, 0, 0}), chunk("junk", {1, 2}, true, 100)}), &a);
    EXPECT_EQ(st.code, KYR_ERR_INPUT_FORMAT);
    EXPECT_EQ(st.stage, "foundation");
    EXPECT_EQ(st.message, "truncated WAV chunk: junk");

    // Partial trailing blocks are dropped.
    ASSERT_TRUE(read(riff({fmt, chunk("data", Bytes(10, 0))}), &a).ok());
    EXPECT_EQ(a.samples.size(), 4u);
    ASSERT_TRUE(read(riff({fmt, chunk("data", Bytes(3, 0))}), &a).ok());
    EXPECT_TRUE(a.samples.empty());
    EXPECT_EQ(a.channels, 2u);

    // Block alignment 0 is taken as channels * bytes per sample.
    ASSERT_TRUE(read(riff({chunk("fmt ", fmt_body(1, 2, 48000, 0, 16)), chunk("data", Bytes(8, 0))}), &a).ok());
    EXPECT_EQ(a.samples.size(), 4u);

    // A wider block skips its extra bytes.
    ASSERT_TRUE(
        read(riff({chunk("fmt ", fmt_body(1, 1, 48000, 4, 16)), chunk("data", {0, 0x40, 9, 9, 0, 0xC0, 9, 9})}), &a)
            .ok());
    EXPECT_EQ(a.samples, (std::vector<float>{0.5f, -0.5f}));

    // The last fmt and data chunks count; a short fmt chunk is skipped.
    ASSERT_TRUE(read(riff({chunk("fmt ", fmt_body(3, 1, 48000, 4, 32)), chunk("data", {1, 2}),
                           chunk("fmt ", Bytes(14, 0)), fmt, chunk("data", {0, 0x40, 0, 0x40})}),
                     &a)
                    .ok());
    EXPECT_EQ(a.channels, 2u);
    EXPECT_EQ(a.samples, (std::vector<float>{0.5f, 0.5f}));
}

TEST(WavReader, Failures) {
    const Bytes fmt = chunk("fmt ", fmt_body(1, 1, 48000, 2, 16));
    const Bytes data = chunk("data", {0, 0});
    // The same valid file, but with the magic replaced by RF64, which this reader turns away as
    // not RIFF/WAVE.
    Bytes rf64 = riff({fmt, data});
    std::memcpy(rf64.data(), "RF64", 4);
    // Each case gives a trace name, the bytes and the expected message. Under 20 bytes is 12
    // header bytes plus a 3-byte trailer. Small block needs 2 * 2 = 4 bytes a frame but states 3.
    // Wrapping block needs 65535 * 8 = 524280 bytes a frame. Taken in 16 bits that would wrap to
    // 65528 and pass under the stated 65535, so the expected rejection shows the product is taken
    // wider.
    struct Case {
        const char* name;
        Bytes bytes;
        std::string message;
    } cases[] = {
        {"short", {'R', 'I', 'F', 'F'}, "not a RIFF/WAVE file: mem.wav"},
        {"rf64", rf64, "not a RIFF/WAVE file: mem.wav"},
        {"not wave",
         [] {
             Bytes b = riff({});
             // Byte 8 is the W of the WAVE id.
             b[8] = 'X';
             return b;
         }(),
         "not a RIFF/WAVE file: mem.wav"},
        {"under 20 bytes", riff({}, {1, 2, 3}), "WAV file has no usable fmt/data chunk: mem.wav"},
        {"no fmt", riff({data}), "WAV file has no usable fmt/data chunk: mem.wav"},
        {"no data", riff({fmt}), "WAV file has no usable fmt/data chunk: mem.wav"},
        {"no channels", riff({chunk("fmt ", fmt_body(1, 0, 48000, 2, 16)), data}),
         "WAV file has no usable fmt/data chunk: mem.wav"},
        {"no rate", riff({chunk("fmt ", fmt_body(1, 1, 0, 2, 16)), data}),
         "WAV file has no usable fmt/data chunk: mem.wav"},
        {"adpcm", riff({chunk("fmt ", fmt_body(2, 1, 48000, 2, 16)), data}), "unsupported WAV sample format"},
        {"4 bits", riff({chunk("fmt ", fmt_body(1, 1, 48000, 2, 4)), data}), "unsupported WAV bit depth"},
        {"16-bit float", riff({chunk("fmt ", fmt_body(3, 1, 48000, 2, 16)), data}), "unsupported WAV bit depth"},
        {"small block", riff({chunk("fmt ", fmt_body(1, 2, 48000, 3, 16)), data}), "invalid WAV block alignment"},
        {"wrapping block", riff({chunk("fmt ", fmt_body(3, 0xFFFF, 48000, 0xFFFF, 64)), data}),
         "invalid WAV block alignment"},
    };
    // The output is seeded with rate 7 and one sample, so the checks below show that a failing
    // read leaves it untouched.
    for (const Case& c : cases) {
        WavAudio a;
        a.sample_rate = 7;
        a.samples = {1.0f};
        const Status st = read(c.bytes, &a);
        EXPECT_EQ(st.code, KYR_ERR_INPUT_FORMAT) << c.name;
        EXPECT_EQ(st.stage, "foundation") << c.name;
        EXPECT_EQ(st.message, c.message) << c.name;
        EXPECT_EQ(a.sample_rate, 7u) << c.name;  // unchanged on failure
        EXPECT_EQ(a.samples.size(), 1u) << c.name;
    }
    // A null output is refused as an invalid argument even though the bytes form a valid file.
    const Status null_out = read(riff({fmt, data}), nullptr);
    EXPECT_EQ(null_out.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(null_out.message, "WAV output pointer is null");
    WavAudio a;
    // Failing to open a path is an I/O error, distinct from the format errors above.
    const Status missing = read_wav_file("/nonexistent/dir/x.wav", &a);
    EXPECT_EQ(missing.code, KYR_ERR_IO);
    EXPECT_EQ(missing.message, "cannot open WAV file: /nonexistent/dir/x.wav");
}

TEST(WavFloat32Writer, Failures) {
    const float s[2] = {0, 0};
    // A zero rate, zero channels and null samples each give this one message, with stage output.
    Status st = write_wav_float32("/tmp/unused.wav", 0, 1, s, 1);
    EXPECT_EQ(st.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(st.stage, "output");
    EXPECT_EQ(st.message, "WAV writer needs channels, a sample rate and samples");
    EXPECT_EQ(write_wav_float32("/tmp/unused.wav", 48000, 0, s, 1).message, st.message);
    EXPECT_EQ(write_wav_float32("/tmp/unused.wav", 48000, 1, nullptr, 1).message, st.message);
    // Block align is 16 bits: 16384 channels * 4 bytes would wrap to 0.
    st = write_wav_float32("/tmp/unused.wav", 48000, 16384, s, 0);
    EXPECT_EQ(st.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(st.message, "WAV channel count or rate does not fit the fmt chunk");
    st = write_wav_float32("/tmp/unused.wav", 0x7FFFFFFF, 1, s, 0);  // byte rate would wrap
    EXPECT_EQ(st.message, "WAV channel count or rate does not fit the fmt chunk");

    // 536870908 stereo float frames are 4294967264 data bytes. With the 36 bytes the RIFF size
    // counts before them, that is 4294967300, above 0xFFFFFFFF. s holds only two floats, so this
    // count and the next pass only because the checks fail before any sample is read.
    st = write_wav_float32("/tmp/unused.wav", 48000, 2, s, 536870908);
    EXPECT_EQ(st.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(st.message, "WAV output is too large for RIFF");
    // 536870907 frames pass the size check: the open is what fails here.
    st = write_wav_float32("/nonexistent/dir/x.wav", 48000, 2, s, 536870907);
    EXPECT_EQ(st.code, KYR_ERR_IO);
    EXPECT_EQ(st.message, "cannot open WAV output: /nonexistent/dir/x.wav");
}

}  // namespace
}  // namespace kyr::io
