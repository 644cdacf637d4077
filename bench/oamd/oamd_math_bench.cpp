// Cost of the size kernel per call (tables cached) and of building one
// region's size tables.
#include <benchmark/benchmark.h>

#include "layouts/speaker_tables.h"
#include "oamd/oamd_math.h"
#include "oamd/oamd_math_detail.h"

namespace {

void BM_SizeTargets916(benchmark::State& state) {
    const auto& layout = ekyr::speaker_tables::kLayouts[10];
    const auto* params = kyr::oamd::metadata_params();
    double pos[3] = {0.3, 0.6, 0.4};
    for (auto _ : state) {
        // Sweeps x from 0.3 upward by 0.01 and wraps to 0.1 once past 0.9 (0.3, 0.31, … 0.91, then
        // 0.1), so successive calls see different positions while y and z stay fixed.
        pos[0] = pos[0] > 0.9 ? 0.1 : pos[0] + 0.01;
        benchmark::DoNotOptimize(kyr::oamd::size_targets(*params, layout, 0, pos, 0.5, true));
    }
}
BENCHMARK(BM_SizeTargets916);

void BM_BuildRegionTables916(benchmark::State& state) {
    const auto& region = ekyr::speaker_tables::kLayouts[10].regions[0];
    // Builds the tables for the first region of the same layout entry as above on every iteration,
    // reported in milliseconds below.
    for (auto _ : state) benchmark::DoNotOptimize(kyr::oamd::detail::build_region_size_tables(region));
}
BENCHMARK(BM_BuildRegionTables916)->Unit(benchmark::kMillisecond);

void BM_AssembleIsf916(benchmark::State& state) {
    const auto* params = kyr::oamd::metadata_params();
    // Same arguments on every iteration, with the params object the size benchmark also uses.
    for (auto _ : state) benchmark::DoNotOptimize(kyr::oamd::assemble_isf(*params, "916", 5));
}
BENCHMARK(BM_AssembleIsf916);

}  // namespace

BENCHMARK_MAIN();
