#include "core/eac3kyr_core.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/joc_upmix.h"
#include "core/renderer_checks.h"
#include "core/renderer_kernel_set.h"

namespace ekyr {

namespace {

constexpr int kMatrixPerObject = 2 * 7 * 23;

// Asks for the lines of [p, p + bytes) in a writable state ahead of the
// stores: a participant's job state and output were usually last read or
// written by another participant, and the ownership requests then overlap
// with the job's arithmetic instead of stalling its stores.
inline void prefetch_for_write(const void* p, size_t bytes) {
    const char* c = static_cast<const char*>(p);
    for (size_t off = 0; off < bytes; off += 64) asm volatile("prefetchw %0" : : "m"(c[off]));
}

UpmixObject upmix_parameters(const uint8_t* num_bands, const uint8_t* n_dpoints, const uint8_t* slope_idx,
                             const uint8_t* offset_ts, const double* matrices, unsigned o) {
    UpmixObject u;
    u.num_bands = num_bands[o];
    u.n_dpoints = n_dpoints[o];
    u.slope_idx = slope_idx[o];
    u.offset_ts[0] = u.slope_idx == 1 ? offset_ts[2 * o] : 0;
    u.offset_ts[1] = u.slope_idx == 1 ? offset_ts[2 * o + 1] : 0;
    u.matrix = matrices + static_cast<size_t>(o) * kMatrixPerObject;
    return u;
}

}  // namespace

Renderer::Renderer() noexcept
    : last_error_{},
      lock_(LockState::start),
      last_mode_(FrameMode::pass),
      last_seq_(0),
      prev_core_channels_(-1),
      prev_gain_(-0.5f),
      surround_on_(true),
      frame_{},
      current_planes_(0),
      kernels_(&renderer_kernels()) {
    fft_.init();
    clear_signal_state();
}

Renderer* Renderer::create() noexcept {
    return new (std::nothrow) Renderer();
}

void Renderer::destroy(Renderer* renderer) noexcept {
    if (renderer == nullptr) return;
    renderer->pool_.shutdown();
    delete renderer;
}

void Renderer::clear_signal_state() noexcept {
    std::memset(analysis_history_, 0, sizeof analysis_history_);
    std::memset(input_delay_, 0, sizeof input_delay_);
    std::memset(static_cast<void*>(surround_), 0, sizeof surround_);
    std::memset(static_cast<void*>(&lfe_), 0, sizeof lfe_);
    std::memset(held_, 0, sizeof held_);
    std::memset(stored_, 0, sizeof stored_);
    std::memset(synthesis_state_, 0, sizeof synthesis_state_);
    std::memset(has_previous_, 0, sizeof has_previous_);
    std::memset(core_planes_, 0, sizeof core_planes_);
    current_planes_ = 0;
    std::memset(static_cast<void*>(&core_qmf_), 0, sizeof core_qmf_);
}

void Renderer::set_error(const char* text) noexcept {
    std::snprintf(last_error_, sizeof last_error_, "%s", text);
}

int Renderer::reset() noexcept {
    lock_ = LockState::start;
    last_mode_ = FrameMode::pass;
    last_seq_ = 0;
    prev_core_channels_ = -1;
    prev_gain_ = -0.5f;
    clear_signal_state();
    last_error_[0] = '\0';
    return 0;
}

int Renderer::set_threads(unsigned n) noexcept {
    // The worker threads start when a frame first wants them; if they
    // cannot, the frames are rendered on the calling thread.
    pool_.configure(n);
    return 0;
}

void Renderer::render_jobs(const uint32_t* channels, uint32_t channel_count, const uint32_t* objects,
                           uint32_t object_count, bool flat) noexcept {
    const WorkerPool::Phase analysis{&Renderer::analysis_job, channels, channel_count};
    const WorkerPool::Phase objects_phase{flat ? &Renderer::object_flat_job : &Renderer::object_frame_job, objects,
                                          object_count};
    pool_.run(this, analysis, objects_phase, &Renderer::run_lfe);
}

void Renderer::run_lfe(void* context) noexcept {
    Renderer* self = static_cast<Renderer*>(context);
    decode_lfe(self->lfe_, self->frame_.lfe, self->frame_.lfe_gain, self->frame_.output_scale, self->frame_.out);
}

void Renderer::analysis_job(void* context, uint32_t channel) noexcept {
    static_cast<Renderer*>(context)->analysis_channel(channel);
}

void Renderer::object_frame_job(void* context, uint32_t object) noexcept {
    static_cast<Renderer*>(context)->object_job(object, false);
}

void Renderer::object_flat_job(void* context, uint32_t object) noexcept {
    static_cast<Renderer*>(context)->object_job(object, true);
}

void Renderer::analysis_channel(unsigned channel) noexcept {
    const QmfView view = core_qmf_.channel(static_cast<int>(channel));
    prefetch_for_write(analysis_history_[channel], sizeof analysis_history_[channel]);
    prefetch_for_write(input_delay_[channel], sizeof input_delay_[channel]);
    alignas(64) double input[kFrameSamples];
    float* delay = (channel == 3 || channel == 4) ? nullptr : input_delay_[channel];
    analysis_input(frame_.core + static_cast<size_t>(channel) * kFrameSamples, frame_.gain_previous,
                   frame_.gain_current, delay, input);
    // The surround phase filter of Ls and Rs touches only that channel's QMF
    // signal and filter state, so it runs right here, on the participant
    // that holds the channel in its cache, instead of after the phase.
    const bool surround = channel == 3 || channel == 4;
    if (!pool_.spreading()) {
        kernels_->analysis(fft_, analysis_history_[channel], input, view, false);
        if (surround) surround_filter(view, surround_[channel - 3], surround_on_);
        return;
    }
    // When the jobs are spread over threads, the other participants read
    // the signal next: it is streamed past this participant's cache (the
    // values are the same), so that its lines need not be taken back from
    // the caches of the participants that read the previous frame one by
    // one.  Ls and Rs are filtered first, in a frame of their own.
    if (!surround) {
        kernels_->analysis(fft_, analysis_history_[channel], input, view, true);
        return;
    }
    QmfFrame own;
    kernels_->analysis(fft_, analysis_history_[channel], input, view_of(own), false);
    surround_filter(view_of(own), surround_[channel - 3], surround_on_);
    kernels_->copy_qmf(own, view);
}

void Renderer::object_job(unsigned o, bool flat) noexcept {
    // The object's QMF signal lives only for the job: kept on the stack of
    // the participant that runs it, so it stays in that core's cache.
    QmfFrame u;
    const unsigned cc = frame_.core_channels;
    prefetch_for_write(synthesis_state_[o], sizeof synthesis_state_[o]);
    prefetch_for_write(held_[o], sizeof held_[o]);
    prefetch_for_write(frame_.out + static_cast<size_t>(1 + o) * kFrameSamples, kFrameSamples * sizeof(float));
    if (flat) {
        const UpmixObject obj = upmix_parameters(frame_.num_bands, frame_.n_dpoints, frame_.slope_idx, frame_.offset_ts,
                                                 frame_.matrices, o);
        kernels_->upmix_object(core_qmf_, cc, obj, stored_[o], stored_[o], u);
        synthesis_object(o, u);
        return;
    }
    switch (frame_.mode) {
        case FrameMode::decode:
            if ((frame_.object_mask >> o) & 1u) {
                const UpmixObject obj = upmix_parameters(frame_.num_bands, frame_.n_dpoints, frame_.slope_idx,
                                                         frame_.offset_ts, frame_.matrices, o);
                kernels_->upmix_object(core_qmf_, cc, obj, has_previous_[o] ? held_[o] : nullptr, held_[o], u);
                has_previous_[o] = true;
            } else {
                std::memset(static_cast<void*>(&u), 0, sizeof u);
                if (has_previous_[o]) std::memset(held_[o], 0, sizeof(double) * cc * kQmfBands);
            }
            break;
        case FrameMode::hold: kernels_->upmix_held(core_qmf_, cc, held_[o], u); break;
        case FrameMode::mute:
        case FrameMode::pass: std::memset(static_cast<void*>(&u), 0, sizeof u); break;
    }
    synthesis_object(o, u);
}

void Renderer::synthesis_object(unsigned o, const QmfFrame& u) noexcept {
    kernels_->synthesis(fft_, synthesis_state_[o], u, frame_.output_scale,
                        frame_.out + static_cast<size_t>(1 + o) * kFrameSamples);
}

int Renderer::refuse(const char* text) noexcept {
    set_error(text);
    return -1;
}

int Renderer::render_frame(const FrameInput& in, bool check_values) noexcept {
    last_error_[0] = '\0';
    if (const char* refused = check_frame(in, check_values)) return refuse(refused);

    const unsigned cc = in.core_channel_count;
    const bool fresh = in.has_joc && in.frame_status == FrameStatus::complete;
    const bool has_p = prev_core_channels_ >= 0;
    const unsigned p_count = has_p ? static_cast<unsigned>(prev_core_channels_) : 0;

    // 1. Core shrink: channels 5 and 6 start from silence when they return.
    if (has_p && cc != p_count && cc == 5) {
        for (int ch = 5; ch < 7; ++ch) {
            std::memset(analysis_history_[ch], 0, sizeof analysis_history_[ch]);
            std::memset(input_delay_[ch], 0, sizeof input_delay_[ch]);
        }
        for (int o = 0; o < kObjects; ++o) std::memset(held_[o] + 5 * kQmfBands, 0, sizeof(double) * 2 * kQmfBands);
    }

    // 2. Frame mode and next lock state.
    const bool mismatch = fresh && in.joc_channel_count != 0 && has_p && in.joc_channel_count != p_count;
    const uint32_t expected = last_seq_ == 1023 ? 1 : last_seq_ + 1;
    FrameMode mode;
    if (mismatch) {
        std::memset(lfe_.line, 0, sizeof lfe_.line);
        mode = FrameMode::mute;
        lock_ = LockState::unlocked;
    } else if (fresh && lock_ == LockState::start) {
        mode = FrameMode::decode;
        lock_ = LockState::locked;
    } else if (fresh && lock_ == LockState::locked) {
        if (in.seq_count == expected) {
            mode = FrameMode::decode;
        } else {
            mode = FrameMode::mute;
            lock_ = LockState::unlocked;
        }
    } else if (fresh) {  // UNLOCKED
        if (in.seq_count == 0) {
            mode = FrameMode::mute;
        } else {
            mode = FrameMode::decode;
            lock_ = LockState::locked;
        }
    } else if (lock_ == LockState::start) {
        mode = FrameMode::pass;
    } else {
        mode = FrameMode::hold;
        lock_ = LockState::unlocked;
    }
    if (mode == FrameMode::decode) last_seq_ = in.seq_count;

    // 3. Surround switch.
    if (in.surround_flag_valid) surround_on_ = in.surround_flag;

    // 4. Gains: the filterbank runs at 1/16 of the level.
    float g;
    double l;
    if (fresh && in.joc_channel_count != 0) {
        g = static_cast<float>(in.clipgain * 0.0625);
        l = in.clipgain;
    } else if (prev_gain_ < 0.0f) {
        g = 0.0625f;
        l = 1.0;
    } else {
        g = prev_gain_;
        l = 16.0 * static_cast<double>(prev_gain_);
    }

    // 5. Output cleared: every plane is written in full below (planes 1 to
    // 15 by the object phase, plane 0 by the LFE path), so nothing is left
    // of the caller's contents and no separate clearing pass is needed.

    // 6. The frame's core planes, needed only while the core is passed
    // through (every frame since creation or reset has then been PASS).
    if (mode == FrameMode::pass) {
        double(*planes)[kFrameSamples] = core_planes_[current_planes_];
        static constexpr int kCoreOfPlane[8] = {0, 1, 2, -1, 3, 4, 5, 6};
        for (int k = 0; k < 8; ++k) {
            const int ch = kCoreOfPlane[k];
            const float* src = nullptr;
            if (ch < 0) {
                src = in.lfe;
            } else if (static_cast<unsigned>(ch) < cc) {
                src = in.core + static_cast<size_t>(ch) * kFrameSamples;
            }
            for (int n = 0; n < kFrameSamples; ++n) planes[k][n] = src != nullptr ? src[n] : 0.0;
        }
    }

    // 7. Analysis phase.
    frame_.core = in.core;
    frame_.core_channels = cc;
    frame_.gain_previous = prev_gain_ < 0.0f ? g : prev_gain_;
    frame_.gain_current = g;
    frame_.mode = mode;
    frame_.object_mask = mode == FrameMode::decode ? in.object_mask : 0;
    frame_.num_bands = in.num_bands;
    frame_.n_dpoints = in.n_dpoints;
    frame_.slope_idx = in.slope_idx;
    frame_.offset_ts = in.offset_ts;
    frame_.matrices = in.matrices;
    frame_.output_scale = in.output_scale;
    frame_.out = in.out;
    frame_.lfe = in.lfe;
    frame_.lfe_gain = l;
    // 7. Analysis, 9. the surround phase filter on Ls and Rs (within their
    // analysis jobs, analysis_channel), 10. the object phase and 11. the LFE
    // path (plane 0 with gain l), which depends on neither and runs on the
    // calling thread meanwhile.  The analysis jobs of Ls and Rs, the longest
    // ones, come first.
    static constexpr uint32_t kChannelJobs[kCoreChannels] = {3, 4, 0, 1, 2, 5, 6};
    static constexpr uint32_t kJobs[kObjects] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    render_jobs(kChannelJobs, cc, kJobs, kObjects, false);

    // 8. The current gain becomes the previous one.
    prev_gain_ = g;

    // 12. Post-processing of the mode.
    if (mode == FrameMode::mute) {
        std::memset(in.out, 0, sizeof(float) * kPlanes * kFrameSamples);
        std::memset(held_, 0, sizeof held_);
        for (bool& f : has_previous_) f = true;
    } else if (mode == FrameMode::pass) {
        const double(*cur)[kFrameSamples] = core_planes_[current_planes_];
        const double(*prev)[kFrameSamples] = core_planes_[1 - current_planes_];
        const double scale = in.output_scale;
        constexpr int kTail = kFrameSamples - kRenderDelay;  // 319
        for (int k = 0; k < 8; ++k) {
            float* o = in.out + static_cast<size_t>(k) * kFrameSamples;
            for (int n = 0; n < kRenderDelay; ++n) o[n] = static_cast<float>(prev[k][n + kTail] * scale);
            for (int n = kRenderDelay; n < kFrameSamples; ++n) {
                o[n] = static_cast<float>(cur[k][n - kRenderDelay] * scale);
            }
        }
        // 13. This frame's planes become the previous frame's.
        current_planes_ = 1 - current_planes_;
    }
    prev_core_channels_ = static_cast<int32_t>(cc);
    last_mode_ = mode;
    return 0;
}

int Renderer::process(const float* core, const float* lfe, unsigned core_channel_count, int surround_flag,
                      unsigned object_mask, double clipgain, float phase_new, float output_scale,
                      const uint8_t* num_bands, const uint8_t* n_dpoints, const uint8_t* slope_idx,
                      const uint8_t* offset_ts, const double* matrices, float* out) noexcept {
    last_error_[0] = '\0';
    const ProcessArguments arguments{core,      core_channel_count, object_mask, clipgain,  phase_new, output_scale,
                                     num_bands, n_dpoints,          slope_idx,   offset_ts, matrices,  out};
    if (const char* refused = check_process_before_surround(arguments)) return refuse(refused);
    surround_on_ = surround_flag != 0;
    if (const char* refused = check_process_after_surround(arguments)) return refuse(refused);
    uint32_t jobs[kObjects];
    uint32_t job_count = 0;
    for (unsigned i = 0; i < kObjects; ++i) {
        if (((object_mask >> i) & 1u) != 0) jobs[job_count++] = i;
    }

    std::memset(out, 0, sizeof(float) * kPlanes * kFrameSamples);
    const float g = static_cast<float>(static_cast<double>(phase_new) * clipgain);
    frame_.core = core;
    frame_.core_channels = core_channel_count;
    frame_.gain_previous = prev_gain_ < 0.0f ? g : prev_gain_;
    frame_.gain_current = g;
    frame_.mode = FrameMode::decode;
    frame_.object_mask = object_mask;
    frame_.num_bands = num_bands;
    frame_.n_dpoints = n_dpoints;
    frame_.slope_idx = slope_idx;
    frame_.offset_ts = offset_ts;
    frame_.matrices = matrices;
    frame_.output_scale = output_scale;
    frame_.out = out;
    frame_.lfe = lfe;
    frame_.lfe_gain = clipgain;
    // The analysis (with the surround phase filter of Ls and Rs), the LFE
    // path and the objects of the mask, in increasing order.
    static constexpr uint32_t kChannels[kCoreChannels] = {0, 1, 2, 3, 4, 5, 6};
    render_jobs(kChannels, core_channel_count, jobs, job_count, true);
    prev_gain_ = g;
    return 0;
}

RendererPtr make_renderer() noexcept {
    return RendererPtr(Renderer::create());
}

void RendererDeleter::operator()(Renderer* renderer) const noexcept {
    Renderer::destroy(renderer);
}

}  // namespace ekyr
