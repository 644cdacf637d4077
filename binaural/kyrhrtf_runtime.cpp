/*
 * Drives the exported renderer for one programme at a time: open configures it, submit_frame
 * schedules each frame's object update on the timeline and feeds its 16 planes to the renderer,
 * finish flushes and renders the tail, and reset starts over with the same configuration. A frame
 * that starts on a block boundary is copied whole into pending_pcm_ with the positions of its
 * three blocks, and frames are rendered in batches of batch_ by one call. Otherwise samples fill
 * the sample-major input block, and process_block renders it after setting each source. Rendered
 * stereo builds up in output until the owner or finish takes it. open must come first, and a new
 * frames-per-call count applies only while no sample has been submitted.
 */
#include "binaural/kyrhrtf_runtime.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "binaural/kyrhrtf_checks.h"
#include "binaural/kyrhrtf_handle.h"

namespace kyr::binaural {

namespace {

// Sized as 36 terms times 2 ears times 77 hybrid bands, matching kTerms, kEars and kHybridBands of
// the renderer's types.
constexpr size_t kFieldDoubles = 36 * 2 * 77 * 2;  // complex, real and imaginary interleaved
constexpr size_t kBands = 77;
// 36 delay coefficients per ear.
constexpr size_t kDelayCoefficients = 36 * 2;
// delay_blocks_of takes the largest of these bounds as the field's largest delay in samples.
constexpr size_t kDelayBounds = 4;
// Turns a tail in seconds into samples in finish_capacity.
constexpr double kSampleRate = 48000.0;
constexpr double kSlotSamples = 64.0;
// The tail always covers the room's late reverberation and the filterbank
// (18432 samples) beyond the field's largest delay.
constexpr double kTailBase = 18432.0;
// Added after finish_capacity rounds down to a multiple of 64, so the count stays a multiple of
// 64.
constexpr double kTailMargin = 1024.0;
// The largest count finish_capacity can give: 2^32 - 64, the largest
// multiple of 64 in 32 bits, reached from any length of at least
// 2^32 - 1024 (its multiple of 64 plus the margin would not fit).
constexpr double kCapacityCeiling = 4294967232.0;
// The first count that overflows: 2^32 - 1024 is 67108848 blocks of 64 exactly, and adding the
// margin gives 2^32.
constexpr double kCapacitySaturation = 4294966272.0;
// Object slots 1..15 of the renderer; slot 0 is the LFE.
constexpr int kObjects = 15;

// Every failure of this runtime carries the "render" stage.
Status render_fail(kyr_error code, std::string message) {
    return Status::fail(code, "render", std::move(message));
}

Status out_of_memory(const char* what) {
    return render_fail(KYR_ERR_OUT_OF_MEMORY, std::string("binaural runtime out of memory ") + what);
}

// Frame index times the frame length, held at the int64 range so that an
// absurd index reaches the timeline as a far-away sample, not a wrapped one.
int64_t frame_start_of(int64_t frame_index) {
    // Above kLimit the product would overflow, so the index saturates instead. Example: index 1000
    // gives sample 1536000.
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / KyrhrtfRuntime::kFrameSamples;
    if (frame_index > kLimit) return std::numeric_limits<int64_t>::max();
    if (frame_index < -kLimit) return std::numeric_limits<int64_t>::min();
    return frame_index * KyrhrtfRuntime::kFrameSamples;
}

// The field's largest delay in 64-sample blocks, at least 1: m = the largest
// bound rounded up (a bound a hair above an integer, from the fit, does not
// count as the next sample), then whole blocks of m once m exceeds one block.
uint32_t delay_blocks_of(const std::vector<double>& bounds) {
    // Starting at 0 means an empty or all-negative bound list gives 1 block.
    double largest = 0.0;
    for (double b : bounds) largest = std::max(largest, b);
    // Example: a largest bound of 130.0000000001 gives m = 130, then ceil(130 / 64) = 3 blocks; a
    // bound of 64 gives 1.
    const double m = std::ceil(largest - 1e-9);
    if (!(m > kSlotSamples)) return 1;
    const double blocks = std::ceil(m / kSlotSamples);
    // Saturates rather than letting the conversion wrap.
    return blocks >= 4294967295.0 ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(blocks);
}

constexpr const char* kFieldSizes = "compiled HRTF field has unexpected array sizes";
constexpr const char* kKernelSizes = "filterbank kernel tables have unexpected array sizes";
constexpr const char* kKernelsRefused = "configure_kernels failed: ";
constexpr const char* kFieldRefused = "configure_field failed: ";

// The configure calls read these lengths from the tables without knowing
// the vectors; a table built by hand must carry them all.
bool kernel_sizes_fit(const hrtf::Kernels& k) {
    // hybrid_synthesis_count sets the lengths needed: 4 indices and 1 value per entry, and longer
    // vectors are accepted.
    const size_t count = k.hybrid_synthesis_count;
    return k.qmf_analysis_coefficients.size() == hrtf::kQmfAnalysisCoefficientCount &&
           k.hybrid_analysis_low_kernel.size() == hrtf::kHybridLowKernelCount &&
           k.qmf_synthesis_basis.size() == hrtf::kQmfSynthesisBasisCount &&
           k.qmf_synthesis_taps.size() == hrtf::kQmfSynthesisTapCount &&
           k.hybrid_synthesis_indices.size() >= 4 * count && k.hybrid_synthesis_values.size() >= count;
}

// The renderer reads the delay arrays at their fixed lengths too; a field
// built without the cache loader must carry them.
bool field_sizes_fit(const hrtf::Field& f) {
    // Every length is fixed, unlike the kernel's count-driven tables.
    return f.coefficients.size() == kFieldDoubles && f.band_center_frequencies_hz.size() == kBands &&
           f.delay_coefficients.size() == kDelayCoefficients && f.delay_bounds.size() == kDelayBounds;
}

}  // namespace

bool profile_from_name(const char* name, Profile* out) {
    // Matching is case-sensitive, with no trimming.
    if (name == nullptr || out == nullptr) return false;
    if (std::strcmp(name, "near") == 0) {
        *out = Profile::near;
    } else if (std::strcmp(name, "mid") == 0) {
        *out = Profile::mid;
    } else if (std::strcmp(name, "far") == 0) {
        *out = Profile::far;
    } else {
        return false;
    }
    return true;
}

KyrhrtfRuntime::~KyrhrtfRuntime() {
    // Copying is deleted, so only this object destroys the handle.
    if (handle != nullptr) ekyr_kyrhrtf_destroy(handle);
}

Status KyrhrtfRuntime::renderer_failure(kyr_error code, const char* what) const {
    // The renderer's own text follows the caller's prefix, or "unknown" when it has none.
    const char* detail = ekyr_kyrhrtf_last_error(handle);
    return render_fail(code, std::string(what) + (detail != nullptr ? detail : "unknown"));
}

Status KyrhrtfRuntime::check_kernels(const hrtf::Kernels& kernels) {
    if (!kernel_sizes_fit(kernels)) return render_fail(KYR_ERR_HRTF_FORMAT, kKernelSizes);
    // The view only points into the vectors and owns nothing. The renderer's check returns null
    // when it accepts the tables.
    ekyr::sofa_binaural::KernelTablesView view;
    view.qmf_analysis = kernels.qmf_analysis_coefficients.data();
    view.hybrid_low_kernel = kernels.hybrid_analysis_low_kernel.data();
    view.synthesis_indices = kernels.hybrid_synthesis_indices.data();
    view.synthesis_values = kernels.hybrid_synthesis_values.data();
    view.count = kernels.hybrid_synthesis_count;
    view.synthesis_basis = kernels.qmf_synthesis_basis.data();
    view.synthesis_taps = kernels.qmf_synthesis_taps.data();
    if (const char* refused = ekyr::sofa_binaural::check_kernels(view)) {
        return render_fail(KYR_ERR_HRTF_FORMAT, std::string(kKernelsRefused) + refused);
    }
    return {};
}

Status KyrhrtfRuntime::check_field(const hrtf::Field& field) {
    if (!field_sizes_fit(field)) return render_fail(KYR_ERR_HRTF_FORMAT, kFieldSizes);
    // Arguments come in the same order open passes to configure_field, so both see the same
    // arrays.
    if (const char* refused = ekyr::sofa_binaural::check_field(
            field.coefficients.data(), field.delay_coefficients.data(), field.delay_bounds.data(),
            field.band_center_frequencies_hz.data(), field.measurement_radius_m)) {
        return render_fail(KYR_ERR_HRTF_FORMAT, std::string(kFieldRefused) + refused);
    }
    return {};
}

Status KyrhrtfRuntime::open(const hrtf::Field& field, const hrtf::Kernels& kernels, Profile profile_in,
                            const RoomConstants& room) {
    // A second open is refused, even after a failed one; reset restarts a programme on the same
    // renderer.
    if (handle != nullptr) return render_fail(KYR_ERR_STATE, "binaural runtime already open");
    // The sizes are checked before the renderer exists, because the configure calls read fixed
    // lengths from raw pointers.
    if (!field_sizes_fit(field)) return render_fail(KYR_ERR_HRTF_FORMAT, kFieldSizes);
    if (!kernel_sizes_fit(kernels)) return render_fail(KYR_ERR_HRTF_FORMAT, kKernelSizes);
    handle = ekyr_kyrhrtf_create();
    if (handle == nullptr) return render_fail(KYR_ERR_OUT_OF_MEMORY, "ekyr_kyrhrtf_create failed");
    profile = profile_in;

    // Kernels, then field, then room. Each failure returns with the handle kept, so the runtime
    // counts as open.
    if (ekyr_kyrhrtf_configure_kernels(handle, kernels.qmf_analysis_coefficients.data(),
                                       kernels.hybrid_analysis_low_kernel.data(),
                                       kernels.hybrid_synthesis_indices.data(), kernels.hybrid_synthesis_values.data(),
                                       kernels.hybrid_synthesis_count, kernels.qmf_synthesis_basis.data(),
                                       kernels.qmf_synthesis_taps.data()) != 0) {
        return renderer_failure(KYR_ERR_HRTF_FORMAT, kKernelsRefused);
    }
    if (ekyr_kyrhrtf_configure_field(handle, field.coefficients.data(), field.delay_coefficients.data(),
                                     field.delay_bounds.data(), field.band_center_frequencies_hz.data(),
                                     field.measurement_radius_m) != 0) {
        return renderer_failure(KYR_ERR_HRTF_FORMAT, kFieldRefused);
    }
    if (ekyr_kyrhrtf_configure_room(handle, room.room_size_m, room.listener_m, room.wall_reflection,
                                    room.late_delay_samples, room.late_feedback, room.speed_of_sound, room.late_damping,
                                    room.late_level, room.allpass_delay_samples, room.allpass_gain, room.early_enabled,
                                    room.late_enabled) != 0) {
        return renderer_failure(KYR_ERR_RENDER_FAILED, "configure_room failed: ");
    }
    // finish_capacity later reads this value.
    delay_blocks = delay_blocks_of(field.delay_bounds);
    // A thread count set before open takes effect here.
    if (threads_ > 1) ekyr::sofa_binaural::renderer_of(handle)->set_threads(threads_);
    if (!apply_frames_per_call()) return out_of_memory("opening");
    try {
        // One 512-sample block of 16 channels, sample-major, for process_block.
        input.assign(static_cast<size_t>(kBlockFrames) * kChannels, 0.0);
        block_output.assign(2 * static_cast<size_t>(kBlockFrames), 0.0);
    } catch (const std::bad_alloc&) {
        return out_of_memory("opening");
    }
    // Counters start at zero, so positions are queried from the programme's first sample.
    output.clear();
    input_fill = 0;
    submitted_samples = 0;
    rendered_samples = 0;
    return {};
}

Status KyrhrtfRuntime::submit_frame(const float* pcm, const oamd::OamdUpdate* update, int64_t frame_index,
                                    int64_t outer_offset, int64_t object_delay) {
    if (handle == nullptr) return render_fail(KYR_ERR_STATE, "binaural runtime is not open");
    if (pcm == nullptr) return render_fail(KYR_ERR_INVALID_ARGUMENT, "null frame");
    if (update != nullptr) {
        Status s;
        try {
            // The update is placed by the frame's start, while submitted_samples gives the input
            // position this frame takes.
            s = timeline.submit_update(*update, frame_start_of(frame_index), outer_offset, object_delay,
                                       static_cast<int64_t>(submitted_samples));
        } catch (const std::bad_alloc&) {
            return out_of_memory("scheduling object positions");
        }
        if (!s.ok()) return s;
    }
    // With no partial block held, the frame is three whole blocks, so it goes through the batched
    // path and alignment is kept.
    if (input_fill == 0) {
        Status s = take_frame(pcm);
        if (!s.ok()) return s;
        submitted_samples += kFrameSamples;
        return {};
    }
    uint64_t consumed = 0;
    while (consumed < kFrameSamples) {
        // Example: with input_fill 200, the frame fills 312, then 512, 512, and leaves 200 held
        // again.
        const uint64_t n = std::min<uint64_t>(kBlockFrames - input_fill, kFrameSamples - consumed);
        // Planar floats into the sample-major block, widened, unscaled.
        double* row = input.data() + input_fill * kChannels;
        for (uint32_t c = 0; c < kChannels; ++c) {
            const float* plane = pcm + static_cast<size_t>(c) * kFrameSamples + consumed;
            for (uint64_t j = 0; j < n; ++j) row[j * kChannels + c] = static_cast<double>(plane[j]);
        }
        input_fill += n;
        if (input_fill == kBlockFrames) {
            Status s = process_block();
            if (!s.ok()) return s;
        }
        consumed += n;
    }
    submitted_samples += kFrameSamples;
    return {};
}

void KyrhrtfRuntime::set_threads(unsigned participants) {
    // 0 is treated as 1.
    threads_ = participants > 1 ? participants : 1;
    if (handle != nullptr) ekyr::sofa_binaural::renderer_of(handle)->set_threads(threads_);
}

Status KyrhrtfRuntime::source_failure(uint32_t slot) const {
    if (slot == 0) return renderer_failure(KYR_ERR_RENDER_FAILED, "set_source(LFE) failed: ");
    const std::string what = "set_source(object " + std::to_string(slot) + ") failed: ";
    return renderer_failure(KYR_ERR_RENDER_FAILED, what.c_str());
}

bool KyrhrtfRuntime::set_frames_per_call(uint32_t frames) {
    // A false return leaves frames_per_call_ unchanged.
    if (frames < 1 || frames > kMaxFramesPerCall) return false;
    frames_per_call_ = frames;
    // Before open the count is only stored; open applies it.
    if (handle == nullptr) return true;
    return apply_frames_per_call();
}

bool KyrhrtfRuntime::apply_frames_per_call() {
    // A call size is taken at the start of a programme only: a change
    // clears the renderer's signal state.
    if (submitted_samples != 0) return true;
    // When samples were already submitted, true is returned and batch_ stays; the request waits
    // for the next reset.
    const uint32_t frames = frames_per_call_;
    try {
        // 16 planes of frames x 1536 floats, and 3 coordinates x 15 objects x 3 blocks per frame.
        pending_pcm_.assign(static_cast<size_t>(kChannels) * frames * kFrameSamples, 0.0f);
        positions_.assign(3 * kObjects * kBlocks * frames, 0.0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The renderer is told the call size in blocks. A refusal returns false, which callers report
    // as out of memory.
    if (ekyr::sofa_binaural::renderer_of(handle)->set_call_blocks(kBlocks * frames) != 0) return false;
    pending_frames_ = 0;
    batch_ = frames;
    return true;
}

Status KyrhrtfRuntime::take_frame(const float* pcm) {
    // The positions of every block of the frame, each at its first sample,
    // asked for now, in order with the updates; a failed query renders the
    // blocks before it (and the frames waiting) and ends there.
    const uint64_t first = submitted_samples;
    // This frame's slice of positions_. Example: pending_frames_ 2 starts at 3 x 15 x 3 x 2 = 270.
    double* positions = positions_.data() + 3 * kObjects * kBlocks * pending_frames_;
    uint32_t blocks = kBlocks;
    Status position_failure;
    for (uint32_t b = 0; b < kBlocks; ++b) {
        // Block b starts at sample first + 512 b.
        position_failure = timeline.positions_at(static_cast<int64_t>(first + b * kBlockFrames),
                                                 positions + 3 * kObjects * b, kObjects);
        if (!position_failure.ok()) {
            blocks = b;
            break;
        }
    }
    // Plane stride is batch_ x 1536 floats.
    const size_t stride = pending_pcm_.size() / kChannels;
    for (uint32_t c = 0; c < kChannels; ++c) {
        const float* plane = pcm + static_cast<size_t>(c) * kFrameSamples;
        std::copy(plane, plane + kFrameSamples,
                  pending_pcm_.begin() + static_cast<ptrdiff_t>(c * stride + pending_frames_ * kFrameSamples));
    }
    // The frame is not counted in pending_frames_, so only its first `blocks` blocks render. The
    // position error is returned unless rendering fails first.
    if (blocks < kBlocks) {
        Status s = render_pending(blocks);
        return s.ok() ? position_failure : s;
    }
    ++pending_frames_;
    // Until the batch is full nothing is rendered, and output stays unchanged.
    if (pending_frames_ < batch_) return {};
    return render_pending(0);
}

Status KyrhrtfRuntime::flush() {
    if (handle == nullptr) return render_fail(KYR_ERR_STATE, "binaural runtime is not open");
    // Renders whole waiting frames only; an empty batch returns at once.
    return render_pending(0);
}

Status KyrhrtfRuntime::render_pending(uint32_t partial_blocks) {
    namespace sb = ekyr::sofa_binaural;
    // Zeroed before rendering, so a failure is not rendered again by a later call.
    const uint32_t blocks = kBlocks * pending_frames_ + partial_blocks;
    pending_frames_ = 0;
    if (blocks == 0) return {};
    const uint32_t p = static_cast<uint32_t>(profile);
    // Sized for the largest call of 4 frames x 3 blocks, each with 16 requests; a partial call
    // stays below that.
    sb::SourceRequest requests[ekyr::sofa_binaural::kMaxBlocksPerCall * kChannels];
    for (uint32_t b = 0; b < blocks; ++b) {
        sb::SourceRequest* r = requests + b * kChannels;
        // The same source values process_block gives set_source, so both paths render a block
        // alike.
        r[0] = {kLfePosition, p, 1.0, 1, 1, 1};
        for (uint32_t slot = 1; slot <= kObjects; ++slot) {
            // Object slot s of block b reads the 3 coordinates at 3 x (15 b + s - 1).
            r[slot] = {positions_.data() + 3 * (kObjects * b + slot - 1), p, 1.0, 1, 0, 1};
        }
    }
    const size_t at = output.size();
    try {
        // Grown for every block in full, then cut back to the stereo frames actually written.
        output.resize(at + 2 * static_cast<size_t>(kBlockFrames) * blocks);
    } catch (const std::bad_alloc&) {
        return out_of_memory("collecting rendered audio");
    }
    sb::SourceInput planes;
    planes.planar = pending_pcm_.data();
    planes.plane_stride = pending_pcm_.size() / kChannels;
    uint32_t written = 0;
    uint32_t failed = 0;
    const int r =
        sb::renderer_of(handle)->process_blocks(planes, blocks, requests, output.data() + at, 1.0, &written, &failed);
    output.resize(at + 2 * static_cast<size_t>(written));
    // On failure, `failed` is read as a request index: failed / 16 blocks were rendered, and
    // failed % 16 is the slot. Example: 37 means 2 blocks and object 5.
    const uint32_t rendered = r == 0 ? blocks : failed / kChannels;
    // Counts input samples, which run ahead of output frames by the renderer's latency.
    rendered_samples += static_cast<uint64_t>(kBlockFrames) * rendered;
    if (r != 0) return source_failure(failed % kChannels);
    return {};
}

Status KyrhrtfRuntime::process_block() {
    // Whole frames still waiting go first.
    if (pending_frames_ > 0) {
        // Waiting frames render first, keeping output in input order.
        Status s = render_pending(0);
        if (!s.ok()) return s;
    }
    // Positions are taken at the block's first input sample, written over the first 45 entries of
    // positions_, which no frame is waiting on now.
    Status s = timeline.positions_at(static_cast<int64_t>(rendered_samples), positions_.data(), kObjects);
    if (!s.ok()) return s;
    const uint32_t p = static_cast<uint32_t>(profile);
    if (ekyr_kyrhrtf_set_source(handle, 0, kLfePosition, p, 1.0, 1, 1, 1) != 0) return source_failure(0);
    for (uint32_t slot = 1; slot <= kObjects; ++slot) {
        if (ekyr_kyrhrtf_set_source(handle, slot, positions_.data() + 3 * (slot - 1), p, 1.0, 1, 0, 1) != 0) {
            return source_failure(slot);
        }
    }
    // n can be below 512 while latency is dropped: with 961 samples dropped, the first block gives
    // 0, the second 63, and the third 512.
    const int n = ekyr_kyrhrtf_process(handle, input.data(), kBlockFrames, block_output.data(), 1.0);
    if (n < 0) return renderer_failure(KYR_ERR_RENDER_FAILED, "sofa process failed: ");
    if (n > 0) {
        try {
            output.insert(output.end(), block_output.begin(), block_output.begin() + 2 * static_cast<ptrdiff_t>(n));
        } catch (const std::bad_alloc&) {
            return out_of_memory("collecting rendered audio");
        }
    }
    // Advances by a whole block whatever n was, since it counts input.
    rendered_samples += kBlockFrames;
    input_fill = 0;
    return {};
}

uint32_t KyrhrtfRuntime::finish_capacity(double tail_seconds) const {
    // NaN fails the comparison and takes the default too.
    const double t = tail_seconds >= 0.0 ? std::ceil(std::fma(tail_seconds, kSampleRate, -1e-9))
                                         : static_cast<double>(default_tail_samples);
    const double base = kSlotSamples * static_cast<double>(delay_blocks) + kTailBase;
    const double frames = std::max(base, t);
    // Above this the count no longer fits 32 bits: hold it at the ceiling
    // instead of letting the conversion wrap.
    if (!(frames < kCapacitySaturation)) return static_cast<uint32_t>(kCapacityCeiling);
    // Example: a 1 s tail with delay_blocks 3 gives a base of 18624 and frames of 48000, so 48000
    // + 1024 = 49024. The 61200 default gives 61184 + 1024 = 62208.
    return static_cast<uint32_t>(std::floor(frames / kSlotSamples) * kSlotSamples + kTailMargin);
}

Status KyrhrtfRuntime::checked_finish_capacity(double tail_seconds, uint32_t* frames) const {
    if (frames == nullptr) return render_fail(KYR_ERR_INVALID_ARGUMENT, "null tail capacity");
    // Refused here, where finish_capacity would take the default instead.
    if (!std::isfinite(tail_seconds) || tail_seconds < 0.0) {
        return render_fail(KYR_ERR_INVALID_ARGUMENT,
                           "binaural tail length must be a finite, non-negative number of seconds");
    }
    *frames = finish_capacity(tail_seconds);
    return {};
}

Status KyrhrtfRuntime::finish(uint32_t max_frames, std::vector<double>* out) {
    if (handle == nullptr) return render_fail(KYR_ERR_STATE, "binaural runtime is not open");
    if (out == nullptr) return render_fail(KYR_ERR_INVALID_ARGUMENT, "null output");
    out->clear();
    // Frames still waiting for their batch are rendered first; an owner
    // that did not take them with flush finds them ahead of the tail.
    Status pending = flush();
    if (!pending.ok()) return pending;
    if (!output.empty()) {
        // The swap hands over the collected output without copying.
        out->swap(output);
        output.clear();
    }
    // A zero request returns only the output rendered before the tail.
    if (max_frames == 0) return {};
    try {
        // Room for one call of a whole batch: 3 x batch_ x 512 stereo frames.
        tail_block_.resize(2 * static_cast<size_t>(kFrameSamples) * batch_);
        // Counted in 64 bits: twice the largest request does not fit 32.
        // Whole frames at a time where the request is a multiple of 64
        // frames; otherwise blocks, as far as the renderer takes them.  A
        // first block that the latency would swallow whole ends the tail
        // there, so that case keeps to blocks as well.
        uint64_t remaining = max_frames;
        ekyr::sofa_binaural::Renderer* renderer = ekyr::sofa_binaural::renderer_of(handle);
        // Whole batches are used only when the request is a multiple of 64 and less than one block
        // of latency remains; otherwise the tail goes one 512-frame block at a time.
        const bool aligned = max_frames % 64 == 0 && renderer->latency_remaining() < kBlockFrames;
        while (remaining > 0) {
            const uint32_t n = static_cast<uint32_t>(
                std::min<uint64_t>(remaining, aligned ? kBlocks * batch_ * kBlockFrames : kBlockFrames));
            const int r = aligned ? renderer->finish_frames(n, tail_block_.data())
                                  : ekyr_kyrhrtf_finish(handle, n, tail_block_.data(), n);
            if (r < 0) return renderer_failure(KYR_ERR_RENDER_FAILED, "sofa finish failed: ");
            // A return of 0 means the renderer has nothing more, which ends the tail early.
            if (r == 0) break;
            // Capped, so *out never holds more than max_frames tail frames. Example: 1600 frames
            // with batch_ 1 takes 1536, then 64.
            const uint64_t taken = std::min<uint64_t>(static_cast<uint64_t>(r), remaining);
            out->insert(out->end(), tail_block_.begin(), tail_block_.begin() + 2 * static_cast<ptrdiff_t>(taken));
            remaining -= taken;
        }
    } catch (const std::bad_alloc&) {
        // Also drops the output moved in above, so nothing partial is returned.
        out->clear();
        return out_of_memory("rendering the tail");
    }
    return {};
}

Status KyrhrtfRuntime::reset() {
    if (handle == nullptr) return render_fail(KYR_ERR_STATE, "binaural runtime is not open");
    // The renderer is reset first; if it fails, the runtime's state is left as it was.
    if (ekyr_kyrhrtf_reset(handle) != 0) return render_fail(KYR_ERR_RENDER_FAILED, "sofa reset failed");
    timeline.reset();
    output.clear();
    input_fill = 0;
    submitted_samples = 0;
    rendered_samples = 0;
    pending_frames_ = 0;
    // submitted_samples is now zero, so a frame count asked for since open takes effect here.
    if (!apply_frames_per_call()) return out_of_memory("resetting");
    return {};
}

}  // namespace kyr::binaural
