// The path building and crossfade loops with eight lanes, for processors
// with AVX-512; this unit alone of the renderer is compiled for it.
// GCC 12 reports the deliberately undefined pass-through operand inside the
// AVX-512 permute intrinsics as (maybe) uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "binaural/kyrhrtf_lanes.h"
#include "binaural/kyrhrtf_loops.h"
#include "dsp/dispatch.h"

namespace ekyr::sofa_binaural {

namespace {

// R rows of the synthesis basis for P pairs of j from pair p0: R x P
// chains in flight, each basis vector loaded once for the R rows.
template <size_t R, size_t P>
inline void basis_block(const double* in, const double* pairs, double* out, size_t p0) {
    constexpr size_t kInputs = 128;
    constexpr size_t kOutputs = 256;
    __m512d acc[R][P];
    for (size_t r = 0; r < R; ++r) {
        for (size_t p = 0; p < P; ++p) acc[r][p] = _mm512_setzero_pd();
    }
    const double* b = pairs + p0 * kInputs * 8;
    for (size_t k = 0; k < kInputs; ++k) {
        __m512d v[P];
        for (size_t p = 0; p < P; ++p) v[p] = _mm512_loadu_pd(b + (p * kInputs + k) * 8);
        for (size_t r = 0; r < R; ++r) {
            const __m512d x = _mm512_set1_pd(in[r * kInputs + k]);
            for (size_t p = 0; p < P; ++p) acc[r][p] = _mm512_fmadd_pd(x, v[p], acc[r][p]);
        }
    }
    for (size_t r = 0; r < R; ++r) {
        for (size_t p = 0; p < P; ++p) _mm512_storeu_pd(out + r * kOutputs + (p0 + p) * 8, acc[r][p]);
    }
}

template <size_t R>
inline void basis_rows(const double* in, const double* pairs, double* out) {
    for (size_t p0 = 0; p0 < 32; p0 += 4) basis_block<R, 4>(in, pairs, out, p0);
}

void synthesis_basis8(const double* in, const double* pairs, double* out, size_t rows) {
    constexpr size_t kInputs = 128;
    constexpr size_t kOutputs = 256;
    size_t r = 0;
    for (; r + 4 <= rows; r += 4) basis_rows<4>(in + r * kInputs, pairs, out + r * kOutputs);
    switch (rows - r) {
        case 3: basis_rows<3>(in + r * kInputs, pairs, out + r * kOutputs); break;
        case 2: basis_rows<2>(in + r * kInputs, pairs, out + r * kOutputs); break;
        case 1: basis_rows<1>(in + r * kInputs, pairs, out + r * kOutputs); break;
        default: break;
    }
}

}  // namespace

const KyrhrtfLoops* kyrhrtf_loops_avx512() {
    static const KyrhrtfLoops loops{&accumulate_spectra_lanes<Lanes8>,
                                    &path_coefficients_lanes<Lanes8>,
                                    &blend_loop,
                                    &blend_render_lanes<Lanes8>,
                                    &blend_render_ear_lanes<Lanes8>,
                                    &render_run_lanes<Lanes8>,
                                    &render_run_ear_lanes<Lanes8>,
                                    &render_ear_lanes<Lanes8>,
                                    &hybrid_join_lanes<Lanes8>,
                                    &synthesis_basis8,
                                    &qmf_run_lanes<Lanes8>,
                                    &join_run_lanes<Lanes8>,
                                    "avx512"};
    static const bool runs = kyr::simd::isa_supported(kyr::simd::Isa::avx512);
    return runs ? &loops : nullptr;
}

}  // namespace ekyr::sofa_binaural
