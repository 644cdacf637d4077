/*
 * Maps the channels of a decoded E-AC-3 core onto the JOC core channels. Speaker positions come
 * from the independent substream's acmod and LFE flag plus, when a dependent substream carries a
 * chanmap, its expanded positions. bed_order removes repeats and sorts the positions by
 * speaker-mask bit, which gives the interleaved order of the bed. compute_bed_plan checks that bed
 * against the downmix configuration, while compute_bed_plan_for_config builds the bed from the
 * configuration alone. Both pass the bed and the core list to finish_plan, which finds each core
 * channel in the bed and writes the plan only when every one is found.
 */
#include "core/bed_plan.h"

#include <algorithm>
#include <string>

#include "core/joc_params.h"
#include "core/joc_parser.h"

namespace kyr::joc {

namespace {

struct PositionInfo {
    const char* name;
    int bit;  // WAVEFORMATEXTENSIBLE speaker-mask bit, -1 for none
};

// Indexed by the numeric Position value, so the entries must follow the enum's order: index 4 is
// LFE and index 16 is LFE2. A bit of -1 gives a speaker key of 0.
constexpr PositionInfo kPositionInfo[17] = {
    {"?", -1},   {"L", 0},    {"R", 1},    {"C", 2},    {"LFE", 3}, {"Ls", 9},  {"Rs", 10},  {"Lrs", 4},   {"Rrs", 5},
    {"Vhl", 12}, {"Vhr", 14}, {"Lts", 15}, {"Rts", 17}, {"Cs", 8},  {"Ts", 11}, {"Vhc", 13}, {"LFE2", -1},
};

// JOC core channels 0..4; core_positions appends the extra channels after them as 5 and 6.
constexpr Position kCoreOrder[5] = {Position::L, Position::R, Position::C, Position::Ls, Position::Rs};
// The bed of compute_bed_plan_for_config before its extra pair. After bed_order, LFE sits at index
// 3 because its key (bit 3, so 8) lies between C (4) and Ls (512).
constexpr Position kConfigBed[6] = {Position::L, Position::R, Position::C, Position::LFE, Position::Ls, Position::Rs};

bool contains(const PositionList& list, Position p) {
    return std::find(list.begin(), list.end(), p) != list.end();
}

int index_of(const PositionList& list, Position p) {
    const auto it = std::find(list.begin(), list.end(), p);
    // The first match wins, and lists built by bed_order hold each position only once.
    return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

// The independent substream's channels (acmod, then the LFE when on).
PositionList independent_positions(const eac3::Frame* frame, bool has_independent) {
    PositionList out;
    // A null frame or a missing independent substream gives an empty list, so the bed then comes
    // only from the chanmap.
    if (frame != nullptr && has_independent) {
        acmod_positions(frame->acmod, &out);
        if (frame->lfeon) out.push_back(Position::LFE);
    }
    return out;
}

Status unknown_configuration(uint8_t config) {
    return variant_error("joc", "unsupported_configuration",
                         "unknown JOC downmix configuration " + std::to_string(config), nullptr);
}

Status null_plan() {
    return Status::fail(KYR_ERR_INVALID_ARGUMENT, "joc", "null bed plan");
}

// Steps shared by both operations once the bed and the core list are known:
// LFE index, core-to-bed mapping (the bed must hold every core channel) and
// the written plan.
// The JOC core channels: L, R, C, Ls, Rs and then the extra pair.  Built
// element by element: GCC 12 at -O3 reports a spurious array-bounds error
// for a range insert after a fixed five-element start.
PositionList core_positions(const PositionList& extras) {
    PositionList core;
    core.reserve(std::size(kCoreOrder) + extras.size());
    for (Position p : kCoreOrder) core.push_back(p);
    for (Position p : extras) core.push_back(p);
    return core;
}

// Example, 7.1 with back surrounds: bed [L,R,C,LFE,Lrs,Rrs,Ls,Rs] and core [L,R,C,Ls,Rs,Lrs,Rrs]
// give lfe_index 3 and core_to_bed 0,1,2,6,7,4,5. The plan is built in a local and copied out
// last, so a failed mapping leaves *plan untouched.
Status finish_plan(const PositionList& bed, const PositionList& core, uint8_t config, BedPlan* plan) {
    BedPlan out;
    out.bed_channels = static_cast<int32_t>(bed.size());
    out.lfe_index = index_of(bed, Position::LFE);
    // The k < 7 bound keeps writes inside core_to_bed even when the core list is longer; entries
    // from core.size() on stay -1.
    for (size_t k = 0; k < core.size() && k < 7; ++k) {
        const int b = index_of(bed, core[k]);
        if (b < 0) {
            return variant_error(
                "eac3", "bed_channel_mapping_unsupported",
                std::string("channel ") + position_name(core[k]) + " is missing from the bed " + position_list(bed),
                nullptr);
        }
        out.core_to_bed[k] = b;
    }
    // config indexes kExtraPairSlots directly; both callers return early when
    // num_channels_for_config rejects the configuration.
    out.extra_pair[0] = kExtraPairSlots[config][0];
    out.extra_pair[1] = kExtraPairSlots[config][1];
    *plan = out;
    return Status{};
}

}  // namespace

const char* position_name(Position position) {
    const auto v = static_cast<uint8_t>(position);
    return v < 17 ? kPositionInfo[v].name : "?";
}

std::string position_list(const PositionList& positions) {
    std::string s = "[";
    for (size_t i = 0; i < positions.size(); ++i) {
        if (i) s += ',';
        s += position_name(positions[i]);
    }
    s += ']';
    return s;
}

uint32_t position_speaker_key(Position position) {
    const auto v = static_cast<uint8_t>(position);
    // none, LFE2 and out-of-range values have no mask bit and get key 0, which sorts them before
    // every real speaker. Example: Vhl has bit 12, so its key is 4096.
    if (v >= 17 || kPositionInfo[v].bit < 0) return 0;
    return 1u << kPositionInfo[v].bit;
}

void acmod_positions(uint8_t acmod, PositionList* out) {
    if (out == nullptr) return;
    using P = Position;
    // acmod 0 gives the same single C as acmod 1; acmod 4 and 5 end with the single back centre
    // Cs.
    switch (acmod) {
        case 0:
        case 1: out->push_back(P::C); break;
        case 2: out->insert(out->end(), {P::L, P::R}); break;
        case 3: out->insert(out->end(), {P::L, P::C, P::R}); break;
        case 4: out->insert(out->end(), {P::L, P::R, P::Cs}); break;
        case 5: out->insert(out->end(), {P::L, P::C, P::R, P::Cs}); break;
        case 6: out->insert(out->end(), {P::L, P::R, P::Ls, P::Rs}); break;
        default: out->insert(out->end(), {P::L, P::C, P::R, P::Ls, P::Rs}); break;
    }
}

void expand_chanmap(uint16_t chanmap, PositionList* out) {
    if (out == nullptr) return;
    using P = Position;
    // Bits that name one channel; pairs and ignored bits are handled below.
    constexpr Position kSingles[16] = {P::L,  P::C,    P::R,    P::Ls,   P::Rs,  P::none, P::none, P::Cs,
                                       P::Ts, P::none, P::none, P::none, P::Vhc, P::none, P::LFE2, P::LFE};
    // bit counts from the most significant end. Example: chanmap 0x0200 has only source bit 9 set,
    // so bit is 15 - 9 = 6 and Lrs, Rrs are appended.
    for (int bit = 0; bit < 16; ++bit) {
        if (((chanmap >> (15 - bit)) & 1u) == 0) continue;
        switch (bit) {
            case 5:   // Lc/Rc pair
            case 9:   // Lsd/Rsd pair
            case 10:  // Lw/Rw pair
                // These pairs have no Position, so they add nothing to the list and therefore
                // nothing to the bed.
                break;
            case 6: out->insert(out->end(), {P::Lrs, P::Rrs}); break;
            case 11: out->insert(out->end(), {P::Vhl, P::Vhr}); break;
            case 13: out->insert(out->end(), {P::Lts, P::Rts}); break;
            // Only single-channel bits reach here; the none entries of kSingles sit at indices the
            // switch handles itself.
            default: out->push_back(kSingles[bit]); break;
        }
    }
}

void chanmap_extra_pair(const PositionList& base, uint16_t chanmap, PositionList* out) {
    if (out == nullptr) return;
    PositionList expanded;
    expand_chanmap(chanmap, &expanded);
    for (Position p : expanded) {
        // Skips positions the independent substream already has, and repeats. With base
        // [L,C,R,Ls,Rs,LFE] and chanmap 0x0200, the output is [Lrs,Rrs].
        if (p == Position::none || contains(base, p) || contains(*out, p)) continue;
        out->push_back(p);
    }
}

void expected_pair(uint8_t joc_dmx_config_idx, PositionList* out) {
    if (out == nullptr) return;
    if (joc_dmx_config_idx == 1) {
        out->insert(out->end(), {Position::Lrs, Position::Rrs});
    } else if (joc_dmx_config_idx == 2 || joc_dmx_config_idx == 4) {
        out->insert(out->end(), {Position::Vhl, Position::Vhr});
    }
}

int32_t bed_channels_for_core(int32_t core_channels) {
    // Any count other than 7, including negative ones, gives 6.
    return core_channels == 7 ? 8 : 6;
}

PositionList bed_order(const PositionList& candidates) {
    PositionList bed;
    for (Position p : candidates) {
        // The first occurrence wins, so an LFE from both lfeon and the chanmap counts once.
        if (p != Position::none && !contains(bed, p)) bed.push_back(p);
    }
    // Keys differ for every position that has a mask bit, so only key-0 positions such as LFE2 can
    // tie; stable_sort keeps those in input order.
    std::stable_sort(bed.begin(), bed.end(),
                     [](Position a, Position b) { return position_speaker_key(a) < position_speaker_key(b); });
    return bed;
}

PositionList bed_positions(const eac3::Frame* frame, bool has_independent, bool has_dependent, bool chanmap_present,
                           uint16_t chanmap) {
    PositionList candidates = independent_positions(frame, has_independent);
    // The chanmap positions are appended after the acmod ones; bed_order then removes repeats and
    // reorders, so the append order matters only among key-0 positions.
    if (has_dependent && chanmap_present) expand_chanmap(chanmap, &candidates);
    return bed_order(candidates);
}

std::string core_channel_text(const PositionList& bed, uint32_t channel) {
    std::string text = "channel " + std::to_string(channel);
    // An index past the bed, or a none slot, prints just the number.
    if (channel < bed.size() && bed[channel] != Position::none)
        text += std::string(" (") + position_name(bed[channel]) + ")";
    return text;
}

Status compute_bed_plan(const eac3::Frame* frame, bool has_independent, bool has_dependent, bool chanmap_present,
                        uint16_t chanmap, uint8_t joc_dmx_config_idx, BedPlan* plan) {
    if (plan == nullptr) return null_plan();
    const int core_count = num_channels_for_config(joc_dmx_config_idx);
    // A negative count marks an unknown configuration, which is rejected before any header field
    // is used.
    if (core_count < 0) return unknown_configuration(joc_dmx_config_idx);

    PositionList extras;
    // extras are the chanmap positions the independent substream lacks; core_positions makes them
    // core channels 5 onwards.
    if (has_dependent && chanmap_present) {
        chanmap_extra_pair(independent_positions(frame, has_independent), chanmap, &extras);
    }
    const PositionList bed = bed_positions(frame, has_independent, has_dependent, chanmap_present, chanmap);

    for (Position p : bed) {
        const auto v = static_cast<uint8_t>(p);
        // Rejects LFE2 (16) and unknown values; none cannot occur here because bed_order drops it.
        if (v < 1 || v > 15) {
            return variant_error("eac3", "bed_channel_mapping_unsupported",
                                 std::string("unmapped channel position ") + position_name(p), nullptr);
        }
    }
    const int32_t needed = bed_channels_for_core(core_count);
    // Example: acmod 7 with lfeon and no chanmap gives a 6-channel bed, which fails when the
    // configuration has 7 core channels and so needs 8.
    if (static_cast<int32_t>(bed.size()) != needed) {
        return variant_error("eac3", "core_channel_count_mismatch",
                             "the bed declares " + std::to_string(bed.size()) + " channels, configuration " +
                                 std::to_string(joc_dmx_config_idx) + " needs " + std::to_string(needed),
                             nullptr);
    }
    const PositionList core = core_positions(extras);
    // Catches extras that are not exactly the count the configuration needs. For example, a
    // chanmap adding four top channels makes 9 core channels.
    if (static_cast<int>(core.size()) != core_count) {
        return variant_error("eac3", "chanmap_cfg_mismatch",
                             "the bed cannot supply " + std::to_string(core_count) + " JOC core channels (found " +
                                 std::to_string(core.size()) + ")",
                             nullptr);
    }
    // This can still fail when the bed has the right size but lacks one of the core channels.
    return finish_plan(bed, core, joc_dmx_config_idx, plan);
}

Status compute_bed_plan_for_config(uint8_t joc_dmx_config_idx, BedPlan* plan) {
    if (plan == nullptr) return null_plan();
    if (num_channels_for_config(joc_dmx_config_idx) < 0) return unknown_configuration(joc_dmx_config_idx);
    PositionList extras;
    expected_pair(joc_dmx_config_idx, &extras);
    const PositionList core = core_positions(extras);
    // The fixed 5.1 set plus the implied pair. For configuration 2, Vhl (key 4096) and Vhr (16384)
    // sort after Rs (1024), giving core_to_bed 0,1,2,4,5,6,7.
    PositionList candidates(std::begin(kConfigBed), std::end(kConfigBed));
    candidates.insert(candidates.end(), extras.begin(), extras.end());
    return finish_plan(bed_order(candidates), core, joc_dmx_config_idx, plan);
}

}  // namespace kyr::joc
