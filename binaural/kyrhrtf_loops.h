// The heavy element-wise loops of path building and crossfading, in the
// form of the instruction set chosen for the library: eight lanes for
// AVX-512, four for AVX2, plain code below.  Every form gives the same bits
// (kyrhrtf_lanes.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ekyr::sofa_binaural {

// The tables of the QMF analysis of eight slots at once (qmf_run).
struct AnalysisTables {
    const double* window = nullptr;   // [10 lags][64 phases]
    const double* pre_cos = nullptr;  // [64] cos, sin of -pi p / 128
    const double* pre_sin = nullptr;
    const double* post_cos = nullptr;  // [64] cos, sin of -3 pi (b + 1/2) / 128
    const double* post_sin = nullptr;
    const double* band_sign = nullptr;      // [64] (-1)^b
    const uint32_t* bit_reverse = nullptr;  // [128] 7-bit reversal
    const double* twiddles = nullptr;       // 127 complex: spans 2, 4, ..., 128
    const size_t* stage_offsets = nullptr;  // [7]
};

// Slots of a run of the analysis: one lane each.
inline constexpr size_t kRunSlots = 8;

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
    // The 64 QMF bands of eight consecutive slots of one channel, each
    // slot computed as the one-slot analysis with the kernel families'
    // unfused FFT butterflies (AVX2, AVX-512) computes it, the slots side by
    // side.  samples[p * stride + u] is sample p of slot u counted from the
    // run's first slot (u = -9 .. 7: the nine slots before are the window's
    // history).  q receives [2][64][8]: the real parts, then the imaginary
    // parts, of band b of slot s at [b][s].
    void (*qmf_run)(const AnalysisTables& tables, const double* samples, size_t stride, double* q);
    // The low-band join of eight consecutive slots: low[(b * 2 + part) *
    // stride + u] is part `part` of QMF band b (0..2) of slot u counted from
    // the run's first slot (u = -12 .. 7); out receives [32][8], output c of
    // slot s at [c][s], each the fused chain of hybrid_join over the slot's
    // 78 inputs (13 taps per band and part, tap 0 the slot itself).
    void (*join_run)(const double* low, size_t stride, const double* kernel, double* out);
    // qmf_run and join_run are null in the portable form, whose kernels'
    // transform is not the vector members' one.
    const char* name;
};

// The synthesis basis [64 j][128 k][4 l] (the kernel table's layout) as
// [32 pairs of j][128 k][2 j][4 l] for synthesis_basis: 32768 values.
void basis_pairs_layout(const double* basis_transposed, double* basis_pairs);

const KyrhrtfLoops& kyrhrtf_loops_portable();
const KyrhrtfLoops& kyrhrtf_loops_avx2();
// Null when the processor (or the system) cannot run AVX-512 code.
const KyrhrtfLoops* kyrhrtf_loops_avx512();
// The form of the library's one choice of instruction set (dsp/dispatch.h):
// eight lanes for AVX-512, four for AVX2, the portable form below it;
// chosen once.
const KyrhrtfLoops& kyrhrtf_loops();

}  // namespace ekyr::sofa_binaural
