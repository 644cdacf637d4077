// The renderer's heavy loops for the processor at hand, in three sets that
// give the same results to the bit (renderer_kernels.h): portable code,
// four-lane (AVX2) code and eight-lane (AVX-512) code.  Which one runs
// follows the library's one choice of instruction set (dsp/dispatch.h:
// KYR_SIMD, KYR_SIMD_LOG).
#pragma once

#include "core/joc_upmix.h"
#include "core/renderer_signal.h"

namespace ekyr {

struct KernelSet {
    void (*analysis)(const FftTables&, double*, const double*, QmfView, bool) noexcept;
    void (*synthesis)(const FftTables&, double*, const QmfFrame&, float, float*) noexcept;
    void (*upmix_object)(const CoreQmf&, unsigned, const UpmixObject&, const double*, double*, QmfFrame&) noexcept;
    void (*upmix_held)(const CoreQmf&, unsigned, const double*, QmfFrame&) noexcept;
    // Copies a frame's QMF signal for other threads to read (the vector sets
    // past this thread's cache).
    void (*copy_qmf)(const QmfFrame&, QmfView) noexcept;
    const char* name;
};

const KernelSet& portable_kernels() noexcept;
const KernelSet& avx2_kernels() noexcept;
// Null when the processor (or the system) cannot run AVX-512 code.
const KernelSet* avx512_kernels() noexcept;
// The set of the instruction set chosen for the process: eight lanes for
// AVX-512, four for AVX2, the portable set below it.  Chosen once.
const KernelSet& renderer_kernels() noexcept;

}  // namespace ekyr
