/*
 * Renders objects to a speaker layout in 32-frame blocks. configure chooses the output geometry,
 * and for four layouts also a larger render geometry with its fold matrices. render_point turns
 * one Q15 position into per-speaker gains, and set_object_targets loads those gains as ramp
 * targets. render_block then mixes each block while stepping current gains toward their targets.
 * All other calls dereference primary, so configure must succeed first.
 */
#include "speaker/speaker_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "layouts/speaker_layouts.h"
#include "speaker/block_mix.h"
#include "speaker/panner_gains.h"
#include "speaker/speaker_trim.h"

namespace ekyr::speaker {

namespace {

using ekyr::speaker_tables::LayoutGeometry;
using ekyr::speaker_tables::RegionGeometry;

// Speaker indices of the set bits of a speaker mask: index_of[bit] or -1.
void speaker_indices(uint64_t mask, int32_t index_of[64]) {
    int32_t next = 0;
    // For example, a mask with bits 0, 2 and 3 gives index_of 0, 1 and 2 at those bits and −1
    // elsewhere.
    for (unsigned bit = 0; bit < 64; ++bit) index_of[bit] = ((mask >> bit) & 1u) != 0 ? next++ : -1;
}

double clamp01(double v) {
    return std::min(1.0, std::max(0.0, v));
}

}  // namespace

bool Renderer::configure(uint32_t group_bitfield) {
    primary = ekyr::speaker_tables::geometry_by_bitfield(group_bitfield);
    // On an unknown layout, primary is left null and the rest of the state is unchanged.
    if (primary == nullptr) return false;
    render = primary;
    render_channel_count = primary->channel_count;
    fold_active = false;
    primary_exponent = floor_y_exponent(group_bitfield);
    render_exponent = primary_exponent;
    attenuation_db = layout_attenuation_db(group_bitfield);
    std::memset(channel_map, 0, sizeof channel_map);
    // channel_map sends an output position to the planar index named by channel_order; positions
    // that are never named stay 0.
    for (int32_t i = 0; i < primary->channel_count; ++i)
        channel_map[primary->channel_order[i]] = static_cast<uint8_t>(i);
    const uint32_t fold_bitfield = fold_layout_of(group_bitfield);
    // For the four folded layouts, positions are panned in the larger render geometry and then
    // folded back onto the primary channels.
    if (fold_bitfield != 0) {
        render = ekyr::speaker_tables::geometry_by_bitfield(fold_bitfield);
        render_channel_count = render->channel_count;
        render_exponent = floor_y_exponent(fold_bitfield);
        build_fold_matrix(fold_bitfield, group_bitfield);
        fold_active = true;
    }
    reset_ramps();
    error[0] = '\0';
    return true;
}

void Renderer::build_fold_matrix(uint32_t render_bitfield, uint32_t primary_bitfield) {
    // fold_a serves warp 2 and fold_b serves warp 3. Speakers shared by both layouts map one to
    // one. Render speakers other than the rear pair that the primary layout lacks get no entry and
    // are dropped.
    std::memset(fold_a, 0, sizeof fold_a);
    std::memset(fold_b, 0, sizeof fold_b);
    const uint64_t render_mask = expand_speaker_bitfield(render_bitfield);
    const uint64_t primary_mask = expand_speaker_bitfield(primary_bitfield);
    int32_t primary_index[64];
    speaker_indices(primary_mask, primary_index);
    int32_t k = 0;
    for (unsigned s = 0; s < 64; ++s) {
        if (((render_mask >> s) & 1u) == 0) continue;
        const int32_t render_index = k++;
        if (render_index >= kMaxSpeakers) break;
        if (primary_index[s] >= 0) {
            if (primary_index[s] < kMaxSpeakers) {
                fold_a[primary_index[s]][render_index] = 1.0;
                fold_b[primary_index[s]][render_index] = 1.0;
            }
            continue;
        }
        if (s != kBitLrs && s != kBitRrs) continue;
        // A rear speaker folds onto the surround pair: the same side at
        // sqrt(3)/2 and the other side at 1/2 (warp 2), or the same side alone
        // (warp 3).
        const int32_t same = primary_index[s - 2];
        const int32_t other = primary_index[s == kBitLrs ? kBitRs : kBitLs];
        if (same >= 0 && same < kMaxSpeakers) {
            fold_a[same][render_index] = 0.8660254037844386;
            fold_b[same][render_index] = 1.0;
        }
        if (other >= 0 && other < kMaxSpeakers) {
            fold_a[other][render_index] = 0.5;
            fold_b[other][render_index] = 0.0;
        }
    }
}

void Renderer::render_point(const uint16_t position[3], int32_t region, bool elevation, double gain,
                            const ekyr_speaker_controls& controls, bool bypass, Gains16 out) const {
    std::fill(out, out + kMaxSpeakers, 0.0);
    const double x = position[0] / 32768.0;
    double y = position[1] / 32768.0;
    const double z = position[2] / 32768.0;

    // Only warp 2 or 3 on a folded layout uses the render geometry. Warp 1 uses the primary
    // exponent and warp 0 uses exponent 0.
    const bool fold = fold_active && (controls.warp_mode == 2 || controls.warp_mode == 3);
    const LayoutGeometry& geometry = fold ? *render : *primary;
    const int32_t e = fold ? render_exponent : (controls.warp_mode == 0 ? 0 : primary_exponent);

    double y_floor = std::min(1.0, y * std::ldexp(1.0, e));
    double y_height = std::min(1.0, y);
    // The automatic trim uses the depth before balance, while the explicit gain uses the balanced
    // depth.
    const double y_own = y;
    if (controls.trim_mode == 2 && !bypass) {
        y_floor = kyr::speaker::apply_balance(y_floor, z, controls.balance_listener, controls.balance_overhead);
        y_height = kyr::speaker::apply_balance(y_height, z, controls.balance_listener, controls.balance_overhead);
        y = kyr::speaker::apply_balance(y, z, controls.balance_listener, controls.balance_overhead);
    }

    const RegionGeometry& r = geometry.regions[std::clamp(region, 0, 6)];
    double layer[15];
    plane_gains(r, r.axis0, r.axis0_count, x, y_floor, r.dims, layer);
    if (r.dims == 3 && elevation) {
        const double zc = std::min(z, kQ15Top);
        if (zc > 0.0) {
            double height[15];
            plane_gains(r, r.axis1, r.axis1_count, x, y_height, 3, height);
            // The layers are blended as in region_vector: full height at the cap, otherwise
            // cos/sin of zc·π/2.
            if (zc >= kQ15Top) {
                std::copy(height, height + 15, layer);
            } else {
                const double c = std::cos(zc * kPi / 2.0);
                const double s = std::sin(zc * kPi / 2.0);
                for (int32_t k = 0; k < 15; ++k) layer[k] = c * layer[k] + s * height[k];
            }
        }
    }

    if (!bypass) {
        if (controls.trim_mode == 0) {
            const double q = std::min(1.0, clamp01(y_own / 0.6) + clamp01((z - 0.2) / 0.8));
            // q reaches 1 at depth 0.6 or at height 1, and earlier when both contribute. The
            // precomputed attenuation_db sets the full cut.
            gain *= std::pow(10.0, q * attenuation_db / 20.0);
        } else if (controls.trim_mode == 2) {
            gain *= kyr::speaker::explicit_position_gain(controls, x, y, z);
        }
    }

    Gains16 panned = {};
    // The gain is applied before folding, and panned is indexed by render-layout speaker.
    for (int32_t k = 0; k < r.speaker_count && k < 15; ++k) panned[r.speakers[k].speaker] = gain * layer[k];
    if (!fold) {
        std::copy(panned, panned + kMaxSpeakers, out);
        return;
    }
    const auto& m = controls.warp_mode == 2 ? fold_a : fold_b;
    // Outputs past the primary channel count stay 0.
    for (int32_t i = 0; i < primary->channel_count; ++i) {
        double sum = 0.0;
        for (int32_t k = 0; k < render_channel_count; ++k) sum += m[i][k] * panned[k];
        out[i] = sum;
    }
}

void Renderer::reset_ramps() {
    std::memset(current, 0, sizeof current);
    std::memset(target, 0, sizeof target);
    std::memset(step, 0, sizeof step);
    std::memset(remaining, 0, sizeof remaining);
}

void Renderer::set_object_targets(int32_t object, const Gains16 gains, uint32_t ramp_samples) {
    // (r + 15) / 32 in 64 bits: no ramp up to 16 samples, one block up to 48.
    const int64_t blocks = (static_cast<int64_t>(ramp_samples) + 15) / 32;
    for (int32_t s = 0; s < primary->channel_count; ++s) {
        const double g = gains[s];
        target[object][s] = g;
        if (std::fabs(g - current[object][s]) < 0.0001 || blocks == 0) {
            current[object][s] = g;
            step[object][s] = 0.0;
            remaining[object][s] = 0;
        } else {
            step[object][s] = (g - current[object][s]) / static_cast<double>(blocks);
            remaining[object][s] = static_cast<int32_t>(blocks);
        }
    }
}

void Renderer::render_block(const float* pcm, double* out) {
    namespace bm = block_mix;
    const int32_t channels = primary->channel_count;
    bm::PlanarBlock in;
    bm::load_planar(pcm, in);
    alignas(32) double planar[kMaxSpeakers][bm::kFrames];
    // Plane 0 carries the LFE, which goes only to the channel whose channel_map value is 3.
    // Objects come from planes 1 through kObjects.
    const bool lfe = has_lfe();
    for (int32_t s = 0; s < channels; ++s) {
        const int32_t c = channel_map[s];
        bm::Accumulator acc;
        if (lfe && c == 3) {
            bm::load(acc, in.plane[0]);
        } else {
            bm::clear(acc);
        }
        for (int32_t k = 0; k < kObjects; ++k) {
            const double t = target[k][s];
            int32_t& left = remaining[k][s];
            // Objects with no target and no pending ramp add nothing.
            if (t == 0.0 && left == 0) continue;
            const double* src = in.plane[k + 1];
            if (left == 0) {
                bm::add_steady(acc, src, t);
                current[k][s] = t;
            } else {
                bm::add_ramp(acc, src, current[k][s], step[k][s]);
                current[k][s] += step[k][s];
                // The last step sets current exactly to the target, so rounding in the steps
                // cannot leave it off.
                if (--left == 0) current[k][s] = t;
            }
        }
        bm::store(acc, planar[c]);
    }
    // Planes are stored under their channel_map index and written out interleaved over the primary
    // channel count.
    bm::store_interleaved(planar, channels, out);
}

}  // namespace ekyr::speaker
