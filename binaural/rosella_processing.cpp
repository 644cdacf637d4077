// Block processing of the Rosella runtime: frame collection, analysis,
// direct paths and room sends per 512-sample block, room convolution,
// synthesis, gain and the filterbank latency drop; finish, reset and output.
// Each chunk's work is spread over the runtime's worker threads in jobs
// that write disjoint state, so the output does not depend on their number.
#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <span>
#include <utility>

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

namespace {

// The first exception a job of a run raised, for the calling thread to
// rethrow once every job has ended (jobs must not throw into the workers).
class JobFailure {
public:
    void record() noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!first_) first_ = std::current_exception();
    }
    void rethrow() {
        if (first_) std::rethrow_exception(std::exchange(first_, nullptr));
    }

private:
    std::mutex mutex_;
    std::exception_ptr first_;
};

// One run of blocks, or the room and synthesis of a whole call, as the
// jobs of RenderWorkers see it.  Analysis job k writes channel k's bank and
// work arrays; source job k source k's filters, cache and counter and its
// column of the run's tables; block jobs their own block's slots of the
// binaural signal and the room input; room jobs their own bands; synthesis
// jobs their own ear's bank and work arrays.
using Complex = std::complex<double>;

struct Call {
    RosellaRuntime::Impl* im = nullptr;
    const float* x = nullptr;  // 16 planes
    size_t plane_stride = 0;
    size_t first_block = 0;
    size_t blocks = 0;
    size_t slots = 0;
    size_t synthesis_parts = 1;  // parts of each ear's synthesis
    JobFailure* failure = nullptr;
};

// Job k below 16 analyses channel k of the run; job 16 + k brings source k
// up to date block by block and files its filters and room send.
void channel_or_source_job(void* context, uint32_t job) {
    const Call& c = *static_cast<const Call*>(context);
    RosellaRuntime::Impl& im = *c.im;
    try {
        if (job < kChannels) {
            RosellaRuntime::Impl::ChannelWork& w = im.channel_work[job];
            const float* plane = c.x + job * c.plane_stride + c.first_block * kBlock;
            w.planar.assign(plane, plane + c.slots * kSlot);
            im.analysis[job]->analyze_qmf(w.planar, c.slots, w.qmf);
            im.analysis[job]->analyze_hybrid(w.qmf, c.slots, w.hybrid);
            return;
        }
        const int k = static_cast<int>(job - kChannels);
        for (size_t b = 0; b < c.blocks; ++b) {
            if (k == 0) {
                (void)im.core.set_source(0, {0.0, 1.0, 0.0}, 0, true);
            } else {
                const double* p = im.run_positions.data() + 45 * b + 3 * static_cast<size_t>(k - 1);
                (void)im.core.set_source(k, {p[0], p[1], p[2]}, im.options.mode, false);
            }
            const Complex* h = im.core.direct.data() + static_cast<size_t>(k) * 2 * kBands;
            std::copy(h, h + 2 * kBands, im.run_direct.data() + (b * kChannels + static_cast<size_t>(k)) * 2 * kBands);
            im.run_sends[b * kChannels + static_cast<size_t>(k)] = im.core.room_sends[static_cast<size_t>(k)];
        }
    } catch (...) {
        c.failure->record();
    }
}

void direct_job(void* context, uint32_t job) {
    const Call& c = *static_cast<const Call*>(context);
    c.im->render_direct(c.first_block + job, c.first_block, c.first_block * kSlotsPerBlock);
}

void room_job(void* context, uint32_t job) {
    // (Band groups touch only their own bands.)
    const Call& c = *static_cast<const Call*>(context);
    c.im->core.room->convolve_group(job, c.im->room_input.data(), c.slots, c.im->binaural.data());
}

// The QMF synthesis of both bank kinds makes each slot from the slot's own
// input and the 9 before it.  So a part of the call's slots may be
// synthesised by a bank of its own that starts 9 slots early from any
// history, and its output from the part's first slot on is the persistent
// bank's.
constexpr size_t kSynthesisReach = 9;
// Parts shorter than this are not worth a bank of their own.
constexpr size_t kMinPartSlots = 64;

