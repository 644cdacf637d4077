// One interface over the two filterbank kinds of the personalized-headphone
// renderer: the public 64/77-band bank on the built-in kernel tables, and
// the captured low-delay bank.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kyr::hrtf {

// 1 public, 2 captured; any value other than 2 is treated as public.
enum class RosellaBankKind : uint32_t { public_bank = 1, captured = 2 };

// Arrays are [S][C][K] (slot, channel, band or sample), 64 samples per
// slot; every operation resizes its output to the stated size and keeps
// its history across calls.
class RosellaBank {
public:
    virtual ~RosellaBank() = default;

    // Serves `channels` channels: a captured bank for kind 2, else a public
    // one on builtin_kernels().  Allocation failure propagates.
    static std::unique_ptr<RosellaBank> create(RosellaBankKind kind, std::size_t channels);

    virtual void reset() = 0;
    // Real [S][C][64] -> QMF bands [S][C][64].
    virtual void analyze_qmf(std::span<const double> in, std::size_t slots, std::vector<std::complex<double>>& out) = 0;
    // QMF bands [S][C][64] -> hybrid bands [S][C][77].
    virtual void analyze_hybrid(std::span<const std::complex<double>> qmf, std::size_t slots,
                                std::vector<std::complex<double>>& out) = 0;
    // Hybrid bands [S][C][77] -> QMF bands [S][C][64].
    virtual void synthesize_hybrid(std::span<const std::complex<double>> hybrid, std::size_t slots,
                                   std::vector<std::complex<double>>& out) = 0;
    // QMF bands [S][C][64] -> real [S][C][64].
    virtual void synthesize_qmf(std::span<const std::complex<double>> qmf, std::size_t slots,
                                std::vector<double>& out) = 0;
};

// Samples from analysis input to synthesis output of a bank pair of the
// kind: 448 for the captured kind, 961 for every other.
uint32_t rosella_bank_latency(RosellaBankKind kind);

}  // namespace kyr::hrtf
