// One run of a built program in a test: standard input empty, standard
// output read from a pipe as it comes, standard error in a file; TMPDIR set
// as asked, and the file-size limit (in bytes) when one is given.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace kyr::test {

// This process's environment with TMPDIR set to `tmpdir`.
inline std::vector<std::string> environment_with_tmpdir(const std::string& tmpdir) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("TMPDIR=" + tmpdir);
    return env;
}

// The texts as execve takes them: pointers into `texts`, then a null.
inline std::vector<char*> exec_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& s : texts) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

class Child {
public:
    using Clock = std::chrono::steady_clock;

    // `in_child`, when given, runs in the child just before the program is
    // started (to drop privileges, say); false ends the child with 126.
    Child(std::vector<std::string> argv, const std::string& tmpdir, const std::string& err_path,
          rlim_t file_size_limit = RLIM_INFINITY, const std::function<bool()>& in_child = nullptr)
        : err_path_(err_path) {
        std::vector<std::string> env = environment_with_tmpdir(tmpdir);
        const std::vector<char*> a = exec_strings(argv);
        const std::vector<char*> e = exec_strings(env);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
            const rlimit limit{file_size_limit, file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
            if (in_child && !in_child()) ::_exit(126);
            ::execve(a[0], a.data(), e.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_fd_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) ::close(out_fd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    std::string err() const {
        std::ifstream in(err_path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Reads standard output until a whole line satisfies `wanted` (true), or
    // the output ends or the time runs out (false).
    bool wait_for_line(const std::function<bool(const std::string&)>& wanted, int seconds = 300) {
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        size_t line_start = 0;
        for (;;) {
            for (size_t nl; (nl = out_.find('\n', line_start)) != std::string::npos; line_start = nl + 1) {
                if (wanted(out_.substr(line_start, nl - line_start))) return true;
            }
            if (Clock::now() > until || !read_some(100)) return false;
        }
    }

    // Waits until the program ends (reading the rest of its output): the
    // exit status, 128 + the signal when a signal ended it, -1 after the
    // time-out.  `peak_kib` receives its largest resident size.
    int finish(long* peak_kib = nullptr, int seconds = 300) {
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        while (read_some(100)) {
            if (Clock::now() > until) return -1;
        }
        int status = 0;
        rusage usage{};
        for (;;) {
            const pid_t got = ::wait4(pid_, &status, WNOHANG, &usage);
            if (got == pid_) break;
            if (got < 0 || Clock::now() > until) return -1;
            ::usleep(5000);
        }
        pid_ = -1;
        if (peak_kib != nullptr) *peak_kib = usage.ru_maxrss;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    // False once the output has ended.
    bool read_some(int ms) {
        if (out_fd_ < 0) return false;
        pollfd p{out_fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return true;
        char buf[4096];
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n <= 0) {
            ::close(out_fd_);
            out_fd_ = -1;
            return false;
        }
        out_.append(buf, static_cast<size_t>(n));
        return true;
    }

    std::string err_path_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string out_;
};

}  // namespace kyr::test
