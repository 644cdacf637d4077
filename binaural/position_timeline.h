// Per-object position ramps on the input sample timeline, fed by OAMD
// updates.  Each binaural runtime owns one timeline of 15 tracks and asks it,
// once per block, where every object is at a given sample.
//
// Times are signed 64-bit sample indices at 48 kHz (frame n starts at
// n * 1536).  Positions are (x, y, z) in the room convention of the bed
// positions: x -1 left .. +1 right, y +1 front .. -1 back, z 0 ear level .. +1
// top.  Q15 slot k holds OAMD object k; track t follows slot t + 1 (slot 0,
// the LFE, has no track).
//
// Not thread-safe: the owner serialises every call.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/status.h"
#include "core/oamd_types.h"

namespace kyr::timeline {

using Position = std::array<double, 3>;

// One movement of one track: `from` at `start`, linear to `to` at
// start + duration, `to` afterwards (duration 0: a jump at start).
struct PositionRamp {
    int64_t start = 0;
    int64_t duration = 0;
    Position from{};
    Position to{};
};

// The ramps of one object.  A query consumes them incrementally by
// advancing `next_ramp`; finished ramps are dropped from the front of
// `ramps` in batches (the last one always stays).
struct ObjectPositionTrack {
    Position current{};       // before the next unfinished ramp
    Position end_position{};  // target of the last appended ramp
    std::vector<PositionRamp> ramps;
    uint64_t next_ramp = 0;
    int64_t last_query = -1;

    void set_initial(const Position& xyz);

    // Adds a ramp from end_position to xyz.  A ramp may start exactly where
    // the previous one ends but not before; a new ramp at the same start as a
    // previous jump replaces that jump (keeping its `from`).  `object` only
    // names the object in the message.
    Status append(int64_t start, int64_t duration, const Position& xyz, int object);

    // Position at `sample`; samples must not decrease between calls.
    Status position_at(int64_t sample, double out[3]);
};

class OamdPositionTimeline {
public:
    static constexpr int kMaxTracks = 29;
    static constexpr int kQ15Slots = 30;

    // Track count clamp(objects, 1, 29), every track at (0, 0, 0).
    explicit OamdPositionTimeline(int objects);

    // Pins object `object` (counted from 1) to xyz from the next scheduled
    // event on; ignored outside 1..track count.
    void set_fixed_position(int object, const Position& xyz);

    // Back to the unstarted schedule; the track count and the pins stay.
    void reset();

    // Takes one OAMD update of the frame starting at `frame_start`.  The
    // first accepted state becomes every track's initial position and is
    // refused once input samples were processed; later ones schedule ramps
    // for the tracks whose target changed, at the delayed event time snapped
    // to a 32-sample grid.
    Status submit_update(const oamd::OamdUpdate& update, int64_t frame_start, int64_t outer_offset,
                         int64_t object_delay, int64_t processed);

    // Positions of tracks 0..count-1 at `sample`, x y z consecutive in `out`.
    // Samples must not decrease between calls.
    Status positions_at(int64_t sample, double* out, int count);

    int track_count() const { return count_; }
    const ObjectPositionTrack& track(int index) const { return tracks_[static_cast<size_t>(index)]; }
    const std::array<int16_t, 3>& q15_position(int slot) const { return q15_positions_[static_cast<size_t>(slot)]; }
    bool initialised() const { return initialised_; }
    uint64_t updates() const { return updates_; }  // updates accepted
    uint64_t ramps() const { return ramps_; }      // ramps appended after the initial state
    int64_t last_event_sample() const { return last_event_sample_; }

    // The room position of one Q15 slot value: x and y snapped to 62 steps,
    // z to 15 steps, nearest with ties to even.
    static Position map_q15(int16_t x, int16_t y, int16_t z);

private:
    void ensure_tracks(int n);
    void apply_block(const oamd::FrameState& state, size_t block);
    void targets(std::vector<Position>& out) const;
    Status schedule(const std::vector<Position>& targets, int64_t event, int64_t ramp_duration, int64_t object_delay,
                    int64_t processed);

    int count_ = 1;
    std::array<std::array<int16_t, 3>, kQ15Slots> q15_positions_{};
    std::vector<ObjectPositionTrack> tracks_;
    bool initialised_ = false;
    std::vector<Position> last_targets_;
    std::vector<uint8_t> target_known_;
    std::vector<uint8_t> fixed_;
    std::vector<Position> fixed_positions_;
    std::vector<Position> scratch_targets_;
    uint64_t updates_ = 0;
    uint64_t ramps_ = 0;
    int64_t last_event_sample_ = -1;
};

}  // namespace kyr::timeline
