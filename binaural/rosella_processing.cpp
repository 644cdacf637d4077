// Block processing of the Rosella runtime: frame collection, analysis,
// direct paths and room sends per 512-sample block, room convolution,
// synthesis, gain and the filterbank latency drop; finish, reset and output.
#include <algorithm>
#include <cmath>
#include <span>

#include "binaural/rosella_core.h"

namespace kyr::hrtf {

using rosella::render_fail;

namespace {

constexpr size_t kFrame = 1536;
constexpr size_t kBlock = 512;
constexpr size_t kSlot = 64;
constexpr size_t kSlotsPerBlock = kBlock / kSlot;
constexpr size_t kChannels = rosella::kSources;
constexpr size_t kBands = rosella::kHybridBands;
// Blocks analysed per bank call: keeps the analysis work arrays small
// (the banks carry their history, so the cut does not change the signal).
constexpr size_t kRunBlocks = 16;

}  // namespace

uint32_t RosellaRuntime::Impl::latency() const {
    return rosella_bank_latency(static_cast<RosellaBankKind>(options.filterbank));
}

Status RosellaRuntime::Impl::set_block_parameters(int64_t sample) {
    double positions[45] = {};
    Status s = timeline.positions_at(sample, positions, 15);
    if (!s.ok()) return s;
    s = core.set_source(0, {0.0, 1.0, 0.0}, 0, true);
    if (!s.ok()) return s;
    for (int k = 1; k < rosella::kSources; ++k) {
        const double* p = positions + 3 * (k - 1);
        s = core.set_source(k, {p[0], p[1], p[2]}, options.mode, false);
        if (!s.ok()) return s;
    }
    return {};
}

// Direct paths and room sends of one block: sources from 15 down to 0, so
// every band sums its sources in the same order whatever the chunking.
// The products are written out so that they vectorise; a slot where one
// came out not-a-number is done again with the library's complex product,
// which recovers infinite results the way the C standard's annex says.
void RosellaRuntime::Impl::render_direct(size_t block, size_t first_slot) {
    const Complex* filters = core.direct.data();
    for (size_t t = 0; t < kSlotsPerBlock; ++t) {
        const size_t slot = block * kSlotsPerBlock + t;
        const Complex* x_slot = hybrid.data() + (slot - first_slot) * kChannels * kBands;
        Complex* d = binaural.data() + slot * 2 * kBands;
        Complex* r = room_input.data() + slot * kBands;
        double* dd = reinterpret_cast<double*>(d);
        double* rd = reinterpret_cast<double*>(r);
        std::fill(dd, dd + 4 * kBands, 0.0);
        std::fill(rd, rd + 2 * kBands, 0.0);
        for (size_t j = kChannels; j-- > 0;) {
            const double* x = reinterpret_cast<const double*>(x_slot + j * kBands);
            const double* h = reinterpret_cast<const double*>(filters + j * 2 * kBands);
            const double g = core.room_sends[j];
            for (size_t e = 0; e < 2; ++e) {
                const double* he = h + e * 2 * kBands;
                double* de = dd + e * 2 * kBands;
                for (size_t k = 0; k < kBands; ++k) {
                    const double hr = he[2 * k];
                    const double hi = he[2 * k + 1];
                    const double xr = x[2 * k];
                    const double xi = x[2 * k + 1];
                    de[2 * k] += hr * xr - hi * xi;
                    de[2 * k + 1] += hr * xi + hi * xr;
                }
            }
            for (size_t k = 0; k < 2 * kBands; ++k) rd[k] += g * x[k];
        }
        bool any_nan = false;
        for (size_t k = 0; k < 4 * kBands; ++k) any_nan |= std::isnan(dd[k]);
        if (!any_nan) continue;
        std::fill(d, d + 2 * kBands, Complex());
        for (size_t j = kChannels; j-- > 0;) {
            const Complex* x = x_slot + j * kBands;
            const Complex* h = filters + j * 2 * kBands;
            for (size_t k = 0; k < kBands; ++k) {
                d[k] += h[k] * x[k];
                d[kBands + k] += h[kBands + k] * x[k];
            }
        }
    }
}

Status RosellaRuntime::Impl::process_samples(const float* x, size_t count) {
    const size_t blocks = count / kBlock;
    const size_t slots = blocks * kSlotsPerBlock;
    binaural.resize(slots * 2 * kBands);
    room_input.resize(slots * kBands);

    for (size_t first = 0; first < blocks; first += kRunBlocks) {
        const size_t run = std::min(kRunBlocks, blocks - first);
        const size_t run_slots = run * kSlotsPerBlock;
        const size_t first_slot = first * kSlotsPerBlock;
        planar.resize(run_slots * kChannels * kSlot);
        for (size_t s = 0; s < run_slots; ++s) {
            const float* in = x + (first_slot + s) * kSlot * kChannels;
            double* out = planar.data() + s * kChannels * kSlot;
            for (size_t k = 0; k < kSlot; ++k) {
                for (size_t c = 0; c < kChannels; ++c) out[c * kSlot + k] = in[k * kChannels + c];
            }
        }
        analysis->analyze_qmf(planar, run_slots, qmf);
        analysis->analyze_hybrid(qmf, run_slots, hybrid);
        for (size_t b = first; b < first + run; ++b) {
            Status s = set_block_parameters(processed_input_samples + static_cast<int64_t>(kBlock * b));
            if (!s.ok()) return s;
            render_direct(b, first_slot);
        }
    }

    core.room->convolve_add(room_input.data(), slots, binaural.data());

    // Synthesis in runs of blocks too; the latency drop follows the running count
    // of rendered frames, so over a programme exactly the first L go.
    const int64_t latency_frames = static_cast<int64_t>(latency());
    for (size_t first = 0; first < blocks; first += kRunBlocks) {
        const size_t run = std::min(kRunBlocks, blocks - first);
        const size_t run_slots = run * kSlotsPerBlock;
        const std::span<const Complex> in(binaural.data() + first * kSlotsPerBlock * 2 * kBands,
                                          run_slots * 2 * kBands);
        synthesis->synthesize_hybrid(in, run_slots, synth_hybrid);
        synthesis->synthesize_qmf(synth_hybrid, run_slots, synth_pcm);
        stereo.resize(run_slots * kSlot * 2);
        for (size_t s = 0; s < run_slots; ++s) {
            for (size_t e = 0; e < 2; ++e) {
                const double* pcm = synth_pcm.data() + (s * 2 + e) * kSlot;
                for (size_t k = 0; k < kSlot; ++k) stereo[2 * (kSlot * s + k) + e] = pcm[k];
            }
        }
        for (double& v : stereo) v *= options.output_gain;
        const int64_t produced = static_cast<int64_t>(run_slots * kSlot);
        const int64_t before = rendered_samples;
        rendered_samples = before + produced;
        const int64_t drop = std::max<int64_t>(0, std::min<int64_t>(produced, latency_frames - before));
        output.insert(output.end(), stereo.begin() + 2 * drop, stereo.end());
    }
    processed_input_samples += static_cast<int64_t>(count);
    return {};
}

Status RosellaRuntime::submit_frame(const float* pcm, const oamd::OamdUpdate* update, int64_t /*frame_index*/,
                                    int64_t outer_offset, int64_t object_delay) {
    Impl& im = *impl_;
    if (!im.open) return render_fail(KYR_ERR_STATE, "Rosella runtime is not open");
    if (im.finished) return render_fail(KYR_ERR_STATE, "Rosella runtime is already finished");
    if (pcm == nullptr) return render_fail(KYR_ERR_INVALID_ARGUMENT, "null frame");
    return rosella::guarded("rendering a Rosella frame", [&]() -> Status {
        if (update != nullptr) {
            Status s = im.timeline.submit_update(*update, im.input_samples, outer_offset, object_delay,
                                                 im.processed_input_samples);
            if (!s.ok()) return s;
            ++im.metadata_block_updates;
        }
        const size_t capacity = static_cast<size_t>(im.options.chunk_frames) * kFrame;
        size_t consumed = 0;
        for (;;) {
            const size_t n = std::min(kFrame - consumed, capacity - im.buffered);
            float* dst = im.input.data() + im.buffered * kChannels;
            for (size_t i = 0; i < n; ++i) {
                for (size_t c = 0; c < kChannels; ++c) dst[i * kChannels + c] = pcm[c * kFrame + consumed + i];
            }
            im.buffered += n;
            if (im.buffered == capacity) {
                Status s = im.process_samples(im.input.data(), capacity);
                if (!s.ok()) return s;
                im.buffered = 0;
            }
            consumed += n;
            if (consumed == kFrame) break;
        }
        im.input_samples += static_cast<int64_t>(kFrame);
        return {};
    });
}

Status RosellaRuntime::finish(uint32_t max_frames, std::vector<double>* out) {
    Impl& im = *impl_;
    if (!im.open) return render_fail(KYR_ERR_STATE, "Rosella runtime is not open");
    if (out != nullptr) out->clear();
    if (im.finished) return {};
    return rosella::guarded("finishing the Rosella runtime", [&]() -> Status {
        const size_t mark = im.output.size();
        if (im.buffered > 0) {
            Status s = im.process_samples(im.input.data(), im.buffered);
            if (!s.ok()) return s;
            im.buffered = 0;
        }
        // Whole blocks only: a partial last block is rendered in full rather
        // than counted and dropped.
        uint64_t remaining = (static_cast<uint64_t>(max_frames) + kBlock - 1) / kBlock * kBlock;
        const size_t capacity = static_cast<size_t>(im.options.chunk_frames) * kFrame;
        while (remaining > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(capacity, remaining));
            std::fill(im.input.begin(), im.input.begin() + static_cast<std::ptrdiff_t>(n * kChannels), 0.0f);
            Status s = im.process_samples(im.input.data(), n);
            if (!s.ok()) return s;
            remaining -= n;
        }
        im.finished = true;
        if (out != nullptr) out->assign(im.output.begin() + static_cast<std::ptrdiff_t>(mark), im.output.end());
        return {};
    });
}

uint32_t RosellaRuntime::finish_capacity(double tail_seconds) const {
    const double latency = static_cast<double>(impl_->latency());
    double t = tail_seconds;
    if (!(t >= 0.0)) t = 0.0;
    const double frames = std::ceil((t * 48000.0 + latency + 512.0) / 512.0) * 512.0;
    // The largest whole number of blocks a uint32 holds.
    constexpr double kMax = 4294966784.0;
    return static_cast<uint32_t>(std::min(frames, kMax));
}

Status RosellaRuntime::reset() {
    Impl& im = *impl_;
    if (!im.open) return render_fail(KYR_ERR_STATE, "Rosella runtime is not open");
    im.core.room->reset();
    im.analysis->reset();
    im.synthesis->reset();
    im.buffered = 0;
    im.output.clear();
    im.finished = false;
    im.input_samples = 0;
    im.processed_input_samples = 0;
    im.rendered_samples = 0;
    im.metadata_block_updates = 0;
    im.timeline.reset();
    return {};
}

void RosellaRuntime::take_output(std::vector<double>* out) {
    if (out == nullptr) return;
    out->swap(impl_->output);
    impl_->output.clear();
}

}  // namespace kyr::hrtf
