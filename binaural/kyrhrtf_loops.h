// The heavy element-wise loops of path building and crossfading, in the
// widest vector form the processor runs: eight lanes where the instruction
// set chosen for the DSP kernels is AVX-512, four elsewhere.  Every form
// gives the same bits (kyrhrtf_lanes.h).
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
    // The low-band join of `rows` rows of 78 inputs through the 78 x 32
    // kernel: out[r][c] = one fused chain over the inputs i in ascending
    // order, from zero.  The bits of every kernel family's hybrid_low_join
    // where the kernel is finite (those skip zero inputs, which then adds
    // nothing).
    void (*hybrid_join)(const double* in, const double* kernel, double* out, size_t rows);
    // The QMF synthesis basis of `rows` rows of 128 inputs: out[r][4 j + l]
    // = one fused chain over k = 0..127 in ascending order, from zero, of
    // in[r][k] * basis[j][l][k], as the AVX2 member of qmf_synthesis_basis;
    // the basis laid out by basis_pairs_layout.  Null where the kernel
    // table's member serves better (four lanes).
    void (*synthesis_basis)(const double* in, const double* basis_pairs, double* out, size_t rows);
    const char* name;
};

// The synthesis basis [64 j][128 k][4 l] (the kernel table's layout) as
// [32 pairs of j][128 k][2 j][4 l] for synthesis_basis: 32768 values.
void basis_pairs_layout(const double* basis_transposed, double* basis_pairs);

const KyrhrtfLoops& kyrhrtf_loops_avx2();
// Null when the processor (or the system) cannot run AVX-512 code.
const KyrhrtfLoops* kyrhrtf_loops_avx512();
// Eight lanes when the DSP kernels run as AVX-512, four otherwise; chosen
// once.
const KyrhrtfLoops& kyrhrtf_loops();

}  // namespace ekyr::sofa_binaural
