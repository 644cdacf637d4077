// Cross-layer consistency check of one audio frame: the E-AC-3 substreams,
// the JOC payload and the OAMD bed assignments must agree well enough for the
// JOC upmix.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "core/bed_plan.h"
#include "core/eac3_reader.h"
#include "core/oamd_types.h"
#include "kyr_inspect.h"

namespace kyr::joc {

// Tolerated disagreements of one frame.  The check only sets the flags; the
// caller clears the record before each frame.
struct CrossLayerNotes {
    // The dependent chanmap adds other channels than the configuration's
    // extra pair (the bed plan then follows the chanmap).
    bool chanmap_pair_mismatch = false;
    // A channel of the independent substream has no counterpart in the OAMD
    // bed assignments.
    bool bed_not_in_oamd = false;
};

// Checks one frame.  `frame` (may be null) is the independent substream's
// header (acmod and lfeon are read); has_dependent is not consulted;
// `bed_assignments`, `reason` and `notes` may be null.  A failure has code 13
// and its message is also stored in *reason when given; on success *reason
// is not touched.
Status check_cross_layer(const kyr_frame_params& params, const eac3::Frame* frame, bool has_independent,
                         bool has_dependent, bool chanmap_present, uint16_t chanmap,
                         const std::vector<oamd::BedAssignment>* bed_assignments, std::string* reason,
                         CrossLayerNotes* notes);

}  // namespace kyr::joc
