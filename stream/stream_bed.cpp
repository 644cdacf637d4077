// Core PCM input: the decoded bed of the E-AC-3 stream, paired by order
// with the queued audio frames, de-interleaved by the bed plan and rebuilt
// into 16 object planes.
#include <algorithm>
#include <string>

#include "base/constants.h"
#include "core/bed_plan.h"
#include "core/objects16.h"
#include "dsp/pcm_check.h"
#include "stream/stream_impl.h"

namespace kyr::stream {

namespace {

constexpr size_t kFrame = kyr::kFrameSamples;

}  // namespace

Status Stream::Impl::push_bed(const float* samples, size_t frames, uint32_t channels, size_t* consumed) {
    if (consumed != nullptr) *consumed = 0;
    if (!kept_failure.ok()) return kept_failure;
    if (joc_renderer == nullptr) return Status::fail(KYR_ERR_STATE, "dsp", "stream is not an E-AC-3 input");
    if (flushed != 0) return refuse_after_flush("dsp");
    if (channels != 6 && channels != 8) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, "dsp",
                            "the core PCM must be interleaved as 6 or 8 channels, got " + std::to_string(channels));
    }
    if (core_pcm_channels == 0) core_pcm_channels = channels;
    if (channels != core_pcm_channels) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, "dsp",
                            "the core PCM channel count changed from " + std::to_string(core_pcm_channels) + " to " +
                                std::to_string(channels));
    }
    if (samples == nullptr && frames != 0) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, "dsp", "core PCM push without samples");
    }
    // PCM that cannot feed the programme is not taken: the failure is the
    // programme's and kept, and the push reports nothing consumed.
    if (Status fit = keep(check_bed_fit()); !fit.ok()) return fit;
    // Samples go in while fewer than the queue's limit of frames wait;
    // every rendered frame makes room for more.  Each is looked at as it
    // goes in: a NaN or an infinity ends the push, the sample frames before
    // it taken, it and the rest refused.
    size_t taken = 0;
    for (;;) {
        size_t n = std::min(frames - taken, bed_room());
        Status refused;
        if (n != 0) {
            const float* from = samples + taken * channels;
            const dsp::NonfiniteSample bad = dsp::find_nonfinite_frame(from, n, channels, input_taken.core_pcm);
            if (bad.found) {
                refused = nonfinite_core_failure(bad);
                n = bad.offset;
            }
            bed_pending.data.insert(bed_pending.data.end(), from, from + n * channels);
            taken += n;
            input_taken.core_pcm += n;
        }
        if (consumed != nullptr) *consumed = taken;
        Status s = process_ready_frames(false);
        if (!s.ok()) return s;
        if (!refused.ok()) return refused;
        if (taken == frames || n == 0) return s;
    }
}

Status Stream::Impl::nonfinite_core_failure(const dsp::NonfiniteSample& bad) {
    // The channel's name once the stream knows its bed.
    resolve_bed_plan();
    return Status::fail(KYR_ERR_INPUT_FORMAT, "dsp",
                        dsp::nonfinite_message("the core PCM pushed to the stream", bad,
                                               joc::core_channel_text(bed_positions, bad.channel)));
}

// Room for more core PCM, in sample frames.
size_t Stream::Impl::bed_room() const {
    const size_t waiting = bed_pending.unread() / core_pcm_channels;
    return waiting >= kMaxQueuedFrames * kFrame ? 0 : kMaxQueuedFrames * kFrame - waiting;
}

bool Stream::Impl::resolve_bed_plan() {
    if (bed_plan_channels != 0) return true;
    const FrameMetadata* first = nullptr;
    for (const FrameMetadata& f : queue) {
        if (f.has_joc) {
            first = &f;
            break;
        }
    }
    if (first == nullptr) return false;
    joc::BedPlan plan;
    const Status s = joc::compute_bed_plan(first->has_independent ? &first->independent : nullptr,
                                           first->has_independent, first->has_dependent, first->chanmap_present,
                                           first->chanmap, first->joc.joc_dmx_config_idx, &plan);
    if (!s.ok()) {
        bed_plan_failed = true;
        failure = s;
        return false;
    }
    bed_plan = plan;
    bed_plan_channels = static_cast<uint64_t>(plan.bed_channels);
    bed_positions = joc::bed_positions(first->has_independent ? &first->independent : nullptr, first->has_independent,
                                       first->has_dependent, first->chanmap_present, first->chanmap);
    plan_dmx_config = first->joc.joc_dmx_config_idx;
    plan_core_channels = first->joc.num_core_channels;
    return true;
}

