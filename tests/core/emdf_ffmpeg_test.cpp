// Real E-AC-3 syncframes from ffmpeg's encoder with a test EMDF container
// inserted before each frame's last three bytes (frame size and crc2
// rewritten): ffmpeg still accepts and decodes them to the same PCM, and the
// JOC container is found in every frame whatever chance syncwords the audio
// data holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/eac3_reader.h"
#include "core/emdf_parser.h"
#include "kyr_core.h"
#include "tools/emdf_writer.h"
#include "tools/joc_writer.h"
#include "tools/test_env.h"

namespace {

using kyr::test::quoted;
using kyr::test::run_command;

// CRC-16, generator 0x8005, initial value 0, most significant bit first.
uint16_t crc16(const uint8_t* data, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int b = 0; b < 8; ++b) {
            crc = static_cast<uint16_t>((crc & 0x8000) ? ((crc << 1) ^ 0x8005) : (crc << 1));
        }
    }
    return crc;
}

std::vector<std::vector<uint8_t>> split_frames(const std::vector<uint8_t>& stream) {
    kyr::eac3::FrameReader reader{};
    reader.push(stream.data(), stream.size());
    reader.eof = true;
    std::vector<std::vector<uint8_t>> frames;
    kyr::eac3::Frame f;
    while (reader.next(&f) == 0) frames.emplace_back(f.data, f.data + f.size);
    EXPECT_FALSE(reader.failed) << reader.message;
    return frames;
}

kyr::test::JocPayloadSpec payload_for(size_t frame_index) {
    kyr::test::JocPayloadSpec s;
    s.dmx = 0;
    s.seq = static_cast<unsigned>(frame_index % 1024);
    s.objects.resize(2);
    s.objects[0].bands_idx = 2;
    s.objects[0].generic = {{{static_cast<int>(frame_index % 96), 1, 95, 0, 2}}};
    s.objects[1].sparse = true;
    s.objects[1].bands_idx = 1;
    s.objects[1].initial_channel[0] = static_cast<unsigned>(frame_index % 5);
    s.objects[1].positions = {{1, 4}};
    s.objects[1].coeffs = {{0, 1, 95}};
    return s;
}

// Inserts the container before the last three bytes, patches frmsiz and
// rewrites crc2 so that the CRC over bytes 2 to the end is zero.  Returns the
// insertion's byte position.
size_t insert_container(std::vector<uint8_t>& frame, const std::vector<uint8_t>& container) {
    std::vector<uint8_t> body = container;
    if (body.size() % 2 != 0) body.push_back(0);  // frames are whole 16-bit words
    const size_t at = frame.size() - 3;
    frame.insert(frame.begin() + static_cast<long>(at), body.begin(), body.end());
    const unsigned frmsiz = static_cast<unsigned>(frame.size() / 2 - 1);
    frame[2] = static_cast<uint8_t>((frame[2] & 0xF8) | ((frmsiz >> 8) & 0x07));
    frame[3] = static_cast<uint8_t>(frmsiz & 0xFF);
    const uint16_t crc = crc16(frame.data() + 2, frame.size() - 4);
    frame[frame.size() - 2] = static_cast<uint8_t>(crc >> 8);
    frame[frame.size() - 1] = static_cast<uint8_t>(crc & 0xFF);
    EXPECT_EQ(crc16(frame.data() + 2, frame.size() - 2), 0);
    return at;
}

class EmdfInRealFrames : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kyr::test::have_program("ffmpeg") && kyr::test::have_program("ffprobe"))
            << "ffmpeg and ffprobe are needed (the set-up script installs them)";
    }
    kyr::test::TempDir dir_;
};

