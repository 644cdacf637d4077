/*
 * Turns interleaved speaker-layout PCM into Objects16 frames. configure must come first: it picks
 * the layout (by channel count for an empty or "auto" name, else by name with a matching count),
 * turns the dB gain into a linear factor and builds one fixed OAMD update placing each
 * loudspeaker's plane. append queues interleaved samples, and take_frame or take_partial_frame
 * convert the oldest of them, scaled, onto their planes.
 */
#include "stream/virtual_speaker.h"

#include <algorithm>
#include <cmath>

#include "base/constants.h"

namespace kyr::virtual_speaker {

namespace {

constexpr size_t kFrame = kyr::kFrameSamples;
constexpr size_t kFrameFloats = kyr::kObjectPlanes * kFrame;
// Consumed input is moved out of the way only past this many floats.
constexpr uint64_t kCompactAfter = 1048575;

Status not_matching() {
    return Status::fail(KYR_ERR_INVALID_ARGUMENT, "render", "PCM layout does not match the channel count");
}

}  // namespace

// LFE channels go to plane 0 and the others to planes 1, 2, … in order; slots past the channel
// count get -1. For three channels with the LFE third: 1, 2, 0, then -1.
void plane_assignment(const Layout& layout, int planes[8]) {
    int next = 1;
    for (int j = 0; j < 8; ++j) {
        if (j >= layout.channel_count) {
            planes[j] = -1;
        } else if (layout.channels[j].is_lfe) {
            planes[j] = 0;
        } else {
            planes[j] = next++;
        }
    }
}

void channel_q15(const Channel& channel, int16_t out[3]) {
    // Loudspeakers sit on the walls or in the middle of the room; anything
    // between is taken as the middle.
    out[0] = channel.x <= -0.999 ? 0 : (channel.x >= 0.999 ? 32767 : 16384);
    // Front (y near 1) maps to 0 and back to 32767.
    out[1] = channel.y >= 0.999 ? 0 : (channel.y <= -0.999 ? 32767 : 16384);
    // Height as the bed channels map it: trunc(z x 32767), clamped.
    const double z = std::trunc(channel.z * 32767.0);
    // For z = 0.5, trunc(16383.5) gives 16383; a negative z clamps to 0 and a NaN z becomes 0.
    out[2] = static_cast<int16_t>(std::clamp(std::isnan(z) ? 0.0 : z, 0.0, 32767.0));
}

Status Input::configure(const std::string& name, int channels, double gain_db) {
    const Layout* row = nullptr;
    if (name.empty() || name == "auto") {
        row = detect_layout(channels);
    } else {
        row = find_layout(name);
        // A known name with another channel count is refused just like an unknown name.
        if (row != nullptr && row->channel_count != channels) row = nullptr;
    }
    if (row == nullptr) return not_matching();

    layout_ = row;
    channels_ = channels;
    // The gain is in amplitude dB: -6 dB gives about 0.501.
    gain_ = std::pow(10.0, gain_db / 20.0);
    pending_.clear();
    consumed_ = 0;
    update_.sample_offset = 0;
    update_.ramp_duration = 0;
    update_.object_count = 16;
    int planes[8];
    plane_assignment(*row, planes);
    // Positions are indexed by plane, so the LFE channel's position lands in slot 0.
    for (int j = 0; j < row->channel_count; ++j) channel_q15(row->channels[j], update_.positions[planes[j]]);
    return Status{};
}

void Input::reset() {
    pending_.clear();
    consumed_ = 0;
}

Status Input::append(const float* samples, size_t frames) {
    if (samples == nullptr || frames == 0) return Status{};
    if (!configured()) return Status::fail(KYR_ERR_STATE, "render", "virtual speaker input is not configured");
    pending_.insert(pending_.end(), samples, samples + frames * static_cast<size_t>(channels_));
    return Status{};
}

bool Input::frame_ready() const {
    // A frame is ready once at least kFrame sample frames of channels_ floats are unread.
    return configured() && pending_.size() - consumed_ >= static_cast<size_t>(channels_) * kFrame;
}

size_t Input::pending_frames() const {
    if (!configured()) return 0;
    return (pending_.size() - consumed_) / static_cast<size_t>(channels_);
}

// The next `frames` (at most 1536) input frames into an Objects16 frame.
void Input::convert(size_t frames, std::vector<float>* out) {
    // Starts from silence, so unused planes and samples past `frames` stay zero.
    out->assign(kFrameFloats, 0.0f);
    int planes[8];
    plane_assignment(*layout_, planes);
    const float g = static_cast<float>(gain_);
    const size_t n = static_cast<size_t>(channels_);
    const float* src = pending_.data() + consumed_;
    for (size_t j = 0; j < n; ++j) {
        float* plane = out->data() + static_cast<size_t>(planes[j]) * kFrame;
        for (size_t k = 0; k < frames; ++k) plane[k] = g * src[k * n + j];
    }
    consumed_ += n * frames;
    // The consumed prefix is erased only past kCompactAfter floats, keeping each take cheap.
    if (consumed_ == pending_.size()) {
        pending_.clear();
        consumed_ = 0;
    } else if (consumed_ > kCompactAfter) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
}

Status Input::take_frame(std::vector<float>* out) {
    if (out == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, "render", "objects16 output is null");
    if (!frame_ready()) return Status::fail(KYR_ERR_STATE, "render", "no complete PCM frame is buffered");
    convert(kFrame, out);
    return Status{};
}

Status Input::take_partial_frame(std::vector<float>* out) {
    if (out == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, "render", "objects16 output is null");
    if (!configured()) return Status::fail(KYR_ERR_STATE, "render", "virtual speaker input is not configured");
    // With nothing pending this still yields a silent frame.
    convert(std::min(pending_frames(), static_cast<size_t>(kFrame)), out);
    return Status{};
}

}  // namespace kyr::virtual_speaker
