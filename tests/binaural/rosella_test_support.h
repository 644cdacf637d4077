// Shared parts of the Rosella runtime tests: the model files written by
// tests/tools/make_rosella_runtime_fixtures.py (through the project's model
// writer), small in-memory models, and programme drivers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "binaural/rosella_renderer.h"
#include "core/oamd_types.h"
#include "hrtf/rosella_model.h"
#include "tools/test_env.h"

namespace kyr::hrtf::rosella_test {

// Writes the fixture models once per test program.
class ModelFiles {
public:
    static const std::string& dir() {
        static const std::string path = [] {
            static kyr::test::TempDir temp;
            kyr::test::fixture_step("/usr/bin/python3 " KYR_SOURCE_DIR
                                    "/tests/tools/make_rosella_runtime_fixtures.py " +
                                    kyr::test::quoted(temp.path().string()));
            return temp.path().string();
        }();
        return path;
    }
    static std::string path(const std::string& name) { return dir() + "/" + name + ".personalized_headphone"; }
    static RosellaModel load(const std::string& name) {
        RosellaModel m;
        const Status s = load_personalized_headphone(path(name), &m);
        if (!s.ok()) kyr::test::fixture_failed("the fixture model " + name + " does not load", s.message);
        return m;
    }
};

// One Objects16 frame of noise on the given planes (others silent).
inline std::vector<float> noise_frame(std::mt19937& rng, const std::vector<int>& planes, float level = 0.25f) {
    std::vector<float> pcm(16 * 1536, 0.0f);
    std::uniform_real_distribution<float> dist(-level, level);
    for (int p : planes) {
        for (size_t i = 0; i < 1536; ++i) pcm[static_cast<size_t>(p) * 1536 + i] = dist(rng);
    }
    return pcm;
}

// A position-only update moving object `object` (1..15) to a Q15 position.
inline oamd::OamdUpdate move_update(int object, int16_t x, int16_t y, int16_t z, uint32_t ramp) {
    oamd::OamdUpdate u;
    u.positions[object][0] = x;
    u.positions[object][1] = y;
    u.positions[object][2] = z;
    u.ramp_duration = ramp;
    return u;
}

// Submits `frames` frames of a fixed programme: noise on planes 0 to 5,
// objects 1 to 5 starting at Q15 positions and moving every fourth frame
// with a one-frame ramp.  Appends everything taken from the runtime to
// *out.  Returns the first failure.
inline Status run_programme(RosellaRuntime& rt, int frames, std::vector<double>* out, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::mt19937 moves(seed + 100);
    std::uniform_int_distribution<int> q15(0, 32767);
    for (int f = 0; f < frames; ++f) {
        const std::vector<float> pcm = noise_frame(rng, {0, 1, 2, 3, 4, 5});
        oamd::OamdUpdate u;
        const bool has_update = f % 4 == 0;
        if (has_update) {
            for (int o = 1; o <= 5; ++o) {
                u.positions[o][0] = static_cast<int16_t>(q15(moves));
                u.positions[o][1] = static_cast<int16_t>(q15(moves));
                u.positions[o][2] = static_cast<int16_t>(q15(moves) / 2);
            }
            u.ramp_duration = 1536;
        }
        Status s = rt.submit_frame(pcm.data(), has_update ? &u : nullptr, f, 0, 1473);
        if (!s.ok()) return s;
        std::vector<double> taken;
        rt.take_output(&taken);
        out->insert(out->end(), taken.begin(), taken.end());
    }
    return {};
}

}  // namespace kyr::hrtf::rosella_test
