// The one look at float PCM from outside the library for values that are
// not finite numbers (NaN, +Inf, -Inf): the conversion's core PCM and the
// stream's sample pushes ask it once per block before anything renders
// it, so that such a value never comes back as a product reported good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kyr::dsp {

// Index of the first of the `count` floats at `samples` whose exponent bits
// are all ones (NaN or an infinity); `count` when every one is finite.
// Reads the block once, without a branch per sample.
size_t first_nonfinite(const float* samples, size_t count);

// first_nonfinite fused into a copy of the floats to `out` (which must not
// overlap them), for input that is copied anyway: one pass instead of two.
// The floats from the one returned on may or may not have been copied.
size_t copy_until_nonfinite(float* out, const float* samples, size_t count);

// "NaN", "+Inf" or "-Inf" for a non-finite value; "finite" otherwise.
const char* nonfinite_kind(float value);

// A non-finite sample of interleaved PCM, placed in its audio frame.
struct NonfiniteSample {
    bool found = false;
    size_t offset = 0;     // sample frame in the block looked at
    uint64_t frame = 0;    // audio frame of 1536 samples, counted from the programme's start
    uint32_t sample = 0;   // sample in that frame
    uint32_t channel = 0;  // interleaved channel
    float value = 0.0f;
};

// The first non-finite sample of `frames` sample frames of `channels`
// interleaved floats, the first of them sample `first` of its programme.
NonfiniteSample find_nonfinite_frame(const float* pcm, size_t frames, size_t channels, uint64_t first);

// The words of every refusal of such a sample: "frame F: <what> holds NaN
// in <channel> at sample S of the frame; every sample must be a finite
// number".  `what` names the PCM ("core PCM /x/bed.raw"), `channel` the
// channel ("channel 3 (LFE)").
std::string nonfinite_message(const std::string& what, const NonfiniteSample& at, const std::string& channel);

}  // namespace kyr::dsp