TEST_F(EmdfInRealFrames, ContainerFoundInEveryFrameAndAudioUnchanged) {
    const std::string original = dir_.file("original.eac3");
    const std::string patched = dir_.file("patched.eac3");
    // Noise in two channels makes the coded audio data dense, so that chance
    // 0x5838 patterns occur.
    auto enc = run_command(
        "ffmpeg -nostdin -v error -y -f lavfi -i "
        "\"aevalsrc=exprs='sin(440*2*PI*t)|sin(550*2*PI*t)|0.5*sin(660*2*PI*t)|0.1*sin(50*2*PI*t)|"
        "0.3*random(0)|0.3*random(1)':s=48000:d=3\" -channel_layout 5.1 -c:a eac3 -b:a 448k -f eac3 " +
        quoted(original) + " 2>&1");
    ASSERT_EQ(enc.status, 0) << enc.output;
    const std::vector<uint8_t> stream = kyr::test::read_file(original);
    const std::vector<std::vector<uint8_t>> frames = split_frames(stream);
    ASSERT_GT(frames.size(), 80u);

    std::vector<uint8_t> out_stream;
    std::vector<size_t> inserted_at;
    size_t chance_markers = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        std::vector<uint64_t> markers;
        kyr::emdf::marker_offsets(frames[i].data(), frames[i].size(), markers);
        chance_markers += markers.size();
        kyr::test::EmdfContainerSpec c;
        c.payloads.push_back(kyr::test::payload(11, {0x10, 0x20, 0x30, 0x40, static_cast<uint8_t>(i)}));
        c.payloads.push_back(kyr::test::payload(14, kyr::test::joc_payload_bytes(payload_for(i))));
        std::vector<uint8_t> frame = frames[i];
        inserted_at.push_back(insert_container(frame, kyr::test::emdf_container_bytes(c)));
        out_stream.insert(out_stream.end(), frame.begin(), frame.end());
    }
    RecordProperty("chance_syncwords", static_cast<int>(chance_markers));
    kyr::test::write_file(patched, out_stream);

    // ffprobe sees every patched frame as a packet.
    auto probe = run_command(
        "ffprobe -v error -count_packets -show_entries stream=nb_read_packets,codec_name "
        "-of default=nw=1 " +
        quoted(patched));
    ASSERT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=eac3"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("nb_read_packets=" + std::to_string(frames.size())), std::string::npos) << probe.output;

    // Both streams decode to the same PCM.
    auto decode = [&](const std::string& in, const std::string& out) {
        auto r = run_command("ffmpeg -nostdin -v error -y -i " + quoted(in) + " -f f32le -c:a pcm_f32le " +
                             quoted(out) + " 2>&1");
        EXPECT_EQ(r.status, 0) << r.output;
        return kyr::test::read_file(out);
    };
    const std::vector<uint8_t> pcm_a = decode(original, dir_.file("a.raw"));
    const std::vector<uint8_t> pcm_b = decode(patched, dir_.file("b.raw"));
    ASSERT_FALSE(pcm_a.empty());
    EXPECT_TRUE(pcm_a == pcm_b) << "decoded PCM differs after inserting the containers";

    // Our side finds the container in every frame and decodes its payload.
    const std::vector<std::vector<uint8_t>> patched_frames = split_frames(out_stream);
    ASSERT_EQ(patched_frames.size(), frames.size());
    auto params = std::make_unique<kyr_frame_params>();
    for (size_t i = 0; i < patched_frames.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "frame " << i);
        const std::vector<uint8_t>& f = patched_frames[i];
        kyr_emdf_info info;
        ASSERT_EQ(kyr_parse_eac3_frame(f.data(), f.size(), params.get(), &info), KYR_OK) << kyr_last_error_detail();
        EXPECT_EQ(info.container_bit_offset, 8u * inserted_at[i]);
        EXPECT_EQ(params->frame_status, 0);
        EXPECT_EQ(params->seq_count, i % 1024);
        EXPECT_EQ(params->object_mask, 3u);
        EXPECT_EQ(params->objects[1].matrix[0][(i + 1) % 5][1], 0.6005859375);
        bool present = false;
        kyr::emdf::Container c;
        ASSERT_TRUE(kyr::emdf::find_joc_emdf_optional(f.data(), f.size(), &present, &c, nullptr, nullptr).ok());
        EXPECT_TRUE(present);
    }
}

}  // namespace
