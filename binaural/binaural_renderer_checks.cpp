#include "binaural/binaural_renderer_checks.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "binaural/binaural_renderer.h"
#include "binaural/feedback_gain.h"
#include "binaural/finite_values.h"

namespace ekyr::binaural {

namespace {

// Whether the network cannot amplify: in every band, the line gains times
// the feedback matrix, diag(g) M, have a largest singular value of at most
// 1, so that no signal circulating in the lines grows, whatever the line
// delays.
bool network_contracts(const double* feedback, const double* line_gains) {
    for (uint32_t j = 0; j < kRoomBands; ++j) {
        double power[kRoomLines];
        for (uint32_t k = 0; k < kRoomLines; ++k) {
            const double re = line_gains[2 * (j * kRoomLines + k)];
            const double im = line_gains[2 * (j * kRoomLines + k) + 1];
            power[k] = re * re + im * im;
        }
        if (!feedback_loop_contracts(power, feedback)) return false;
    }
    return true;
}

}  // namespace

const char* check_kernels(const double* qmf_analysis_coefficients, const double* hybrid_analysis_low_kernel,
                          const int16_t* hybrid_synthesis_indices, const double* hybrid_synthesis_values,
                          uint32_t count, const double* qmf_synthesis_basis, const double* qmf_synthesis_taps) {
    if (qmf_analysis_coefficients == nullptr || hybrid_analysis_low_kernel == nullptr ||
        hybrid_synthesis_indices == nullptr || hybrid_synthesis_values == nullptr || count == 0 ||
        qmf_synthesis_basis == nullptr || qmf_synthesis_taps == nullptr) {
        return kBadKernels;
    }
    // Entries address a hybrid band and a QMF band directly; one outside the
    // bands would read or write past the slot buffers.
    const size_t index_count = static_cast<size_t>(count) * 4;
    for (size_t i = 0; i < index_count; i += 4) {
        const int16_t hybrid_band = hybrid_synthesis_indices[i];
        const int16_t qmf_band = hybrid_synthesis_indices[i + 2];
        if (hybrid_band < 0 || hybrid_band >= static_cast<int16_t>(kHybridBands) || qmf_band < 0 ||
            qmf_band >= static_cast<int16_t>(kQmfBands)) {
            return kBadKernels;
        }
    }
    // A value that is not finite would reach every later sample, and one
    // beyond the magnitude could overflow it.
    if (!all_within_magnitude(qmf_analysis_coefficients, kAnalysisBlocks * kSlotSamples, kMaxMagnitude) ||
        !all_within_magnitude(hybrid_analysis_low_kernel, 2 * kLowBands * kLowTaps * kLowHybridBands * 2,
                              kMaxMagnitude) ||
        !all_within_magnitude(hybrid_synthesis_values, count, kMaxMagnitude) ||
        !all_within_magnitude(qmf_synthesis_basis, 2 * kQmfBands * 4 * kSlotSamples, kMaxMagnitude) ||
        !all_within_magnitude(qmf_synthesis_taps, kSynthesisSlots * 4 * kSlotSamples, kMaxMagnitude)) {
        return kBadKernels;
    }
    return nullptr;
}

const char* check_room(uint32_t bands, uint32_t diffuser_count, const uint32_t* diffuser_delays,
                       const double* diffuser_gains, const uint32_t* line_delays, const double* feedback_matrix,
                       uint32_t output_delay, const double* line_gains, const double* output_weights,
                       const double* ear_mix, uint32_t tap_count, const uint32_t* tap_delays, const double* tap_gains,
                       const double* tap_matrices) {
    if (bands != kRoomBands || line_delays == nullptr || feedback_matrix == nullptr || line_gains == nullptr ||
        output_weights == nullptr || ear_mix == nullptr ||
        (diffuser_count != 0 && (diffuser_delays == nullptr || diffuser_gains == nullptr)) ||
        (tap_count != 0 && (tap_delays == nullptr || tap_gains == nullptr || tap_matrices == nullptr))) {
        return "invalid binaural room configuration";
    }
    uint64_t diffuser_total = 0;
    for (uint32_t i = 0; i < diffuser_count; ++i) {
        if (diffuser_delays[i] == 0) return "binaural allpass delay must be positive";
        diffuser_total += diffuser_delays[i];
    }
    const uint32_t rows = *std::max_element(line_delays, line_delays + kRoomLines);
    if (rows == 0) return "binaural room delay must be positive";
    if (rows > kMaxDelaySlots || diffuser_total > kMaxDelaySlots) return "binaural room delay exceeds 8192 slots";
    // Every value reaches the room's lines or its output; a value that is
    // not finite would stay in the ring for good, and one beyond the
    // magnitude could overflow what comes out.
    const size_t tap_gain_values = static_cast<size_t>(tap_count) * 2 * kRoomBands;
    const size_t tap_matrix_values = static_cast<size_t>(tap_count) * kRoomLines * kRoomLines;
    if ((diffuser_count != 0 && !all_finite(diffuser_gains, diffuser_count)) ||
        !all_finite(feedback_matrix, kRoomLines * kRoomLines) || !all_finite(line_gains, 2 * kRoomBands * kRoomLines) ||
        !all_finite(output_weights, kRoomBands * kRoomLines) || !all_finite(ear_mix, 2 * 2 * kRoomBands * kRoomLines) ||
        (tap_count != 0 && (!all_finite(tap_gains, tap_gain_values) || !all_finite(tap_matrices, tap_matrix_values)))) {
        return "binaural room values must be finite";
    }
    if (!all_within_magnitude(feedback_matrix, kRoomLines * kRoomLines, kMaxMagnitude) ||
        !all_within_magnitude(line_gains, 2 * kRoomBands * kRoomLines, kMaxMagnitude) ||
        !all_within_magnitude(output_weights, kRoomBands * kRoomLines, kMaxMagnitude) ||
        !all_within_magnitude(ear_mix, 2 * 2 * kRoomBands * kRoomLines, kMaxMagnitude) ||
        (tap_count != 0 && (!all_within_magnitude(tap_gains, tap_gain_values, kMaxMagnitude) ||
                            !all_within_magnitude(tap_matrices, tap_matrix_values, kMaxMagnitude)))) {
        return "binaural room values must lie within -1e6..1e6";
    }
    for (uint32_t i = 0; i < diffuser_count; ++i) {
        if (std::fabs(diffuser_gains[i]) > 1.0) return "binaural allpass gain must lie within -1..1";
    }
    // The ring holds the last `rows` slots: a delay beyond them would be
    // read modulo the ring, not as asked.
    if (output_delay > rows) return "binaural room output delay exceeds the longest line delay";
    for (uint32_t t = 0; t < tap_count; ++t) {
        if (tap_delays[t] >= rows) return "binaural room tap delay must be below the longest line delay";
    }
    if (!network_contracts(feedback_matrix, line_gains)) {
        return "binaural room feedback is unstable: the line gains times the feedback matrix exceed 1";
    }
    return nullptr;
}

const char* check_process(const double* input, const double* filters, const double* sends, double gain,
                          const double* output) {
    // Filters and sends reach the filterbank and room states, which would
    // keep a value that is not finite.
    if (input == nullptr || filters == nullptr || sends == nullptr || output == nullptr ||
        !(std::fabs(gain) <= kMaxMagnitude) ||
        !all_within_magnitude(filters, static_cast<size_t>(kSources) * kEars * kHybridBands * 2, kMaxMagnitude) ||
        !all_within_magnitude(sends, kSources, kMaxMagnitude)) {
        return kBadProcess;
    }
    return nullptr;
}

}  // namespace ekyr::binaural
