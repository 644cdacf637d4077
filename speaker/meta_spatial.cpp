// Metadata speaker renderer: the gain vector of one object in one metadata
// block (dynamic, bed and ISF objects), with the point-source region vector,
// the normalisation and the surround fold.
#include <algorithm>
#include <cmath>

#include "oamd/oamd_math_bed.h"
#include "oamd/oamd_params.h"
#include "speaker/meta_renderer_impl.h"
#include "speaker/panner_gains.h"
#include "speaker/speaker_trim.h"

namespace kyr::speaker {

namespace {

using ekyr::speaker::kPi;
using ekyr::speaker::kQ15Top;
using ekyr::speaker_tables::LayoutGeometry;
using ekyr::speaker_tables::RegionGeometry;

double clamp01(double v) {
    return std::min(1.0, std::max(0.0, v));
}

// Depth warp: 1 when the warp mode is not 0 and the panned layout has
// surround speakers with nothing behind them (the fold pattern).
int32_t warp_exponent(uint32_t warp, const LayoutGeometry& geometry) {
    const uint64_t mask = ekyr::speaker::expand_speaker_bitfield(geometry.group_bitfield);
    return warp != 0 && (mask & 0x130) != 0 && (mask & 0x18C0) == 0 ? 1 : 0;
}

double floor_depth(double y, int32_t e) {
    return clamp01(y * std::ldexp(1.0, e));
}

// Automatic trim gain of a position on the output layout.
double automatic_trim(uint32_t output_bitfield, double y, double z) {
    const double a = clamp01(y / 0.6);
    const double b = clamp01((z - 0.2) / 0.8);
    const double q = std::min(1.0, a + b);
    return std::pow(10.0, ekyr::speaker::layout_attenuation_db(output_bitfield) * q / 20.0);
}

void scale(std::vector<double>& v, double g) {
    for (double& x : v) x *= g;
}

}  // namespace

// Builds the gains of a point source as 15 region-entry values and then scatters them onto channel
// indices. The region index is clamped to 0..6. The floor layer is the x gains along the axis0
// rows; when dims is not 1, it is multiplied by the between-row gains of y_floor. A height layer
// is added only for dims 3, with z given and positive.
std::vector<double> region_vector(const LayoutGeometry& geometry, int32_t region, double x, double y_floor,
                                  double y_height, double z, bool z_given) {
    std::vector<double> out(geometry.channel_count, 0.0);
    const RegionGeometry& r = geometry.regions[std::clamp(region, 0, 6)];
    double entry[15];
    ekyr::speaker::axis0_gains(r, r.axis0, r.axis0_count, x, entry);
    if (r.dims != 1) {
        double gy[15];
        ekyr::speaker::axis1_gains(r, r.axis0, r.axis0_count, y_floor, gy);
        for (int k = 0; k < 15; ++k) entry[k] *= gy[k];
        if (r.dims == 3 && z_given && z >= 0.0) {
            // z is capped at kQ15Top. At the cap, the height layer replaces the floor layer. Below
            // it, the two layers are blended with the cosine and sine of z·π/2; for example, z =
            // 0.5 gives θ = π/4 and both weights ≈ 0.707.
            const double a = std::min(z, kQ15Top);
            if (a > 0.0) {
                double hx[15];
                double hy[15];
                ekyr::speaker::axis0_gains(r, r.axis1, r.axis1_count, x, hx);
                ekyr::speaker::axis1_gains(r, r.axis1, r.axis1_count, y_height, hy);
                if (a == kQ15Top) {
                    for (int k = 0; k < 15; ++k) entry[k] = hx[k] * hy[k];
                } else {
                    const double theta = a * kPi / 2.0;
                    const double c = std::cos(theta);
                    const double s = std::sin(theta);
                    for (int k = 0; k < 15; ++k) entry[k] = c * entry[k] + s * (hx[k] * hy[k]);
                }
            }
        }
    }
    // Entries past speaker_count or past 15, and entries whose speaker index is outside the
    // channel vector, are dropped. Channels that no entry names stay 0.
    for (int k = 0; k < r.speaker_count && k < 15; ++k) {
        if (r.speakers[k].speaker < out.size()) out[r.speakers[k].speaker] = entry[k];
    }
    return out;
}

// Divides by the L2 norm, floored at 1e-5, and caps each value at 1 from above only. An all-zero
// input returns zeros instead of dividing by zero. For example, {3, 4} gives e = 25, d = 5 and the
// result {0.6, 0.8}.
std::vector<double> stable_norm(const std::vector<double>& v) {
    double e = 0.0;
    for (double x : v) e += x * x;
    std::vector<double> out(v.size(), 0.0);
    if (e == 0.0) return out;
    const double d = std::max(1e-5, std::sqrt(e));
    for (size_t i = 0; i < v.size(); ++i) out[i] = std::min(1.0, v[i] / d);
    return out;
}

// The output always has channel_count entries. When folding(warp) holds, each output is a row of
// the warp-2 or warp-3 fold matrix applied to the first render_channel_count inputs. Otherwise the
// input is copied, truncated or zero-padded to that length.
void MetaRenderer::Impl::fold_vector(const std::vector<double>& in, uint32_t warp, std::vector<double>& out) const {
    out.assign(static_cast<size_t>(channel_count), 0.0);
    if (folding(warp)) {
        const ChannelMatrix& m = warp == 2 ? fold_matrix_warp2 : fold_matrix_warp3;
        const size_t n = std::min(static_cast<size_t>(render_channel_count), in.size());
        for (int32_t i = 0; i < channel_count; ++i) {
            double sum = 0.0;
            for (size_t j = 0; j < n; ++j) sum += m.m[i][j] * in[j];
            out[static_cast<size_t>(i)] = sum;
        }
        return;
    }
    std::copy_n(in.begin(), std::min(in.size(), out.size()), out.begin());
}

// Converts the Q15 position to room fractions, then takes exactly one of four gain paths: snap,
// divergence, plain point, or size. After that it computes the trim gain, folds onto the output
// channels, and scales.
void MetaRenderer::Impl::dynamic_spatial(const kyr::oamd::ObjectRenderState& rs, uint32_t warp,
                                         const ekyr_speaker_controls& controls, const kyr::oamd::OamdTrim* trim,
                                         uint32_t slot, bool reduced, std::vector<double>& out) {
    const LayoutGeometry& g_layout = call_geometry(warp);
    const int32_t region = kZoneToRegion[rs.zone & 7];
    const RegionGeometry& r = g_layout.regions[region];
    double x = rs.x / 32768.0;
    const double y = rs.y / 32768.0;
    const bool z_present = rs.elevation;
    // A negative z is clamped to 0. Without elevation, z is 0, which also removes the height layer
    // and makes the automatic trim's height term 0.
    double z = z_present ? std::max(0.0, rs.z / 32768.0) : 0.0;
    const bool bypass = bypassed(trim, slot);
    const int32_t e = warp_exponent(warp, g_layout);
    double y_f = floor_depth(y, e);
    double y_h = clamp01(y);
    // y_t keeps the unclamped depth for the trim gain and for balance, while the floor and height
    // depths are clamped to 0..1.
    double y_t = y;
    // Balance applies only in trim mode 2 when not bypassed. All three depths are shifted with the
    // same z.
    if (controls.trim_mode == 2 && !bypass) {
        y_f = apply_balance(y_f, z, controls.balance_listener, controls.balance_overhead);
        y_h = apply_balance(y_h, z, controls.balance_listener, controls.balance_overhead);
        y_t = apply_balance(y_t, z, controls.balance_listener, controls.balance_overhead);
    }

    std::vector<double> g;
    // Snap finds the strongest speaker of the region. If the position lies within 0.2 of it (d2 <
    // 0.04), that speaker alone plays and the position moves onto it, so the trim gain is computed
    // at the speaker. A distance of 0.15 (d2 = 0.0225) snaps; a distance of 0.25 (d2 = 0.0625)
    // does not.
    if (rs.snap) {
        g = region_vector(g_layout, region, x, y_f, y_h, z, z_present);
        int w = 0;
        // With fewer than two speakers, w stays 0. The strict comparison keeps the first of equal
        // gains.
        if (r.speaker_count >= 2) {
            double best = std::max(g[r.speakers[0].speaker], -1.0);
            for (int k = 1; k < r.speaker_count; ++k) {
                if (g[r.speakers[k].speaker] > best) {
                    best = g[r.speakers[k].speaker];
                    w = k;
                }
            }
        }
        const double ex = r.speakers[w].x / 32768.0;
        const double ey = r.speakers[w].y / 32768.0;
        const double ez = r.speakers[w].z / 32768.0;
        const double dy = std::min(1.0, y) - ey;
        const double dx = x - ex;
        const double dz = z - ez;
        const double d2 = dy * dy + dx * dx + dz * dz;
        if (d2 < 0.04) {
            std::fill(g.begin(), g.end(), 0.0);
            g[r.speakers[w].speaker] = 1.0;
            x = ex;
            y_t = ey;
            z = ez;
        }
    } else if (rs.divergence != 0) {
        // Divergence splits the source into two points at x ± w. w is capped by the distance to
        // the nearer side so both points stay within 0..1. For example, x = 0.2 with divergence
        // 0.5 gives w = 0.2 and points at 0 and 0.4; their sum is then normalised.
        const double w = std::min({1.0 - x, x, rs.divergence / 32768.0});
        std::vector<double> left = region_vector(g_layout, region, x - w, y_f, y_h, z, z_present);
        const std::vector<double> right = region_vector(g_layout, region, x + w, y_f, y_h, z, z_present);
        for (size_t i = 0; i < left.size(); ++i) left[i] += right[i];
        g = stable_norm(left);
    } else if ((rs.size_mode != 1 && rs.size_mode != 2) || reduced) {
        g = region_vector(g_layout, region, x, y_f, y_h, z, z_present);
    } else {
        // The size is the shared value when all three extents are equal; otherwise it is their
        // mean, summed in 32 bits and truncated.
        const uint32_t s = rs.width == rs.depth && rs.width == rs.height
                               ? rs.width
                               : (static_cast<uint32_t>(rs.width) + rs.depth + rs.height) / 3u;
        const double size = s / 32768.0;
        const float c = kyr::oamd::size_curve_value(size);
        std::vector<double> p = region_vector(g_layout, region, x, y_f, y_h, z, z_present);
        // Below 2.5e-5 on the size curve, only the point vector is used. Above 0.05, only the size
        // targets are used. In between, the two are blended.
        if (static_cast<double>(c) < 2.5e-5) {
            g = std::move(p);
        } else {
            // The depth passed on is blended linearly between floor and height depth by z. For
            // example, z = 0.25, y_f = 0.8 and y_h = 0.4 give 0.7.
            const double position[3] = {x, (1.0 - z) * y_f + z * y_h, z};
            const std::vector<float> t =
                kyr::oamd::size_targets(*kyr::oamd::metadata_params(), g_layout, region, position, size, z_present);
            if (static_cast<double>(c) > 0.05) {
                g.assign(t.begin(), t.end());
            } else {
                // u maps curve values 0..0.05 onto 0..1, and values of u near 1 are taken as
                // exactly 1 (cos 0, sin 1). For example, c = 0.025 gives u = 0.5, φ = π/4, and
                // each weight ≈ 0.354 before normalising.
                const double u = 20.0 * static_cast<double>(c);
                double cos_phi = 0.0;
                double sin_phi = 1.0;
                if (u < 0.99996948) {
                    const double phi = u * kPi / 2.0;
                    cos_phi = std::cos(phi);
                    sin_phi = std::sin(phi);
                }
                std::vector<double> m(p.size(), 0.0);
                for (size_t j = 0; j < p.size() && j < t.size(); ++j) {
                    m[j] = 0.5 * cos_phi * p[j] + 0.5 * sin_phi * static_cast<double>(t[j]);
                }
                g = stable_norm(m);
            }
        }
    }

    // Mode 0 uses the automatic trim of the output layout (geometry, not the call geometry). Mode
    // 2 uses the explicit gain. Mode 1 or a bypass leaves the gain at 1. Both modes use the
    // possibly snapped position.
    double gain = 1.0;
    if (!bypass) {
        if (controls.trim_mode == 0) {
            gain = automatic_trim(geometry->group_bitfield, y_t, z);
        } else if (controls.trim_mode == 2) {
            gain = explicit_position_gain(controls, x, y_t, z);
        }
    }
    fold_vector(g, warp, out);
    scale(out, gain);
}

void MetaRenderer::Impl::bed_spatial(const kyr::oamd::ProgramState& program, int32_t bed_channel, uint32_t warp,
                                     const ekyr_speaker_controls& controls, const kyr::oamd::OamdTrim* trim,
                                     uint32_t slot, std::vector<double>& out) const {
    // Only bed channels 1..17 are rendered; any other channel gives silence.
    if (bed_channel < 1 || bed_channel > 17) {
        out.assign(static_cast<size_t>(channel_count), 0.0);
        return;
    }
    const kyr::oamd::BedDistribution d = kyr::oamd::bed_distribution(
        call_layout(warp), bed_channel, program.bed_channel_mask, program.bed_chan_distribute);
    const bool bypass = bypassed(trim, slot);
    // Any trim mode other than 0 and 2 is treated as 1.
    const int mode = controls.trim_mode == 0 ? 0 : (controls.trim_mode == 2 ? 2 : 1);
    std::vector<double> g;
    double gain = 1.0;
    // Without a reference speaker, the distribution gains are used directly and the bed
    // compensation gives the gain.
    if (d.reference == -1) {
        g.assign(d.gains.begin(), d.gains.end());
        // The bed compensation takes its trims as surround, height, centre.
        const double trims[3] = {controls.trim_db[1], controls.trim_db[2], controls.trim_db[0]};
        gain = kyr::oamd::bed_compensation(layout, bed_channel, mode, bypass, trims);
    } else {
        int32_t q[3];
        kyr::oamd::bed_reference_position(d.reference, q);
        // An elevated reference sits on a side wall.
        const double x = q[2] < 1 ? q[0] / 32768.0 : (q[0] <= 16384 ? 0.0 : kQ15Top);
        const double y = q[1] / 32768.0;
        const double z = std::max(0, q[2]) / 32768.0;
        const LayoutGeometry& g_layout = call_geometry(warp);
        const int32_t e = warp_exponent(warp, g_layout);
        // Reference positions always use region 0 with z treated as given. The trim uses the
        // unclamped y.
        g = region_vector(g_layout, 0, x, floor_depth(y, e), clamp01(y), z, true);
        if (!bypass && controls.trim_mode == 0) {
            gain = automatic_trim(geometry->group_bitfield, y, z);
        } else if (!bypass && controls.trim_mode == 2) {
            gain = explicit_position_gain(controls, x, y, z);
        }
    }
    fold_vector(g, warp, out);
    scale(out, gain);
}

void MetaRenderer::Impl::isf_spatial(const kyr::oamd::ProgramState& program, uint32_t slot, uint32_t warp,
                                     const kyr::oamd::OamdTrim* trim, std::vector<double>& out) {
    const int32_t config = static_cast<int32_t>(program.isf_index);
    // A negative ISF index gives silence.
    if (config < 0) {
        out.assign(static_cast<size_t>(channel_count), 0.0);
        return;
    }
    const kyr::oamd::MetadataParams& params = *kyr::oamd::metadata_params();
    const LayoutInfo& render = call_layout(warp);
    const LayoutGeometry& g_layout = call_geometry(warp);
    // The key puts the render layout bitfield in the high 32 bits and the config in the low bits.
    // Each basis is assembled once per pair and then reused from isf_cache.
    const uint64_t key = (static_cast<uint64_t>(render.group_bitfield) << 32) | static_cast<uint32_t>(config);
    auto it = isf_cache.find(key);
    if (it == isf_cache.end()) it = isf_cache.emplace(key, kyr::oamd::assemble_isf(params, render.tag, config)).first;
    const kyr::oamd::IsfBasis& basis = it->second;
    // The row is the slot minus the bed object count. Slots before the ISF rows or past basis.rows
    // give silence.
    const int64_t k = static_cast<int64_t>(slot) - static_cast<int64_t>(program.bed_object_count);
    if (k < 0 || k >= basis.rows) {
        out.assign(static_cast<size_t>(channel_count), 0.0);
        return;
    }
    std::vector<double> g(g_layout.channel_count, 0.0);
    // Copies the first min(cols, channel count) values of row k from the row-major basis. A
    // negative cols copies nothing.
    const size_t n = std::min<size_t>(static_cast<size_t>(std::max(basis.cols, 0)), g.size());
    for (size_t j = 0; j < n; ++j) g[j] = basis.values[static_cast<size_t>(k) * basis.cols + j];
    // Global trim mode 1 also bypasses. The compensation takes the output layout's tag, while the
    // basis was built for the render tag.
    const bool bypass = bypassed(trim, slot) || global_trim_mode == 1;
    const double gain = kyr::oamd::isf_compensation(params, layout.tag, config, static_cast<int>(k), bypass);
    fold_vector(g, warp, out);
    scale(out, gain);
}

}  // namespace kyr::speaker
