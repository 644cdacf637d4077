// The OAMD payload entry points over arbitrary bytes: the strict, verbose,
// lenient, bed-assignment and trim scans.  A successful parse must leave a
// consistent update.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "oamd/oamd_parser.h"

namespace {

// check_update holds the invariants that any successful parse must leave in an update.
void check_update(const kyr::oamd::OamdUpdate& u) {
    const kyr::oamd::FrameState& fs = u.frame_state;
    if (!u.frame_state_present) __builtin_trap();
    // There must be 1 to 159 objects and 1 to 8 blocks.
    if (fs.object_count < 1 || fs.object_count > 159) __builtin_trap();
    if (fs.block_count < 1 || fs.block_count > 8) __builtin_trap();
    // There is one element per object and one block entry per block. Below, each element also has
    // one render state per block.
    if (fs.elements.size() != fs.object_count || fs.blocks.size() != fs.block_count) __builtin_trap();
    for (const auto& e : fs.elements) {
        if (e.render_states.size() != fs.block_count) __builtin_trap();
        for (const auto& rs : e.render_states) {
            // x and y lie in 0 to 32767, z lies in -32767 to 32767, and divergence is at most
            // 16384.
            if (rs.x < 0 || rs.x > 32767 || rs.y < 0 || rs.y > 32767) __builtin_trap();
            if (rs.z < -32767 || rs.z > 32767 || rs.divergence > 16384) __builtin_trap();
        }
    }
    if (fs.program.bed_channels.size() != fs.program.bed_object_count) __builtin_trap();
    for (const auto& o : fs.overruns) {
        // A recorded overrun must end past its declared end bit, or it would not be an overrun.
        if (o.parsed_end_bit <= o.declared_end_bit) __builtin_trap();
    }
    for (int s = 0; s < 16; ++s) {
        // The third coordinate of each of the 16 positions is at least -1.
        if (u.positions[s][2] < -1) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Empty input only reaches parse_id11, and its status is ignored.
    if (size == 0) {
        kyr::oamd::OamdUpdate u;
        (void)kyr::oamd::parse_id11(data, size, &u);
        return 0;
    }
    kyr::oamd::OamdUpdate update;
    // The same update is reused by the later parses without being reset.
    if (kyr::oamd::parse_id11_state(data, size, &update).ok()) check_update(update);

    kyr::oamd::ParseTrace trace;
    const kyr::Status strict = kyr::oamd::parse_id11_verbose(data, size, &update, &trace);
    if (strict.ok()) {
        check_update(update);
        // The strict parse may succeed only with at most 16 objects and exactly one block.
        if (update.object_count > 16 || update.frame_state.block_count != 1) __builtin_trap();
    }
    (void)kyr::oamd::parse_id11(data, size, &update);

    std::vector<kyr::oamd::BedAssignment> beds;
    // A successful bed scan yields at most 9 assignments.
    if (kyr::oamd::parse_id11_bed_assignments(data, size, &beds).ok() && beds.size() > 9) __builtin_trap();

    kyr::oamd::OamdTrim trim{};
    bool found = false;
    const kyr::Status t = kyr::oamd::parse_trim(data, size, &trim, &found);
    // If a trim was found, the trim scan must have succeeded.
    if (found && !t.ok()) __builtin_trap();
    return 0;
}
