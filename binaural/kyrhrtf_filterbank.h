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

    // Analyses `slots` slots of 16 interleaved channels (frame-major; null
    // for silence) into hybrid[slot][channel][77].
    void analyze(const double* input, uint32_t slots, Complex* hybrid);

    // Synthesises binaural[slot][ear][77] into `slots` x 64 samples per ear.
    void synthesize(const Complex* binaural, uint32_t slots, double* left, double* right);

private:
    struct SynthesisEntry {
        int32_t hybrid_band;
        int32_t hybrid_part;
        int32_t qmf_band;
        int32_t qmf_part;
        double value;
    };

    void analyze_qmf(uint32_t slots);
    void analyze_hybrid(uint32_t slots, Complex* hybrid);

    static constexpr uint32_t kAnalysisHistory = (kAnalysisLags - 1) * kSlotSamples;  // 576
    static constexpr uint32_t kLowHistorySlots = kHybridTaps - 1;                     // 12
    static constexpr uint32_t kSynthesisHistorySlots = kSynthesisLags - 1;            // 9
    static constexpr uint32_t kFftSize = 128;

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
    std::vector<double> taps_;              // [64][10][4]
    std::vector<double> taps_by_lag_;       // [10][4][64]

    // Histories and per-call work, sized for kMaxSlots.
    std::vector<double> samples_;              // [16][576 + 512]: history then this call
    std::vector<Complex> qmf_;                 // [slot][16][64]
    std::vector<Complex> low_;                 // [12 + slots][16][3]: history then this call
    std::vector<Complex> upper_;               // [6 + slots][16][61]
    std::vector<double> rows_;                 // [slot * 16][78]
    std::vector<double> joined_;               // [slot * 16][32]
    std::vector<double> fft_;                  // 128 complex
    std::vector<Complex> qmf_out_;             // [ear][slot][64]
    std::vector<double> synthesis_;            // [ear][9 + slots][256]: history then this call
    std::vector<double> synthesis_by_branch_;  // [9 + slots][4][64], one ear
};

}  // namespace ekyr::sofa_binaural
