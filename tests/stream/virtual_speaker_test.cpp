// Plain speaker-layout PCM as objects: the table, the plane of each input
// channel, the loudspeaker positions and the gain.
#include "stream/virtual_speaker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "stream/stream_fixture.h"

namespace kyr::virtual_speaker {
namespace {

using stream_test::kFrame;

// Names must match a table entry exactly, so "auto", an empty name, a trailing space and unlisted
// names like "7.1.4" all give null; detection maps 2, 6 and 8 channels to 2.0, 5.1 and 7.1 and
// gives null for the other counts tried.
TEST(VirtualSpeaker, Lookups) {
    ASSERT_NE(find_layout("7.1"), nullptr);
    EXPECT_EQ(find_layout("7.1")->channel_count, 8);
    for (const char* name : {"auto", "", "5.1 ", "7.1.4", "2.0.0"}) EXPECT_EQ(find_layout(name), nullptr) << name;
    EXPECT_EQ(detect_layout(2), find_layout("2.0"));
    EXPECT_EQ(detect_layout(6), find_layout("5.1"));
    EXPECT_EQ(detect_layout(8), find_layout("7.1"));
    for (int n : {0, 1, 4, 7, 16}) EXPECT_EQ(detect_layout(n), nullptr) << n;
}

// Positions per slot: x, y, z, or -1 for a slot without one.
struct PositionCase {
    const char* name;
    int channels;
    // One row per object slot, 16 in all; rows a case leaves out are zero-filled, but the test
    // expects -1 beyond the used slots and never reads them.
    int expected[16][3];
};

// Stereo lists three slots: slot 0 has no position (-1 on each axis) and the pair sits on slots 1
// and 2, the planes ChannelsLandOnTheirPlanes expects for 2.0.
const PositionCase kPositions[] = {
    {"2.0", 2, {{-1, -1, -1}, {0, 0, 0}, {32767, 0, 0}}},
    {"5.1", 6, {{16384, 0, 0}, {0, 0, 0}, {32767, 0, 0}, {16384, 0, 0}, {0, 32767, 0}, {32767, 32767, 0}}},
    {"7.1",
     8,
     {{16384, 0, 0},
      {0, 0, 0},
      {32767, 0, 0},
      {16384, 0, 0},
      {0, 32767, 0},
      {32767, 32767, 0},
      {0, 16384, 0},
      {32767, 16384, 0}}},
};

TEST(VirtualSpeaker, LoudspeakerPositions) {
    for (const PositionCase& c : kPositions) {
        SCOPED_TRACE(c.name);
        Input in;
        ASSERT_TRUE(in.configure(c.name, c.channels, 0.0).ok());
        const oamd::OamdUpdate& u = in.update();
        EXPECT_EQ(u.object_count, 16u);
        EXPECT_EQ(u.sample_offset, 0u);
        EXPECT_EQ(u.ramp_duration, 0u);
        EXPECT_FALSE(u.frame_state_present);
        // Because stereo skips slot 0, its positioned slots run to 3; for 5.1 and 7.1 the used
        // slots equal the channel count, and every slot from there to 15 must read -1.
        const int used = c.channels == 2 ? 3 : c.channels;
        for (int slot = 0; slot < 16; ++slot) {
            for (int a = 0; a < 3; ++a) {
                const int want = slot < used ? c.expected[slot][a] : -1;
                EXPECT_EQ(u.positions[slot][a], want) << "slot " << slot << " axis " << a;
            }
        }
    }
}

// "auto" only passes when the channel count detects a layout, which 4 and 7 do not; names are
// case-sensitive, so "AUTO" fails even with 2 channels. Every refusal must leave the input
// unconfigured.
TEST(VirtualSpeaker, ConfigureRefusesMismatches) {
    struct Case {
        const char* name;
        int channels;
    } cases[] = {{"5.1", 2}, {"auto", 4}, {"", 7}, {"7.1", 6}, {"AUTO", 2}, {"stereo", 2}};
    for (const Case& c : cases) {
        Input in;
        const Status s = in.configure(c.name, c.channels, 0.0);
        EXPECT_EQ(s.code, KYR_ERR_INVALID_ARGUMENT) << c.name;
        EXPECT_EQ(s.stage, "render");
        EXPECT_EQ(s.message, "PCM layout does not match the channel count");
        EXPECT_FALSE(in.configured());
    }
    Input in;
    EXPECT_TRUE(in.configure("auto", 2, 0.0).ok());
    EXPECT_EQ(in.layout(), find_layout("2.0"));
}

// Input channel j carries the value 100 j + k / 2048 at frame k, so every
// plane says where it came from.
std::vector<float> labelled_pcm(int channels, size_t frames) {
    // Interleaved frame by frame: sample k of channel j sits at k * channels + j. For example,
    // channel 2 at frame 1024 holds 200 + 1024 / 2048 = 200.5.
    std::vector<float> pcm(frames * static_cast<size_t>(channels));
    for (size_t k = 0; k < frames; ++k) {
        for (int j = 0; j < channels; ++j) {
            pcm[k * static_cast<size_t>(channels) + static_cast<size_t>(j)] =
                static_cast<float>(100 * j) + static_cast<float>(k) / 2048.0f;
        }
    }
    return pcm;
}

TEST(VirtualSpeaker, ChannelsLandOnTheirPlanes) {
    struct Case {
        const char* name;
        int channels;
        int planes[8];  // plane of each input channel
    } cases[] = {{"2.0", 2, {1, 2}}, {"5.1", 6, {1, 2, 3, 0, 4, 5}}, {"7.1", 8, {1, 2, 3, 0, 4, 5, 6, 7}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Input in;
        ASSERT_TRUE(in.configure("auto", c.channels, 0.0).ok());
        const std::vector<float> pcm = labelled_pcm(c.channels, kFrame);
        ASSERT_TRUE(in.append(pcm.data(), kFrame).ok());
        std::vector<float> frame;
        ASSERT_TRUE(in.take_frame(&frame).ok());
        ASSERT_EQ(frame.size(), 16 * kFrame);
        std::vector<bool> used(16, false);
        for (int j = 0; j < c.channels; ++j) {
            const size_t plane = static_cast<size_t>(c.planes[j]);
            used[plane] = true;
            // Every 97th sample is enough to prove the mapping. Planes that no channel maps to are
            // then checked in full for zeros.
            for (size_t k = 0; k < kFrame; k += 97) {
                EXPECT_EQ(frame[plane * kFrame + k], pcm[k * static_cast<size_t>(c.channels) + static_cast<size_t>(j)]);
            }
        }
        for (size_t plane = 0; plane < 16; ++plane) {
            if (used[plane]) continue;
            for (size_t k = 0; k < kFrame; ++k) ASSERT_EQ(frame[plane * kFrame + k], 0.0f) << "plane " << plane;
        }
    }
}

// The gain is 10^(dB/20) computed in double and rounded once to float, and each output sample is
// that float times the input float, so the comparison is exact, with no tolerance; at -20 dB the
// rounded gain is exactly 0.1f.
TEST(VirtualSpeaker, GainIsOneSinglePrecisionProduct) {
    const std::vector<float> pcm = stream_test::noise(2 * kFrame, 7);
    for (double db : {0.0, -20.0, 6.0}) {
        Input in;
        ASSERT_TRUE(in.configure("2.0", 2, db).ok());
        ASSERT_TRUE(in.append(pcm.data(), kFrame).ok());
        std::vector<float> frame;
        ASSERT_TRUE(in.take_frame(&frame).ok());
        const float g = static_cast<float>(std::pow(10.0, db / 20.0));
        if (db == 0.0) {
            EXPECT_EQ(g, 1.0f);
        }
        if (db == -20.0) {
            EXPECT_EQ(g, 0.1f);
        }
        for (size_t k = 0; k < kFrame; ++k) {
            // Stereo lands on planes 1 and 2, so left sample k is at kFrame + k and right at 2 *
            // kFrame + k.
            ASSERT_EQ(frame[kFrame + k], g * pcm[2 * k]);
            ASSERT_EQ(frame[2 * kFrame + k], g * pcm[2 * k + 1]);
        }
    }
}

TEST(VirtualSpeaker, FramesAndFailures) {
    Input in;
    std::vector<float> frame;
    const std::vector<float> pcm = labelled_pcm(6, 2 * kFrame);
    // Before configure, appending samples is a state error, yet a null pointer succeeds as nothing
    // to queue.
    Status s = in.append(pcm.data(), 10);
    EXPECT_EQ(s.code, KYR_ERR_STATE);
    EXPECT_EQ(s.message, "virtual speaker input is not configured");
    EXPECT_TRUE(in.append(nullptr, 10).ok()) << "nothing to queue";

    ASSERT_TRUE(in.configure("5.1", 6, 0.0).ok());
    // One sample short of a frame: no frame is ready, taking one fails, and a null destination is
    // an invalid argument; neither failure drops the kFrame - 1 buffered frames.
    ASSERT_TRUE(in.append(pcm.data(), kFrame - 1).ok());
    EXPECT_FALSE(in.frame_ready());
    s = in.take_frame(&frame);
    EXPECT_EQ(s.code, KYR_ERR_STATE);
    EXPECT_EQ(s.message, "no complete PCM frame is buffered");
    s = in.take_frame(nullptr);
    EXPECT_EQ(s.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s.message, "objects16 output is null");
    EXPECT_EQ(in.pending_frames(), kFrame - 1) << "a failure leaves the input as it was";

    // The frame continues with the next append, in order.
    ASSERT_TRUE(in.append(pcm.data() + 6 * (kFrame - 1), kFrame + 1).ok());
    // The added kFrame + 1 frames complete the first frame and leave exactly one more. Input
    // channel 0 lands on plane 1, hence the kFrame offset when reading the first frame's last
    // sample and the second frame's first.
    ASSERT_TRUE(in.take_frame(&frame).ok());
    EXPECT_EQ(frame[kFrame + kFrame - 1], pcm[6 * (kFrame - 1)]);
    ASSERT_TRUE(in.take_frame(&frame).ok());
    EXPECT_EQ(frame[kFrame], pcm[6 * kFrame]);
    EXPECT_EQ(in.pending_frames(), 0u);

    // Reset drops what is pending and keeps the configuration.
    ASSERT_TRUE(in.append(pcm.data(), 100).ok());
    // Reset drops the 100 pending frames but keeps 5.1, so slot 4 still holds its table position.
    in.reset();
    EXPECT_EQ(in.pending_frames(), 0u);
    EXPECT_TRUE(in.configured());
    EXPECT_EQ(in.update().positions[4][1], 32767);
}

}  // namespace
}  // namespace kyr::virtual_speaker
