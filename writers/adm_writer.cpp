/*
 * Writes a 24-bit RF64 WAVE file: open writes a placeholder header, write_objects16 packs each
 * frame's 16 float planes into fixed track slots of each row, buffering rows into blocks, and
 * finalize appends the axml, chna and dbmd chunks before patching the real sizes and closing.
 * Every write goes through append or patch, which keep end_ as the file's length and set failed_
 * on error, after which every later write returns failed_earlier. Output opened as a product stays
 * unplaced until commit; abort closes the stream and drops what was left unfinished.
 */
#include "writers/adm_writer.h"

#include <algorithm>
#include <cerrno>

#include <sys/types.h>

#include "base/fs_utf8.h"
#include "writers/int24_pack.h"
#include "writers/riff_bytes.h"

namespace kyr::io {

namespace {

constexpr const char* kStage = "output";
constexpr const char* kNotOpen = "ADM writer is not open";
// Byte offset within a row of the track of each objects16 plane: the LFE
// (plane 0) on track 4, the objects (planes 1 to 15) on tracks 11 to 25.
constexpr size_t kTrackBytes[16] = {3 * 3,  10 * 3, 11 * 3, 12 * 3, 13 * 3, 14 * 3, 15 * 3, 16 * 3,
                                    17 * 3, 18 * 3, 19 * 3, 20 * 3, 21 * 3, 22 * 3, 23 * 3, 24 * 3};

// fseeko with off_t reaches offsets beyond the range of long, which RF64 files of over 4 GiB need.
bool seek_to(std::FILE* f, uint64_t offset) {
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

}  // namespace

// An unfinished file is removed and an uncommitted product discarded, as abort decides.
AdmBwfWriter::~AdmBwfWriter() {
    abort();
}

// The same 80-byte layout that open_file writes and patch_sizes completes: the RIFF size field
// stays 0xFFFFFFFF, so readers take the RIFF and data sizes from the 64-bit ds64 fields.
std::string AdmBwfWriter::final_header(uint64_t total_frames, uint64_t file_length) {
    std::string h = "RF64";
    put_u32(h, 0xFFFFFFFFu);
    h += "WAVE";
    h += "ds64";
    put_u32(h, 28);
    put_u64(h, file_length - 8);
    put_u64(h, total_frames * kAdmBlockAlign);
    put_u64(h, total_frames);
    put_u32(h, 0);
    h += "fmt ";
    put_u32(h, 16);
    put_u16(h, 1);
    put_u16(h, kAdmChannels);
    put_u32(h, kAdmSampleRate);
    put_u32(h, kAdmSampleRate * kAdmBlockAlign);
    put_u16(h, kAdmBlockAlign);
    put_u16(h, 24);
    h += "data";
    put_u32(h, adm_data_size_field(total_frames));
    return h;
}

Status AdmBwfWriter::open(const std::string& path, uint64_t block_frames) {
    return open_file(path, block_frames, nullptr);
}

Status AdmBwfWriter::open_product(const fs_utf8::HeldName& name, uint64_t block_frames) {
    return open_file(name.shown(), block_frames, &name);
}

// A name that cannot be held also ends any earlier stream through abort, as a successful open
// would.
Status AdmBwfWriter::open_product(const std::string& path, uint64_t block_frames) {
    fs_utf8::HeldName name;
    const fs_utf8::WalkFailure walked = name.hold(path);
    if (!walked.ok()) {
        abort();
        return Status::fail(KYR_ERR_OUTPUT_OPEN, kStage, walked.message("cannot open ", path));
    }
    return open_file(path, block_frames, &name);
}

Status AdmBwfWriter::open_file(const std::string& path, uint64_t block_frames, const fs_utf8::HeldName* product) {
    if (block_frames < kFrameSamples) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, "ADM block size must hold at least one E-AC-3 frame");
    }
    // The block holds block_frames x 75 bytes: a count whose product wraps
    // would give a buffer smaller than what write_objects16 stores into it.
    if (block_frames > (block_.max_size() - 1) / kAdmBlockAlign) {
        // Bounding block_frames by (max_size - 1) / kAdmBlockAlign keeps block_frames *
        // kAdmBlockAlign + 1, the size assigned below, within max_size.
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, "ADM block size is too large");
    }
    abort();  // a second open leaves no stream or unfinished file behind
    path_ = path;
    file_path_.clear();
    end_ = 0;
    total_frames_ = 0;
    buffered_frames_ = 0;
    in_chunk_ = false;
    finalised_ = false;
    // A plain file needs no commit; only a product waits for commit() to place it.
    committed_ = product == nullptr;
    owns_file_ = false;
    failed_ = false;
    block_frames_ = block_frames;
    block_.assign(block_frames * kAdmBlockAlign + 1, 0);
    peak_ = 0.0f;
    over_unity_frames_ = 0;
    nonfinite_ = dsp::NonfiniteSample{};

    if (product != nullptr) {
        const Status opened = product_.open(*product, &file_);
        if (!opened.ok()) return opened;
        file_path_ = product_.written_path();
    } else {
        errno = 0;
        file_ = open_creating_parents(path, "wb+");
        if (file_ == nullptr) {
            const int error = errno;
            return Status::fail(KYR_ERR_OUTPUT_OPEN, kStage,
                                "cannot open " + fs_utf8::shown_path(path) + ": " + fs_utf8::system_reason(error));
        }
        file_path_ = path;
    }
    // From here abort removes a plain file that was never finalised.
    owns_file_ = true;

    // Header layout: RF64, size and WAVE take bytes 0-11, the ds64 body starts at 20 and ends at
    // 48, fmt runs to 72, and the data size field sits at 76, so audio begins at 80.
    std::string riff = "RF64";
    put_u32(riff, 0xFFFFFFFFu);
    riff += "WAVE";
    errno = 0;
    if (std::fwrite(riff.data(), 1, riff.size(), file_) != riff.size()) {
        const int error = errno;
        abort();
        return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage,
                            "cannot write " + fs_utf8::shown_path(path) + ": " + fs_utf8::system_reason(error));
    }
    end_ = riff.size();
    std::string fmt;
    put_u16(fmt, 1);
    put_u16(fmt, kAdmChannels);
    put_u32(fmt, kAdmSampleRate);
    put_u32(fmt, kAdmSampleRate * kAdmBlockAlign);
    put_u16(fmt, kAdmBlockAlign);
    put_u16(fmt, 24);
    // Zeros until patch_sizes fills in the real lengths.
    const std::string ds64(28, '\0');
    Status st = write_chunk("ds64", ds64);
    if (st.ok()) st = write_chunk("fmt ", fmt);
    // The data chunk is closed with size 0 at once; the audio appended after it is counted by
    // patch_sizes from total_frames_.
    if (st.ok()) st = write_chunk("data", std::string_view{});
    if (!st.ok()) {
        abort();
        return st;
    }
    return Status{};
}

