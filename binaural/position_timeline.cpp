/*
 * Turns OAMD position updates into per-object linear ramps on the sample timeline and answers
 * where each object is at a given sample. submit_update() writes Q15 coordinates into
 * q15_positions_ and converts them, or pinned positions, into room positions. schedule() then
 * appends a ramp to each track whose target changed; the first accepted state instead sets every
 * track's starting point. positions_at() walks each track's ramps forward as queries advance, so
 * update events and queries must both come in non-decreasing sample order.
 */
#include "binaural/position_timeline.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace kyr::timeline {

namespace {

constexpr const char* kStage = "oamd";

// Finished ramps of a track are dropped once this many have gathered.
constexpr uint64_t kDropBatch = 1024;

Status timeline_fail(kyr_error code, std::string message) {
    return Status::fail(code, kStage, std::move(message));
}

// Sample arithmetic saturates: sums of caller-supplied 64-bit times must not
// overflow (an absurd time then lands at the end of the timeline).
int64_t sat_add(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return r;
}

int64_t floor_div(int64_t a, int64_t b) {
    // C++ division truncates toward zero. When the signs differ and there is a remainder, one less
    // gives the floor: -1/32 gives 0, corrected to -1.
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Nearest integer, an exact half going to the even neighbour, whatever the
// floating-point rounding mode in force.
double round_half_even(double v) {
    const double f = std::floor(v);
    const double diff = v - f;
    if (diff > 0.5) return f + 1.0;
    if (diff < 0.5) return f;
    // An exact half keeps f when f is even and steps up otherwise: 2.5 gives 2, 3.5 gives 4, and
    // -2.5 (f = -3, odd) gives -2.
    return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
}

bool same_bits(const Position& a, const Position& b) {
    // The comparison is bitwise, so -0.0 and 0.0 differ, while two NaNs with identical bits are
    // equal.
    return std::memcmp(a.data(), b.data(), sizeof(Position)) == 0;
}

// The low 16 bits of a 32-bit coordinate, as the Q15 slot stores them.
int16_t low16(int32_t v) {
    // Masking and then casting keeps the bit pattern: 0x12345 becomes 0x2345.
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFFu));
}

}  // namespace

// ---- ObjectPositionTrack ------------------------------------------------------

void ObjectPositionTrack::set_initial(const Position& xyz) {
    current = xyz;
    end_position = xyz;
}

Status ObjectPositionTrack::append(int64_t start, int64_t duration, const Position& xyz, int object) {
    if (start < 0 || duration < 0) {
        return timeline_fail(KYR_ERR_INVALID_ARGUMENT, "position transition timing must be non-negative");
    }
    if (!ramps.empty()) {
        PositionRamp& last = ramps.back();
        const int64_t end = sat_add(last.start, last.duration);
        // Ramps on one track may not overlap. A start equal to the previous end is allowed and
        // makes the two ramps meet.
        if (start < end) {
            return timeline_fail(KYR_ERR_OAMD_UNSUPPORTED_VARIANT,
                                 "overlapping_binaural_position_ramps: object " + std::to_string(object) +
                                     " has a new position update at sample " + std::to_string(start) +
                                     " before the previous ramp ends at " + std::to_string(end));
        }
        if (start == last.start && last.duration == 0) {
            // A jump followed by another event on the same grid point: the
            // later target wins, still starting from where the jump began.
            last.duration = duration;
            last.to = xyz;
            end_position = xyz;
            return Status{};
        }
    }
    // Each ramp begins at the previous target, not at wherever the object happens to be when the
    // ramp starts.
    ramps.push_back(PositionRamp{start, duration, end_position, xyz});
    end_position = xyz;
    return Status{};
}