// Slots [from, to) of one ear through `bank`, in runs of blocks; the output
// of the slots from `keep` on goes to the ear's samples.
void synthesize_range(RosellaRuntime::Impl& im, RosellaBank& bank, size_t ear, size_t from, size_t to, size_t keep,
                      RosellaRuntime::Impl::EarWork& w) {
    std::vector<double>& pcm = im.ear_pcm[ear];
    for (size_t first = from; first < to; first += kRunBlocks * kSlotsPerBlock) {
        const size_t run_slots = std::min(kRunBlocks * kSlotsPerBlock, to - first);
        w.hybrid.resize(run_slots * kBands);
        for (size_t s = 0; s < run_slots; ++s) {
            const Complex* band = im.binaural.data() + ((first + s) * 2 + ear) * kBands;
            std::copy(band, band + kBands, w.hybrid.data() + s * kBands);
        }
        bank.synthesize_hybrid(w.hybrid, run_slots, w.qmf);
        bank.synthesize_qmf(w.qmf, run_slots, w.run_pcm);
        for (size_t s = std::max(first, keep); s < first + run_slots; ++s) {
            const double* y = w.run_pcm.data() + (s - first) * kSlot;
            std::copy(y, y + kSlot, pcm.begin() + static_cast<ptrdiff_t>(s * kSlot));
        }
    }
}

// Job 2 p + e synthesises part p of ear e.  Part 0 goes through the ear's
// own bank, which then takes the call's last 9 slots as well, so that its
// history is the one the next call continues; the other parts through
// banks of their own, from 9 slots before the part.
void ear_job(void* context, uint32_t job) {
    const Call& c = *static_cast<const Call*>(context);
    RosellaRuntime::Impl& im = *c.im;
    const size_t ear = job % 2;
    const size_t part = job / 2;
    const size_t parts = c.synthesis_parts;
    RosellaRuntime::Impl::EarWork& w = im.ear_work[job];
    const size_t from = c.slots * part / parts;
    const size_t to = c.slots * (part + 1) / parts;
    try {
        if (part == 0) {
            synthesize_range(im, *im.synthesis[ear], ear, 0, to, 0, w);
            if (parts > 1) {
                synthesize_range(im, *im.synthesis[ear], ear, c.slots - kSynthesisReach, c.slots, c.slots, w);
            }
        } else {
            RosellaBank& bank = *im.synthesis_parts[ear][part - 1];
            synthesize_range(im, bank, ear, from - kSynthesisReach, to, from, w);
        }
    } catch (...) {
        c.failure->record();
    }
}

void impulse_job(void* context, uint32_t group) {
    static_cast<const Call*>(context)->im->core.room->impulse_group(group);
}

}  // namespace

