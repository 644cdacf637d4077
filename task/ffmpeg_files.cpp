#include "task/ffmpeg_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "base/fs_utf8.h"
#include "base/held_path.h"

namespace kyr::task {

namespace {

// Bytes read at a time: a piece takes well under the tenth of a second
// that a cancellation may wait.
constexpr size_t kPieceBytes = size_t{1} << 20;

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

Status read_ffmpeg_file(const FfmpegFile& file, uint64_t max_bytes, const std::function<void(std::string_view)>& take,
                        const io::CancelCheck& cancel, std::string* refusal) {
    const auto fail = [&](const std::string& why) {
        *refusal = why;
        return Status::fail(KYR_ERR_IO, "input", why);
    };
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(kPieceBytes, max_bytes + 1));
    const std::unique_ptr<char[]> buffer(new char[piece == 0 ? 1 : piece]);
    uint64_t at = 0;
    for (;;) {
        if (cancel && cancel()) return Status::fail(KYR_ERR_CANCELLED, "input", "task cancelled");
        const ssize_t got = ::pread(file.descriptor(), buffer.get(), piece, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail("cannot be read: " + fs_utf8::system_reason(errno));
        }
        if (got == 0) return Status{};
        at += static_cast<uint64_t>(got);
        // A file that grows while it is read is not read for ever.
        if (at > max_bytes) return fail(too_large_text(at, max_bytes));
        take(std::string_view(buffer.get(), static_cast<size_t>(got)));
    }
}

}  // namespace kyr::task