Status ObjectPositionTrack::position_at(int64_t sample, double out[3]) {
    // Samples must not go back, because ramps behind next_ramp are no longer consulted and may
    // have been erased.
    if (sample < last_query) {
        return timeline_fail(KYR_ERR_STATE, "binaural metadata positions must be queried monotonically");
    }
    last_query = sample;
    while (next_ramp < ramps.size()) {
        const PositionRamp& r = ramps[next_ramp];
        // A ramp is finished once start + duration <= sample, and its target becomes current. A
        // zero-length ramp at or before the sample is always consumed here. So the ramp
        // interpolated below has a positive duration whenever sample >= its start, and the
        // division is never by zero.
        if (sat_add(r.start, r.duration) > sample) break;
        current = r.to;
        ++next_ramp;
    }
    // Finished ramps go in batches, so that a long programme's track stays
    // small; the last ramp stays, as append() checks new ones against it.
    if (next_ramp >= kDropBatch && 2 * next_ramp >= ramps.size()) {
        // Example: with 1100 of 1500 ramps consumed, 1100 are erased and next_ramp becomes 0. With
        // all 1024 of 1024 consumed, 1023 are erased and next_ramp becomes 1.
        const auto drop = static_cast<std::ptrdiff_t>(std::min<uint64_t>(next_ramp, ramps.size() - 1));
        ramps.erase(ramps.begin(), ramps.begin() + drop);
        next_ramp -= static_cast<uint64_t>(drop);
    }
    if (next_ramp < ramps.size()) {
        const PositionRamp& r = ramps[next_ramp];
        if (sample >= r.start) {
            // t runs from 0 at start toward 1 at start + duration, and the fma computes from + (to
            // - from) * t.
            const double t = static_cast<double>(sample - r.start) / static_cast<double>(r.duration);
            for (size_t a = 0; a < 3; ++a) out[a] = std::fma(r.to[a] - r.from[a], t, r.from[a]);
            return Status{};
        }
    }
    // Before the next ramp begins, or after the last ramp has finished, the object stays at
    // current.
    for (size_t a = 0; a < 3; ++a) out[a] = current[a];
    return Status{};
}

// ---- OamdPositionTimeline -----------------------------------------------------

OamdPositionTimeline::OamdPositionTimeline(int objects) {
    // Starting from 0 makes ensure_tracks always build the vectors. An object count of 0 or less
    // still gives one track.
    count_ = 0;
    ensure_tracks(objects);
}

Position OamdPositionTimeline::map_q15(int16_t x, int16_t y, int16_t z) {
    // Each multiplication before its division, in doubles.
    const double qx = round_half_even(static_cast<double>(x) * 62.0 / 32767.0) / 62.0;
    const double qy = round_half_even(static_cast<double>(y) * 62.0 / 32767.0) / 62.0;
    const double qz = round_half_even(static_cast<double>(z) * 15.0 / 32767.0) / 15.0;
    return Position{std::fma(2.0, std::min(qx, 1.0), -1.0), std::fma(-2.0, std::min(qy, 1.0), 1.0),
                    std::clamp(qz, -1.0, 1.0)};
}

void OamdPositionTimeline::ensure_tracks(int n) {
    // Tracks only grow: a smaller n keeps the current count, and every parallel vector grows in
    // step with tracks_.
    const int wanted = std::clamp(n, 1, kMaxTracks);
    if (count_ >= wanted) return;
    count_ = wanted;
    const size_t size = static_cast<size_t>(wanted);
    tracks_.resize(size);
    last_targets_.resize(size, Position{});
    target_known_.resize(size, 0);
    fixed_.resize(size, 0);
    fixed_positions_.resize(size, Position{});
    // scratch_targets_ is only reserved here; targets() resizes it to count_ on each use.
    scratch_targets_.reserve(size);
}

void OamdPositionTimeline::set_fixed_position(int object, const Position& xyz) {
    if (object < 1 || object > count_) return;
    const size_t i = static_cast<size_t>(object - 1);
    // targets() reads the pin, so it takes effect from the next scheduled event.
    fixed_[i] = 1;
    fixed_positions_[i] = xyz;
}

