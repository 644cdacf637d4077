// Helpers for tests that use outside programs (ffmpeg, ffprobe, python3) and
// temporary folders.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kyr::test {

// A fresh folder under the system temporary folder, removed on destruction.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kyr_test_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

struct CommandResult {
    int status = -1;
    std::string output;
};

// Runs a shell command line built by the test itself (never from input
// data) and returns its exit status and standard output.
inline CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) result.output.append(buf.data(), n);
    const int rc = pclose(pipe);
    result.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return result;
}

inline bool have_program(const std::string& name) {
    return run_command("command -v " + name + " >/dev/null 2>&1").status == 0;
}

// A fixture step failed: the test program stops here with one clear
// failure instead of running its tests on files that are not there (static
// temporary folders are still removed on the way out).
[[noreturn]] inline void fixture_failed(const std::string& what, const std::string& output = "") {
    std::fflush(stdout);
    std::fprintf(stderr, "\n[  FAILED  ] fixture step: %s\n%s%s", what.c_str(), output.c_str(),
                 output.empty() || output.back() == '\n' ? "" : "\n");
    std::fflush(stderr);
    std::exit(1);
}

// Runs a fixture step's command line (standard error joins the output);
// the program stops with fixture_failed() when the command fails.
inline CommandResult fixture_step(const std::string& command) {
    CommandResult r = run_command(command + " 2>&1");
    if (r.status != 0) fixture_failed(command, r.output);
    return r;
}

// A program that scripts/setup.sh installs and a test needs: its absence
// is a failure of the machine's set-up, never a reason to skip quietly.
inline void require_program(const std::string& name) {
    if (!have_program(name)) fixture_failed(name + " is not installed (scripts/setup.sh installs it)");
}

inline std::vector<uint8_t> read_file(const std::string& path) {
    // In blocks: a byte at a time costs seconds a product in the
    // sanitizer builds.
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes;
    std::vector<char> block(size_t{1} << 16);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        bytes.insert(bytes.end(), block.begin(), block.begin() + in.gcount());
    }
    return bytes;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Single-quoted for the shell (paths made by the tests only).
inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Same as quoted(); the distinct name avoids std::quoted being found by
// argument-dependent lookup in code outside this namespace.
inline std::string shell_quoted(const std::string& text) {
    return quoted(text);
}

// True while the process runs; a zombie waiting for its reaper has ended.
inline bool process_running(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Asks `reached` every few milliseconds until it answers true (true) or
// `seconds` have passed (false).  The time bounds a hang only: a busy
// machine may take long to get a child or thread there, and that is no
// failure.
inline bool wait_until(const std::function<bool()>& reached, int seconds = 120) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (reached()) return true;
        if (std::chrono::steady_clock::now() >= until) return reached();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The system call that thread `tid` of process `pid` waits in, as
// /proc/PID/task/TID/syscall shows it: its number (see <sys/syscall.h>)
// and first argument; number -1 while the thread runs, or when /proc does
// not tell.  A thread seen waiting in the call it was sent to is there for
// real, which no sleep can promise.
struct WaitingCall {
    long number = -1;
    unsigned long long first_argument = 0;
};

inline WaitingCall waiting_call(pid_t pid, pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    WaitingCall call;
    std::string first;
    if (!(in >> call.number)) return WaitingCall{};
    if (in >> first) call.first_argument = std::stoull(first, nullptr, 16);
    return call;
}

// The process id a child wrote to `path` as one line ("echo $$ > path"),
// waited for up to `seconds`: a child that has not run yet is given time,
// however busy the machine.  0 when no whole line came.
inline pid_t wait_for_pid_file(const std::string& path, int seconds = 120) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const std::vector<uint8_t> bytes = read_file(path);
        if (!bytes.empty() && bytes.back() == '\n') {
            return static_cast<pid_t>(std::stol(std::string(bytes.begin(), bytes.end())));
        }
        if (std::chrono::steady_clock::now() >= until) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace kyr::test