// Direct paths and room sends of one block: sources from 15 down to 0, so
// every band sums its sources in the same order whatever the chunking.
// The products are written out so that they vectorise; a slot where one
// came out not-a-number is done again with the library's complex product,
// which recovers infinite results the way the C standard's annex says.
void RosellaRuntime::Impl::render_direct(size_t block, size_t first_block, size_t first_slot) {
    const Complex* filters = run_direct.data() + (block - first_block) * kChannels * 2 * kBands;
    const double* sends = run_sends.data() + (block - first_block) * kChannels;
    for (size_t t = 0; t < kSlotsPerBlock; ++t) {
        const size_t slot = block * kSlotsPerBlock + t;
        Complex* d = binaural.data() + slot * 2 * kBands;
        Complex* r = room_input.data() + slot * kBands;
        double* dd = reinterpret_cast<double*>(d);
        double* rd = reinterpret_cast<double*>(r);
        std::fill(dd, dd + 4 * kBands, 0.0);
        std::fill(rd, rd + 2 * kBands, 0.0);
        for (size_t j = kChannels; j-- > 0;) {
            const double* x =
                reinterpret_cast<const double*>(channel_work[j].hybrid.data() + (slot - first_slot) * kBands);
            const double* h = reinterpret_cast<const double*>(filters + j * 2 * kBands);
            const double g = sends[j];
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
            const Complex* x = channel_work[j].hybrid.data() + (slot - first_slot) * kBands;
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
    const size_t plane_stride = input.size() / kChannels;
    JobFailure failure;

    // Runs of blocks: the 16 channels' analyses and the sources' filters of
    // every block of the run, then the blocks' direct paths and room sends.
    // A source's filters are recomputed only when its position or mode
    // changed since the block before, so each source walks its blocks in
    // order.
    for (size_t first = 0; first < blocks; first += kRunBlocks) {
        const size_t run = std::min(kRunBlocks, blocks - first);
        run_positions.resize(run * 45);
        for (size_t b = 0; b < run; ++b) {
            const int64_t sample = processed_input_samples + static_cast<int64_t>(kBlock * (first + b));
            Status s = timeline.positions_at(sample, run_positions.data() + 45 * b, 15);
            if (!s.ok()) return s;
        }
        run_direct.resize(run * kChannels * 2 * kBands);
        run_sends.resize(run * kChannels);
        Call call{this, x, plane_stride, first, run, run * kSlotsPerBlock, 1, &failure};
        const kyr::binaural::RenderWorkers::Phase sources_and_channels{&channel_or_source_job,
                                                                       static_cast<uint32_t>(2 * kChannels)};
        const kyr::binaural::RenderWorkers::Phase direct{&direct_job, static_cast<uint32_t>(run)};
        workers.run(&call, sources_and_channels, direct);
        failure.rethrow();
    }

    // The room, band group by band group (the impulse spectra first when
    // the transform size changed), then the synthesis, in parts of each ear
    // as participants allow.
    const unsigned participants = workers.participants();
    size_t parts = std::min<size_t>(std::max<unsigned>(participants / 2, 1), kMaxSynthesisParts);
    while (parts > 1 && slots / parts < kMinPartSlots) --parts;
    for (size_t e = 0; e < 2; ++e) {
        ear_pcm[e].resize(slots * kSlot);
        for (size_t p = 1; p < parts; ++p) {
            if (!synthesis_parts[e][p - 1]) {
                synthesis_parts[e][p - 1] = RosellaBank::create(static_cast<RosellaBankKind>(options.filterbank), 1);
            }
        }
    }
    Call call{this, nullptr, 0, 0, blocks, slots, parts, &failure};
    const kyr::binaural::RenderWorkers::Phase room{&room_job, static_cast<uint32_t>(rosella::RoomFir::kGroups)};
    const kyr::binaural::RenderWorkers::Phase ears{&ear_job, static_cast<uint32_t>(2 * parts)};
    if (core.room->prepare(slots, participants)) {
        const kyr::binaural::RenderWorkers::Phase impulse{&impulse_job,
                                                          static_cast<uint32_t>(rosella::RoomFir::kImpulseGroups)};
        workers.run(&call, impulse, room);
        workers.run(&call, kyr::binaural::RenderWorkers::Phase{}, ears);
    } else {
        workers.run(&call, room, ears);
    }
    failure.rethrow();

    // Interleaving and gain straight into the output, after the latency
    // drop, which follows the running count of rendered frames, so over a
    // programme exactly the first L go.
    const size_t frames = slots * kSlot;
    const int64_t latency_frames = static_cast<int64_t>(latency());
    const int64_t produced = static_cast<int64_t>(frames);
    const int64_t before = rendered_samples;
    rendered_samples = before + produced;
    const size_t drop = static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(produced, latency_frames - before)));
    const size_t at = output.size();
    output.resize(at + 2 * (frames - drop));
    double* out = output.data() + at;
    const double gain = options.output_gain;
    for (size_t t = drop; t < frames; ++t) {
        *out++ = ear_pcm[0][t] * gain;
        *out++ = ear_pcm[1][t] * gain;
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
            for (size_t c = 0; c < kChannels; ++c) {
                const float* from = pcm + c * kFrame + consumed;
                std::copy(from, from + n, im.input.data() + c * capacity + im.buffered);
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
            for (size_t c = 0; c < kChannels; ++c) {
                const auto plane = im.input.begin() + static_cast<std::ptrdiff_t>(c * capacity);
                std::fill(plane, plane + static_cast<std::ptrdiff_t>(n), 0.0f);
            }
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
    for (auto& bank : im.analysis) bank->reset();
    for (auto& bank : im.synthesis) bank->reset();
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
