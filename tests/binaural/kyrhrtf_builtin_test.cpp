// The renderer on the system's own filterbank tables: latency and
// reconstruction of the whole chain, the per-band phase as a sub-slot delay,
// the LFE path's band limit and the interaural delay of a fitted field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <iterator>
#include <numbers>
#include <random>
#include <vector>

#include "binaural/kyrhrtf_paths.h"
#include "ekyr_binaural.h"
#include "hrtf/kernel_tables_data.h"
#include "hrtf/kyrhrtf.h"
#include "kyrhrtf_fixtures.h"
#include "tools/test_env.h"

namespace {

using namespace kyrhrtf_test;
constexpr double kPi = std::numbers::pi;

// The system's designed filterbank tables, float32 ones widened exactly.
Tables builtin() {
    namespace d = kyr::hrtf;
    Tables t;
    t.analysis.assign(std::begin(d::qmf_analysis_coefficients), std::end(d::qmf_analysis_coefficients));
    t.low_kernel.assign(std::begin(d::hybrid_analysis_low_kernel), std::end(d::hybrid_analysis_low_kernel));
    t.indices.assign(std::begin(d::hybrid_synthesis_indices), std::end(d::hybrid_synthesis_indices));
    t.values.assign(std::begin(d::hybrid_synthesis_values), std::end(d::hybrid_synthesis_values));
    t.basis.assign(std::begin(d::qmf_synthesis_basis), std::end(d::qmf_synthesis_basis));
    t.taps.assign(std::begin(d::qmf_synthesis_taps), std::end(d::qmf_synthesis_taps));
    return t;
}

Room quiet() {
    Room r;
    r.early = 0;
    r.late = 0;
    return r;
}

// One source on channel 3 straight ahead through `field`; returns the
// emitted stereo output for `in` (frames x 16).
std::vector<double> render(const Field& field, const std::vector<double>& in, size_t frames, double x = 0.0,
                           double y = 1.0, uint32_t lfe = 0) {
    Handle h(builtin(), field, quiet());
    h.set(3, x, y, 0.0, 0, 1.0, 0, lfe);
    return h.run(in, frames, 512);
}

TEST(KyrhrtfBuiltin, ImpulseComesOutAtItsOwnIndex) {
    const size_t frames = 512 * 8;
    for (size_t at : {1000u, 1234u, 2047u}) {
        std::vector<double> in(frames * 16, 0.0);
        in[at * 16 + 3] = 1.0;
        const std::vector<double> out = render(flat_field(), in, frames);
        for (int ear = 0; ear < 2; ++ear) {
            EXPECT_NEAR(out[2 * at + ear], 1.0, 1e-5) << at;
            double other = 0.0;
            for (size_t i = 0; i + 1 < out.size() / 2; ++i) {
                if (i != at) other = std::max(other, std::abs(out[2 * i + ear]));
            }
            EXPECT_LT(other, 1e-3) << at;
        }
    }
}

TEST(KyrhrtfBuiltin, BandPhaseDelaysAToneAtItsBandCentre) {
    // Ear delays of 10 samples (slot 0, fraction 10): a tone at the centre of
    // hybrid band 40 comes out 10 samples later than with no delay.
    Field delayed = flat_field();
    delayed.delays[0] = delayed.delays[1] = 10.0 * kSqrt4Pi;
    const double f = delayed.band_hz[40];
    const size_t frames = 512 * 10;
    std::vector<double> in(frames * 16, 0.0);
    for (size_t t = 0; t < frames; ++t) in[t * 16 + 3] = std::sin(2 * kPi * f * static_cast<double>(t) / 48000.0);
    const std::vector<double> a = render(flat_field(), in, frames);
    const std::vector<double> b = render(delayed, in, frames);
    double worst = 0.0;
    for (size_t t = 3000; t < 4000; ++t) worst = std::max(worst, std::abs(b[2 * (t + 10)] - a[2 * t]));
    EXPECT_LT(worst, 2e-3);
}

// Energy of the Hann-windowed `x` in the DFT bins below `hz` (both signs of
// frequency), and in all bins (Parseval), so the rest needs no transform.
struct Energies {
    double below = 0.0;
    double total = 0.0;
};

Energies energies(const std::vector<double>& x, double hz) {
    const size_t n = x.size();
    const double nd = static_cast<double>(n);
    std::vector<double> w(n);
    Energies e;
    for (size_t t = 0; t < n; ++t) {
        w[t] = (0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(t) / nd)) * x[t];
        e.total += w[t] * w[t];
    }
    e.total *= nd;
    for (size_t k = 0; 48000.0 * static_cast<double>(k) / nd < hz; ++k) {
        std::complex<double> s = 0.0;
        for (size_t t = 0; t < n; ++t) s += w[t] * std::polar(1.0, -2 * kPi * static_cast<double>(k * t % n) / nd);
        e.below += (k == 0 ? 1.0 : 2.0) * std::norm(s);
    }
    return e;
}

