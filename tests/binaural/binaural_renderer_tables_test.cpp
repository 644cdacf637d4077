// The second binaural renderer on the built-in filterbank tables: a unit
// filter passes a source through with the chain's 961-sample delay, nothing
// dropped, the same in both ears.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "binaural_renderer_fixture.h"
#include "ekyr_binaural_renderer.h"

namespace {

using kyr::test::BuiltinKernels;
using kyr::test::CallSignals;
using kyr::test::RoomArgs;

constexpr size_t kLatency = 961;

ekyr_binaural_renderer* builtin_renderer() {
    ekyr_binaural_renderer* r = ekyr_binaural_renderer_create();
    EXPECT_EQ(BuiltinKernels().apply(r), 0);
    EXPECT_EQ(RoomArgs().apply(r), 0);
    return r;
}

// Three calls with a unit impulse at frame `at` of one source's channel, a
// unit filter on that source and every send 0.
std::vector<double> impulse_response(size_t source, size_t at, double gain) {
    ekyr_binaural_renderer* r = builtin_renderer();
    std::vector<double> out;
    for (size_t call = 0; call < 3; ++call) {
        CallSignals c;
        c.unit_filter(source);
        if (at / 512 == call) c.input[(at % 512) * 16 + source] = 1.0;
        const std::vector<double> o = c.process(r, gain);
        out.insert(out.end(), o.begin(), o.end());
    }
    ekyr_binaural_renderer_destroy(r);
    return out;
}

TEST(BinauralRendererTables, UnitFilterDelaysBy961InBothEars) {
    const struct {
        size_t source;
        size_t at;
        double gain;
    } cases[] = {{0, 0, 1.0}, {7, 100, 1.0}, {15, 511, 0.5}, {3, 37, -2.0}};
    for (const auto& c : cases) {
        const std::vector<double> out = impulse_response(c.source, c.at, c.gain);
        for (size_t t = 0; t < out.size() / 2; ++t) {
            ASSERT_EQ(out[2 * t], out[2 * t + 1]) << c.source << " frame " << t;
            if (t == c.at + kLatency) {
                EXPECT_NEAR(out[2 * t], c.gain, 1e-5 * std::abs(c.gain)) << c.source;
            } else {
                ASSERT_LT(std::abs(out[2 * t]), 1e-3 * std::abs(c.gain)) << c.source << " frame " << t;
            }
        }
    }
}

}  // namespace
