// The files ffmpeg writes into the task's work directory for the tool to
// read (the copy of the track, the listings of the tracks and of the
// copy's packets, the tracks' starts), read as every input of the tool is:
// in that directory, through its descriptor, opened without blocking and
// without following a link, and taken only as the regular file it is, of
// a size the file can have.  What ffmpeg leaves in their place (a FIFO, a
// link to /dev/zero, a device, a folder, a file larger than its contents
// can be) is refused before a byte of it is read, and a file is read in
// pieces, between which the task's cancellation is asked: no file ffmpeg
// leaves holds the run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "task/process.h"

namespace kyr::task {

// A file of the work directory, held open for reading.
class FfmpegFile {
public:
    FfmpegFile() = default;
    ~FfmpegFile() { close(); }
    FfmpegFile(const FfmpegFile&) = delete;
    FfmpegFile& operator=(const FfmpegFile&) = delete;
    FfmpegFile(FfmpegFile&& other) noexcept;
    FfmpegFile& operator=(FfmpegFile&& other) noexcept;

    bool held() const noexcept { return fd_ >= 0; }
    int descriptor() const noexcept { return fd_; }
    // Its size when it was opened.
    uint64_t size() const noexcept { return size_; }
    // The file through its descriptor: "/proc/self/fd/<n>" for this
    // process, "/dev/fd/<n>" for a child, which is handed the descriptor
    // (io::run_process).  Empty when none is held.
    std::string reached() const;
    std::string for_child() const;
    void close() noexcept;
    // Takes `fd`, open on a regular file of `size` bytes.
    void adopt(int fd, uint64_t size) noexcept;

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

// How the opening of a file of ffmpeg's went.
struct FfmpegFileOpening {
    bool missing = false;  // nothing at the name
    // Why it is not taken, in words that follow the file's name ("is a
    // FIFO (named pipe)", "is a symbolic link", "holds 21474836480 bytes,
    // more than the 8388608 it can hold", "cannot be opened: Permission
    // denied"); empty when it was taken (or is missing).
    std::string refusal;
    bool ok() const { return !missing && refusal.empty(); }
};

// Opens `name` in the folder open at `dir` into `*file`: only a regular
// file (a link is not followed, a FIFO or device not waited for), of at
// most `max_bytes`.
FfmpegFileOpening open_ffmpeg_file(int dir, const std::string& name, uint64_t max_bytes, FfmpegFile* file);

// The file held, read from its start a piece at a time as the pieces are
// asked for, asking `cancel` (may be empty) before each read: at most
// `max_bytes` (a file grown past that since it was opened is refused).
// The descriptor's offset is never moved (each piece is read at its own
// offset): the file may be read again from its start, and must stay held
// while it is read.
class FfmpegFilePieces {
public:
    FfmpegFilePieces(const FfmpegFile& file, uint64_t max_bytes, io::CancelCheck cancel);
    // The next piece, kept until the next is asked for; false at the
    // file's end and when the reading fails (then for ever after).
    bool next(std::string_view* piece);
    // KYR_ERR_CANCELLED when cancelled, KYR_ERR_IO when the system failed
    // the read or the file grew past its bound (`refusal()` says why).
    const Status& status() const { return status_; }
    const std::string& refusal() const { return refusal_; }

private:
    bool fail(const std::string& why);

    int fd_;
    uint64_t max_bytes_;
    io::CancelCheck cancel_;
    size_t piece_;
    std::unique_ptr<char[]> buffer_;
    uint64_t at_ = 0;
    bool ended_ = false;
    Status status_;
    std::string refusal_;
};

}  // namespace kyr::task
