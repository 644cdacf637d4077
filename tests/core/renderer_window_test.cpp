// The QMF prototype window and the parameter band maps.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/joc_upmix.h"
#include "core/qmf_window.h"

namespace {

using ekyr::tables::kAnalysisWindow;
using ekyr::tables::kQmf5Window;

// Checks spot values, that every value is a widened float, that the analysis window is the
// synthesis window reversed, that the peak is at the centre index 320, and that the sum of squares
// is close to 64.
TEST(QmfWindow, SpotValuesAndShape) {
    EXPECT_EQ(kQmf5Window[0], 0.0);
    EXPECT_EQ(kQmf5Window[1], 0.00019903187057934701);
    EXPECT_EQ(kQmf5Window[2], 0.00024947625934146345);
    EXPECT_EQ(kQmf5Window[64], 0.0031764607410877943);
    EXPECT_EQ(kQmf5Window[128], 0.014120301231741905);
    EXPECT_EQ(kQmf5Window[192], 0.0664689838886261);
    EXPECT_EQ(kQmf5Window[256], 0.35333094000816345);
    EXPECT_EQ(kQmf5Window[320], 0.8608481287956238);
    EXPECT_EQ(kQmf5Window[384], -0.35333094000816345);
    EXPECT_EQ(kQmf5Window[512], -0.014120301231741905);
    int largest = 0;
    double squares = 0.0;
    for (int n = 0; n < 640; ++n) {
        if (kQmf5Window[n] > kQmf5Window[largest]) largest = n;
        squares += kQmf5Window[n] * kQmf5Window[n];
        // Every value is a single-precision number widened to double.
        EXPECT_EQ(static_cast<double>(static_cast<float>(kQmf5Window[n])), kQmf5Window[n]) << n;
        // Time reversal: the analysis window at n equals the synthesis window at 639 − n, so
        // kAnalysisWindow[639] equals kQmf5Window[0], which is 0.
        EXPECT_EQ(kAnalysisWindow[n], kQmf5Window[639 - n]) << n;
    }
    EXPECT_EQ(largest, 320);
    EXPECT_NEAR(squares, 63.99999675, 1e-8);
    EXPECT_EQ(kAnalysisWindow[639], 0.0);
    // Symmetric about 320 except for sign flips at 128, 256, 384 and 512, e.g. m = 256 gives
    // kQmf5Window[384] = −kQmf5Window[256], as in the spot values.
    for (int m = 1; m < 640; ++m) {
        if (m == 128 || m == 256 || m == 384 || m == 512) {
            EXPECT_EQ(kQmf5Window[640 - m], -kQmf5Window[m]) << m;
        } else {
            EXPECT_EQ(kQmf5Window[640 - m], kQmf5Window[m]) << m;
        }
    }
}

TEST(QmfWindow, MatchesTheDataFile) {
    // Skips rather than fails when the data folder is absent; blank lines and lines starting with
    // '#' are ignored.
    std::ifstream in(std::string(KYR_DATA_DIR) + "/qmf640-window.txt");
    if (!in) GTEST_SKIP() << "data folder not available";
    std::vector<double> values;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        values.push_back(std::stod(line));
    }
    ASSERT_EQ(values.size(), 640u);
    // Exact equality, so the table and the file must agree bit for bit.
    for (int n = 0; n < 640; ++n) EXPECT_EQ(kQmf5Window[n], values[n]) << n;
}

// Expected range of one band count: the QMF band where each parameter band begins.
struct MapCase {
    int bands;
    std::vector<int> starts;  // first QMF band of each parameter band
};

// Every one of the 64 QMF bands maps to a parameter band, and the last parameter band runs to 63;
// e.g. with 3 bands, 0–2 map to 0, 3–13 to 1 and 14–63 to 2.
TEST(ParameterBandMap, RangesOfEveryCount) {
    const MapCase cases[] = {
        {1, {0}},
        {3, {0, 3, 14}},
        {5, {0, 1, 3, 9, 23}},
        {7, {0, 1, 2, 4, 8, 14, 23}},
        {9, {0, 1, 2, 3, 5, 7, 9, 14, 23}},
        {12, {0, 1, 2, 3, 4, 6, 8, 11, 14, 18, 23, 35}},
        {15, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 14, 18, 23, 35}},
        {23, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16, 18, 20, 23, 26, 30, 35, 41, 48}},
    };
    for (const MapCase& c : cases) {
        const uint8_t* map = ekyr::parameter_band_map(c.bands);
        ASSERT_NE(map, nullptr) << c.bands;
        ASSERT_EQ(static_cast<int>(c.starts.size()), c.bands);
        for (int pb = 0; pb < c.bands; ++pb) {
            const int end = pb + 1 < c.bands ? c.starts[pb + 1] : 64;
            for (int b = c.starts[pb]; b < end; ++b) EXPECT_EQ(map[b], pb) << c.bands << " band " << b;
        }
    }
    EXPECT_EQ(ekyr::parameter_band_map(23)[48], 22);
    EXPECT_EQ(ekyr::parameter_band_map(23)[63], 22);
    // Counts outside the eight listed, including 0 and negative ones, return null.
    for (int bad : {0, 2, 4, 8, 13, 22, 24, -1}) EXPECT_EQ(ekyr::parameter_band_map(bad), nullptr) << bad;
}

}  // namespace
