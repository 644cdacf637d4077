#include "writers/wav_writer.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/fs_utf8.h"
#include "writers/int24_pack.h"
#include "writers/riff_bytes.h"

namespace kyr::io {

namespace {

constexpr const char* kStage = "output";

}  // namespace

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
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

Status WavWriter::open(const std::string& path, uint32_t channels, uint32_t sample_rate, SampleFormat format,
                       uint64_t frames) {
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
    const uint64_t fmt_len = channels > 2 ? 40 : 16;
    // The RF64 sizes are 64-bit: refuse a declared count whose byte size
    // (plus the header the RIFF size counts) does not fit them.
    if (frames > (UINT64_MAX - (fmt_len + 56)) / block_align) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, "WAV writer declared frame count is too large");
    }

    if (file_ != nullptr) {  // reopened without finalize: close the old file
        std::fclose(file_);
        file_ = nullptr;
    }
    path_ = path;
    format_ = format;
    bits_per_sample_ = bits;
    bytes_per_sample_ = bytes;
    channels_ = channels;
    declared_frames_ = frames;
    written_frames_ = 0;
    block_align_ = static_cast<uint32_t>(block_align);
    data_bytes_ = frames * block_align;
    rf64_ = data_bytes_ + fmt_len + 20 > 0xFFFFFFFFull;

    std::string fmt;
    put_u16(fmt, channels > 2 ? 0xFFFEu : (format == SampleFormat::float32 ? 3u : 1u));
    put_u16(fmt, channels);
    put_u32(fmt, sample_rate);
    put_u32(fmt, static_cast<uint32_t>(byte_rate));
    put_u16(fmt, block_align_);
    put_u16(fmt, bits);
    if (channels > 2) {
        put_u16(fmt, 22);
        put_u16(fmt, bits);
        put_u32(fmt, 0);
        const uint8_t* guid = format == SampleFormat::float32 ? kFloatGuid : kPcmGuid;
        fmt.append(reinterpret_cast<const char*>(guid), 16);
    }

    std::string header;
    if (!rf64_) {
        header += "RIFF";
        put_u32(header, static_cast<uint32_t>(data_bytes_ + fmt_len + 20));
        header += "WAVE";
    } else {
        header += "RF64";
        put_u32(header, 0xFFFFFFFFu);
        header += "WAVE";
        header += "ds64";
        put_u32(header, 28);
        put_u64(header, data_bytes_ + fmt_len + 56);
        put_u64(header, data_bytes_);
        put_u64(header, frames);
        put_u32(header, 0);
    }
    header += "fmt ";
    put_u32(header, static_cast<uint32_t>(fmt_len));
    header += fmt;
    header += "data";
    put_u32(header, rf64_ ? 0xFFFFFFFFu : static_cast<uint32_t>(data_bytes_));

    file_ = open_creating_parents(path, "wb");
    if (file_ == nullptr) return Status::fail(KYR_ERR_OUTPUT_OPEN, kStage, "cannot open " + path);
    if (std::fwrite(header.data(), 1, header.size(), file_) != header.size()) {
        std::fclose(file_);
        file_ = nullptr;
        return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage, "cannot write header to " + path);
    }
    return Status{};
}

Status WavWriter::write(const double* interleaved, uint64_t frames) {
    if (file_ == nullptr) return Status::fail(KYR_ERR_STATE, kStage, "WAV writer is not open");
    if (frames == 0) return Status{};
    if (frames > declared_frames_ - written_frames_) {
        return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage,
                            "WAV writer received more frames than the header declared (declared " +
                                std::to_string(declared_frames_) + ", written " + std::to_string(written_frames_) +
                                ", requested " + std::to_string(frames) + ")");
    }
    if (interleaved == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, "null samples");
    const uint64_t count = frames * channels_;
    std::vector<float> floats(count);
    for (uint64_t i = 0; i < count; ++i) floats[i] = static_cast<float>(interleaved[i]);
    size_t wrote = 0;
    size_t want = 0;
    if (format_ == SampleFormat::float32) {
        want = floats.size() * sizeof(float);
        wrote = std::fwrite(floats.data(), 1, want, file_);
    } else {
        std::string packed;
        pack_int24(floats.data(), frames, channels_, packed);
        want = packed.size();
        wrote = std::fwrite(packed.data(), 1, want, file_);
    }
    if (wrote != want) return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage, "write failed for " + path_);
    written_frames_ += frames;
    return Status{};
}

Status WavWriter::finalize() {
    if (file_ == nullptr) return Status::fail(KYR_ERR_STATE, kStage, "WAV writer is not open");
    if (written_frames_ != declared_frames_) {
        std::fclose(file_);
        file_ = nullptr;
        return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage,
                            "WAV writer wrote " + std::to_string(written_frames_) + " of " +
                                std::to_string(declared_frames_) + " frames");
    }
    const int rc = std::fclose(file_);
    file_ = nullptr;
    if (rc != 0) return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage, "close failed for " + path_);
    return Status{};
}

}  // namespace kyr::io
