#include "task/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <random>

extern char** environ;

namespace kyr::io {

namespace {

// While any child runs, the process ignores the terminal's interrupt and
// quit signals; the previous handling comes back when the last child of all
// concurrent calls has ended.  The count lives under one lock so that calls
// on several threads cannot restore the handlers while another child runs.
class TerminalSignalGuard {
public:
    TerminalSignalGuard() {
        std::lock_guard<std::mutex> lock(mutex());
        if (users()++ == 0) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            sigaction(SIGINT, &ignore, &saved_int());
            sigaction(SIGQUIT, &ignore, &saved_quit());
        }
    }
    ~TerminalSignalGuard() {
        std::lock_guard<std::mutex> lock(mutex());
        if (--users() == 0) {
            sigaction(SIGINT, &saved_int(), nullptr);
            sigaction(SIGQUIT, &saved_quit(), nullptr);
        }
    }
    TerminalSignalGuard(const TerminalSignalGuard&) = delete;
    TerminalSignalGuard& operator=(const TerminalSignalGuard&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static int& users() {
        static int n = 0;
        return n;
    }
    static struct sigaction& saved_int() {
        static struct sigaction s {};
        return s;
    }
    static struct sigaction& saved_quit() {
        static struct sigaction s {};
        return s;
    }
};

// Creates the log exclusively (never reusing or following an existing name)
// with owner-only permissions.  Returns the open descriptor or -1.
int create_log(const std::filesystem::path& dir, std::string* path_out) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const uint32_t n = static_cast<uint32_t>(random());
        const std::string path = (dir / ("kyr_process_" + std::to_string(n) + ".log")).string();
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *path_out = path;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// The last `limit` bytes of the open log.
std::string read_tail(int fd, size_t limit) {
    std::string out;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return out;
    const auto size = static_cast<uint64_t>(st.st_size);
    const uint64_t start = size > limit ? size - limit : 0;
    out.resize(static_cast<size_t>(size - start));
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

// Starts the child and waits for it; returns the exit code as defined for
// ProcessResult.
int32_t spawn_and_wait(const std::vector<std::string>& argv, int log_fd) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return 127;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return 127;
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
    // The child starts with default handling of the terminal signals and an
    // empty signal mask, whatever the parent does meanwhile.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    int32_t exit_code = 127;
    {
        TerminalSignalGuard guard;
        pid_t pid = 0;
        if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) == 0) {
            int status = 0;
            pid_t waited = -1;
            do {
                waited = waitpid(pid, &status, 0);
            } while (waited < 0 && errno == EINTR);
            if (waited == pid) {
                if (WIFEXITED(status)) {
                    exit_code = WEXITSTATUS(status);
                } else if (WIFSIGNALED(status)) {
                    exit_code = 128;
                }
            }
        }
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return exit_code;
}

}  // namespace

Status run_process(const std::vector<std::string>& argv, ProcessResult* result) {
    if (result == nullptr || argv.empty()) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, "output", "empty command");
    }
    result->exit_code = 0;
    result->output.clear();

    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    std::string log_path;
    const int log_fd = ec ? -1 : create_log(temp, &log_path);
    if (log_fd < 0) {
        // Nothing is started without a log.
        result->exit_code = 127;
        return Status::fail(KYR_ERR_INPUT_FORMAT, "output",
                            argv[0] + " failed with exit code 127: the temporary log could not be created");
    }

    result->exit_code = spawn_and_wait(argv, log_fd);
    result->output = read_tail(log_fd, kProcessOutputTail);
    ::close(log_fd);
    ::unlink(log_path.c_str());

    if (result->exit_code == 0) return Status{};
    std::string message = argv[0] + " failed with exit code " + std::to_string(result->exit_code);
    if (!result->output.empty()) {
        const size_t n = result->output.size();
        message += ": ";
        message += result->output.substr(n > kProcessMessageTail ? n - kProcessMessageTail : 0);
    }
    return Status::fail(KYR_ERR_INPUT_FORMAT, "output", std::move(message));
}

}  // namespace kyr::io
