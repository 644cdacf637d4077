// Inputs the binaural benchmarks share: the synthetic personalized model of
// scripts/rosella_writer.py, written and loaded once per program, and a
// dense random compiled-HRTF field.  The including program defines
// KYR_SOURCE_DIR.
#pragma once

#include <cstdlib>
#include <random>
#include <string>

#include "hrtf/kyrhrtf.h"
#include "hrtf/rosella_model.h"
#include "tools/test_env.h"

namespace kyr::bench {

// The model; its sample_rate is 0 when it could not be written or loaded.
inline const hrtf::RosellaModel& written_model() {
    static const hrtf::RosellaModel m = [] {
        static test::TempDir dir;
        const std::string path = dir.file("bench.personalized_headphone");
        const std::string cmd =
            "/usr/bin/python3 " KYR_SOURCE_DIR "/scripts/rosella_writer.py " + test::quoted(path) + " 2>/dev/null";
        hrtf::RosellaModel loaded;
        if (std::system(cmd.c_str()) != 0 || !hrtf::load_personalized_headphone(path, &loaded).ok()) {
            loaded.sample_rate = 0;  // marks failure
        }
        return loaded;
    }();
    return m;
}

// A dense random field with up to 90 samples of delay, like a measured one.
inline hrtf::Field random_field() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-0.05, 0.05);
    hrtf::Field f;
    f.coefficients.resize(11088);
    for (double& v : f.coefficients) v = u(rng);
    f.delay_coefficients.resize(72);
    for (double& v : f.delay_coefficients) v = 400.0 * u(rng);
    f.delay_bounds = {0.0, 90.0, 0.0, 90.0};
    f.band_center_frequencies_hz.resize(77);
    for (int b = 0; b < 77; ++b) f.band_center_frequencies_hz[b] = 375.0 * (b < 16 ? b / 5.0 : b - 12.5);
    f.measurement_radius_m = 1.4;
    return f;
}

}  // namespace kyr::bench
