// The exported object renderer (ekyr_renderer_*): a thin shim over
// ekyr::Renderer that checks the handle and the frame record's size and
// version, and turns the record into the renderer's own frame input.
#include <cstdint>

#include "core/eac3kyr_core.h"
#include "ekyr_renderer.h"

namespace {

// render_frame compares these with the record's struct_size and version fields, and refuses any
// other pair before building a frame input from it.
constexpr uint32_t kInputSize = 120;
constexpr uint32_t kInputVersion = 1;

// The handle is the pointer that ekyr_renderer_create returned, cast back unchanged.
ekyr::Renderer* handle(void* renderer) {
    return static_cast<ekyr::Renderer*>(renderer);
}

// A status above 255 is none of the named ones; 1 is refused whether the
// frame has JOC or not, as such a value is.
ekyr::FrameStatus status_of(uint32_t value) {
    return value <= 255 ? static_cast<ekyr::FrameStatus>(value) : ekyr::FrameStatus::not_produced;
}

// Integer flags become bool through != 0, so any nonzero value, such as 2, counts as true. Only
// pointers are copied, not the buffers, so every array the record names must stay valid through
// the render call.
ekyr::FrameInput frame_input(const ekyr_frame_input& in) {
    ekyr::FrameInput f;
    f.core = in.core;
    f.lfe = in.lfe;
    f.core_channel_count = in.core_channel_count;
    f.joc_channel_count = in.joc_channel_count;
    f.surround_flag = in.surround_flag != 0;
    f.surround_flag_valid = in.surround_flag_valid != 0;
    f.has_joc = in.has_joc != 0;
    f.frame_status = status_of(in.frame_status);
    f.seq_count = in.seq_count;
    f.object_mask = in.object_mask;
    f.num_bands = in.num_bands;
    f.n_dpoints = in.n_dpoints;
    f.slope_idx = in.slope_idx;
    f.offset_ts = in.offset_ts;
    f.matrices = in.matrices;
    f.clipgain = in.clipgain;
    f.output_scale = in.output_scale;
    f.out = in.out;
    return f;
}

#if defined(__clang__)
#define EKYR_COMPILER_NAME "Clang"
#elif defined(__GNUC__)
#define EKYR_COMPILER_NAME "GCC"
#else
#define EKYR_COMPILER_NAME "unknown"
#endif

}  // namespace

extern "C" {

KYR_API int ekyr_abi_version(void) {
    return 4;
}

KYR_API const char* ekyr_build_info(void) {
    // Literal concatenation builds the whole text at compile time, so the returned pointer needs
    // no allocation and stays valid for as long as the library stays loaded.
    return "eac3kyr-core abi=4 compiler=" EKYR_COMPILER_NAME " fft=fixed64 speaker=double binaural=double";
}

KYR_API void* ekyr_renderer_create(void) {
    return ekyr::Renderer::create();
}

KYR_API int ekyr_renderer_reset(void* renderer) {
    // Null handles differ by call: reset, set_threads, render_frame and process return -1,
    // thread_count returns 0, and last_error returns a fixed text. destroy passes the null
    // straight to Renderer::destroy.
    if (renderer == nullptr) return -1;
    return handle(renderer)->reset();
}

KYR_API int ekyr_renderer_thread_count(void* renderer) {
    if (renderer == nullptr) return 0;
    return handle(renderer)->thread_count();
}

KYR_API const char* ekyr_renderer_last_error(void* renderer) {
    if (renderer == nullptr) return "null renderer handle";
    return handle(renderer)->last_error();
}

KYR_API void ekyr_renderer_destroy(void* renderer) {
    ekyr::Renderer::destroy(handle(renderer));
}

KYR_API int ekyr_renderer_set_threads(void* renderer, unsigned thread_count) {
    if (renderer == nullptr) return -1;
    return handle(renderer)->set_threads(thread_count);
}

KYR_API int ekyr_renderer_render_frame(void* renderer, const ekyr_frame_input* input) {
    if (renderer == nullptr) return -1;
    // Going through refuse records the text, so ekyr_renderer_last_error can report it, and its
    // return value becomes this call's result.
    if (input == nullptr) return handle(renderer)->refuse("null ekyr_frame_input passed to ekyr_renderer_render_frame");
    if (input->struct_size != kInputSize || input->version != kInputVersion) {
        return handle(renderer)->refuse("unsupported ekyr_frame_input struct version");
    }
    return handle(renderer)->render_frame(frame_input(*input), true);
}

KYR_API int ekyr_renderer_process(void* renderer, const float* core, const float* lfe, unsigned core_channel_count,
                                  int surround_flag, unsigned object_mask, double clipgain, float phase_new,
                                  float output_scale, const uint8_t* num_bands, const uint8_t* n_dpoints,
                                  const uint8_t* slope_idx, const uint8_t* offset_ts, const double* matrices,
                                  float* out) {
    if (renderer == nullptr) return -1;
    // process forwards its flat arguments directly; only the handle is checked, with no size or
    // version test like the one render_frame applies.
    return handle(renderer)->process(core, lfe, core_channel_count, surround_flag, object_mask, clipgain, phase_new,
                                     output_scale, num_bands, n_dpoints, slope_idx, offset_ts, matrices, out);
}

}  // extern "C"
