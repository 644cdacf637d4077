#include "dsp/cpu_probe.h"

#include <type_traits>

namespace kyr::simd {

namespace {

CpuFeatures probe() {
    CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
    // The runtime's query reads the CPUID feature bits and, through XGETBV,
    // drops AVX and AVX-512 when the OS does not save their register state.
    __builtin_cpu_init();
    f.sse2 = __builtin_cpu_supports("sse2") != 0;
    f.avx2 = __builtin_cpu_supports("avx2") != 0;
    f.avx512f = __builtin_cpu_supports("avx512f") != 0;
#endif
    f.neon = false;
    return f;
}

}  // namespace

// Kept until the process ends and trivially destructible, so a thread still
// running during static destruction reads a live record.
static_assert(std::is_trivially_destructible_v<CpuFeatures>);

const CpuFeatures& cpu_features() {
    static const CpuFeatures features = probe();
    return features;
}

}  // namespace kyr::simd
