#include "task/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/fs_utf8.h"
#include "base/proc_stat.h"
#include "base/utf8_text.h"

namespace kyr::io {

namespace {

// Every program runs in a process group of its own, whose id is its
// process id, so that ending the program ends everything it started (a
// wrapper script's ffmpeg, a helper it left in the background) and nothing
// of it outlives the run.
//
// A terminal signals only its foreground process group, which the programs
// have left; so while any program runs, the terminal's interrupt and quit
// signals that reach this process are passed on to the groups of the
// programs running (and not taken by the caller), as if the programs still
// shared the terminal's group: an interrupt typed at the terminal ends the
// program and the call returns with its status.  A caller that ignores the
// signals has them ignored for its programs too.  The table of running
// groups is a fixed array of atomics, which the handler may read at any
// moment; a program beyond its size is not passed the signals.
constexpr size_t kGroupSlots = 64;
std::atomic<pid_t> g_running_groups[kGroupSlots];
// Handlers passing a signal on at this moment.  A group leaves the table
// only once none is, and before its leader is collected: until then the
// leader's id cannot name another process's group.
std::atomic<int> g_passing_on{0};
std::atomic<bool> g_pass_interrupt{false};
std::atomic<bool> g_pass_quit{false};

extern "C" void pass_on_terminal_signal(int sig) {
    const int saved_errno = errno;
    g_passing_on.fetch_add(1);
    const bool pass = sig == SIGINT ? g_pass_interrupt.load() : g_pass_quit.load();
    for (size_t i = 0; pass && i < kGroupSlots; ++i) {
        const pid_t group = g_running_groups[i].load();
        if (group > 0) ::kill(-group, sig);
    }
    g_passing_on.fetch_sub(1);
    errno = saved_errno;
}

void enter_running_groups(pid_t group) {
    for (auto& slot : g_running_groups) {
        pid_t none = 0;
        if (slot.compare_exchange_strong(none, group)) return;
    }
}

void leave_running_groups(pid_t group) {
    for (auto& slot : g_running_groups) {
        pid_t mine = group;
        if (slot.compare_exchange_strong(mine, 0)) break;
    }
    while (g_passing_on.load() != 0) sched_yield();
}

// While any child runs, the terminal's interrupt and quit signals are passed
// on to the children's groups (above); the previous handling comes back when
// the last child of all concurrent calls has ended.  The count lives under
// one lock so that calls on several threads cannot restore the handlers
// while another child runs.
class TerminalSignalGuard {
public:
    TerminalSignalGuard() {
        std::lock_guard<std::mutex> lock(mutex());
        if (users()++ == 0) {
            struct sigaction pass {};
            pass.sa_handler = pass_on_terminal_signal;
            sigemptyset(&pass.sa_mask);
            pass.sa_flags = SA_RESTART;
            sigaction(SIGINT, nullptr, &saved_int());
            sigaction(SIGQUIT, nullptr, &saved_quit());
            g_pass_interrupt = saved_int().sa_handler != SIG_IGN;
            g_pass_quit = saved_quit().sa_handler != SIG_IGN;
            sigaction(SIGINT, &pass, nullptr);
            sigaction(SIGQUIT, &pass, nullptr);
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
// with owner-only permissions; it is removed through `log` (only while its
// name still leads to it).  Returns its descriptor, or -1 with the system's
// reason in *error.
int create_log(const std::filesystem::path& dir, fs_utf8::MadeFile* log, int* error) {
    *error = log->create_unique(fs_utf8::from_path(dir), "kyr_process_", ".log", 0600);
    return *error == 0 ? log->descriptor() : -1;
}

// The failure of a program that was not started for want of its log.
Status no_log_failure(const std::string& program, const std::filesystem::path& dir, int error) {
    // The temporary folder is full, over its quota or not writable: an I/O
    // failure of this machine, not of the program's input.
    return Status::fail(KYR_ERR_IO, "output",
                        fs_utf8::shown_path(program) + " was not started: the temporary log could not be created in " +
                            fs_utf8::shown_path(fs_utf8::from_path(dir)) + ": " + fs_utf8::system_reason(error));
}

// `length` bytes of the open log from `start` (fewer when it ends before).
std::string read_part(int fd, uint64_t start, size_t length) {
    std::string out(length, '\0');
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

// How long a program asked to end (SIGTERM) may take before it is killed:
// short, since it is asked only when the task is cancelled, and a signal
// must end the whole run within about a second.
constexpr int kGraceMilliseconds = 500;
// How often a cancel check is asked while the program runs.
constexpr int kPollMilliseconds = 10;
// The pipe of a program's output, when the system grants it.
constexpr int kPipeBytes = 1 << 20;

// The exit code of a collected wait status, as defined for ProcessResult.
int32_t exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128;
    return 127;
}

// The environment of every program started: the caller's, but for what
// ffmpeg reads for its log and report, so that the log read back does not
// depend on the user's environment.  Colours are switched off
// (AV_LOG_FORCE_NOCOLOR wins over AV_LOG_FORCE_COLOR; the codes would hide
// the level tags the lines are read by) and the variables that force them
// are dropped.  FFREPORT is dropped: it makes ffmpeg write a report file
// into the current folder and lines of its own into the log.  TERM, which
// decides colours only on a terminal, and the rest are passed on.
class ChildEnvironment {
public:
    ChildEnvironment() {
        static constexpr std::string_view kDropped[] = {
            "AV_LOG_FORCE_NOCOLOR=", "AV_LOG_FORCE_COLOR=", "AV_LOG_FORCE_256COLOR=", "FFREPORT="};
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            bool dropped = false;
            for (const std::string_view name : kDropped) {
                const std::string_view bare = name.substr(0, name.size() - 1);
                dropped = dropped || text.rfind(name, 0) == 0 || text == bare;
            }
            if (!dropped) pointers_.push_back(*entry);
        }
        pointers_.push_back(const_cast<char*>("AV_LOG_FORCE_NOCOLOR=1"));
        pointers_.push_back(nullptr);
    }
    // Valid while this object lives and the caller's environment is not
    // changed.
    char* const* get() const { return pointers_.data(); }

private:
    std::vector<char*> pointers_;
};

// The descriptors of this process that the arguments name as files,
// "/dev/fd/<n>" (alone or after "file:"): the program is handed them open,
// so that it reads the very files this process opened (its input), not
// whatever their names lead to by now.
std::vector<int> handed_descriptors(char* const* args) {
    std::vector<int> fds;
    for (char* const* a = args; *a != nullptr; ++a) {
        std::string_view text(*a);
        if (text.rfind("file:", 0) == 0) text.remove_prefix(5);
        constexpr std::string_view kPrefix = "/dev/fd/";
        if (text.rfind(kPrefix, 0) != 0) continue;
        text.remove_prefix(kPrefix.size());
        int fd = 0;
        bool digits = !text.empty() && text.size() <= 9;
        for (const char c : text) {
            digits = digits && c >= '0' && c <= '9';
            if (digits) fd = fd * 10 + (c - '0');
        }
        if (digits && fd > STDERR_FILENO) fds.push_back(fd);
    }
    return fds;
}

// The child between fork and exec: only async-signal-safe calls.  Exit
// status 127 when the program cannot be started.  Standard output goes to
// `out_fd` (the log itself, or a pipe), standard error to the log; `env`
// is the program's environment; the descriptors `handed` stay open across
// the exec.
[[noreturn]] void become_program(char* const* args, char* const* env, int log_fd, int out_fd, pid_t parent,
                                 const std::vector<int>& handed) {
    // A process group of its own, before anything else can start (the
    // parent does the same, whichever runs first).
    (void)setpgid(0, 0);
    // The program must not outlive the thread that waits for it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    // Default handling of the terminal signals and an empty signal mask,
    // whatever the parent does meanwhile.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    sigaction(SIGINT, &defaults, nullptr);
    sigaction(SIGQUIT, &defaults, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0) _exit(127);
    if (dup2(out_fd, STDOUT_FILENO) < 0 || dup2(log_fd, STDERR_FILENO) < 0) _exit(127);
    for (const int fd : handed) {
        if (fcntl(fd, F_SETFD, 0) != 0) _exit(127);
    }
    // A bare name is searched through the caller's PATH.
    execvpe(args[0], args, env);
    _exit(127);
}

// Forks the program in a group of its own and enters the group in the table
// of running groups; the child's id, or -1 (errno set) when no process
// could be made.
pid_t start_program(char* const* args, int log_fd, int out_fd) {
    const ChildEnvironment env;  // made before the fork: the child may not allocate
    const std::vector<int> handed = handed_descriptors(args);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) become_program(args, env.get(), log_fd, out_fd, parent, handed);
    if (pid < 0) return pid;
    const int saved_errno = errno;
    // Fails harmlessly when the child has done it (or exec'd) already.
    (void)setpgid(pid, pid);
    enter_running_groups(pid);
    errno = saved_errno;
    return pid;
}

// Sends `sig` to the program's process group; to the program alone when it
// has no group of its own.  Only while the program is not collected: its
// id, and so its group's, cannot be taken by another process before.
void signal_group(pid_t pid, int sig) {
    if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

// Whether the program has ended, without collecting it (it stays a zombie,
// keeping its id).  With `block`, waits until it has.  A program that
// cannot be waited for counts as ended.
bool has_ended(pid_t pid, bool block) {
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0) {
            return info.si_pid == pid;
        }
        if (errno != EINTR) return true;
    }
}

// Waits up to `ms` milliseconds for the program to end, without collecting
// it; true once it has.  With a process descriptor the wait wakes as soon
// as the program ends.  The time is taken from the clock: a signal that
// cuts a poll or a sleep short (EINTR) neither shortens nor lengthens the
// wait.
bool wait_for(pid_t pid, int pidfd, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (has_ended(pid, false)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, kPollMilliseconds);
        } else {
            ::usleep(kPollMilliseconds * 1000);
        }
    }
}

