// Signal path of the object renderer: filterbank against its defining sums,
// delays, gains, LFE path, surround phase filter and limiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "core/qmf_window.h"
#include "core/renderer_signal.h"
#include "renderer_test_support.h"

namespace {

using kyr::test::Frame;
using kyr::test::kDelay;
using kyr::test::kN;
using kyr::test::make_renderer;

// Long double pi so the reference sums below carry more precision than the double results they are
// checked against.
constexpr long double kPiL = 3.141592653589793238462643383279502884L;

// Builds the analysis reference by hand: 640 windowed samples fold into 128 points, each band k is
// the sum of u[n]·exp(-iπ(2k+1)(n+1)/128) divided by 128, and slots 0, 5 and 23 of the library's
// output must match it.
TEST(RendererFilterbank, AnalysisMatchesItsDefiningSum) {
    ekyr::FftTables tables;
    tables.init();
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    // 576 history samples plus one 1536-sample frame give 24 slots of 64 new samples; slot t reads
    // all[64t .. 64t+639], so slot 23 ends at index 2111, the last of the 2112 samples.
    std::vector<double> history(576), input(kN);
    for (double& v : history) v = d(rng);
    for (double& v : input) v = d(rng);
    std::vector<double> all(history);
    all.insert(all.end(), input.begin(), input.end());
    auto out = std::make_unique<ekyr::QmfFrame>();
    // A copy is passed because the analysis rewrites the history in place.
    std::vector<double> h = history;
    ekyr::qmf_analysis(tables, h.data(), input.data(), ekyr::view_of(*out));
    // Afterwards the history must hold the newest 576 samples, all[1536..2111], ready for the next
    // frame.
    for (int n = 0; n < 576; ++n) ASSERT_EQ(h[n], all[kN + n]);
    double worst = 0.0;
    for (int t : {0, 5, 23}) {
        long double u[128] = {};
        // Folding modulo 128 adds five taps into each point: u[m] collects n = m, m+128, m+256,
        // m+384 and m+512.
        for (int n = 0; n < 640; ++n) {
            u[n % 128] += static_cast<long double>(ekyr::tables::kAnalysisWindow[n]) * all[64 * t + n];
        }
        for (int k = 0; k < 64; ++k) {
            std::complex<long double> x = 0;
            for (int n = 0; n < 128; ++n) {
                const long double a = -kPiL * (2 * k + 1) * (n + 1) / 128;
                x += u[n] * std::complex<long double>(std::cos(a), std::sin(a));
            }
            x /= 128;
            worst = std::max(
                worst,
                static_cast<double>(std::abs(x - std::complex<long double>(out->re[k * 24 + t], out->im[k * 24 + t]))));
        }
    }
    EXPECT_LT(worst, 1e-14);
}

// The streamed forms (used with a worker pool) store the same values.
TEST(RendererFilterbank, StreamedAnalysisStoresTheSameValues) {
    // Bit-exact equality (memcmp), not closeness: the streamed analysis and the stream_qmf copy
    // must store exactly the plain result, and both history copies must end up identical.
    ekyr::FftTables tables;
    tables.init();
    std::mt19937 rng(13);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> history(576), input(kN);
    for (double& v : history) v = d(rng);
    for (double& v : input) v = d(rng);
    auto plain = std::make_unique<ekyr::QmfFrame>();
    auto streamed = std::make_unique<ekyr::QmfFrame>();
    auto copied = std::make_unique<ekyr::QmfFrame>();
    std::vector<double> h1 = history, h2 = history;
    ekyr::qmf_analysis(tables, h1.data(), input.data(), ekyr::view_of(*plain));
    // The trailing true selects the streamed form; h2 is a separate copy because the history is
    // updated in place.
    ekyr::qmf_analysis(tables, h2.data(), input.data(), ekyr::view_of(*streamed), true);
    EXPECT_EQ(h1, h2);
    EXPECT_EQ(std::memcmp(plain->re, streamed->re, sizeof plain->re), 0);
    EXPECT_EQ(std::memcmp(plain->im, streamed->im, sizeof plain->im), 0);
    // stream_qmf writes a finished frame into another view and must change no bit.
    ekyr::stream_qmf(*plain, ekyr::view_of(*copied));
    EXPECT_EQ(std::memcmp(plain->re, copied->re, sizeof plain->re), 0);
    EXPECT_EQ(std::memcmp(plain->im, copied->im, sizeof plain->im), 0);
}

// Synthesis reference: each slot's 64 complex bands become a 128-point vector v[t], and output
// sample p of slot t sums ten window taps over v[t], v[t-1] … v[t-9], alternating between the
// halves p and p+64.
TEST(RendererFilterbank, SynthesisMatchesItsDefiningSum) {
    ekyr::FftTables tables;
    tables.init();
    std::mt19937 rng(12);
    std::uniform_real_distribution<double> d(-0.0015, 0.0015);
    auto in = std::make_unique<ekyr::QmfFrame>();
    for (double& v : in->re) v = d(rng);
    for (double& v : in->im) v = d(rng);
    // All-zero state means slots before this frame contribute nothing, hence j ≤ t in the sum.
    std::vector<double> state(ekyr::kSynthesisState, 0.0);
    std::vector<float> out(kN);
    ekyr::qmf_synthesis(tables, state.data(), *in, 1.0f, out.data());
    std::vector<std::vector<long double>> v(24, std::vector<long double>(128));
    for (int t = 0; t < 24; ++t) {
        for (int n = 0; n < 128; ++n) {
            long double acc = 0;
            for (int k = 0; k < 64; ++k) {
                const long double a = kPiL * (2 * k + 1) * n / 128;
                acc += in->re[k * 24 + t] * std::cos(a) - in->im[k * 24 + t] * std::sin(a);
            }
            v[t][n] = acc;
        }
    }
    for (int t = 0; t < 24; ++t) {
        for (int p = 0; p < 64; ++p) {
            long double y = 0;
            for (int j = 0; j < 10 && j <= t; ++j) {
                y += static_cast<long double>(ekyr::tables::kQmf5Window[64 * j + p]) * v[t - j][p + 64 * (j % 2)];
            }
            // Window taps are scaled by 16·2 = 32.
            const double expected = static_cast<double>(16 * 2 * y);
            ASSERT_LT(std::fabs(expected), 1.0);
            // Relative tolerance of 1e-6 because the output is float; the 1e-12 absolute term
            // covers expected values near zero.
            EXPECT_NEAR(out[64 * t + p], expected, 1e-6 * std::fabs(expected) + 1e-12) << t << " " << p;
        }
    }
}

// Renders `count` fresh frames whose channel `ch` carries signal(n) (n
// counted from the first frame), object 0 routing that channel with
// coefficient 1; returns plane `plane` of every frame, concatenated.
std::vector<float> render_stream(int count, int ch, double (*signal)(int), int plane = 1, bool surround = false,
                                 float scale = 1.0f) {
    // A new renderer per call, so every stream starts from a cleared state; plane 0 carries the
    // LFE and object o lands in plane o+1, so the default plane 1 is object 0.
    auto r = make_renderer();
    std::vector<float> result;
    for (int i = 0; i < count; ++i) {
        Frame f;
        f.in.core_channel_count = 7;
        f.in.joc_channel_count = 7;
        f.in.surround_flag = surround ? 1 : 0;
        f.in.output_scale = scale;
        // Sample indices continue across frames (i·kN + n), so the signal has no seam at frame
        // boundaries.
        for (int n = 0; n < kN; ++n) f.channel(ch)[n] = static_cast<float>(signal(i * kN + n));
        f.route(0, ch, 1.0);
        // Sequence counters count up from 1, so every frame arrives as the next fresh frame.
        EXPECT_EQ(f.fresh(static_cast<uint32_t>(i + 1)).render(r.get()), 0);
        result.insert(result.end(), f.plane(plane), f.plane(plane) + kN);
    }
    return result;
}

double tone(int n) {
    // A sine of 997/48000 cycles per sample at amplitude 0.5.
    return 0.5 * std::sin(2.0 * M_PI * 997.0 / 48000.0 * n);
}

TEST(RendererSignal, ToneComesOutDelayedBy1217AtTheSameLevel) {
    const std::vector<float> out = render_stream(5, 2, tone);
    // Tolerance: the filterbank's aliasing error, well below 0.1 % of the
    // amplitude for a steady tone.
    double worst = 0.0;
    // Starts at the third frame: with a 1217-sample delay, the first frame's output begins with
    // silence that the tone reference does not model.
    for (int n = 2 * kN; n < 5 * kN; ++n) worst = std::max(worst, std::fabs(out[n] - tone(n - kDelay)));
    EXPECT_LT(worst, 5e-4);
    // One sample off is far worse: the delay is exactly 1217.
    double shifted = 0.0;
    // One sample advances the phase by 2π·997/48000 ≈ 0.1305 rad, so the largest difference is
    // about 2·0.5·sin(0.065) ≈ 0.065, above the 0.05 bound.
    for (int n = 2 * kN; n < 5 * kN; ++n) shifted = std::max(shifted, std::fabs(out[n] - tone(n - kDelay + 1)));
    EXPECT_GT(shifted, 0.05);
}

double noise(int n) {
    // A table of 6·kN samples with a fixed seed, built once; render_stream reads indices up to
    // 5·kN−1, and the check reads noise(n − kDelay) with n ≥ 2·kN, so indices never go negative.
    static const std::vector<double> values = [] {
        std::mt19937 rng(21);
        std::uniform_real_distribution<double> d(-0.3, 0.3);
        std::vector<double> v(6 * kN);
        // Rounded to single precision so the float frame input holds exactly the values the
        // reference compares against.
        for (double& x : v) x = static_cast<float>(d(rng));
        return v;
    }();
    return values[n];
}

TEST(RendererSignal, AnalysisFollowedBySynthesisReconstructs) {
    for (int ch : {0, 3}) {  // directly delayed and QMF-delayed channels
        SCOPED_TRACE(ch);
        const std::vector<float> out = render_stream(5, ch, noise);
        double err = 0.0, sig = 0.0;
        for (int n = 2 * kN; n < 5 * kN; ++n) {
            const double e = out[n] - noise(n - kDelay);
            err += e * e;
            sig += noise(n - kDelay) * noise(n - kDelay);
        }
        // RMS error relative to the signal must stay below 1e-3 over three frames.
        EXPECT_LT(std::sqrt(err / sig), 1e-3);
    }
}

double impulse_at_0(int n) {
    return n == 0 ? 1.0 : 0.0;
}

TEST(RendererSignal, ImpulseOnACoreChannelPeaksAt1217) {
    // Two frames with output_scale 0.5; the unit impulse at input sample 0 must peak at output
    // index 1217, within the first frame, with a height near 0.5.
    const std::vector<float> out = render_stream(2, 0, impulse_at_0, 1, false, 0.5f);
    const auto peak =
        std::max_element(out.begin(), out.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    EXPECT_EQ(peak - out.begin(), kDelay);
    EXPECT_NEAR(*peak, 0.5f, 0.01f);
}

// All-zero core and LFE with random matrices in ±2, clip gain 3.5, surround on and all 15 objects
// (mask 0x7fff) active: every output sample must be exactly zero.
TEST(RendererSignal, SilenceStaysSilence) {
    auto r = make_renderer();
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> d(-2.0, 2.0);
    for (int i = 0; i < 3; ++i) {
        Frame f;
        f.in.core_channel_count = 7;
        f.in.joc_channel_count = 7;
        f.in.surround_flag = 1;
        f.in.clipgain = 3.5;
        // The middle frame passes a null LFE pointer.
        f.use_lfe = i != 1;
        f.in.object_mask = 0x7fff;
        for (int o = 0; o < 15; ++o) {
            f.num_bands[o] = 23;
            f.n_dpoints[o] = 2;
        }
        for (double& m : f.matrices) m = d(rng);
        ASSERT_EQ(f.fresh(static_cast<uint32_t>(i + 1)).render(r.get()), 0);
        for (float v : f.out) ASSERT_EQ(v, 0.0f);
    }
}

// Clip gain 2 doubles the LFE: the 0.25 at sample 0 appears as 0.5 at 1217, and the 0.125 at
// sample 400 lands at 1617, past the 1536-sample frame, so it shows in the next frame at 1617 −
// 1536 = 81 as 0.25.
TEST(RendererLfe, ImpulseLandsAt1217WithTheClipGain) {
    auto r = make_renderer();
    Frame a;
    a.in.clipgain = 2.0;
    a.lfe[0] = 0.25f;
    a.lfe[400] = 0.125f;
    ASSERT_EQ(a.fresh(1).render(r.get()), 0);
    Frame b;
    b.in.clipgain = 2.0;
    ASSERT_EQ(b.fresh(2).render(r.get()), 0);
    for (int n = 0; n < kN; ++n) {
        // Exact equality: the LFE path is only a delay and a gain.
        EXPECT_EQ(a.plane(0)[n], n == kDelay ? 0.5f : 0.0f) << n;
        EXPECT_EQ(b.plane(0)[n], n == 400 + kDelay - kN ? 0.25f : 0.0f) << n;
    }
}

TEST(RendererLfe, GainChangeRampsOverTheFirst256InputSamples) {
    auto r = make_renderer();
    Frame a;
    std::fill(a.lfe.begin(), a.lfe.end(), 0.1f);
    a.in.clipgain = 1.0;
    ASSERT_EQ(a.fresh(1).render(r.get()), 0);
    // The first frame has no ramp.
    for (int n = kDelay; n < kN; ++n) ASSERT_FLOAT_EQ(a.plane(0)[n], 0.1f);
    // The copy keeps the constant 0.1 LFE; render calls input(), which points the copy's input at
    // its own vectors.
    Frame b = a;
    b.in.clipgain = 2.0;
    ASSERT_EQ(b.fresh(2).render(r.get()), 0);
    for (int n = 0; n < kN; ++n) {
        double gain = 1.0;
        // Output before kDelay is the previous frame's input at the old gain 1; from kDelay on,
        // the gain rises linearly from 1 to 2 over 256 samples, e.g. n = kDelay + 128 gives 1.5,
        // so 0.15.
        if (n >= kDelay) gain = n - kDelay < 256 ? 1.0 + (n - kDelay) / 256.0 : 2.0;
        ASSERT_FLOAT_EQ(b.plane(0)[n], static_cast<float>(0.1f * gain)) << n;
    }
}

TEST(RendererLfe, NullLfeCarriesThePreviousTailThenSilence) {
    auto r = make_renderer();
    Frame a;
    kyr::test::fill_noise(a.lfe.data(), kN, 9, 0.5f);
    ASSERT_EQ(a.fresh(1).render(r.get()), 0);
    Frame b;
    b.use_lfe = false;
    ASSERT_EQ(b.fresh(2).render(r.get()), 0);
    for (int n = 0; n < kN; ++n) {
        // A null LFE acts as silence: the first 1217 outputs are the last 1217 inputs of frame a
        // (a.lfe[n + 319]), then only zeros.
        ASSERT_EQ(b.plane(0)[n], n < kDelay ? a.lfe[n + kN - kDelay] : 0.0f) << n;
    }
}

// Clip gain 2 drives the LFE to −1.6 and the object to ±1.8; both must be held at exactly ±0.5 by
// output_scale. Object 2 is read from plane 3.
TEST(RendererLimits, ObjectsAndLfeAreLimitedToTheOutputScale) {
    auto r = make_renderer();
    for (int i = 0; i < 3; ++i) {
        Frame f;
        f.in.output_scale = 0.5f;
        f.in.clipgain = 2.0;
        std::fill(f.lfe.begin(), f.lfe.end(), -0.8f);
        // sin(0.05·n) has a period of about 126 samples, so each frame reaches both peaks.
        for (int n = 0; n < kN; ++n) f.channel(1)[n] = 0.9f * static_cast<float>(std::sin(0.05 * (i * kN + n)));
        f.route(2, 1, 1.0);
        ASSERT_EQ(f.fresh(static_cast<uint32_t>(i + 1)).render(r.get()), 0);
        // The first frame is skipped because its first 1217 output samples are delayed silence.
        if (i == 0) continue;
        float lo = 0.0f, hi = 0.0f;
        for (int n = 0; n < kN; ++n) {
            lo = std::min(lo, f.plane(3)[n]);
            hi = std::max(hi, f.plane(3)[n]);
            ASSERT_EQ(f.plane(0)[n], -0.5f);
        }
        EXPECT_EQ(lo, -0.5f);
        EXPECT_EQ(hi, 0.5f);
    }
}

// Clip gain steps from 1 to 2 in the third frame; its 256-sample ramp on the input must appear
// 1217 samples later in the output.
TEST(RendererSignal, InputGainRampIsVisibleAt1217) {
    auto r = make_renderer();
    std::vector<float> out;
    for (int i = 0; i < 3; ++i) {
        Frame f;
        f.in.clipgain = i < 2 ? 1.0 : 2.0;
        // Tone halved to amplitude 0.25, so the doubled gain peaks at 0.5, within output_scale 1.
        for (int n = 0; n < kN; ++n) f.channel(0)[n] = static_cast<float>(0.5 * tone(i * kN + n));
        f.route(0, 0, 1.0);
        ASSERT_EQ(f.fresh(static_cast<uint32_t>(i + 1)).render(r.get()), 0);
        out.insert(out.end(), f.plane(1), f.plane(1) + kN);
    }
    double worst = 0.0;
    for (int n = 2 * kN; n < 3 * kN; ++n) {
        const int m = n - kDelay - 2 * kN;  // input sample of the third frame
        // m is the index within the third frame's input, e.g. n = 2·kN + kDelay + 64 gives m = 64
        // and gain 1.25.
        const double gain = m < 0 ? 1.0 : (m < 256 ? 1.0 + m / 256.0 : 2.0);
        worst = std::max(worst, std::fabs(out[n] - 0.5 * tone(n - kDelay) * gain));
    }
    EXPECT_LT(worst, 5e-4);
}

// With the surround flag off, a signal on channel 3 must come out bit for bit the same as the same
// signal on channel 0.
TEST(RendererSurround, SwitchedOffLsArrivesWithL) {
    const std::vector<float> from_l = render_stream(3, 0, noise, 1, false);
    const std::vector<float> from_ls = render_stream(3, 3, noise, 1, false);
    EXPECT_EQ(std::memcmp(from_l.data(), from_ls.data(), from_l.size() * sizeof(float)), 0);
}

double band5_tone(int n) {
    // 2062.5/48000 = 11/256 cycles per sample, which is the frequency (2k+1)π/128 of the
    // modulation in the reference sums above for k = 5.
    return 0.5 * std::sin(2.0 * M_PI * 2062.5 / 48000.0 * n);
}

TEST(RendererSurround, SwitchedOnShiftsThePhaseBy90DegreesLate) {
    // Channel 4 with the surround flag on: the expected output is the tone delayed by kDelay and
    // lagging a further π/2.
    const std::vector<float> out = render_stream(5, 4, band5_tone, 1, true);
    const double w = 2.0 * M_PI * 2062.5 / 48000.0;
    double worst = 0.0;
    for (int n = 2 * kN; n < 5 * kN; ++n) {
        const double expected = 0.5 * std::sin(w * (n - kDelay) - M_PI / 2);
        worst = std::max(worst, std::fabs(out[n] - expected));
    }
    EXPECT_LT(worst, 5e-3);
}

TEST(RendererCore, ShrinkClearsTheBackChannels) {
    // Only Lrs carries signal; after 7 -> 5 -> 7 channels the third frame
    // must not depend on what Lrs carried in the first.
    std::vector<float> third[2];
    // Run v = 0 puts noise on channel 5 in the first frame and run v = 1 leaves it silent; both
    // runs drop to 5 channels in the second frame and carry the same noise in the third.
    for (int v = 0; v < 2; ++v) {
        auto r = make_renderer();
        for (int i = 0; i < 3; ++i) {
            Frame f;
            f.in.core_channel_count = i == 1 ? 5 : 7;
            f.in.joc_channel_count = f.in.core_channel_count;
            if (i == 0 && v == 0) kyr::test::fill_noise(f.channel(5), kN, 31, 0.5f);
            if (i == 2) kyr::test::fill_noise(f.channel(5), kN, 32, 0.5f);
            f.route(0, 5, 1.0);
            f.in.joc_channel_count = 0;  // no mismatch rule
            ASSERT_EQ(f.fresh(static_cast<uint32_t>(i + 1)).render(r.get()), 0);
            if (i == 2) third[v] = f.out;
        }
    }
    // Bit-identical third frames show the first frame's channel 5 left nothing in the renderer's
    // state that reaches the third frame.
    EXPECT_EQ(std::memcmp(third[0].data(), third[1].data(), third[0].size() * sizeof(float)), 0);
}

}  // namespace
