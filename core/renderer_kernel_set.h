// The renderer's heavy loops for the processor at hand: four-lane (AVX2)
// code everywhere, eight-lane (AVX-512) code where the processor has it.
// Both give the same results to the bit (renderer_kernels.h).
#pragma once

#include "core/joc_upmix.h"
#include "core/renderer_signal.h"

namespace ekyr {

struct KernelSet {
    void (*analysis)(const FftTables&, double*, const double*, QmfView, bool) noexcept;
    void (*synthesis)(const FftTables&, double*, const QmfFrame&, float, float*) noexcept;
    void (*upmix_object)(const CoreQmf&, unsigned, const UpmixObject&, const double*, double*, QmfFrame&) noexcept;
    void (*upmix_held)(const CoreQmf&, unsigned, const double*, QmfFrame&) noexcept;
    const char* name;
};

const KernelSet& avx2_kernels() noexcept;
// Null when the processor (or the system) cannot run AVX-512 code.
const KernelSet* avx512_kernels() noexcept;
// The widest set the processor runs, chosen once.
const KernelSet& renderer_kernels() noexcept;

}  // namespace ekyr
