// Choice of one implementation per DSP kernel for this process: portable,
// AVX2 or AVX-512, from the processor's features and the KYR_SIMD override.
// Callers fetch the table once per operation with kernels() and call its
// slots directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/cpu_probe.h"
#include "kyr_base.h"

namespace kyr::simd {

enum class Isa : std::int32_t { scalar = 0, sse2 = 1, avx2 = 2, avx512 = 3, neon = 4 };

// The slots of KernelTable.
enum class Kernel : std::int32_t {
    fft_butterflies = 0,
    qmf_synthesis_basis = 1,
    hybrid_low_join = 2,
    render_hybrid_path = 3,
    complex_axpy = 4,
    qmf_analysis_taps = 5,
    complex_multiply = 6,
};
inline constexpr int kKernelCount = 7;

// Complex values are two consecutive doubles (real, imaginary); sizes count
// complex values or rows as each kernel states (kernels_scalar.h).
using FftButterfliesFn = void (*)(double* data, std::size_t n, const double* twiddles,
                                  const std::size_t* stage_offsets);
using QmfSynthesisBasisFn = void (*)(const double* in, const double* basis, double* out, std::size_t rows);
using HybridLowJoinFn = void (*)(const double* in, const double* kernel, double* out, std::size_t rows);
using RenderHybridPathFn = void (*)(double* acc, const double* coefficients, const double* in0, const double* in1,
                                    double gain);
using ComplexAxpyFn = void (*)(double* y, const double* x, double a, std::size_t n);
using QmfAnalysisTapsFn = void (*)(double* acc, const double* x, const double* w, std::size_t rows);
using ComplexMultiplyFn = void (*)(double* out, const double* a, const double* b, std::size_t n);

// Seven function pointers in slot order (Kernel).
struct KernelTable {
    FftButterfliesFn fft_butterflies;
    QmfSynthesisBasisFn qmf_synthesis_basis;
    HybridLowJoinFn hybrid_low_join;
    RenderHybridPathFn render_hybrid_path;
    ComplexAxpyFn complex_axpy;
    QmfAnalysisTapsFn qmf_analysis_taps;
    ComplexMultiplyFn complex_multiply;
};

// "scalar", "sse2", "avx2", "avx512", "neon"; "?" for any other value.
KYR_API const char* isa_name(Isa isa);
KYR_API bool isa_supported(Isa isa);

// The instruction set chosen for this process (resolved at the first call
// of these three functions).
KYR_API Isa selected_isa();
// The family serving one slot; scalar for a slot outside 0..6, which does
// not resolve anything.
KYR_API Isa active_isa(Kernel kernel);
// The resolved table; read-only, valid until the process ends.
KYR_API const KernelTable& kernels();

// The three family tables (the AVX-512 one has no qmf_synthesis_basis).
KYR_API const KernelTable& kernels_scalar();
KYR_API const KernelTable& kernels_intrin_avx2();
KYR_API const KernelTable& kernels_intrin_avx512();

}  // namespace kyr::simd
