// The room of the second binaural renderer, slot by slot: delays of the
// lines, the output row and the taps, the allpass diffusers, complex line
// gains with feedback, and the unused bands 64..76.
#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "binaural/binaural_renderer.h"
#include "binaural_renderer_fixture.h"

namespace {

using ekyr::binaural::Complex;
using ekyr::binaural::Renderer;
using kyr::test::RoomArgs;
using cd = std::complex<double>;

constexpr double kSendScale = 0.70710677;

struct RoomRig {
    std::unique_ptr<Renderer> r = std::make_unique<Renderer>();

    explicit RoomRig(const RoomArgs& args) {
        const kyr::test::RoomCall c = args.call();
        EXPECT_EQ(r->configure_room(c.bands, c.diffuser_count, c.diffuser_delays, c.diffuser_gains, c.line_delays,
                                    c.feedback, c.output_delay, c.line_gains, c.output_weights, c.ear_mix, c.tap_count,
                                    c.tap_delays, c.tap_gains, c.tap_matrices),
                  0)
            << r->last_error();
    }
    // One slot; returns the 2 x 77 output bands.
    std::vector<Complex> slot(const std::vector<Complex>& send) {
        std::vector<Complex> out(2 * 77, Complex{9.0, 9.0});
        r->process_room(send.data(), out.data());
        return out;
    }
    // The response of band j of ear 0 to a unit impulse in send band j at
    // slot 0, over the given number of slots.
    std::vector<cd> impulse_response(int band, int slots, int ear = 0) {
        std::vector<cd> h;
        for (int s = 0; s < slots; ++s) {
            std::vector<Complex> send(77, Complex{0.0, 0.0});
            if (s == 0) send[band] = {1.0, 0.0};
            const std::vector<Complex> out = slot(send);
            h.emplace_back(out[ear * 77 + band].re, out[ear * 77 + band].im);
        }
        return h;
    }
};

std::vector<Complex> impulse(int band) {
    std::vector<Complex> send(77, Complex{0.0, 0.0});
    send[band] = {1.0, 0.0};
    return send;
}

// No diffusers, no taps, no feedback, lines (1, 1, 1, 1): an impulse in band
// j is written in its own slot and read, before being overwritten, in the
// next, at -3 dB in both ears and nowhere else.
TEST(BinauralRoom, ImpulseComesOutOneSlotLater) {
    for (int band : {0, 17, 63}) {
        RoomRig rig{RoomArgs()};
        for (const Complex& v : rig.slot(impulse(band))) {
            ASSERT_EQ(v.re, 0.0);
            ASSERT_EQ(v.im, 0.0);
        }
        const std::vector<Complex> out = rig.slot(std::vector<Complex>(77, Complex{0.0, 0.0}));
        for (int e = 0; e < 2; ++e) {
            for (int j = 0; j < 77; ++j) {
                const Complex v = out[e * 77 + j];
                EXPECT_EQ(v.re, j == band ? kSendScale : 0.0) << band << " " << e << " " << j;
                EXPECT_EQ(v.im, 0.0);
            }
        }
    }
}

TEST(BinauralRoom, BandsAbove63NeitherEnterNorLeave) {
    RoomArgs args;
    args.add_unit_tap(0);
    for (double& v : args.ear_mix) v = 1.0;
    RoomRig rig{args};
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Complex> send(77);
    for (int s = 0; s < 6; ++s) {
        for (int j = 64; j < 77; ++j) send[j] = {u(rng), u(rng)};
        for (const Complex& v : rig.slot(send)) {
            ASSERT_EQ(v.re, 0.0);
            ASSERT_EQ(v.im, 0.0);
        }
    }
    send[5] = {1.0, 0.0};
    const std::vector<Complex> out = rig.slot(send);
    for (int e = 0; e < 2; ++e) {
        for (int j = 64; j < 77; ++j) EXPECT_EQ(out[e * 77 + j].re, 0.0);
    }
    EXPECT_NE(out[5].re, 0.0);
}

// Configures a fresh renderer's room: 0, or -1 with its text.
int32_t configure(const RoomArgs& args, std::string* text) {
    Renderer r;
    const kyr::test::RoomCall c = args.call();
    const int32_t rc = r.configure_room(c.bands, c.diffuser_count, c.diffuser_delays, c.diffuser_gains, c.line_delays,
                                        c.feedback, c.output_delay, c.line_gains, c.output_weights, c.ear_mix,
                                        c.tap_count, c.tap_delays, c.tap_gains, c.tap_matrices);
    *text = r.last_error();
    return rc;
}

// The late output reads the row written output-delay slots before the
// current one, 0 the row written B slots ago; a delay beyond the ring of B
// rows cannot be honoured and is refused.
TEST(BinauralRoom, OutputDelayWithinTheRing) {
    const struct {
        uint32_t output_delay;
        int arrival;  // -1: refused
    } cases[] = {{0, 3}, {1, 1}, {2, 2}, {3, 3}, {4, -1}, {8, -1}};
    for (const auto& c : cases) {
        RoomArgs args;
        args.line_delays = {3, 1, 2, 3};
        args.output_delay = c.output_delay;
        if (c.arrival < 0) {
            std::string text;
            EXPECT_EQ(configure(args, &text), -1) << c.output_delay;
            EXPECT_EQ(text, "binaural room output delay exceeds the longest line delay") << c.output_delay;
            continue;
        }
        RoomRig rig{args};
        const std::vector<cd> h = rig.impulse_response(9, 8);
        for (int s = 0; s < 8; ++s) {
            EXPECT_EQ(h[s], s == c.arrival ? cd(kSendScale, 0.0) : cd(0.0, 0.0)) << c.output_delay << " " << s;
        }
    }
}

// A tap reads the row written D slots before the one written in the same
// slot; delay 0 reads that row itself.  The ring holds B rows: a delay of B
// or more is refused.
TEST(BinauralRoom, TapDelays) {
    const struct {
        uint32_t delay;
        int arrival;  // -1: refused
    } cases[] = {{0, 0}, {2, 2}, {3, 3}, {4, -1}, {5, -1}};
    for (const auto& c : cases) {
        RoomArgs args;
        args.line_delays = {4, 4, 4, 4};
        for (double& w : args.output_weights) w = 0.0;
        args.add_unit_tap(c.delay);
        if (c.arrival < 0) {
            std::string text;
            EXPECT_EQ(configure(args, &text), -1) << c.delay;
            EXPECT_EQ(text, "binaural room tap delay must be below the longest line delay") << c.delay;
            continue;
        }
        RoomRig rig{args};
        const std::vector<cd> h = rig.impulse_response(30, 6);
        for (int s = 0; s < 6; ++s) {
            EXPECT_EQ(h[s], s == c.arrival ? cd(kSendScale, 0.0) : cd(0.0, 0.0)) << c.delay << " " << s;
        }
    }
}

// A line delay of 0 reads the row written B slots ago: lines (0, 3, 0, 0)
// behave as (3, 3, 3, 3), not as (1, 3, 1, 1).
TEST(BinauralRoom, ZeroLineDelayActsAsTheRingLength) {
    auto run = [](std::array<uint32_t, 4> lines) {
        RoomArgs args;
        args.line_delays = lines;
        for (int k = 0; k < 16; ++k) args.feedback[k] = (k % 5 == 0) ? 0.5 : 0.1 * (k % 3);
        args.add_unit_tap(1);
        RoomRig rig{args};
        std::vector<cd> all;
        for (int band : {2, 40}) {
            const std::vector<cd> h = rig.impulse_response(band, 20);
            all.insert(all.end(), h.begin(), h.end());
        }
        return all;
    };
    const std::vector<cd> zero = run({0, 3, 0, 0});
    EXPECT_EQ(zero, run({3, 3, 3, 3}));
    EXPECT_NE(zero, run({1, 3, 1, 1}));
}

// One allpass of delay 2 and gain g in front of the plain room: the impulse
// response g, 0, 1 - g^2, 0, -g (1 - g^2), ... arrives one slot late.
TEST(BinauralRoom, AllpassDiffuser) {
    const double g = 0.5;
    RoomArgs args;
    args.diffuser_delays = {2};
    args.diffuser_gains = {g};
    RoomRig rig{args};
    const std::vector<cd> h = rig.impulse_response(12, 8);
    const double want[8] = {0.0, g, 0.0, 1 - g * g, 0.0, -g * (1 - g * g), 0.0, g * g * (1 - g * g)};
    for (int s = 0; s < 8; ++s) {
        EXPECT_NEAR(h[s].real(), kSendScale * want[s], 1e-15) << s;
        EXPECT_EQ(h[s].imag(), 0.0) << s;
    }
}

// B = 1, line 0 fed back on itself at 0.5 with line gain i: each row is
// i (x + 0.5 previous row); the left ear takes line 0 with weight 1, the
// right with 2i.
TEST(BinauralRoom, ComplexLineGainWithFeedback) {
    RoomArgs args;
    args.feedback[0] = 0.5;
    for (size_t j = 0; j < 64; ++j) {
        args.line_gains[(j * 4) * 2] = 0.0;
        args.line_gains[(j * 4) * 2 + 1] = 1.0;
        args.ear_mix[((64 + j) * 4) * 2] = 0.0;
        args.ear_mix[((64 + j) * 4) * 2 + 1] = 2.0;
    }
    for (int ear = 0; ear < 2; ++ear) {
        RoomRig rig{args};
        const std::vector<cd> h = rig.impulse_response(50, 6, ear);
        cd row = 0.0;
        const cd mix = ear == 0 ? cd(1.0, 0.0) : cd(0.0, 2.0);
        for (int s = 0; s < 6; ++s) {
            EXPECT_NEAR(std::abs(h[s] - mix * row), 0.0, 1e-15) << ear << " " << s;
            row = cd(0.0, 1.0) * ((s == 0 ? kSendScale : 0.0) + 0.5 * row);
        }
    }
}

}  // namespace
