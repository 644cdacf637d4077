// Private state of RosellaRuntime, shared by its source files (opening,
// per-source model, block processing).
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "binaural/position_timeline.h"
#include "binaural/render_workers.h"
#include "binaural/rosella_direction.h"
#include "binaural/rosella_renderer.h"
#include "binaural/rosella_room.h"
#include "hrtf/rosella_bank.h"

namespace kyr::hrtf {

namespace rosella {

inline constexpr int kSources = 16;  // source 0 the LFE, 1..15 the objects
// Runs `body`; an exception from it (allocation failure above all: a
// runtime holds tens of megabytes) becomes a failed status naming `what`.
template <typename Body>
Status guarded(const char* what, Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return render_fail(KYR_ERR_OUT_OF_MEMORY, std::string("out of memory while ") + what);
    } catch (const std::length_error&) {
        return render_fail(KYR_ERR_OUT_OF_MEMORY, std::string("out of memory while ") + what);
    } catch (const std::exception& e) {
        return render_fail(KYR_ERR_INTERNAL, std::string("Rosella runtime failed while ") + what + ": " + e.what());
    }
}

inline constexpr size_t kFilterValues = static_cast<size_t>(kSources) * 2 * kHybridBands;

// The inputs a source's filters were last computed from.
struct SourceCache {
    bool lfe = false;
    int32_t mode = 0;
    double x = 0.0;
    double y = 1.0;
    double z = 0.0;
};

// Per-source rendering state: direct filters and room sends, recomputed
// only when a source's position, mode or kind changes.
struct Core {
    const RosellaModel* model = nullptr;
    RosellaTables tables;
    const std::vector<double>* left_field = nullptr;
    const std::vector<double>* right_field = nullptr;
    std::unique_ptr<RoomFir> room;
    std::vector<Complex> direct;  // source, ear, band
    std::array<double, kSources> room_sends{};
    std::array<SourceCache, kSources> cache{};
    // Per source, so that sources may be brought up to date at the same time.
    std::array<uint64_t, kSources> evaluations{};

    uint64_t total_evaluations() const {
        uint64_t sum = 0;
        for (uint64_t n : evaluations) sum += n;
        return sum;
    }

    // Brings source `index` up to date for `position` in `mode` (or the LFE
    // record when `lfe`); compares exactly, so a NaN coordinate always
    // recomputes.  Always succeeds.
    Status set_source(int index, const std::array<double, 3>& position, int mode, bool lfe);
};

}  // namespace rosella

struct RosellaRuntime::Impl {
    using Complex = std::complex<double>;

    RosellaModel model;
    RosellaRenderOptions options;
    std::vector<double> left_field;
    std::vector<double> right_field;
    rosella::Core core;
    // One bank per channel and per ear: a bank's channels never mix, so the
    // channels can be analysed (and the ears synthesised) at the same time.
    std::array<std::unique_ptr<RosellaBank>, rosella::kSources> analysis;
    std::array<std::unique_ptr<RosellaBank>, 2> synthesis;
    // Banks of their own for the further parts of each ear's synthesis when
    // it is spread over threads (made when first needed).
    static constexpr size_t kMaxSynthesisParts = 4;
    std::array<std::array<std::unique_ptr<RosellaBank>, kMaxSynthesisParts - 1>, 2> synthesis_parts;
    timeline::OamdPositionTimeline timeline{15};
    // 16 planes of chunk_frames x 1536 samples.  Kept as the frames' own
    // floats: widening happens when a chunk is rendered and is exact, so
    // this is the f64 input at half the memory.
    std::vector<float> input;
    size_t buffered = 0;
    std::vector<double> output;  // interleaved stereo
    int64_t input_samples = 0;
    int64_t processed_input_samples = 0;
    int64_t rendered_samples = 0;
    int64_t metadata_block_updates = 0;
    bool open = false;
    bool finished = false;

    // Work arrays of the block processing.
    struct ChannelWork {
        std::vector<double> planar;   // slot, sample: one run of blocks
        std::vector<Complex> qmf;     // slot, band (64)
        std::vector<Complex> hybrid;  // slot, band (77)
    };
    struct EarWork {
        std::vector<Complex> hybrid;  // slot, band (77): one run of blocks
        std::vector<Complex> qmf;     // slot, band (64)
        std::vector<double> run_pcm;  // slot, sample
    };
    std::array<ChannelWork, rosella::kSources> channel_work;
    std::array<EarWork, 2 * kMaxSynthesisParts> ear_work;  // one per synthesis job
    std::array<std::vector<double>, 2> ear_pcm;            // per ear: slot, sample of the whole call
    std::vector<Complex> binaural;                         // slot, ear, band (77), direct then plus room
    std::vector<Complex> room_input;                       // slot, band (77)
    std::vector<double> run_positions;                     // block, 15 x (x, y, z): one run of blocks
    std::vector<Complex> run_direct;                       // block, source, ear, band: one run of blocks
    std::vector<double> run_sends;                         // block, source
    kyr::binaural::RenderWorkers workers;

    Status process_samples(const float* x, size_t count);
    void render_direct(size_t block, size_t first_block, size_t first_slot);
    uint32_t latency() const;
};

}  // namespace kyr::hrtf