// Kills whatever is left of the program's group (what it left running when
// it ended, or what did not end in the grace; the program itself when it
// still runs), takes the group out of the table and collects the program.
// Returns its wait status (127 << 8 when it cannot be collected: counts as
// not started).
int collect(pid_t pid) {
    siginfo_t info{};
    // Not ours to wait for (collected by someone else): its id may name
    // another process's group by now, so nothing is sent.
    const bool ours = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0;
    if (ours) signal_group(pid, SIGKILL);
    leave_running_groups(pid);
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return 127 << 8;
    }
}

// Whether a process of group `group` still runs: one that has not ended
// (a zombie, such as the uncollected leader, has), from /proc.
bool group_runs(pid_t group) {
    bool runs = false;
    proc_stat::for_each_process([&](const proc_stat::Process& process) {
        runs = process.pgrp == group && !process.ended();
        return !runs;
    });
    return runs;
}

// Ends the program's group: SIGTERM to the group, then, when the program
// has not ended within the grace, SIGKILL; then collects it.
int end_group(pid_t pid, int pidfd) {
    if (!has_ended(pid, false)) {
        signal_group(pid, SIGTERM);
        (void)wait_for(pid, pidfd, kGraceMilliseconds);
    }
    return collect(pid);
}

// The signal that ended the program of a collected wait status, or 0.
int32_t term_signal_of(int status) {
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

std::vector<char*> exec_arguments(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// Starts the child and waits for it; returns its wait status (127 << 8
// when it could not be started) and sets *cancelled when the cancel check
// ended it.  Whatever ends it, its whole group has ended when this returns.
int spawn_and_wait(const std::vector<std::string>& argv, int log_fd, const CancelCheck& cancel, bool* cancelled) {
    const std::vector<char*> args = exec_arguments(argv);
    TerminalSignalGuard guard;
    const pid_t pid = start_program(args.data(), log_fd, log_fd);
    if (pid < 0) return 127 << 8;

    if (!cancel) {
        (void)has_ended(pid, true);
        return collect(pid);
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool ended = false;
    while (!ended && !cancel()) ended = wait_for(pid, pidfd, kPollMilliseconds);
    // A program that ended while a cancellation was asked for counts as
    // cancelled too.
    *cancelled = cancel();
    const int status = ended ? collect(pid) : end_group(pid, pidfd);
    if (pidfd >= 0) ::close(pidfd);
    return status;
}

// The outcome of a collected run as the result and status of run_process.
Status report_run(const std::string& program, int wait_status, bool cancelled, int log_fd, ProcessResult* result) {
    result->exit_code = exit_code_of(wait_status);
    result->term_signal = term_signal_of(wait_status);
    result->output.clear();
    result->head.clear();
    result->output_bytes = 0;
    struct stat st {};
    if (log_fd >= 0 && fstat(log_fd, &st) == 0 && st.st_size > 0) {
        const auto size = static_cast<uint64_t>(st.st_size);
        result->output_bytes = size;
        if (size <= kProcessOutputTail) {
            result->output = read_part(log_fd, 0, static_cast<size_t>(size));
        } else {
            result->output = read_part(log_fd, size - kProcessOutputTail, kProcessOutputTail);
            result->head = read_part(log_fd, 0, static_cast<size_t>(std::min<uint64_t>(size, kProcessOutputHead)));
        }
    }
    result->cancelled = cancelled;
    if (cancelled) return Status::fail(KYR_ERR_CANCELLED, "output", "task cancelled");
    if (result->exit_code == 0) return Status{};
    std::string message = fs_utf8::shown_path(program) + " failed with exit code " + std::to_string(result->exit_code);
    if (!result->output.empty()) {
        // The program's words may hold any byte: shown escaped.
        const size_t n = result->output.size();
        message += ": ";
        message += utf8::escaped(
            std::string_view(result->output).substr(n > kProcessMessageTail ? n - kProcessMessageTail : 0));
    }
    return Status::fail(KYR_ERR_INPUT_FORMAT, "output", std::move(message));
}

}  // namespace

Status run_process(const std::vector<std::string>& argv, ProcessResult* result, const CancelCheck& cancel) {
    if (result == nullptr || argv.empty()) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, "output", "empty command");
    }
    result->exit_code = 0;
    result->output.clear();
    result->head.clear();
    result->output_bytes = 0;
    result->cancelled = false;
    result->term_signal = 0;
    if (cancel && cancel()) {
        result->cancelled = true;
        return Status::fail(KYR_ERR_CANCELLED, "output", "task cancelled");
    }

    const std::filesystem::path temp = fs_utf8::to_path(fs_utf8::temp_directory());
    fs_utf8::MadeFile log;
    int log_error = 0;
    const int log_fd = create_log(temp, &log, &log_error);
    if (log_fd < 0) {
        // Nothing is started without a log.
        result->exit_code = 127;
        return no_log_failure(argv[0], temp, log_error);
    }

    bool cancelled = false;
    const int wait_status = spawn_and_wait(argv, log_fd, cancel, &cancelled);
    const Status status = report_run(argv[0], wait_status, cancelled, log_fd, result);
    log.remove();
    return status;
}

