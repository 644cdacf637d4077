// Complex FFTs in place on double-precision complex values.  Forward is
// X[k] = sum_j x[j] exp(-2 pi i jk/n), unnormalised; inverse uses
// exp(+2 pi i jk/n) and divides by n.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

namespace kyr::dsp {

// A precomputed radix-2 plan: bit-reversal table, the first twiddle of
// every stage and the twiddles themselves.  Read-only after construction,
// so one plan may be applied by any number of threads at once.
class FftPlan {
public:
    // n a power of two (0 gives an empty plan, 1 a plan without stages);
    // any other n throws std::invalid_argument.
    explicit FftPlan(std::uint64_t n = 0, bool inverse = false);

    // Transforms `data` in place.  Arrays of 0 or 1 values come back
    // unchanged; any other length must equal size() (else
    // std::invalid_argument, nothing changed).
    void apply(std::vector<std::complex<double>>& data) const;

    std::uint64_t size() const { return size_; }
    bool inverse() const { return inverse_; }
    // Entry i is i with its log2(n) low bits reversed.
    const std::vector<std::uint64_t>& bit_reverse() const { return bit_reverse_; }
    // Index in twiddles() of the first twiddle of each stage (spans 2, 4,
    // ..., n): 0, 1, 3, 7, ...
    const std::vector<std::uint64_t>& stage_offsets() const { return stage_offsets_; }
    // Span s holds s/2 values w(k) = w(k-1) * exp(-+2 pi i/s), w(0) = 1.
    const std::vector<std::complex<double>>& twiddles() const { return twiddles_; }

private:
    std::uint64_t size_ = 0;
    bool inverse_ = false;
    std::vector<std::uint64_t> bit_reverse_;
    std::vector<std::uint64_t> stage_offsets_;
    std::vector<std::complex<double>> twiddles_;
};

// plan.apply(data).
void fft_radix2(std::vector<std::complex<double>>& data, const FftPlan& plan);
// The same on a fixed 128-point array with a 128-point plan (another size
// throws std::invalid_argument); the inverse multiplies by 1/128.
void fft_radix2(std::array<std::complex<double>, 128>& data, const FftPlan& plan);
// Plan-free transforms: one sine and cosine per stage, twiddles by
// recurrence.  The length must be a power of two (0 and 1 come back
// unchanged; another length throws std::invalid_argument).
void fft_radix2(std::vector<std::complex<double>>& data, bool inverse);
void fft_radix2(std::array<std::complex<double>, 128>& data, bool inverse);

// Transform of any length (Bluestein's algorithm for lengths that are not
// powers of two); `out` is resized to in.size() and may be `in` itself.
void fft_any(const std::vector<std::complex<double>>& in, bool inverse, std::vector<std::complex<double>>& out);

// n for n <= 6, else the smallest number >= n whose only prime factors are
// 2, 3 and 5 (std::overflow_error when none fits in 64 bits).
std::uint64_t next_fast_len(std::uint64_t n);
// The smallest power of two >= n (1 for 0 and 1); std::overflow_error above
// 2^63.
std::uint64_t next_power_of_two(std::uint64_t n);

}  // namespace kyr::dsp
