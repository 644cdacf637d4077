// Shared pieces of the speaker tests: metadata events in the exported
// panner's array form, random signals, and a reference panner that follows
// the per-sample description literally (object-major loops, gains
// interpolated sample by sample) against which the block kernels are
// compared bit for bit.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ekyr_speaker.h"
#include "speaker/speaker_renderer.h"
#include "speaker/speaker_trim.h"

namespace kyr::test {

// One metadata event of the panner: every object's position, region,
// elevation flag and gain.
struct PanEvent {
    // Sample offset of the event. The reference panner applies it at block (offset + 15) / 32, the
    // nearest 32-sample block boundary.
    uint32_t offset = 0;
    // Ramp length in samples. It is rounded the same way to a whole number of 32-sample blocks.
    uint32_t ramp = 0;
    // Fifteen objects, each with three 16-bit coordinates.
    uint16_t position[15][3] = {};
    uint8_t region[15] = {};
    // Elevation defaults to on and gain to 1 for every object.
    uint8_t elevation[15] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    double gain[15] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
};

// The flat arrays of ekyr_speaker_renderer_process for a list of events.
struct EventArrays {
    std::vector<uint32_t> offsets, ramps;
    std::vector<uint16_t> positions;
    std::vector<uint8_t> regions, elevation;
    std::vector<double> gains;

    // Flattens the events event by event and object by object. Each event adds 15 offsets-worth of
    // objects: 45 position values and 15 each of regions, elevation flags and gains. process
    // indexes the arrays with exactly these strides.
    explicit EventArrays(const std::vector<PanEvent>& events) {
        for (const PanEvent& e : events) {
            offsets.push_back(e.offset);
            ramps.push_back(e.ramp);
            for (int k = 0; k < 15; ++k) {
                for (int a = 0; a < 3; ++a) positions.push_back(e.position[k][a]);
                regions.push_back(e.region[k]);
                elevation.push_back(e.elevation[k]);
                gains.push_back(e.gain[k]);
            }
        }
    }
    uint32_t count() const { return static_cast<uint32_t>(offsets.size()); }
};

// Runs the C entry point on a list of events. The flat arrays live until the call returns.
inline int32_t process(ekyr_speaker_renderer* r, const float* pcm, uint32_t samples,
                       const std::vector<PanEvent>& events, const ekyr_speaker_controls* controls, double* out) {
    const EventArrays a(events);
    return ekyr_speaker_renderer_process(r, pcm, samples, a.count(), a.offsets.data(), a.ramps.data(),
                                         a.positions.data(), a.regions.data(), a.elevation.data(), a.gains.data(),
                                         controls, out);
}

// Uniform noise in [-1, 1) from a fixed seed, so runs are reproducible.
inline std::vector<float> noise(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (float& x : v) x = d(rng);
    return v;
}

inline PanEvent random_event(std::mt19937& rng, uint32_t offset, uint32_t ramp) {
    PanEvent e;
    e.offset = offset;
    e.ramp = ramp;
    // A coin value of 0 comes up 1 time in 4. On that case a region is drawn from 0 to 6 (which
    // can itself be 0), and the gain is forced to 0.
    std::uniform_int_distribution<int> q(0, 32767), region(0, 6), coin(0, 3);
    std::uniform_real_distribution<double> gain(0.0, 1.5);
    for (int k = 0; k < 15; ++k) {
        for (auto& c : e.position[k]) c = static_cast<uint16_t>(q(rng));
        e.region[k] = static_cast<uint8_t>(coin(rng) == 0 ? region(rng) : 0);
        // Elevation is on in 3 of 4 cases. The gain is otherwise uniform in [0, 1.5).
        e.elevation[k] = static_cast<uint8_t>(coin(rng) != 0);
        e.gain[k] = coin(rng) == 0 ? 0.0 : gain(rng);
    }
    return e;
}

// The panner as described sample by sample; gains come from the tested
// panner's render_point.
class ReferencePanner {
public:
    // Gains come from the tested panner, configured with the layout bitfield.
    explicit ReferencePanner(uint32_t bitfield) { gains_.configure(bitfield); }

