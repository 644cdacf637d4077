#include "base/fs_utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/utf8_text.h"

namespace kyr::fs_utf8 {

namespace {

TextWrite failed(int error, const std::string& reason = std::string()) {
    TextWrite out;
    out.error = error != 0 ? error : EIO;
    out.reason = reason.empty() ? std::string(std::strerror(out.error)) : reason;
    return out;
}

// Why a file of this type is not written in place.
std::string not_in_place(mode_t mode) {
    if (S_ISDIR(mode)) return std::strerror(EISDIR);
    if (S_ISSOCK(mode)) return "it is a socket";
    if (S_ISBLK(mode)) return "it is a block device";
    return "it is neither a FIFO nor a character device";
}

// Regular file (following symbolic links) with execute permission.
bool runnable(const std::string& utf8) {
    struct stat st {};
    if (::stat(utf8.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return false;
    return ::access(utf8.c_str(), X_OK) == 0;
}

}  // namespace

std::string system_reason(int error) {
    return std::strerror(error != 0 ? error : EIO);
}

std::string shown_path(const std::string& utf8) {
    return utf8::shown_text(utf8);
}

std::string shown_path(const std::string& utf8, size_t width) {
    width = width < 16 ? 16 : width;
    const std::string text = utf8::escaped(utf8);
    if (text.size() <= width) return text;
    const size_t kept = width - 3;
    return utf8::elided(text, kept / 2, kept - kept / 2);
}

std::filesystem::path to_path(const std::string& utf8) {
    return std::filesystem::path(utf8);
}

std::string from_path(const std::filesystem::path& path) {
    return path.native();
}

std::FILE* fopen(const std::string& utf8, const char* mode) {
    return std::fopen(utf8.c_str(), mode);
}

std::FILE* fopen_spool(const std::string& utf8) {
    return std::fopen(utf8.c_str(), "wb+");
}

std::FILE* create_unique_beside(const std::string& utf8, const char* suffix, std::string* created) {
    // Beside a file that it may replace, the new file is its owner's alone
    // until replace() gives it that file's permissions: what replaces a
    // private file is never readable by others meanwhile.
    struct stat st {};
    const mode_t mode = ::stat(utf8.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 0600 : 0666;
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = utf8 + "." + std::to_string(static_cast<uint32_t>(random())) + suffix;
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        std::FILE* file = ::fdopen(fd, "w+b");
        if (file == nullptr) {
            const int saved = errno;
            ::close(fd);
            ::unlink(name.c_str());
            errno = saved;
            return nullptr;
        }
        if (created != nullptr) *created = name;
        return file;
    }
    return nullptr;
}

const char* const kFifoWithoutReader = "it is a FIFO (named pipe) that no process reads";

TextWrite write_text(int fd, const std::string& text, const StopCheck& stop) {
    using Clock = std::chrono::steady_clock;
    // A write to a pipe whose reader has gone raises SIGPIPE for the
    // writing thread, which would end a process that has not blocked it:
    // blocked here, and taken back when this write raised it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    const bool masked = ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous) == 0;
    sigset_t pending;
    sigemptyset(&pending);
    const bool was_pending = masked && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

    TextWrite outcome;
    const char* data = text.data();
    size_t left = text.size();
    Clock::time_point progress = Clock::now();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n > 0) {
            data += n;
            left -= static_cast<size_t>(n);
            progress = Clock::now();
            continue;
        }
        const int error = n < 0 ? errno : EIO;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) {
            outcome = failed(error);
            break;
        }
        // Full: wait until it takes more (or its reader goes away, which
        // the next write tells), asking `stop` while nothing moves.
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, 50);
        if (ready < 0 && errno != EINTR) {
            outcome = failed(errno);
            break;
        }
        if (stop && Clock::now() - progress >= std::chrono::milliseconds(50) && stop()) {
            outcome = failed(ECANCELED, "stopped while waiting to write more");
            break;
        }
    }
    if (outcome.error == EPIPE && masked && !was_pending) {
        const timespec now{0, 0};
        (void)::sigtimedwait(&pipe_signal, nullptr, &now);
    }
    if (masked) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return outcome;
}

