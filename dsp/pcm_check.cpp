#include "dsp/pcm_check.h"

#include <algorithm>
#include <cstring>

#include "base/constants.h"

namespace kyr::dsp {

namespace {

constexpr uint32_t kExponent = 0x7f800000u;
constexpr uint32_t kMantissa = 0x007fffffu;
constexpr uint32_t kSign = 0x80000000u;
// Floats looked at between two branches: a multiple of every vector width.
constexpr size_t kBlock = 256;

uint32_t bits_of(const float* p) {
    uint32_t bits;
    std::memcpy(&bits, p, sizeof bits);
    return bits;
}

// Whether any of `n` floats has an all-ones exponent.  An integer test on
// the bits, immune to whatever the compiler may assume of floats: the
// largest exponent field of the run, which becomes vector ANDs and maxima.
bool any_nonfinite(const float* p, size_t n) {
    uint32_t top = 0;
    for (size_t i = 0; i < n; ++i) top = std::max(top, bits_of(p + i) & kExponent);
    return top == kExponent;
}

// any_nonfinite while the run is copied: loads, stores and the maximum in
// the same vector steps.
bool copy_any_nonfinite(float* out, const float* p, size_t n) {
    uint32_t top = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t bits = bits_of(p + i);
        std::memcpy(out + i, &bits, sizeof bits);
        top = std::max(top, bits & kExponent);
    }
    return top == kExponent;
}

}  // namespace

size_t copy_until_nonfinite(float* out, const float* samples, size_t count) {
    size_t at = 0;
    while (count - at >= kBlock && !copy_any_nonfinite(out + at, samples + at, kBlock)) at += kBlock;
    if (count - at < kBlock && !copy_any_nonfinite(out + at, samples + at, count - at)) return count;
    return at + first_nonfinite(samples + at, count - at);
}

size_t first_nonfinite(const float* samples, size_t count) {
    size_t at = 0;
    while (count - at >= kBlock && !any_nonfinite(samples + at, kBlock)) at += kBlock;
    if (count - at < kBlock && !any_nonfinite(samples + at, count - at)) return count;
    // Only the run that holds one is looked at sample by sample.
    for (; at < count; ++at) {
        if ((bits_of(samples + at) & kExponent) == kExponent) return at;
    }
    return count;
}

const char* nonfinite_kind(float value) {
    const uint32_t bits = bits_of(&value);
    if ((bits & kExponent) != kExponent) return "finite";
    if ((bits & kMantissa) != 0) return "NaN";
    return (bits & kSign) != 0 ? "-Inf" : "+Inf";
}

NonfiniteSample find_nonfinite_frame(const float* pcm, size_t frames, size_t channels, uint64_t first) {
    NonfiniteSample out;
    const size_t count = frames * channels;
    if (channels == 0 || pcm == nullptr) return out;
    const size_t at = first_nonfinite(pcm, count);
    if (at == count) return out;
    const uint64_t sample = first + at / channels;
    out.found = true;
    out.offset = at / channels;
    out.frame = sample / kFrameSamples;
    out.sample = static_cast<uint32_t>(sample % kFrameSamples);
    out.channel = static_cast<uint32_t>(at % channels);
    out.value = pcm[at];
    return out;
}

std::string nonfinite_message(const std::string& what, const NonfiniteSample& at, const std::string& channel) {
    return "frame " + std::to_string(at.frame) + ": " + what + " holds " + nonfinite_kind(at.value) + " in " + channel +
           " at sample " + std::to_string(at.sample) + " of the frame; every sample must be a finite number";
}

}  // namespace kyr::dsp
