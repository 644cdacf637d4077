#include "binaural/unit_phasors.h"

#include <cmath>

namespace ekyr::sofa_binaural {

namespace {

// pi/2 split so that n * kPio2Hi is exact for |n| < 2^20.
constexpr double kTwoOverPi = 6.36619772367581382433e-01;
constexpr double kPio2Hi = 1.57079632673412561417e+00;
constexpr double kPio2Mid = 6.07710050650619224932e-11;
constexpr double kPio2Lo = 2.02226624871116645580e-21;
constexpr double kReducedLimit = 823549.6608;  // 2^19 * pi/2

// Minimax polynomial coefficients of sin and cos on [-pi/4, pi/4].
constexpr double kS1 = -1.66666666666666324348e-01;
constexpr double kS2 = 8.33333333332248946124e-03;
constexpr double kS3 = -1.98412698298579493134e-04;
constexpr double kS4 = 2.75573137070700676789e-06;
constexpr double kS5 = -2.50507602534068634195e-08;
constexpr double kS6 = 1.58969099521155010221e-10;
constexpr double kC1 = 4.16666666666666019037e-02;
constexpr double kC2 = -1.38888888888741095749e-03;
constexpr double kC3 = 2.48015872894767294178e-05;
constexpr double kC4 = -2.75573143513906633035e-07;
constexpr double kC5 = 2.08757232129817482790e-09;
constexpr double kC6 = -1.13596475577881948265e-11;

}  // namespace

void unit_phasors(const double* angles, size_t n, double* cos_out, double* sin_out) {
    for (size_t i = 0; i < n; ++i) {
        const double x = angles[i];
        const double k = std::nearbyint(x * kTwoOverPi);
        const double r = ((x - k * kPio2Hi) - k * kPio2Mid) - k * kPio2Lo;
        const double z = r * r;
        const double ps = kS2 + z * (kS3 + z * (kS4 + z * (kS5 + z * kS6)));
        const double s = r + (z * r) * (kS1 + z * ps);
        const double pc = z * (kC1 + z * (kC2 + z * (kC3 + z * (kC4 + z * (kC5 + z * kC6)))));
        const double hz = 0.5 * z;
        const double w = 1.0 - hz;
        const double c = w + (((1.0 - w) - hz) + z * pc);
        // Quadrant k mod 4 as a double 0..3 (k / 4 - 0.375 rounds to
        // floor(k / 4) for every integer k; nearbyint vectorises, floor
        // does not).
        const double q = k - 4.0 * std::nearbyint(k * 0.25 - 0.375);
        const bool odd = q == 1.0 || q == 3.0;
        const double sv = odd ? c : s;
        const double cv = odd ? s : c;
        sin_out[i] = q >= 2.0 ? -sv : sv;
        cos_out[i] = (q == 1.0 || q == 2.0) ? -cv : cv;
    }
    for (size_t i = 0; i < n; ++i) {
        if (!(std::fabs(angles[i]) < kReducedLimit)) {
            cos_out[i] = std::cos(angles[i]);
            sin_out[i] = std::sin(angles[i]);
        }
    }
}

}  // namespace ekyr::sofa_binaural
