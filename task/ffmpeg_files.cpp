#include "task/ffmpeg_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fs_utf8.h"
#include "base/held_path.h"

namespace kyr::task {

namespace {

// Bytes read at a time: a piece takes well under the tenth of a second
// that a cancellation may wait, and a file read beside other work (the
// listing of the packets, beside the survey of the stream) takes little
// room from it: a buffer of a MiB there slowed the survey by a tenth, one
// of 64 KiB by nothing that shows.
constexpr size_t kPieceBytes = size_t{1} << 16;

// What a file that is no regular file is, in words that follow its name.
std::string kind_text(mode_t mode) {
    return std::string("is ") + fs_utf8::kind_words(mode);
}

std::string too_large_text(uint64_t size, uint64_t max_bytes) {
    return "holds " + std::to_string(size) + " bytes, more than the " + std::to_string(max_bytes) + " it can hold";
}

}  // namespace

FfmpegFile::FfmpegFile(FfmpegFile&& other) noexcept : fd_(other.fd_), size_(other.size_) {
    other.fd_ = -1;
    other.size_ = 0;
}

FfmpegFile& FfmpegFile::operator=(FfmpegFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

std::string FfmpegFile::reached() const {
    return fd_ < 0 ? std::string() : "/proc/self/fd/" + std::to_string(fd_);
}

std::string FfmpegFile::for_child() const {
    return fd_ < 0 ? std::string() : "/dev/fd/" + std::to_string(fd_);
}

void FfmpegFile::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
}

void FfmpegFile::adopt(int fd, uint64_t size) noexcept {
    close();
    fd_ = fd;
    size_ = size;
}

FfmpegFileOpening open_ffmpeg_file(int dir, const std::string& name, uint64_t max_bytes, FfmpegFile* file) {
    FfmpegFileOpening opening;
    file->close();
    // What is at the name is looked at before it is opened: a device is
    // never opened (its opening alone may do something).
    struct stat named {};
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            opening.missing = true;
        } else {
            opening.refusal = "cannot be looked at: " + fs_utf8::system_reason(errno);
        }
        return opening;
    }
    if (!S_ISREG(named.st_mode)) {
        opening.refusal = kind_text(named.st_mode);
        return opening;
    }
    // Whatever is put there meanwhile neither holds the opening (a FIFO)
    // nor leads elsewhere (a link); what is opened is taken only when it is
    // the file looked at.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int reason = errno;
        if (reason == ENOENT) {
            opening.missing = true;
        } else {
            opening.refusal =
                reason == ELOOP ? "is a symbolic link" : "cannot be opened: " + fs_utf8::system_reason(reason);
        }
        return opening;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != named.st_dev || st.st_ino != named.st_ino) {
        opening.refusal = S_ISREG(st.st_mode) ? "was replaced while it was opened" : kind_text(st.st_mode);
        ::close(fd);
        return opening;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > max_bytes) {
        opening.refusal = too_large_text(size, max_bytes);
        ::close(fd);
        return opening;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    file->adopt(fd, size);
    return opening;
}

FfmpegFilePieces::FfmpegFilePieces(const FfmpegFile& file, uint64_t max_bytes, io::CancelCheck cancel)
    : fd_(file.descriptor()),
      max_bytes_(max_bytes),
      cancel_(std::move(cancel)),
      // No bigger than the bound needs (a byte past it tells a file grown
      // since it was opened), without wrapping at the largest bound.
      piece_(max_bytes >= kPieceBytes ? kPieceBytes : static_cast<size_t>(max_bytes) + 1) {}

bool FfmpegFilePieces::next(std::string_view* piece) {
    // A reading never asked for costs no buffer.
    if (!buffer_ && !ended_) buffer_.reset(new char[piece_]);
    while (!ended_) {
        if (cancel_ && cancel_()) {
            ended_ = true;
            status_ = Status::fail(KYR_ERR_CANCELLED, "input", "task cancelled");
            return false;
        }
        const ssize_t got = ::pread(fd_, buffer_.get(), piece_, static_cast<off_t>(at_));
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail("cannot be read: " + fs_utf8::system_reason(errno));
        }
        if (got == 0) break;
        at_ += static_cast<uint64_t>(got);
        // A file that grows while it is read is not read for ever.
        if (at_ > max_bytes_) return fail(too_large_text(at_, max_bytes_));
        *piece = std::string_view(buffer_.get(), static_cast<size_t>(got));
        return true;
    }
    ended_ = true;
    return false;
}

bool FfmpegFilePieces::fail(const std::string& why) {
    ended_ = true;
    refusal_ = why;
    status_ = Status::fail(KYR_ERR_IO, "input", why);
    return false;
}

}  // namespace kyr::task
