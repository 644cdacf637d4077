// The exported second binaural renderer: thin shims over
// ekyr::binaural::Renderer, whose methods catch everything themselves.
#include <new>

#include "binaural/binaural_renderer.h"
#include "ekyr_binaural_renderer.h"

// The exported handle type derives from Renderer and adds nothing, so every shim below calls the
// Renderer method on the handle directly.
struct ekyr_binaural_renderer final : ekyr::binaural::Renderer {};

extern "C" {

KYR_API ekyr_binaural_renderer* ekyr_binaural_renderer_create(void) {
    // Nothrow new yields nullptr when allocation fails, so callers must test the result; the new
    // handle has its FFT tables built but needs both configure calls before process succeeds.
    return new (std::nothrow) ekyr_binaural_renderer;
}

KYR_API void ekyr_binaural_renderer_destroy(ekyr_binaural_renderer* renderer) {
    // Deleting a null handle does nothing.
    delete renderer;
}

KYR_API int32_t ekyr_binaural_renderer_reset(ekyr_binaural_renderer* renderer) {
    if (renderer == nullptr) return -1;
    // Only the signal history and error text are cleared; kernels, room and the configured flags
    // stay.
    renderer->reset();
    return 0;
}

KYR_API const char* ekyr_binaural_renderer_last_error(const ekyr_binaural_renderer* renderer) {
    // A null handle has no error buffer, so a fixed text is returned; any other text lives in the
    // handle and changes on the next failing call or reset.
    if (renderer == nullptr) return "null binaural renderer handle";
    return renderer->last_error();
}

KYR_API int32_t ekyr_binaural_renderer_configure_kernels(
    ekyr_binaural_renderer* renderer, const double* qmf_analysis_coefficients, const double* hybrid_analysis_low_kernel,
    const int16_t* hybrid_synthesis_indices, const double* hybrid_synthesis_values, uint32_t count,
    const double* qmf_synthesis_basis, const double* qmf_synthesis_taps) {
    // A null handle gets -1 with no error text, since there is no buffer to hold one.
    if (renderer == nullptr) return -1;
    // Every check runs before any state changes, so a refused call keeps the previous kernels.
    return renderer->configure_kernels(qmf_analysis_coefficients, hybrid_analysis_low_kernel, hybrid_synthesis_indices,
                                       hybrid_synthesis_values, count, qmf_synthesis_basis, qmf_synthesis_taps);
}

KYR_API int32_t ekyr_binaural_renderer_configure_room(
    ekyr_binaural_renderer* renderer, uint32_t bands, uint32_t diffuser_count, const uint32_t* diffuser_delays,
    const double* diffuser_gains, const uint32_t* line_delays, const double* feedback_matrix, uint32_t output_delay,
    const double* line_gains, const double* output_weights, const double* ear_mix, uint32_t tap_count,
    const uint32_t* tap_delays, const double* tap_gains, const double* tap_matrices) {
    if (renderer == nullptr) return -1;
    return renderer->configure_room(bands, diffuser_count, diffuser_delays, diffuser_gains, line_delays,
                                    feedback_matrix, output_delay, line_gains, output_weights, ear_mix, tap_count,
                                    tap_delays, tap_gains, tap_matrices);
}

KYR_API int32_t ekyr_binaural_renderer_process(ekyr_binaural_renderer* renderer, const double* input,
                                               const double* filters, const double* sends, double gain,
                                               double* output) {
    if (renderer == nullptr) return -1;
    // Refused with -1 unless kernels and room are both configured; each call renders 8 slots of 64
    // frames.
    return renderer->process(input, filters, sends, gain, output);
}

}  // extern "C"
