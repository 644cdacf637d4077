// The exported ekyr_kyrhrtf_* functions: thin shims over
// ekyr::sofa_binaural::Renderer that keep every exception inside the library.
#include <new>

#include "binaural/kyrhrtf_handle.h"
#include "binaural/kyrhrtf_renderer.h"
#include "ekyr_binaural.h"

// The C handle holds nothing but the renderer, so every exported call reaches it through the
// handle.
struct ekyr_kyrhrtf {
    ekyr::sofa_binaural::Renderer renderer;
};

namespace ekyr::sofa_binaural {

// A null handle maps to a null renderer.
Renderer* renderer_of(ekyr_kyrhrtf* handle) noexcept {
    return handle == nullptr ? nullptr : &handle->renderer;
}

}  // namespace ekyr::sofa_binaural

namespace {

constexpr const char* kInternalError = "sofa binaural renderer failed unexpectedly";
constexpr const char* kOutOfMemory = "sofa binaural renderer is out of memory";

// Runs one call on a non-null handle, turning an escaping exception into -1
// with a text.
template <typename Call>
int guarded(ekyr_kyrhrtf* handle, Call call) {
    // A null handle gets -1 with no text stored, since there is no renderer to hold one;
    // last_error then gives "null handle".
    if (handle == nullptr) return -1;
    try {
        return call(handle->renderer);
    } catch (const std::bad_alloc&) {
        return handle->renderer.fail(kOutOfMemory);
    } catch (...) {
        return handle->renderer.fail(kInternalError);
    }
}

}  // namespace

KYR_API ekyr_kyrhrtf* ekyr_kyrhrtf_create(void) {
    try {
        // nothrow new returns null when memory runs out, while an exception thrown by the
        // renderer's construction is caught below, so creation never throws.
        return new (std::nothrow) ekyr_kyrhrtf;
    } catch (...) {
        return nullptr;
    }
}

KYR_API void ekyr_kyrhrtf_destroy(ekyr_kyrhrtf* handle) {
    // Deleting a null handle does nothing.
    delete handle;
}

KYR_API const char* ekyr_kyrhrtf_last_error(const ekyr_kyrhrtf* handle) {
    if (handle == nullptr) return "null handle";
    return handle->renderer.last_error();
}

KYR_API int ekyr_kyrhrtf_configure_kernels(ekyr_kyrhrtf* handle, const double* qmf_analysis_coefficients,
                                           const double* hybrid_analysis_low_kernel,
                                           const int16_t* hybrid_synthesis_indices,
                                           const double* hybrid_synthesis_values, uint32_t count,
                                           const double* qmf_synthesis_basis, const double* qmf_synthesis_taps) {
    return guarded(handle, [&](ekyr::sofa_binaural::Renderer& r) {
        // The view copies only the pointers and the count; check_kernels refuses a null table or a
        // count of 0.
        ekyr::sofa_binaural::KernelTablesView t;
        t.qmf_analysis = qmf_analysis_coefficients;
        t.hybrid_low_kernel = hybrid_analysis_low_kernel;
        t.synthesis_indices = hybrid_synthesis_indices;
        t.synthesis_values = hybrid_synthesis_values;
        t.count = count;
        t.synthesis_basis = qmf_synthesis_basis;
        t.synthesis_taps = qmf_synthesis_taps;
        return r.configure_kernels(t);
    });
}

KYR_API int ekyr_kyrhrtf_configure_field(ekyr_kyrhrtf* handle, const double* coefficients,
                                         const double* delay_coefficients, const double* delay_bounds,
                                         const double* band_center_frequencies_hz, double measurement_radius_m) {
    return guarded(handle, [&](ekyr::sofa_binaural::Renderer& r) {
        return r.configure_field(coefficients, delay_coefficients, delay_bounds, band_center_frequencies_hz,
                                 measurement_radius_m);
    });
}

KYR_API int ekyr_kyrhrtf_configure_room(ekyr_kyrhrtf* handle, const double* room_size_m, const double* listener_m,
                                        const double* wall_reflection, const uint32_t* late_delay_samples,
                                        const double* late_feedback, double speed_of_sound, double late_damping,
                                        double late_level, const uint32_t* allpass_delay_samples,
                                        const double* allpass_gain, uint32_t early_enabled, uint32_t late_enabled) {
    return guarded(handle, [&](ekyr::sofa_binaural::Renderer& r) {
        // check_room in kyrhrtf_checks.cpp accepts late damping within 0..1 (1 excluded), feedback
        // and allpass gains within -1..1, and delays from 1 to kMaxRoomLineSamples.
        ekyr::sofa_binaural::RoomArguments a;
        a.room_size_m = room_size_m;
        a.listener_m = listener_m;
        a.wall_reflection = wall_reflection;
        a.late_delay_samples = late_delay_samples;
        a.late_feedback = late_feedback;
        a.speed_of_sound = speed_of_sound;
        a.late_damping = late_damping;
        a.late_level = late_level;
        a.allpass_delay_samples = allpass_delay_samples;
        a.allpass_gain = allpass_gain;
        a.early_enabled = early_enabled;
        a.late_enabled = late_enabled;
        return r.configure_room(a);
    });
}

KYR_API int ekyr_kyrhrtf_reset(ekyr_kyrhrtf* handle) {
    return guarded(handle, [](ekyr::sofa_binaural::Renderer& r) { return r.reset(); });
}

KYR_API int ekyr_kyrhrtf_set_source(ekyr_kyrhrtf* handle, uint32_t slot, const double* position, uint32_t profile,
                                    double gain, uint32_t active, uint32_t lfe, uint32_t ramp) {
    return guarded(handle, [&](ekyr::sofa_binaural::Renderer& r) {
        // check_source refuses a slot at or past kSources and a profile above 2.
        return r.set_source(slot, position, profile, gain, active, lfe, ramp);
    });
}

KYR_API int ekyr_kyrhrtf_process(ekyr_kyrhrtf* handle, const double* input, uint32_t frames, double* output,
                                 double gain) {
    // valid_frames accepts a nonzero frame count of at most kMaxFrames that is a whole number of
    // slots.
    return guarded(handle, [&](ekyr::sofa_binaural::Renderer& r) { return r.process(input, frames, output, gain); });
}

KYR_API int ekyr_kyrhrtf_finish(ekyr_kyrhrtf* handle, uint32_t frames, double* output, uint32_t capacity) {
    // check_finish also refuses an output capacity below the frame count.
    return guarded(handle, [&](ekyr::sofa_binaural::Renderer& r) { return r.finish(frames, output, capacity); });
}
