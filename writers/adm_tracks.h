// Object trajectory builder of the ADM master: records, per JOC object 1-15,
// the moments at which its quantised position or its other metadata changed,
// and turns them into ADM block lists (Tracks) on a 32-sample grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base/constants.h"
#include "base/status.h"
#include "core/oamd_types.h"

namespace kyr::adm {

enum class TrajectoryMode : uint32_t {
    compact = 0,  // one block per update, ramps as interpolation lengths
    dense64 = 1,  // ramps sampled into one block per grid step
};

// Non-positional state of one object.
struct ObjectMetadata {
    double gain = 1.0;  // linear; 0 while the object is inactive
    double width = 0.0;
    double depth = 0.0;
    double height = 0.0;
    double divergence = 0.0;
    uint8_t snap = 0;
};

// One recorded change of one object.
struct OamdEvent {
    int64_t sample = 0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    int64_t ramp = 0;
    ObjectMetadata metadata;
};

// One audioBlockFormat of a Track.
struct Keyframe {
    int64_t rtime = 0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    int64_t duration = 0;
    int64_t interpolation_length = 0;  // 0 = jump
    double gain = 1.0;
    double width = 0.0;
    double depth = 0.0;
    double height = 0.0;
    double divergence = 0.0;
    uint8_t snap = 0;
};

struct Track {
    std::string name;  // "JOC_Object_<n>"
    std::vector<Keyframe> blocks;
};

// Takes the blocks of one track in order; answers false to stop.
using KeyframeSink = std::function<bool(const Keyframe&)>;

// An unnamed temporary file that keeps the event lists of a long programme
// out of memory.  Failures are sticky and reported by error().
class EventSpill {
public:
    EventSpill() = default;
    ~EventSpill();
    EventSpill(const EventSpill&) = delete;
    EventSpill& operator=(const EventSpill&) = delete;

    // Creates the file in `directory`, which no other name ever reaches
    // (and which is gone when it is closed).
    Status open(const std::string& directory);
    // The same in the folder open at `folder` (named `shown` in messages).
    Status open(int folder, const std::string& shown);
    bool is_open() const { return fd_ >= 0; }
    // Appends `size` bytes; their offset into *at.
    bool append(const void* bytes, size_t size, uint64_t* at);
    // False with errno set when the bytes cannot be read.
    bool read(uint64_t at, void* bytes, size_t size) const;
    const Status& error() const { return error_; }
    // The folder the file was made in.
    const std::string& directory() const { return dir_; }

private:
    int fd_ = -1;
    std::string dir_;  // where the file is, for messages
    uint64_t end_ = 0;
    Status error_;
};

// The events of one object in the order they were added: in memory, or,
// with a spill, in memory only until a batch is full.
class ObjectEvents {
public:
    static constexpr size_t kBatch = 512;

    ObjectEvents() = default;
    ObjectEvents(std::initializer_list<OamdEvent> events) : tail_(events) {}

    void push_back(const OamdEvent& event);
    size_t size() const { return spilled_ + tail_.size(); }
    bool empty() const { return size() == 0; }
    // Event i (read back from the spill when it is there).
    OamdEvent operator[](size_t i) const;
    // Hands every event to `visit` in order until it answers false; fails
    // when the spill cannot be read.
    Status for_each(const std::function<bool(const OamdEvent&)>& visit) const;
    // Later full batches go to `spill` (which outlives this object).
    void spill_to(EventSpill* spill) { spill_ = spill; }

private:
    std::vector<OamdEvent> tail_;    // not spilled yet
    std::vector<uint64_t> batches_;  // offsets of spilled batches of kBatch events
    size_t spilled_ = 0;
    EventSpill* spill_ = nullptr;
};

struct Position {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

class TrajectoryBuilder {
public:
    static constexpr int kObjects = 15;

    TrajectoryBuilder(uint32_t sample_rate, int64_t grid_samples, int64_t delay_samples);

    // Pins object n (1-15) to an ADM position for the whole programme;
    // other n are ignored.
    void set_fixed_position(int n, double x, double y, double z);

    // One audio frame's update (null when the frame carried none); `extra`
    // is the sample offset of the EMDF payload that carried it.
    void submit_frame(int64_t frame, const oamd::OamdUpdate* update, int64_t extra);

    // Keeps the events in a temporary file in `directory` from now on, so
    // that memory does not grow with the programme's length.
    Status spill_to(const std::string& directory);
    // The same in the folder open at `folder` (named `shown` in messages).
    Status spill_to(int folder, const std::string& shown);

    // The 15 Tracks for a programme of `total` samples.
    Status build(int64_t total, TrajectoryMode mode, std::vector<Track>* out) const;

    // The blocks of object n (1-15) for a programme of `total` samples, one
    // by one, without holding them.  A stop by `put` is a success.
    Status blocks(int n, int64_t total, TrajectoryMode mode, const KeyframeSink& put) const;
    static std::string track_name(int n);

    uint32_t rate = kSampleRate;
    int64_t grid = 32;
    int64_t delay = 1473;
    int16_t raw_positions[16][3] = {};
    ObjectEvents events[kObjects];
    bool has_last[kObjects] = {};
    Position last_position[kObjects] = {};
    ObjectMetadata metadata[kObjects] = {};
    ObjectMetadata last_metadata[kObjects] = {};
    bool fixed[kObjects] = {};
    Position fixed_position[kObjects] = {};

private:
    std::shared_ptr<EventSpill> spill_;
};

// One object's blocks from its events; `object` only names it in messages.
Status expand_compact(const std::vector<OamdEvent>& events, int64_t total, uint32_t rate, int64_t grid, int64_t delay,
                      int object, std::vector<Keyframe>* out);
Status expand_dense64(const std::vector<OamdEvent>& events, int64_t total, uint32_t rate, int64_t grid, int64_t delay,
                      int object, std::vector<Keyframe>* out);

// The same, block by block: the events come from `events`, the blocks go to
// `put` as soon as each is complete (a stop by `put` is a success).
Status expand_events(const ObjectEvents& events, TrajectoryMode mode, int64_t total, int64_t grid, int64_t delay,
                     int object, const KeyframeSink& put);

}  // namespace kyr::adm
