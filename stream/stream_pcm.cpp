// Objects16 and speaker-layout PCM pushes: both become whole Objects16
// frames in the pending queue, which the output renders as it can.
#include <algorithm>
#include <cstring>
#include <string>

#include "base/constants.h"
#include "stream/stream_impl.h"

namespace kyr::stream {

namespace {

constexpr size_t kFrame = kyr::kFrameSamples;
constexpr size_t kPlanes = kyr::kObjectPlanes;
constexpr size_t kFrameFloats = kPlanes * kFrame;

}  // namespace

// Appends `samples` samples per plane (planes `plane_stride` floats apart)
// to the partial frame, moving it to the pending queue whenever it fills.
void Stream::Impl::append_objects16_frame(const float* planes, size_t plane_stride, size_t samples) {
    if (objects16_partial_fill == 0 && samples == kFrame) {
        const size_t at = objects16_pending.data.size();
        objects16_pending.data.resize(at + kFrameFloats);
        for (size_t k = 0; k < kPlanes; ++k) {
            std::memcpy(&objects16_pending.data[at + k * kFrame], planes + k * plane_stride, kFrame * sizeof(float));
        }
        return;
    }
    objects16_partial.resize(kFrameFloats);
    size_t done = 0;
    while (done < samples) {
        const size_t n = std::min(samples - done, kFrame - objects16_partial_fill);
        for (size_t k = 0; k < kPlanes; ++k) {
            std::memcpy(&objects16_partial[k * kFrame + objects16_partial_fill], planes + k * plane_stride + done,
                        n * sizeof(float));
        }
        objects16_partial_fill += n;
        done += n;
        if (objects16_partial_fill == kFrame) {
            objects16_pending.data.insert(objects16_pending.data.end(), objects16_partial.begin(),
                                          objects16_partial.end());
            objects16_partial_fill = 0;
        }
    }
}

// At the end of the input a partly filled frame of either kind is rendered
// with silence after its last sample.
void Stream::Impl::complete_partial_frames() {
    if (pcm_input.configured() && pcm_input.pending_frames() > 0) {
        const size_t n = pcm_input.pending_frames();
        if (pcm_input.take_partial_frame(&frame_scratch).ok()) append_objects16_frame(frame_scratch.data(), kFrame, n);
    }
    if (objects16_partial_fill > 0) {
        for (size_t k = 0; k < kPlanes; ++k) {
            std::fill(objects16_partial.begin() + static_cast<std::ptrdiff_t>(k * kFrame + objects16_partial_fill),
                      objects16_partial.begin() + static_cast<std::ptrdiff_t>((k + 1) * kFrame), 0.0f);
        }
        objects16_pending.data.insert(objects16_pending.data.end(), objects16_partial.begin(), objects16_partial.end());
        objects16_partial_fill = 0;
    }
}

// Room for more objects16 or speaker-layout PCM input, in samples per
// plane: what is queued as whole frames, in the partial frame and in the
// speaker-layout input counts against the limit.
size_t Stream::Impl::objects16_room() const {
    size_t waiting = objects16_pending.unread() / kFrameFloats * kFrame + objects16_partial_fill;
    if (pcm_input.configured()) waiting += pcm_input.pending_frames();
    return waiting >= kMaxQueuedFrames * kFrame ? 0 : kMaxQueuedFrames * kFrame - waiting;
}

// Appends one block of an objects16 push (`samples` per plane, planes 1536
// floats apart), or nothing when a sample of it is not a finite number
// (false).  A whole frame is looked at while it is copied.
bool Stream::Impl::append_finite_objects16(const float* block, size_t samples) {
    if (objects16_partial_fill == 0 && samples == kFrame) {
        const size_t at = objects16_pending.data.size();
        objects16_pending.data.resize(at + kFrameFloats);
        if (dsp::copy_until_nonfinite(objects16_pending.data.data() + at, block, kFrameFloats) == kFrameFloats) {
            return true;
        }
        objects16_pending.data.resize(at);
        return false;
    }
    for (size_t k = 0; k < kPlanes; ++k) {
        if (dsp::first_nonfinite(block + k * kFrame, samples) != samples) return false;
    }
    append_objects16_frame(block, kFrame, samples);
    return true;
}

// The earliest sample of a block that is not a finite number (the lowest
// plane on a tie), the block's first sample being sample `first` from the
// stream's start.
dsp::NonfiniteSample Stream::Impl::find_nonfinite_objects16(const float* block, size_t samples, uint64_t first) {
    // Each plane is looked at only before the earliest found so far.
    size_t sample = samples;
    size_t plane = 0;
    for (size_t k = 0; k < kPlanes; ++k) {
        const size_t at = dsp::first_nonfinite(block + k * kFrame, sample);
        if (at < sample) {
            sample = at;
            plane = k;
        }
    }
    dsp::NonfiniteSample bad;
    if (sample == samples) return bad;
    bad.found = true;
    bad.offset = sample;
    bad.frame = (first + sample) / kFrame;
    bad.sample = static_cast<uint32_t>((first + sample) % kFrame);
    bad.channel = static_cast<uint32_t>(plane);
    bad.value = block[plane * kFrame + sample];
    return bad;
}

Status Stream::Impl::nonfinite_failure(const std::string& what, const dsp::NonfiniteSample& bad,
                                       const std::string& channel) const {
    return Status::fail(KYR_ERR_INPUT_FORMAT, "render", dsp::nonfinite_message(what, bad, channel));
}

// A push whose channel count is not the stream's: a layout named in the
// configuration fixes the count from the start, so such a push never fit;
// otherwise the first push chose the layout and the count changed.
Status Stream::Impl::pcm_channels_refusal(uint32_t channels) const {
    if (config.pcm_layout_name.empty() || config.pcm_layout_name == "auto") {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, "render", "PCM channel count changed mid-stream");
    }
    return Status::fail(KYR_ERR_INVALID_ARGUMENT, "render",
                        "PCM layout does not match the channel count: the configured " + config.pcm_layout_name +
                            " takes " + std::to_string(pcm_input.channels()) + " channels, the push has " +
                            std::to_string(channels));
}

