// The path building and crossfade loops in plain C++, two values at a time:
// the code every processor runs, chosen by KYR_SIMD=scalar (or a choice
// below AVX2).  The same bits as the vector forms (kyrhrtf_lanes.h).
#include "binaural/kyrhrtf_lanes.h"
#include "binaural/kyrhrtf_loops.h"

namespace ekyr::sofa_binaural {

namespace {

void accumulate2(const double* rows, const double* y, size_t count, double* spectra) {
    accumulate_spectra_lanes<Lanes2>(rows, y, count, spectra);
}

void path_coefficients2(const double* spectra, const double* step, const double* fraction, const double* gain,
                        size_t count, double* const* out) {
    path_coefficients_lanes<Lanes2>(spectra, step, fraction, gain, count, out);
}

void blend2(double* out, const double* a, const double* b, double keep, double tau, size_t n) {
    blend_loop(out, a, b, keep, tau, n);
}

void blend_render2(double* const* acc, const double* from, const double* to, const double* keep, const double* tau,
                   const double* const* left, const double* const* right, size_t slots) {
    blend_render_lanes<Lanes2>(acc, from, to, keep, tau, left, right, slots);
}

void blend_render_ear2(double* const* acc, const double* from, const double* to, const double* keep, const double* tau,
                       const double* const* in, size_t slots) {
    blend_render_ear_lanes<Lanes2>(acc, from, to, keep, tau, in, slots);
}

void render_run2(double* const* acc, const double* coefficients, const double* const* left, const double* const* right,
                 size_t slots) {
    render_run_lanes<Lanes2>(acc, coefficients, left, right, slots);
}

void render_run_ear2(double* const* acc, const double* coefficients, const double* const* in, size_t slots) {
    render_run_ear_lanes<Lanes2>(acc, coefficients, in, slots);
}

void render_ear2(double* acc, const double* coefficients, const double* in, double gain) {
    render_ear_lanes<Lanes2>(acc, coefficients, in, gain);
}

void hybrid_join2(const double* in, const double* kernel, double* out, size_t rows) {
    hybrid_join_lanes<Lanes2>(in, kernel, out, rows);
}

}  // namespace

const KyrhrtfLoops& kyrhrtf_loops_portable() {
    static const KyrhrtfLoops loops{&accumulate2,
                                    &path_coefficients2,
                                    &blend2,
                                    &blend_render2,
                                    &blend_render_ear2,
                                    &render_run2,
                                    &render_run_ear2,
                                    &render_ear2,
                                    &hybrid_join2,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    "portable"};
    return loops;
}

}  // namespace ekyr::sofa_binaural