namespace {

// The end of the chain of links from `utf8`, as link_target() says.
int follow_links(const std::string& utf8, std::string* target) {
    // As many links as the system itself follows in one path.
    constexpr int kMostLinks = 40;
    std::string at = utf8;
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT) return errno;
            *target = at;
            return 0;
        }
        if (!S_ISLNK(st.st_mode)) {
            *target = at;
            return 0;
        }
        if (links == kMostLinks) return ELOOP;
        std::string to(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256, '\0');
        for (;;) {
            const ssize_t n = ::readlink(at.c_str(), to.data(), to.size());
            if (n < 0) return errno;
            if (static_cast<size_t>(n) < to.size()) {
                to.resize(static_cast<size_t>(n));
                break;
            }
            if (to.size() > (1u << 20)) return ENAMETOOLONG;
            to.resize(to.size() * 2);
        }
        if (to.empty()) return ENOENT;
        if (to.front() == '/') {
            at = to;
        } else {
            // Relative to the link's folder, spelt as the link's path spells
            // it (never normalised: "a/../x" is what the system resolves).
            const size_t slash = at.rfind('/');
            at = (slash == std::string::npos ? std::string() : at.substr(0, slash + 1)) + to;
        }
    }
}

}  // namespace

int link_target(const std::string& utf8, std::string* target) {
    *target = utf8;
    std::string end;
    const int error = follow_links(utf8, &end);
    if (error != 0) return error;
    // The links of /proc (/dev/stdout, /proc/self/fd/1) name a pipe or an
    // open file in words of their own, which lead nowhere as a path: when
    // the chain's end is not the file the system finds at the path, the
    // path itself is where the write lands.
    struct stat whole {};
    struct stat found {};
    if (::stat(utf8.c_str(), &whole) == 0 &&
        (::stat(end.c_str(), &found) != 0 || found.st_dev != whole.st_dev || found.st_ino != whole.st_ino)) {
        return 0;
    }
    *target = end;
    return 0;
}

int make_folders(const std::string& utf8) {
    MadeFolders made;
    const int fd = made.open(utf8);
    if (fd < 0) return errno != 0 ? errno : EIO;
    ::close(fd);
    return 0;
}

MadeFolders::~MadeFolders() = default;

