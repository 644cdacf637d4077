#include "binaural/kyrhrtf_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "binaural/kyrhrtf_loops.h"
#include "dsp/dispatch.h"

namespace ekyr::sofa_binaural {

namespace {

constexpr uint32_t kPathCapacity = 7;  // direct path and six image sources

bool same_paths(const std::vector<Path>& a, const std::vector<Path>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Path)) == 0);
}

// A crossfade moves on `steps` slots and ends at its length, where the
// incoming path set becomes the current one.
void advance_crossfade(int& current, int& incoming, int32_t& position, int32_t& length, int64_t steps) {
    if (incoming < 0) return;
    const int64_t moved = static_cast<int64_t>(position) + steps;
    if (moved >= length) {
        current = incoming;
        incoming = -1;
        position = length = 0;
    } else {
        position = static_cast<int32_t>(moved);
    }
}

}  // namespace

void SourceState::reset() {
    position[0] = 0.0;
    position[1] = 1.0;
    position[2] = 0.0;
    profile = 1;
    gain = 1.0;
    active = 1;
    lfe = 0;
    for (std::vector<Path>& set : sets) set.clear();
    current = 0;
    incoming = -1;
    built = -1;
    crossfade_position = 0;
    crossfade_length = 0;
    send_current = send_from = send_to = 0.0;
    send_position = send_length = 0;
    key = PathCacheKey{};
}

Renderer::Renderer() : spectra_(kSources * kMaxPathsPerSource * kEars * kHybridBands) {
    size_for_blocks(kFrameBlocks);
    room_.early_enabled = true;
    room_.late_enabled = true;
    ears_apart_ = kyr::simd::kernels().render_hybrid_path != kyr::simd::kernels_scalar().render_hybrid_path;
    reset_state();
}

int Renderer::fail(const char* text) {
    std::strncpy(error_, text, sizeof(error_) - 1);
    error_[sizeof(error_) - 1] = '\0';
    return -1;
}

int Renderer::configure_kernels(const KernelTablesView& t) {
    if (const char* refused = check_kernels(t)) return fail(refused);
    try {
        filterbank_.configure(t);
    } catch (const std::bad_alloc&) {
        return fail(kOutOfMemory);
    }
    kernels_ready_ = true;
    clear_signal_state();
    return 0;
}

int Renderer::configure_field(const double* coefficients, const double* delay_coefficients, const double* delay_bounds,
                              const double* band_hz, double radius_m) {
    if (const char* refused = check_field(coefficients, delay_coefficients, delay_bounds, band_hz, radius_m)) {
        return fail(refused);
    }
    const double high = std::max(delay_bounds[1], delay_bounds[3]);
    // A largest bound of 0 leaves the ring its 256 rows.
    const int32_t max_slots = std::max(0, static_cast<int32_t>(std::ceil(high / kSlotSamples)));
    const uint32_t rows = static_cast<uint32_t>(max_slots) + kRingBaseRows;
    if (rows != ring_rows_) {
        try {
            std::vector<Complex> rings(static_cast<size_t>(kSources) * (rows + call_slots()) * kHybridBands);
            rings_.swap(rings);
        } catch (const std::bad_alloc&) {
            return fail(kOutOfMemory);
        }
        ring_rows_ = rows;
        ring_physical_rows_ = rows + call_slots();
    }
    for (size_t i = 0; i < field_.coefficients.size(); ++i) {
        field_.coefficients[i] = {coefficients[2 * i], coefficients[2 * i + 1]};
    }
    for (uint32_t i = 0; i < kTerms; ++i) {
        for (uint32_t e = 0; e < kEars; ++e) field_.delay_coefficients[i][e] = delay_coefficients[i * kEars + e];
    }
    for (uint32_t e = 0; e < kEars; ++e) {
        field_.delay_bounds[e][0] = delay_bounds[2 * e];
        field_.delay_bounds[e][1] = delay_bounds[2 * e + 1];
    }
    std::copy(band_hz, band_hz + kHybridBands, field_.band_hz);
    field_.radius_m = radius_m;
    field_.max_delay_slots = max_slots;
    field_ready_ = true;
    clear_signal_state();
    return 0;
}

