// The processor features that decide which DSP kernel families may run.
#pragma once

#include "kyr_base.h"

namespace kyr::simd {

struct CpuFeatures {
    bool sse2 = false;
    bool avx2 = false;
    bool avx512f = false;
    bool neon = false;
};

// Detected at the first call and unchanged afterwards.  AVX2 and AVX-512F
// count only when the operating system also saves the wider register state
// (YMM, and the opmask and ZMM state respectively).
KYR_API const CpuFeatures& cpu_features();

}  // namespace kyr::simd
