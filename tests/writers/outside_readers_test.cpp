// Files of both writers read by outside programs: ffprobe and sox must see
// the right channel count, format and length, ffmpeg must decode the samples
// that were written, and Python's XML parser must find an axml document that
// agrees with the chna chunk and the trajectories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/oamd_types.h"
#include "tools/test_env.h"
#include "writers/adm_metadata.h"
#include "writers/adm_tracks.h"
#include "writers/adm_writer.h"
#include "writers/wav_pcm.h"
#include "writers/wav_writer.h"

namespace kyr::io {
namespace {

using test::quoted;
using test::run_command;

// Returns true in every case, so whether a missing program stops a test depends only on what
// require_program does.
bool have_tools() {
    test::require_program("ffprobe");
    test::require_program("ffmpeg");
    test::require_program("sox");
    return true;
}

// Keeps the first audio stream's key=value lines, split at the first '='. Lines without '=' are
// dropped, and a repeated key keeps its last value.
std::map<std::string, std::string> ffprobe(const std::string& path) {
    const auto r = run_command(
        "ffprobe -v error -select_streams a:0 -show_entries "
        "stream=codec_name,channels,sample_rate,duration_ts -of default=nw=1 " +
        quoted(path));
    std::map<std::string, std::string> out;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

std::string sox_info(const std::string& option, const std::string& path) {
    // sox's stderr is thrown away, and trailing newlines and spaces are cut so the output compares
    // equal to a bare number or name.
    auto r = run_command("sox --i " + option + " " + quoted(path) + " 2>/dev/null");
    while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == ' ')) r.output.pop_back();
    return r.output;
}

// The same file is checked through both ffprobe and sox, so the header fields must satisfy two
// independent parsers.
void expect_readers_see(const std::string& path, const std::string& codec, int channels, uint64_t frames,
                        const std::string& sox_encoding, int bits) {
    // A field ffprobe did not print compares as an empty string, which fails the check with a
    // readable value instead of throwing from at().
    const auto p = ffprobe(path);
    EXPECT_EQ(p.count("codec_name") ? p.at("codec_name") : "", codec);
    EXPECT_EQ(p.count("channels") ? p.at("channels") : "", std::to_string(channels));
    EXPECT_EQ(p.count("sample_rate") ? p.at("sample_rate") : "", "48000");
    // duration_ts is compared with the frame count written.
    EXPECT_EQ(p.count("duration_ts") ? p.at("duration_ts") : "", std::to_string(frames));
    EXPECT_EQ(sox_info("-c", path), std::to_string(channels));
    EXPECT_EQ(sox_info("-r", path), "48000");
    EXPECT_EQ(sox_info("-s", path), std::to_string(frames));
    EXPECT_EQ(sox_info("-b", path), std::to_string(bits));
    EXPECT_EQ(sox_info("-e", path), sox_encoding);
}

// ffmpeg's decoding of the file as raw little-endian samples of `format`.
std::vector<uint8_t> ffmpeg_decode(const std::string& path, const std::string& format, const std::string& dir) {
    const std::string raw = dir + "/decoded.raw";
    // -y lets every decode in one folder overwrite the same decoded.raw, so each call reads back
    // only its own file.
    const auto r = run_command("ffmpeg -v error -y -i " + quoted(path) + " -f " + format + " " + quoted(raw));
    EXPECT_EQ(r.status, 0);
    return test::read_file(raw);
}

// Any bytes past a multiple of four are dropped. memcpy keeps host byte order, which matches s32le
// on little-endian hosts.
std::vector<int32_t> as_int32(const std::vector<uint8_t>& b) {
    std::vector<int32_t> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

// Values whose 24-bit codes are known by hand.
constexpr float kValues[6] = {0.5f, -0.5f, 1.0f, -1.0f, 0.0f, 2.0f};
// 2.0 lies outside [-1, 1] and is expected to clip to the same top code as 1.0. 0.5 is expected to
// give half of 8388607, truncated to 4194303.
constexpr int32_t kCodes[6] = {4194303, -4194303, 8388607, -8388607, 0, 8388607};

TEST(OutsideReaders, Int24MonoOddLength) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
    test::TempDir dir;
    const std::string path = dir.file("mono.wav");
    // 1001 frames keep the data chunk odd: 1001 × 3 = 3003 bytes.
    const uint64_t frames = 1001;
    std::vector<double> samples(frames);
    for (uint64_t i = 0; i < frames; ++i) samples[i] = kValues[i % 6];
    WavWriter w;
    ASSERT_TRUE(w.open(path, 1, 48000, SampleFormat::int24, frames).ok());
    // Two writes of 500 and 501 frames must join seamlessly into one stream of 1001 frames.
    ASSERT_TRUE(w.write(samples.data(), 500).ok());
    ASSERT_TRUE(w.write(samples.data() + 500, 501).ok());
    ASSERT_TRUE(w.finalize().ok());
    // The file must be a 44-byte header plus the 3003 data bytes, with no pad byte after the
    // odd-sized data.
    EXPECT_EQ(test::read_file(path).size(), 44u + 3003u);
    expect_readers_see(path, "pcm_s24le", 1, frames, "Signed Integer PCM", 24);
    const auto decoded = as_int32(ffmpeg_decode(path, "s32le", dir.path().string()));
    ASSERT_EQ(decoded.size(), frames);
    // ffmpeg widens each 24-bit code to s32 by shifting it left 8 bits, so frame 0 (0.5) decodes
    // as 4194303 × 256 = 1073741568.
    for (uint64_t i = 0; i < frames; ++i) ASSERT_EQ(decoded[i], kCodes[i % 6] * 256) << i;
}

TEST(OutsideReaders, Float32Extensible16Channels) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
    test::TempDir dir;
    const std::string path = dir.file("sixteen.wav");
    const uint64_t frames = 4801;
    std::vector<double> samples(frames * 16);
    // A period of 977 shares no factor with the 16 channels, so the value pattern shifts from
    // frame to frame across the channels.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<double>(i % 977) / 977.0 - 0.5 + 1e-12;
    WavWriter w;
    ASSERT_TRUE(w.open(path, 16, 48000, SampleFormat::float32, frames).ok());
    ASSERT_TRUE(w.write(samples.data(), frames).ok());
    ASSERT_TRUE(w.finalize().ok());
    expect_readers_see(path, "pcm_f32le", 16, frames, "Floating Point PCM", 32);
    const auto bytes = ffmpeg_decode(path, "f32le", dir.path().string());
    ASSERT_EQ(bytes.size(), samples.size() * 4);
    std::vector<float> decoded(samples.size());
    std::memcpy(decoded.data(), bytes.data(), bytes.size());
    // Exact equality requires the writer to turn each double into a float just as a plain cast
    // would.
    for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(decoded[i], static_cast<float>(samples[i])) << i;