int MadeFolders::open(const std::string& utf8) {
    HeldFolder held;
    const WalkFailure walked = held.hold(utf8);
    if (!walked.ok()) {
        errno = walked.error;
        return -1;
    }
    const int fd = held.open(this);
    return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void MadeFolders::note(int parent, const std::string& name, int folder) {
    struct stat st {};
    if (::fstat(folder, &st) != 0) return;
    for (const FolderClaim& m : made_) {
        if (m.device() == st.st_dev && m.inode() == st.st_ino) return;
    }
    // Its own descriptor, never its name looked up again: renamed away
    // meanwhile, it is still found and removed where it is.
    FolderClaim claim;
    if (claim.hold(parent, name, folder)) made_.push_back(std::move(claim));
}

void MadeFolders::take(FolderClaim&& claim) {
    if (!claim.held()) return;
    for (const FolderClaim& m : made_) {
        // Held already (by another name of the run): one hold is enough,
        // and the other is let go as it is.
        if (m.device() == claim.device() && m.inode() == claim.inode()) return;
    }
    made_.push_back(std::move(claim));
}

bool remove_empty_folder(int parent, const std::string& name, int self, dev_t device, ino_t inode) noexcept {
    const auto ours = [&](int dir, const std::string& n) {
        struct stat st {};
        return ::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device &&
               st.st_ino == inode;
    };
    const auto removed = [](int dir, const std::string& n) {
        return ::unlinkat(dir, n.c_str(), AT_REMOVEDIR) == 0 || (errno != ENOTEMPTY && errno != EEXIST);
    };
    if (parent >= 0 && ours(parent, name)) return removed(parent, name);
    if (self < 0) return true;
    // Renamed away meanwhile: the folder above it now, and its name there
    // as the system tells it for its descriptor.
    char where[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(self);
    const ssize_t n = ::readlink(link.c_str(), where, sizeof where - 1);
    if (n <= 0) return true;
    const std::string path(where, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (path.front() != '/' || slash == std::string::npos || path.size() - slash <= 1) return true;
    const int up = ::openat(self, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return true;
    const std::string now = path.substr(slash + 1);
    const bool done = !ours(up, now) || removed(up, now);
    ::close(up);
    return done;
}

void MadeFolders::remove_empty() noexcept {
    // A folder of the run that holds another one that was noted later (a
    // folder of other runs taken after the run made its own below it) is
    // empty only once that one is gone: looked at again while any goes.
    for (bool went = true; went;) {
        went = false;
        for (size_t i = made_.size(); i-- > 0;) {
            if (!made_[i].leave()) continue;  // not empty: kept
            made_.erase(made_.begin() + static_cast<std::ptrdiff_t>(i));
            went = true;
        }
    }
}

namespace {

// The folder a path names its file in, and the file's name in it ("a/b/x"
// gives "a/b" and "x", "x" gives "." and "x", "/x" gives "/" and "x").
struct Place {
    std::string folder;
    std::string name;
};

Place place_of(const std::string& utf8) {
    const size_t slash = utf8.rfind('/');
    if (slash == std::string::npos) return {".", utf8};
    return {slash == 0 ? std::string("/") : utf8.substr(0, slash), utf8.substr(slash + 1)};
}

// Whether `name` in the folder `dir` leads to the regular file `st` names
// (the same device and inode), itself and not through a link.
bool names_file(int dir, const std::string& name, const struct stat& file) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

// `shown`'s name no longer leads to the file this task wrote there.
TextWrite replaced_meanwhile(const std::string& shown) {
    return failed(
        ESTALE,
        shown_path(shown) + " is no longer the file this run wrote: it was replaced or removed while the run went on");
}

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file open at `fd` (whose status is `ours`), named `from` in the
// folder `from_dir`, takes the place of `to` in `to_dir`.  `earlier` is the
// regular file that was at `to` when its name was walked (O_PATH; -1 for
// none): only while `to` still holds that very file does the new one take
// its permissions (and owner) and exchange places with it; whatever else
// is there is replaced by the rename itself, never written through nor
// copied, and the new file keeps this process's owner and gets the mode
// its umask leaves (`made_private`: it was made for its owner only).
// Everything that could follow a link is done through the descriptor; the
// names are looked at just before the rename and just after it, and a
// name that no longer leads to this file stops it: what was put there
// instead is not renamed (or is exchanged back), and nothing else is
// touched.
TextWrite take_place(int from_dir, const std::string& from, int fd, const struct stat& ours, int to_dir,
                     const std::string& to, const std::string& shown, int earlier_fd, bool made_private) {
    struct stat earlier {};
    struct stat at_name {};
    const bool replacing = earlier_fd >= 0 && ::fstat(earlier_fd, &earlier) == 0 &&
                           ::fstatat(to_dir, to.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(at_name.st_mode) && same_inode(at_name, earlier) && !same_inode(earlier, ours);
    if (replacing) {
        // The earlier file's permissions (and, as root, its owner and
        // group), as an editor's safe save keeps them.  Should the system
        // refuse them, the new file keeps its own: its owner's alone when
        // it was made beside this file.
        if (::geteuid() == 0 && ::fchown(fd, earlier.st_uid, earlier.st_gid) != 0) {
            // kept as made
        }
        (void)::fchmod(fd, earlier.st_mode & 0777);
    } else if (made_private) {
        (void)::fchmod(fd, new_file_mode());
    }
    if (!names_file(from_dir, from, ours)) return replaced_meanwhile(shown);
    if (replacing && ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_EXCHANGE) == 0) {
        if (!names_file(to_dir, to, ours)) {
            // Something else took the unfinished name in the moment
            // between the look and the exchange: put back as it was.
            if (names_file(from_dir, from, earlier)) {
                (void)::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_EXCHANGE);
            }
            return replaced_meanwhile(shown);
        }
        // The earlier file now has the new one's former name.
        if (names_file(from_dir, from, earlier)) (void)::unlinkat(from_dir, from.c_str(), 0);
        return TextWrite{};
    }
    if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return failed(errno);
    if (!names_file(to_dir, to, ours)) return replaced_meanwhile(shown);
    return TextWrite{};
}

}  // namespace

MadeFile::~MadeFile() {
    remove();
}

void MadeFile::close_all() noexcept {
    if (fd_ >= 0) ::close(fd_);
    if (dir_ >= 0) ::close(dir_);
    if (earlier_ >= 0) ::close(earlier_);
    fd_ = -1;
    dir_ = -1;
    earlier_ = -1;
    private_ = false;
    name_.clear();
    beside_.clear();
    path_.clear();
}

void MadeFile::remove() noexcept {
    if (fd_ >= 0) {
        struct stat st {};
        st.st_dev = device_;
        st.st_ino = inode_;
        if (names_file(dir_, name_, st)) (void)::unlinkat(dir_, name_.c_str(), 0);
    }
    close_all();
}

void MadeFile::keep() noexcept {
    close_all();
}

int MadeFile::make(int dir, const std::string& folder_shown, const std::string& name, mode_t mode) {
    const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        (void)::unlinkat(dir, name.c_str(), 0);
        ::close(fd);
        return error;
    }
    dir_ = dir;
    fd_ = fd;
    name_ = name;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    path_ = folder_shown.empty() ? name : (folder_shown.back() == '/' ? folder_shown : folder_shown + "/") + name;
    return 0;
}

namespace {

// The folder part of a path as spelt, with its slash ("a/b/x" gives "a/b/",
// "x" gives "").
std::string folder_part(const std::string& utf8) {
    const size_t slash = utf8.rfind('/');
    return slash == std::string::npos ? std::string() : utf8.substr(0, slash + 1);
}

}  // namespace

int MadeFile::create_unique(const HeldFolder& folder, const std::string& prefix, const char* suffix, mode_t mode,
                            MadeFolders* folders) {
    remove();
    const int opened = folder.open(folders, folders != nullptr);
    if (opened < 0) return errno != 0 ? errno : EIO;
    return create_unique_in(opened, folder.shown(), prefix, suffix, mode);
}

int MadeFile::create_unique_in(int folder, const std::string& shown, const std::string& prefix, const char* suffix,
                               mode_t mode) {
    remove();
    const int dir = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (dir < 0) return errno;
    std::random_device random;
    int error = EEXIST;
    for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
        const std::string name = prefix + std::to_string(static_cast<uint32_t>(random())) + suffix;
        error = make(dir, shown, name, mode);
    }
    if (error != 0) ::close(dir);
    return error;
}

int MadeFile::create_unique(const std::string& folder, const std::string& prefix, const char* suffix, mode_t mode,
                            MadeFolders* folders) {
    remove();
    HeldFolder held;
    const WalkFailure walked = held.hold(folder);
    if (!walked.ok()) return walked.error;
    return create_unique(held, prefix, suffix, mode, folders);
}

int MadeFile::create_beside(const HeldName& name, const char* suffix, MadeFolders* folders) {
    remove();
    // Beside a file that it may replace, the new file is its owner's alone
    // until put_in_place() gives it that file's permissions: what replaces
    // a private file is never readable by others meanwhile.
    const bool regular = name.found() == HeldName::Found::regular;
    // The folder is opened through the name's own hold; the file keeps a
    // descriptor of the folder of its own.
    const int made = create_unique(name.folder(), name.name() + ".", suffix, regular ? 0600 : 0666, folders);
    if (made != 0) return made;
    // Shown as the path was spelt: "out.wav.<n>.partial" beside "out.wav"
    // (beside the path a link leads to, for a link written through).
    path_ = folder_part(name.target_shown()) + name_;
    beside_ = name.name();
    private_ = regular;
    if (regular) earlier_ = ::fcntl(name.found_descriptor(), F_DUPFD_CLOEXEC, 0);
    return 0;
}

int MadeFile::create_beside(const std::string& utf8, const char* suffix, MadeFolders* folders) {
    remove();
    HeldName held;
    const WalkFailure walked = held.hold(utf8);
    if (!walked.ok()) return walked.error;
    return create_beside(held, suffix, folders);
}

int MadeFile::create_at(const HeldName& name) {
    remove();
    if (name.found() != HeldName::Found::nothing) return EEXIST;
    const int opened = name.folder().open(nullptr, false);
    if (opened < 0) return errno != 0 ? errno : EIO;
    const int dir = ::fcntl(opened, F_DUPFD_CLOEXEC, 0);
    if (dir < 0) return errno;
    const int error = make(dir, std::string(), name.name(), 0666);
    if (error != 0) {
        ::close(dir);
        return error;
    }
    path_ = name.shown();
    return 0;
}

int MadeFile::create_at(const std::string& utf8) {
    remove();
    HeldName held;
    const WalkFailure walked = held.hold(utf8, false);
    if (!walked.ok()) return walked.error;
    return create_at(held);
}

std::FILE* MadeFile::stream() const {
    if (fd_ < 0) {
        errno = EBADF;
        return nullptr;
    }
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "r+b");
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

bool MadeFile::named() const {
    if (fd_ < 0) return false;
    struct stat st {};
    st.st_dev = device_;
    st.st_ino = inode_;
    return names_file(dir_, name_, st);
}

TextWrite MadeFile::put_in_place() {
    if (fd_ < 0 || beside_.empty()) return failed(EBADF);
    struct stat ours {};
    ours.st_dev = device_;
    ours.st_ino = inode_;
    const TextWrite placed = take_place(dir_, name_, fd_, ours, dir_, beside_, path_, earlier_, private_);
    if (placed.ok()) {
        keep();
    } else {
        remove();
    }
    return placed;
}

PendingText::~PendingText() {
    discard();
}

TextWrite PendingText::write(const HeldName& name, const std::string& text, const StopCheck& stop,
                             MadeFolders* folders) {
    discard();
    switch (name.found()) {
        case HeldName::Found::fifo:
        case HeldName::Found::char_device: {
            const int fd = name.open_in_place();
            if (fd < 0) {
                const int error = errno;
                return failed(error, error == ENXIO && name.found() == HeldName::Found::fifo ? kFifoWithoutReader : "");
            }
            struct stat st {};
            if (::fstat(fd, &st) != 0 || (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))) {
                ::close(fd);
                return failed(EINVAL, not_in_place(st.st_mode));
            }
            const TextWrite written = write_text(fd, text, stop);
            ::close(fd);
            return written;
        }
        case HeldName::Found::other: {
            struct stat st {};
            (void)::fstat(name.found_descriptor(), &st);
            return failed(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, not_in_place(st.st_mode));
        }
        case HeldName::Found::nothing:
        case HeldName::Found::regular: break;
    }
    const int made = partial_.create_beside(name, ".partial", folders);
    if (made != 0) return failed(made);
    TextWrite written = write_text(partial_.descriptor(), text, nullptr);
    // A file system that writes at the close (NFS) says then what failed:
    // a copy of the descriptor is closed for it.
    const int copy = written.ok() ? ::fcntl(partial_.descriptor(), F_DUPFD_CLOEXEC, 0) : -1;
    if (written.ok() && (copy < 0 || ::close(copy) != 0)) written = failed(errno);
    if (!written.ok()) partial_.remove();
    return written;
}

