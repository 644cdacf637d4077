// Metadata speaker renderer: target gains per metadata block, their filing
// under the 32-sample block where they take effect, ramps, and the block
// mix (fused multiply-adds, objects summed in ascending slot order).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "speaker/block_mix.h"
#include "speaker/meta_renderer_impl.h"
#include "speaker/speaker_renderer.h"

namespace kyr::speaker {

namespace {

using kyr::oamd::ObjectKind;
using kyr::oamd::ObjectRenderState;

Status not_configured() {
    return Status::fail(KYR_ERR_STATE, "render", "speaker: metadata renderer is not configured");
}

Status invalid(const char* message) {
    return Status::fail(KYR_ERR_INVALID_ARGUMENT, "render", message);
}

// The render state of slot j in metadata block m, when it has one and is
// active.
const ObjectRenderState* active_state(const kyr::oamd::FrameState& fs, uint32_t j, uint32_t m) {
    if (j >= fs.elements.size()) return nullptr;
    const auto& states = fs.elements[j].render_states;
    if (m >= states.size() || states[m].inactive) return nullptr;
    return &states[m];
}

// A size object's rank key: its Q15 priority brought to the nearest 5-bit
// level (the default priority 32767 gives 32).
int32_t priority_key(int32_t priority) {
    return (priority + 512) >> 10;
}

}  // namespace

Status MetaRenderer::Impl::compute_targets(const kyr::oamd::FrameState& fs, uint32_t m,
                                           const ekyr_speaker_controls& controls, const kyr::oamd::OamdTrim* trim,
                                           uint32_t size_cap, std::vector<double>& out) {
    const size_t channels = static_cast<size_t>(channel_count);
    out.assign(static_cast<size_t>(fs.object_count) * channels, 0.0);
    if (m >= fs.block_count || fs.object_count == 0) return Status{};

    std::vector<uint32_t> candidates;
    for (uint32_t j = 0; j < fs.object_count; ++j) {
        const ObjectRenderState* rs = active_state(fs, j, m);
        if (rs == nullptr || fs.elements[j].kind != ObjectKind::dynamic) continue;
        if ((rs->size_mode == 1 || rs->size_mode == 2) && !rs->snap && rs->divergence == 0) candidates.push_back(j);
    }
    std::vector<bool> reduced(fs.object_count, false);
    if (size_cap != 0 && size_cap < candidates.size()) {
        std::stable_sort(candidates.begin(), candidates.end(), [&](uint32_t a, uint32_t b) {
            return priority_key(fs.elements[a].render_states[m].priority) >
                   priority_key(fs.elements[b].render_states[m].priority);
        });
        for (size_t i = size_cap; i < candidates.size(); ++i) reduced[candidates[i]] = true;
    }

    std::vector<double> g;
    for (uint32_t i = 0; i < fs.object_count; ++i) {
        const ObjectRenderState* rs = active_state(fs, i, m);
        if (rs == nullptr) continue;
        switch (fs.elements[i].kind) {
            case ObjectKind::dynamic: dynamic_spatial(*rs, controls.warp_mode, controls, trim, i, reduced[i], g); break;
            case ObjectKind::bed: {
                const int32_t bed = i < object_bed_channel.size() ? object_bed_channel[i] : -1;
                bed_spatial(fs.program, bed, controls.warp_mode, controls, trim, i, g);
                break;
            }
            case ObjectKind::isf: isf_spatial(fs.program, i, controls.warp_mode, trim, g); break;
            default: g.assign(channels, 0.0); break;
        }
        for (size_t j = 0; j < channels && j < g.size(); ++j) {
            out[i * channels + j] = g[j] * rs->gain / 4096.0;
        }
    }
    return Status{};
}

Status MetaRenderer::Impl::schedule(const kyr::oamd::OamdUpdate& update, uint32_t metadata_offset,
                                    const ekyr_speaker_controls& controls, const kyr::oamd::OamdTrim* trim,
                                    uint32_t size_cap) {
    const kyr::oamd::FrameState& fs = update.frame_state;
    const uint32_t count_before = object_count;
    const std::vector<int32_t> planes_before = object_plane;
    Status s = init_meta(fs);
    if (!s.ok()) return s;
    // Sets carried from an earlier frame still waiting here were made for the
    // old slot-to-plane mapping; a new one starts from silence (init_meta)
    // and they no longer describe its planes.
    if (object_count != count_before || object_plane != planes_before) pending.clear();
    const size_t n = std::min<size_t>(fs.block_count, fs.blocks.size());
    for (size_t i = 0; i < n; ++i) {
        PendingTargets p;
        compute_targets(fs, static_cast<uint32_t>(i), controls, trim, size_cap, p.gains);
        p.ramp = fs.blocks[i].ramp_duration;
        // The update's offset plus the block's offset from it, plus the
        // metadata offset, to the nearest block boundary (16 past one takes
        // the earlier).  A block's timing offset already counts from the start
        // of the frame (it includes the update's offset), so it is the sum of
        // the first two; unsigned 32-bit arithmetic throughout.
        const uint32_t key = (metadata_offset + 15u + fs.blocks[i].offset) >> 5;
        pending[key].push_back(std::move(p));
    }
    return Status{};
}

void MetaRenderer::Impl::apply_targets(const std::vector<double>& g, uint32_t ramp) {
    if (g.size() != current_gain.size()) {
        current_gain.assign(g.size(), 0.0);
        target_gain.assign(g.size(), 0.0);
        gain_step.assign(g.size(), 0.0);
        ramp_blocks_left.assign(g.size(), 0);
    }
    const uint64_t steps = (static_cast<uint64_t>(ramp) + 15) >> 5;
    for (size_t e = 0; e < g.size(); ++e) {
        target_gain[e] = g[e];
        if (steps == 0 || std::fabs(g[e] - current_gain[e]) < 1e-4) {
            current_gain[e] = g[e];
            gain_step[e] = 0.0;
            ramp_blocks_left[e] = 0;
        } else {
            gain_step[e] = (g[e] - current_gain[e]) / static_cast<double>(steps);
            ramp_blocks_left[e] = static_cast<int32_t>(steps);
        }
    }
    targets_ready = true;
}

void MetaRenderer::Impl::take_over(const ekyr::speaker::Renderer& panner) {
    const size_t channels = static_cast<size_t>(channel_count);
    if (panner.primary == nullptr || panner.channel_count() != channel_count) return;
    if (current_gain.size() != static_cast<size_t>(object_count) * channels) return;
    bool lfe_taken = false;
    for (size_t i = 0; i < object_count && i < object_plane.size(); ++i) {
        const int32_t p = object_plane[i];
        if (p < 0 || p >= ekyr::speaker::kInputChannels) continue;
        // The panner copies plane 0 to output channel 3 once, whichever slots
        // the programme gives the LFE.
        const bool lfe = p == 0 && !lfe_taken;
        lfe_taken = lfe_taken || p == 0;
        for (size_t j = 0; j < channels; ++j) {
            double g = 0.0;
            if (p > 0) {
                const int32_t k = p - 1;
                // The gain the panner would play at the start of its next
                // block: the running ramp's position, or its target.
                g = panner.remaining[k][j] > 0 ? panner.current[k][j] : panner.target[k][j];
            } else if (lfe && panner.has_lfe() && channel_map[j] == 3) {
                g = 1.0;
            }
            const size_t e = i * channels + j;
            current_gain[e] = g;
            target_gain[e] = g;
            gain_step[e] = 0.0;
            ramp_blocks_left[e] = 0;
        }
    }
}

void MetaRenderer::Impl::apply_entry(const std::vector<PendingTargets>& sets, const ekyr::speaker::Renderer* panner) {
    for (const PendingTargets& p : sets) {
        // The first targets after the panner played: their ramps start from
        // the gains it was applying, not from silence.
        if (!targets_ready && panner != nullptr && p.gains.size() == current_gain.size()) take_over(*panner);
        apply_targets(p.gains, p.ramp);
    }
}

void MetaRenderer::Impl::carry_pending(uint32_t blocks, const ekyr::speaker::Renderer* panner) {
    // Sets due within the frame were applied at their blocks (a frame cut
    // short by a failure applies what it did not reach now); the rest keep
    // their order and their distance and wait in the next frame's blocks.
    std::map<uint32_t, std::vector<PendingTargets>> later;
    for (auto& [key, sets] : pending) {
        if (key < blocks) {
            apply_entry(sets, panner);
        } else {
            later.emplace(key - blocks, std::move(sets));
        }
    }
    pending = std::move(later);
}

void MetaRenderer::Impl::render_meta_block(const float* input, uint32_t block, double* output) {
    namespace bm = ekyr::speaker::block_mix;
    const size_t channels = static_cast<size_t>(channel_count);
    const size_t frame = static_cast<size_t>(block) * bm::kFrames;
    bm::PlanarBlock in;
    bm::load_planar(input + frame * bm::kPlanes, in);
    alignas(32) double planar[16][bm::kFrames];
    // Gain state sized for another object count (targets applied before a
    // new mapping) is never indexed past its end.
    const size_t objects = std::min<size_t>(object_count, channels == 0 ? 0 : current_gain.size() / channels);
    for (size_t j = 0; j < channels; ++j) {
        bm::Accumulator acc;
        bm::clear(acc);
        for (size_t i = 0; i < objects; ++i) {
            const size_t e = i * channels + j;
            const double t = target_gain[e];
            int32_t& left = ramp_blocks_left[e];
            const int32_t p = i < object_plane.size() ? object_plane[i] : -1;
            if (p < 0) continue;
            if (!(t == 0.0 && left <= 0)) {
                if (left <= 0) {
                    bm::fma_steady(acc, in.plane[p], t);
                } else {
                    bm::fma_ramp(acc, in.plane[p], current_gain[e], gain_step[e]);
                }
            }
            if (left > 0) {
                current_gain[e] += gain_step[e];
                --left;
            }
            if (left == 0) current_gain[e] = t;
        }
        bm::store(acc, planar[channel_map[j]]);
    }
    bm::store_interleaved(planar, channel_count, output + frame * channels);
}

Status MetaRenderer::process_frame(ekyr::speaker::Renderer* panner, const float* input, uint32_t sample_count,
                                   const kyr::oamd::OamdUpdate* update, uint32_t metadata_offset,
                                   const ekyr_speaker_controls& controls, const kyr::oamd::OamdTrim* trim,
                                   uint32_t global_trim_mode, uint32_t size_cap, double* output) {
    if (!impl_) return not_configured();
    Impl& d = *impl_;
    d.last_error.clear();
    if (!d.configured) return not_configured();
    if (input == nullptr || output == nullptr)
        return invalid("speaker: null PCM pointer passed to the metadata renderer");
    if (sample_count == 0 || sample_count % 32 != 0) return invalid("speaker: sample_count must be a multiple of 32");
    if (metadata_offset > sample_count) return invalid("speaker: metadata offset outside process call");

    d.global_trim_mode = global_trim_mode;
    const size_t channels = static_cast<size_t>(d.channel_count);
    const uint32_t blocks = sample_count >> 5;
    const uint32_t event_block = static_cast<uint32_t>((static_cast<uint64_t>(metadata_offset) + 15) >> 5);
    const bool has_meta = update != nullptr && update->frame_state_present && update->frame_state.object_count != 0;
    bool scheduled = false;
    for (uint32_t b = 0; b < blocks; ++b) {
        if (has_meta && !scheduled && b == event_block) {
            scheduled = true;
            Status s = d.schedule(*update, metadata_offset, controls, trim, size_cap);
            if (!s.ok()) {
                // The blocks already rendered stay; the rest of the frame is silent.
                std::memset(output + static_cast<size_t>(b) * 32 * channels, 0,
                            sizeof(double) * (blocks - b) * 32 * channels);
                d.carry_pending(blocks, panner);
                return s;
            }
        }
        auto it = d.pending.find(b);
        if (it != d.pending.end()) {
            d.apply_entry(it->second, panner);
            d.pending.erase(it);
        }
        double* out_block = output + static_cast<size_t>(b) * 32 * channels;
        if (d.engaged && d.targets_ready) {
            d.render_meta_block(input, b, output);
        } else if (panner != nullptr) {
            panner->render_block(input + static_cast<size_t>(b) * 32 * 16, out_block);
        } else {
            std::memset(out_block, 0, sizeof(double) * 32 * channels);
        }
    }
    if (has_meta && !scheduled && event_block == blocks) {
        Status s = d.schedule(*update, metadata_offset, controls, trim, size_cap);
        if (!s.ok()) {
            d.carry_pending(blocks, panner);
            return s;
        }
    }
    d.carry_pending(blocks, panner);
    return Status{};
}

Status MetaRenderer::block_targets(const kyr::oamd::OamdUpdate& update, uint32_t block,
                                   const ekyr_speaker_controls& controls, const kyr::oamd::OamdTrim* trim,
                                   uint32_t size_cap, MetadataTargets* out) const {
    if (!impl_ || !impl_->configured || out == nullptr) return not_configured();
    Impl copy = *impl_;
    copy.engaged = true;
    copy.current_gain.clear();
    copy.target_gain.clear();
    copy.gain_step.clear();
    copy.ramp_blocks_left.clear();
    copy.pending.clear();
    Status s = copy.init_meta(update.frame_state);
    if (!s.ok()) return s;
    std::vector<double> gains;
    copy.compute_targets(update.frame_state, block, controls, trim, size_cap, gains);
    out->object_count = update.frame_state.object_count;
    out->channel_count = static_cast<uint32_t>(copy.channel_count);
    out->gains = std::move(gains);
    return Status{};
}

Status metadata_block_targets(const LayoutInfo& layout, const kyr::oamd::OamdUpdate& update, uint32_t block,
                              const ekyr_speaker_controls& controls, const kyr::oamd::OamdTrim* trim, uint32_t size_cap,
                              MetadataTargets* out) {
    MetaRenderer r;
    Status s = r.configure(layout);
    if (!s.ok()) return s;
    return r.block_targets(update, block, controls, trim, size_cap, out);
}

}  // namespace kyr::speaker