    // Our own reader agrees with ffmpeg on the extensible float file.
    WavAudio a;
    // The whole-file reader must return the same floats, in the same interleaved order, as
    // ffmpeg's decoding.
    ASSERT_TRUE(read_wav_file(path, &a).ok());
    EXPECT_EQ(a.channels, 16u);
    EXPECT_EQ(a.samples, decoded);
}

// Files made by ffmpeg read through the whole-file reader: the samples must
// equal ffmpeg's own float decoding of the same file.
TEST(OutsideReaders, ReaderMatchesFfmpegOnItsFiles) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
    test::TempDir dir;
    // Two integer widths, 32-bit integer and both float widths all go through one reader path.
    for (const char* codec : {"pcm_s16le", "pcm_s24le", "pcm_s32le", "pcm_f32le", "pcm_f64le"}) {
        SCOPED_TRACE(codec);
        const std::string path = dir.file(std::string(codec) + ".wav");
        // 0.1 s at 44100 Hz is 4410 frames. The pan gives three channels scaled by 1, -0.5 and
        // 0.25, so a swapped or sign-flipped channel shows.
        const auto r = run_command(
            "ffmpeg -v error -y -f lavfi -i 'sine=frequency=997:sample_rate=44100:duration=0.1' "
            "-af 'pan=3c|c0=c0|c1=-0.5*c0|c2=0.25*c0' -c:a " +
            std::string(codec) + " " + quoted(path));
        ASSERT_EQ(r.status, 0);
        WavAudio a;
        const Status st = read_wav_file(path, &a);
        ASSERT_TRUE(st.ok()) << st.message;
        EXPECT_EQ(a.sample_rate, 44100u);
        EXPECT_EQ(a.channels, 3u);
        const auto bytes = ffmpeg_decode(path, "f32le", dir.path().string());
        std::vector<float> want(bytes.size() / 4);
        std::memcpy(want.data(), bytes.data(), bytes.size());
        ASSERT_EQ(a.samples.size(), want.size());
        // Exact float equality means the reader scales each integer width the same way ffmpeg
        // does.
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(a.samples[i], want[i]) << i;
    }
}

