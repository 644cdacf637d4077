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

#include "bench/binaural/bench_inputs.h"
#include "binaural/binaural_defaults.h"
#include "binaural/kyrhrtf_runtime.h"
#include "binaural/rosella_renderer.h"
#include "hrtf/kernel_tables.h"
#include "hrtf/rosella_model.h"

namespace {

const kyr::hrtf::Field& field_once() {
    static const kyr::hrtf::Field f = kyr::bench::random_field();
    return f;
}

using kyr::binaural::KyrhrtfRuntime;
using kyr::hrtf::RosellaRuntime;

void BM_RosellaCheck(benchmark::State& state) {
    if (kyr::bench::written_model().sample_rate == 0) {
        state.SkipWithError("cannot write or load the synthetic model");
        return;
    }
    const kyr::hrtf::RosellaRenderOptions options;
    for (auto _ : state) {
        const kyr::Status s = RosellaRuntime::check(kyr::bench::written_model(), options);
        if (!s.ok()) state.SkipWithError(s.message.c_str());
    }
}
BENCHMARK(BM_RosellaCheck)->Unit(benchmark::kMicrosecond);

// Peer: the opening the check stands in for.
void BM_RosellaOpen(benchmark::State& state) {
    if (kyr::bench::written_model().sample_rate == 0) {
        state.SkipWithError("cannot write or load the synthetic model");
        return;
    }
    const kyr::hrtf::RosellaRenderOptions options;
    for (auto _ : state) {
        RosellaRuntime rt;
        const kyr::Status s = rt.open(kyr::bench::written_model(), options);
        if (!s.ok()) state.SkipWithError(s.message.c_str());
    }
}
BENCHMARK(BM_RosellaOpen)->Unit(benchmark::kMicrosecond);

void BM_KyrhrtfCheck(benchmark::State& state) {
    const kyr::hrtf::Kernels& kernels = kyr::hrtf::builtin_kernels();
    for (auto _ : state) {
        kyr::Status s = KyrhrtfRuntime::check_field(field_once());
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
        const kyr::Status s =
            rt.open(field_once(), kernels, kyr::binaural::Profile::mid, kyr::binaural::room_constants(1));
        if (!s.ok()) state.SkipWithError(s.message.c_str());
    }
}
BENCHMARK(BM_KyrhrtfOpen)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
