// The JOC object renderer behind the exported ekyr_renderer_* functions:
// input checks, the per-frame mode state machine, the order of work within
// a frame and the flat-argument variant.  The signal path is in
// renderer_signal, the upmix in joc_upmix, the worker pool in worker_pool.
#pragma once

#include <cstdint>

#include "base/worker_pool.h"
#include "core/renderer_signal.h"
#include "ekyr_renderer.h"

namespace ekyr {

enum class FrameMode : int { decode = 0, hold = 1, mute = 2, pass = 3 };
enum class LockState : int { start = 0, locked = 1, unlocked = 2 };

inline constexpr int kObjects = 15;
inline constexpr int kCoreChannels = 7;
inline constexpr int kPlanes = 16;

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
    const char* last_error() const noexcept { return last_error_; }

    int render_frame_impl(const ekyr_frame_input& in) noexcept;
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

    // Phases of the worker pool.
    enum class Phase : int { analysis = 0, objects_flat = 1, objects_frame = 2 };

    void clear_signal_state() noexcept;
    void set_error(const char* text) noexcept;
    void run_phase(Phase phase, const uint32_t* jobs, uint32_t count, bool lfe_lead = false) noexcept;
    static void run_job(void* context, uint32_t job) noexcept;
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
        Phase phase;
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

    WorkerPool pool_;
};

}  // namespace ekyr