// Every failure here is the programme's: kept until a reset.
Status Stream::Impl::process_ready_frames(bool flushing) {
    return keep(render_ready_frames(flushing));
}

Status Stream::Impl::check_bed_fit() {
    if (bed_plan_failed) return failure;
    resolve_bed_plan();
    if (bed_plan_failed) return failure;
    const size_t n = static_cast<size_t>(bed_plan_channels);
    if (n != 0 && core_pcm_channels != 0 && core_pcm_channels != n) {
        return Status::fail(KYR_ERR_JOC_UNSUPPORTED_VARIANT, "eac3",
                            "core_channel_count_mismatch: the caller pushed " + std::to_string(core_pcm_channels) +
                                "-channel bed PCM but joc_dmx_config_idx=" + std::to_string(plan_dmx_config) +
                                " decodes to " + std::to_string(n) + " channels");
    }
    return Status{};
}

Status Stream::Impl::render_ready_frames(bool flushing) {
    if (Status fit = check_bed_fit(); !fit.ok()) return fit;
    const size_t n = static_cast<size_t>(bed_plan_channels);
    if (n == 0) {
        if (flushing && !queue.empty()) {
            return Status::fail(KYR_ERR_EMDF_TRANSPORT, "emdf",
                                "no_contiguous_joc_container: the input carries no JOC EMDF container in any audio "
                                "frame");
        }
        return Status{};
    }
    while (bed_pending.unread() >= n * kFrame && !queue.empty()) {
        if (!flushing && output_full()) return Status{};
        FrameMetadata frame = std::move(queue.front());
        queue.pop_front();
        Status s = rebuild_frame(frame);
        if (!s.ok()) return s;
        current = std::move(frame);
        s = render_objects16(objects);
        if (!s.ok()) return s;
        counters.frames_processed += 1;
        counters.samples_processed += kFrame;
    }
    return Status{};
}

// The frame's core channels from the next 1536 frames of core PCM, then the
// 16 object planes.  The PCM is consumed before the rebuild, so a failed
// frame drops its PCM with its metadata and the next frames stay paired.
Status Stream::Impl::rebuild_frame(FrameMetadata& frame) {
    int32_t c = frame.joc.num_core_channels;
    if (!frame.has_joc) {
        c = plan_core_channels;
        frame.joc.num_core_channels = static_cast<uint8_t>(plan_core_channels);
        frame.joc.joc_dmx_config_idx = static_cast<uint8_t>(plan_dmx_config);
    }
    if (c <= 0) return Status::fail(KYR_ERR_STATE, "dsp", "the JOC core channel count is not known yet");
    const size_t channels = static_cast<size_t>(c);
    const size_t n = static_cast<size_t>(bed_plan_channels);

    core_planes.assign(channels * kFrame, 0.0f);
    lfe_plane.assign(kFrame, 0.0f);
    const float* pcm = bed_pending.front();
    for (size_t k = 0; k < channels && k < 7; ++k) {
        const int32_t i = bed_plan.core_to_bed[k];
        if (i < 0) continue;
        float* plane = core_planes.data() + k * kFrame;
        for (size_t s = 0; s < kFrame; ++s) plane[s] = pcm[n * s + static_cast<size_t>(i)];
    }
    if (bed_plan.lfe_index >= 0) {
        const size_t l = static_cast<size_t>(bed_plan.lfe_index);
        for (size_t s = 0; s < kFrame; ++s) lfe_plane[s] = pcm[n * s + l];
    }
    bed_pending.consume(n * kFrame, kInputCompactAfter);

    std::string detail;
    const Status s = joc::rebuild_objects16(joc_renderer.get(), frame.joc, core_planes.data(), lfe_plane.data(),
                                            static_cast<unsigned>(c), frame.has_joc, gain, &objects, &detail);
    if (!s.ok()) return Status::fail(s.code, "dsp", detail.empty() ? s.message : detail);
    return Status{};
}

}  // namespace kyr::stream
