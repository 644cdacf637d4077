// The captured filterbank's constant tables against the values they are
// defined by: the rotation and hybrid filters in full, the prototype by its
// two given rows, extremes and sum.
#include "hrtf/rosella_filterbank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace kyr::hrtf {
namespace {

namespace t = rosella_filterbank_tables;

// Each index k has a cosine and sine pair at 2k and 2k+1, for angle -pi(k + 0.5)/128. Each is
// rounded to float and widened back, so the exact comparison passes only if the table holds
// single-precision values. For example, k = 0 gives angle -pi/256.
TEST(RosellaTables, Rotation) {
    for (int k = 0; k < 64; ++k) {
        const double angle = -std::numbers::pi * (k + 0.5) / 128.0;
        EXPECT_EQ(t::kRotation[2 * k], static_cast<double>(static_cast<float>(std::cos(angle)))) << k;
        EXPECT_EQ(t::kRotation[2 * k + 1], static_cast<double>(static_cast<float>(std::sin(angle)))) << k;
    }
}

TEST(RosellaTables, HybridFilters) {
    // tap: h0 real, h0 imaginary, h1 real, h1 imaginary, as single-precision
    // numbers.
    const float table[11][4] = {
        {-0.009597529f, 0.003975425f, -0.008693768f, 0.008693762f}, {-0.020460552f, 0.020460552f, 0.0f, 0.02671697f},
        {-0.020470992f, 0.049421337f, 0.021022592f, 0.0210226f},    {0.0f, 0.07898229f, 0.0f, 0.0f},
        {0.03811863f, 0.09202651f, -0.050622117f, 0.050622117f},    {0.07949358f, 0.07949358f, 0.0f, 0.1641103f},
        {0.11050236f, 0.04577158f, 0.1647235f, 0.1647235f},         {0.125f, 0.0f, 0.25f, 0.0f},
        {0.1103878f, -0.045724127f, 0.16472511f, -0.16472511f},     {0.036780123f, -0.036780123f, 0.0f, -0.1402264f},
        {0.029541636f, -0.07131982f, -0.05263861f, -0.05263861f},
    };
    // The table holds two 11-tap filters back to back, each as interleaved real and imaginary
    // parts, so h1 starts at offset 22 = 11 × 2.
    for (int tap = 0; tap < 11; ++tap) {
        EXPECT_EQ(t::kHybrid[2 * tap], table[tap][0]) << tap;
        EXPECT_EQ(t::kHybrid[2 * tap + 1], table[tap][1]) << tap;
        EXPECT_EQ(t::kHybrid[22 + 2 * tap], table[tap][2]) << tap;
        EXPECT_EQ(t::kHybrid[22 + 2 * tap + 1], table[tap][3]) << tap;
    }
}

// The prototype is stored as 64 rows of 10, and w(n) reads row n mod 64, column n div 64. For
// example, n = 465 reads row 17, column 7, which is index 177.
TEST(RosellaTables, Prototype) {
    // The window w(n) = P(n mod 64, n div 64).
    auto w = [](int n) { return t::kPrototype[(n % 64) * 10 + n / 64]; };
    double sum = 0.0;
    int lowest = 0;
    int highest = 0;
    for (int n = 0; n < 640; ++n) {
        sum += w(n);
        // Strict comparisons keep the first index on a tie, so lowest and highest name the first
        // occurrence of each extreme.
        if (w(n) < w(lowest)) lowest = n;
        if (w(n) > w(highest)) highest = n;
        // Stored single-precision values.
        EXPECT_EQ(w(n), static_cast<double>(static_cast<float>(w(n)))) << n;
    }
    EXPECT_NEAR(sum, 90.596477, 1e-5);
    EXPECT_EQ(lowest, 340);
    EXPECT_EQ(highest, 465);
    EXPECT_NEAR(w(340), -0.1518832, 1e-7);
    EXPECT_NEAR(w(465), 0.9394121, 1e-7);
    const double row0[10] = {9.386301e-05, -0.00077061146, 0.00087536586, 0.006722126, 0.0064016343,
                             -0.12356808,  0.08455282,     0.88305825,    0.561944,    -0.00046855808};
    const double row63[10] = {-0.0007240454, 0.0007250869, 0.006686141, 0.0069030463, -0.12107557,
                              0.073557936,   0.876126,     0.57460016,  0.0022103153, -0.0007949261};
    for (int i = 0; i < 10; ++i) {
        // The tolerance is relative to each expected value, 1e-5 of its magnitude. Row 63 starts
        // at 63 × 10 = 630.
        EXPECT_NEAR(t::kPrototype[i], row0[i], 1e-5 * std::abs(row0[i])) << i;
        EXPECT_NEAR(t::kPrototype[630 + i], row63[i], 1e-5 * std::abs(row63[i])) << i;
    }
}

}  // namespace
}  // namespace kyr::hrtf
