// The JOC object renderer: the per-frame mode state machine, the order of
// work within a frame and the flat-argument variant.  The library drives it
// through this class; the exported ekyr_renderer_* functions (renderer_api)
// are a thin shim over it.  The input checks and the ranges they hold are in
// renderer_checks, the signal path in renderer_signal, the upmix in
// joc_upmix, the worker pool in worker_pool.
#pragma once

#include <cstdint>
#include <memory>

#include "base/worker_pool.h"
#include "core/joc_params.h"
#include "core/renderer_signal.h"

namespace ekyr {

enum class FrameMode : int { decode = 0, hold = 1, mute = 2, pass = 3 };
enum class LockState : int { start = 0, locked = 1, unlocked = 2 };

inline constexpr int kObjects = 15;
inline constexpr int kCoreChannels = 7;
inline constexpr int kPlanes = 16;

using kyr::joc::FrameStatus;

// One frame for Renderer::render_frame: the fields of the exported
// ekyr_frame_input without its size and version.  The four per-object
// arrays and `matrices` are read only for the objects of `object_mask` of a
// frame with JOC parameters and status `complete`.
struct FrameInput {
    const float* core = nullptr;  // core_channel_count planes of 1536 samples: L, R, C, Ls, Rs[, Lrs, Rrs]
    const float* lfe = nullptr;   // 1536 samples, or null for a silent LFE
    uint32_t core_channel_count = 0;
    uint32_t joc_channel_count = 0;  // core channels the JOC payload declares; 0 when none
    bool surround_flag = false;
    bool surround_flag_valid = false;  // take surround_flag over
    bool has_joc = false;
    // With JOC a parse status (complete or dmx_unsupported .. truncated);
    // without JOC no_joc.  Any other value is refused.
    FrameStatus frame_status = FrameStatus::no_joc;
    uint32_t seq_count = 0;
    uint32_t object_mask = 0;
    const uint8_t* num_bands = nullptr;  // 15 entries
    const uint8_t* n_dpoints = nullptr;  // 15 entries
    const uint8_t* slope_idx = nullptr;  // 15 entries
    const uint8_t* offset_ts = nullptr;  // 15 x 2 entries
    const double* matrices = nullptr;    // [object 15][data point 2][core channel 7][band 23]
    double clipgain = 0.0;
    float output_scale = 1.0f;
    float* out = nullptr;  // 16 x 1536 samples, plane after plane
};

class Renderer;
struct KernelSet;
struct RendererDeleter {
    void operator()(Renderer* renderer) const noexcept;
};
using RendererPtr = std::unique_ptr<Renderer, RendererDeleter>;

// A new renderer without worker threads; null when memory runs out.
RendererPtr make_renderer() noexcept;

class alignas(64) Renderer {
public:
    // One block with 64-byte alignment; null when memory runs out.
    static Renderer* create() noexcept;
    static void destroy(Renderer* renderer) noexcept;

    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    int reset() noexcept;
    int set_threads(unsigned n) noexcept;
    int thread_count() const noexcept { return static_cast<int>(pool_.participants()); }
    // The workers the pool currently wakes for a frame (for benchmarks).
    unsigned pool_workers() const noexcept { return pool_.wanted_workers(); }
    const char* last_error() const noexcept { return last_error_; }

    // Renders one frame into in.out: 0, or -1 with last_error() set when the
    // frame is refused (the renderer and in.out are then unchanged).  With
    // `check_values` (the exported function) it also refuses a clipgain
    // whose gain would leave the float range and upmix coefficients that are
    // not finite or beyond their range; the library's own frames, from
    // parsed JOC payloads, always pass those checks and skip them.
    int render_frame(const FrameInput& in, bool check_values = false) noexcept;
    // Refuses a frame before its checks (the shim's checks of the record
    // pointer and version): sets the last error and returns -1.
    int refuse(const char* text) noexcept;
    int process(const float* core, const float* lfe, unsigned core_channel_count, int surround_flag,
                unsigned object_mask, double clipgain, float phase_new, float output_scale, const uint8_t* num_bands,
                const uint8_t* n_dpoints, const uint8_t* slope_idx, const uint8_t* offset_ts, const double* matrices,
                float* out) noexcept;

