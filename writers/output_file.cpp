#include "writers/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/fs_utf8.h"

namespace kyr::io {

namespace {

constexpr const char* kStage = "output";

Status open_failure(const std::string& path, int error) {
    return Status::fail(KYR_ERR_OUTPUT_OPEN, kStage,
                        "cannot open " + fs_utf8::shown_path(path) + ": " + fs_utf8::system_reason(error));
}

// The character device at `path` opened for writing in place (without
// blocking, so that something else put there meanwhile, such as a FIFO,
// never holds the open), checked to be a character device and to accept a
// seek before anything is written.
Status open_device(const std::string& path, std::FILE** stream) {
    fs_utf8::TextWrite failure;
    const int fd = fs_utf8::open_in_place(path, &failure);
    if (fd < 0) {
        return Status::fail(KYR_ERR_OUTPUT_OPEN, kStage,
                            "cannot open " + fs_utf8::shown_path(path) + ": " + failure.reason);
    }
    struct stat st {};
    const int kind = ::fstat(fd, &st) != 0 ? errno : (S_ISCHR(st.st_mode) ? 0 : ENODEV);
    if (kind != 0) {
        ::close(fd);
        return open_failure(path, kind);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        return open_failure(path, error);
    }
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        const int error = errno;
        ::close(fd);
        return Status::fail(KYR_ERR_OUTPUT_OPEN, kStage,
                            "cannot write the product into " + fs_utf8::shown_path(path) +
                                ": the device cannot seek (" + fs_utf8::system_reason(error) + ")");
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        return open_failure(path, error);
    }
    *stream = file;
    return Status{};
}

}  // namespace

OutputFile::~OutputFile() {
    discard();
}

Status OutputFile::open(const std::string& path, std::FILE** stream) {
    discard();
    *stream = nullptr;
    path_ = path;
    written_.clear();
    device_ = false;
    committed_ = false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISCHR(st.st_mode)) {
            const Status opened = open_device(path, stream);
            if (!opened.ok()) return opened;
            device_ = true;
            written_ = path;
            return Status{};
        }
        // Validation keeps these away; should one come, it is refused
        // rather than replaced.
        if (S_ISDIR(st.st_mode)) return open_failure(path, EISDIR);
        if (!S_ISREG(st.st_mode)) {
            return Status::fail(
                KYR_ERR_OUTPUT_OPEN, kStage,
                "cannot open " + fs_utf8::shown_path(path) + ": neither a regular file nor a character device");
        }
    }
    // A link is written through: the product replaces the file it leads to.
    std::string target;
    const int looked = fs_utf8::link_target(path, &target);
    if (looked != 0) return open_failure(path, looked);
    const int made = partial_.create_beside(target, ".partial", &folders_);
    if (made != 0) return open_failure(path, made);
    std::FILE* file = partial_.stream();
    if (file == nullptr) {
        const int error = errno;
        partial_.remove();
        return open_failure(path, error);
    }
    written_ = partial_.path();
    *stream = file;
    return Status{};
}

Status OutputFile::commit() {
    if (written_.empty())
        return Status::fail(KYR_ERR_STATE, kStage, "no product is open for " + fs_utf8::shown_path(path_));
    if (device_ || committed_) return Status{};
    const fs_utf8::TextWrite placed = partial_.put_in_place();
    if (!placed.ok()) {
        written_.clear();
        return Status::fail(
            KYR_ERR_OUTPUT_WRITE, kStage,
            "cannot put the finished file in place at " + fs_utf8::shown_path(path_) + ": " + placed.reason);
    }
    committed_ = true;
    written_ = path_;
    return Status{};
}

void OutputFile::discard() noexcept {
    if (!device_ && !committed_) {
        partial_.remove();
        folders_.remove_empty();
    }
    written_.clear();
    device_ = false;
    committed_ = false;
}

}  // namespace kyr::io
