// The portable family of the seven DSP kernels.  All values are doubles; a
// complex value is two consecutive doubles (real, imaginary); arrays are
// row-major.  No kernel allocates, keeps state or checks sizes.
#pragma once

#include <cstddef>

#include "dsp/dispatch.h"

namespace kyr::simd {

// Radix-2 decimation-in-time stages over n complex values (a power of two,
// at least 8 from every caller) already in bit-reversed order: spans 2, 4,
// ..., n; stage t uses twiddles[stage_offsets[t] + k] (complex indices).
// Unscaled.
void fft_butterflies_scalar(double* data, std::size_t n, const double* twiddles, const std::size_t* stage_offsets);

// out[r][4j + l] = sum over k of in[r][k] * basis[(j*128 + k)*4 + l];
// in rows x 128, basis 64 x 128 x 4, out rows x 256.
void qmf_synthesis_basis_scalar(const double* in, const double* basis, double* out, std::size_t rows);

// out[r][c] = sum over i of in[r][i] * kernel[i][c]; in rows x 78, kernel
// 78 x 32, out rows x 32; inputs equal to zero add nothing.
void hybrid_low_join_scalar(const double* in, const double* kernel, double* out, std::size_t rows);

// acc[e][b] += gain * (in_e[b] * coefficients[e][b]) for ears e = 0, 1 (in0,
// in1) and bands b = 0..76; acc and coefficients 2 x 77 complex.
void render_hybrid_path_scalar(double* acc, const double* coefficients, const double* in0, const double* in1,
                               double gain);

// y[i] += a * x[i] over the 2n doubles of n complex values.
void complex_axpy_scalar(double* y, const double* x, double a, std::size_t n);

// acc[r][i] += x[r][i] * w[i], i = 0..63, for every row.
void qmf_analysis_taps_scalar(double* acc, const double* x, const double* w, std::size_t rows);

// out[k] = a[k] * b[k] over n complex values; out may be a or b.
void complex_multiply_scalar(double* out, const double* a, const double* b, std::size_t n);

}  // namespace kyr::simd
