// The AVX-512 family of the DSP kernels (AVX-512F only; no
// qmf_synthesis_basis, whose slot falls back to the AVX2 member).  Same
// arguments and meaning as the portable members (kernels_scalar.h).
#pragma once

#include <cstddef>

#include "dsp/dispatch.h"

namespace kyr::simd {

// Complex products not fused; needs n >= 8 (smaller n run the portable
// member).
void fft_butterflies_avx512(double* data, std::size_t n, const double* twiddles, const std::size_t* stage_offsets);
// Identical to the portable member.
void hybrid_low_join_avx512(const double* in, const double* kernel, double* out, std::size_t rows);
// Bands 0..75 in groups of four with every product formed as (p*c)*gain
// unfused; band 76 as the portable member.
void render_hybrid_path_avx512(double* acc, const double* coefficients, const double* in0, const double* in1,
                               double gain);
// Identical to the portable member.
void complex_axpy_avx512(double* y, const double* x, double a, std::size_t n);
// Identical to the portable member.
void qmf_analysis_taps_avx512(double* acc, const double* x, const double* w, std::size_t rows);
// Products not fused, except up to three trailing ones (portable member).
void complex_multiply_avx512(double* out, const double* a, const double* b, std::size_t n);

}  // namespace kyr::simd
