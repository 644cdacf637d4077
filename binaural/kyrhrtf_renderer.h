// The compiled-HRTF binaural renderer behind the exported ekyr_kyrhrtf_*
// handle: 16 point sources through a spherical-harmonic HRTF field in a
// 77-band hybrid filterbank domain, with first-order image sources and a
// late reverberator, to two ears at 48 kHz.
//
// Every public operation returns 0 (or a frame count) on success and -1 on
// failure, with the reason in last_error().  Checks run before anything
// changes, so a failed call changes nothing but that text.  Not thread-safe:
// one caller at a time, which may lend the renderer worker threads
// (set_threads) to spread each call over; the samples do not depend on
// their number.
#pragma once

#include <cstdint>
#include <vector>

#include "binaural/kyrhrtf_checks.h"
#include "binaural/kyrhrtf_filterbank.h"
#include "binaural/kyrhrtf_paths.h"
#include "binaural/kyrhrtf_types.h"
#include "binaural/late_reverb.h"
#include "binaural/render_workers.h"

namespace ekyr::sofa_binaural {

// One source update of an internal call, as set_source takes it.
struct SourceRequest {
    const double* position = nullptr;
    uint32_t profile = 1;
    double gain = 1.0;
    uint32_t active = 1;
    uint32_t lfe = 0;
    uint32_t ramp = 1;
};

class Renderer {
public:
    Renderer();  // may throw std::bad_alloc

    int configure_kernels(const KernelTablesView& tables);
    int configure_field(const double* coefficients, const double* delay_coefficients, const double* delay_bounds,
                        const double* band_hz, double radius_m);
    int configure_room(const RoomArguments& room);
    int reset();
    int set_source(uint32_t slot, const double* position, uint32_t profile, double gain, uint32_t active, uint32_t lfe,
                   uint32_t ramp);
    int process(const double* input, uint32_t frames, double* output, double gain);
    int finish(uint32_t frames, double* output, uint32_t capacity);

    // Sizes the whole-frame calls for up to `blocks` blocks of 512 frames (1
    // to kMaxBlocksPerCall; kFrameBlocks after creation) and clears the
    // signal state, as a configure call does.  Larger calls hand worker
    // threads more work at a time; they take memory in proportion.
    int set_call_blocks(uint32_t blocks);
    uint32_t call_blocks() const { return call_blocks_; }

    // `blocks` (1..call_blocks()) blocks of 512 frames in one call: before
    // each block b, the 16 sources are set from requests[16 b .. 16 b + 15]
    // in slot order, as set_source would.  The same samples as the sequence
    // of set_source and process calls; *written receives the frames written
    // to `output` (room for 2 x 512 x blocks doubles).  A request that
    // set_source would refuse fails the call after the blocks before its own
    // and the requests before it in its block, with *failed its index.
    int process_blocks(const SourceInput& input, uint32_t blocks, const SourceRequest* requests, double* output,
                       double gain, uint32_t* written, uint32_t* failed);

    // finish for up to 512 x call_blocks() frames (a multiple of 64) at once.
    int finish_frames(uint32_t frames, double* output);

    // Spreads every later call over `participants` threads (the caller's
    // included; 0 and 1: the caller alone).
    void set_threads(unsigned participants) { workers_.configure(participants); }
    unsigned threads() const { return workers_.participants(); }

    // A source's late send over one block: a ramp (length above 0) or a
    // constant.
    struct SendRamp {
        double current;
        double from;
        double to;
        int64_t start;
        int64_t length;
    };

    const char* last_error() const { return error_; }
    int fail(const char* text);

    // Where a ramped update installs a path set equal, bit for bit, to the
    // one playing, the crossfade between the two is skipped (on by default);
    // the output differs from the full crossfade by rounding only.
    void set_skip_identical_crossfades(bool skip) { skip_identical_crossfades_ = skip; }

    // Where a crossfade fades between two paths with the same slot delays,
    // the two coefficient sets are faded first and rendered once (on by
    // default); the output differs from rendering both by rounding only.
    void set_blend_matching_crossfades(bool blend) { blend_matching_crossfades_ = blend; }

    // Render source by source over all slots of a call rather than slot by
    // slot (on by default; the same result, better use of the cache).
    void set_slots_by_source(bool by_source) { slots_by_source_ = by_source; }

    uint32_t ring_rows() const { return ring_rows_; }
    uint32_t latency_remaining() const { return latency_remaining_; }
    uint64_t samples_rendered() const { return samples_rendered_; }
    const SourceState& source(uint32_t slot) const { return sources_[slot]; }

private:
    // What one source renders in one block of a call: its sets, the
    // crossfade at the block's start, and its late send.  A cache line
    // each: the sources' jobs write them side by side.
    struct alignas(64) BlockPlan {
        int current = 0;
        int incoming = -1;
        int32_t crossfade_position = 0;
        int32_t crossfade_length = 0;
        double send_current = 0.0;
        double send_from = 0.0;
        double send_to = 0.0;
        int64_t send_position = 0;
        int64_t send_length = 0;
    };
    // The crossfade state of one source while a job renders its slots.
    struct Fade {
        int current;
        int incoming;
        int32_t position;
        int32_t length;
    };
    struct Call;

