// Streaming WAV writer (RIFF or RF64, IEEE float32 or packed 24-bit PCM) and
// the float32 -> packed int24 conversion shared with the ADM BWF writer.
//
// The whole header is fixed at open() from a frame count declared in
// advance; the writer never seeks back, refuses frames beyond the declared
// count and reports a file that ends short.  Every failure of a system call
// names the file and ends with the system's reason.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/status.h"

namespace kyr::crypto {
class Sha256;
}

namespace kyr::io {

enum class SampleFormat : uint32_t {
    float32 = 0,  // format tag 3, 32 bits
    int24 = 1,    // format tag 1, 24 bits
};

// WAVEFORMATEXTENSIBLE sub-formats in on-disk order.
inline constexpr uint8_t kFloatGuid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                           0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
inline constexpr uint8_t kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                         0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Resizes `out` to frames * channels * 3 bytes and stores every value as a
// little-endian 24-bit integer: values above 1 (and +inf) give 8388607,
// otherwise max(x, -1) * 8388607 in single precision truncated toward zero;
// NaN gives 0.  -8388608 is never produced.
void pack_int24(const float* in, uint64_t frames, uint64_t channels, std::string& out);

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates or truncates the file (creating missing parent directories
    // when the first attempt fails) and writes the complete header for
    // `frames` frames.  With `created`, the file is that stream instead (an
    // empty file the caller made at `path`, open for writing), which the
    // writer owns from then on, closing it on failure as well.
    Status open(const std::string& path, uint32_t channels, uint32_t sample_rate, SampleFormat format, uint64_t frames,
                std::FILE* created = nullptr);

    // As open(), for a file whose length is known only at its end: the
    // header has the RIFF or the RF64 layout (`rf64`) and gets its sizes
    // from the frames written in finalize(), which fails when they need the
    // other layout.  The file's bytes are then those open() would have made
    // for that count.
    Status open_unsized(const std::string& path, uint32_t channels, uint32_t sample_rate, SampleFormat format,
                        bool rf64, std::FILE* created = nullptr);

    // Whether `frames` frames need the RF64 layout.
    static bool needs_rf64(uint32_t channels, SampleFormat format, uint64_t frames);

    // Every byte of the file is also handed to `digest` as it is written
    // (the header at open, then the samples); set before open(), and only
    // for a file opened with open(), whose header never changes.
    void set_digest(crypto::Sha256* digest) { digest_ = digest; }

    // Appends `frames` interleaved frames (frames * channels values),
    // converted to float32 first.
    Status write(const double* interleaved, uint64_t frames);
    // The same from float32 samples.
    Status write_float32(const float* interleaved, uint64_t frames);

    // Checks that exactly the declared frames were written (an unsized file:
    // completes the header) and closes.
    Status finalize();

    // Closes the file as it is, unfinished.
    void close();

    // errno of the last failed write or close (0 when none failed).
    int write_error() const { return write_error_; }
    // Bytes written so far: the file's length once finalised, as the writer
    // counts them (a device cannot say).
    uint64_t file_bytes() const { return end_; }

    bool is_open() const { return file_ != nullptr; }
    bool rf64() const { return rf64_; }
    uint64_t declared_frames() const { return declared_frames_; }
    uint64_t written_frames() const { return written_frames_; }

private:
    Status start(const std::string& path, uint32_t channels, uint32_t sample_rate, SampleFormat format);
    Status begin(const std::string& path, std::FILE* created, uint64_t frames);
    std::string header(uint64_t frames) const;
    Status put(const void* bytes, size_t size);

    std::FILE* file_ = nullptr;
    crypto::Sha256* digest_ = nullptr;
    int write_error_ = 0;
    uint64_t end_ = 0;
    bool sized_ = true;
    uint32_t sample_rate_ = 0;
    std::vector<float> floats_;
    std::string packed_;
    std::string path_;
    SampleFormat format_ = SampleFormat::float32;
    uint32_t bits_per_sample_ = 32;
    uint32_t bytes_per_sample_ = 4;
    uint32_t block_align_ = 0;
    uint64_t data_bytes_ = 0;
    bool rf64_ = false;
    uint32_t channels_ = 0;
    uint64_t declared_frames_ = 0;
    uint64_t written_frames_ = 0;
};

}  // namespace kyr::io