TEST(KyrhrtfBuiltin, LfeEnergyStaysBelow180Hz) {
    const size_t frames = 512 * 12;
    std::vector<double> in(frames * 16, 0.0);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (size_t t = 0; t < frames; ++t) in[t * 16 + 3] = u(rng);
    const std::vector<double> out = render(flat_field(), in, frames, 0.0, 1.0, /*lfe=*/1);
    std::vector<double> left;
    for (size_t t = 1024; t < 1024 + 4096; ++t) left.push_back(out[2 * t]);
    const Energies e = energies(left, 400.0);
    EXPECT_GT(e.below, 0.0);
    EXPECT_LT(e.total - e.below, 1e-4 * e.total);
}

TEST(KyrhrtfBuiltin, LateralSourceReachesTheFarEarLaterByTheFieldsDelay) {
    kyr::test::TempDir dir;
    const std::string path = dir.file("analytic.kyrhrtf");
    kyr::test::fixture_step("/usr/bin/python3 " KYR_SOURCE_DIR "/scripts/make_hrtf_cache.py " +
                            kyr::test::quoted(path) + " --analytic");
    kyr::hrtf::Field cache;
    ASSERT_TRUE(kyr::hrtf::load_kyrhrtf(path, &cache).ok());
    Field field;
    field.coefficients = cache.coefficients;
    field.delays = cache.delay_coefficients;
    field.bounds = cache.delay_bounds;
    field.band_hz = cache.band_center_frequencies_hz;
    field.radius = cache.measurement_radius_m;

    const size_t frames = 512 * 8;
    std::vector<double> in(frames * 16, 0.0);
    in[1500 * 16 + 3] = 1.0;
    // A source on the left (x = -1): the right ear is the far one.  Its
    // extra delay is the field's delay model at that direction, with the
    // dipole term 1 = sqrt(3 / 4 pi) x.
    double y[36];
    ekyr::sofa_binaural::real_spherical_harmonics(std::atan2(1.0, 0.0), 0.0, y);
    double model[2];
    for (int e = 0; e < 2; ++e) {
        double d = 0.0;
        for (int i = 0; i < 36; ++i) d += y[i] * field.delays[2 * i + e];
        model[e] = std::clamp(d, field.bounds[2 * e], field.bounds[2 * e + 1]);
    }
    ASSERT_GT(model[1] - model[0], 5.0);  // the far ear's delay exceeds the near ear's

    // The lag of the right ear behind the left: the peak of their
    // cross-correlation, refined by a parabola.  The spectra carry some
    // interaural phase of their own, so the delay model's share is the lag
    // with the field's delays less the lag without them.
    auto interaural_lag = [&](const Field& f) {
        const std::vector<double> out = render(f, in, frames, -1.0, 0.0);
        std::vector<double> corr(129);
        int best = 0;
        for (int lag = -64; lag <= 64; ++lag) {
            double c = 0.0;
            for (size_t t = 300; t < 3000; ++t) c += out[2 * t] * out[2 * (t + lag) + 1];
            corr[static_cast<size_t>(lag + 64)] = c;
            if (c > corr[static_cast<size_t>(best + 64)]) best = lag;
        }
        const double cm = corr[static_cast<size_t>(best + 63)], c0 = corr[static_cast<size_t>(best + 64)],
                     cp = corr[static_cast<size_t>(best + 65)];
        return best + 0.5 * (cm - cp) / (cm - 2 * c0 + cp);
    };
    Field no_delay = field;
    std::fill(no_delay.delays.begin(), no_delay.delays.end(), 0.0);
    no_delay.bounds = {0.0, 100.0, 0.0, 100.0};
    const double with = interaural_lag(field);
    const double without = interaural_lag(no_delay);
    std::printf("interaural lag %.2f samples, %.2f without the delays; field model %.2f\n", with, without,
                model[1] - model[0]);
    EXPECT_GT(with, 5.0);
    EXPECT_NEAR(with - without, model[1] - model[0], 1.0);
}

}  // namespace
