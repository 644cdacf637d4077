#include "writers/int24_pack.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kyr::io {

uint32_t int24_of(float x) {
    int32_t v = 0;
    if (x > 1.0f) {
        v = 8388607;
    } else {
        // x < -1 is false for NaN, which stays NaN through the product.
        const float y = (x < -1.0f ? -1.0f : x) * 8388607.0f;
        v = std::isnan(y) ? 0 : static_cast<int32_t>(y);
    }
    return static_cast<uint32_t>(v) & 0xFFFFFFu;
}

namespace {

// The conversion of eight samples: the same comparisons, product and
// truncation as int24_of (cvtt truncates toward zero; NaN lanes are masked
// to 0), the 24-bit values into `lanes`.
inline void convert8(__m256 x, uint32_t* lanes) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 minus_one = _mm256_set1_ps(-1.0f);
    const __m256 above = _mm256_cmp_ps(x, one, _CMP_GT_OQ);
    const __m256 below = _mm256_cmp_ps(x, minus_one, _CMP_LT_OQ);
    const __m256 y = _mm256_mul_ps(_mm256_blendv_ps(x, minus_one, below), _mm256_set1_ps(8388607.0f));
    const __m256 nan = _mm256_cmp_ps(y, y, _CMP_UNORD_Q);
    __m256i v = _mm256_cvttps_epi32(y);
    v = _mm256_andnot_si256(_mm256_castps_si256(nan), v);
    v = _mm256_blendv_epi8(v, _mm256_set1_epi32(8388607), _mm256_castps_si256(above));
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_and_si256(v, _mm256_set1_epi32(0xFFFFFF)));
}

}  // namespace

void pack_int24_strided(const float* in, size_t n, uint8_t* dst, size_t stride) {
    size_t i = 0;
    alignas(32) uint32_t lanes[8];
    for (; i + 8 <= n; i += 8) {
        convert8(_mm256_loadu_ps(in + i), lanes);
        for (int k = 0; k < 8; ++k) std::memcpy(dst + (i + static_cast<size_t>(k)) * stride, &lanes[k], 4);
    }
    for (; i < n; ++i) {
        const uint32_t u = int24_of(in[i]);
        std::memcpy(dst + i * stride, &u, 4);
    }
}

Int24RowLevels pack_int24_rows(const float* in, size_t plane_stride, const size_t* offsets, size_t channels, size_t n,
                               uint8_t* rows, size_t row_bytes) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 largest = _mm256_set1_ps(std::numeric_limits<float>::max());
    __m256 peaks = _mm256_setzero_ps();
    __m256 nonfinite = _mm256_setzero_ps();
    Int24RowLevels out;
    size_t i = 0;
    alignas(32) uint32_t lanes[8];
    for (; i + 8 <= n; i += 8) {
        // Eight rows at a time, their channels in ascending order.
        __m256 level = _mm256_setzero_ps();
        uint8_t* at = rows + i * row_bytes;
        for (size_t c = 0; c < channels; ++c) {
            const __m256 x = _mm256_loadu_ps(in + c * plane_stride + i);
            const __m256 magnitude = _mm256_andnot_ps(sign, x);
            // Not below or at the largest float: NaN or an infinity.
            nonfinite = _mm256_or_ps(nonfinite, _mm256_cmp_ps(magnitude, largest, _CMP_NLE_UQ));
            // max_ps answers its second operand when the first is NaN, so a
            // NaN sample leaves the level as it was.
            level = _mm256_max_ps(magnitude, level);
            convert8(x, lanes);
            for (size_t k = 0; k < 8; ++k) std::memcpy(at + k * row_bytes + offsets[c], &lanes[k], 4);
        }
        peaks = _mm256_max_ps(level, peaks);
        out.over_unity += static_cast<uint64_t>(
            __builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(level, one, _CMP_GT_OQ)))));
    }
    alignas(32) float top[8];
    _mm256_store_ps(top, peaks);
    for (const float t : top) out.peak = std::max(out.peak, t);
    out.nonfinite = _mm256_movemask_ps(nonfinite) != 0;
    for (; i < n; ++i) {
        float level = 0.0f;
        for (size_t c = 0; c < channels; ++c) {
            const float x = in[c * plane_stride + i];
            const float magnitude = std::fabs(x);
            out.nonfinite |= !(magnitude <= std::numeric_limits<float>::max());
            if (magnitude > level) level = magnitude;
            const uint32_t u = int24_of(x);
            std::memcpy(rows + i * row_bytes + offsets[c], &u, 4);
        }
        out.peak = std::max(out.peak, level);
        out.over_unity += level > 1.0f ? 1 : 0;
    }
    return out;
}

}  // namespace kyr::io
