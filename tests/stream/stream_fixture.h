// Helpers of the stream tests: configuration records, an owning handle,
// pushes and pulls through the exported functions, and deterministic test
// signals.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kyr_core.h"

namespace kyr::stream_test {

constexpr size_t kFrame = 1536;
constexpr size_t kFrameFloats = 16 * kFrame;

inline kyr_stream_config config(uint32_t input_kind, uint32_t output_kind) {
    kyr_stream_config c{};
    c.struct_size = sizeof(kyr_stream_config);
    c.input_kind = input_kind;
    c.output_kind = output_kind;
    return c;
}

struct StreamDeleter {
    void operator()(kyr_stream* s) const { kyr_stream_destroy(s); }
};
using StreamPtr = std::unique_ptr<kyr_stream, StreamDeleter>;

inline StreamPtr make_stream(const kyr_stream_config& c) {
    kyr_stream* s = nullptr;
    const kyr_error rc = kyr_stream_create(&c, &s);
    EXPECT_EQ(rc, KYR_OK) << kyr_last_error_detail();
    return StreamPtr(s);
}

inline kyr_stream_stats stats(kyr_stream* s) {
    kyr_stream_stats st{};
    st.struct_size = sizeof(kyr_stream_stats);
    EXPECT_EQ(kyr_stream_status(s, &st), KYR_OK);
    return st;
}

inline kyr_stream_input input(uint32_t kind) {
    kyr_stream_input in{};
    in.struct_size = sizeof(kyr_stream_input);
    in.kind = kind;
    return in;
}

// Speaker-layout PCM: `frames` interleaved frames of `channels`.
inline kyr_error push_pcm(kyr_stream* s, const float* samples, size_t frames, uint32_t channels,
                          uint32_t* consumed = nullptr) {
    kyr_stream_input in = input(KYR_STREAM_PUSH_PCM_LAYOUT);
    in.samples = samples;
    in.frames = static_cast<uint32_t>(frames);
    in.channels = channels;
    in.sample_rate = 48000;
    return kyr_stream_push(s, &in, consumed, nullptr);
}

// Objects16: `frames` samples per plane from a buffer of whole-frame blocks.
inline kyr_error push_objects16(kyr_stream* s, const float* blocks, size_t frames, uint32_t* consumed = nullptr) {
    kyr_stream_input in = input(KYR_STREAM_PUSH_OBJECTS16);
    in.samples = blocks;
    in.frames = static_cast<uint32_t>(frames);
    return kyr_stream_push(s, &in, consumed, nullptr);
}

// Pulls everything ready, in pulls of at most `chunk` frames.
inline std::vector<float> pull_all(kyr_stream* s, uint32_t channels, uint32_t chunk = 4096) {
    std::vector<float> out;
    std::vector<float> buffer(static_cast<size_t>(chunk) * channels);
    for (;;) {
        kyr_stream_output o{};
        o.struct_size = sizeof(kyr_stream_output);
        o.capacity_frames = chunk;
        o.samples = buffer.data();
        uint32_t pulled = 0;
        EXPECT_EQ(kyr_stream_pull(s, &o, &pulled), KYR_OK);
        if (pulled == 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pulled) * channels);
    }
    return out;
}

// Deterministic noise in [-0.5, 0.5).
inline std::vector<float> noise(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    uint32_t x = seed * 2654435761u + 12345u;
    for (float& f : v) {
        x = x * 1664525u + 1013904223u;
        f = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
    }
    return v;
}

// An objects16 programme as a sample timeline: plane k, sample t at
// [k][t] (plane-major over the whole programme).
struct Objects16Programme {
    size_t samples = 0;
    std::vector<float> planes;  // 16 x samples
    float at(size_t plane, size_t t) const { return planes[plane * samples + t]; }
};

inline Objects16Programme objects16_programme(size_t samples, uint32_t seed) {
    Objects16Programme p;
    p.samples = samples;
    p.planes = noise(16 * samples, seed);
    return p;
}

// The push buffer of samples [first, first + n) of a programme: whole-frame
// blocks, planes 1536 floats apart.
inline std::vector<float> objects16_blocks(const Objects16Programme& p, size_t first, size_t n) {
    const size_t blocks = (n + kFrame - 1) / kFrame;
    std::vector<float> out(blocks * kFrameFloats, 0.0f);
    for (size_t t = 0; t < n; ++t) {
        const size_t b = t / kFrame;
        const size_t o = t % kFrame;
        for (size_t k = 0; k < 16; ++k) out[b * kFrameFloats + k * kFrame + o] = p.at(k, first + t);
    }
    return out;
}

}  // namespace kyr::stream_test