TextWrite PendingText::write(const std::string& utf8, const std::string& text, const StopCheck& stop,
                             MadeFolders* folders) {
    discard();
    HeldName held;
    const WalkFailure walked = held.hold(utf8);
    if (!walked.ok()) return failed(walked.error, walked.error == EPERM ? walked.path + walked.words : "");
    return write(held, text, stop, folders);
}

TextWrite PendingText::commit() {
    if (!partial_.made()) return TextWrite{};
    return partial_.put_in_place();
}

void PendingText::discard() noexcept {
    partial_.remove();
}

TextWrite replace_file(const HeldName& name, const std::string& text, const StopCheck& stop, MadeFolders* folders) {
    PendingText pending;
    const TextWrite written = pending.write(name, text, stop, folders);
    if (!written.ok()) return written;
    return pending.commit();
}

TextWrite replace_file(const std::string& utf8, const std::string& text, const StopCheck& stop, MadeFolders* folders) {
    PendingText pending;
    const TextWrite written = pending.write(utf8, text, stop, folders);
    if (!written.ok()) return written;
    return pending.commit();
}

int rename(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str());
}

int replace(const std::string& from, const std::string& to) {
    const Place source = place_of(from);
    HeldName target;
    WalkFailure walked = target.hold(to, false);
    const int from_dir = walked.ok() ? ::open(source.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    const int to_dir = from_dir < 0 ? -1 : target.folder().open(nullptr, false);
    const int fd = to_dir < 0 ? -1 : ::openat(from_dir, source.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int error = walked.ok() ? errno : walked.error;
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) != 0) error = errno;
    TextWrite placed = failed(error);
    if (fd >= 0 && st.st_ino != 0) {
        const int earlier = target.found() == HeldName::Found::regular ? target.found_descriptor() : -1;
        placed = take_place(from_dir, source.name, fd, st, to_dir, target.name(), from, earlier, false);
    }
    for (const int open_fd : {fd, from_dir}) {
        if (open_fd >= 0) ::close(open_fd);
    }
    if (placed.ok()) return 0;
    errno = placed.error;
    return -1;
}