    // pcm holds 16 interleaved channels per frame: channel 0 is the LFE input and channels 1 to 15
    // are the objects. Only whole 32-sample blocks are rendered, and samples after the last whole
    // block stay zero. Events must come in non-decreasing block order. An event whose block is
    // already past would otherwise be skipped, holding up every event after it.
    void process(const float* pcm, uint32_t samples, const std::vector<PanEvent>& events,
                 const ekyr_speaker_controls* controls, double* out) {
        const ekyr_speaker_controls c = controls != nullptr ? *controls : kyr::speaker::default_controls();
        const int channels = gains_.channel_count();
        std::memset(out, 0, sizeof(double) * samples * channels);
        size_t e = 0;
        for (uint32_t b = 0; b < samples / 32; ++b) {
            // Every event belonging to block b is applied before any of its samples are rendered.
            for (; e < events.size() && (events[e].offset + 15) / 32 == b; ++e) apply(events[e], c);
            for (uint32_t n = 0; n < 32; ++n) {
                const size_t f = 32 * b + n;
                // When bit 2 of the primary group bitfield is set, the LFE input is copied
                // unchanged to output channel 3.
                if ((gains_.primary->group_bitfield & 4u) != 0) out[f * channels + 3] = pcm[f * 16];
            }
            for (int k = 0; k < 15; ++k) {
                for (int s = 0; s < channels; ++s) {
                    // A settled gain of exactly zero contributes nothing, so the slot is skipped.
                    if (target_[k][s] == 0.0 && remaining_[k][s] == 0) continue;
                    const int ch = gains_.channel_map[s];
                    for (uint32_t n = 0; n < 32; ++n) {
                        const size_t f = 32 * b + n;
                        const double in = pcm[f * 16 + k + 1];
                        if (remaining_[k][s] == 0) {
                            out[f * channels + ch] += in * target_[k][s];
                        } else {
                            // During a ramp, the gain rises linearly within the block from current
                            // toward current + step, as step·n/32.
                            out[f * channels + ch] += in * (current_[k][s] + step_[k][s] * n / 32.0);
                        }
                    }
                    // After each block the gain advances one step. On the final step it snaps to
                    // the target, so accumulated rounding cannot linger.
                    if (remaining_[k][s] == 0) {
                        current_[k][s] = target_[k][s];
                    } else {
                        current_[k][s] += step_[k][s];
                        if (--remaining_[k][s] == 0) current_[k][s] = target_[k][s];
                    }
                }
            }
        }
        // Events beyond the last whole block still update the state.
        for (; e < events.size(); ++e) apply(events[e], c);
    }

private:
    // Computes each object's new gains; bypass uses index k + 1 because entry 0 is the LFE
    // channel. The ramp is rounded to blocks: 48 samples gives 1 block, 49 gives 2. A change under
    // 0.0001, or a ramp of zero blocks, jumps straight to the new gain. Otherwise the gain moves
    // in rb equal steps.
    void apply(const PanEvent& ev, const ekyr_speaker_controls& c) {
        for (int k = 0; k < 15; ++k) {
            double g[16];
            gains_.render_point(ev.position[k], ev.region[k], ev.elevation[k] != 0, ev.gain[k], c, c.bypass[k + 1] != 0,
                                g);
            const uint32_t rb = (ev.ramp + 15) / 32;
            for (int s = 0; s < gains_.channel_count(); ++s) {
                target_[k][s] = g[s];
                if (std::abs(g[s] - current_[k][s]) < 0.0001 || rb == 0) {
                    current_[k][s] = g[s];
                    step_[k][s] = 0.0;
                    remaining_[k][s] = 0;
                } else {
                    step_[k][s] = (g[s] - current_[k][s]) / rb;
                    remaining_[k][s] = static_cast<int32_t>(rb);
                }
            }
        }
    }

    ekyr::speaker::Renderer gains_;
    // Per object and render slot: the gain in effect at the start of the next block.
    double current_[15][16] = {};
    // Per object and render slot: the gain the ramp ends on.
    double target_[15][16] = {};
    // Per object and render slot: the gain added after each ramp block.
    double step_[15][16] = {};
    // Per object and render slot: ramp blocks left, with 0 meaning the gain is settled.
    int32_t remaining_[15][16] = {};
};

}  // namespace kyr::test
