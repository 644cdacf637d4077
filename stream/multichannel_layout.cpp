/*
 * Holds constant channel tables for 2.0, 5.1 and 7.1, and three functions over them: finding a
 * layout by its exact name or by its channel count, placing a layout's non-LFE channels as object
 * positions, and copying interleaved PCM into 16 separate planes. The lookups return pointers into
 * kLayouts, so their results stay valid for the whole program. object_positions and
 * pcm_to_objects16 walk the non-LFE channels in the same order. As a result, plane p (p ≥ 1)
 * carries the channel whose position is out[p − 1].
 */
#include "stream/multichannel_layout.h"

#include <algorithm>

namespace kyr::multichannel {

namespace {

Status invalid(const char* message) {
    return Status::fail(KYR_ERR_INVALID_ARGUMENT, "foundation", message);
}

}  // namespace

const Channel kStereo[2] = {{"L", false, -1.0, 1.0, 0.0}, {"R", false, 1.0, 1.0, 0.0}};

const Channel kSurround51[6] = {
    {"L", false, -1.0, 1.0, 0.0}, {"R", false, 1.0, 1.0, 0.0},    {"C", false, 0.0, 1.0, 0.0},
    {"LFE", true, 0.0, 1.0, 0.0}, {"BL", false, -1.0, -1.0, 0.0}, {"BR", false, 1.0, -1.0, 0.0},
};

const Channel kSurround71[8] = {
    {"L", false, -1.0, 1.0, 0.0},  {"R", false, 1.0, 1.0, 0.0},    {"C", false, 0.0, 1.0, 0.0},
    {"LFE", true, 0.0, 1.0, 0.0},  {"BL", false, -1.0, -1.0, 0.0}, {"BR", false, 1.0, -1.0, 0.0},
    {"SL", false, -1.0, 0.0, 0.0}, {"SR", false, 1.0, 0.0, 0.0},
};

// detect_layout returns the first row whose count matches. The counts 2, 6 and 8 all differ, so
// each count selects a single row.
const Layout kLayouts[3] = {{"2.0", 2, kStereo}, {"5.1", 6, kSurround51}, {"7.1", 8, kSurround71}};

const Layout* find_layout(const std::string& name) {
    for (const Layout& layout : kLayouts) {
        if (name == layout.name) return &layout;
    }
    return nullptr;
}

const Layout* detect_layout(int channels) {
    for (const Layout& layout : kLayouts) {
        if (layout.channel_count == channels) return &layout;
    }
    return nullptr;
}

Status object_positions(const Layout& layout, double (*out)[3]) {
    if (out == nullptr) return invalid("object position output is null");
    // All 15 rows are zeroed first, so rows after the last non-LFE channel read (0, 0, 0). The out
    // array must hold at least 15 rows of 3 doubles.
    for (int k = 0; k < 15; ++k) std::fill(out[k], out[k] + 3, 0.0);
    int k = 0;
    for (int j = 0; j < layout.channel_count; ++j) {
        const Channel& c = layout.channels[j];
        if (c.is_lfe) continue;
        if (k == 15) return invalid("layout needs more than 15 object channels");
        out[k][0] = c.x;
        out[k][1] = c.y;
        out[k][2] = c.z;
        ++k;
    }
    return Status{};
}

Status pcm_to_objects16(const float* pcm, size_t frames, const Layout& layout, float* out) {
    if (pcm == nullptr || out == nullptr) return invalid("multichannel PCM buffers are null");
    // Planes that no channel reaches stay silent. For 5.1 that is planes 6–15; for stereo it is
    // plane 0 and planes 3–15.
    std::fill(out, out + 16 * frames, 0.0f);
    const size_t n = static_cast<size_t>(layout.channel_count);
    size_t next = 1;
    for (size_t j = 0; j < n; ++j) {
        // For 5.1 this gives L, R and C on planes 1–3, LFE on plane 0, and BL and BR on planes 4
        // and 5.
        const size_t plane = layout.channels[j].is_lfe ? 0 : next++;
        if (plane >= 16) continue;
        float* dst = out + plane * frames;
        // In interleaved input, channel j of frame k sits at pcm[k × n + j], so pcm must hold
        // frames × n floats.
        for (size_t k = 0; k < frames; ++k) dst[k] = pcm[k * n + j];
    }
    return Status{};
}

}  // namespace kyr::multichannel
