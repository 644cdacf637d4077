// The path building and crossfade loops in plain C++, two values at a time:
// the code every processor runs, chosen by KYR_SIMD=scalar (or a choice
// below AVX2).  The same bits as the vector forms (kyrhrtf_lanes.h).
#include "binaural/kyrhrtf_lanes.h"
#include "binaural/kyrhrtf_loops.h"

namespace ekyr::sofa_binaural {

const KyrhrtfLoops& kyrhrtf_loops_portable() {
    static const KyrhrtfLoops loops{&accumulate_spectra_lanes<Lanes2>,
                                    &path_coefficients_lanes<Lanes2>,
                                    &blend_loop,
                                    &blend_render_lanes<Lanes2>,
                                    &blend_render_ear_lanes<Lanes2>,
                                    &render_run_lanes<Lanes2>,
                                    &render_run_ear_lanes<Lanes2>,
                                    &render_ear_lanes<Lanes2>,
                                    &hybrid_join_lanes<Lanes2>,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    "portable"};
    return loops;
}

}  // namespace ekyr::sofa_binaural
