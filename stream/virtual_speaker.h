// Plain speaker-layout PCM (2.0, 5.1, 7.1 at 48 kHz) as Objects16 frames:
// every loudspeaker channel on an object plane of its own, described by a
// position-only OAMD update that places the objects at the loudspeakers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "core/oamd_types.h"
#include "stream/multichannel_layout.h"

namespace kyr::virtual_speaker {

// The loudspeaker tables are the multichannel helpers' labelled ones.
using multichannel::Channel;
using multichannel::detect_layout;
using multichannel::find_layout;
using multichannel::Layout;

// Object plane of each input channel: the LFE on plane 0, the other
// channels on planes 1, 2, ... in input channel order.
void plane_assignment(const Layout& layout, int planes[8]);

class Input {
public:
    // Chooses the layout (by name, or by channel count for "" and "auto"),
    // the gain and the loudspeaker positions; drops anything pending.
    Status configure(const std::string& name, int channels, double gain_db);
    // Drops pending samples; layout, gain and positions stay.
    void reset();
    // Queues frames x channels interleaved floats.
    Status append(const float* samples, size_t frames);
    bool frame_ready() const;
    // The next 1536 input frames as one Objects16 frame (24576 floats).
    Status take_frame(std::vector<float>* out);
    // Whatever is pending (less than a frame) as one Objects16 frame with
    // silence after it; used at the end of the input.
    Status take_partial_frame(std::vector<float>* out);
    // Input frames waiting for a whole frame.
    size_t pending_frames() const;

    bool configured() const { return layout_ != nullptr && channels_ > 0; }
    int channels() const { return channels_; }
    const Layout* layout() const { return layout_; }
    double gain() const { return gain_; }
    const oamd::OamdUpdate& update() const { return update_; }

private:
    void convert(size_t frames, std::vector<float>* out);

    const Layout* layout_ = nullptr;
    int channels_ = 0;
    double gain_ = 1.0;
    oamd::OamdUpdate update_;
    std::vector<float> pending_;
    uint64_t consumed_ = 0;
};

// Q15 room coordinates of a loudspeaker of the table (x 0 left .. 32767
// right, y 0 front .. 32767 back, z 0 ear level .. 32767 top).
void channel_q15(const Channel& channel, int16_t out[3]);

}  // namespace kyr::virtual_speaker
