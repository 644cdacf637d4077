// Records of one object audio metadata (OAMD) payload parse: the update, the
// per-frame object state, the programme, bed instances and trims.  Plain value
// types; vectors are owned by the record that holds them and copied deeply.
#pragma once

#include <cstdint>
#include <vector>

namespace kyr::oamd {

// Units: Q15 positions 0..32767 for x and y (16384 the centre), -32767..32767
// for z (0 the listener plane); Q12 gains (4096 = 0 dB); size extents
// 0..32767; sample positions at 48 kHz within the 1536-sample frame.

// Kind of an object slot, from the programme assignment.
enum class ObjectKind : uint8_t {
    bed = 0,
    isf = 1,
    dynamic = 2,
};

// One trim configuration of the trim element.
struct TrimConfig {
    uint8_t kind = 0;      // 0 not transmitted, 1 default, 2 disabled, 3 explicit
    uint8_t presence = 0;  // bit 0 centre, 1 surround, 2 height, 3 balance overhead, 4 balance listener
    double centre_db = 0.0;
    double surround_db = 0.0;
    double height_db = 0.0;
    double balance_overhead = 0.0;  // +-1/16 .. +-1, 0 when not present
    double balance_listener = 0.0;
};

// Settings of the trim element; all zero when nothing was decoded.
struct OamdTrim {
    uint32_t warp_mode = 0;         // 0..3
    uint32_t global_trim_mode = 0;  // 0..3; only 2 carries configurations
    TrimConfig configs[9] = {};
    uint32_t object_count = 0;  // the object count the element was parsed with
    uint8_t bypass[16] = {};    // 1: trims and balance disabled for that slot
};

// One bed instance of the programme assignment.
struct BedAssignment {
    bool lfe_only = false;
    bool standard = false;          // coded with the 10-bit standard mask
    uint32_t mask = 0;              // the mask as read (10 or 17 bits), 0 for LFE-only
    std::vector<uint8_t> channels;  // kyr::joc::BedChannel values; {3} for LFE-only
};

// The decoded programme assignment.
struct ProgramState {
    bool dynamic_object_only = false;
    bool lfe_present = false;
    bool bed_chan_distribute = false;
    bool reserved_data_present = false;
    bool beds_present = false;
    bool isf_present = false;
    bool dynamic_present = false;
    uint32_t bed_object_count = 0;
    uint32_t isf_object_count = 0;
    uint32_t dynamic_object_count = 0xFFFFFFFFu;  // 0xFFFFFFFF: none declared
    uint32_t bed_channel_mask = 0;                // bit n = BedChannel n
    uint32_t isf_index = 0xFFFFFFFFu;             // 0xFFFFFFFF: absent
    std::vector<uint8_t> bed_channels;            // all instances' channels in order
};

// One object in one block.  The defaults are those of a block that carries
// no render data (room centre, elevation enabled).
struct ObjectRenderState {
    bool inactive = false;
    int32_t gain = 0;      // Q12
    int32_t priority = 0;  // 32767 default, else coded value * 1024
    int32_t x = 16384;
    int32_t y = 16384;
    int32_t z = 0;
    uint8_t zone = 0;       // zone constraint index 0..7
    bool elevation = true;  // readers treat z as 0 when false
    uint8_t size_mode = 0;  // 0 point, 1 one extent, 2 three extents, 3 none
    uint16_t width = 0;
    uint16_t depth = 0;
    uint16_t height = 0;
    bool snap = false;
    uint16_t divergence = 0;  // raw divergence table value 0..16384
};

// One object of the frame: its kind and one render state per block.
struct ObjectElementState {
    ObjectKind kind = ObjectKind::dynamic;
    std::vector<ObjectRenderState> render_states;
};

// One block of the update info.
struct BlockTiming {
    uint32_t offset = 0;         // sample position in the frame where the block applies
    uint32_t ramp_duration = 0;  // samples
};

// An element whose syntax ran past its declared size (bit positions keep
// their low 32 bits).
struct ElementOverrun {
    uint32_t ordinal = 0;
    uint32_t element_id = 0;
    uint32_t declared_bytes = 0;
    uint32_t declared_end_bit = 0;
    uint32_t parsed_end_bit = 0;
};

// The full object state of one payload, rebuilt by every parse.
struct FrameState {
    uint32_t object_count = 0;  // 1..159
    uint32_t block_count = 0;   // 1..8
    uint32_t sample_offset = 0;
    std::vector<BlockTiming> blocks;
    std::vector<ObjectElementState> elements;  // one per object, slot order
    ProgramState program;
    bool trim_present = false;
    OamdTrim trim;
    std::vector<ElementOverrun> overruns;
};

// The result of one payload parse.
struct OamdUpdate {
    // x, y, z per slot 0..15; -1 in all three: no position in this update.
    int16_t positions[16][3] = {
        {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1},
        {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1},
    };
    uint32_t sample_offset = 0;
    uint32_t ramp_duration = 0;
    uint32_t object_count = 0;
    bool dynamic_object_only = false;
    bool lfe_present = false;
    uint32_t bed_object_count = 0;
    uint32_t isf_object_count = 0;
    uint32_t dynamic_object_count = 0xFFFFFFFFu;
    bool beds_present = false;
    bool isf_present = false;
    bool dynamic_present = false;
    OamdTrim trim;
    bool trim_present = false;
    bool frame_state_present = false;
    FrameState frame_state;
};

// Diagnostic record of the verbose parse, filled on success.
struct ParseTrace {
    std::vector<BedAssignment> bed_assignments;
    uint32_t element_count = 0;
    uint32_t object_elements = 0;
    uint32_t sample_offset_code = 0;
    uint32_t sample_offset = 0;
    uint32_t block_count = 0;
    uint32_t object_element_end_bit = 0;
    bool reserved_data_not_present = false;
};

}  // namespace kyr::oamd