Status Stream::Impl::push_objects16(const float* samples, size_t frames, size_t* consumed) {
    if (consumed != nullptr) *consumed = 0;
    if (!kept_failure.ok()) return kept_failure;
    if (flushed != 0) return refuse_after_flush("render");
    if (samples == nullptr && frames != 0) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, "render", "objects16 push without samples");
    }
    if (samples == nullptr || frames == 0) return Status{};
    // The push is a run of whole-frame blocks; a last block that ends
    // inside its frame still has its planes 1536 floats apart.  Blocks go
    // in while they fit, whole ones unless the rest of the push fits, so a
    // caller goes on from the first block not taken.  Each is looked at as
    // it goes in: a NaN or an infinity ends the push, the blocks before its
    // own taken, its block and the rest refused.
    size_t taken = 0;
    for (;;) {
        const size_t room = objects16_room();
        size_t n = frames - taken <= room ? frames - taken : room / kFrame * kFrame;
        const float* first = samples + taken / kFrame * kFrameFloats;
        Status refused;
        for (size_t b = 0; kFrame * b < n; ++b) {
            const float* block = first + b * kFrameFloats;
            const size_t m = std::min(n - kFrame * b, kFrame);
            if (append_finite_objects16(block, m)) continue;
            const dsp::NonfiniteSample bad = find_nonfinite_objects16(block, m, input_taken.objects16 + kFrame * b);
            refused = nonfinite_failure("the objects16 input pushed to the stream", bad,
                                        "plane " + std::to_string(bad.channel) + (bad.channel == 0 ? " (LFE)" : ""));
            n = kFrame * b;
            break;
        }
        taken += n;
        input_taken.objects16 += n;
        if (consumed != nullptr) *consumed = taken;
        Status s = process_objects16_frames(false);
        if (!s.ok()) return s;
        if (!refused.ok()) return refused;
        if (taken == frames || n == 0) return s;
    }
}

Status Stream::Impl::push_pcm_layout(const float* samples, size_t frames, uint32_t channels, size_t* consumed) {
    if (consumed != nullptr) *consumed = 0;
    if (!kept_failure.ok()) return kept_failure;
    if (flushed != 0) return refuse_after_flush("render");
    if (samples == nullptr && frames != 0) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, "render", "PCM layout push without samples");
    }
    if (samples == nullptr || frames == 0) return Status{};
    if (pcm_input.configured()) {
        if (static_cast<int64_t>(channels) != pcm_input.channels()) return pcm_channels_refusal(channels);
    } else {
        const int count = channels > 64 ? -1 : static_cast<int>(channels);
        Status s = pcm_input.configure(config.pcm_layout_name, count, config.gain_db);
        if (!s.ok()) return s;
    }
    // Everything appended is taken, whether it became a frame now or waits
    // for the rest of its frame: a caller that retries must not push it
    // again.  Samples go in while they fit; every rendered frame makes room
    // for more.  Each is looked at as it goes in: a NaN or an infinity ends
    // the push, the sample frames before it taken, it and the rest refused.
    size_t taken = 0;
    for (;;) {
        size_t n = std::min(frames - taken, objects16_room());
        Status refused;
        if (n != 0) {
            const float* from = samples + taken * channels;
            const dsp::NonfiniteSample bad = dsp::find_nonfinite_frame(from, n, channels, input_taken.pcm_layout);
            if (bad.found) {
                const virtual_speaker::Layout& layout = *pcm_input.layout();
                refused = nonfinite_failure(
                    std::string("the ") + layout.name + " PCM pushed to the stream", bad,
                    "channel " + std::to_string(bad.channel) + " (" + layout.channels[bad.channel].label + ")");
                n = bad.offset;
            }
            Status s = pcm_input.append(from, n);
            if (!s.ok()) return s;
            taken += n;
            input_taken.pcm_layout += n;
        }
        if (consumed != nullptr) *consumed = taken;
        while (pcm_input.frame_ready()) {
            Status s = pcm_input.take_frame(&frame_scratch);
            if (!s.ok()) return s;
            append_objects16_frame(frame_scratch.data(), kFrame, kFrame);
            s = process_objects16_frames(false);
            if (!s.ok()) return s;
        }
        // Frames held back while the output was full go on as soon as the
        // caller has pulled, even when this push completed no frame.
        Status s = process_objects16_frames(false);
        if (!s.ok()) return s;
        if (!refused.ok()) return refused;
        if (taken == frames || n == 0) return s;
    }
}

}  // namespace kyr::stream
