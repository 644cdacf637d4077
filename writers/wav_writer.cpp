/*
 * Streams WAV audio to a file by one of two paths: open() writes a final header from a frame count
 * declared in advance, while open_unsized() writes a header with zero sizes that finalize() seeks
 * back to overwrite once the frame count is known. Both paths run start() to check and record the
 * format, then begin() to get the stream and emit the header through put(), which counts bytes in
 * end_ and feeds the digest. write() turns doubles into floats and hands them to write_float32(),
 * which writes them as floats or packs them to 24 bits. finalize() checks the count and closes;
 * the destructor only closes.
 */
#include "writers/wav_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/fs_utf8.h"
#include "base/sha256.h"
#include "writers/int24_pack.h"
#include "writers/output_file.h"
#include "writers/riff_bytes.h"

namespace kyr::io {

namespace {

constexpr const char* kStage = "output";

}  // namespace

// Parent directories are created, with their errors ignored, only after the first open fails, so
// the errno callers see comes from the retry.
std::FILE* open_creating_parents(const std::string& path, const char* mode) {
    std::FILE* f = fs_utf8::fopen(path, mode);
    if (f != nullptr) return f;
    const std::filesystem::path parent = fs_utf8::to_path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
    }
    return fs_utf8::fopen(path, mode);
}

// Each value becomes three bytes, low byte first: 2 frames of 2 channels give 4 values and 12
// bytes. Resizing a caller-held string lets its storage be reused between calls.
void pack_int24(const float* in, uint64_t frames, uint64_t channels, std::string& out) {
    const uint64_t count = frames * channels;
    out.resize(count * 3);
    char* dst = out.data();
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t u = int24_of(in[i]);
        dst[3 * i] = static_cast<char>(u & 0xFF);
        dst[3 * i + 1] = static_cast<char>((u >> 8) & 0xFF);
        dst[3 * i + 2] = static_cast<char>((u >> 16) & 0xFF);
    }
}

WavWriter::~WavWriter() {
    close();
}

// Clearing file_ makes later calls, including the destructor's, do nothing; the fclose result is
// ignored here, so write_error_ is not set.
void WavWriter::close() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

// The sum is the RIFF size field: the data, the fmt body, and 20 bytes for "WAVE" and the fmt and
// data chunk headers. Stereo float32 has a block align of 8, so more than 536870907 frames need
// RF64.
bool WavWriter::needs_rf64(uint32_t channels, SampleFormat format, uint64_t frames) {
    const uint64_t block_align = uint64_t{channels} * (format == SampleFormat::int24 ? 3u : 4u);
    const uint64_t fmt_len = channels > 2 ? 40 : 16;
    return frames * block_align + fmt_len + 20 > 0xFFFFFFFFull;
}

Status WavWriter::start(const std::string& path, uint32_t channels, uint32_t sample_rate, SampleFormat format) {
    if (channels == 0 || sample_rate == 0) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, "WAV writer needs a positive channel count and rate");
    }
    if (format != SampleFormat::float32 && format != SampleFormat::int24) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, "unknown WAV sample format");
    }
    const uint32_t bits = format == SampleFormat::int24 ? 24u : 32u;
    const uint32_t bytes = bits / 8;
    // The fmt chunk stores channels and block align in 16 bits and the byte
    // rate in 32 bits: refuse what would wrap instead of writing a header
    // that describes another file.
    const uint64_t block_align = uint64_t{channels} * bytes;
    const uint64_t byte_rate = uint64_t{sample_rate} * block_align;
    if (block_align > 0xFFFF || byte_rate > 0xFFFFFFFFull) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage,
                            "WAV writer channel count or rate does not fit the fmt chunk");
    }
    // All checks come before this close(), so a rejected start() leaves an earlier file open and
    // its state unchanged.
    close();  // reopened without finalize: the old file is closed
    path_ = path;
    format_ = format;
    bits_per_sample_ = bits;
    bytes_per_sample_ = bytes;
    channels_ = channels;
    sample_rate_ = sample_rate;
    written_frames_ = 0;
    block_align_ = static_cast<uint32_t>(block_align);
    return Status{};
}

