// The AVX2 family of the DSP kernels: same arguments and meaning as the
// portable members (kernels_scalar.h); where the rounding differs is said
// at each function.
#pragma once

#include <cstddef>

#include "dsp/dispatch.h"

namespace kyr::simd {

// Complex products not fused (two multiplies, then subtract/add); needs
// n >= 4 (smaller n run the portable member).
void fft_butterflies_avx2(double* data, std::size_t n, const double* twiddles, const std::size_t* stage_offsets);
// Fused multiply-add chain in ascending k.
void qmf_synthesis_basis_avx2(const double* in, const double* basis, double* out, std::size_t rows);
// Identical to the portable member.
void hybrid_low_join_avx2(const double* in, const double* kernel, double* out, std::size_t rows);
// Bands 0..75 with every product formed as (p*c)*gain unfused; band 76 as
// the portable member.
void render_hybrid_path_avx2(double* acc, const double* coefficients, const double* in0, const double* in1,
                             double gain);
// Identical to the portable member.
void complex_axpy_avx2(double* y, const double* x, double a, std::size_t n);
// Identical to the portable member.
void qmf_analysis_taps_avx2(double* acc, const double* x, const double* w, std::size_t rows);
// Products not fused, except an odd last one (portable member).
void complex_multiply_avx2(double* out, const double* a, const double* b, std::size_t n);

}  // namespace kyr::simd
