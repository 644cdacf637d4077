// Metadata speaker renderer: configuration (geometry, channel map, surround
// fold) and the programme set-up that maps object slots to input planes.
#include <algorithm>
#include <cstring>
#include <string>

#include "oamd/oamd_params.h"
#include "speaker/meta_renderer_impl.h"
#include "speaker/panner_gains.h"

namespace kyr::speaker {

namespace {

using ekyr::speaker::expand_speaker_bitfield;
using ekyr::speaker::fold_layout_of;

constexpr uint64_t kSurroundBits = 0x130;  // Ls, Rs, bit 8
constexpr uint64_t kBehindBits = 0x18C0;   // Lrs, Rrs, Lw, Rw

// Folds the render layout `source` onto the output layout `target`: shared
// speakers at unity, the rear pair onto the surround pair (warp 2: sqrt(3)/2
// on the same side and 1/2 on the other; otherwise the same side alone).
void make_fold_matrix(uint32_t source, uint32_t target, uint32_t warp, ChannelMatrix& out) {
    // Zeroing first leaves every output speaker that no rule below reaches silent for that render
    // speaker.
    std::memset(out.m, 0, sizeof out.m);
    const uint64_t source_mask = expand_speaker_bitfield(source);
    const uint64_t target_mask = expand_speaker_bitfield(target);
    int32_t target_index[64];
    int32_t next = 0;
    // Numbers the target's set bits in ascending order to give output speaker indices, with -1 for
    // absent speakers; a target mask with bits 0, 1 and 4 set gives 0, 1 and 2 at those bits.
    for (unsigned bit = 0; bit < 64; ++bit) target_index[bit] = ((target_mask >> bit) & 1u) != 0 ? next++ : -1;
    // With warp 2 the two rear weights carry equal power, since 0.866² + 0.5² = 0.75 + 0.25 = 1.
    const double primary = warp == 2 ? 0.8660254037844386 : 1.0;
    const double cross = warp == 2 ? 0.5 : 0.0;
    int32_t l = 0;
    for (unsigned s = 0; s < 64; ++s) {
        if (((source_mask >> s) & 1u) == 0) continue;
        // The column counts set bits of the source mask, so it is the render layout's speaker
        // index; the matrix has only 16 columns, which is why the loop stops there.
        const int32_t column = l++;
        if (column >= 16) break;
        if (target_index[s] >= 0) {
            if (target_index[s] < 16) out.m[target_index[s]][column] = 1.0;
            continue;
        }
        // A source speaker absent from the target that is not one of the two rear bits contributes
        // nothing.
        if (s != ekyr::speaker::kBitLrs && s != ekyr::speaker::kBitRrs) continue;
        const int32_t same = target_index[s - 2];
        const int32_t other = target_index[11 - s];
        if (same >= 0 && same < 16) out.m[same][column] = primary;
        if (other >= 0 && other < 16) out.m[other][column] = cross;
    }
}

}  // namespace

// Keeps the prefixed message for last_error() and returns the same text in a Status tagged
// "render".
Status MetaRenderer::Impl::fail(kyr_error code, const char* kind, const std::string& text) {
    last_error = std::string("speaker: ") + kind + ": " + text;
    return Status::fail(code, "render", last_error);
}

bool MetaRenderer::Impl::bypassed(const kyr::oamd::OamdTrim* trim, uint32_t slot) {
    // A null trim, or a slot of 16 or above, is never bypassed.
    return trim != nullptr && slot < 16 && trim->bypass[slot] != 0;
}

Status MetaRenderer::Impl::configure(const LayoutInfo& info) {
    // Cleared first so that every early return leaves the renderer unconfigured, even though
    // layout and geometry have already been overwritten.
    configured = false;
    layout = info;
    geometry = ekyr::speaker_tables::geometry_by_bitfield(info.group_bitfield);
    const std::string name = info.name != nullptr ? info.name : "";
    if (geometry == nullptr || geometry->channel_count == 0) {
        return fail(KYR_ERR_LAYOUT_UNSUPPORTED, "layout_unavailable", "no geometry for layout " + name);
    }
    channel_count = geometry->channel_count;
    if (channel_count > 16) {
        return fail(KYR_ERR_LAYOUT_UNSUPPORTED, "layout_unavailable", "speaker layout has too many channels");
    }
    // Fraction of a 32-sample block by sample, for example k = 16 gives 0.5.
    for (int k = 0; k < 32; ++k) ramp_fraction[k] = k / 32.0;
    for (int32_t k = 0; k < channel_count; ++k) channel_map[k] = static_cast<uint8_t>(k);
    // Inverts channel_order, so that channel_order[k] = i makes channel_map[i] = k; the identity
    // pass before it covers indices the order does not name.
    for (int32_t k = 0; k < channel_count; ++k) channel_map[geometry->channel_order[k]] = static_cast<uint8_t>(k);
    render_geometry = geometry;
    fold = false;
    render_layout = layout;
    const uint64_t mask = expand_speaker_bitfield(info.group_bitfield);
    // Folds only when the layout has surround speakers but none behind them: gains are computed on
    // the fold layout's geometry and then folded through the matrices.
    if ((mask & kSurroundBits) != 0 && (mask & kBehindBits) == 0) {
        const uint32_t fold_bitfield = fold_layout_of(info.group_bitfield);
        const auto* row = fold_bitfield != 0 ? ekyr::speaker_tables::geometry_by_bitfield(fold_bitfield) : nullptr;
        if (row == nullptr) {
            return fail(KYR_ERR_LAYOUT_UNSUPPORTED, "surround_fold_layout",
                        "unsupported surround fold layout: " + name);
        }
        render_geometry = row;
        fold = true;
        render_channel_count = row->channel_count;
        if (!layout_by_bitfield(fold_bitfield, &render_layout)) {
            return fail(KYR_ERR_LAYOUT_UNSUPPORTED, "surround_fold_layout", "missing surround fold layout info");
        }
        // Both warp variants are built here so the warp mode can change per call without a new
        // configure; folding is used only for warp modes above 1.
        make_fold_matrix(fold_bitfield, info.group_bitfield, 2, fold_matrix_warp2);
        make_fold_matrix(fold_bitfield, info.group_bitfield, 3, fold_matrix_warp3);
    } else {
        render_channel_count = channel_count;
    }
    configured = true;
    return Status{};
}

// Clears runtime state only, so the layout set by configure stays; clearing pending drops any
// queued targets.
void MetaRenderer::Impl::reset_state() {
    engaged = false;
    targets_ready = false;
    object_count = 0;
    global_trim_mode = 0;
    current_gain.clear();
    target_gain.clear();
    gain_step.clear();
    ramp_blocks_left.clear();
    object_plane.clear();
    object_bed_channel.clear();
    isf_cache.clear();
    pending.clear();
    last_error.clear();
}

Status MetaRenderer::Impl::init_meta(const kyr::oamd::FrameState& fs) {
    const kyr::oamd::ProgramState& program = fs.program;
    std::vector<int32_t> beds;
    beds.reserve(program.bed_channels.size());
    // Bed channels are stored one-based, which is why the LFE tests below compare against 4 and
    // 17.
    for (uint8_t c : program.bed_channels) beds.push_back(static_cast<int32_t>(c) + 1);
    // A dynamic-only programme whose bed list does not match falls back to a single LFE bed when
    // lfe_present is set, otherwise to none.
    if (beds.size() != program.bed_object_count && program.dynamic_object_only) {
        beds.clear();
        if (program.lfe_present) beds.push_back(4);
    }
    if (beds.size() != program.bed_object_count) {
        return fail(
            KYR_ERR_OAMD_UNSUPPORTED_VARIANT, "bed_declaration_mismatch",
            "OAMD bed declaration does not match the programme section (declared=" + std::to_string(beds.size()) +
                ", num_bed_objects=" + std::to_string(program.bed_object_count) + ")");
    }

    std::vector<int32_t> planes;
    planes.reserve(std::min<uint32_t>(fs.object_count, 32));
    int32_t next_plane = 1;
    for (uint32_t j = 0; j < fs.object_count; ++j) {
        // LFE beds share input plane 0, and every other slot takes the next plane from 1 up in
        // slot order; slots bed L, bed LFE, dynamic give planes 1, 0, 2.
        const bool lfe_bed = j < fs.elements.size() && fs.elements[j].kind == kyr::oamd::ObjectKind::bed &&
                             j < beds.size() && (beds[j] == 4 || beds[j] == 17);
        if (lfe_bed) {
            planes.push_back(0);
            continue;
        }
        // Planes run only up to 15, so a sixteenth non-LFE slot fails here before any state
        // changes.
        if (next_plane >= 16) {
            return fail(KYR_ERR_OAMD_UNSUPPORTED_VARIANT, "object_slot_overflow",
                        "OAMD metadata carries more than 15 JOC object slots (object_count=" +
                            std::to_string(fs.object_count) + ")");
        }
        planes.push_back(next_plane++);
    }

    const int32_t dynamic_count = static_cast<int32_t>(program.dynamic_object_count);
    // A dynamic count that casts to -1 skips the check; the sum is taken in 64 bits so that it
    // cannot wrap.
    if (!program.dynamic_object_only && dynamic_count != -1) {
        const int64_t sum = static_cast<int64_t>(program.bed_object_count) + dynamic_count +
                            static_cast<int64_t>(program.isf_object_count);
        if (sum != static_cast<int64_t>(fs.object_count)) {
            return fail(KYR_ERR_OAMD_UNSUPPORTED_VARIANT, "program_object_count_mismatch",
                        "OAMD programme object sections do not add up to the object count");
        }
    }

    if (program.isf_object_count != 0) {
        const int32_t config = static_cast<int32_t>(program.isf_index);
        const auto& configs = kyr::oamd::metadata_params()->configs;
        // The ISF index must name a known configuration whose object count equals the declared
        // one.
        const bool ok =
            config >= 0 && static_cast<size_t>(config) < configs.size() &&
            static_cast<uint32_t>(configs[static_cast<size_t>(config)].counts[4]) == program.isf_object_count;
        if (!ok) {
            return fail(KYR_ERR_OAMD_UNSUPPORTED_VARIANT, "isf_configuration_mismatch",
                        "ISF configuration does not match the declared ISF object count");
        }
    }

    // Gain state is reallocated to silence only when the object count or the plane mapping
    // changes; otherwise running ramps carry on across updates.
    if (fs.object_count != object_count || planes != object_plane) {
        object_count = fs.object_count;
        object_plane = std::move(planes);
        // One gain per (object, output speaker), object-major: 10 objects on 6 channels give 60
        // entries.
        const size_t n = static_cast<size_t>(channel_count) * object_count;
        current_gain.assign(n, 0.0);
        target_gain.assign(n, 0.0);
        gain_step.assign(n, 0.0);
        ramp_blocks_left.assign(n, 0);
    }
    // Slots beyond the bed list get -1, meaning no bed channel.
    object_bed_channel.assign(object_count, -1);
    for (size_t j = 0; j < object_bed_channel.size() && j < beds.size(); ++j) object_bed_channel[j] = beds[j];
    engaged = true;
    return Status{};
}

MetaRenderer::MetaRenderer() : impl_(std::make_unique<Impl>()) {}
MetaRenderer::~MetaRenderer() = default;
MetaRenderer::MetaRenderer(MetaRenderer&& other) noexcept = default;
MetaRenderer& MetaRenderer::operator=(MetaRenderer&& other) noexcept = default;

Status MetaRenderer::configure(const LayoutInfo& layout) {
    // impl_ is null only for a moved-from renderer.
    if (!impl_) return Status::fail(KYR_ERR_STATE, "render", "speaker: metadata renderer is not configured");
    Status s = impl_->configure(layout);
    // reset_state runs whatever configure returned and clears last_error, so a configure failure
    // is reported only through the returned Status.
    impl_->reset_state();
    return s;
}

Status MetaRenderer::reset() {
    // A moved-from renderer has nothing to reset and still reports success.
    if (impl_) impl_->reset_state();
    return Status{};
}

bool MetaRenderer::configured() const {
    return impl_ && impl_->configured;
}

bool MetaRenderer::engaged() const {
    return impl_ && impl_->engaged;
}

const char* MetaRenderer::last_error() const {
    // A moved-from renderer reports an empty message.
    return impl_ ? impl_->last_error.c_str() : "";
}

}  // namespace kyr::speaker