int Renderer::configure_room(const RoomArguments& r) {
    if (const char* refused = check_room(r)) return fail(refused);
    LateReverbConfig config;
    for (int s = 0; s < 2; ++s) {
        config.allpass_lengths[s] = r.allpass_delay_samples[s];
        config.allpass_gains[s] = r.allpass_gain[s];
    }
    for (int j = 0; j < 4; ++j) {
        config.line_lengths[j] = r.late_delay_samples[j];
        config.feedback[j] = r.late_feedback[j];
    }
    config.damping = r.late_damping;
    config.level = r.late_level;
    try {
        reverb_.configure(config);
    } catch (const std::bad_alloc&) {
        return fail(kOutOfMemory);
    }
    RoomData& room = room_;
    std::copy(r.room_size_m, r.room_size_m + 3, room.size_m);
    std::copy(r.listener_m, r.listener_m + 3, room.listener_m);
    std::copy(r.wall_reflection, r.wall_reflection + 6, room.wall_reflection);
    std::copy(r.late_delay_samples, r.late_delay_samples + 4, room.late_delay_samples);
    std::copy(r.late_feedback, r.late_feedback + 4, room.late_feedback);
    room.speed_of_sound = r.speed_of_sound;
    room.late_damping = r.late_damping;
    room.late_level = r.late_level;
    std::copy(r.allpass_delay_samples, r.allpass_delay_samples + 2, room.allpass_delay_samples);
    std::copy(r.allpass_gain, r.allpass_gain + 2, room.allpass_gain);
    room.early_enabled = r.early_enabled != 0;
    room.late_enabled = r.late_enabled != 0;
    room_ready_ = true;
    clear_signal_state();
    return 0;
}

int Renderer::reset() {
    clear_signal_state();
    return 0;
}

void Renderer::size_for_blocks(uint32_t blocks) {
    // Everything is allocated before anything changes.
    const size_t slots = static_cast<size_t>(blocks) * kMaxSlots;
    const size_t frames = slots * kSlotSamples;
    std::vector<Complex> rings(static_cast<size_t>(kSources) * (ring_rows_ + slots) * kHybridBands);
    std::vector<Complex> accumulators(kEars * slots * kEarRow + 4);
    std::vector<double> send(frames, 0.0);
    std::vector<double> tau(frames, 0.0);
    std::vector<double> diffused(frames, 0.0);
    std::vector<double> late(2 * frames, 0.0);
    std::vector<double> ears(2 * frames, 0.0);
    std::vector<double> mixed(2 * frames, 0.0);
    // A call of `blocks` blocks pins at most blocks - 1 sets besides the two
    // in play, and needs one more for a rebuild.
    for (SourceState& s : sources_) {
        for (uint32_t i = 0; i < 2 + blocks; ++i) s.sets[i].reserve(kPathCapacity);
    }
    filterbank_.set_capacity(static_cast<uint32_t>(slots));
    rings_.swap(rings);
    binaural_.swap(accumulators);
    send_.swap(send);
    tau_.swap(tau);
    diffused_.swap(diffused);
    late_.swap(late);
    ears_.swap(ears);
    mixed_.swap(mixed);
    call_blocks_ = blocks;
    ring_physical_rows_ = ring_rows_ + static_cast<uint32_t>(slots);
}

int Renderer::set_call_blocks(uint32_t blocks) {
    if (blocks == 0 || blocks > kMaxBlocksPerCall) return fail(kBadProcess);
    if (blocks != call_blocks_) {
        try {
            size_for_blocks(blocks);
        } catch (const std::bad_alloc&) {
            return fail(kOutOfMemory);
        }
    }
    clear_signal_state();
    return 0;
}

void Renderer::clear_signal_state() {
    filterbank_.clear_history();
    reset_state();
}

void Renderer::reset_state() {
    latency_remaining_ = kLatencySamples;
    samples_rendered_ = 0;
    slots_rendered_ = 0;
    write_row_ = 0;
    std::fill(rings_.begin(), rings_.end(), Complex{});
    for (SourceState& s : sources_) s.reset();
    reverb_.clear();
    error_[0] = '\0';
}

int Renderer::set_source(uint32_t slot, const double* position, uint32_t profile, double gain, uint32_t active,
                         uint32_t lfe, uint32_t ramp) {
    if (!configured()) return fail(kNotConfigured);
    if (const char* refused = check_source(slot, position, profile, gain)) return fail(refused);
    const SourceRequest request{position, profile, gain, active, lfe, ramp};
    apply_source(slot, request, samples_rendered_ > 0, slots_rendered_ > 0,
                 spectra_.data() + slot * kMaxPathsPerSource * kEars * kHybridBands);
    return 0;
}