class PipedProcess::SignalHold {
    TerminalSignalGuard guard_;
};

PipedProcess::~PipedProcess() {
    stop();
    release();
}

void PipedProcess::release() {
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    log_.remove();
    log_fd_ = -1;
    delete signals_;
    signals_ = nullptr;
}

Status PipedProcess::start(const std::vector<std::string>& argv) {
    if (argv.empty()) return Status::fail(KYR_ERR_INVALID_ARGUMENT, "output", "empty command");
    if (pid_ > 0) return Status::fail(KYR_ERR_STATE, "output", "the program was started already");
    program_ = argv[0];
    const std::string not_started = fs_utf8::shown_path(argv[0]) + " was not started";
    const std::filesystem::path temp = fs_utf8::to_path(fs_utf8::temp_directory());
    int log_error = 0;
    log_fd_ = create_log(temp, &log_, &log_error);
    if (log_fd_ < 0) return no_log_failure(argv[0], temp, log_error);
    // Both ends close on exec: a program started meanwhile by another
    // thread must not hold the write end (the reader would never see the
    // end of the output).
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        const int reason = errno;
        release();
        return Status::fail(KYR_ERR_IO, "output", not_started + ": no pipe for its output: " + std::strerror(reason));
    }
    // A larger pipe lets the program run further ahead of its reader;
    // refused sizes leave the default.
    (void)::fcntl(ends[0], F_SETPIPE_SZ, kPipeBytes);

    const std::vector<char*> args = exec_arguments(argv);
    signals_ = new SignalHold;
    const pid_t pid = start_program(args.data(), log_fd_, ends[1]);
    const int fork_error = errno;
    ::close(ends[1]);
    out_fd_ = ends[0];
    if (pid < 0) {
        release();
        return Status::fail(KYR_ERR_IO, "output",
                            not_started + ": the process could not be created: " + std::strerror(fork_error));
    }
    pid_ = pid;
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return Status{};
}

