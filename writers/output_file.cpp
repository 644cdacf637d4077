/*
 * Decides where a product's bytes go and keeps the partial file's life in step with it. open()
 * first drops any earlier uncommitted product, then branches on what the held name found: a
 * character device is opened in place, a regular file or nothing gets a partial file made beside
 * it, and anything else is refused. commit() renames the partial file into place once and points
 * written_ at the output path. discard(), which the destructor also runs, removes an uncommitted
 * partial file and the empty folders of its own. written_ being empty is what is_open() reports as
 * closed.
 */
#include "writers/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs_utf8.h"

namespace kyr::io {

namespace {

constexpr const char* kStage = "output";

Status open_failure(const std::string& path, int error) {
    return Status::fail(KYR_ERR_OUTPUT_OPEN, kStage,
                        "cannot open " + fs_utf8::shown_path(path) + ": " + fs_utf8::system_reason(error));
}

// The character device found at the held name opened for writing in place
// through the descriptor held (without blocking, so that nothing else
// holds the open), checked to be a character device and to accept a seek
// before anything is written.
Status open_device(const fs_utf8::HeldName& name, std::FILE** stream) {
    const std::string& path = name.shown();
    const int fd = name.open_in_place();
    if (fd < 0) return open_failure(path, errno);
    struct stat st {};
    // kind is fstat's errno, 0 for a character device, or ENODEV so that the message carries the
    // system's reason for a non-device.
    const int kind = ::fstat(fd, &st) != 0 ? errno : (S_ISCHR(st.st_mode) ? 0 : ENODEV);
    if (kind != 0) {
        ::close(fd);
        return open_failure(path, kind);
    }
    // The descriptor was opened without blocking; clearing O_NONBLOCK makes later writes wait
    // rather than fail with EAGAIN.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        return open_failure(path, error);
    }
    // A seek to 0 proves the device can seek before any byte goes to it, and it gets a message of
    // its own.
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        const int error = errno;
        ::close(fd);
        return Status::fail(KYR_ERR_OUTPUT_OPEN, kStage,
                            "cannot write the product into " + fs_utf8::shown_path(path) +
                                ": the device cannot seek (" + fs_utf8::system_reason(error) + ")");
    }
    // On success the stream owns fd; on failure fdopen leaves it open, so it is closed here.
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

Status OutputFile::open(const fs_utf8::HeldName& name, std::FILE** stream) {
    // Discarding first removes an earlier uncommitted partial file, and the reset below means a
    // failed open leaves is_open() false.
    discard();
    *stream = nullptr;
    path_ = name.shown();
    written_.clear();
    device_ = false;
    committed_ = false;
    switch (name.found()) {
        case fs_utf8::HeldName::Found::char_device: {
            const Status opened = open_device(name, stream);
            if (!opened.ok()) return opened;
            device_ = true;
            // A device holds its bytes at the output path itself, so nothing is ever renamed.
            written_ = path_;
            return Status{};
        }
        case fs_utf8::HeldName::Found::fifo:
        case fs_utf8::HeldName::Found::other: {
            // Validation keeps these away; should one come, it is refused
            // rather than replaced.
            struct stat st {};
            // A directory is reported with EISDIR's reason; every other kind gets the generic
            // message.
            if (::fstat(name.found_descriptor(), &st) == 0 && S_ISDIR(st.st_mode)) return open_failure(path_, EISDIR);
            return Status::fail(
                KYR_ERR_OUTPUT_OPEN, kStage,
                "cannot open " + fs_utf8::shown_path(path_) + ": neither a regular file nor a character device");
        }
        case fs_utf8::HeldName::Found::nothing:
        case fs_utf8::HeldName::Found::regular: break;
    }
    // A link is written through: the product replaces the file it leads to.
    const int made = partial_.create_beside(name, ".partial", folders_);
    // made is an errno value, 0 on success.
    if (made != 0) return open_failure(path_, made);
    std::FILE* file = partial_.stream();
    if (file == nullptr) {
        // errno is taken before remove(), which may change it, and the partial file is removed so
        // no stray file is left behind.
        const int error = errno;
        partial_.remove();
        return open_failure(path_, error);
    }
    written_ = partial_.path();
    *stream = file;
    return Status{};
}

Status OutputFile::open(const std::string& path, std::FILE** stream) {
    fs_utf8::HeldName name;
    const fs_utf8::WalkFailure walked = name.hold(path);
    // A failed walk still drops any earlier product, so the state matches a failed open(name).
    if (!walked.ok()) {
        discard();
        *stream = nullptr;
        return Status::fail(KYR_ERR_OUTPUT_OPEN, kStage, walked.message("cannot open ", path));
    }
    return open(name, stream);
}

std::string OutputFile::folder_shown() const {
    const std::string& at = partial_.path();
    // The text before the last slash: "out/a.wav.1.partial" gives "out", "/a.partial" gives "/",
    // and a name with no slash gives ".".
    const size_t slash = at.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : at.substr(0, slash);
}

Status OutputFile::commit() {
    // Empty when nothing was opened, the open failed, or an earlier commit failed.
    if (written_.empty())
        return Status::fail(KYR_ERR_STATE, kStage, "no product is open for " + fs_utf8::shown_path(path_));
    // A device needs no rename, and a second commit does nothing.
    if (device_ || committed_) return Status{};
    const fs_utf8::TextWrite placed = partial_.put_in_place();
    if (!placed.ok()) {
        // After a failed rename the product is no longer open, so a later commit() fails with the
        // state error.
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
    // A device and a committed file are never removed.
    if (!device_ && !committed_) {
        partial_.remove();
        own_folders_.remove_empty();
    }
    written_.clear();
    device_ = false;
    committed_ = false;
}

}  // namespace kyr::io