// Peak, over-unity count and total_frames_ change only after the whole frame is packed, so a
// failed flush leaves them as before this call.
Status AdmBwfWriter::write_objects16(const float* frame) {
    if (file_ == nullptr) return Status::fail(KYR_ERR_STATE, kStage, kNotOpen);
    if (frame == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, kStage, "null frame");
    if (failed_ || in_chunk_) return failed_earlier();
    float peak = peak_;
    uint64_t over = 0;
    bool nonfinite = false;
    uint64_t d = 0;
    while (d < kFrameSamples) {
        // If the block has room for only r rows, the first pass packs r rows and flushes, and the
        // second packs the remaining kFrameSamples - r rows starting at d = r.
        const uint64_t n = std::min<uint64_t>(kFrameSamples - d, block_frames_ - buffered_frames_);
        uint8_t* rows = block_.data() + buffered_frames_ * kAdmBlockAlign;
        // Straight from the planes into the rows, tracks in ascending order,
        // each row's level taken on the way (the silent tracks hold 0).
        const Int24RowLevels levels =
            pack_int24_rows(frame + d, kFrameSamples, kTrackBytes, 16, n, rows, kAdmBlockAlign);
        peak = std::max(peak, levels.peak);
        over += levels.over_unity;
        nonfinite |= levels.nonfinite;
        buffered_frames_ += n;
        if (buffered_frames_ == block_frames_) {
            Status st = flush();
            if (!st.ok()) return st;
        }
        d += n;
    }
    // The planes are scanned only for the first non-finite sample of the programme; an index such
    // as 2 * kFrameSamples + 5 is recorded as channel 2, sample 5 of this frame.
    const size_t at = nonfinite && !nonfinite_.found ? dsp::first_nonfinite(frame, kObjectPlanes * kFrameSamples)
                                                     : kObjectPlanes * kFrameSamples;
    if (at < kObjectPlanes * kFrameSamples) {
        nonfinite_.found = true;
        nonfinite_.frame = total_frames_ / kFrameSamples;
        nonfinite_.sample = static_cast<uint32_t>(at % kFrameSamples);
        nonfinite_.channel = static_cast<uint32_t>(at / kFrameSamples);
        nonfinite_.value = frame[at];
    }
    total_frames_ += kFrameSamples;
    peak_ = peak;
    over_unity_frames_ += over;
    return Status{};
}

