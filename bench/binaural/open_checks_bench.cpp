// The checks that task validation and stream creation run on an HRTF input
// they have read, beside the opening of the runtime whose refusals they
// foresee: RosellaRuntime::check against RosellaRuntime::open (direction
// fields, the 4096-slot room impulse, the straight-ahead filters, the
// banks and buffers) with the synthetic model of scripts/rosella_writer.py,
// and KyrhrtfRuntime::check_field and check_kernels against
// KyrhrtfRuntime::open (renderer, rings, room) with a dense random field
// and the built-in kernel tables.  Validation runs on every kyr_cli run,
// so the checks must stay a small part of reading the file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>

#include "binaural/binaural_defaults.h"
#include "binaural/kyrhrtf_runtime.h"
#include "binaural/rosella_renderer.h"
#include "hrtf/kernel_tables.h"
#include "hrtf/rosella_model.h"
#include "tools/test_env.h"

namespace {

using kyr::binaural::KyrhrtfRuntime;
using kyr::hrtf::RosellaRuntime;

const kyr::hrtf::RosellaModel& model() {
    static const kyr::hrtf::RosellaModel m = [] {
        static kyr::test::TempDir dir;
        const std::string path = dir.file("bench.personalized_headphone");
        const std::string cmd =
            "/usr/bin/python3 " KYR_SOURCE_DIR "/scripts/rosella_writer.py " + kyr::test::quoted(path) + " 2>/dev/null";
        kyr::hrtf::RosellaModel loaded;
        if (std::system(cmd.c_str()) != 0 || !kyr::hrtf::load_personalized_headphone(path, &loaded).ok()) {
            loaded.sample_rate = 0;  // marks failure
        }
        return loaded;
    }();
    return m;
}

// A dense random field with up to 90 samples of delay, like a measured one.
const kyr::hrtf::Field& field() {
    static const kyr::hrtf::Field f = [] {
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> u(-0.05, 0.05);
        kyr::hrtf::Field out;
        out.coefficients.resize(11088);
        for (double& v : out.coefficients) v = u(rng);
        out.delay_coefficients.resize(72);
        for (double& v : out.delay_coefficients) v = 400.0 * u(rng);
        out.delay_bounds = {0.0, 90.0, 0.0, 90.0};
        out.band_center_frequencies_hz.resize(77);
        for (int b = 0; b < 77; ++b) out.band_center_frequencies_hz[b] = 375.0 * (b < 16 ? b / 5.0 : b - 12.5);
        out.measurement_radius_m = 1.4;
        return out;
    }();
    return f;
}

void BM_RosellaCheck(benchmark::State& state) {
    if (model().sample_rate == 0) {
        state.SkipWithError("cannot write or load the synthetic model");
        return;
    }
    const kyr::hrtf::RosellaRenderOptions options;
    for (auto _ : state) {
        const kyr::Status s = RosellaRuntime::check(model(), options);
        if (!s.ok()) state.SkipWithError(s.message.c_str());
    }
}
BENCHMARK(BM_RosellaCheck)->Unit(benchmark::kMicrosecond);

// Peer: the opening the check stands in for.
void BM_RosellaOpen(benchmark::State& state) {
    if (model().sample_rate == 0) {
        state.SkipWithError("cannot write or load the synthetic model");
        return;
    }
    const kyr::hrtf::RosellaRenderOptions options;
    for (auto _ : state) {
        RosellaRuntime rt;
        const kyr::Status s = rt.open(model(), options);
        if (!s.ok()) state.SkipWithError(s.message.c_str());
    }
}
BENCHMARK(BM_RosellaOpen)->Unit(benchmark::kMicrosecond);

void BM_KyrhrtfCheck(benchmark::State& state) {
    const kyr::hrtf::Kernels& kernels = kyr::hrtf::builtin_kernels();
    for (auto _ : state) {
        kyr::Status s = KyrhrtfRuntime::check_field(field());
        if (s.ok()) s = KyrhrtfRuntime::check_kernels(kernels);
        if (!s.ok()) state.SkipWithError(s.message.c_str());
    }
}
BENCHMARK(BM_KyrhrtfCheck)->Unit(benchmark::kMicrosecond);

// Peer: the opening the checks stand in for.
void BM_KyrhrtfOpen(benchmark::State& state) {
    const kyr::hrtf::Kernels& kernels = kyr::hrtf::builtin_kernels();
    for (auto _ : state) {
        KyrhrtfRuntime rt;
        const kyr::Status s = rt.open(field(), kernels, kyr::binaural::Profile::mid, kyr::binaural::room_constants(1));
        if (!s.ok()) state.SkipWithError(s.message.c_str());
    }
}
BENCHMARK(BM_KyrhrtfOpen)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
