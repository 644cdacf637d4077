// Syncframes made by ffmpeg's encoders: the reader must cut them exactly
// where ffprobe puts the packets.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/eac3_reader.h"
#include "tools/test_env.h"

namespace kyr::eac3 {
namespace {

using test::run_command;
using test::shell_quoted;

// (pos, size) of every packet as ffprobe reports them.
std::vector<std::pair<uint64_t, uint64_t>> probe_packets(const std::string& path) {
    // Compact output with p=0 drops the section name and nk=0 keeps the keys, so each line holds
    // '|'-separated pos=... and size=... fields.
    auto r = run_command("ffprobe -v error -show_entries packet=pos,size -of compact=p=0:nk=0 " + shell_quoted(path));
    std::vector<std::pair<uint64_t, uint64_t>> out;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        uint64_t pos = 0, size = 0;
        std::istringstream fields(line);
        std::string kv;
        while (std::getline(fields, kv, '|')) {
            const auto eq = kv.find('=');
            // A field without '=' is skipped, and stoull throws on a value that is not a number.
            if (eq == std::string::npos) continue;
            const std::string key = kv.substr(0, eq);
            const uint64_t value = std::stoull(kv.substr(eq + 1));
            if (key == "pos") pos = value;
            if (key == "size") size = value;
        }
        // Every line yields an entry, with 0 for any key it lacks.
        out.emplace_back(pos, size);
    }
    return out;
}

// Feeds the stream to FrameReader in pieces of at most chunk bytes, pulling frames until next()
// asks for more input. Once all bytes are pushed, eof is set and next() is called again so the
// reader can release a final frame. A further request for input after that ends the loop.
std::vector<Frame> read_all(const std::vector<uint8_t>& stream, size_t chunk) {
    FrameReader r{};
    std::vector<Frame> frames;
    size_t fed = 0;
    for (;;) {
        Frame f;
        const int rc = r.next(&f);
        if (rc == 0) {
            frames.push_back(f);
            continue;
        }
        // Any code other than 0 or 1 is an error and stops reading.
        EXPECT_EQ(rc, 1) << r.message;
        if (rc != 1) break;
        if (fed == stream.size()) {
            if (r.eof) break;
            r.eof = true;
            continue;
        }
        const size_t n = std::min(chunk, stream.size() - fed);
        r.push(stream.data() + fed, n);
        fed += n;
    }
    return frames;
}

class FfmpegStreams : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT in SetUp skips the test body when either program is missing.
        ASSERT_TRUE(test::have_program("ffmpeg") && test::have_program("ffprobe"))
            << "ffmpeg and ffprobe are needed (the set-up script installs them)";
    }

    std::string encode(const std::string& name, const std::string& args) {
        const std::string path = dir_.file(name);
        // stderr is merged into the captured output, so ffmpeg's messages appear if encoding
        // fails.
        auto r = run_command("ffmpeg -nostdin -v error -y " + args + " " + shell_quoted(path) + " 2>&1");
        EXPECT_EQ(r.status, 0) << r.output;
        return path;
    }

    void expect_matches_probe(const std::string& path, size_t chunk) {
        const auto packets = probe_packets(path);
        ASSERT_FALSE(packets.empty());
        const auto bytes = test::read_file(path);
        const auto frames = read_all(bytes, chunk);
        ASSERT_EQ(frames.size(), packets.size());
        uint64_t total = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].offset, packets[i].first) << i;
            EXPECT_EQ(frames[i].size, packets[i].second) << i;
            total += frames[i].size;
        }
        // The frames must cover the file exactly, with no bytes skipped or left over between them.
        EXPECT_EQ(total, bytes.size());
    }

    test::TempDir dir_;
};

TEST_F(FfmpegStreams, Eac3FivePointOneAt640k) {
    const auto path = encode("five1.eac3",
                             "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 "
                             "-filter_complex \"[0]pan=5.1|c0=c0|c1=0.5*c0|c2=c0|c3=0.1*c0|c4=c0|c5=c0\" "
                             "-c:a eac3 -b:a 640k -f eac3");
    // Chunks of 1 byte and of 4093 bytes split the stream at many different points inside frames.
    expect_matches_probe(path, 1);
    expect_matches_probe(path, 4093);
    const auto bytes = test::read_file(path);
    const auto frames = read_all(bytes, 65536);
    ASSERT_FALSE(frames.empty());
    for (const Frame& f : frames) {
        EXPECT_TRUE(f.eac3);
        // Every syncframe must be an independent substream (strmtyp 0) carrying the 5.1 layout as
        // acmod 7 with LFE.
        EXPECT_EQ(f.strmtyp, 0);
        EXPECT_EQ(f.acmod, 7);
        EXPECT_TRUE(f.lfeon);
    }
}

TEST_F(FfmpegStreams, Ac3At44100AlternatesFrameSizes) {
    const auto path = encode("stereo44.ac3",
                             "-f lavfi -i sine=frequency=1000:sample_rate=44100:duration=2 "
                             "-c:a ac3 -b:a 192k -f ac3");
    expect_matches_probe(path, 1000);
    const auto frames = read_all(test::read_file(path), 333);
    bool saw_short = false, saw_long = false;
    for (const Frame& f : frames) {
        EXPECT_FALSE(f.eac3);
        // At 44100 Hz, an AC-3 frame at 192 kb/s is not a whole number of 16-bit words, so frame
        // sizes alternate between 834 and 836 bytes and both must appear.
        saw_short |= f.size == 834;
        saw_long |= f.size == 836;
    }
    EXPECT_TRUE(saw_short && saw_long);
}

}  // namespace
}  // namespace kyr::eac3