// buffered_frames_ is kept on failure, and failed_ stops any retry.
Status AdmBwfWriter::flush() {
    if (buffered_frames_ == 0) return Status{};
    if (file_ == nullptr) return Status::fail(KYR_ERR_STATE, kStage, kNotOpen);
    const Status written = append(block_.data(), buffered_frames_ * kAdmBlockAlign, "audio write failed");
    if (!written.ok()) return written;
    buffered_frames_ = 0;
    return Status{};
}

// Makes the failure sticky: every later write returns failed_earlier.
Status AdmBwfWriter::fail(kyr_error code, std::string message) {
    failed_ = true;
    return Status::fail(code, kStage, std::move(message));
}

Status AdmBwfWriter::fail_call(const char* what, int error) {
    return fail(KYR_ERR_OUTPUT_WRITE,
                std::string(what) + " for " + fs_utf8::shown_path(path_) + ": " + fs_utf8::system_reason(error));
}

Status AdmBwfWriter::append(const void* bytes, size_t size, const char* what) {
    errno = 0;
    // Skipping fwrite for an empty range keeps the null data of an empty string_view away from it.
    if (size != 0 && std::fwrite(bytes, 1, size, file_) != size) return fail_call(what, errno);
    end_ += size;
    return Status{};
}

Status AdmBwfWriter::patch(uint64_t offset, const void* bytes, size_t size, const char* what) {
    // The end is where the writer counted it, not where the file says it
    // is: a device need not know its length.
    errno = 0;
    // errno is taken from whichever of the three calls failed.
    if (!seek_to(file_, offset) || std::fwrite(bytes, 1, size, file_) != size || !seek_to(file_, end_)) {
        return fail_call(what, errno);
    }
    return Status{};
}

// The size check runs before begin_chunk, so an oversized body writes nothing and leaves the
// writer usable.
Status AdmBwfWriter::write_chunk(const char id[4], std::string_view body) {
    if (file_ == nullptr) return Status::fail(KYR_ERR_STATE, kStage, kNotOpen);
    // The size field is 32 bits: a body of 4 GiB or more cannot be described.
    if (body.size() > 0xFFFFFFFFull) {
        return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage,
                            "chunk body of " + std::to_string(body.size()) + " bytes does not fit a 32-bit size");
    }
    Status st = begin_chunk(id);
    if (st.ok()) st = append_chunk(body);
    if (st.ok()) st = end_chunk();
    return st;
}

// Buffered audio is flushed first so that the chunk follows it in the file; while in_chunk_ is
// set, audio writes and nested chunks are refused.
Status AdmBwfWriter::begin_chunk(const char id[4]) {
    if (file_ == nullptr) return Status::fail(KYR_ERR_STATE, kStage, kNotOpen);
    if (failed_ || in_chunk_) return failed_earlier();
    Status st = flush();
    if (!st.ok()) return st;
    const uint64_t at = end_;
    std::string header(id, 4);
    put_u32(header, 0);
    st = append(header.data(), header.size(), "chunk header write failed");
    if (!st.ok()) return st;
    chunk_start_ = at;
    chunk_bytes_ = 0;
    in_chunk_ = true;
    return Status{};
}

Status AdmBwfWriter::append_chunk(std::string_view bytes) {
    if (file_ == nullptr) return Status::fail(KYR_ERR_STATE, kStage, kNotOpen);
    if (failed_ || !in_chunk_) return failed_earlier();
    const Status st = append(bytes.data(), bytes.size(), "chunk body write failed");
    if (!st.ok()) return st;
    chunk_bytes_ += bytes.size();
    return Status{};
}