void OamdPositionTimeline::reset() {
    for (size_t slot = 0; slot < 16; ++slot) q15_positions_[slot] = {0, 0, 0};
    for (ObjectPositionTrack& t : tracks_) {
        t.current = Position{};
        t.end_position = Position{};
        // Swapping with an empty vector releases the ramps' memory, which clear() would keep.
        std::vector<PositionRamp>().swap(t.ramps);
        t.next_ramp = 0;
        // Reset to -1, so any non-negative sample is again a valid first query.
        t.last_query = -1;
    }
    std::fill(target_known_.begin(), target_known_.end(), uint8_t{0});
    std::fill(last_targets_.begin(), last_targets_.end(), Position{});
    // The next scheduled state becomes the initial one again, and schedule() refuses it once
    // processed > 0.
    initialised_ = false;
    last_event_sample_ = -1;
    updates_ = 0;
    ramps_ = 0;
}

void OamdPositionTimeline::apply_block(const oamd::FrameState& state, size_t block) {
    // Element i feeds slot i and track i - 1. Starting at 1 skips the LFE, and elements beyond the
    // track count are ignored.
    for (size_t i = 1; i < state.elements.size() && i <= static_cast<size_t>(count_); ++i) {
        const oamd::ObjectElementState& element = state.elements[i];
        // Only dynamic, active elements that have a render state for this block update their slot.
        // All other slots keep their previous Q15 values.
        if (element.kind != oamd::ObjectKind::dynamic || block >= element.render_states.size()) continue;
        const oamd::ObjectRenderState& rs = element.render_states[block];
        if (rs.inactive) continue;
        // z is used only when elevation is set, with negative values taken as 0. Otherwise the
        // object sits at ear level.
        q15_positions_[i] = {low16(rs.x), low16(rs.y), rs.elevation ? low16(std::max(rs.z, 0)) : int16_t{0}};
    }
}

void OamdPositionTimeline::targets(std::vector<Position>& out) const {
    out.resize(static_cast<size_t>(count_));
    for (size_t i = 0; i < out.size(); ++i) {
        if (fixed_[i]) {
            out[i] = fixed_positions_[i];
        } else {
            // Track i reads slot i + 1, which skips slot 0.
            const std::array<int16_t, 3>& q = q15_positions_[i + 1];
            out[i] = map_q15(q[0], q[1], q[2]);
        }
    }
}

Status OamdPositionTimeline::schedule(const std::vector<Position>& target, int64_t event, int64_t ramp_duration,
                                      int64_t object_delay, int64_t processed) {
    // Equal event samples are allowed; only a decrease fails.
    if (event < last_event_sample_) {
        return timeline_fail(KYR_ERR_OAMD_UNSUPPORTED_VARIANT, "non_monotonic_binaural_updates: event sample " +
                                                                   std::to_string(event) + " follows " +
                                                                   std::to_string(last_event_sample_));
    }
    last_event_sample_ = event;
    if (!initialised_) {
        if (processed > 0) {
            return timeline_fail(KYR_ERR_OAMD_UNSUPPORTED_VARIANT,
                                 "late_initial_binaural_state: the first OAMD state arrived after sample " +
                                     std::to_string(processed) +
                                     " had been processed, so sample 0 cannot be backfilled");
        }
        // target has one entry per track, because targets() sized it to count_.
        for (size_t i = 0; i < tracks_.size(); ++i) {
            tracks_[i].set_initial(target[i]);
            last_targets_[i] = target[i];
            target_known_[i] = 1;
        }
        initialised_ = true;
        return Status{};
    }
    // The delayed event to the nearest multiple of 32 samples, an exact half
    // going down.
    const int64_t start = 32 * floor_div(sat_add(sat_add(event, object_delay), 15), 32);
    // A negative ramp duration becomes a jump.
    const int64_t duration = std::max<int64_t>(ramp_duration, 0);
    for (size_t i = 0; i < tracks_.size(); ++i) {
        // A track whose target is bitwise unchanged gets no ramp, so a repeated state appends
        // nothing and cannot trip the overlap check.
        if (target_known_[i] && same_bits(last_targets_[i], target[i])) continue;
        Status s = tracks_[i].append(start, duration, target[i], static_cast<int>(i) + 1);
        // On failure, tracks earlier in this loop keep the ramp they just received.
        if (!s.ok()) return s;
        last_targets_[i] = target[i];
        target_known_[i] = 1;
        ++ramps_;
    }
    return Status{};
}