void Renderer::apply_source(uint32_t slot, const SourceRequest& request, bool samples_before, bool slots_before,
                            Complex* spectra) {
    SourceState& src = sources_[slot];
    const uint32_t profile = request.profile;
    std::copy(request.position, request.position + 3, src.position);
    src.profile = profile;
    src.gain = request.gain;
    src.active = request.active != 0 ? 1 : 0;
    src.lfe = request.lfe != 0 ? 1 : 0;
    const double g = src.active ? request.gain : 0.0;

    // An update equal bit for bit to the last rebuild reuses its paths.
    PathCacheKey& key = src.key;
    const bool hit = key.valid && key.profile == profile && key.lfe == src.lfe &&
                     std::memcmp(key.position, src.position, sizeof(key.position)) == 0 &&
                     std::memcmp(&key.gain, &g, sizeof(g)) == 0;
    if (!hit) {
        const int target = src.spare_set();
        build_paths(field_, room_, src.position, profile, g, src.lfe != 0, ring_rows_, spectra, src.sets[target]);
        src.built = target;
        std::copy(src.position, src.position + 3, key.position);
        key.gain = g;
        key.profile = profile;
        key.lfe = src.lfe;
        key.valid = 1;
    }

    const double target = late_send_target(room_, src.position, profile, g, src.lfe != 0, src.active != 0);
    if (request.ramp != 0 && samples_before) {
        src.send_from = src.send_current;
        src.send_to = target;
        src.send_position = 0;
        src.send_length = kLateSendRampSamples;
    } else {
        src.send_current = src.send_from = src.send_to = target;
        src.send_position = src.send_length = 0;
    }

    if (request.ramp != 0 && slots_before) {
        // An interrupted crossfade jumps to its target first.
        if (src.incoming >= 0) src.current = src.incoming;
        src.incoming = -1;
        src.crossfade_position = src.crossfade_length = 0;
        const bool identical = src.built == src.current || same_paths(src.sets[src.current], src.sets[src.built]);
        if (!(skip_identical_crossfades_ && identical)) {
            src.incoming = src.built;
            src.crossfade_length = kCrossfadeSlots;
        }
    } else {
        src.current = src.built;
        src.incoming = -1;
        src.crossfade_position = src.crossfade_length = 0;
    }
}

int Renderer::process(const double* input, uint32_t frames, double* output, double gain) {
    if (!configured()) return fail(kNotConfigured);
    if (const char* refused = check_process(frames, output, gain)) return fail(refused);
    SourceInput in;
    in.interleaved = input;
    render_call(in, frames / kSlotSamples, nullptr, gain, true);
    return emit(frames, output);
}

int Renderer::finish(uint32_t frames, double* output, uint32_t capacity) {
    if (!configured()) return fail(kNotConfigured);
    if (const char* refused = check_finish(frames, output, capacity)) return fail(refused);
    render_call(SourceInput{}, frames / kSlotSamples, nullptr, 1.0, false);
    return emit(frames, output);
}

int Renderer::finish_frames(uint32_t frames, double* output) {
    if (!configured()) return fail(kNotConfigured);
    if (frames == 0 || frames > call_slots() * kSlotSamples || frames % kSlotSamples != 0 || output == nullptr) {
        return fail(kBadFinish);
    }
    render_call(SourceInput{}, frames / kSlotSamples, nullptr, 1.0, false);
    return emit(frames, output);
}

int Renderer::process_blocks(const SourceInput& input, uint32_t blocks, const SourceRequest* requests, double* output,
                             double gain, uint32_t* written, uint32_t* failed) {
    *written = 0;
    *failed = 0;
    if (!configured()) return fail(kNotConfigured);
    if (blocks == 0 || blocks > call_blocks_ || requests == nullptr || output == nullptr) return fail(kBadProcess);
    // The first request set_source would refuse: the blocks before its own
    // are rendered, and the requests before it in its block take effect.
    uint32_t good = blocks * kSources;
    const char* refused = nullptr;
    for (uint32_t i = 0; i < blocks * kSources && refused == nullptr; ++i) {
        refused = check_source(i % kSources, requests[i].position, requests[i].profile, requests[i].gain);
        if (refused != nullptr) good = i;
    }
    const uint32_t whole = good / kSources;
    if (whole > 0) {
        render_call(input, whole * kMaxSlots, requests, gain, true);
        *written = static_cast<uint32_t>(emit(whole * kMaxFrames, output));
    }
    if (whole == blocks) return 0;
    for (uint32_t i = whole * kSources; i < good; ++i) {
        set_source(i % kSources, requests[i].position, requests[i].profile, requests[i].gain, requests[i].active,
                   requests[i].lfe, requests[i].ramp);
    }
    *failed = good;
    return fail(refused);
}

