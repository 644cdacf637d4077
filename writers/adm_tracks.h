// Object trajectory builder of the ADM master: records, per JOC object 1-15,
// the moments at which its quantised position or its other metadata changed,
// and turns them into ADM block lists (Tracks) on a 32-sample grid.
#pragma once

#include <cstdint>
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

    // The 15 Tracks for a programme of `total` samples.
    Status build(int64_t total, TrajectoryMode mode, std::vector<Track>* out) const;

    uint32_t rate = kSampleRate;
    int64_t grid = 32;
    int64_t delay = 1473;
    int16_t raw_positions[16][3] = {};
    std::vector<OamdEvent> events[kObjects];
    bool has_last[kObjects] = {};
    Position last_position[kObjects] = {};
    ObjectMetadata metadata[kObjects] = {};
    ObjectMetadata last_metadata[kObjects] = {};
    bool fixed[kObjects] = {};
    Position fixed_position[kObjects] = {};
};

// One object's blocks from its events; `object` only names it in messages.
Status expand_compact(const std::vector<OamdEvent>& events, int64_t total, uint32_t rate, int64_t grid, int64_t delay,
                      int object, std::vector<Keyframe>* out);
Status expand_dense64(const std::vector<OamdEvent>& events, int64_t total, uint32_t rate, int64_t grid, int64_t delay,
                      int object, std::vector<Keyframe>* out);

}  // namespace kyr::adm
