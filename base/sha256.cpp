/*
 * Computes SHA-256 digests. Sha256 gathers input into 64-byte blocks and compresses each full
 * block into an eight-word state. finish() pads the tail with 0x80, zeros and the big-endian bit
 * count. Compression uses the processor's SHA instructions when a one-time, cached check finds
 * them, and the portable loop otherwise; both update the same state array, so either can carry on
 * from the other. sha256_hex and sha256_hex_matches wrap a single reset, update and finish pass.
 */
#include "base/sha256.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace kyr::crypto {

namespace {

// One constant is added per round in both compression routines; the instruction path loads them
// four at a time.
constexpr uint32_t kK[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

// reset() copies this starting state in before the first block.
constexpr uint32_t kInitial[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                  0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// Every call passes n from 2 to 25, so neither shift reaches 32.
inline uint32_t rotr(uint32_t x, unsigned n) {
    return (x >> n) | (x << (32u - n));
}

}  // namespace

// Lets one object hash another message after finish(), which leaves the final state behind.
void Sha256::reset() {
    std::memcpy(state_, kInitial, sizeof(state_));
    bit_count_ = 0;
    std::memset(block_, 0, sizeof(block_));
    fill_ = 0;
}

namespace detail {

void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            // Words are read big-endian: bytes 01 02 03 04 give 0x01020304.
            w[i] = (uint32_t{data[4 * i]} << 24) | (uint32_t{data[4 * i + 1]} << 16) |
                   (uint32_t{data[4 * i + 2]} << 8) | uint32_t{data[4 * i + 3]};
        }
        // Each of the remaining 48 words of the schedule is built from four earlier words.
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const uint32_t ch = (e & f) ^ (~e & g);
            const uint32_t t1 = h + s1 + ch + kK[i] + w[i];
            const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const uint32_t t2 = s0 + maj;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding the working variables back into the state chains this block to the next one.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

bool have_sha_extensions() {
    // C++ runs this initialization once, even when the first calls arrive on several threads, so
    // the CPUID query is not repeated.
    static const bool have = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & (1u << 29)) != 0;
    }();
    return have;
}

// The same compression with the processor's SHA-256 instructions.  The
// state is kept as the two halves the instructions work on (A B E F and
// C D G H); each group of four rounds first completes its four message
// words from the four groups before it (words t-16..t-13, t-12..t-9, the
// words t-7..t-4 and t-4..t-1), then runs two double rounds.
__attribute__((target("sha,sse4.1,ssse3"))) void blocks_with_extensions(uint32_t state[8], const uint8_t* data,
                                                                        size_t blocks) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    t = _mm_shuffle_epi32(t, 0xB1);
    cdgh = _mm_shuffle_epi32(cdgh, 0x1B);
    __m128i abef = _mm_alignr_epi8(t, cdgh, 8);
    cdgh = _mm_blend_epi16(cdgh, t, 0xF0);
    for (; blocks > 0; --blocks, data += 64) {
        // These are kept so they can be added back after the 64 rounds, as the portable loop adds
        // a to h.
        const __m128i abef_before = abef;
        const __m128i cdgh_before = cdgh;
        __m128i w[4];
        for (int g = 0; g < 4; ++g) {
            // The shuffle reorders each word's bytes to match the big-endian words the portable
            // loop builds.
            w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byte_swap);
        }
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            if (g >= 4) {
                __m128i x = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
                x = _mm_add_epi32(x, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
                w[g & 3] = _mm_sha256msg2_epu32(x, w[(g + 3) & 3]);
            }
            // Each iteration covers four rounds, two for each rnds2 call; the shuffle then brings
            // the upper two words of m down for the second call.
            __m128i m = _mm_add_epi32(w[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK + 4 * g)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m);
            m = _mm_shuffle_epi32(m, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, m);
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }
    // Undoes the setup shuffles so that state is stored back in the a to h order the portable code
    // uses.
    t = _mm_shuffle_epi32(abef, 0x1B);
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);
    abef = _mm_blend_epi16(t, cdgh, 0xF0);
    cdgh = _mm_alignr_epi8(cdgh, t, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abef);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), cdgh);
}

