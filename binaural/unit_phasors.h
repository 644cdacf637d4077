// cos and sin of a batch of angles, written so that the compiler can
// vectorise it: Cody-Waite reduction by pi/2 and the classic minimax
// polynomials on |r| <= pi/4 (errors within about one ulp of the correctly
// rounded values).  Angles beyond +-2^19 * pi/2 take std::cos / std::sin.
#pragma once

#include <cstddef>

namespace ekyr::sofa_binaural {

void unit_phasors(const double* angles, size_t n, double* cos_out, double* sin_out);

}  // namespace ekyr::sofa_binaural
