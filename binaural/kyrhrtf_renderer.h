// The compiled-HRTF binaural renderer behind the exported ekyr_kyrhrtf_*
// handle: 16 point sources through a spherical-harmonic HRTF field in a
// 77-band hybrid filterbank domain, with first-order image sources and a
// late reverberator, to two ears at 48 kHz.
//
// Every public operation returns 0 (or a frame count) on success and -1 on
// failure, with the reason in last_error().  Checks run before anything
// changes, so a failed call changes nothing but that text.  Not thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "binaural/kyrhrtf_filterbank.h"
#include "binaural/kyrhrtf_paths.h"
#include "binaural/kyrhrtf_types.h"
#include "binaural/late_reverb.h"

namespace ekyr::sofa_binaural {

// configure_field refuses delay bounds above this many samples (one tenth of
// a second): the source rings are sized from the largest bound.
inline constexpr double kMaxFieldDelaySamples = 4800.0;
// configure_room refuses delay and allpass lines longer than this (about
// 21.8 s), which would otherwise be an allocation of any size.
inline constexpr uint32_t kMaxRoomLineSamples = 1u << 20;

struct RoomArguments {
    const double* room_size_m = nullptr;
    const double* listener_m = nullptr;
    const double* wall_reflection = nullptr;
    const uint32_t* late_delay_samples = nullptr;
    const double* late_feedback = nullptr;
    double speed_of_sound = 0.0;
    double late_damping = 0.0;
    double late_level = 0.0;
    const uint32_t* allpass_delay_samples = nullptr;
    const double* allpass_gain = nullptr;
    uint32_t early_enabled = 0;
    uint32_t late_enabled = 0;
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
    bool configured() const { return kernels_ready_ && field_ready_ && room_ready_; }
    void clear_signal_state();
    void reset_state();
    void process_internal(const double* input, uint32_t slots, double gain, bool apply_gain);
    void late_send(const double* input, uint32_t frames);
    void render_source(uint32_t k, uint32_t write_row, Complex* acc);
    void render_source_slots(uint32_t k, uint32_t first_row, uint32_t slots, Complex* acc);
    uint32_t blended_run(const SourceState& src, uint32_t slots, double* tau) const;
    void render_blended_run(uint32_t k, uint32_t first_row, uint32_t slots, const double* tau, Complex* acc);
    void render_paths(const std::vector<Path>& paths, const Complex* ring, uint32_t write_row, double weight,
                      Complex* acc);
    void render_crossfade(const std::vector<Path>& from, const std::vector<Path>& to, const Complex* ring,
                          uint32_t write_row, double tau, Complex* acc);
    void store_ring_row(uint32_t slot, uint32_t row);
    bool paths_clear_of_new_rows(uint32_t slots) const;
    static const double* ring_row(const Complex* ring, uint32_t write_row, uint32_t rows, int32_t delay);
    int emit(uint32_t frames, double* output);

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
    uint32_t write_row_ = 0;
    std::vector<Complex> rings_;  // [source][row][77]
    SourceState sources_[kSources];
    bool skip_identical_crossfades_ = true;
    bool blend_matching_crossfades_ = true;
    bool slots_by_source_ = true;
    Path blend_;  // scratch of render_crossfade

    std::vector<Complex> hybrid_;    // [slot][source][77]
    std::vector<Complex> binaural_;  // [slot][ear][77]
    std::vector<Complex> spectrum_;  // 2 x 77, scratch of path building
    std::vector<double> send_;       // late send, one call
    std::vector<double> diffused_;   // allpass output, one call
    std::vector<double> late_;       // late output (left, right), one call
    std::vector<double> ears_;       // filterbank output [ear][frame]
    std::vector<double> mixed_;      // final stereo, one call
    char error_[256] = {};
};

}  // namespace ekyr::sofa_binaural
