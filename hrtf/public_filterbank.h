// 64-band complex QMF filterbank with a 77-band hybrid stage, for any
// number of channels, driven by the six tables of a Kernels set.  With the
// built-in tables an analysis followed by a synthesis returns the input
// 961 samples later: 577 from the QMF pair, 384 (6 slots) from the hybrid
// stage.
//
// Arrays are [S][C][K]: slot, then channel, then band or sample; element
// (s, c, k) sits at (s * C + c) * K + k.  One slot is 64 samples.  Every
// operation keeps its history across calls, so a stream may be fed in calls
// of any slot count (0 included) with the same result as one call; outputs
// are resized to exactly the stated size.  An input shorter than the stated
// size throws std::invalid_argument before anything changes.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "hrtf/kernel_tables.h"

namespace kyr::hrtf {

class PublicFilterbank {
public:
    // Keeps what it needs of the tables, so `kernels` need not outlive the
    // filterbank; what it derives from the built-in tables (builtin_kernels())
    // is made once per process and shared by every filterbank on them.
    // Tables of the wrong sizes, or a synthesis entry naming a band out of
    // range, throw std::invalid_argument.
    PublicFilterbank(const Kernels& kernels, std::size_t channels);
    ~PublicFilterbank();
    PublicFilterbank(PublicFilterbank&&) noexcept;
    PublicFilterbank& operator=(PublicFilterbank&&) noexcept;

    std::size_t channels() const;

    // Zeroes every history; tables and sizes stay.
    void reset();

    // Real [S][C][64] -> complex QMF bands [S][C][64].
    void analyze_qmf(std::span<const double> in, std::size_t slots, std::vector<std::complex<double>>& out);
    // QMF bands [S][C][64] -> hybrid bands [S][C][77]: bands 0..15 split QMF
    // bands 0..2, bands 16..76 are QMF bands 3..63 six slots late.
    void analyze_hybrid(std::span<const std::complex<double>> qmf, std::size_t slots,
                        std::vector<std::complex<double>>& out);
    // Hybrid bands [S][C][77] -> QMF bands [S][C][64] (no state).
    void synthesize_hybrid(std::span<const std::complex<double>> hybrid, std::size_t slots,
                           std::vector<std::complex<double>>& out);
    // QMF bands [S][C][64] -> real [S][C][64].
    void synthesize_qmf(std::span<const std::complex<double>> qmf, std::size_t slots, std::vector<double>& out);

    // Interleaved frames (sample t of channel c at t * C + c, S * 64 frames)
    // -> hybrid bands [S][C][77], through analyze_qmf and analyze_hybrid.
    void analyze_full_rate(std::span<const double> frames, std::size_t slots, std::vector<std::complex<double>>& out);
    // Hybrid bands [S][C][77] -> interleaved frames, through
    // synthesize_hybrid and synthesize_qmf.
    void synthesize_full_rate(std::span<const std::complex<double>> hybrid, std::size_t slots,
                              std::vector<double>& out);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kyr::hrtf