int remove(const std::string& utf8) {
    return std::remove(utf8.c_str());
}

bool exists(const std::string& utf8) {
    return status_error(utf8) == 0;
}

int status_error(const std::string& utf8) {
    struct stat st {};
    if (utf8.empty()) return ENOENT;
    if (::stat(utf8.c_str(), &st) == 0) return 0;
    return errno == ENOTDIR ? ENOENT : errno;
}

std::string unreadable(const std::string& subject, const std::string& utf8, int error) {
    return subject + " cannot be read: " + shown_path(utf8) + ": " + system_reason(error);
}

bool same_file(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    const auto resolved = [](const std::string& utf8) {
        std::error_code ec;
        std::filesystem::path p = std::filesystem::absolute(to_path(utf8), ec);
        if (ec) p = to_path(utf8);
        const std::filesystem::path canonical = std::filesystem::weakly_canonical(p, ec);
        return ec ? p.lexically_normal() : canonical;
    };
    return resolved(a) == resolved(b);
}

bool is_directory(const std::string& utf8) {
    std::error_code ec;
    const auto st = std::filesystem::status(to_path(utf8), ec);
    if (ec) return false;
    return std::filesystem::is_directory(st);
}

bool is_special_file(const std::string& utf8) {
    struct stat st {};
    return ::stat(utf8.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

uint64_t file_size(const std::string& utf8, std::error_code& ec) {
    ec.clear();
    const auto st = std::filesystem::status(to_path(utf8), ec);
    if (ec) return UINT64_MAX;
    if (st.type() == std::filesystem::file_type::not_found) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return UINT64_MAX;
    }
    if (st.type() == std::filesystem::file_type::directory) {
        ec = std::make_error_code(std::errc::is_a_directory);
        return UINT64_MAX;
    }
    if (st.type() != std::filesystem::file_type::regular) {
        ec = std::make_error_code(std::errc::not_supported);
        return UINT64_MAX;
    }
    const auto size = std::filesystem::file_size(to_path(utf8), ec);
    if (ec) return UINT64_MAX;
    return static_cast<uint64_t>(size);
}

std::string temp_directory() {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    std::string text = ec ? std::string() : from_path(p);
    if (!text.empty()) return text;
    // TMPDIR set but empty (or naming no folder): the system's own
    // temporary folder, as when TMPDIR is not set at all.
    if (is_directory("/tmp")) return "/tmp";
    return ".";
}

std::string executable_path() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, 4095);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

void configure_console() {}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    std::vector<std::string> out;
    if (argc <= 0 || argv == nullptr) return out;
    out.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] != nullptr ? argv[i] : "");
    return out;
}

std::string find_executable(const std::string& program) {
    if (program.empty()) return std::string();
    if (program.find('/') != std::string::npos) {
        return runnable(program) ? program : std::string();
    }
    const char* env = std::getenv("PATH");
    if (env == nullptr) return std::string();
    const std::string value(env);
    size_t start = 0;
    while (true) {
        const size_t colon = value.find(':', start);
        const std::string element = value.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::filesystem::path candidate = to_path(element.empty() ? std::string(".") : element);
        candidate /= to_path(program);
        std::string text = from_path(candidate);
        if (runnable(text)) return text;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::string();
}

std::ifstream open_input(const std::string& utf8) {
    return std::ifstream(to_path(utf8), std::ios::in | std::ios::binary);
}

std::ofstream open_output(const std::string& utf8) {
    return std::ofstream(to_path(utf8), std::ios::out | std::ios::binary | std::ios::trunc);
}

}  // namespace kyr::fs_utf8