Status AdmBwfWriter::end_chunk() {
    if (file_ == nullptr) return Status::fail(KYR_ERR_STATE, kStage, kNotOpen);
    if (failed_ || !in_chunk_) return failed_earlier();
    // Cleared before the checks, so a failing chunk cannot be continued; failed_ blocks the writer
    // instead.
    in_chunk_ = false;
    if (chunk_bytes_ > 0xFFFFFFFFull) {
        return fail(KYR_ERR_OUTPUT_WRITE,
                    "chunk body of " + std::to_string(chunk_bytes_) + " bytes does not fit a 32-bit size");
    }
    // RIFF bodies are padded to even length; the pad byte is not counted, so a 5-byte body gets a
    // size field of 5.
    if ((chunk_bytes_ & 1u) != 0) {
        const char pad = 0;
        const Status st = append(&pad, 1, "chunk padding write failed");
        if (!st.ok()) return st;
    }
    if (chunk_bytes_ == 0) return Status{};  // the header already says 0
    std::string size;
    put_u32(size, static_cast<uint32_t>(chunk_bytes_));
    return patch(chunk_start_ + 4, size.data(), size.size(), "chunk size patch failed");
}

// Any failure here, including one in complete, marks the writer failed, so commit refuses the
// output.
Status AdmBwfWriter::finalize(std::string_view axml, std::string_view chna, std::string_view dbmd) {
    if (file_ == nullptr) return Status::fail(KYR_ERR_STATE, kStage, kNotOpen);
    if (failed_ || in_chunk_) return failed_earlier();
    Status st = write_chunk("axml", axml);
    if (st.ok()) st = write_chunk("chna", chna);
    if (st.ok()) st = write_chunk("dbmd", dbmd);
    if (st.ok()) st = complete();
    if (!st.ok()) failed_ = true;
    return st;
}

Status AdmBwfWriter::failed_earlier() const {
    return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage,
                        "ADM writer cannot continue after a failed write to " + fs_utf8::shown_path(path_));
}

Status AdmBwfWriter::complete() {
    if (file_ == nullptr) return Status::fail(KYR_ERR_STATE, kStage, kNotOpen);
    if (failed_ || in_chunk_) return failed_earlier();
    Status st = flush();
    if (st.ok()) st = patch_sizes();
    if (!st.ok()) {
        failed_ = true;
        return st;
    }
    // Set before fclose, so abort no longer treats the file as unfinished even when closing fails.
    finalised_ = true;
    errno = 0;
    const int rc = std::fclose(file_);
    const int error = errno;
    file_ = nullptr;
    if (rc != 0) return fail_call("close failed", error);
    return Status{};
}

// With 1536 rows of 75 bytes, data_bytes is 115200, the ds64 RIFF size is end_ - 8, and the table
// length is 0.
Status AdmBwfWriter::patch_sizes() {
    const uint64_t file_length = end_;
    const uint64_t data_bytes = total_frames_ * kAdmBlockAlign;
    std::string patched;
    put_u32(patched, adm_data_size_field(total_frames_));
    Status st = patch(76, patched.data(), patched.size(), "data size patch failed");
    if (!st.ok()) return st;
    patched.clear();
    put_u64(patched, file_length - 8);
    put_u64(patched, data_bytes);
    put_u64(patched, total_frames_);
    put_u32(patched, 0);
    // Offset 20 is the start of the ds64 body written by open_file.
    return patch(20, patched.data(), patched.size(), "ds64 patch failed");
}

// Only a finalised product that never failed can be placed; a plain file returns at once, and
// afterwards file_path_ names the placed file.
Status AdmBwfWriter::commit() {
    if (committed_) return Status{};
    if (!finalised_ || failed_) return failed_earlier();
    const Status placed = product_.commit();
    if (!placed.ok()) return fail(placed.code, placed.message);
    committed_ = true;
    file_path_ = path_;
    return Status{};
}

// Used by the destructor, by every open before it resets state, and after failed opens; the close
// result is ignored since the output is being dropped or was already complete.
void AdmBwfWriter::abort() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    // A product is dropped until it is committed, finished or not (a device
    // is left as it is); a file at its own name is kept once finished.
    if (product_.is_open()) {
        product_.discard();
    } else if (owns_file_ && !finalised_) {
        (void)fs_utf8::remove(file_path_);
    }
    // Cleared so that a later abort cannot remove a file that another open has since reused.
    owns_file_ = false;
    in_chunk_ = false;
}

}  // namespace kyr::io
