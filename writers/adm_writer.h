// RF64 ADM BWF master writer: 25 tracks of 24-bit PCM at 48000 Hz (bed
// tracks 1-10 silent except the LFE on track 4, JOC objects 1-15 on tracks
// 11-25), followed by the axml, chna and dbmd chunks handed to finalize().
// A file that was not finalised is deleted by abort() and the destructor.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/constants.h"
#include "base/status.h"

namespace kyr::io {

inline constexpr uint32_t kAdmChannels = 25;
inline constexpr uint32_t kAdmSampleRate = kSampleRate;
inline constexpr uint32_t kAdmBlockAlign = 75;
inline constexpr uint64_t kAdmFrameSamples = kFrameSamples;

// The 32-bit data chunk size field for `total_frames` frames: the true size
// while it fits, 0xFFFFFFFF beyond (the ds64 chunk holds the 64-bit value).
constexpr uint32_t adm_data_size_field(uint64_t total_frames) {
    const uint64_t bytes = total_frames * kAdmBlockAlign;
    return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

class AdmBwfWriter {
public:
    AdmBwfWriter() = default;
    ~AdmBwfWriter();
    AdmBwfWriter(const AdmBwfWriter&) = delete;
    AdmBwfWriter& operator=(const AdmBwfWriter&) = delete;

    // Opens (create/truncate, read-write) and writes the 80-byte header;
    // `block_frames` (at least 1536) frames are buffered between writes.
    Status open(const std::string& path, uint64_t block_frames);

    // After a failed audio write or finalize, write_objects16 and finalize
    // refuse (26) until abort(): a retry would leave audio on disk that the
    // frame counts do not describe.

    // One objects16 frame: 16 planes of 1536 float32 samples, plane after
    // plane (plane 0 the LFE, planes 1-15 the objects).
    Status write_objects16(const float* frame);

    // Flushes the audio, appends the three chunks and patches the sizes.
    Status finalize(std::string_view axml, std::string_view chna, std::string_view dbmd);

    // Closes the stream and deletes an unfinalised file this writer opened.
    void abort();

    bool is_open() const { return file_ != nullptr; }
    bool finalised() const { return finalised_; }
    uint64_t total_frames() const { return total_frames_; }

private:
    Status flush();
    Status write_chunk(const char id[4], std::string_view body);
    Status finalize_steps(std::string_view axml, std::string_view chna, std::string_view dbmd);
    Status failed_earlier() const;

    std::FILE* file_ = nullptr;
    std::string path_;
    uint64_t block_frames_ = 0;
    uint64_t buffered_frames_ = 0;
    uint64_t total_frames_ = 0;
    std::vector<float> buffer_;
    std::string scratch_;
    bool finalised_ = false;
    // open() got as far as creating the file at path_ (delete it on abort).
    bool owns_file_ = false;
    // A write, seek or patch failed: the bytes on disk no longer match the
    // counts, so only abort() (or destruction) may follow.
    bool failed_ = false;
};

}  // namespace kyr::io
