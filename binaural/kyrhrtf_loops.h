// The heavy element-wise loops of path building and crossfading, in the
// form of the instruction set chosen for the library: eight lanes for
// AVX-512, four for AVX2, plain code below.  Every form gives the same bits
// (kyrhrtf_lanes.h).
#pragma once

#include <cstddef>

namespace ekyr::sofa_binaural {

struct KyrhrtfLoops {
    // spectra[p][v] = sum over terms i = 0..35, in that order, of
    // y[p * 36 + i] * rows[i][v], one fused multiply-add per step, for the
    // 308 values v of `count` paths.
    void (*accumulate_spectra)(const double* rows, const double* y, size_t count, double* spectra);
    // Path coefficients from spectra, the per-band phase steps, the
    // per-(path, ear) fractional delays and the per-path gains
    // (kyrhrtf_lanes.h); count is at most 7.
    void (*path_coefficients)(const double* spectra, const double* step, const double* fraction, const double* gain,
                              size_t count, double* const* out);
    // out = keep * a + tau * b.
    void (*blend)(double* out, const double* a, const double* b, double keep, double tau, size_t n);
    // For each slot s < slots (at most 8): acc[s] += (keep[s] * from +
    // tau[s] * to) times the ear rows left[s], right[s], the operations and
    // rounding of blend followed by render_hybrid_path at gain 1.
    void (*blend_render)(double* const* acc, const double* from, const double* to, const double* keep,
                         const double* tau, const double* const* left, const double* const* right, size_t slots);
    // blend_render for one ear: every pointer at that ear's 77 values.
    void (*blend_render_ear)(double* const* acc, const double* from, const double* to, const double* keep,
                             const double* tau, const double* const* in, size_t slots);
    // For each slot s < slots (at most 8): acc[s] += coefficients times the
    // ear rows left[s], right[s], as render_hybrid_path at gain 1 (every
    // kernel family gives the same bits there); and the same for one ear.
    void (*render_run)(double* const* acc, const double* coefficients, const double* const* left,
                       const double* const* right, size_t slots);
    void (*render_run_ear)(double* const* acc, const double* coefficients, const double* const* in, size_t slots);
    // One ear of the AVX2 and AVX-512 members of render_hybrid_path (the
    // same bits): acc += gain x (in x coefficients) for the ear's 77 values.
    void (*render_ear)(double* acc, const double* coefficients, const double* in, double gain);
    const char* name;
};

const KyrhrtfLoops& kyrhrtf_loops_portable();
const KyrhrtfLoops& kyrhrtf_loops_avx2();
// Null when the processor (or the system) cannot run AVX-512 code.
const KyrhrtfLoops* kyrhrtf_loops_avx512();
// The form of the library's one choice of instruction set (dsp/dispatch.h):
// eight lanes for AVX-512, four for AVX2, the portable form below it;
// chosen once.
const KyrhrtfLoops& kyrhrtf_loops();

}  // namespace ekyr::sofa_binaural