int Renderer::emit(uint32_t frames, double* output) {
    samples_rendered_ += frames;
    const uint32_t dropped = std::min(latency_remaining_, frames);
    latency_remaining_ -= dropped;
    std::copy(mixed_.begin() + 2 * dropped, mixed_.begin() + 2 * frames, output);
    return static_cast<int>(frames - dropped);
}

// The state of one call, shared by its jobs.  The jobs of the first phase
// each write one source's state (source jobs) or one channel's analysis and
// ring (analysis jobs); those of the second write the late send and
// reverberator (one job) or the accumulators and synthesis rows of their
// own slots.  Nothing else is written until the call's jobs have ended.
struct Renderer::Call {
    Renderer* renderer;
    SourceInput input;
    uint32_t slots;
    uint32_t blocks;                // planned blocks: 8 slots each with requests, else one of all slots
    const SourceRequest* requests;  // blocks x 16, or null
    uint32_t group;                 // slots per rendering job
    uint32_t ears;                  // rendering jobs per group: 2 (an ear each) or 1 (both)
    uint32_t source_jobs;           // 16 with requests, else 0
};

void Renderer::plan_source(uint32_t slot, uint32_t block, uint32_t slots) {
    SourceState& src = sources_[slot];
    BlockPlan& plan = plans_[block][slot];
    plan.current = src.current;
    plan.incoming = src.incoming;
    plan.crossfade_position = src.crossfade_position;
    plan.crossfade_length = src.crossfade_length;
    plan.send_current = src.send_current;
    plan.send_from = src.send_from;
    plan.send_to = src.send_to;
    plan.send_position = src.send_position;
    plan.send_length = src.send_length;
    src.pinned |= 1u << src.current;
    if (src.incoming >= 0) src.pinned |= 1u << src.incoming;

    // The late send ramp moves on by the block's samples, input or not.
    const uint32_t frames = slots * kSlotSamples;
    if (src.send_length > 0) {
        src.send_position += frames;
        if (src.send_position < src.send_length) {
            const double tau = static_cast<double>(src.send_position) / static_cast<double>(src.send_length);
            src.send_current = (1.0 - tau) * src.send_from + tau * src.send_to;
        } else {
            src.send_current = src.send_from = src.send_to;
            src.send_position = src.send_length = 0;
        }
    }
    advance_crossfade(src.current, src.incoming, src.crossfade_position, src.crossfade_length, slots);
}

void Renderer::source_job(const Call& call, uint32_t slot) {
    Complex* spectra = spectra_.data() + slot * kMaxPathsPerSource * kEars * kHybridBands;
    for (uint32_t b = 0; b < call.blocks; ++b) {
        const bool before = b > 0;
        apply_source(slot, call.requests[b * kSources + slot], before || samples_rendered_ > 0,
                     before || slots_rendered_ > 0, spectra);
        plan_source(slot, b, kMaxSlots);
    }
}

namespace {

// The weights of a late-send ramp over `n` samples from position `start` of
// `length`: tau = clamp((start + t + 1) / length, 0, 1).  A length that is a
// power of two divides exactly as a product with its reciprocal.
void ramp_weights(int64_t start, int64_t length, uint32_t n, double* tau) {
    const double l = static_cast<double>(length);
    if ((length & (length - 1)) == 0) {
        const double r = 1.0 / l;
        for (uint32_t t = 0; t < n; ++t) {
            tau[t] = std::min(std::max(static_cast<double>(start + t + 1) * r, 0.0), 1.0);
        }
    } else {
        for (uint32_t t = 0; t < n; ++t) tau[t] = std::min(std::max(static_cast<double>(start + t + 1) / l, 0.0), 1.0);
    }
}

// The late send of one source over `n` samples added to m: the ramp from
// `from` to `to` with the weights tau, or without a ramp the constant
// `current`; x(t) is the source's sample t.
template <typename Sample>
void add_send(double* m, uint32_t n, const Renderer::SendRamp& ramp, const double* tau, Sample x) {
    if (ramp.length > 0) {
        for (uint32_t t = 0; t < n; ++t) m[t] += ((1.0 - tau[t]) * ramp.from + tau[t] * ramp.to) * x(t);
    } else if (ramp.current != 0.0) {
        for (uint32_t t = 0; t < n; ++t) m[t] += ramp.current * x(t);
    }
}

}  // namespace

