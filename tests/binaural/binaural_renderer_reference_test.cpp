// The whole chain against an independent numpy model
// (tests/tools/binaural_renderer_reference.py): random filterbank tables and a
// random room with every feature in use, three calls of random signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ekyr_binaural_renderer.h"
#include "tools/test_env.h"

namespace {

// Reinterprets a raw file as host-order values of T by copying into a typed vector. Trailing bytes
// short of a whole value are dropped; for example, 17 bytes read as double give 2 values.
template <typename T>
std::vector<T> load(const kyr::test::TempDir& dir, const std::string& name) {
    const std::vector<uint8_t> bytes = kyr::test::read_file(dir.file(name));
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

// Construction runs the model script into a fresh temporary directory, so each test regenerates
// its own files. Tests assert ok before loading anything from it.
struct Reference {
    kyr::test::TempDir dir;
    bool ok = false;

    Reference() {
        const std::string script = std::string(KYR_SOURCE_DIR) + "/tests/tools/binaural_renderer_reference.py";
        // Stderr is merged into the captured output, so a failing script's traceback shows in the
        // expectation message.
        const auto r = kyr::test::run_command("/usr/bin/python3 " + kyr::test::quoted(script) + " " +
                                              kyr::test::quoted(dir.path().string()) + " 2>&1");
        ok = r.status == 0;
        EXPECT_TRUE(ok) << r.output;
    }
    // File names are the given stem plus an extension naming the element type.
    std::vector<double> f64(const std::string& n) const { return load<double>(dir, n + ".f64"); }
    std::vector<uint32_t> u32(const std::string& n) const { return load<uint32_t>(dir, n + ".u32"); }
};

// Renders the reference's three calls, with its filters or with all zero.
std::vector<double> render(const Reference& ref, bool zero_filters) {
    ekyr_binaural_renderer* r = ekyr_binaural_renderer_create();
    const std::vector<int16_t> indices = load<int16_t>(ref.dir, "synthesis_indices.i16");
    const std::vector<double> values = ref.f64("synthesis_values");
    // The count passed is the number of synthesis values. The fixture's layout uses four int16
    // indices per value, so the indices file must match that.
    EXPECT_EQ(ekyr_binaural_renderer_configure_kernels(
                  r, ref.f64("qmf_analysis").data(), ref.f64("low_kernel").data(), indices.data(), values.data(),
                  static_cast<uint32_t>(values.size()), ref.f64("basis").data(), ref.f64("taps").data()),
              0);
    const std::vector<uint32_t> diffuser_delays = ref.u32("diffuser_delays");
    const std::vector<uint32_t> tap_delays = ref.u32("tap_delays");
    // The band count is fixed at 64, and the output delay is the single value stored in its file.
    EXPECT_EQ(ekyr_binaural_renderer_configure_room(
                  r, 64, static_cast<uint32_t>(diffuser_delays.size()), diffuser_delays.data(),
                  ref.f64("diffuser_gains").data(), ref.u32("line_delays").data(), ref.f64("feedback").data(),
                  ref.u32("output_delay")[0], ref.f64("line_gains").data(), ref.f64("output_weights").data(),
                  ref.f64("ear_mix").data(), static_cast<uint32_t>(tap_delays.size()), tap_delays.data(),
                  ref.f64("tap_gains").data(), ref.f64("tap_matrices").data()),
              0)
        << ekyr_binaural_renderer_last_error(r);
    const std::vector<double> input = ref.f64("input");
    std::vector<double> filters = ref.f64("filters");
    // With all filters zeroed only the send path reaches the output, which is what expected_room
    // models.
    if (zero_filters) std::fill(filters.begin(), filters.end(), 0.0);
    const std::vector<double> sends = ref.f64("sends");
    const std::vector<double> gains = ref.f64("gains");
    // Each call yields 512 frames of interleaved left and right, so 1024 doubles.
    std::vector<double> out(gains.size() * 1024);
    for (size_t c = 0; c < gains.size(); ++c) {
        // Per-call strides are 512 frames × 16 channels of input and 4928 = 16 × 2 ears × 77 bands
        // × 2 filter values. The renderer keeps state between calls, so they must run in order.
        EXPECT_EQ(ekyr_binaural_renderer_process(r, &input[c * 512 * 16], &filters[c * 4928], &sends[c * 16], gains[c],
                                                 &out[c * 1024]),
                  0);
    }
    ekyr_binaural_renderer_destroy(r);
    return out;
}

// The tolerance scales with the peak of the expected signal, 1e-11 × peak. Requiring a peak above
// 0.01 keeps an all-silent output from passing trivially.
void expect_close(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    double peak = 0.0;
    for (double v : want) peak = std::max(peak, std::abs(v));
    ASSERT_GT(peak, 0.01);
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], 1e-11 * peak) << "frame " << i / 2 << " ear " << i % 2;
    }
}

// Uses the reference's filters, so the direct path and the room both contribute.
TEST(BinauralRendererReference, MatchesIndependentModel) {
    const Reference ref;
    ASSERT_TRUE(ref.ok);
    expect_close(render(ref, false), ref.f64("expected"));
}

// Uses the same room with zero filters, so only the room's contribution is compared.
TEST(BinauralRendererReference, RoomAloneMatchesIndependentModel) {
    const Reference ref;
    ASSERT_TRUE(ref.ok);
    expect_close(render(ref, true), ref.f64("expected_room"));
}

}  // namespace
