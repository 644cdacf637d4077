/*
 * Passes the batch unchanged to unit_phasors_loop, which fills both output arrays.
 */
#include "binaural/unit_phasors.h"

#include "binaural/kyrhrtf_lanes.h"

namespace ekyr::sofa_binaural {

void unit_phasors(const double* angles, size_t n, double* cos_out, double* sin_out) {
    unit_phasors_loop(angles, n, cos_out, sin_out);
}

}  // namespace ekyr::sofa_binaural
