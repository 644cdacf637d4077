// The built kyr_cli obeys every signal it handles wherever it waits or works
// for long: blocked writing to a standard output or error that nobody
// drains, waiting for an ffmpeg that ignores SIGTERM, rendering, and
// finishing a product (the spool's copy into an int24 WAV, a binaural WAV
// and its digest).  Each point is reached for real before the signal is
// sent; the run must then end soon with 128 + the signal and leave nothing
// but its report: no product, no partial file, no spool, nothing in the
// temporary folder, no ffmpeg still running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/child_process.h"
#include "tools/cli_fixtures.h"
#include "tools/cli_root.h"
#include "tools/test_env.h"

namespace {

namespace fs = std::filesystem;
using kyr::test::pids_in;
using Clock = std::chrono::steady_clock;

// The smallest pipe the system grants: a few lines fill it.
constexpr int kPipeBytes = 4096;

// Whether a thread of `pid` is inside write(2) or writev(2) on descriptor
// `fd`, as /proc shows it: 1 yes, 0 no, -1 when /proc does not tell.
int blocked_in_write(pid_t pid, int fd) {
    bool readable = false;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "syscall");
        long number = -1;
        std::string first_argument;
        if (!(in >> number)) continue;
        readable = true;
        if ((number == 1 || number == 20) && in >> first_argument && std::stol(first_argument, nullptr, 16) == fd) {
            return 1;
        }
    }
    return readable ? 0 : -1;
}

// One run of kyr_cli with standard output and error in pipes whose read
// ends the test holds.  A pipe the test drains is read as the program
// writes; a held one is never read (it is made of the smallest size, and
// standard error can start full).
class Started {
public:
    Started(std::vector<std::string> argv, const std::string& tmpdir, bool hold_out, bool full_err, bool small_out)
        : hold_out_(hold_out), hold_err_(full_err) {
        std::vector<std::string> env = kyr::test::environment_with_tmpdir(tmpdir);
        const std::vector<char*> a = kyr::test::exec_strings(argv);
        const std::vector<char*> e = kyr::test::exec_strings(env);
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        // Only a stream the test holds (or will hold) is made small, so
        // that it fills at once; one the test drains keeps the usual size,
        // so that a test process the machine runs late does not look like a
        // reader that stopped.
        if (small_out) ::fcntl(out[0], F_SETPIPE_SZ, kPipeBytes);
        if (full_err) ::fcntl(err[0], F_SETPIPE_SZ, kPipeBytes);
        if (full_err) {
            const std::string filler(static_cast<size_t>(::fcntl(err[0], F_GETPIPE_SZ)), '#');
            if (::write(err[1], filler.data(), filler.size()) != static_cast<ssize_t>(filler.size())) return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(126);
            ::execve(a[0], a.data(), e.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }
    ~Started() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) ::close(out_fd_);
        if (err_fd_ >= 0) ::close(err_fd_);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    void hold_output(bool hold) { hold_out_ = hold; }

    // Drains the pipes that are not held until `reached` answers true;
    // false when the program ends or the time runs out first.
    bool wait_until(const std::function<bool()>& reached, int seconds = 120) {
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < until) {
            if (reached()) return true;
            pump(5);
            if (ended()) return reached();
        }
        return false;
    }