void Renderer::late_job(const Call& call) {
    const uint32_t frames = call.slots * kSlotSamples;
    // The send feeds nothing but the reverberator.
    if (!room_.late_enabled) {
        std::fill(late_.begin(), late_.begin() + 2 * frames, 0.0);
        return;
    }
    const uint32_t block_frames = frames / call.blocks;
    const SourceInput& in = call.input;
    for (uint32_t b = 0; b < call.blocks; ++b) {
        const size_t first = static_cast<size_t>(b) * block_frames;
        double* m = send_.data() + first;
        std::fill(m, m + block_frames, 0.0);
        if (in.silent()) continue;
        // The sources' ramps mostly share their start and length: their
        // weights are worked out once.
        int64_t tau_start = -1;
        int64_t tau_length = 0;
        for (uint32_t k = 0; k < kSources; ++k) {
            const BlockPlan& plan = plans_[b][k];
            const SendRamp ramp{plan.send_current, plan.send_from, plan.send_to, plan.send_position, plan.send_length};
            if (ramp.length > 0 && (ramp.start != tau_start || ramp.length != tau_length)) {
                ramp_weights(ramp.start, ramp.length, block_frames, tau_.data());
                tau_start = ramp.start;
                tau_length = ramp.length;
            }
            if (in.planar != nullptr) {
                const float* x = in.planar + k * in.plane_stride + first;
                add_send(m, block_frames, ramp, tau_.data(), [x](uint32_t t) { return static_cast<double>(x[t]); });
            } else {
                const double* x = in.interleaved + first * kSources + k;
                add_send(m, block_frames, ramp, tau_.data(),
                         [x](uint32_t t) { return x[static_cast<size_t>(t) * kSources]; });
            }
        }
    }
    reverb_.process(send_.data(), frames, diffused_.data(), late_.data());
}

Renderer::Fade Renderer::fade_at(const BlockPlan& plan, uint32_t slot_in_block) const {
    Fade f{plan.current, plan.incoming, plan.crossfade_position, plan.crossfade_length};
    advance_crossfade(f.current, f.incoming, f.position, f.length, slot_in_block);
    return f;
}

Complex* Renderer::accumulators() {
    // 64-byte aligned, so that the rows of an ear (kEarRow values each)
    // share no cache line with the other ear's.
    const auto at = reinterpret_cast<uintptr_t>(binaural_.data());
    return binaural_.data() + ((64 - at % 64) % 64) / sizeof(Complex);
}

void Renderer::slots_job(const Call& call, uint32_t first, uint32_t n, uint32_t ear) {
    const uint32_t block_slots = call.slots / call.blocks;
    const uint32_t block = first / block_slots;
    const uint32_t in_block = first - block * block_slots;
    // Both ears together: rows of 2 x 77 values, slot after slot.  One ear:
    // that ear's rows of kEarRow values, the ears kept apart.
    const size_t stride = ear == kEars ? kEars * kHybridBands : kEarRow;
    Complex* acc = accumulators() + (ear == kEars ? first * stride : (ear * call_slots() + first) * stride);
    for (uint32_t s = 0; s < n; ++s) {
        std::fill(acc + s * stride, acc + s * stride + (ear == kEars ? kEars * kHybridBands : kHybridBands), Complex{});
    }
    const uint32_t rows = ring_physical_rows_;
    const uint32_t first_row = (write_row_ + first) % rows;
    if (slots_by_source_) {
        // Source by source over the job's slots: a path's coefficients stay
        // in cache for every slot.  Each slot's sum still takes the sources
        // in the same order, so the result is the same.
        for (uint32_t k = kSources; k-- > 0;) {
            Fade fade = fade_at(plans_[block][k], in_block);
            render_slots(k, fade, first_row, n, acc, stride, ear);
        }
    } else {
        Fade fades[kSources];
        for (uint32_t k = 0; k < kSources; ++k) fades[k] = fade_at(plans_[block][k], in_block);
        uint32_t row = first_row;
        for (uint32_t s = 0; s < n; ++s) {
            for (uint32_t k = kSources; k-- > 0;) render_one(k, fades[k], row, acc + s * stride, ear);
            row = row + 1 == rows ? 0 : row + 1;
        }
    }
    for (uint32_t e = 0; e < kEars; ++e) {
        if (ear != kEars && ear != e) continue;
        filterbank_.synthesize_basis(ear == kEars ? acc + e * kHybridBands : acc, stride, first, n, e);
    }
}

