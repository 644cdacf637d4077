// The length of the programme a benchmark makes: KYR_BENCH_SECONDS when it
// is set to a positive number, the benchmark's own default otherwise.
#pragma once

#include <cstdlib>

namespace kyr::bench {

inline double bench_seconds(double fallback) {
    const char* text = std::getenv("KYR_BENCH_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 0.0;
    return seconds > 0.0 ? seconds : fallback;
}

}  // namespace kyr::bench
