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

std::FILE* create_unique_file(const std::string& base, const char* suffix, std::string* created) {
    std::FILE* file = fs_utf8::create_unique_beside(base, suffix, created);
    if (file != nullptr || errno != ENOENT) return file;
    const std::string parent = fs_utf8::from_path(fs_utf8::to_path(base).parent_path());
    if (parent.empty()) return nullptr;
    // A folder chain that could not be made says why better than the
    // missing folder does.
    const int made = fs_utf8::make_folders(parent);
    if (made != 0) {
        errno = made;
        return nullptr;
    }
    return fs_utf8::create_unique_beside(base, suffix, created);
}

OutputFile::~OutputFile() {
    discard();
}

Status OutputFile::open(const std::string& path, std::FILE** stream) {
    discard();
    *stream = nullptr;
    path_ = path;
    target_ = path;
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
    const int looked = fs_utf8::link_target(path, &target_);
    if (looked != 0) return open_failure(path, looked);
    std::string partial;
    std::FILE* file = create_unique_file(target_, ".partial", &partial);
    if (file == nullptr) return open_failure(path, errno);
    written_ = partial;
    *stream = file;
    return Status{};
}

Status OutputFile::commit() {
    if (written_.empty())
        return Status::fail(KYR_ERR_STATE, kStage, "no product is open for " + fs_utf8::shown_path(path_));
    if (device_ || committed_) return Status{};
    if (fs_utf8::replace(written_, target_) != 0) {
        const int error = errno;
        (void)fs_utf8::remove(written_);
        written_.clear();
        return Status::fail(KYR_ERR_OUTPUT_WRITE, kStage,
                            "cannot put the finished file in place at " + fs_utf8::shown_path(path_) + ": " +
                                fs_utf8::system_reason(error));
    }
    committed_ = true;
    written_ = path_;
    return Status{};
}

void OutputFile::discard() noexcept {
    if (!device_ && !committed_ && !written_.empty()) (void)fs_utf8::remove(written_);
    written_.clear();
    device_ = false;
    committed_ = false;
}

}  // namespace kyr::io