void Renderer::first_phase_job(void* context, uint32_t job) {
    const Call& c = *static_cast<const Call*>(context);
    Renderer& r = *c.renderer;
    if (job < c.source_jobs) {
        r.source_job(c, job);
        return;
    }
    const uint32_t k = job - c.source_jobs;
    r.filterbank_.analyze_channel(k, c.input, c.slots, r.rings_.data() + r.ring_offset(k), r.ring_physical_rows_,
                                  r.write_row_);
}

void Renderer::second_phase_job(void* context, uint32_t job) {
    const Call& c = *static_cast<const Call*>(context);
    if (job == 0) {
        c.renderer->late_job(c);
        return;
    }
    const uint32_t group = (job - 1) / c.ears;
    const uint32_t first = group * c.group;
    c.renderer->slots_job(c, first, std::min(c.group, c.slots - first), c.ears == 1 ? kEars : (job - 1) % c.ears);
}

void Renderer::render_call(const SourceInput& input, uint32_t slots, const SourceRequest* requests, double gain,
                           bool apply_gain) {
    Call call{this, input, slots, 1, requests, kMaxSlots, 1, 0};
    if (requests != nullptr) {
        call.blocks = slots / kMaxSlots;
        call.source_jobs = kSources;
    } else {
        for (uint32_t k = 0; k < kSources; ++k) plan_source(k, 0, slots);
    }
    // Rendering jobs of a block each, an ear each where the ears may be
    // rendered apart and several threads take part: every job reads each
    // path's coefficients of its ear once for the block's slots.
    call.ears = workers_.participants() > 1 && ears_apart_ ? kEars : 1;
    const uint32_t groups = (slots + call.group - 1) / call.group * call.ears;

    // The late job first in the second phase: it is the longest.
    const kyr::binaural::RenderWorkers::Phase first{&Renderer::first_phase_job, call.source_jobs + kSources};
    const kyr::binaural::RenderWorkers::Phase second{&Renderer::second_phase_job, 1 + groups};
    workers_.run(&call, first, second);
    for (SourceState& s : sources_) s.pinned = 0;

    write_row_ = (write_row_ + slots) % ring_physical_rows_;
    slots_rendered_ += slots;

    const uint32_t frames = slots * kSlotSamples;
    double* left = ears_.data();
    double* right = ears_.data() + call_slots() * kSlotSamples;
    filterbank_.synthesize_taps(slots, left, right);
    for (uint32_t t = 0; t < frames; ++t) {
        double l = late_[2 * t] + left[t];
        double r = late_[2 * t + 1] + right[t];
        if (apply_gain) {
            l *= gain;
            r *= gain;
        }
        mixed_[2 * t] = l;
        mixed_[2 * t + 1] = r;
    }
}

const double* Renderer::ring_row(const Complex* ring, uint32_t write_row, uint32_t rows, int32_t delay) {
    const uint32_t d = static_cast<uint32_t>(delay);
    return &ring[(write_row >= d ? write_row - d : write_row + rows - d) * kHybridBands].re;
}

// One path at `weight` into the accumulator of a slot; an ear alone reads
// its own ring row and touches only its own 77 values.
void Renderer::render_path(const Path& p, const Complex* ring, uint32_t write_row, double weight, Complex* acc,
                           uint32_t ear) const {
    const uint32_t rows = ring_physical_rows_;
    // Delays lie in 0 .. ring_rows_ - 1 (make_path keeps them there).
    if (ear == kEars) {
        kyr::simd::kernels().render_hybrid_path(&acc[0].re, &p.coefficients[0].re,
                                                ring_row(ring, write_row, rows, p.delay_left),
                                                ring_row(ring, write_row, rows, p.delay_right), weight);
        return;
    }
    kyrhrtf_loops().render_ear(&acc[0].re, &p.coefficients[ear * kHybridBands].re,
                               ring_row(ring, write_row, rows, ear == 0 ? p.delay_left : p.delay_right), weight);
}

