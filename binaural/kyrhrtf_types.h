// Records and constants of the compiled-HRTF renderer: complex samples,
// rendering paths, the per-slot source state, and the fixed sizes of its
// filterbank (64-sample slots, 64 QMF bands, 77 hybrid bands).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ekyr::sofa_binaural {

struct Complex {
    double re = 0.0;
    double im = 0.0;
};
static_assert(sizeof(Complex) == 16, "Complex is two packed doubles");

inline constexpr uint32_t kSources = 16;
inline constexpr uint32_t kSlotSamples = 64;
inline constexpr uint32_t kMaxSlots = 8;  // one exported call renders at most 512 samples
inline constexpr uint32_t kMaxFrames = kSlotSamples * kMaxSlots;
// The runtime renders whole frames of three 512-sample blocks in one
// internal call: one frame by default, up to four where it batches frames.
inline constexpr uint32_t kFrameBlocks = 3;
inline constexpr uint32_t kMaxBlocksPerCall = 4 * kFrameBlocks;
inline constexpr uint32_t kQmfBands = 64;
inline constexpr uint32_t kHybridBands = 77;
inline constexpr uint32_t kLowHybridBands = 16;  // from QMF bands 0..2
inline constexpr uint32_t kLowQmfBands = 3;
inline constexpr uint32_t kUpperQmfBands = kQmfBands - kLowQmfBands;  // 61, each one hybrid band
inline constexpr uint32_t kHybridTaps = 13;
inline constexpr uint32_t kUpperDelaySlots = 6;  // aligns QMF bands 3..63 with the 13-tap centre
inline constexpr uint32_t kAnalysisLags = 10;    // analysis window, in slots
inline constexpr uint32_t kSynthesisLags = 10;
inline constexpr uint32_t kTerms = 36;  // real spherical harmonics of degrees 0..5
inline constexpr uint32_t kEars = 2;
inline constexpr uint32_t kLatencySamples = 961;  // QMF pair 577 + hybrid alignment 384
inline constexpr uint32_t kRingBaseRows = 256;
inline constexpr int32_t kCrossfadeSlots = 8;
inline constexpr int64_t kLateSendRampSamples = 512;
inline constexpr double kSampleRate = 48000.0;

// Source distance for a position of unit length, and the late-reverb send
// factor, per profile (near, mid, far).
inline constexpr double kDistanceM[3] = {1.00000465, 2.19327927, 6.40177584};
inline constexpr double kLateSend[3] = {0.06, 0.16, 0.28};

// One rendering path: a per-ear delay in whole slots and a per-ear complex
// gain per hybrid band (ear 0 first).  The sub-slot part of the delay is a
// per-band phase inside the coefficients.
struct Path {
    int32_t delay_left = 0;
    int32_t delay_right = 0;
    std::array<Complex, kEars * kHybridBands> coefficients{};
};

struct PathCacheKey {
    double position[3] = {0.0, 0.0, 0.0};
    double gain = 0.0;
    uint32_t profile = 0;
    uint32_t lfe = 0;
    uint32_t valid = 0;
};

// Path-set buffers per source: the set playing, the set fading in and the
// last rebuild, plus one per further block of an internal call, whose
// earlier blocks still render from the sets they were planned with.
inline constexpr int kSetBuffers = 2 + static_cast<int>(kMaxBlocksPerCall);

// One source slot.  A default source has no paths and no send: silent.
// Its path sets live in buffers whose roles rotate, so that installing a
// rebuilt set never copies it: the set playing, the set being faded in
// (while a crossfade runs) and the last rebuild, which may be either of them
// or another buffer.  During an internal call of several blocks, the sets
// that earlier blocks of the call render from are pinned.
struct alignas(64) SourceState {
    double position[3] = {0.0, 1.0, 0.0};
    uint32_t profile = 1;
    double gain = 1.0;
    uint32_t active = 1;
    uint32_t lfe = 0;
    std::vector<Path> sets[kSetBuffers];
    int current = 0;      // index of the set playing
    int incoming = -1;    // index of the set fading in; -1 when no crossfade runs
    int built = -1;       // index of the last rebuild; -1 before the first
    uint32_t pinned = 0;  // bit i: sets[i] is still to be rendered in this call
    int32_t crossfade_position = 0;
    int32_t crossfade_length = 0;
    double send_current = 0.0;
    double send_from = 0.0;
    double send_to = 0.0;
    int64_t send_position = 0;
    int64_t send_length = 0;
    PathCacheKey key;

    const std::vector<Path>& current_set() const { return sets[current]; }
    bool crossfading() const { return incoming >= 0; }
    // The buffer a rebuild may write: neither playing, nor fading in, nor
    // pinned.
    int spare_set() const {
        for (int i = 0; i < kSetBuffers; ++i) {
            if (i != current && i != incoming && (pinned & (1u << i)) == 0) return i;
        }
        return 0;  // unreachable: a call pins at most kSetBuffers - 2 more
    }

    // Back to the defaults, keeping the storage of the path sets.
    void reset();
};

// The room arguments of configure_room, as the exported call takes them.
struct RoomArguments {
    const double* room_size_m = nullptr;
    const double* listener_m = nullptr;
    const double* wall_reflection = nullptr;
    const uint32_t* late_delay_samples = nullptr;
    const double* late_feedback = nullptr;
    double speed_of_sound = 0.0;
    double late_damping = 0.0;
    double late_level = 0.0;
    const uint32_t* allpass_delay_samples = nullptr;
    const double* allpass_gain = nullptr;
    uint32_t early_enabled = 0;
    uint32_t late_enabled = 0;
};

// The 16 source channels of one call: interleaved doubles (frame-major,
// channel k of frame t at 16 t + k), planar floats (channel k at planar +
// k * plane_stride), or silence when both are null.
struct SourceInput {
    const double* interleaved = nullptr;
    const float* planar = nullptr;
    size_t plane_stride = 0;

    bool silent() const { return interleaved == nullptr && planar == nullptr; }
    double at(uint32_t channel, size_t frame) const {
        if (interleaved != nullptr) return interleaved[frame * kSources + channel];
        return static_cast<double>(planar[channel * plane_stride + frame]);
    }
};

}  // namespace ekyr::sofa_binaural
