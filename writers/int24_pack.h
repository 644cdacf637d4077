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

// What pack_int24_rows measured of the samples it packed, before their
// conversion: the largest absolute value, the rows whose largest absolute
// value is above 1.0 (a NaN, stored as 0, raises neither), and whether any
// sample was NaN or an infinity.
struct Int24RowLevels {
    float peak = 0.0f;
    uint64_t over_unity = 0;
    bool nonfinite = false;
};

// Stores n rows of `channels` channels: channel c's samples are in[c *
// plane_stride + i] (i = 0 .. n-1), stored as 3-byte values at byte
// offsets[c] of row i (rows `row_bytes` apart, from `rows`), each store
// with the zero byte after it as in pack_int24_strided; the offsets ascend
// and leave a silent byte after the last channel (or the buffer a spare
// byte).  The same bytes as pack_int24_strided on each channel in turn,
// row by row instead of channel by channel, measured on the way.
Int24RowLevels pack_int24_rows(const float* in, size_t plane_stride, const size_t* offsets, size_t channels, size_t n,
                               uint8_t* rows, size_t row_bytes);

}  // namespace kyr::io
