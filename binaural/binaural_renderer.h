// The second binaural renderer behind ekyr_binaural_renderer_*: 16 sources
// through a 64-band QMF and 77-band hybrid analysis, one caller-supplied
// complex filter per source, ear and band, a QMF-domain room fed by per-source
// sends, and hybrid and QMF synthesis to two channels, 512 frames per call.
// All arithmetic is double precision; the inner loops are its own.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "binaural/binaural_room.h"

namespace ekyr::binaural {

inline constexpr uint32_t kSources = 16;
inline constexpr uint32_t kEars = 2;
inline constexpr uint32_t kQmfBands = 64;
inline constexpr uint32_t kHybridBands = 77;
inline constexpr uint32_t kSlotSamples = 64;
inline constexpr uint32_t kSlotsPerCall = 8;
inline constexpr uint32_t kFramesPerCall = kSlotSamples * kSlotsPerCall;  // 512
inline constexpr uint32_t kAnalysisBlocks = 10;                           // analysis window in slots
inline constexpr uint32_t kLowTaps = 13;                                  // hybrid low-band filter length
inline constexpr uint32_t kLowBands = 3;                                  // QMF bands split by the hybrid stage
inline constexpr uint32_t kLowHybridBands = 16;
inline constexpr uint32_t kUpperDelay = 6;  // slots aligning bands 3..63 with the low filters
inline constexpr uint32_t kUpperBands = kQmfBands - kLowBands;
inline constexpr uint32_t kSynthesisSlots = 10;  // synthesis taps span this slot and 9 before
inline constexpr uint32_t kFftSize = 128;
inline constexpr uint32_t kFftLog2 = 7;

class Renderer {
public:
    Renderer() noexcept;
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Returns 0, or -1 with the handle's error text set; every check runs
    // before anything changes.
    int32_t configure_kernels(const double* qmf_analysis_coefficients, const double* hybrid_analysis_low_kernel,
                              const int16_t* hybrid_synthesis_indices, const double* hybrid_synthesis_values,
                              uint32_t count, const double* qmf_synthesis_basis,
                              const double* qmf_synthesis_taps) noexcept;
    int32_t configure_room(uint32_t bands, uint32_t diffuser_count, const uint32_t* diffuser_delays,
                           const double* diffuser_gains, const uint32_t* line_delays, const double* feedback_matrix,
                           uint32_t output_delay, const double* line_gains, const double* output_weights,
                           const double* ear_mix, uint32_t tap_count, const uint32_t* tap_delays,
                           const double* tap_gains, const double* tap_matrices) noexcept;
    int32_t process(const double* input, const double* filters, const double* sends, double gain,
                    double* output) noexcept;
    // Clears the signal state; configuration and flags stay.
    void reset() noexcept { clear_signal(); }

    // One slot of the room: the 77-band send in, 2 x 77 bands out (left ear
    // first); bands 64..76 are not used and come out zero.
    void process_room(const Complex* send, Complex* out) noexcept;

    const char* last_error() const noexcept { return error_; }
    bool kernels_configured() const noexcept { return kernels_configured_; }
    bool room_configured() const noexcept { return room_configured_; }

private:
    int32_t fail(const char* text) noexcept;
    void clear_signal() noexcept;

    void analyze_slot(const double* input, uint32_t slot) noexcept;
    void hybrid_slot() noexcept;
    void mix_slot(const double* filters, const double* sends) noexcept;
    void synthesize_slot(double gain, double* output, uint32_t slot) noexcept;
    void fft_batch() noexcept;

    bool kernels_configured_ = false;
    bool room_configured_ = false;

    // Tables.  The analysis taps and the synthesis basis and taps are kept
    // re-laid by output position so that the loops over the 64 (or 256)
    // outputs of a slot run on contiguous memory; every sum is still formed
    // term by term in the order of the original index.
    std::array<double, kAnalysisBlocks * kSlotSamples> analysis_taps_{};               // [block lag][sample]
    std::array<double, 2 * kLowBands * kLowTaps * kLowHybridBands * 2> low_kernel_{};  // 78 x 32, as given
    std::vector<int16_t> synthesis_indices_;  // count x (hybrid band, part, QMF band, part)
    std::vector<double> synthesis_values_;
    std::array<double, 2 * kQmfBands * 4 * kSlotSamples> basis_{};             // [input value][phase][sample]
    std::array<double, kSynthesisSlots * 4 * kSlotSamples> synthesis_taps_{};  // [slot lag][phase][sample]

    // Analysis history: 10 blocks of 64 samples of the 16 channels, each
    // [sample][channel]; the newest at row analysis_row_, older ones at
    // decreasing rows (mod 10).
    std::array<double, kSources * kAnalysisBlocks * kSlotSamples> analysis_history_{};
    uint32_t analysis_row_ = 0;
    // QMF bands 0..2 of the last 13 slots per channel (newest at low_row_),
    // and bands 3..63 of the last 6 slots (the oldest at upper_row_).
    std::array<Complex, kSources * kLowTaps * kLowBands> low_history_{};
    uint32_t low_row_ = 0;
    std::array<Complex, kSources * kUpperDelay * kUpperBands> upper_delay_{};
    uint32_t upper_row_ = 0;
    // Basis outputs [phase][sample] of this slot and the 9 before, per ear;
    // the newest at synthesis_row_.
    std::array<double, kEars * kSynthesisSlots * 4 * kSlotSamples> synthesis_history_{};
    uint32_t synthesis_row_ = 0;

    Room room_;

    // Constant tables: 7-bit bit reversal, the pre-twiddle exp(-i pi k/128),
    // the post-twiddle exp(-3 pi i (k + 1/2)/128), the band rotation
    // i (-1)^k, and the FFT twiddles of each span as the recurrence makes them.
    std::array<uint8_t, kFftSize> bit_reverse_{};
    std::array<Complex, kQmfBands> pre_twiddle_{};
    std::array<Complex, kQmfBands> post_twiddle_{};
    std::array<Complex, kQmfBands> band_rotation_{};
    std::array<Complex, kFftSize - 1> fft_twiddles_{};  // span 2^s at offset 2^(s-1) - 1

    // Slot scratch (fixed size, no allocation while processing).
    static constexpr uint32_t kFftBatch = 8;                  // transforms run side by side
    std::array<double, kSlotSamples * kSources> even_sum_{};  // [sample][channel]
    std::array<double, kSlotSamples * kSources> odd_sum_{};
    std::array<double, kFftSize * kFftBatch> fft_re_{};
    std::array<double, kFftSize * kFftBatch> fft_im_{};
    std::array<Complex, kSources * kQmfBands> qmf_{};
    std::array<Complex, kSources * kHybridBands> hybrid_{};
    std::array<Complex, kEars * kHybridBands> binaural_{};
    std::array<Complex, kHybridBands> room_send_{};
    std::array<Complex, kEars * kHybridBands> room_out_{};

    char error_[256] = {};
};

}  // namespace ekyr::binaural
