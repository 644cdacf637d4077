// The main of a benchmark program whose inputs live in a temporary folder
// of its own: the benchmarks asked for on the command line, then the
// folder removed (here, not in a static destructor: the program's own
// statics may be gone by then).
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <system_error>

namespace kyr::bench {

inline int run_benchmarks(int argc, char** argv, const std::filesystem::path& scratch) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return 0;
}

}  // namespace kyr::bench