// A full master: trajectories from OAMD updates, the three metadata chunks
// and objects16 audio.
TEST(OutsideReaders, AdmMaster) {
    if (!have_tools()) GTEST_SKIP() << "ffmpeg/ffprobe missing";
    test::TempDir dir;
    const int frames = 12;
    // 12 frames of 1536 samples each give 18432 frames.
    const uint64_t total = static_cast<uint64_t>(frames) * 1536;

    adm::TrajectoryBuilder builder(48000, 32, 1473);
    for (int f = 0; f < frames; ++f) {
        oamd::OamdUpdate u;
        // Object 1's first coordinate rises 2500 per frame and reaches 27500 at frame 11, inside
        // the int16 range.
        u.positions[1][0] = static_cast<int16_t>(f * 2500);  // object 1 moves right with ramps
        u.positions[1][1] = 16384;
        // A 512-sample ramp is set on frames 0, 3, 6 and 9; other frames jump.
        u.ramp_duration = f % 3 == 0 ? 512 : 0;
        // Object 2's third coordinate changes only once, at frame 6, so its track should need few
        // blocks.
        u.positions[2][2] = static_cast<int16_t>(f < 6 ? 0 : 32767);  // object 2 rises once
        u.sample_offset = 64;
        u.frame_state_present = true;
        u.frame_state.elements.resize(4);
        oamd::ObjectRenderState rs;
        rs.gain = f < 4 ? 4096 : 2048;  // object 3 gets quieter
        u.frame_state.elements[3].render_states = {rs};
        builder.submit_frame(f, &u, 0);
    }
    // The fifth track is expected to carry a single block below.
    builder.set_fixed_position(5, -1, 0, 1);
    std::vector<adm::Track> tracks;
    ASSERT_TRUE(builder.build(static_cast<int64_t>(total), adm::TrajectoryMode::dense64, &tracks).ok());

    const std::string axml = adm::build_axml(tracks, static_cast<double>(total) / 48000.0, 48000, nullptr);
    std::string dbmd;
    ASSERT_TRUE(adm::build_dbmd(25, adm::BinauralMode::mid, &dbmd, nullptr).ok());

    const std::string path = dir.file("master.wav");
    AdmBwfWriter w;
    ASSERT_TRUE(w.open(path, 4000).ok());
    std::vector<float> frame(16 * 1536);
    for (int f = 0; f < frames; ++f) {
        for (size_t k = 0; k < 16; ++k) {
            // Channel k at sample j of frame f takes kValues[(7k + j + f) % 6], so every channel
            // and frame holds a different phase of the pattern.
            for (size_t j = 0; j < 1536; ++j) frame[k * 1536 + j] = kValues[(k * 7 + j + static_cast<size_t>(f)) % 6];
        }
        ASSERT_TRUE(w.write_objects16(frame.data()).ok());
    }
    ASSERT_TRUE(w.finalize(axml, adm::build_chna(), dbmd).ok());

    // The master has 25 tracks for the 16 objects16 channels.
    expect_readers_see(path, "pcm_s24le", 25, total, "Signed Integer PCM", 24);
    const auto decoded = as_int32(ffmpeg_decode(path, "s32le", dir.path().string()));
    ASSERT_EQ(decoded.size(), total * 25);
    for (int f = 0; f < frames; ++f) {
        for (size_t j = 0; j < 1536; ++j) {
            // Samples are interleaved, 25 per frame row.
            const size_t row = (static_cast<size_t>(f) * 1536 + j) * 25;
            for (size_t track = 1; track <= 25; ++track) {
                int32_t want = 0;
                // Input channel 0 is expected on track 4, and input channels 1 to 15 on tracks 11
                // to 25. Every other track must be silent. For example, track 11 holds channel 1,
                // whose value at j = 0, f = 0 is kValues[1] = -0.5, giving -4194303 × 256.
                if (track == 4) want = kCodes[(j + static_cast<size_t>(f)) % 6];
                if (track >= 11) want = kCodes[((track - 10) * 7 + j + static_cast<size_t>(f)) % 6];
                ASSERT_EQ(decoded[row + track - 1], want * 256) << f << " " << j << " " << track;
            }
        }
    }

    // The block dump the XML check compares against.
    const std::string dump = dir.file("blocks.txt");
    {
        std::ofstream out(dump);
        // Seventeen significant digits let every double written here be read back exactly by the
        // Python check.
        out.precision(17);
        for (const adm::Track& t : tracks) {
            for (const adm::Keyframe& k : t.blocks) {
                out << t.name << ' ' << k.rtime << ' ' << k.duration << ' ' << k.interpolation_length << ' ' << k.x
                    << ' ' << k.y << ' ' << k.z << '\n';
            }
        }
    }
    // A ramped object must be sampled into many blocks, not only one per frame.
    EXPECT_GT(tracks[0].blocks.size(), 10u);  // the ramps were sampled
    EXPECT_EQ(tracks[4].blocks.size(), 1u);   // fixed
    // The Python script compares the file's axml and chna with the dumped blocks.
    const auto r =
        run_command("/usr/bin/python3 " + quoted(std::string(KYR_SOURCE_DIR) + "/tests/writers/check_adm_xml.py") +
                    " " + quoted(path) + " " + quoted(dump) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    // One UID is expected for each of the 25 tracks, and one channel format for each of the 15
    // objects.
    EXPECT_NE(r.output.find("checked 25 track UIDs, 15 object channel formats"), std::string::npos) << r.output;
}

// Every element a block can carry (a Z position, extents, gains of 0 and
// 0.5, a divergence, ramps) and the trim section, written into a master and
// read as a strict reader of the audio definition model reads it.
TEST(OutsideReaders, AdmMasterWithEveryBlockElementMeetsTheModel) {
    // This test needs only Python, so it does not ask for the audio tools.
    test::TempDir dir;
    const int frames = 4;
    const int64_t total = int64_t{frames} * 1536;
    std::vector<adm::Track> tracks;
    for (int n = 1; n <= 15; ++n) {
        adm::Track t;
        t.name = "JOC_Object_" + std::to_string(n);
        // A step of 1504 over 6144 samples gives blocks at 0, 1504, 3008, 4512 and 6016. The last
        // block is only 128 samples long.
        for (int64_t at = 0; at < total; at += 1504) {
            adm::Keyframe k;
            k.rtime = at;
            k.duration = std::min<int64_t>(1504, total - at);
            // The ramp length cycles through 0, 512 and 1024 with n, clamped to the block, so the
            // final 128-sample block ramps for at most 128 samples.
            k.interpolation_length = std::min<int64_t>(512 * (n % 3), k.duration);
            k.x = -1.0 + 2.0 * static_cast<double>(at) / static_cast<double>(total);
            k.y = n % 2 == 0 ? 1.0 : -0.5;
            // Every fourth object stays at z = 0. The others take n/15 (n % 16 is n here).
            k.z = n % 4 == 0 ? 0.0 : 1.0 / 15.0 * (n % 16);
            // Object 2 is silent. Multiples of 3 get 0.5, and the rest get 1.0.
            k.gain = n == 2 ? 0.0 : n % 3 == 0 ? 0.5 : 1.0;
            k.width = n % 5 == 0 ? 0.25 : 0.0;
            k.depth = n == 10 ? 1.0 : 0.0;
            // Only objects 7 and 14 carry a divergence.
            k.divergence = n % 7 == 0 ? 16384.0 / 32767.0 : 0.0;
            t.blocks.push_back(k);
        }
        tracks.push_back(t);
    }
    oamd::OamdTrim trim;
    trim.warp_mode = 2;
    const uint8_t kinds[9] = {1, 2, 3, 0, 3, 1, 0, 2, 3};
    for (int i = 0; i < 9; ++i) {
        trim.configs[i].kind = kinds[i];
        // Each of the nine trim configs gets a distinct centre level: 0, -1.5, -3 dB, and so on.
        trim.configs[i].centre_db = -1.5 * i;
        trim.configs[i].balance_overhead = i % 2 == 0 ? -0.25 : 1.0;
    }
    const std::string axml = adm::build_axml(tracks, static_cast<double>(total) / 48000.0, 48000, &trim);
    // Both rarely written elements must be present in the axml before the file is built, or the
    // conformance run would not exercise them.
    ASSERT_NE(axml.find("<objectDivergence"), std::string::npos);
    ASSERT_NE(axml.find("<gain>0.000000</gain>"), std::string::npos);
    std::string dbmd;
    ASSERT_TRUE(adm::build_dbmd(25, adm::BinauralMode::mid, &dbmd, &trim).ok());
    const std::string path = dir.file("master.wav");
    AdmBwfWriter w;
    ASSERT_TRUE(w.open(path, 1536).ok());
    std::vector<float> frame(16 * 1536, 0.25f);
    for (int f = 0; f < frames; ++f) ASSERT_TRUE(w.write_objects16(frame.data()).ok());
    ASSERT_TRUE(w.finalize(axml, adm::build_chna(), dbmd).ok());

    const auto r = run_command("/usr/bin/python3 " +
                               quoted(std::string(KYR_SOURCE_DIR) + "/tests/tools/check_adm_conformance.py") + " " +
                               quoted(path) + " --trim present 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    // 6144 is 4 frames of 1536 samples. The reader must report no problems.
    EXPECT_NE(r.output.find("25 channel formats, 85 blocks, 6144 samples; 0 problems"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace kyr::io
