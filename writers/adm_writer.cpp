#include "writers/adm_writer.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <sys/types.h>

#include "base/fs_utf8.h"
#include "writers/riff_bytes.h"
#include "writers/wav_writer.h"

namespace kyr::io {

namespace {

constexpr const char* kStage = "output";
constexpr const char* kNotOpen = "ADM writer is not open";

bool seek_to(std::FILE* f, uint64_t offset) {
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

}  // namespace

AdmBwfWriter::~AdmBwfWriter() {
    abort();
}

Status AdmBwfWriter::open(const std::string& path, uint64_t block_frames) {
    if (block_frames < kAdmFrameSamples) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, "ADM block size must hold at least one E-AC-3 frame");
    }
    // The buffer holds block_frames x 25 floats: a count whose product wraps
    // would give a buffer smaller than what write_objects16 stores into it.
    if (block_frames > buffer_.max_size() / kAdmChannels) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, "ADM block size is too large");
    }
    abort();  // a second open leaves no stream or unfinished file behind
    path_ = path;
    total_frames_ = 0;
    buffered_frames_ = 0;
    finalised_ = false;
    owns_file_ = false;
    failed_ = false;
    block_frames_ = block_frames;
    buffer_.assign(block_frames * kAdmChannels, 0.0f);

    file_ = open_creating_parents(path, "wb+");
    if (file_ == nullptr) return Status::fail(KYR_ERR_OUTPUT_OPEN, kStage, "cannot open " + path);
    owns_file_ = true;

    std::string riff = "RF64";
    put_u32(riff, 0xFFFFFFFFu);
    riff += "WAVE";
    if (std::fwrite(riff.data(), 1, riff.size(), file_) != riff.size()) {
        abort();
        return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage, "cannot write " + path);
    }
    std::string fmt;
    put_u16(fmt, 1);
    put_u16(fmt, kAdmChannels);
    put_u32(fmt, kAdmSampleRate);
    put_u32(fmt, kAdmSampleRate * kAdmBlockAlign);
    put_u16(fmt, kAdmBlockAlign);
    put_u16(fmt, 24);
    const std::string ds64(28, '\0');
    Status st = write_chunk("ds64", ds64);
    if (st.ok()) st = write_chunk("fmt ", fmt);
    if (st.ok()) st = write_chunk("data", std::string_view{});
    if (!st.ok()) {
        abort();
        return st;
    }
    return Status{};
}

Status AdmBwfWriter::write_objects16(const float* frame) {
    if (file_ == nullptr) return Status::fail(KYR_ERR_STATE, kStage, kNotOpen);
    if (frame == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, "null frame");
    if (failed_) return failed_earlier();
    uint64_t d = 0;
    while (d < kAdmFrameSamples) {
        const uint64_t n = std::min(kAdmFrameSamples - d, block_frames_ - buffered_frames_);
        float* dst = buffer_.data() + buffered_frames_ * kAdmChannels;
        std::fill(dst, dst + n * kAdmChannels, 0.0f);
        for (uint64_t j = 0; j < n; ++j) {
            float* row = dst + j * kAdmChannels;
            const uint64_t s = d + j;
            row[3] = frame[s];
            for (uint64_t k = 1; k <= 15; ++k) row[9 + k] = frame[k * kAdmFrameSamples + s];
        }
        buffered_frames_ += n;
        if (buffered_frames_ == block_frames_) {
            Status st = flush();
            if (!st.ok()) return st;
        }
        d += n;
    }
    total_frames_ += kAdmFrameSamples;
    return Status{};
}

Status AdmBwfWriter::flush() {
    if (buffered_frames_ == 0) return Status{};
    if (file_ == nullptr) return Status::fail(KYR_ERR_STATE, kStage, kNotOpen);
    scratch_.clear();
    pack_int24(buffer_.data(), buffered_frames_, kAdmChannels, scratch_);
    if (std::fwrite(scratch_.data(), 1, scratch_.size(), file_) != scratch_.size()) {
        failed_ = true;
        return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage, "audio write failed for " + path_);
    }
    buffered_frames_ = 0;
    return Status{};
}

Status AdmBwfWriter::write_chunk(const char id[4], std::string_view body) {
    // The size field is 32 bits: a body of 4 GiB or more cannot be described.
    if (body.size() > 0xFFFFFFFFull) {
        return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage,
                            "chunk body of " + std::to_string(body.size()) + " bytes does not fit a 32-bit size");
    }
    std::string header(id, 4);
    put_u32(header, static_cast<uint32_t>(body.size()));
    if (std::fwrite(header.data(), 1, header.size(), file_) != header.size()) {
        return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage, "chunk header write failed");
    }
    if (!body.empty() && std::fwrite(body.data(), 1, body.size(), file_) != body.size()) {
        return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage, "chunk body write failed");
    }
    if ((body.size() & 1u) != 0 && std::fputc(0, file_) == EOF) {
        return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage, "chunk padding write failed");
    }
    return Status{};
}

Status AdmBwfWriter::finalize(std::string_view axml, std::string_view chna, std::string_view dbmd) {
    if (file_ == nullptr) return Status::fail(KYR_ERR_STATE, kStage, kNotOpen);
    if (failed_) return failed_earlier();
    Status st = finalize_steps(axml, chna, dbmd);
    if (!st.ok()) failed_ = true;
    return st;
}

Status AdmBwfWriter::failed_earlier() const {
    return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage, "ADM writer cannot continue after a failed write to " + path_);
}

Status AdmBwfWriter::finalize_steps(std::string_view axml, std::string_view chna, std::string_view dbmd) {
    Status st = flush();
    if (!st.ok()) return st;
    st = write_chunk("axml", axml);
    if (st.ok()) st = write_chunk("chna", chna);
    if (st.ok()) st = write_chunk("dbmd", dbmd);
    if (!st.ok()) return st;
    if (fseeko(file_, 0, SEEK_END) != 0) return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage, "seek failed for " + path_);
    const off_t end = ftello(file_);
    if (end < 0) return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage, "tell failed for " + path_);
    const auto file_length = static_cast<uint64_t>(end);
    const uint64_t data_bytes = total_frames_ * kAdmBlockAlign;

    if (!seek_to(file_, 76)) return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage, "seek failed for " + path_);
    std::string patch;
    put_u32(patch, adm_data_size_field(total_frames_));
    if (std::fwrite(patch.data(), 1, patch.size(), file_) != patch.size()) {
        return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage, "data size patch failed");
    }
    if (!seek_to(file_, 20)) return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage, "seek failed for " + path_);
    patch.clear();
    put_u64(patch, file_length - 8);
    put_u64(patch, data_bytes);
    put_u64(patch, total_frames_);
    put_u32(patch, 0);
    if (std::fwrite(patch.data(), 1, patch.size(), file_) != patch.size()) {
        return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage, "ds64 patch failed");
    }

    finalised_ = true;
    const int rc = std::fclose(file_);
    file_ = nullptr;
    if (rc != 0) return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage, "close failed for " + path_);
    return Status{};
}

void AdmBwfWriter::abort() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!finalised_ && owns_file_) (void)fs_utf8::remove(path_);
    owns_file_ = false;
}

}  // namespace kyr::io
