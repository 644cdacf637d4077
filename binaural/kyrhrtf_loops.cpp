#include "binaural/kyrhrtf_loops.h"

#include "binaural/kyrhrtf_lanes.h"
#include "binaural/kyrhrtf_paths.h"
#include "dsp/dispatch.h"

namespace ekyr::sofa_binaural {

static_assert(kLaneTerms == kTerms && kLaneBands == kHybridBands && kLaneRow == 2 * kEars * kHybridBands,
              "the loops' sizes are the field's");
static_assert(kMaxPathsPerSource <= 7, "path_coefficients holds at most 7 paths");

namespace {

void accumulate4(const double* rows, const double* y, size_t count, double* spectra) {
    accumulate_spectra_lanes<Lanes4>(rows, y, count, spectra);
}

void path_coefficients4(const double* spectra, const double* step, const double* fraction, const double* gain,
                        size_t count, double* const* out) {
    path_coefficients_lanes<Lanes4>(spectra, step, fraction, gain, count, out);
}

void blend_render4(double* const* acc, const double* from, const double* to, const double* keep, const double* tau,
                   const double* const* left, const double* const* right, size_t slots) {
    blend_render_lanes<Lanes4>(acc, from, to, keep, tau, left, right, slots);
}

void blend_render_ear4(double* const* acc, const double* from, const double* to, const double* keep, const double* tau,
                       const double* const* in, size_t slots) {
    blend_render_ear_lanes<Lanes4>(acc, from, to, keep, tau, in, slots);
}

void render_run4(double* const* acc, const double* coefficients, const double* const* left, const double* const* right,
                 size_t slots) {
    render_run_lanes<Lanes4>(acc, coefficients, left, right, slots);
}

void render_run_ear4(double* const* acc, const double* coefficients, const double* const* in, size_t slots) {
    render_run_ear_lanes<Lanes4>(acc, coefficients, in, slots);
}

void render_ear4(double* acc, const double* coefficients, const double* in, double gain) {
    render_ear_lanes<Lanes4>(acc, coefficients, in, gain);
}

void qmf_run4(const AnalysisTables& tables, const double* samples, size_t stride, double* q) {
    qmf_run_lanes<Lanes4>(tables, samples, stride, q);
}

void join_run4(const double* low, size_t stride, const double* kernel, double* out) {
    join_run_lanes<Lanes4>(low, stride, kernel, out);
}

void hybrid_join4(const double* in, const double* kernel, double* out, size_t rows) {
    hybrid_join_lanes<Lanes4>(in, kernel, out, rows);
}

}  // namespace

void basis_pairs_layout(const double* basis_transposed, double* basis_pairs) {
    constexpr size_t kInputs = 128;
    for (size_t j = 0; j < 64; ++j) {
        for (size_t k = 0; k < kInputs; ++k) {
            for (size_t l = 0; l < 4; ++l) {
                basis_pairs[((j / 2 * kInputs + k) * 2 + j % 2) * 4 + l] = basis_transposed[(j * kInputs + k) * 4 + l];
            }
        }
    }
}

const KyrhrtfLoops& kyrhrtf_loops_avx2() {
    static const KyrhrtfLoops loops{&accumulate4, &path_coefficients4, &blend_loop,  &blend_render4, &blend_render_ear4,
                                    &render_run4, &render_run_ear4,    &render_ear4, &hybrid_join4,  nullptr,
                                    &qmf_run4,    &join_run4,          "avx2"};
    return loops;
}

const KyrhrtfLoops& kyrhrtf_loops() {
    // The library's one choice of instruction set: KYR_SIMD=avx2 keeps the
    // whole renderer on 256-bit vectors, KYR_SIMD=scalar on plain code.
    static const KyrhrtfLoops& chosen = []() -> const KyrhrtfLoops& {
        switch (kyr::simd::selected_isa()) {
            case kyr::simd::Isa::avx512:
                if (kyrhrtf_loops_avx512() != nullptr) return *kyrhrtf_loops_avx512();
                return kyrhrtf_loops_avx2();
            case kyr::simd::Isa::avx2: return kyrhrtf_loops_avx2();
            default: return kyrhrtf_loops_portable();
        }
    }();
    return chosen;
}

}  // namespace ekyr::sofa_binaural