    // Read-only views of the frame-mode and upmix state.
    FrameMode last_mode() const noexcept { return last_mode_; }
    LockState lock_state() const noexcept { return lock_; }
    uint32_t last_accepted_counter() const noexcept { return last_seq_; }
    int previous_core_channels() const noexcept { return prev_core_channels_; }
    bool surround_on() const noexcept { return surround_on_; }
    const double* held_matrix(int object) const noexcept { return held_[object]; }
    bool has_previous(int object) const noexcept { return has_previous_[object]; }

private:
    Renderer() noexcept;
    ~Renderer() = default;

    void clear_signal_state() noexcept;
    void set_error(const char* text) noexcept;
    // The analysis of the core channels `channels`, then the objects
    // `objects` (upmix and synthesis; `flat`: the form of process()), with
    // the LFE path on the calling thread: one call of the worker pool.
    void render_jobs(const uint32_t* channels, uint32_t channel_count, const uint32_t* objects, uint32_t object_count,
                     bool flat) noexcept;
    static void analysis_job(void* context, uint32_t channel) noexcept;
    static void object_frame_job(void* context, uint32_t object) noexcept;
    static void object_flat_job(void* context, uint32_t object) noexcept;
    static void run_lfe(void* context) noexcept;
    void analysis_channel(unsigned channel) noexcept;
    void object_job(unsigned object, bool flat) noexcept;
    void synthesis_object(unsigned object, const QmfFrame& signal) noexcept;

    char last_error_[256];
    LockState lock_;
    FrameMode last_mode_;
    uint32_t last_seq_;
    int32_t prev_core_channels_;
    float prev_gain_;
    bool surround_on_;

    // Per-frame values read by the jobs, written by the calling thread
    // before each phase.
    struct FrameValues {
        const float* core;
        unsigned core_channels;
        float gain_previous;
        float gain_current;
        FrameMode mode;
        uint32_t object_mask;
        const uint8_t* num_bands;
        const uint8_t* n_dpoints;
        const uint8_t* slope_idx;
        const uint8_t* offset_ts;
        const double* matrices;
        float output_scale;
        float* out;
        const float* lfe;  // the LFE path's input and gain
        double lfe_gain;
    } frame_;

    // State written by the jobs starts on cache-line boundaries; every
    // per-channel and per-object row is a whole number of lines, so jobs on
    // different threads never write to one line.
    alignas(64) FftTables fft_;
    alignas(64) double analysis_history_[kCoreChannels][576];
    alignas(64) float input_delay_[kCoreChannels][640];
    alignas(64) SurroundState surround_[2];
    alignas(64) LfeState lfe_;
    alignas(64) double held_[kObjects][kCoreChannels * kQmfBands];
    alignas(64) double stored_[kObjects][kCoreChannels * kQmfBands];
    alignas(64) double synthesis_state_[kObjects][kSynthesisState];
    alignas(64) bool has_previous_[kObjects];
    // The previous and current frame's 8 core planes (L, R, C, LFE, Ls, Rs,
    // Lrs, Rrs); kept while the renderer passes the core through.
    alignas(64) double core_planes_[2][8][kFrameSamples];
    int current_planes_;
    // The core channels' QMF signals of the current frame.  An object's QMF
    // signal is formed and synthesised within its job, on the stack of the
    // participant that runs it (about 100 KB of stack per participant).
    CoreQmf core_qmf_;

    // The heavy loops for this processor (same results with any set).
    const KernelSet* kernels_;

    WorkerPool pool_;
};

}  // namespace ekyr
