/*
 * Checks that one frame's E-AC-3 substream headers, JOC parameters and OAMD bed assignments agree.
 * Hard disagreements return a variant_error, tested in a fixed order: extension index, core count,
 * the 7-channel prerequisites, extra channels on a 5-channel configuration, then the full-band
 * count. Tolerated disagreements only set flags in CrossLayerNotes. The OAMD comparison runs last
 * and never fails the frame; it uses bed_channel_of to turn each independent-substream position
 * into a bit of the resolved layout's bed mask.
 */
#include "core/cross_layer.h"

#include "core/bed_layout_map.h"
#include "core/joc_parser.h"

namespace kyr::joc {

namespace {

// Bed channel of a speaker position, -1 for the positions that are not
// compared (Cs, Ts, Vhc) and for unknown values.
int bed_channel_of(Position p) {
    // The returned numbers are bit positions in the resolved layout's bed_mask, tested at the end
    // of check_cross_layer.
    switch (p) {
        case Position::L: return 0;
        case Position::R: return 1;
        case Position::C: return 2;
        case Position::LFE: return 3;
        case Position::Ls: return 4;
        case Position::Rs: return 5;
        case Position::Lrs: return 6;
        case Position::Rrs: return 7;
        case Position::Vhl: return 8;   // Ltf
        case Position::Vhr: return 9;   // Rtf
        case Position::Lts: return 10;  // Ltm
        case Position::Rts: return 11;  // Rtm
        case Position::LFE2: return 16;
        default: return -1;
    }
}

}  // namespace

Status check_cross_layer(const kyr_frame_params& params, const eac3::Frame* frame, bool has_independent,
                         bool /*has_dependent*/, bool chanmap_present, uint16_t chanmap,
                         const std::vector<oamd::BedAssignment>* bed_assignments, std::string* reason,
                         CrossLayerNotes* notes) {
    const uint8_t config = params.joc_dmx_config_idx;
    const unsigned ext = params.joc_ext_config_idx;
    const unsigned core = params.num_core_channels;

    PositionList expected;
    expected_pair(config, &expected);
    // Tested before the core count, so a frame with both problems reports the extension index.
    if (ext != 0) {
        return variant_error("joc", "ext_config_idx_unsupported",
                             "joc_ext_config_idx=" + std::to_string(ext) + " has no mapping in this implementation",
                             reason);
    }
    if (core != 5 && core != 7) {
        return variant_error("joc", "unsupported_configuration",
                             "unsupported JOC core channel count " + std::to_string(core), reason);
    }

    PositionList base;
    // Positions are taken in acmod order, then the LFE. The list stays empty without a usable
    // independent header.
    if (frame != nullptr && has_independent) {
        acmod_positions(frame->acmod, &base);
        if (frame->lfeon) base.push_back(Position::LFE);
    }

    PositionList extras;
    if (core == 7) {
        if (!has_independent || !chanmap_present) {
            return variant_error("eac3", "core_extension_pair",
                                 "a 7-channel configuration needs both an independent substream and a "
                                 "dependent-substream chanmap",
                                 reason);
        }
        chanmap_extra_pair(base, chanmap, &extras);
        // A 7-channel configuration accepts a chanmap pair other than the expected one, for
        // example Vhl, Vhr under configuration 1; only the note records it. The vector comparison
        // is order-sensitive.
        if (extras != expected && notes != nullptr) notes->chanmap_pair_mismatch = true;
    } else if (chanmap_present) {
        chanmap_extra_pair(base, chanmap, &extras);
        if (!extras.empty()) {
            return variant_error("eac3", "core_channel_count_mismatch",
                                 "a 5-channel configuration declares extra dependent channels " + position_list(extras),
                                 reason);
        }
    }

    PositionList declared = base;
    declared.insert(declared.end(), extras.begin(), extras.end());
    // This is reached only by a 5-channel configuration with no independent header and no chanmap,
    // where nothing is declared and the count check is skipped.
    if (!declared.empty()) {
        unsigned full_band = 0;
        for (Position p : declared) {
            // LFE and LFE2 are not full-band. Example: acmod 7 with lfeon plus Lrs, Rrs gives 7
            // full-band channels, which matches a core of 7.
            if (p != Position::LFE && p != Position::LFE2) ++full_band;
        }
        if (full_band != core) {
            return variant_error("eac3", "core_channel_count_mismatch",
                                 "the substreams declare " + std::to_string(full_band) +
                                     " full-band channels, joc_dmx_config_idx=" + std::to_string(config) +
                                     " declares " + std::to_string(core),
                                 reason);
        }
    }

    if (bed_assignments != nullptr && !bed_assignments->empty()) {
        const BedLayout layout = resolve_bed_layout(*bed_assignments, true);
        // A layout is compared only when it is valid and all-standard, and only when the
        // independent substream gave positions.
        if (layout.valid && layout.all_standard && !base.empty()) {
            for (Position p : base) {
                const int ch = bed_channel_of(p);
                // Cs, Ts, Vhc and unknown positions have no bit and are not compared.
                if (ch < 0) continue;
                if (((layout.bed_mask >> ch) & 1u) == 0) {
                    if (notes != nullptr) notes->bed_not_in_oamd = true;
                    // One missing channel is enough to set the note.
                    break;
                }
            }
        }
    }
    return Status{};
}

}  // namespace kyr::joc
