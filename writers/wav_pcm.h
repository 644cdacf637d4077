// Whole-file WAV helpers: a RIFF/WAVE reader (PCM or IEEE float into
// interleaved float32) and a one-call writer of plain float32 RIFF files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace kyr::io {

struct WavAudio {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    std::vector<float> samples;  // frames * channels, interleaved
};

// Reads a RIFF/WAVE file.  Failures carry the stage word "foundation"; the
// output record changes only on success.
Status read_wav_file(const std::string& path, WavAudio* out);

// The same on bytes already in memory; `path` only names the file in
// messages.
Status read_wav_bytes(const uint8_t* data, size_t size, const std::string& path, WavAudio* out);

// Writes interleaved float32 samples as a RIFF/WAVE file with a 16-byte fmt
// chunk (also above two channels).  Failures carry the stage word "output".
Status write_wav_float32(const std::string& path, uint32_t sample_rate, uint16_t channels, const float* samples,
                         uint64_t frames);

}  // namespace kyr::io