// With more than two channels the fmt body uses tag 0xFFFE and adds a 22-byte extension (valid
// bits, a zero channel mask, the sub-format GUID), giving 40 bytes instead of 16. The header's
// length depends only on the layout and the channel count.
std::string WavWriter::header(uint64_t frames) const {
    const uint64_t fmt_len = channels_ > 2 ? 40 : 16;
    const uint64_t data_bytes = frames * block_align_;
    std::string fmt;
    put_u16(fmt, channels_ > 2 ? 0xFFFEu : (format_ == SampleFormat::float32 ? 3u : 1u));
    put_u16(fmt, channels_);
    put_u32(fmt, sample_rate_);
    // The product cannot wrap, because start() refused byte rates above 32 bits.
    put_u32(fmt, sample_rate_ * block_align_);
    put_u16(fmt, block_align_);
    put_u16(fmt, bits_per_sample_);
    if (channels_ > 2) {
        put_u16(fmt, 22);
        put_u16(fmt, bits_per_sample_);
        put_u32(fmt, 0);
        const uint8_t* guid = format_ == SampleFormat::float32 ? kFloatGuid : kPcmGuid;
        fmt.append(reinterpret_cast<const char*>(guid), 16);
    }

    std::string out;
    if (!rf64_) {
        out += "RIFF";
        put_u32(out, static_cast<uint32_t>(data_bytes + fmt_len + 20));
        out += "WAVE";
    } else {
        out += "RF64";
        put_u32(out, 0xFFFFFFFFu);
        out += "WAVE";
        out += "ds64";
        put_u32(out, 28);
        put_u64(out, data_bytes + fmt_len + 56);
        put_u64(out, data_bytes);
        put_u64(out, frames);
        put_u32(out, 0);
    }
    out += "fmt ";
    put_u32(out, static_cast<uint32_t>(fmt_len));
    out += fmt;
    out += "data";
    put_u32(out, rf64_ ? 0xFFFFFFFFu : static_cast<uint32_t>(data_bytes));
    return out;
}

Status WavWriter::put(const void* bytes, size_t size) {
    // Clearing errno first makes a short write that leaves errno unset report EIO rather than an
    // old value. end_ advances only after a full write.
    errno = 0;
    if (std::fwrite(bytes, 1, size, file_) != size) {
        write_error_ = errno != 0 ? errno : EIO;
        return Status::fail(
            KYR_ERR_OUTPUT_WRITE, kStage,
            "write failed for " + fs_utf8::shown_path(path_) + ": " + fs_utf8::system_reason(write_error_));
    }
    end_ += size;
    // Only a sized file is digested, because an unsized file's header is rewritten later.
    if (digest_ != nullptr && sized_) digest_->update(bytes, size);
    return Status{};
}

// A caller's stream is used as it is, and on a failed header write it is closed like a stream
// opened here.
Status WavWriter::begin(const std::string& path, std::FILE* created, uint64_t frames) {
    const std::string head = header(frames);
    end_ = 0;
    write_error_ = 0;
    // A file made by the caller is taken as it is: truncating it again
    // would make ext4 write it out at its close.
    errno = 0;
    file_ = created != nullptr ? created : open_creating_parents(path, "wb");
    if (file_ == nullptr) {
        const int error = errno;
        return Status::fail(KYR_ERR_OUTPUT_OPEN, kStage,
                            "cannot open " + fs_utf8::shown_path(path) + ": " + fs_utf8::system_reason(error));
    }
    if (!put(head.data(), head.size()).ok()) {
        close();
        return Status::fail(
            KYR_ERR_OUTPUT_WRITE, kStage,
            "cannot write header to " + fs_utf8::shown_path(path) + ": " + fs_utf8::system_reason(write_error_));
    }
    return Status{};
}

Status WavWriter::open(const std::string& path, uint32_t channels, uint32_t sample_rate, SampleFormat format,
                       uint64_t frames, std::FILE* created) {
    Status st = start(path, channels, sample_rate, format);
    if (!st.ok()) {
        // The caller's stream belongs to the writer even when start() refuses, so it is closed
        // here.
        if (created != nullptr) std::fclose(created);
        return st;
    }
    const uint64_t fmt_len = channels > 2 ? 40 : 16;
    // The RF64 sizes are 64-bit: refuse a declared count whose byte size
    // (plus the header the RIFF size counts) does not fit them.
    if (frames > (UINT64_MAX - (fmt_len + 56)) / block_align_) {
        if (created != nullptr) std::fclose(created);
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, "WAV writer declared frame count is too large");
    }
    sized_ = true;
    declared_frames_ = frames;
    data_bytes_ = frames * block_align_;
    // The layout follows from the declared count alone, so the header written now never changes.
    rf64_ = needs_rf64(channels, format, frames);
    return begin(path, created, frames);
}

