// The path building and crossfade loops with eight lanes, for processors
// with AVX-512; this unit alone of the renderer is compiled for it.
#include "binaural/kyrhrtf_lanes.h"
#include "binaural/kyrhrtf_loops.h"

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

}  // namespace

const KyrhrtfLoops* kyrhrtf_loops_avx512() {
    static const KyrhrtfLoops loops{&accumulate8, &path_coefficients8, &blend8, "avx512"};
    static const bool runs = __builtin_cpu_supports("avx512f");
    return runs ? &loops : nullptr;
}

}  // namespace ekyr::sofa_binaural