void PipedProcess::end_leftovers() {
    if (pid_ <= 0 || collected_ || leftovers_ended_ || !has_ended(pid_, false)) return;
    // The program is a zombie until collected: its group id is still ours.
    signal_group(pid_, SIGKILL);
    leftovers_ended_ = true;
}

bool PipedProcess::output_over() {
    if (out_fd_ < 0 || collected_) return true;
    if (pid_ <= 0 || !has_ended(pid_, false)) return false;
    end_leftovers();
    if (!group_gone_) {
        if (group_runs(pid_)) {
            // Killed already, but not gone yet: a process that was being
            // made when the group was killed is killed too (the group id
            // is still ours while the program is not collected).
            signal_group(pid_, SIGKILL);
            return false;
        }
        // Nothing of the group runs, so nothing can join it any more.
        group_gone_ = true;
    }
    // All the group wrote is in the pipe by now: the reader takes what is
    // left, and the end comes when nothing is, whoever else (a process in a
    // session or group of its own) still holds the pipe open.
    int unread = 0;
    return ::ioctl(out_fd_, FIONREAD, &unread) != 0 || unread <= 0;
}

void PipedProcess::stop() {
    if (pid_ <= 0 || collected_) return;
    wait_status_ = end_group(pid_, pidfd_);
    collected_ = true;
}

Status PipedProcess::wait(ProcessResult* result) {
    if (result == nullptr || pid_ <= 0) return Status::fail(KYR_ERR_INVALID_ARGUMENT, "output", "empty command");
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
    if (!collected_) {
        (void)has_ended(pid_, true);
        wait_status_ = collect(pid_);
        collected_ = true;
    }
    const Status status = report_run(program_, wait_status_, false, log_fd_, result);
    release();
    return status;
}

}  // namespace kyr::io
