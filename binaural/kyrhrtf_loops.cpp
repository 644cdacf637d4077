/*
 * Builds the four-lane (AVX2) table of loop functions from the shared lane templates, reorders the
 * synthesis basis for the synthesis_basis loop, and picks once, on first call, the table the
 * renderer uses for the selected instruction set.
 */
#include "binaural/kyrhrtf_loops.h"

#include "binaural/kyrhrtf_lanes.h"
#include "binaural/kyrhrtf_paths.h"
#include "dsp/dispatch.h"

namespace ekyr::sofa_binaural {

// Ties the lane header's own sizes to the field's, so the loops cannot stride rows of a different
// length.
static_assert(kLaneTerms == kTerms && kLaneBands == kHybridBands && kLaneRow == 2 * kEars * kHybridBands,
              "the loops' sizes are the field's");
// path_coefficients_lanes sizes its stack buffers for 2 x 7 rows.
static_assert(kMaxPathsPerSource <= 7, "path_coefficients holds at most 7 paths");

void basis_pairs_layout(const double* basis_transposed, double* basis_pairs) {
    constexpr size_t kInputs = 128;
    for (size_t j = 0; j < 64; ++j) {
        for (size_t k = 0; k < kInputs; ++k) {
            for (size_t l = 0; l < 4; ++l) {
                // j = 5, k = 3, l = 1 goes from (5*128+3)*4+1 = 2573 to ((2*128+3)*2+1)*4+1 =
                // 2077, next to j = 4's four values for the same k.
                basis_pairs[((j / 2 * kInputs + k) * 2 + j % 2) * 4 + l] = basis_transposed[(j * kInputs + k) * 4 + l];
            }
        }
    }
}

const KyrhrtfLoops& kyrhrtf_loops_avx2() {
    // Entries follow the member order of KyrhrtfLoops; synthesis_basis stays null because the
    // kernel table's member serves four lanes.
    static const KyrhrtfLoops loops{&accumulate_spectra_lanes<Lanes4>,
                                    &path_coefficients_lanes<Lanes4>,
                                    &blend_loop,
                                    &blend_render_lanes<Lanes4>,
                                    &blend_render_ear_lanes<Lanes4>,
                                    &render_run_lanes<Lanes4>,
                                    &render_run_ear_lanes<Lanes4>,
                                    &render_ear_lanes<Lanes4>,
                                    &hybrid_join_lanes<Lanes4>,
                                    nullptr,
                                    &qmf_run_lanes<Lanes4>,
                                    &join_run_lanes<Lanes4>,
                                    "avx2"};
    return loops;
}

const KyrhrtfLoops& kyrhrtf_loops() {
    // The library's one choice of instruction set: KYR_SIMD=avx2 keeps the
    // whole renderer on 256-bit vectors, KYR_SIMD=scalar on plain code.
    static const KyrhrtfLoops& chosen = []() -> const KyrhrtfLoops& {
        // A static local, so the choice is made once and every later call returns the same table.
        switch (kyr::simd::selected_isa()) {
            case kyr::simd::Isa::avx512:
                // AVX-512 selected but unrunnable here falls back to four lanes.
                if (kyrhrtf_loops_avx512() != nullptr) return *kyrhrtf_loops_avx512();
                return kyrhrtf_loops_avx2();
            case kyr::simd::Isa::avx2: return kyrhrtf_loops_avx2();
            default: return kyrhrtf_loops_portable();
        }
    }();
    return chosen;
}

}  // namespace ekyr::sofa_binaural