void Renderer::render_paths(const std::vector<Path>& paths, const Complex* ring, uint32_t write_row, double weight,
                            Complex* acc, uint32_t ear) const {
    for (const Path& p : paths) render_path(p, ring, write_row, weight, acc, ear);
}

void Renderer::render_crossfade(const std::vector<Path>& from, const std::vector<Path>& to, const Complex* ring,
                                uint32_t write_row, double tau, Complex* acc, uint32_t ear) const {
    if (from.size() != to.size()) {
        render_paths(from, ring, write_row, 1.0 - tau, acc, ear);
        render_paths(to, ring, write_row, tau, acc, ear);
        return;
    }
    const double keep = 1.0 - tau;
    const KyrhrtfLoops& loops = kyrhrtf_loops();
    Path mix;
    for (size_t p = 0; p < from.size(); ++p) {
        const Path& a = from[p];
        const Path& b = to[p];
        // Whether a path pair is faded or rendered twice depends on both
        // ears' delays, whichever ear is rendered.
        if (a.delay_left != b.delay_left || a.delay_right != b.delay_right) {
            render_path(a, ring, write_row, keep, acc, ear);
            render_path(b, ring, write_row, tau, acc, ear);
            continue;
        }
        // Both paths read the same ring rows: fade their coefficients and
        // render once.
        const size_t at = ear == kEars ? 0 : ear * kHybridBands;
        const size_t values = 2 * (ear == kEars ? kEars : 1) * kHybridBands;
        loops.blend(&mix.coefficients[at].re, &a.coefficients[at].re, &b.coefficients[at].re, keep, tau, values);
        mix.delay_left = a.delay_left;
        mix.delay_right = a.delay_right;
        render_path(mix, ring, write_row, 1.0, acc, ear);
    }
}

// One slot of source k at ring row `write_row`; the fade moves on one step.
void Renderer::render_one(uint32_t k, Fade& fade, uint32_t write_row, Complex* acc, uint32_t ear) const {
    const SourceState& src = sources_[k];
    const Complex* ring = ring_of(k);
    if (fade.incoming < 0) {
        render_paths(src.sets[fade.current], ring, write_row, 1.0, acc, ear);
        return;
    }
    ++fade.position;
    const double tau = std::clamp(static_cast<double>(fade.position) / static_cast<double>(fade.length), 0.0, 1.0);
    // The outgoing set at weight 0 (the last crossfade slot) adds nothing.
    if (tau < 1.0 && blend_matching_crossfades_) {
        render_crossfade(src.sets[fade.current], src.sets[fade.incoming], ring, write_row, tau, acc, ear);
    } else {
        if (tau < 1.0) render_paths(src.sets[fade.current], ring, write_row, 1.0 - tau, acc, ear);
        render_paths(src.sets[fade.incoming], ring, write_row, tau, acc, ear);
    }
    if (fade.position >= fade.length) {
        fade.current = fade.incoming;
        fade.incoming = -1;
        fade.position = fade.length = 0;
    }
}

// The crossfade slots from the next one on that render_one would fade by
// blending (tau below 1, sets of one size), at most `slots`; their tau
// values go to `tau`.
uint32_t Renderer::blended_run(uint32_t k, const Fade& fade, uint32_t slots, double* tau) const {
    const SourceState& src = sources_[k];
    if (fade.incoming < 0 || !blend_matching_crossfades_) return 0;
    if (src.sets[fade.current].size() != src.sets[fade.incoming].size()) return 0;
    uint32_t n = 0;
    for (; n < slots; ++n) {
        const double t = std::clamp(
            static_cast<double>(fade.position + static_cast<int32_t>(n) + 1) / static_cast<double>(fade.length), 0.0,
            1.0);
        if (!(t < 1.0)) break;
        tau[n] = t;
    }
    return n;
}

