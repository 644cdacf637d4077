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

void accumulate8(const double* rows, const double* y, size_t count, double* spectra) {
    accumulate_spectra_lanes<Lanes8>(rows, y, count, spectra);
}

void path_coefficients8(const double* spectra, const double* step, const double* fraction, const double* gain,
                        size_t count, double* const* out) {
    path_coefficients_lanes<Lanes8>(spectra, step, fraction, gain, count, out);
}

void blend8(double* out, const double* a, const double* b, double keep, double tau, size_t n) {
    blend_loop(out, a, b, keep, tau, n);
}

void blend_render8(double* const* acc, const double* from, const double* to, const double* keep, const double* tau,
                   const double* const* left, const double* const* right, size_t slots) {
    blend_render_lanes<Lanes8>(acc, from, to, keep, tau, left, right, slots);
}

void blend_render_ear8(double* const* acc, const double* from, const double* to, const double* keep, const double* tau,
                       const double* const* in, size_t slots) {
    blend_render_ear_lanes<Lanes8>(acc, from, to, keep, tau, in, slots);
}

void render_run8(double* const* acc, const double* coefficients, const double* const* left, const double* const* right,
                 size_t slots) {
    render_run_lanes<Lanes8>(acc, coefficients, left, right, slots);
}

void render_run_ear8(double* const* acc, const double* coefficients, const double* const* in, size_t slots) {
    render_run_ear_lanes<Lanes8>(acc, coefficients, in, slots);
}

void render_ear8(double* acc, const double* coefficients, const double* in, double gain) {
    render_ear_lanes<Lanes8>(acc, coefficients, in, gain);
}

}  // namespace

const KyrhrtfLoops* kyrhrtf_loops_avx512() {
    static const KyrhrtfLoops loops{&accumulate8, &path_coefficients8, &blend8,      &blend_render8, &blend_render_ear8,
                                    &render_run8, &render_run_ear8,    &render_ear8, "avx512"};
    static const bool runs = kyr::simd::isa_supported(kyr::simd::Isa::avx512);
    return runs ? &loops : nullptr;
}

}  // namespace ekyr::sofa_binaural
