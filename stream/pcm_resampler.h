// Sample-rate conversion of interleaved float PCM with a 64-tap
// Kaiser-windowed sinc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/status.h"

namespace kyr::multichannel {

// The largest output a conversion may produce, in floats (8 GiB): anything
// larger comes from rates no caller means.
inline constexpr uint64_t kMaxResampledValues = uint64_t{1} << 31;

// Converts `frames` frames of `channels` interleaved channels from in_rate
// to out_rate into *out (llround(frames x out_rate / in_rate) frames).
// Equal rates copy.  Downsampling lowers the sinc's cutoff to the new
// Nyquist frequency.  Taps beyond either end read silence (a zero history
// and future) but keep their weight in the normalisation, so the output
// within about 32 input frames of either end does not keep the input's
// level: a constant 1.0 taken from 48 kHz to 24 kHz comes out as 0.75 in
// the first frame and 1.067 in the second and in the last; taken to 96 kHz,
// as 1.136 in the second frame and 0.5 in the last.  A caller that needs
// clean ends pads the input with what comes before and after it.
Status resample_interleaved(const float* samples, size_t frames, int channels, uint32_t in_rate, uint32_t out_rate,
                            std::vector<float>* out);

// The modified Bessel function of order 0 by its power series (at most 31
// terms after the first).
double bessel_i0(double y);

}  // namespace kyr::multichannel
