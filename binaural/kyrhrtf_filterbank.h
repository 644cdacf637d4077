// The filterbank chain of the compiled-HRTF renderer: 16 source channels
// into a 64-band complex QMF domain with the three lowest bands split into 16
// hybrid bands (77 bands in all), and two ears back from hybrid through QMF
// synthesis to samples.  Analysis followed by synthesis delays a signal by
// kLatencySamples with the system's kernel tables.  The inner loops run
// through the instruction-set kernel table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "binaural/kyrhrtf_loops.h"
#include "binaural/kyrhrtf_types.h"

namespace ekyr::sofa_binaural {

// The six filterbank tables as passed to the renderer.
struct KernelTablesView {
    const double* qmf_analysis = nullptr;        // 64 x 10
    const double* hybrid_low_kernel = nullptr;   // 78 x 32
    const int16_t* synthesis_indices = nullptr;  // count x 4
    const double* synthesis_values = nullptr;    // count
    uint32_t count = 0;
    const double* synthesis_basis = nullptr;  // 64 x 4 x 128
    const double* synthesis_taps = nullptr;   // 64 x 10 x 4
};

class KyrhrtfFilterbank {
public:
    KyrhrtfFilterbank();

    // True when every synthesis entry addresses hybrid band 0..76 and QMF
    // band 0..63 and both parts are 0 (real) or 1 (imaginary).
    static bool synthesis_indices_valid(const int16_t* indices, uint32_t count);

    // Copies the tables; may throw std::bad_alloc before changing anything.
    void configure(const KernelTablesView& tables);

    // Zeroes the analysis, hybrid and synthesis histories.
    void clear_history();

    // Sizes the work arrays for calls of up to `slots` slots (24 after
    // construction) and clears the histories; may throw std::bad_alloc.
    void set_capacity(uint32_t slots);

    // Analyses `slots` slots (at most the capacity) of channel `channel`
    // of `input`; the 77 hybrid bands of slot s go to row (first_row + s)
    // mod `rows` of `ring`.  Channels are independent: calls for different
    // channels may run at the same time.
    void analyze_channel(uint32_t channel, const SourceInput& input, uint32_t slots, Complex* ring, uint32_t rows,
                         uint32_t first_row);

    // Hybrid synthesis and the synthesis basis of ear `ear` for slots first
    // .. first + n - 1 of the call, whose 77 hybrid bands are at rows + s x
    // stride for slot first + s.  Calls for different slots or ears may run
    // at the same time.
    void synthesize_basis(const Complex* rows, size_t stride, uint32_t first, uint32_t n, uint32_t ear);

    // The synthesis taps of the call's `slots` slots, once synthesize_basis
    // has run for every one of them: `slots` x 64 samples per ear.
    void synthesize_taps(uint32_t slots, double* left, double* right);

private:
    struct SynthesisEntry {
        int32_t hybrid_band;
        int32_t hybrid_part;
        int32_t qmf_band;
        int32_t qmf_part;
        double value;
    };

    static constexpr uint32_t kAnalysisHistory = (kAnalysisLags - 1) * kSlotSamples;  // 576
    static constexpr uint32_t kLowHistorySlots = kHybridTaps - 1;                     // 12
    static constexpr uint32_t kSynthesisHistorySlots = kSynthesisLags - 1;            // 9
    static constexpr uint32_t kFftSize = 128;

    // The analysis state and scratch of one channel.  One slot at a time
    // (the portable FFT, or a kernel with non-finite values), samples is the
    // history followed by this call; eight slots at a time it holds the
    // same samples as [64 phases][9 + capacity slots] and low_lanes the QMF
    // bands 0..2 as [3 bands x 2 parts][12 + capacity slots].
    struct Channel {
        std::vector<double> samples;  // 576 + 64 x capacity: history then this call
        std::vector<double> low_lanes;
        std::vector<Complex> low;    // [12 + 8][3]: history then a run of slots
        std::vector<Complex> upper;  // [6][61]: QMF bands 3..63 of the last six slots
        std::vector<double> rows;    // [8][78]: a run of slots
        std::vector<double> joined;  // [8][32]
        std::vector<double> fft;     // 128 complex
    };

    // The 64 QMF bands of one slot whose 64 samples start at x (the 576
    // before it are the history).
    void analyze_slot(const double* x, double* fft, Complex* out) const;
    // analyze_channel one slot at a time, and eight slots at a time.
    void analyze_slots(Channel& ch, const SourceInput& input, uint32_t channel, uint32_t slots, Complex* ring,
                       uint32_t rows, uint32_t first_row) const;
    void analyze_runs(Channel& ch, const SourceInput& input, uint32_t channel, uint32_t slots, Complex* ring,
                      uint32_t rows, uint32_t first_row) const;
    // Whether the analysis runs eight slots at a time: the kernel table's
    // FFT butterflies are an unfused member and the low-band kernel finite.
    bool runs_ = false;
    AnalysisTables tables_;

    // Tables.
    std::vector<double> analysis_;         // [64][10] as given
    std::vector<double> analysis_by_lag_;  // [10][64]
    double pre_cos_[kQmfBands] = {};       // cos, sin of -pi k / 128
    double pre_sin_[kQmfBands] = {};
    double post_cos_[kQmfBands] = {};  // cos, sin of -3 pi (k + 1/2) / 128
    double post_sin_[kQmfBands] = {};
    double band_sign_[kQmfBands] = {};  // (-1)^b
    uint32_t bit_reverse_[kFftSize] = {};
    std::vector<double> stage_twiddles_;  // 127 complex, spans 2, 4, ..., 128
    size_t stage_offsets_[7] = {};
    std::vector<double> low_kernel_;  // [78][32]
    std::vector<SynthesisEntry> entries_;
    std::vector<double> basis_;             // [64][4][128] as given
    std::vector<double> basis_transposed_;  // [64][128][4], the kernel's layout
    std::vector<double> basis_pairs_;       // [32][128][2][4], the renderer's wide loop's layout
    // The low-band kernel holds finite values only: the join may then run
    // over zero inputs, which add nothing.
    bool low_kernel_finite_ = true;
    std::vector<double> taps_;         // [64][10][4]
    std::vector<double> taps_by_lag_;  // [10][4][64]

    // Histories and per-call work, sized for the capacity.
    uint32_t capacity_ = 0;  // slots
    Channel channels_[kSources];
    std::vector<Complex> qmf_out_;             // [ear][slot][64]
    std::vector<double> synthesis_;            // [ear][9 + slots][256]: history then this call
    std::vector<double> synthesis_by_branch_;  // [9 + slots][4][64], one ear
};

}  // namespace ekyr::sofa_binaural
