// Turning Objects16 frames into the configured output, the output queue's
// waiting frames, the release of personalized-headphone bursts and the
// pinning of bed objects.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/constants.h"
#include "core/bed_channels.h"
#include "core/bed_layout_map.h"
#include "speaker/speaker_step.h"
#include "stream/stream_impl.h"

namespace kyr::stream {

namespace {

constexpr size_t kFrame = kyr::kFrameSamples;
constexpr size_t kFrameFloats = kyr::kObjectPlanes * kFrame;

// Whether any of `count` values would be NaN or an infinity once the output
// holds it as a float.
bool any_nonfinite_float(const double* values, size_t count) {
    constexpr float kLargest = std::numeric_limits<float>::max();
    bool any = false;
    for (size_t i = 0; i < count; ++i) any |= !(std::fabs(static_cast<float>(values[i])) <= kLargest);
    return any;
}

}  // namespace

Status Stream::Impl::nonfinite_output(float value, size_t channel, size_t sample, const std::string& where) const {
    return Status::fail(KYR_ERR_RENDER_FAILED, "render",
                        where + ": the rendered output is not finite: " + dsp::nonfinite_kind(value) + " in channel " +
                            std::to_string(channel) + " at sample " + std::to_string(counters.samples_output + sample) +
                            " of the output");
}

Status Stream::Impl::append_rendered(const std::vector<double>& values, const std::string& where) {
    const size_t at = output.data.size();
    if (append_output(values, 0, values.size())) return Status{};
    const size_t bad = dsp::first_nonfinite(output.data.data() + at, values.size());
    const float value = output.data[at + bad];
    output.data.resize(at);
    const size_t channels = std::max<size_t>(output_channels, 1);
    return nonfinite_output(value, bad % channels, bad / channels, where);
}

Status Stream::Impl::append_rendered_planes(const std::vector<float>& frame) {
    // A block copy, then a look at what it left in the cache: faster than
    // one pass that copies and looks at once.
    const size_t at = output.data.size();
    output.data.insert(output.data.end(), frame.begin(), frame.end());
    const size_t bad = dsp::first_nonfinite(output.data.data() + at, frame.size());
    if (bad == frame.size()) return Status{};
    output.data.resize(at);
    return nonfinite_output(frame[bad], bad / kFrame, bad % kFrame, frame_words());
}

std::string Stream::Impl::frame_words() const {
    return "frame " + std::to_string(counters.frames_rendered);
}

uint64_t Stream::Impl::frames_waiting() const {
    uint64_t ready = output_channels == 0 ? 0 : output.unread() / output_channels;
    if (rosella_active) ready += rosella_output.unread() / 2;
    return ready;
}

// The frame's own OAMD update, else the loudspeaker positions of
// speaker-layout PCM input, else none.
const oamd::OamdUpdate* Stream::Impl::frame_update() const {
    if (current.has_oamd) return &current.oamd;
    if (pcm_input.configured()) return &pcm_input.update();
    return nullptr;
}

bool Stream::Impl::append_output(const std::vector<double>& values, size_t first, size_t count) {
    const size_t at = output.data.size();
    output.data.resize(at + count);
    float* dst = output.data.data() + at;
    const double* src = values.data() + first;
    // The largest exponent field of what is stored, taken in the same
    // vector steps as the conversion: all ones for NaN and infinities.
    constexpr uint32_t kExponent = 0x7f800000u;
    uint32_t top = 0;
    for (size_t i = 0; i < count; ++i) {
        const float f = static_cast<float>(src[i]);
        dst[i] = f;
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        top = std::max(top, bits & kExponent);
    }
    return top != kExponent;
}

Status Stream::Impl::render_objects16(const std::vector<float>& frame) {
    if (config.output_kind == kOutputObjects16) {
        // The planes go out as they are, but the gain they carry may have
        // taken a finite sample of the input beyond the float range.
        const Status appended = append_rendered_planes(frame);
        if (!appended.ok()) return appended;
        counters.frames_rendered += 1;
        counters.samples_output += kFrame;
        return Status{};
    }
    if (speaker_active) {
        std::string error;
        const Status s = speaker::step(&speaker, frame, frame_update(), &error);
        if (!s.ok()) return Status::fail(s.code, "render", error.empty() ? s.message : error);
        const Status appended = append_rendered(speaker.output, frame_words());
        if (!appended.ok()) return appended;
        counters.frames_rendered += 1;
        counters.samples_output += kFrame;
        return Status{};
    }
    return render_binaural(frame);
}

Status Stream::Impl::render_binaural(const std::vector<float>& frame) {
    if (binaural == nullptr) return Status::fail(KYR_ERR_STATE, "render", "binaural runtime is not open");
    Status s = binaural->submit_frame(frame.data(), frame_update(), static_cast<int64_t>(counters.frames_rendered),
                                      static_cast<int64_t>(current.oamd_sample_offset), config.object_delay_samples);
    if (!s.ok()) return s;
    binaural->take_output(&binaural_scratch);
    // Nothing of a frame or burst holding a sample that is not finite goes
    // out; the stream fails at this frame.
    const size_t produced = binaural_scratch.size();
    if (rosella_active) {
        const double* burst = binaural_scratch.data();
        if (any_nonfinite_float(burst, produced)) {
            size_t bad = 0;
            while (std::isfinite(static_cast<float>(burst[bad]))) ++bad;
            return nonfinite_output(static_cast<float>(burst[bad]), bad % 2, bad / 2, frame_words());
        }
        // Bursts wait here and enter the output one frame's worth at a time.
        rosella_output.data.insert(rosella_output.data.end(), binaural_scratch.begin(), binaural_scratch.end());
        release_rosella_output(kFrame);
    } else {
        s = append_rendered(binaural_scratch, frame_words());
        if (!s.ok()) return s;
    }
    counters.frames_rendered += 1;
    counters.samples_output += produced / 2;
    return Status{};
}

void Stream::Impl::release_rosella_output(size_t max_frames) {
    if (!rosella_active || max_frames == 0) return;
    const size_t n = std::min(max_frames, rosella_output.unread() / 2);
    if (n == 0) return;
    // Bursts are judged as they arrive.
    (void)append_output(rosella_output.data, static_cast<size_t>(rosella_output.read), 2 * n);
    rosella_output.consume(2 * n, kNeverCompact);
}

void Stream::Impl::apply_bed_positions(const FrameMetadata& frame) {
    if (beds_applied || frame.beds.empty()) return;
    // Beds are pinned only in a programme made of beds alone.
    const bool pin = frame.has_oamd && joc::update_pins_beds(frame.oamd);
    const joc::BedLayout layout = joc::resolve_bed_layout(frame.beds, pin);
    if (!layout.valid) return;
    beds_applied = true;
    if (!layout.flag) return;
    for (size_t i = 0; i < layout.channels.size() && i < 15; ++i) {
        const joc::BedChannel c = layout.channels[i];
        double p[3] = {0.0, 0.0, 0.0};
        if (joc::bed_channel_adm_position(c, p) && binaural != nullptr) {
            binaural->set_fixed_position(static_cast<int>(i) + 1, p);
        }
        if (speaker_active) {
            uint16_t q[3] = {0, 0, 0};
            if (joc::speaker_bed_anchor(static_cast<uint32_t>(speaker.layout.code), c, q)) {
                speaker.bed_anchor_set[i] = true;
                for (int a = 0; a < 3; ++a) speaker.bed_anchors[i][a] = static_cast<int16_t>(q[a]);
            }
        }
    }
}

Status Stream::Impl::process_objects16_frames(bool flushing) {
    Status result;
    while (objects16_pending.unread() >= kFrameFloats) {
        if (!flushing && output_full()) break;
        frame_scratch.assign(objects16_pending.front(), objects16_pending.front() + kFrameFloats);
        objects16_pending.read += kFrameFloats;
        result = keep(render_objects16(frame_scratch));
        if (!result.ok()) break;  // the failed frame stays consumed
        counters.frames_processed += 1;
        counters.samples_processed += kFrame;
    }
    objects16_pending.compact(kInputCompactAfter);
    return result;
}

}  // namespace kyr::stream