Status WavWriter::open_unsized(const std::string& path, uint32_t channels, uint32_t sample_rate, SampleFormat format,
                               bool rf64, std::FILE* created) {
    Status st = start(path, channels, sample_rate, format);
    if (!st.ok()) {
        if (created != nullptr) std::fclose(created);
        return st;
    }
    sized_ = false;
    declared_frames_ = 0;
    data_bytes_ = 0;
    // The caller fixes the layout here; finalize() refuses a count that needs the other one.
    rf64_ = rf64;
    return begin(path, created, 0);
}

Status WavWriter::write(const double* interleaved, uint64_t frames) {
    // Failing inputs go to write_float32() with null samples so the status is the one it gives. A
    // zero count on an open file succeeds there before the null check.
    if (file_ == nullptr || frames == 0 || interleaved == nullptr ||
        (sized_ && frames > declared_frames_ - written_frames_)) {
        return write_float32(nullptr, frames);  // the same answers
    }
    const uint64_t count = frames * channels_;
    floats_.resize(count);
    for (uint64_t i = 0; i < count; ++i) floats_[i] = static_cast<float>(interleaved[i]);
    std::vector<float> floats;
    floats.swap(floats_);
    const Status st = write_float32(floats.data(), frames);
    floats.swap(floats_);
    return st;
}

Status WavWriter::write_float32(const float* interleaved, uint64_t frames) {
    if (file_ == nullptr) return Status::fail(KYR_ERR_STATE, kStage, "WAV writer is not open");
    if (frames == 0) return Status{};
    if (sized_ && frames > declared_frames_ - written_frames_) {
        return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage,
                            "WAV writer received more frames than the header declared (declared " +
                                std::to_string(declared_frames_) + ", written " + std::to_string(written_frames_) +
                                ", requested " + std::to_string(frames) + ")");
    }
    if (interleaved == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, "null samples");
    Status st;
    if (format_ == SampleFormat::float32) {
        st = put(interleaved, static_cast<size_t>(frames * channels_) * sizeof(float));
    } else {
        pack_int24(interleaved, frames, channels_, packed_);
        st = put(packed_.data(), packed_.size());
    }
    if (!st.ok()) return st;
    // The count grows only after the bytes are written, so a failed write leaves it unchanged.
    written_frames_ += frames;
    return Status{};
}

Status WavWriter::finalize() {
    if (file_ == nullptr) return Status::fail(KYR_ERR_STATE, kStage, "WAV writer is not open");
    if (sized_ && written_frames_ != declared_frames_) {
        // A short sized file is closed as it stands, with a header that declares more frames than
        // the file holds.
        close();
        return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage,
                            "WAV writer wrote " + std::to_string(written_frames_) + " of " +
                                std::to_string(declared_frames_) + " frames");
    }
    if (!sized_) {
        // A RIFF header chosen up front cannot describe more than 4 GiB of data, and RF64 is
        // refused for a count RIFF could hold, because open() would have written RIFF for it.
        if (needs_rf64(channels_, format_, written_frames_) != rf64_) {
            close();
            return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage,
                                "WAV writer wrote " + std::to_string(written_frames_) +
                                    " frames, which do not fit the header layout chosen for " +
                                    fs_utf8::shown_path(path_));
        }
        declared_frames_ = written_frames_;
        data_bytes_ = written_frames_ * block_align_;
        const std::string head = header(written_frames_);
        errno = 0;
        // The new header has the same length as the one written at begin() and overwrites it in
        // place. It bypasses put(), so end_ and the digest are unchanged.
        if (std::fseek(file_, 0, SEEK_SET) != 0 || std::fwrite(head.data(), 1, head.size(), file_) != head.size()) {
            write_error_ = errno != 0 ? errno : EIO;
            close();
            return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage,
                                "cannot complete the header of " + fs_utf8::shown_path(path_) + ": " +
                                    fs_utf8::system_reason(write_error_));
        }
    }
    errno = 0;
    // Buffered data is flushed here, so this close can fail even after every write succeeded.
    // file_ is cleared either way, because the stream cannot be used after fclose.
    const int rc = std::fclose(file_);
    const int error = errno;
    file_ = nullptr;
    if (rc != 0) {
        write_error_ = error != 0 ? error : EIO;
        return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage,
                            "close failed for " + fs_utf8::shown_path(path_) + ": " + fs_utf8::system_reason(error));
    }
    return Status{};
}

}  // namespace kyr::io
