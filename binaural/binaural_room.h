// The QMF-domain room of the second binaural renderer: allpass diffusers, a
// four-line feedback delay network read through an output delay and through
// early-reflection taps, and a per-band ear mix.  Configured and run by
// ekyr::binaural::Renderer (binaural_room.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace ekyr::binaural {

// A complex sample: real part, then imaginary part.
struct Complex {
    double re;
    double im;
};

// a * b, every product rounded on its own.  The real part is written as a
// sum with a negated product (the same value): GCC 12 vectorises the plain
// difference form into fused vfmaddsub instructions even under
// -ffp-contract=off.
inline Complex complex_multiply(Complex a, Complex b) {
    return {a.re * b.re + (-a.im) * b.im, a.re * b.im + a.im * b.re};
}

inline constexpr uint32_t kRoomBands = 64;
inline constexpr uint32_t kRoomLines = 4;

// Configuration and signal state of the room.  The vectors are replaced
// whole by a successful configuration, so a failed one leaves them as they
// were.
struct Room {
    uint32_t bands = 0;  // 64 once configured

    // Diffusers: diffuser i owns delays[i] rows of 64 bands in lines,
    // starting at offsets[i] values.
    std::vector<uint32_t> diffuser_delays;
    std::vector<double> diffuser_gains;
    std::vector<uint64_t> diffuser_offsets;
    std::vector<uint32_t> diffuser_positions;
    std::vector<Complex> diffuser_lines;

    // Network: ring of rows [band][line], written at row write_row.
    std::array<uint32_t, kRoomLines> line_delays{};
    std::array<double, kRoomLines * kRoomLines> feedback{};
    uint32_t rows = 0;  // B, the longest line delay
    uint32_t output_delay = 0;
    std::array<Complex, kRoomBands * kRoomLines> line_gains{};
    std::array<double, kRoomBands * kRoomLines> output_weights{};
    std::array<Complex, 2 * kRoomBands * kRoomLines> ear_mix{};
    std::vector<Complex> ring;
    uint32_t write_row = 0;

    // Early-reflection taps: tap t has 64 band gains at 64 t and a row-major
    // 4 x 4 matrix at 16 t.
    std::vector<uint32_t> tap_delays;
    std::vector<Complex> tap_gains;
    std::vector<double> tap_matrices;

    // Zeroes diffuser lines and positions, the ring and the write row; the
    // configuration stays.
    void clear_signal() noexcept;
};

}  // namespace ekyr::binaural
