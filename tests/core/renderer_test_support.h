// Small fixture for the object renderer tests: one frame's inputs and
// outputs with the arrays an ekyr_frame_input points to.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "ekyr_renderer.h"

namespace kyr::test {

// Samples per channel per frame; every buffer below is sized in multiples of it.
inline constexpr int kN = 1536;
// Input-to-output delay in samples, checked by the signal tests.
inline constexpr int kDelay = 1217;

// Lets unique_ptr own the opaque renderer handle and destroy it when it goes out of scope.
struct RendererDeleter {
    void operator()(void* r) const { ekyr_renderer_destroy(r); }
};
using RendererPtr = std::unique_ptr<void, RendererDeleter>;

inline RendererPtr make_renderer() {
    return RendererPtr(ekyr_renderer_create());
}

// Index of matrices[object][data point][channel][band].
inline size_t matrix_index(int object, int dpoint, int channel, int band) {
    // Layout is object × 2 data points × 7 channels × 23 bands, e.g. object 1, data point 0,
    // channel 2, band 3 gives ((1·2+0)·7+2)·23+3 = 371.
    return ((static_cast<size_t>(object) * 2 + dpoint) * 7 + channel) * 23 + band;
}

struct Frame {
    // Seven channel planes back to back; channel ch starts at ch·kN.
    std::vector<float> core = std::vector<float>(7 * kN, 0.0f);
    std::vector<float> lfe = std::vector<float>(kN, 0.0f);
    std::vector<uint8_t> num_bands = std::vector<uint8_t>(15, 1);
    std::vector<uint8_t> n_dpoints = std::vector<uint8_t>(15, 1);
    std::vector<uint8_t> slope_idx = std::vector<uint8_t>(15, 0);
    std::vector<uint8_t> offset_ts = std::vector<uint8_t>(30, 0);
    std::vector<double> matrices = std::vector<double>(15 * 2 * 7 * 23, 0.0);
    // 16 output planes of kN samples; the tests read the LFE from plane 0 and object o from plane
    // o+1.
    std::vector<float> out = std::vector<float>(16 * kN, 0.0f);
    ekyr_frame_input in{};
    bool use_lfe = true;

    // Defaults describe a fresh 5-channel frame with no active objects and unit gains.
    Frame() {
        in.struct_size = 120;
        in.version = 1;
        in.core_channel_count = 5;
        in.joc_channel_count = 5;
        in.surround_flag = 0;
        in.surround_flag_valid = 1;
        in.frame_status = 0;
        in.seq_count = 1;
        in.has_joc = 1;
        in.object_mask = 0;
        in.clipgain = 1.0;
        in.output_scale = 1.0f;
    }

    // A fresh JOC frame with counter `seq`.
    Frame& fresh(uint32_t seq) {
        // Undoes no_joc's flags but not its joc_channel_count of 0, which callers must set again
        // themselves.
        in.has_joc = 1;
        in.frame_status = 0;
        in.seq_count = seq;
        return *this;
    }
    // A frame without JOC parameters.
    Frame& no_joc() {
        in.has_joc = 0;
        in.frame_status = 8;
        in.joc_channel_count = 0;
        return *this;
    }
    // Routes core channel `ch` to `object` with coefficient `value` in every band.
    Frame& route(int object, int ch, double value, int dpoint = 0) {
        for (int b = 0; b < 23; ++b) matrices[matrix_index(object, dpoint, ch, b)] = value;
        // Routing an object also switches it on in the mask.
        in.object_mask |= 1u << object;
        return *this;
    }

    float* plane(int k) { return out.data() + static_cast<size_t>(k) * kN; }
    float* channel(int ch) { return core.data() + static_cast<size_t>(ch) * kN; }

    // Re-points every pointer on each call, so a copied Frame refers to its own vectors rather
    // than those of the one it was copied from.
    ekyr_frame_input* input() {
        in.core = core.data();
        // use_lfe false passes a null LFE pointer to the renderer.
        in.lfe = use_lfe ? lfe.data() : nullptr;
        in.num_bands = num_bands.data();
        in.n_dpoints = n_dpoints.data();
        in.slope_idx = slope_idx.data();
        in.offset_ts = offset_ts.data();
        in.matrices = matrices.data();
        in.out = out.data();
        return &in;
    }

    int render(void* r) { return ekyr_renderer_render_frame(r, input()); }
};

// Uniform noise in ±amplitude; the same seed always gives the same samples.
inline void fill_noise(float* x, int n, uint32_t seed, float amplitude) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    for (int i = 0; i < n; ++i) x[i] = d(rng);
}

}  // namespace kyr::test
