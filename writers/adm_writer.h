// RF64 ADM BWF master writer: 25 tracks of 24-bit PCM at 48000 Hz (bed
// tracks 1-10 silent except the LFE on track 4, JOC objects 1-15 on tracks
// 11-25), followed by the axml, chna and dbmd chunks.  A file that was not
// finalised is deleted by abort() and the destructor.
//
// Opened with open_product(), the master goes where OutputFile puts a
// product: under a unique temporary name beside the output, which reaches
// the output's name only by commit(), so the output path never holds a file
// that is not whole (and two writers of one output never mix their bytes);
// or into a character device in place.
//
// Every failure of a system call names the output and ends with the
// system's reason.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/constants.h"
#include "base/status.h"
#include "dsp/pcm_check.h"
#include "writers/output_file.h"

namespace kyr::io {

inline constexpr uint32_t kAdmChannels = 25;
inline constexpr uint32_t kAdmSampleRate = kSampleRate;
inline constexpr uint32_t kAdmBlockAlign = 75;

// The 32-bit data chunk size field for `total_frames` frames: the true size
// while it fits, 0xFFFFFFFF beyond (the ds64 chunk holds the 64-bit value).
constexpr uint32_t adm_data_size_field(uint64_t total_frames) {
    const uint64_t bytes = total_frames * kAdmBlockAlign;
    return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

// Bytes before the first sample: the RF64, ds64, fmt and data headers.
inline constexpr uint64_t kAdmHeaderBytes = 80;

class AdmBwfWriter {
public:
    // The header bytes of a finalised master of `total_frames` frames and
    // `file_length` bytes, as they are on disk once its sizes are patched.
    static std::string final_header(uint64_t total_frames, uint64_t file_length);

    AdmBwfWriter() = default;
    ~AdmBwfWriter();
    AdmBwfWriter(const AdmBwfWriter&) = delete;
    AdmBwfWriter& operator=(const AdmBwfWriter&) = delete;

    // Opens `path` (create/truncate, read-write) and writes the 80-byte
    // header; `block_frames` (at least 1536) frames are buffered between
    // writes.
    Status open(const std::string& path, uint64_t block_frames);
    // As open(), but the master is the product for `path` (OutputFile): a
    // new file beside it ("<path>.<n>.partial", created exclusively) until
    // commit(), or the character device it leads to.  Messages still name
    // `path`.
    Status open_product(const fs_utf8::HeldName& name, uint64_t block_frames);
    // The same for a path walked now.
    Status open_product(const std::string& path, uint64_t block_frames);
    // The master's folder (OutputFile::folder_descriptor()), -1 for a
    // device, and its path as messages name it.
    int folder_descriptor() const { return product_.folder_descriptor(); }
    // The folders made for the master are left to `folders`
    // (OutputFile::leave_folders_to).
    void leave_folders_to(fs_utf8::MadeFolders* folders) noexcept { product_.leave_folders_to(folders); }
    std::string folder_shown() const { return product_.folder_shown(); }

    // After a failed audio write, chunk or finalize, the writer refuses to
    // go on (26) until abort(): a retry would leave bytes on disk that the
    // counts do not describe.

    // One objects16 frame: 16 planes of 1536 float32 samples, plane after
    // plane (plane 0 the LFE, planes 1-15 the objects).
    Status write_objects16(const float* frame);

    // Flushes the audio, appends the three chunks, patches the sizes and
    // closes the file.
    Status finalize(std::string_view axml, std::string_view chna, std::string_view dbmd);

    // The same in steps, for a chunk body made in pieces: begin_chunk()
    // (the audio is flushed first), append_chunk() any number of times,
    // end_chunk(); write_chunk() for a whole body; then complete() patches
    // the sizes and closes the file.
    Status begin_chunk(const char id[4]);
    Status append_chunk(std::string_view bytes);
    Status end_chunk();
    Status write_chunk(const char id[4], std::string_view body);
    Status complete();

    // Gives a finalised file opened with open_product() the output's name
    // (replacing what is there); nothing to do for a file opened with open()
    // or for a device.
    Status commit();

    // Closes the stream and deletes an uncommitted file this writer opened.
    void abort();

    bool is_open() const { return file_ != nullptr; }
    bool finalised() const { return finalised_; }
    uint64_t total_frames() const { return total_frames_; }
    // Where the bytes are: the temporary file until commit(), else the path.
    const std::string& file_path() const { return file_path_; }
    // A descriptor of the unfinished product (open_product()) until
    // commit(), for reading it back; -1 otherwise.
    int descriptor() const { return product_.descriptor(); }
    // The master is written into a character device in place.
    bool device() const { return product_.device(); }
    // Bytes of the master so far (the file's length once finalised), as the
    // writer counts them: a device cannot say.
    uint64_t file_bytes() const { return end_; }

    // The samples of the frames accepted since open() as they were before
    // their conversion to 24 bits, measured as they are packed: the largest
    // absolute value, and the sample frames (rows of 25 tracks) whose
    // largest absolute value is above 1.0, which the master holds clipped
    // to full scale.  A NaN (stored as 0) raises neither.
    double peak() const { return peak_; }
    uint64_t over_unity_frames() const { return over_unity_frames_; }
    // The first sample of the accepted frames that was NaN or an infinity
    // (stored as 0 or full scale): its frame (of 1536 samples, counted from
    // the first), its plane (as `channel`), its sample in the frame and its
    // value; `found` false while there is none.
    const dsp::NonfiniteSample& first_nonfinite() const { return nonfinite_; }

private:
    Status open_file(const std::string& path, uint64_t block_frames, const fs_utf8::HeldName* product);
    Status flush();
    Status patch_sizes();
    Status failed_earlier() const;
    Status fail(kyr_error code, std::string message);
    // `what` failed: "<what> for <path>: <reason>" from errno, the writer
    // marked failed.
    Status fail_call(const char* what, int error);
    // Writes `size` bytes at the end of the file; `what` names the write in
    // the failure.
    Status append(const void* bytes, size_t size, const char* what);
    // Writes `size` bytes at `offset` and returns to the end.
    Status patch(uint64_t offset, const void* bytes, size_t size, const char* what);

    std::FILE* file_ = nullptr;
    OutputFile product_;     // where open_product() put the master
    std::string path_;       // the output's name
    std::string file_path_;  // the file written
    uint64_t end_ = 0;       // bytes written: the file's length
    uint64_t block_frames_ = 0;
    uint64_t buffered_frames_ = 0;
    uint64_t total_frames_ = 0;
    // One block of packed rows (75 bytes a frame) and a spare byte.  Silent
    // tracks are never written, so their bytes stay the zeros of the
    // allocation.
    std::vector<uint8_t> block_;
    // What the accepted frames' samples came to before their conversion.
    float peak_ = 0.0f;
    uint64_t over_unity_frames_ = 0;
    dsp::NonfiniteSample nonfinite_;
    uint64_t chunk_start_ = 0;  // offset of the open chunk's header
    uint64_t chunk_bytes_ = 0;
    bool in_chunk_ = false;
    bool finalised_ = false;
    bool committed_ = false;
    // open() got as far as creating the file (delete it on abort).
    bool owns_file_ = false;
    // A write, seek or patch failed: the bytes on disk no longer match the
    // counts, so only abort() (or destruction) may follow.
    bool failed_ = false;
};

}  // namespace kyr::io
