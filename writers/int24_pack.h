// float32 -> packed little-endian 24-bit PCM, the one conversion rule of
// both writers: values above 1 (and +inf) give 8388607, otherwise
// max(x, -1) * 8388607 in single precision truncated toward zero; NaN gives
// 0.  -8388608 is never produced.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kyr::io {

// The 24-bit value of one sample, in the low three bytes.
uint32_t int24_of(float x);

// Stores n samples of one channel as 3-byte values `stride` bytes apart,
// starting at dst.  Each store also writes a zero byte right after the
// sample (at dst + 3 of its row): callers fill a row's channels in
// ascending order, and the byte after the row's last channel belongs to a
// silent channel or lies in the buffer's spare byte.
void pack_int24_strided(const float* in, size_t n, uint8_t* dst, size_t stride);

// The same store, measuring on the way: levels[i] becomes |in[i]| where
// that is larger (a NaN never raises it).  Packing every channel of a row
// this way leaves, in levels, the largest absolute value of each sample
// frame before the conversion.
void pack_int24_strided_levels(const float* in, size_t n, uint8_t* dst, size_t stride, float* levels);

}  // namespace kyr::io