    bool configured() const { return kernels_ready_ && field_ready_ && room_ready_; }
    void clear_signal_state();
    void reset_state();
    // set_source after its checks; `samples_before` and `slots_before` say
    // whether anything was rendered before the update.
    void apply_source(uint32_t slot, const SourceRequest& request, bool samples_before, bool slots_before,
                      Complex* spectra);
    // The source's plan for a block of `slots` slots, then its state moved
    // past the block (send ramp and crossfade), as rendering would.
    void plan_source(uint32_t slot, uint32_t block, uint32_t slots);
    void render_call(const SourceInput& input, uint32_t slots, const SourceRequest* requests, double gain,
                     bool apply_gain);
    // The jobs of a call's two phases (RenderWorkers): sources and channel
    // analyses, then the late send and the rendering of groups of slots.
    static void first_phase_job(void* context, uint32_t job);
    static void second_phase_job(void* context, uint32_t job);
    void source_job(const Call& call, uint32_t slot);
    void late_job(const Call& call);
    void slots_job(const Call& call, uint32_t first, uint32_t n, uint32_t ear);
    Fade fade_at(const BlockPlan& plan, uint32_t slot_in_block) const;
    // The rendering of the sources' paths into slot accumulators for ear
    // `ear`, 0 or 1, or kEars for both at once (an ear alone gives the bits
    // of both at once): `acc` is the row of the first slot (the ear's 77
    // values, or both ears' 2 x 77), `stride` the distance between slots.
    void render_slots(uint32_t k, Fade& fade, uint32_t first_row, uint32_t slots, Complex* acc, size_t stride,
                      uint32_t ear) const;
    void render_one(uint32_t k, Fade& fade, uint32_t write_row, Complex* acc, uint32_t ear) const;
    uint32_t blended_run(uint32_t k, const Fade& fade, uint32_t slots, double* tau) const;
    void render_blended_run(uint32_t k, const Fade& fade, uint32_t first_row, uint32_t slots, const double* tau,
                            Complex* acc, size_t stride, uint32_t ear) const;
    void render_plain_run(uint32_t k, const Fade& fade, uint32_t first_row, uint32_t slots, Complex* acc, size_t stride,
                          uint32_t ear) const;
    void render_path(const Path& path, const Complex* ring, uint32_t write_row, double weight, Complex* acc,
                     uint32_t ear) const;
    void render_paths(const std::vector<Path>& paths, const Complex* ring, uint32_t write_row, double weight,
                      Complex* acc, uint32_t ear) const;
    void render_crossfade(const std::vector<Path>& from, const std::vector<Path>& to, const Complex* ring,
                          uint32_t write_row, double tau, Complex* acc, uint32_t ear) const;
    size_t ring_offset(uint32_t k) const { return static_cast<size_t>(k) * ring_physical_rows_ * kHybridBands; }
    const Complex* ring_of(uint32_t k) const { return rings_.data() + ring_offset(k); }
    static const double* ring_row(const Complex* ring, uint32_t write_row, uint32_t rows, int32_t delay);
    int emit(uint32_t frames, double* output);
    Complex* accumulators();
    uint32_t call_slots() const { return call_blocks_ * kMaxSlots; }
    // The work arrays, rings and path sets for calls of `blocks` blocks; may
    // throw std::bad_alloc before anything changes.
    void size_for_blocks(uint32_t blocks);

    // One ear's accumulator row when the ears are rendered apart: whole
    // cache lines, so that jobs of the two ears never write one line.
    static constexpr size_t kEarRow = 80;

    KyrhrtfFilterbank filterbank_;
    bool kernels_ready_ = false;
    bool field_ready_ = false;
    bool room_ready_ = false;
    FieldData field_;
    RoomData room_;
    LateReverb reverb_;

    uint32_t latency_remaining_ = kLatencySamples;
    uint64_t samples_rendered_ = 0;
    uint64_t slots_rendered_ = 0;
    uint32_t ring_rows_ = kRingBaseRows;
    // The rings hold a call's slots more than ring_rows_, so that one call
    // can store the rows of all its slots before rendering any: a delay of
    // at most ring_rows_ - 1 slots still reads the row written that many
    // slots before.
    uint32_t call_blocks_ = 0;
    uint32_t ring_physical_rows_ = kRingBaseRows;
    uint32_t write_row_ = 0;
    std::vector<Complex> rings_;  // [source][row][77]
    SourceState sources_[kSources];
    BlockPlan plans_[kMaxBlocksPerCall][kSources];
    bool skip_identical_crossfades_ = true;
    bool blend_matching_crossfades_ = true;
    bool slots_by_source_ = true;
    // Whether the ears may be rendered apart: the renderer's one-ear loops
    // give the bits of the two-ear kernel of the AVX2 and AVX-512 families;
    // with the portable family both ears are rendered together.
    bool ears_apart_ = true;
    kyr::binaural::RenderWorkers workers_;

    std::vector<Complex> binaural_;  // accumulators: [slot][ear][77], or [ear][slot][kEarRow] apart
    std::vector<Complex> spectra_;   // [source][path][ear][77], scratch of path building
    std::vector<double> send_;       // late send, one call
    std::vector<double> tau_;        // weights of a late-send ramp, one block
    std::vector<double> diffused_;   // allpass output, one call
    std::vector<double> late_;       // late output (left, right), one call
    std::vector<double> ears_;       // filterbank output [ear][frame]
    std::vector<double> mixed_;      // final stereo, one call
    char error_[256] = {};
};

}  // namespace ekyr::sofa_binaural
