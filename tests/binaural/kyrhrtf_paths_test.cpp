/*
 * Tests for the binaural path builder. They check the real spherical harmonics against closed
 * forms and for orthonormality, and how make_path splits a direction's delay into whole slots plus
 * a per-band phase. They cover build_paths' direct path, six image sources, distance gain and
 * low-passed LFE path, along with late_send_target, unit_phasors and bit-exact agreement with a
 * complex_axpy chain. Several tests share the synthetic field from delay_field and the room from
 * default_room.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "binaural/kyrhrtf_paths.h"
#include "binaural/kyrhrtf_renderer.h"
#include "binaural/unit_phasors.h"
#include "dsp/dispatch.h"
#include "kyrhrtf_fixtures.h"

namespace {

namespace sb = ekyr::sofa_binaural;
using kyrhrtf_test::acn;
using kyrhrtf_test::kSqrt4Pi;

constexpr double kPi = std::numbers::pi;

// Maps a unit vector to azimuth atan2(-x, y) and height z. For example, (0, 1, 0) gives azimuth 0
// and (1, 0, 0) gives -pi/2.
void harmonics_at(double x, double y, double z, double out[36]) {
    sb::real_spherical_harmonics(std::atan2(-x, y), z, out);
}

TEST(KyrhrtfPaths, HarmonicsMatchClosedForms) {
    // Degree-1 normalisation: the three degree-1 harmonics are c1 times a Cartesian component.
    const double c1 = std::sqrt(3.0 / (4.0 * kPi));
    // Every direction is a unit vector, e.g. 0.48² + 0.6² + 0.64² = 1, so z is the cosine the
    // harmonics expect.
    const double dirs[][3] = {{0, 1, 0}, {1, 0, 0}, {0.48, -0.6, 0.64}, {-0.36, 0.48, -0.8}, {0, 0, 1}};
    for (const auto& d : dirs) {
        double y[36];
        harmonics_at(d[0], d[1], d[2], y);
        EXPECT_NEAR(y[0], 1.0 / kSqrt4Pi, 1e-15);
        EXPECT_NEAR(y[acn(1, -1)], c1 * d[0], 1e-15);  // +x: to the right
        EXPECT_NEAR(y[acn(1, 0)], c1 * d[2], 1e-15);
        EXPECT_NEAR(y[acn(1, 1)], -c1 * d[1], 1e-15);  // Condon-Shortley sign
        EXPECT_NEAR(y[acn(2, 0)], std::sqrt(5.0 / (16.0 * kPi)) * (3 * d[2] * d[2] - 1), 1e-14);
        EXPECT_NEAR(y[acn(2, -2)], -std::sqrt(15.0 / (4.0 * kPi)) * d[0] * d[1], 1e-14);
    }
}

// Gauss-Legendre nodes and weights on -1..1 (Newton on P_n).
void gauss_legendre(int n, std::vector<double>& x, std::vector<double>& w) {
    x.resize(n);
    w.resize(n);
    for (int i = 0; i < n; ++i) {
        // Starting guess for the i-th root, near 1 for i = 0 and moving down toward -1.
        double z = std::cos(kPi * (i + 0.75) / (n + 0.5));
        double dp = 1.0;
        for (int iter = 0; iter < 100; ++iter) {
            double p0 = 1.0, p1 = z;
            for (int k = 2; k <= n; ++k) {
                // Three-term recurrence k P_k = (2k - 1) z P_{k-1} - (k - 1) P_{k-2}; after the
                // loop p1 is P_n and p0 is P_{n-1}.
                const double p2 = ((2.0 * k - 1.0) * z * p1 - (k - 1.0) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            // Derivative of P_n from P_n and P_{n-1}. It is kept outside the loop so the weight
            // can reuse it.
            dp = n * (z * p1 - p0) / (z * z - 1.0);
            const double step = p1 / dp;
            z -= step;
            if (std::abs(step) < 1e-16) break;
        }
        x[i] = z;
        // Weight 2 / ((1 - z²) P_n'²).
        w[i] = 2.0 / ((1.0 - z * z) * dp * dp);
    }
}

TEST(KyrhrtfPaths, HarmonicsAreOrthonormal) {
    // Gauss-Legendre in mu and a uniform rule in azimuth integrate products
    // of two degree-5 harmonics exactly.
    constexpr int kPhi = 16;
    std::vector<double> mu, wmu;
    // Eight nodes integrate polynomials in mu up to degree 15; a product of two degree-5 harmonics
    // reaches degree 10.
    gauss_legendre(8, mu, wmu);
    std::vector<double> gram(36 * 36, 0.0);
    double y[36];
    for (size_t i = 0; i < mu.size(); ++i) {
        for (int j = 0; j < kPhi; ++j) {
            // Sixteen equally spaced azimuths integrate trigonometric terms up to order 15
            // exactly, whatever the 0.3 offset, and products reach order 10.
            sb::real_spherical_harmonics(2.0 * kPi * (j + 0.3) / kPhi, mu[i], y);
            const double w = wmu[i] * (2.0 * kPi / kPhi);
            for (int a = 0; a < 36; ++a) {
                for (int b = 0; b < 36; ++b) gram[a * 36 + b] += w * y[a] * y[b];
            }
        }
    }
    for (int a = 0; a < 36; ++a) {
        // The 36 entries are degrees 0 to 5, so the Gram matrix must be the identity.
        for (int b = 0; b < 36; ++b) EXPECT_NEAR(gram[a * 36 + b], a == b ? 1.0 : 0.0, 1e-12) << a << "," << b;
    }
}

// A field whose ears have the delays base +- k x (k on the x harmonic) and a
// flat spectrum 1 + 0i.
sb::FieldData delay_field(double base, double k, double low, double high) {
    sb::FieldData f;
    for (int e = 0; e < 2; ++e) {
        // Layout is (harmonic * 2 + ear) * 77 + band. Only harmonic 0 is set, and sqrt(4 pi) times
        // Y0 = 1/sqrt(4 pi) gives a flat 1.
        for (uint32_t b = 0; b < sb::kHybridBands; ++b) f.coefficients[(0 * 2 + e) * 77 + b] = {kSqrt4Pi, 0.0};
        f.delay_coefficients[0][e] = base * kSqrt4Pi;
        // Dividing by c1 cancels the harmonic's own factor, so the left ear gets +k x and the
        // right ear -k x.
        f.delay_coefficients[acn(1, -1)][e] = (e == 0 ? k : -k) / std::sqrt(3.0 / (4.0 * kPi));
        f.delay_bounds[e][0] = low;
        f.delay_bounds[e][1] = high;
    }
    const std::vector<double> hz = kyrhrtf_test::band_centres();
    std::copy(hz.begin(), hz.end(), f.band_hz);
    return f;
}

TEST(KyrhrtfPaths, DelaySplitsIntoSlotsAndPhase) {
    struct Case {
        double base, k, low, high, extra;
        double x;  // source direction (x, sqrt(1 - x^2), 0)
        int32_t left_slots, right_slots;
        double left_fraction, right_fraction;
    };
    // Slots are 64 samples. Case two: left 64 + 32 = 96 gives 1 slot and 32 left over; right 32
    // gives 0 slots and 32. With bounds 70..80, 96 clamps to 80 (1, 16) and 32 to 70 (1, 6).
    const Case cases[] = {
        {100, 0, -500, 500, 0, 0, 1, 1, 36, 36},
        {64, 32, -500, 500, 0, 1, 1, 0, 32, 32},   // lateral: the far (left) ear later
        {64, 32, -500, 500, 0, -1, 0, 1, 32, 32},  // mirrored
        {64, 32, 70, 80, 0, 1, 1, 1, 16, 6},       // clamped to the bounds first ...
        {64, 32, 70, 80, 100, 1, 2, 2, 52, 42},    // ... then the extra delay added
        {64, 0, 90, 80, 0, 0, 1, 1, 16, 16},       // inverted pair: the high bound
        {-300, 0, -500, 500, 0, 0, 0, 0, 0, 0},    // negative total: no delay
        {0, 0, 0, 0, 1e9, 0, 255, 255, 0, 0},      // beyond the ring: its last row
    };
    std::vector<sb::Complex> scratch(154);
    for (const Case& c : cases) {
        const sb::FieldData f = delay_field(c.base, c.k, c.low, c.high);
        const double dir[3] = {c.x, std::sqrt(1 - c.x * c.x), 0.0};
        sb::Path p;
        // The 0.5 is the gain that reappears in want. With 256 the largest slot count is 255, as
        // the last case shows.
        sb::make_path(f, dir, c.extra, 0.5, 256, scratch.data(), p);
        EXPECT_EQ(p.delay_left, c.left_slots) << c.base << " " << c.x << " " << c.extra;
        EXPECT_EQ(p.delay_right, c.right_slots) << c.base << " " << c.x << " " << c.extra;
        for (int e = 0; e < 2; ++e) {
            const double fraction = e == 0 ? c.left_fraction : c.right_fraction;
            // First, a middle and the last of the 77 bands.
            for (int b : {0, 20, 76}) {
                const std::complex<double> want =
                    0.5 * std::exp(std::complex<double>(0, -2 * kPi * f.band_hz[b] * fraction / 48000.0));
                const sb::Complex got = p.coefficients[e * 77 + b];
                EXPECT_NEAR(got.re, want.real(), 1e-9) << "ear " << e << " band " << b;
                EXPECT_NEAR(got.im, want.imag(), 1e-9) << "ear " << e << " band " << b;
            }
        }
    }
}

sb::RoomData default_room(bool early) {
    sb::RoomData r;
    const double size[3] = {18, 18, 14}, listener[3] = {9, 9, 7};
    const double walls[6] = {0.62, 0.6, 0.58, 0.61, 0.52, 0.56};
    std::copy(size, size + 3, r.size_m);
    std::copy(listener, listener + 3, r.listener_m);
    std::copy(walls, walls + 6, r.wall_reflection);
    r.early_enabled = early;
    return r;
}

TEST(KyrhrtfPaths, DirectPathAndImageSources) {
    const sb::FieldData f = delay_field(0, 0, 0, 0);
    // Room for seven paths of 77 bands times two ears.
    std::vector<sb::Complex> scratch(7 * 154);
    std::vector<sb::Path> paths;
    const double pos[3] = {0.6, 0.8, 0.0};  // rho 1

    sb::build_paths(f, default_room(false), pos, 1, 0.8, false, 256, scratch.data(), paths);
    ASSERT_EQ(paths.size(), 1u);
    // With distance mode 1, gain is 0.8 / sqrt(1 + 0.01318359375 d²) at this distance; band 5 of
    // the left ear is checked.
    const double d_mid = 2.19327927;
    EXPECT_NEAR(paths[0].coefficients[5].re, 0.8 / std::sqrt(1 + 0.01318359375 * d_mid * d_mid), 1e-12);
    sb::build_paths(f, default_room(false), pos, 0, 0.8, false, 256, scratch.data(), paths);
    EXPECT_NEAR(paths[0].coefficients[5].re, 0.8, 1e-12);  // near: no distance loss
    sb::build_paths(f, default_room(false), pos, 2, 0.8, false, 256, scratch.data(), paths);
    EXPECT_NEAR(paths[0].coefficients[5].re, 0.8 / std::sqrt(1 + 0.01318359375 * 6.40177584 * 6.40177584), 1e-12);

    // Early reflections: six images in the order x0, xS, y0, yS, z0, zS.
    const sb::RoomData room = default_room(true);
    sb::build_paths(f, room, pos, 2, 0.8, false, 256, scratch.data(), paths);
    // Direct path first, then one image per wall.
    ASSERT_EQ(paths.size(), 7u);
    const double d = 6.40177584;
    const double source[3] = {9 + d * 0.6, 9 + d * 0.8, 7};
    for (int a = 0; a < 3; ++a) {
        for (int wall = 0; wall < 2; ++wall) {
            double image[3] = {source[0], source[1], source[2]};
            // Mirrors the source across the wall at 0 (-s) or at the far wall (2 size - s).
            image[a] = wall == 0 ? -source[a] : 2 * room.size_m[a] - source[a];
            const double q = std::hypot(image[0] - 9, image[1] - 9, image[2] - 7);
            // Extra path length in samples at 343.3 m/s. The x0 image lies about 22.43 m away,
            // about 2242 samples beyond the direct path.
            const double extra = (q - d) * 48000 / 343.3;
            const double gain = 1.4 * 0.8 * room.wall_reflection[2 * a + wall] * std::exp(-0.002 * (q - d)) / q;
            const sb::Path& p = paths[1 + 2 * a + wall];
            // The field has no delay, so both ears get floor(extra / 64) slots: 35 for the x0
            // image.
            EXPECT_EQ(p.delay_left, static_cast<int32_t>(std::floor(extra / 64))) << a << wall;
            EXPECT_EQ(p.delay_right, p.delay_left);
            // The magnitude ignores the phase left by the fractional part of the delay.
            EXPECT_NEAR(std::hypot(p.coefficients[30].re, p.coefficients[30].im), gain, 1e-12) << a << wall;
        }
    }

    // The origin renders from straight ahead at 0.1 m; its send uses 0.25.
    const double origin[3] = {0, 0, 0};
    sb::build_paths(f, default_room(false), origin, 1, 1.0, false, 256, scratch.data(), paths);
    // The origin is rendered as if 0.1 m away, so d² is 0.01.
    EXPECT_NEAR(paths[0].coefficients[0].re, 1.0 / std::sqrt(1 + 0.01318359375 * 0.01), 1e-12);
    EXPECT_NEAR(sb::late_send_target(room, origin, 1, 1.0, false, true), 1.4 * 0.16 * 0.25, 1e-15);
    EXPECT_NEAR(sb::late_send_target(room, pos, 2, 0.5, false, true), 0.5 * 1.4 * 0.28 * 1.0, 1e-15);
    const double far[3] = {4, 0, 0};
    EXPECT_NEAR(sb::late_send_target(room, far, 0, 1.0, false, true), 1.4 * 0.06 * 1.5, 1e-15);
    // The send is 0 with the first flag set, and likewise with the second flag cleared.
    EXPECT_EQ(sb::late_send_target(room, pos, 1, 1.0, true, true), 0.0);
    EXPECT_EQ(sb::late_send_target(room, pos, 1, 1.0, false, false), 0.0);
}

TEST(KyrhrtfPaths, LfePathIsLowPassed) {
    sb::FieldData f = delay_field(300, 20, 0, 500);
    // Replaces the band centres with an even 10 Hz grid so the crossover can be traced band by
    // band.
    for (int b = 0; b < 77; ++b) f.band_hz[b] = 10.0 * b;  // 0 .. 760 Hz
    std::vector<sb::Complex> scratch(7 * 154);
    std::vector<sb::Path> paths;
    const double pos[3] = {1, 0, 0};
    sb::build_paths(f, default_room(true), pos, 2, 0.6, true, 256, scratch.data(), paths);
    // A single path even with early reflections enabled.
    ASSERT_EQ(paths.size(), 1u);
    // No delay, even though the field asks for 300 ± 20 samples.
    EXPECT_EQ(paths[0].delay_left, 0);
    EXPECT_EQ(paths[0].delay_right, 0);
    for (int b = 0; b < 77; ++b) {
        const double hz = 10.0 * b;
        double v = 0.0;
        // Flat to 120 Hz, a cos² roll-off to 180 Hz, and zero above. At 150 Hz, cos²(pi/4) = 0.5
        // gives 0.3.
        if (hz <= 120) {
            v = 0.6;
        } else if (hz < 180) {
            const double c = std::cos((hz - 120) / 60 * kPi / 2);
            v = 0.6 * c * c;
        }
        for (int e = 0; e < 2; ++e) {
            // Each ear carries the level divided by sqrt 2, with exactly zero imaginary part.
            EXPECT_NEAR(paths[0].coefficients[e * 77 + b].re, v / std::sqrt(2.0), 1e-15) << b;
            EXPECT_EQ(paths[0].coefficients[e * 77 + b].im, 0.0);
        }
    }
}

}  // namespace

namespace {

TEST(KyrhrtfPaths, UnitPhasorsMatchTheLibrary) {
    std::vector<double> angles;
    // Fixed seed, so the same 4000 angles each run.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-400.0, 400.0);
    for (int i = 0; i < 4000; ++i) angles.push_back(u(rng));
    // Signed zero, multiples of pi/4, and very large arguments where range reduction matters.
    for (double a : {0.0, -0.0, kPi / 4, kPi / 2, -kPi, 3 * kPi / 2, 1e6, -1e7, 1e300}) angles.push_back(a);
    std::vector<double> c(angles.size()), s(angles.size());
    sb::unit_phasors(angles.data(), angles.size(), c.data(), s.data());
    for (size_t i = 0; i < angles.size(); ++i) {
        // Absolute tolerance of about two ulps near 1.
        EXPECT_NEAR(c[i], std::cos(angles[i]), 4e-16) << angles[i];
        EXPECT_NEAR(s[i], std::sin(angles[i]), 4e-16) << angles[i];
    }
}

}  // namespace

namespace {

TEST(KyrhrtfPaths, SpectrumIsTheTermByTermAxpyChain) {
    // With no delay and unit gain the path's coefficients are the spectrum
    // itself: it must equal, bit for bit, one complex_axpy per term.
    const kyrhrtf_test::Field src = kyrhrtf_test::mirror_field(12);
    sb::FieldData f;
    // The fixture stores interleaved re, im doubles; FieldData stores Complex pairs.
    for (size_t i = 0; i < f.coefficients.size(); ++i)
        f.coefficients[i] = {src.coefficients[2 * i], src.coefficients[2 * i + 1]};
    std::vector<sb::Complex> scratch(7 * 154);
    const double dirs[][3] = {{0.48, -0.6, 0.64}, {0, 1, 0}, {-1, 0, 0}};
    for (const auto& d : dirs) {
        sb::Path p;
        sb::make_path(f, d, 0.0, 1.0, 256, scratch.data(), p);
        double y[36];
        harmonics_at(d[0], d[1], d[2], y);
        // 154 complex values, i.e. both ears' 77 bands, as interleaved doubles.
        std::vector<double> want(308, 0.0);
        for (int i = 0; i < 36; ++i)
            kyr::simd::kernels().complex_axpy(want.data(), &f.coefficients[i * 154].re, y[i], 154);
        for (int v = 0; v < 154; ++v) {
            EXPECT_EQ(p.coefficients[v].re, want[2 * v]) << v;
            EXPECT_EQ(p.coefficients[v].im, want[2 * v + 1]) << v;
        }
    }
}

}  // namespace