// render_one for `slots` consecutive slots (at most 8) of a blended
// crossfade, path by path: each slot's accumulator still takes the paths in
// order, and the paths' coefficients are read once for all the slots.
void Renderer::render_blended_run(uint32_t k, const Fade& fade, uint32_t first_row, uint32_t slots, const double* tau,
                                  Complex* acc, size_t stride, uint32_t ear) const {
    const SourceState& src = sources_[k];
    const Complex* ring = ring_of(k);
    const std::vector<Path>& from = src.sets[fade.current];
    const std::vector<Path>& to = src.sets[fade.incoming];
    const KyrhrtfLoops& loops = kyrhrtf_loops();
    const uint32_t rows = ring_physical_rows_;
    const uint32_t at = ear == kEars ? 0 : ear * kHybridBands;
    double keep[kMaxSlots];
    uint32_t row[kMaxSlots];
    double* out[kMaxSlots];
    const double* left[kMaxSlots];
    const double* right[kMaxSlots];
    uint32_t r = first_row;
    for (uint32_t s = 0; s < slots; ++s) {
        keep[s] = 1.0 - tau[s];
        row[s] = r;
        out[s] = &acc[s * stride].re;
        r = r + 1 == rows ? 0 : r + 1;
    }
    for (size_t p = 0; p < from.size(); ++p) {
        const Path& a = from[p];
        const Path& b = to[p];
        if (a.delay_left != b.delay_left || a.delay_right != b.delay_right) {
            for (uint32_t s = 0; s < slots; ++s) {
                render_path(a, ring, row[s], keep[s], acc + s * stride, ear);
                render_path(b, ring, row[s], tau[s], acc + s * stride, ear);
            }
            continue;
        }
        for (uint32_t s = 0; s < slots; ++s) {
            left[s] = ring_row(ring, row[s], rows, a.delay_left);
            right[s] = ring_row(ring, row[s], rows, a.delay_right);
        }
        if (ear == kEars) {
            loops.blend_render(out, &a.coefficients[0].re, &b.coefficients[0].re, keep, tau, left, right, slots);
        } else {
            loops.blend_render_ear(out, &a.coefficients[at].re, &b.coefficients[at].re, keep, tau,
                                   ear == 0 ? left : right, slots);
        }
    }
}

// `slots` consecutive slots (at most 8) of source k's playing set at weight
// 1, path by path: each slot's accumulator still takes the paths in order,
// and the paths' coefficients are read once for all the slots.
void Renderer::render_plain_run(uint32_t k, const Fade& fade, uint32_t first_row, uint32_t slots, Complex* acc,
                                size_t stride, uint32_t ear) const {
    const Complex* ring = ring_of(k);
    const KyrhrtfLoops& loops = kyrhrtf_loops();
    const uint32_t rows = ring_physical_rows_;
    uint32_t row[kMaxSlots];
    double* out[kMaxSlots];
    const double* left[kMaxSlots];
    const double* right[kMaxSlots];
    uint32_t r = first_row;
    for (uint32_t s = 0; s < slots; ++s) {
        row[s] = r;
        out[s] = &acc[s * stride].re;
        r = r + 1 == rows ? 0 : r + 1;
    }
    for (const Path& p : sources_[k].sets[fade.current]) {
        for (uint32_t s = 0; s < slots; ++s) {
            left[s] = ring_row(ring, row[s], rows, p.delay_left);
            right[s] = ring_row(ring, row[s], rows, p.delay_right);
        }
        if (ear == kEars) {
            loops.render_run(out, &p.coefficients[0].re, left, right, slots);
        } else {
            loops.render_run_ear(out, &p.coefficients[ear * kHybridBands].re, ear == 0 ? left : right, slots);
        }
    }
}

void Renderer::render_slots(uint32_t k, Fade& fade, uint32_t first_row, uint32_t slots, Complex* acc, size_t stride,
                            uint32_t ear) const {
    const uint32_t rows = ring_physical_rows_;
    uint32_t row = first_row;
    uint32_t s = 0;
    while (s < slots) {
        uint32_t step = 1;
        if (fade.incoming < 0) {
            // No crossfade: the rest of the slots at weight 1.
            step = std::min(slots - s, kMaxSlots);
            render_plain_run(k, fade, row, step, acc + s * stride, stride, ear);
        } else {
            double tau[kMaxSlots];
            const uint32_t run = blended_run(k, fade, std::min(slots - s, kMaxSlots), tau);
            if (run >= 2) {
                step = run;
                render_blended_run(k, fade, row, run, tau, acc + s * stride, stride, ear);
                fade.position += static_cast<int32_t>(run);
            } else {
                render_one(k, fade, row, acc + s * stride, ear);
            }
        }
        s += step;
        for (uint32_t i = 0; i < step; ++i) row = row + 1 == rows ? 0 : row + 1;
    }
}

}  // namespace ekyr::sofa_binaural
