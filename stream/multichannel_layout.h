// Plain 2.0, 5.1 and 7.1 PCM treated as objects: a labelled layout table,
// the object positions of a layout and the spreading of interleaved PCM
// over the 16 planes of an Objects16 frame.  Pure functions over constant
// tables; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/status.h"

namespace kyr::multichannel {

struct Channel {
    const char* label;
    bool is_lfe;
    double x, y, z;  // x -1 left .. +1 right, y -1 back .. +1 front, z height
};

struct Layout {
    const char* name;
    int32_t channel_count;
    const Channel* channels;  // entry j describes interleaved input channel j
};

extern const Channel kStereo[2];
extern const Channel kSurround51[6];
extern const Channel kSurround71[8];
extern const Layout kLayouts[3];

// The row named exactly "2.0", "5.1" or "7.1"; null otherwise.
const Layout* find_layout(const std::string& name);
// The row of 2, 6 or 8 channels; null otherwise.
const Layout* detect_layout(int channels);

// Positions of objects 1 to 15 (out[k] is object k + 1): the layout's
// non-LFE channels in order, (0, 0, 0) after them.
Status object_positions(const Layout& layout, double (*out)[3]);

// Plane p of `out` (16 x frames floats) is out[p x frames ..]: the LFE
// channel on plane 0, the others on planes 1, 2, ... in channel order; no
// gain.
Status pcm_to_objects16(const float* pcm, size_t frames, const Layout& layout, float* out);

}  // namespace kyr::multichannel
