#include "base/fs_utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// `text` with its middle given as "...": at most `head` bytes of its start
// and `tail` of its end, each cut between two of its units (`starts`).
std::string elided(const std::string& text, const std::vector<size_t>& starts, size_t head, size_t tail) {
    size_t to = 0;
    for (const size_t s : starts) {
        if (s > head) break;
        to = s;
    }
    size_t from = text.size();
    for (auto s = starts.rbegin(); s != starts.rend(); ++s) {
        if (*s + tail < text.size()) break;
        from = *s;
    }
    return text.substr(0, to) + "..." + text.substr(from);
}

}  // namespace

std::string system_reason(int error) {
    return std::strerror(error != 0 ? error : EIO);
}

std::string shown_path(const std::string& utf8) {
    constexpr size_t kShownWhole = 160;
    constexpr size_t kShownEnd = 72;
    std::vector<size_t> starts;
    const std::string text = utf8::escaped(utf8, &starts);
    return text.size() <= kShownWhole ? text : elided(text, starts, kShownEnd, kShownEnd);
}

std::string shown_path(const std::string& utf8, size_t width) {
    width = width < 16 ? 16 : width;
    std::vector<size_t> starts;
    const std::string text = utf8::escaped(utf8, &starts);
    if (text.size() <= width) return text;
    const size_t kept = width - 3;
    return elided(text, starts, kept / 2, kept - kept / 2);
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

std::FILE* create_exclusive(const std::string& utf8) {
    const int fd = ::open(utf8.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "w+b");
    if (file == nullptr) {
        const int saved = errno;
        ::close(fd);
        ::unlink(utf8.c_str());
        errno = saved;
    }
    return file;
}

const char* const kFifoWithoutReader = "it is a FIFO (named pipe) that no process reads";

int open_in_place(const std::string& utf8, TextWrite* failure) {
    TextWrite none;
    TextWrite& out = failure != nullptr ? *failure : none;
    struct stat st {};
    if (::stat(utf8.c_str(), &st) != 0) {
        out = failed(errno);
        return -1;
    }
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
        out = failed(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, not_in_place(st.st_mode));
        return -1;
    }
    const int fd = ::open(utf8.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        out = failed(error, error == ENXIO && S_ISFIFO(st.st_mode) ? kFifoWithoutReader : "");
        return -1;
    }
    // The path may have been replaced between the two looks: only what was
    // opened counts.  (Opening a regular file for writing changes nothing.)
    if (::fstat(fd, &st) != 0 || (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))) {
        ::close(fd);
        out = failed(EINVAL, not_in_place(st.st_mode));
        return -1;
    }
    out = TextWrite{};
    return fd;
}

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
    std::string folder = utf8;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty()) return ENOENT;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT) return errno;
    const size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const int parent = make_folders(folder.substr(0, slash));
        if (parent != 0) return parent;
    }
    if (::mkdir(folder.c_str(), 0777) == 0) return 0;
    const int error = errno;
    if (error != EEXIST) return error;
    // Made meanwhile by someone else, or a name that is no folder.
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    return EEXIST;
}

PendingText::~PendingText() {
    discard();
}

TextWrite PendingText::write(const std::string& utf8, const std::string& text, const StopCheck& stop) {
    discard();
    struct stat st {};
    if (::stat(utf8.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        TextWrite failure;
        const int fd = open_in_place(utf8, &failure);
        if (fd < 0) return failure;
        const TextWrite written = write_text(fd, text, stop);
        ::close(fd);
        return written;
    }
    // A link is written through: the file it leads to is the one replaced.
    std::string target;
    const int looked = link_target(utf8, &target);
    if (looked != 0) return failed(looked);
    std::string partial;
    std::FILE* file = create_unique_beside(target, ".partial", &partial);
    if (file == nullptr) return failed(errno);
    int error = 0;
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) error = errno != 0 ? errno : EIO;
    if (std::fflush(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    if (std::fclose(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    if (error != 0) {
        (void)remove(partial);
        return failed(error);
    }
    target_ = target;
    partial_ = partial;
    return TextWrite{};
}

TextWrite PendingText::commit() {
    if (partial_.empty()) return TextWrite{};
    const int error = replace(partial_, target_) == 0 ? 0 : (errno != 0 ? errno : EIO);
    if (error != 0) (void)remove(partial_);
    partial_.clear();
    target_.clear();
    return error == 0 ? TextWrite{} : failed(error);
}

void PendingText::discard() noexcept {
    if (!partial_.empty()) (void)::unlink(partial_.c_str());
    partial_.clear();
    target_.clear();
}

TextWrite replace_file(const std::string& utf8, const std::string& text, const StopCheck& stop) {
    PendingText pending;
    const TextWrite written = pending.write(utf8, text, stop);
    if (!written.ok()) return written;
    return pending.commit();
}

int rename(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str());
}

int replace(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // The earlier file's permissions (and, as root, its owner and
        // group), as an editor's safe save keeps them.  Should the system
        // refuse them, the new file keeps its own: its owner's alone when
        // it was made beside this file (create_unique_beside).
        if (::geteuid() == 0 && ::chown(from.c_str(), st.st_uid, st.st_gid) != 0) {
            // kept as made
        }
        (void)::chmod(from.c_str(), st.st_mode & 0777);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
            // The old file now has the new one's former name.
            (void)::unlink(from.c_str());
            return 0;
        }
    }
    return std::rename(from.c_str(), to.c_str());
}

int remove(const std::string& utf8) {
    return std::remove(utf8.c_str());
}

bool exists(const std::string& utf8) {
    std::error_code ec;
    const auto st = std::filesystem::status(to_path(utf8), ec);
    if (ec) return false;
    return std::filesystem::exists(st);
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
