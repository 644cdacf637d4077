#include "base/folder_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/fs_utf8.h"

namespace kyr::fs_utf8 {

namespace {

void close_fd(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The folder open at `folder` (O_PATH or not) opened again for reading, as
// a lock needs it: a description of its own, -1 when the user may not read
// it.
int readable(int folder) noexcept {
    return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The whole folder, as a run's lock covers it.
struct flock whole(short type) noexcept {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = 0;
    return lock;
}

}  // namespace

// ---- FolderLock ---------------------------------------------------------------

FolderLock::FolderLock(int folder, bool exclusive) noexcept : fd_(readable(folder)) {
    if (fd_ < 0) return;
    // A run holds it for a few calls.  Any process that may read the
    // folder may lock it as well (another user's, in a folder all may
    // write) and keep it: waited for a while only, after which the steps
    // go on unserialised, as in a folder that cannot be read, and the run
    // is delayed, never stalled.
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    const auto until = std::chrono::steady_clock::now() + kFolderLockWait;
    for (long pause_us = 20; ::flock(fd_, operation) != 0; pause_us = std::min(pause_us * 2, 10000L)) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
            close_fd(fd_);
            return;
        }
        ::usleep(static_cast<useconds_t>(pause_us));
    }
}

FolderLock::~FolderLock() {
    close_fd(fd_);
}

// ---- FolderClaim --------------------------------------------------------------

FolderClaim::~FolderClaim() {
    release();
}

FolderClaim::FolderClaim(FolderClaim&& other) noexcept
    : parent_(other.parent_),
      name_(std::move(other.name_)),
      self_(other.self_),
      locked_(other.locked_),
      device_(other.device_),
      inode_(other.inode_) {
    other.parent_ = -1;
    other.self_ = -1;
    other.locked_ = false;
}

FolderClaim& FolderClaim::operator=(FolderClaim&& other) noexcept {
    if (this != &other) {
        release();
        parent_ = other.parent_;
        name_ = std::move(other.name_);
        self_ = other.self_;
        locked_ = other.locked_;
        device_ = other.device_;
        inode_ = other.inode_;
        other.parent_ = -1;
        other.self_ = -1;
        other.locked_ = false;
    }
    return *this;
}

void FolderClaim::release() noexcept {
    close_fd(parent_);
    close_fd(self_);
    locked_ = false;
    name_.clear();
}

bool FolderClaim::hold(int parent, const std::string& name, int folder) {
    release();
    struct stat st {};
    if (::fstat(folder, &st) != 0) return false;
    int self = readable(folder);
    bool locked = false;
    if (self >= 0) {
        struct flock lock = whole(F_RDLCK);
        locked = ::fcntl(self, F_OFD_SETLK, &lock) == 0;
    } else {
        self = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    }
    const int held_parent = self >= 0 ? ::fcntl(parent, F_DUPFD_CLOEXEC, 0) : -1;
    if (held_parent < 0) {
        close_fd(self);
        return false;
    }
    parent_ = held_parent;
    name_ = name;
    self_ = self;
    locked_ = locked;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return true;
}

bool FolderClaim::held_by_a_run(int folder) noexcept {
    // Asked through a description of the folder's: a lock of that same
    // description is never in its way.
    struct flock lock = whole(F_WRLCK);
    return ::fcntl(folder, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

bool FolderClaim::leave() noexcept {
    if (self_ < 0) return true;
    const FolderLock serial(parent_, true);
    // Let go under the lock as well: two runs leaving at once would each
    // see the other's hold, and neither remove the folder.
    const bool done = (locked_ && held_by_a_run(self_)) || remove_empty_folder(parent_, name_, self_, device_, inode_);
    if (done) release();
    return done;
}

bool take_if_held(int parent, const std::string& name, FolderClaim* claim) {
    const FolderLock serial(parent, false);
    const int folder = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return errno != ENOENT;
    // Only this user's: another user's folder is never one made for this
    // user's runs, whoever holds it (it may have taken the name meanwhile).
    struct stat st {};
    if (::fstat(folder, &st) == 0 && st.st_uid == ::geteuid() && FolderClaim::held_by_a_run(folder)) {
        (void)claim->hold(parent, name, folder);
    }
    ::close(folder);
    return true;
}

void leave_all(std::vector<FolderClaim>* claims) noexcept {
    for (size_t i = claims->size(); i-- > 0;) (void)(*claims)[i].leave();
    claims->clear();
}

}  // namespace kyr::fs_utf8
