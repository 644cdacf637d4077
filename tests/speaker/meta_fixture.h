// OAMD frame states built by hand for the metadata renderer and step tests.
#pragma once

#include <cstdint>
#include <vector>

#include "core/oamd_types.h"
#include "layouts/speaker_layouts.h"

namespace kyr::test {

// Builds one render state at (x, y, z) with gain 4096, which the size-cap test treats as unity
// (2048 there is half), and priority 32767; every other field keeps its default.
inline kyr::oamd::ObjectRenderState point(int32_t x, int32_t y, int32_t z = 0) {
    kyr::oamd::ObjectRenderState s;
    s.gain = 4096;
    s.priority = 32767;
    s.x = x;
    s.y = y;
    s.z = z;
    return s;
}

// Wraps per-block render states into an element of the given kind, where blocks[b] is the state
// for metadata block b.
inline kyr::oamd::ObjectElementState element(kyr::oamd::ObjectKind kind,
                                             std::vector<kyr::oamd::ObjectRenderState> blocks) {
    kyr::oamd::ObjectElementState e;
    e.kind = kind;
    e.render_states = std::move(blocks);
    return e;
}

// A dynamic object with a single metadata block at one point.
inline kyr::oamd::ObjectElementState dynamic(int32_t x, int32_t y, int32_t z = 0) {
    return element(kyr::oamd::ObjectKind::dynamic, {point(x, y, z)});
}

// An update carrying a full frame state: `elements` in slot order, one
// metadata block per entry of `blocks` (offset, ramp).  The programme is
// dynamic objects only unless the caller changes it.
inline kyr::oamd::OamdUpdate frame_update(std::vector<kyr::oamd::ObjectElementState> elements,
                                          std::vector<kyr::oamd::BlockTiming> blocks = {{0, 0}},
                                          uint32_t sample_offset = 0) {
    kyr::oamd::OamdUpdate u;
    kyr::oamd::FrameState& fs = u.frame_state;
    fs.object_count = static_cast<uint32_t>(elements.size());
    fs.block_count = static_cast<uint32_t>(blocks.size());
    fs.sample_offset = sample_offset;
    // Block offsets are shifted by sample_offset here, so fs.blocks holds offsets from the
    // metadata start, and the update's sample_offset below takes the first shifted block.
    for (auto& b : blocks) b.offset += sample_offset;
    fs.blocks = blocks;
    fs.elements = std::move(elements);
    fs.program.dynamic_object_only = true;
    u.frame_state_present = true;
    u.object_count = fs.object_count;
    u.ramp_duration = blocks.empty() ? 0 : blocks[0].ramp_duration;
    u.sample_offset = blocks.empty() ? 0 : blocks[0].offset;
    // Only the first 16 slots get a position, and only for dynamic objects whose first block
    // exists and is active; z is kept only when elevation is set, and is clamped at 0.
    for (uint32_t s = 0; s < fs.object_count && s < 16; ++s) {
        const auto& e = fs.elements[s];
        if (e.kind != kyr::oamd::ObjectKind::dynamic || e.render_states.empty() || e.render_states[0].inactive) {
            continue;
        }
        u.positions[s][0] = static_cast<int16_t>(e.render_states[0].x);
        u.positions[s][1] = static_cast<int16_t>(e.render_states[0].y);
        u.positions[s][2] = static_cast<int16_t>(e.render_states[0].elevation ? std::max(0, e.render_states[0].z) : 0);
    }
    return u;
}

// The status of layout_by_name is not checked; info is returned as that call left it.
inline kyr::speaker::LayoutInfo layout_named(const char* name) {
    kyr::speaker::LayoutInfo info;
    kyr::speaker::layout_by_name(name, &info);
    return info;
}

}  // namespace kyr::test
