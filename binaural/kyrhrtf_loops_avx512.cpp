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

const KyrhrtfLoops* kyrhrtf_loops_avx512() {
    static const KyrhrtfLoops loops{
        &accumulate_spectra_lanes<Lanes8>, &path_coefficients_lanes<Lanes8>, &blend_loop,
        &blend_render_lanes<Lanes8>,       &blend_render_ear_lanes<Lanes8>,  &render_run_lanes<Lanes8>,
        &render_run_ear_lanes<Lanes8>,     &render_ear_lanes<Lanes8>,        "avx512"};
    static const bool runs = kyr::simd::isa_supported(kyr::simd::Isa::avx512);
    return runs ? &loops : nullptr;
}

}  // namespace ekyr::sofa_binaural