    // Sends `sig`; then drains the pipes that are not held until the program
    // ends.  The exit status (128 + the signal when a signal ended it), or
    // -1 when it still runs after `seconds`; `*took` is the time from the
    // signal to the end.
    int signal_and_wait(int sig, int seconds, Clock::duration* took) {
        const auto sent = Clock::now();
        ::kill(pid_, sig);
        while (!ended()) {
            if (Clock::now() - sent > std::chrono::seconds(seconds)) return -1;
            pump(1);
        }
        *took = ended_at_ - sent;
        while (pump(0)) {}
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

    // A line of standard output read so far satisfies `wanted`.
    bool has_line(const std::function<bool(const std::string&)>& wanted) const {
        size_t start = 0;
        for (size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (wanted(out_.substr(start, nl - start))) return true;
        }
        return false;
    }

private:
    bool ended() {
        if (pid_ <= 0) return true;
        if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
        ended_at_ = Clock::now();
        pid_ = -1;
        return true;
    }

    // Reads what the drained pipes hold, waiting up to `ms` for some; true
    // when something was read.
    bool pump(int ms) {
        pollfd p[2] = {{hold_out_ ? -1 : out_fd_, POLLIN, 0}, {hold_err_ ? -1 : err_fd_, POLLIN, 0}};
        if (::poll(p, 2, ms) <= 0) return false;
        bool got = false;
        std::string* texts[2] = {&out_, &err_};
        for (int i = 0; i < 2; ++i) {
            if ((p[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, static_cast<size_t>(n));
                got = true;
            }
        }
        return got;
    }

    bool hold_out_;
    bool hold_err_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int status_ = 0;
    Clock::time_point ended_at_;
    std::string out_;
    std::string err_;
};

// Where the run is when the signal goes out.
enum class Point {
    writing_out,     // blocked writing to the held standard output
    writing_err,     // blocked writing to the held, full standard error
    ffmpeg_started,  // the ffmpeg stand-in has started
    line,            // standard output shows the row's line
    held_at_line,    // after the row's line, blocked writing to standard output; drained again once signalled
};

struct Row {
    std::string name;
    std::vector<std::string> args;
    Point point;
    int sig;
    std::function<bool(const std::string&)> line;  // for Point::line and Point::held_at_line
    bool ffmpeg_ignores_term = false;              // the stand-in ignores SIGTERM instead of running ffmpeg
    bool copy_stops = false;                       // the signal lands in a copy whose progress is shown
};

// A generated programme (10 s) and a twice as long one made of it, their
// decoded cores and a compiled HRTF cache, made once for the program.
class CliSignals : public kyr::test::CliTest<CliSignals> {
protected:
    CliSignals() : CliTest({"out", "tmp"}, "out/x.wav") {}

    static void SetUpTestSuite() {
        make_shared_folder();
        const std::string gen = shared("gen");
        kyr::test::make_programme(gen, "p", "--seconds 10");
        kyr::test::make_hrtf_archives(shared("hrtf"));
        // An elementary stream is a run of syncframes: two copies make a
        // programme twice as long, with its core twice over.
        for (const char* ext : {".ec3", ".core_f32le.raw"}) {
            const std::string one = gen + "/p" + ext;
            kyr::test::fixture_step("cat " + kyr::test::quoted(one) + " " + kyr::test::quoted(one) + " > " +
                                    kyr::test::quoted(gen + "/long" + ext));
        }
    }

    std::string pids_file() const { return (root_ / "ffmpeg.pids").string(); }

    // An ffmpeg that notes its process id, then runs `body`.
    std::string ffmpeg_script(const std::string& body) {
        return kyr::test::write_ffmpeg_script((root_ / "ffmpeg-wrapper").string(), pids_file(), body);
    }
};

bool progress_line(const std::string& line, const std::string& stage) {
    const std::string head = "[" + stage + "] ";
    return line.rfind(head, 0) == 0 && line.size() > head.size() && std::isdigit(line[head.size()]) != 0;
}

TEST_F(CliSignals, EverySignalEndsTheRunWhereverItWaits) {
    const std::string p = shared("gen/p");
    const std::string long_p = shared("gen/long");
    const std::string hrtf = shared("hrtf/ok.kyrhrtf");
    const std::string container = (root_ / "in.m4a").string();
    kyr::test::write_file(container, std::vector<uint8_t>(64, 0));
    const auto finalizing = [](const std::string& l) { return l == "[output] finalizing the output"; };
    if (blocked_in_write(::getpid(), 1) < 0) GTEST_SKIP() << "/proc does not show what a process's threads wait in";

    const std::vector<Row> rows = {
        // A progress line on every frame into a standard output nobody
        // reads, while ffmpeg decodes the core.
        {"standard output held while rendering",
         {p + ".ec3", "--progress-every", "1"},
         Point::writing_out,
         SIGTERM,
         {}},
        // The library's own lines on standard output (every frame's
        // metadata), before the conversion starts.
        {"standard output held in the metadata lines",
         {p + ".ec3", "--bed", p + ".core_f32le.raw", "--print-metadata", "frames"},
         Point::writing_out,
         SIGRTMIN + 1,
         {}},
        // The same lines of a task that reports the metadata only: it ends
        // as cancelled too, not as done.
        {"standard output held in the metadata lines of a metadata-only task",
         {p + ".ec3", "--metadata-only", "--print-metadata", "frames"},
         Point::writing_out,
         SIGUSR1,
         {}},
        // The library's clip notice at the finish, on a full standard error.
        {"standard error held at the clip notice",
         {p + ".ec3", "--bed", p + ".core_f32le.raw", "--speaker-layout", "7.1.4", "--speaker-format", "int24",
          "--clip-action", "float32", "--gain-db", "20"},
         Point::writing_err,
         SIGINT,
         {}},
        {"ffmpeg ignoring SIGTERM while it decodes", {p + ".ec3"}, Point::ffmpeg_started, SIGHUP, {}, true},
        {"ffmpeg ignoring SIGTERM while it extracts", {container}, Point::ffmpeg_started, SIGTERM, {}, true},
        {"rendering",
         {long_p + ".ec3", "--bed", long_p + ".core_f32le.raw", "--speaker-layout", "9.1.6", "--progress-every", "20"},
         Point::line,
         SIGHUP,
         [](const std::string& l) { return l.find("] 100/") != std::string::npos; }},
        // Held inside the copy of the spool by its own progress lines.
        {"finishing an int24 product through the spool",
         {long_p + ".ec3", "--bed", long_p + ".core_f32le.raw", "--speaker-layout", "7.1.4", "--speaker-format",
          "int24", "--clip-action", "float32", "--progress-every", "1"},
         Point::held_at_line,
         SIGTERM,
         finalizing,
         false,
         true},
        {"finishing a binaural product",
         {long_p + ".ec3", "--bed", long_p + ".core_f32le.raw", "--binaural", "--compiled-hrtf-cache", hrtf,
          "--progress-every", "1"},
         Point::held_at_line,
         SIGRTMIN + 4,
         finalizing},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(pids_file());
        std::vector<std::string> args = {KYR_CLI_PROGRAM};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.insert(args.end(),
                    {"-o", output_, "--ffmpeg",
                     ffmpeg_script(row.ffmpeg_ignores_term ? "trap '' TERM\nexec sleep 300" : "exec ffmpeg \"$@\"")});
        const bool hold_out = row.point == Point::writing_out;
        const bool full_err = row.point == Point::writing_err;
        Started run(args, tmp_.string(), hold_out, full_err, hold_out || row.point == Point::held_at_line);
        ASSERT_GT(run.pid(), 0);
        const pid_t pid = run.pid();
        // (While the program starts, /proc may not tell yet.)
        const auto blocked = [&](int fd) { return blocked_in_write(pid, fd) == 1; };
        bool reached = false;
        switch (row.point) {
            case Point::writing_out: reached = run.wait_until([&] { return blocked(1); }); break;
            case Point::writing_err: reached = run.wait_until([&] { return blocked(2); }); break;
            case Point::ffmpeg_started: reached = run.wait_until([&] { return !pids_in(pids_file()).empty(); }); break;
            case Point::line: reached = run.wait_until([&] { return run.has_line(row.line); }); break;
            case Point::held_at_line:
                reached = run.wait_until([&] { return run.has_line(row.line); });
                run.hold_output(true);
                reached = reached && run.wait_until([&] { return blocked(1); });
                run.hold_output(false);
                break;
        }
        ASSERT_TRUE(reached) << run.out() << run.err();
        const size_t out_before = run.out().size();

        Clock::duration took{};
        const int status = run.signal_and_wait(row.sig, 120, &took);
        EXPECT_EQ(status, 128 + row.sig) << run.out() << run.err();
        // A bound on a hang, which a busy machine cannot miss: the run itself
        // ends within about a second of the signal (its grace for a held
        // stream is 0.3 s, for ffmpeg 0.5 s), but how soon a loaded machine
        // runs it is no measure of that.
        EXPECT_LT(took, std::chrono::seconds(60));

        // Nothing left but the report; no ffmpeg running.
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(root_ / "out")) left.insert(e.path().filename().string());
        EXPECT_EQ(left, std::set<std::string>{"x.wav.report.json"});
        EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
        for (const pid_t ffmpeg : pids_in(pids_file())) {
            EXPECT_FALSE(kyr::test::process_running(ffmpeg)) << "ffmpeg " << ffmpeg;
        }
        // What the streams that were drained still say, in order: the
        // summary, then the interruption.
        if (!full_err) {
            const std::string said = std::string("kyr_cli: interrupted by ") +
                                     (row.sig == SIGTERM   ? "SIGTERM"
                                      : row.sig == SIGINT  ? "SIGINT"
                                      : row.sig == SIGHUP  ? "SIGHUP"
                                      : row.sig == SIGUSR1 ? "SIGUSR1"
                                                           : "SIGRTMIN+" + std::to_string(row.sig - SIGRTMIN)) +
                                     ": the conversion was cancelled\n";
            EXPECT_EQ(run.err().substr(run.err().size() - std::min(run.err().size(), said.size())), said) << run.err();
        }
        // (A row held at its line had a full standard output when the
        // signal went out: on a starved machine the run may rightly find it
        // still full after the grace and drop the rest.)
        if (!hold_out && row.point != Point::held_at_line) {
            EXPECT_NE(run.out().find("\nresult: KYR_ERR_CANCELLED\n"), std::string::npos) << run.out();
            EXPECT_NE(run.out().find("  report        : " + output_ + ".report.json\n"), std::string::npos);
        }
        if (row.copy_stops) {
            // The copy stopped within a chunk of the signal: its progress
            // was shown, and never reached the last frame.
            int shown = 0;
            std::istringstream lines(run.out().substr(out_before));
            for (std::string l; std::getline(lines, l);) {
                if (!progress_line(l, "output")) continue;
                ++shown;
                unsigned long long done = 0;
                unsigned long long total = 0;
                ASSERT_EQ(std::sscanf(l.c_str(), "[output] %llu/%llu", &done, &total), 2) << l;
                EXPECT_LT(done, total) << l;
            }
            EXPECT_GT(shown, 0);
        }
        // The next row starts from empty folders, whatever this one left.
        for (const char* d : {"out", "tmp"}) {
            for (const auto& e : fs::directory_iterator(root_ / d)) fs::remove_all(e.path());
        }
    }
}

}  // namespace
