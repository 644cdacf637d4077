// The binaural runtime behind a stream's binaural output, as the stream
// drives it: opened once at creation, then frame by frame bed pins, frame
// submission and taking the rendered stereo, a tail at flush and a reset
// before a new programme.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/status.h"
#include "core/oamd_types.h"

namespace kyr::stream {

struct Config;

class BinauralRuntime {
public:
    // Compiled-HRTF runtimes hand out their output frame by frame;
    // personalized-headphone runtimes render in chunks of many frames and
    // hand out bursts, which the stream releases one frame's worth at a time.
    enum class Kind { kyrhrtf, rosella };

    virtual ~BinauralRuntime() = default;
    virtual Kind kind() const = 0;

    // Pins 1-based object `object` to a room position (x, y, z).
    virtual void set_fixed_position(int object, const double position[3]) = 0;
    // One Objects16 frame (16 planes of 1536 floats) with its update (or
    // none), the frame's index, the transport's offset of its metadata and
    // the object delay, all in samples.
    virtual Status submit_frame(const float* objects16, const oamd::OamdUpdate* update, int64_t frame_index,
                                int64_t outer_offset, int64_t object_delay) = 0;
    // Exchanges the runtime's rendered, not yet taken stereo doubles (left,
    // right interleaved) with *out; the runtime keeps *out's old storage,
    // emptied.
    virtual void take_output(std::vector<double>* out) = 0;
    // Stereo frames the tail of `tail_seconds` may hold.
    virtual uint32_t finish_capacity(double tail_seconds) const = 0;
    // Renders the tail, at most max_frames stereo frames, into *tail.
    virtual Status finish(uint32_t max_frames, std::vector<double>* tail) = 0;
    // Back to the start of a programme; fixed positions stay.
    virtual Status reset() = 0;
};

// Opens the runtime the configuration asks for (the personalized-headphone
// model when its path is set, else the compiled HRTF cache).
using BinauralOpener = std::function<Status(const Config& config, std::unique_ptr<BinauralRuntime>* out)>;

// The library's opener.
Status open_binaural_runtime(const Config& config, std::unique_ptr<BinauralRuntime>* out);

}  // namespace kyr::stream
