// The multichannel helpers: the labelled layouts, object positions, PCM
// spread over object planes, and the resampler against a model of its
// formula and against sox.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "stream/multichannel_layout.h"
#include "stream/pcm_resampler.h"
#include "stream/stream_fixture.h"
#include "tools/test_env.h"

namespace kyr::multichannel {
namespace {

TEST(Multichannel, Lookups) {
    const Layout* l = find_layout("7.1");
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->channel_count, 8);
    EXPECT_STREQ(l->channels[6].label, "SL");
    EXPECT_STREQ(l->channels[7].label, "SR");
    EXPECT_EQ(find_layout("auto"), nullptr);
    EXPECT_EQ(detect_layout(4), nullptr);
    EXPECT_EQ(detect_layout(6), find_layout("5.1"));
    EXPECT_STREQ(find_layout("5.1")->channels[3].label, "LFE");
    EXPECT_TRUE(find_layout("5.1")->channels[3].is_lfe);
}

TEST(Multichannel, ObjectPositions) {
    double out[15][3];
    for (auto& p : out) p[0] = p[1] = p[2] = 9.0;
    ASSERT_TRUE(object_positions(*find_layout("5.1"), out).ok());
    const double expected[5][3] = {{-1, 1, 0}, {1, 1, 0}, {0, 1, 0}, {-1, -1, 0}, {1, -1, 0}};
    for (int k = 0; k < 15; ++k) {
        for (int a = 0; a < 3; ++a) EXPECT_EQ(out[k][a], k < 5 ? expected[k][a] : 0.0) << k << " " << a;
    }
    Status s = object_positions(*find_layout("2.0"), nullptr);
    EXPECT_EQ(s.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s.stage, "foundation");
    EXPECT_EQ(s.message, "object position output is null");

    // Sixteen non-LFE channels do not fit on 15 objects.
    Channel many[16];
    for (Channel& c : many) c = {"X", false, 0.5, 0.5, 0.25};
    const Layout big{"big", 16, many};
    s = object_positions(big, out);
    EXPECT_EQ(s.message, "layout needs more than 15 object channels");
    EXPECT_EQ(out[14][2], 0.25) << "the values written before stay";
}

TEST(Multichannel, PcmToObjects16) {
    const size_t frames = 100;
    std::vector<float> pcm(6 * frames);
    for (size_t k = 0; k < frames; ++k) {
        for (size_t j = 0; j < 6; ++j) pcm[6 * k + j] = static_cast<float>(j * 1000 + k);
    }
    std::vector<float> out(16 * frames, -1.0f);
    ASSERT_TRUE(pcm_to_objects16(pcm.data(), frames, *find_layout("5.1"), out.data()).ok());
    const int plane_of[6] = {1, 2, 3, 0, 4, 5};
    for (size_t j = 0; j < 6; ++j) {
        for (size_t k = 0; k < frames; ++k) {
            ASSERT_EQ(out[static_cast<size_t>(plane_of[j]) * frames + k], pcm[6 * k + j]);
        }
    }
    for (size_t i = 6 * frames; i < 16 * frames; ++i) ASSERT_EQ(out[i], 0.0f);
    EXPECT_EQ(pcm_to_objects16(nullptr, frames, *find_layout("5.1"), out.data()).message,
              "multichannel PCM buffers are null");
}

TEST(Resampler, ArgumentsAndLengths) {
    std::vector<float> out;
    const std::vector<float> in = stream_test::noise(2 * 1000, 41);
    EXPECT_EQ(resample_interleaved(nullptr, 10, 1, 48000, 24000, &out).message,
              "resampler needs samples, channels and an output vector");
    EXPECT_EQ(resample_interleaved(in.data(), 0, 1, 48000, 24000, &out).code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(resample_interleaved(in.data(), 10, 0, 48000, 24000, &out).code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(resample_interleaved(in.data(), 10, 1, 48000, 24000, nullptr).code, KYR_ERR_INVALID_ARGUMENT);
    const Status zero = resample_interleaved(in.data(), 10, 1, 0, 24000, &out);
    EXPECT_EQ(zero.message, "resampler sample rates must be positive");
    EXPECT_EQ(zero.stage, "foundation");
    // An output beyond any real use is refused before anything is allocated.
    EXPECT_EQ(resample_interleaved(in.data(), 1000, 2, 1, 4000000000u, &out).message,
              "resampler output would be too large");

    struct Case {
        size_t frames;
        uint32_t in_rate, out_rate;
        size_t expected;
    } cases[] = {{1000, 48000, 24000, 500}, {1000, 24000, 48000, 2000}, {441, 441, 480, 480},
                 {1, 441, 480, 1},          {999, 48000, 44100, 918},   {1000, 48000, 48000, 1000}};
    for (const Case& c : cases) {
        ASSERT_TRUE(resample_interleaved(in.data(), c.frames, 2, c.in_rate, c.out_rate, &out).ok());
        EXPECT_EQ(out.size(), 2 * c.expected) << c.frames << " " << c.in_rate << " " << c.out_rate;
    }
    ASSERT_TRUE(resample_interleaved(in.data(), 1000, 2, 48000, 48000, &out).ok());
    EXPECT_EQ(out, in) << "equal rates copy";
}

TEST(Resampler, I0Series) {
    EXPECT_EQ(bessel_i0(0.0), 1.0);
    // Values from scipy.special.i0.
    EXPECT_NEAR(bessel_i0(8.6), 750.4611595631659, 1e-9);
    EXPECT_NEAR(bessel_i0(1.0), 1.2660658777520082, 1e-12);
}

// A constant stays constant where every tap lies inside the input; at the
// ends, where taps read silence, it is not kept.
TEST(Resampler, DcAwayFromTheEnds) {
    const std::vector<float> in(3000, 0.5f);
    std::vector<float> out;
    for (uint32_t out_rate : {24000u, 44100u, 96000u}) {
        ASSERT_TRUE(resample_interleaved(in.data(), 3000, 1, 48000, out_rate, &out).ok());
        const double ratio = out_rate / 48000.0;
        const size_t margin = static_cast<size_t>(std::ceil(40 * ratio));
        for (size_t i = margin; i + margin < out.size(); ++i) ASSERT_NEAR(out[i], 0.5f, 1e-6) << out_rate << " " << i;
        double worst = 0.0;
        for (size_t i = out.size() - margin; i < out.size(); ++i) {
            worst = std::max(worst, std::fabs(static_cast<double>(out[i]) - 0.5));
        }
        EXPECT_GT(worst, 0.01) << out_rate;
    }
    // The ends of a constant 1.0, as the model of the formula
    // (tests/tools/resample_reference.py) gives them: halving the rate, the
    // first frame has only its centre half of the taps inside and falls to
    // 0.75, the second and the last overshoot to 1.067; doubling it, the
    // second frame overshoots to 1.136 and the last falls to 0.5.
    const std::vector<float> one(3000, 1.0f);
    ASSERT_TRUE(resample_interleaved(one.data(), 3000, 1, 48000, 24000, &out).ok());
    EXPECT_NEAR(out[0], 0.7500022, 1e-6);
    EXPECT_NEAR(out[1], 1.0670607, 1e-6);
    EXPECT_NEAR(out.back(), 1.0670607, 1e-6);
    ASSERT_TRUE(resample_interleaved(one.data(), 3000, 1, 48000, 96000, &out).ok());
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_NEAR(out[1], 1.1359996, 1e-6);
    EXPECT_EQ(out.back(), 0.5f);
}

double rms(const std::vector<float>& v, size_t from, size_t to) {
    double e = 0.0;
    for (size_t i = from; i < to; ++i) e += static_cast<double>(v[i]) * v[i];
    return std::sqrt(e / static_cast<double>(to - from));
}

std::vector<float> sine(double hz, size_t frames, double rate) {
    std::vector<float> v(frames);
    for (size_t i = 0; i < frames; ++i)
        v[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    return v;
}

// Halving the rate moves the cutoff to the new Nyquist frequency (a 16 kHz
// tone vanishes, a 4 kHz one passes); doubling keeps the full band.
TEST(Resampler, Cutoff) {
    std::vector<float> out;
    ASSERT_TRUE(resample_interleaved(sine(16000, 9600, 48000).data(), 9600, 1, 48000, 24000, &out).ok());
    EXPECT_LT(rms(out, 200, 4600), 0.01);
    ASSERT_TRUE(resample_interleaved(sine(4000, 9600, 48000).data(), 9600, 1, 48000, 24000, &out).ok());
    EXPECT_NEAR(rms(out, 200, 4600), 0.5 / std::sqrt(2.0), 0.01);
    ASSERT_TRUE(resample_interleaved(sine(10000, 4800, 24000).data(), 4800, 1, 24000, 48000, &out).ok());
    EXPECT_NEAR(rms(out, 400, 9200), 0.5 / std::sqrt(2.0), 0.01);
}

std::vector<float> read_f32(const std::string& path) {
    const std::vector<uint8_t> bytes = test::read_file(path);
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

void write_f32(const std::string& path, const std::vector<float>& v) {
    std::vector<uint8_t> bytes(v.size() * 4);
    std::memcpy(bytes.data(), v.data(), bytes.size());
    test::write_file(path, bytes);
}

// Every output value against a model of the formula in Python that does
// the same float64 arithmetic in the same order: equal to the bit.
TEST(Resampler, MatchesAModelOfTheFormulaToTheBit) {
    test::TempDir dir;
    const std::vector<float> in = stream_test::noise(3 * 2000, 42);
    write_f32(dir.file("in.f32"), in);
    struct Case {
        uint32_t in_rate, out_rate;
    } cases[] = {{48000, 24000}, {44100, 48000}, {48000, 44100}, {441, 480}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in_rate) + " -> " + std::to_string(c.out_rate));
        const std::string ref = dir.file("ref.f32");
        const test::CommandResult r = test::run_command(
            "/usr/bin/python3 " + test::quoted(std::string(KYR_SOURCE_DIR) + "/tests/tools/resample_reference.py") +
            " " + test::quoted(dir.file("in.f32")) + " 3 " + std::to_string(c.in_rate) + " " +
            std::to_string(c.out_rate) + " " + test::quoted(ref) + " 2>&1");
        ASSERT_EQ(r.status, 0) << r.output;
        const std::vector<float> expected = read_f32(ref);
        std::vector<float> out;
        ASSERT_TRUE(resample_interleaved(in.data(), 2000, 3, c.in_rate, c.out_rate, &out).ok());
        ASSERT_EQ(out.size(), expected.size());
        for (size_t i = 0; i < out.size(); ++i) {
            uint32_t got = 0;
            uint32_t want = 0;
            std::memcpy(&got, &out[i], 4);
            std::memcpy(&want, &expected[i], 4);
            ASSERT_EQ(got, want) << i << ": " << out[i] << " against " << expected[i];
        }
    }
}

// A 1 kHz sine through 48k -> 24k -> 48k, by us and by sox: the two round
// trips agree closely away from the ends.
TEST(Resampler, RoundTripBesideSox) {
    test::require_program("sox");
    test::TempDir dir;
    const size_t frames = 48000;
    const std::vector<float> in = sine(1000, frames, 48000);
    write_f32(dir.file("in.f32"), in);
    const test::CommandResult r = test::run_command(
        "sox -t f32 -r 48000 -c 1 " + test::quoted(dir.file("in.f32")) + " -t f32 -r 24000 -c 1 " +
        test::quoted(dir.file("half.f32")) + " && sox -t f32 -r 24000 -c 1 " + test::quoted(dir.file("half.f32")) +
        " -t f32 -r 48000 -c 1 " + test::quoted(dir.file("back.f32")) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<float> sox = read_f32(dir.file("back.f32"));

    std::vector<float> half;
    std::vector<float> back;
    ASSERT_TRUE(resample_interleaved(in.data(), frames, 1, 48000, 24000, &half).ok());
    ASSERT_EQ(half.size(), frames / 2);
    ASSERT_TRUE(resample_interleaved(half.data(), half.size(), 1, 24000, 48000, &back).ok());
    ASSERT_EQ(back.size(), frames);
    ASSERT_GE(sox.size(), frames - 10);
    double worst = 0.0;
    for (size_t i = 1000; i + 1000 < frames; ++i) {
        worst = std::max(worst, std::fabs(static_cast<double>(back[i]) - sox[i]));
        worst = std::max(worst, std::fabs(static_cast<double>(back[i]) - in[i]) / 2);
    }
    EXPECT_LT(worst, 2e-3);
}

}  // namespace
}  // namespace kyr::multichannel