bool sha256_blocks_extensions(uint32_t state[8], const uint8_t* data, size_t blocks) {
    if (!have_sha_extensions()) return false;
    blocks_with_extensions(state, data, blocks);
    return true;
}

}  // namespace detail

void Sha256::compress(const uint8_t* data, size_t blocks) {
    // The instruction path returns false without touching the state, so the portable loop starts
    // from the same state.
    if (!detail::sha256_blocks_extensions(state_, data, blocks)) detail::sha256_blocks_portable(state_, data, blocks);
}

void Sha256::update(const void* data, size_t size) {
    if (size == 0) return;
    const auto* p = static_cast<const uint8_t*>(data);
    // The count covers all input, buffered or not, and finish() appends it.
    bit_count_ += static_cast<uint64_t>(size) * 8u;
    // A partly filled block is topped up first. Example: fill_ 60 and size 10 take 4 bytes,
    // compress the block, and leave 6 bytes for the steps below.
    if (fill_ > 0) {
        const size_t take = std::min<size_t>(size, 64u - static_cast<size_t>(fill_));
        std::memcpy(block_ + fill_, p, take);
        fill_ += take;
        p += take;
        size -= take;
        // The input did not complete the block, so it stays buffered and nothing is compressed.
        if (fill_ < 64) return;
        compress(block_, 1);
        fill_ = 0;
    }
    // Whole blocks straight from the caller's bytes.
    const size_t blocks = size / 64;
    if (blocks > 0) compress(p, blocks);
    p += blocks * 64;
    size -= blocks * 64;
    // The 0 to 63 bytes left over wait in block_ for the next update() or finish().
    std::memcpy(block_, p, size);
    fill_ = size;
}

void Sha256::finish(uint8_t out[32]) {
    const uint64_t bits = bit_count_;
    // fill_ is below 64 here, because update() compresses any block it fills.
    block_[fill_++] = 0x80;
    // The length needs bytes 56 to 63. Example: with 60 bytes buffered, the 0x80 goes at 60, so
    // this block is zero-filled and compressed and the length goes in a fresh block; with 55 bytes
    // buffered, fill_ becomes 56 and one block suffices.
    if (fill_ > 56) {
        std::memset(block_ + fill_, 0, 64 - fill_);
        compress(block_, 1);
        fill_ = 0;
    }
    std::memset(block_ + fill_, 0, 56 - fill_);
    // The bit count is written most significant byte first.
    for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    compress(block_, 1);
    fill_ = 0;
    for (int i = 0; i < 8; ++i) {
        // Each state word is written out big-endian.
        out[4 * i] = static_cast<uint8_t>(state_[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(state_[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(state_[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(state_[i]);
    }
}

std::string Sha256::finish_hex() {
    static constexpr char kDigits[] = "0123456789abcdef";
    uint8_t digest[32];
    finish(digest);
    std::string text(64, '0');
    for (int i = 0; i < 32; ++i) {
        // The high nibble comes first, so byte 0xA5 becomes "a5".
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0x0f];
    }
    return text;
}

std::string sha256_hex(const void* data, size_t size) {
    Sha256 h;
    h.reset();
    h.update(data, size);
    return h.finish_hex();
}

bool sha256_hex_matches(const void* data, size_t size, const std::string& expected) {
    // A wrong length fails before any hashing is done.
    if (expected.size() != 64) return false;
    const std::string actual = sha256_hex(data, size);
    for (size_t i = 0; i < 64; ++i) {
        char c = expected[i];
        // Only `expected` is folded to lower case, because `actual` is already lower case.
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (c != actual[i]) return false;
    }
    return true;
}

}  // namespace kyr::crypto
