// The captured low-delay filterbank: 64 complex QMF bands from an
// asymmetric 640-tap prototype (one 64-point FFT per slot each way) and 77
// hybrid bands from an 8-point split of QMF band 0 and 4-point splits of
// bands 1 and 2 with 11-tap filters.  An analysis followed by a synthesis
// returns the input 256 samples later through the QMF pair and 448 through
// all four stages (the upper bands wait 3 slots for the split).
//
// The constant tables (kPrototype, kRotation, kHybrid) are in
// rosella_filterbank_data.h.  Arrays are [S][C][K] as in PublicFilterbank; every operation processes
// its slots one after another and keeps its rings across calls.  An input
// shorter than the stated size throws std::invalid_argument before
// anything changes.
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "hrtf/rosella_filterbank_data.h"

namespace kyr::hrtf {

class RosellaFilterbank {
public:
    explicit RosellaFilterbank(std::size_t channels);

    std::size_t channels() const { return channels_; }

    // Clears the rings and their positions.
    void reset();

    void analyze_qmf(std::span<const double> in, std::size_t slots, std::vector<std::complex<double>>& out);
    void analyze_hybrid(std::span<const std::complex<double>> qmf, std::size_t slots,
                        std::vector<std::complex<double>>& out);
    void synthesize_hybrid(std::span<const std::complex<double>> hybrid, std::size_t slots,
                           std::vector<std::complex<double>>& out) const;
    void synthesize_qmf(std::span<const std::complex<double>> qmf, std::size_t slots, std::vector<double>& out);

private:
    std::size_t channels_ = 0;
    std::size_t analysis_position_ = 0;                      // ring slot of the newest analysis input, 0..9
    std::size_t hybrid_position_ = 0;                        // ring slot of the newest hybrid input, 0..10
    std::size_t synthesis_position_ = 0;                     // ring slot of the newest synthesis spectrum, 0..9
    std::vector<double> analysis_history_;                   // 10 x [C][64]
    std::vector<std::complex<double>> hybrid_history_;       // 11 x [C][64]
    std::vector<std::complex<double>> synthesis_history_;    // 10 x [C][64]
    std::vector<std::complex<double>> fft64_, fft8_, fft4_;  // transform scratch
};

}  // namespace kyr::hrtf
