#include "writers/int24_pack.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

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

// One pass over the samples of a channel: the conversion and, with
// kLevels, the largest absolute value seen at each sample.
template <bool kLevels>
void pack_strided(const float* in, size_t n, uint8_t* dst, size_t stride, float* levels) {
    // Eight samples at a time: the same comparisons, product and truncation
    // as int24_of (cvtt truncates toward zero; NaN lanes are masked to 0).
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 minus_one = _mm256_set1_ps(-1.0f);
    const __m256 scale = _mm256_set1_ps(8388607.0f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256i top = _mm256_set1_epi32(8388607);
    const __m256i low24 = _mm256_set1_epi32(0xFFFFFF);
    size_t i = 0;
    alignas(32) uint32_t lanes[8];
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(in + i);
        if constexpr (kLevels) {
            // max_ps answers its second operand when the first is NaN.
            const __m256 magnitude = _mm256_andnot_ps(sign, x);
            _mm256_storeu_ps(levels + i, _mm256_max_ps(magnitude, _mm256_loadu_ps(levels + i)));
        }
        const __m256 above = _mm256_cmp_ps(x, one, _CMP_GT_OQ);
        const __m256 below = _mm256_cmp_ps(x, minus_one, _CMP_LT_OQ);
        const __m256 y = _mm256_mul_ps(_mm256_blendv_ps(x, minus_one, below), scale);
        const __m256 nan = _mm256_cmp_ps(y, y, _CMP_UNORD_Q);
        __m256i v = _mm256_cvttps_epi32(y);
        v = _mm256_andnot_si256(_mm256_castps_si256(nan), v);
        v = _mm256_blendv_epi8(v, top, _mm256_castps_si256(above));
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_and_si256(v, low24));
        for (int k = 0; k < 8; ++k) std::memcpy(dst + (i + static_cast<size_t>(k)) * stride, &lanes[k], 4);
    }
    for (; i < n; ++i) {
        if constexpr (kLevels) {
            const float magnitude = std::fabs(in[i]);
            if (magnitude > levels[i]) levels[i] = magnitude;
        }
        const uint32_t u = int24_of(in[i]);
        std::memcpy(dst + i * stride, &u, 4);
    }
}

}  // namespace

void pack_int24_strided(const float* in, size_t n, uint8_t* dst, size_t stride) {
    pack_strided<false>(in, n, dst, stride, nullptr);
}

void pack_int24_strided_levels(const float* in, size_t n, uint8_t* dst, size_t stride, float* levels) {
    pack_strided<true>(in, n, dst, stride, levels);
}

}  // namespace kyr::io