Status OamdPositionTimeline::submit_update(const oamd::OamdUpdate& update, int64_t frame_start, int64_t outer_offset,
                                           int64_t object_delay, int64_t processed) {
    if (frame_start < 0 || outer_offset < 0 || object_delay < 0) {
        return timeline_fail(KYR_ERR_INVALID_ARGUMENT,
                             "OAMD frame, outer offset and object delay must be non-negative");
    }
    const int64_t frame_event = sat_add(frame_start, outer_offset);
    if (update.frame_state_present) {
        const oamd::FrameState& state = update.frame_state;
        // Element 0 is the LFE, which has no track.
        ensure_tracks(static_cast<int>(std::min<uint32_t>(state.object_count, kMaxTracks + 1)) - 1);
        // A state without block timings still counts as one block, using a default BlockTiming.
        const size_t blocks = std::max<size_t>(state.blocks.size(), 1);
        for (size_t b = 0; b < blocks; ++b) {
            const oamd::BlockTiming timing = state.blocks.empty() ? oamd::BlockTiming{} : state.blocks[b];
            // Each block overwrites the slots it carries and schedules its own event. One frame
            // can therefore append several ramps per track, each of which must start at or after
            // the previous ramp's end.
            apply_block(state, b);
            targets(scratch_targets_);
            Status s = schedule(scratch_targets_, sat_add(frame_event, timing.offset), timing.ramp_duration,
                                object_delay, processed);
            if (!s.ok()) return s;
        }
        // updates_ counts each frame state once, and only after every one of its blocks was
        // scheduled.
        ++updates_;
        return Status{};
    }
    // A position-only update: a negative component keeps the slot's value.
    for (size_t k = 0; k < 16; ++k) {
        for (size_t a = 0; a < 3; ++a) {
            // A position-only update carries 16 slots. Slot 0 is written too, but no track reads
            // it.
            if (update.positions[k][a] >= 0) q15_positions_[k][a] = update.positions[k][a];
        }
    }
    targets(scratch_targets_);
    Status s = schedule(scratch_targets_, sat_add(frame_event, update.sample_offset), update.ramp_duration,
                        object_delay, processed);
    // updates_ grows only on success.
    if (s.ok()) ++updates_;
    return s;
}

Status OamdPositionTimeline::positions_at(int64_t sample, double* out, int count) {
    if (out == nullptr || count < 0) {
        return timeline_fail(KYR_ERR_INVALID_ARGUMENT, "binaural positions need a non-negative count and a buffer");
    }
    // count may be smaller than the track count. Tracks beyond it are not queried, so their
    // last_query does not advance.
    if (count > count_) {
        return timeline_fail(KYR_ERR_INVALID_ARGUMENT, "binaural positions requested " + std::to_string(count) +
                                                           " objects but the timeline tracks " +
                                                           std::to_string(count_));
    }
    for (int i = 0; i < count; ++i) {
        // Each track checks the monotonic order on its own. A failure part-way leaves the earlier
        // tracks already advanced to this sample.
        Status s = tracks_[static_cast<size_t>(i)].position_at(sample, out + 3 * i);
        if (!s.ok()) return s;
    }
    return Status{};
}

}  // namespace kyr::timeline
