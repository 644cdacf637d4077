#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "task/process.h"
#include "tools/test_env.h"

namespace kyr::io {
namespace {

// Every call's log goes to a private temporary folder, so the test can see
// that nothing is left behind.
class ProcessRunner : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = getenv("TMPDIR");
        had_tmpdir_ = old != nullptr;
        if (had_tmpdir_) old_tmpdir_ = old;
        setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    void TearDown() override {
        if (had_tmpdir_) {
            setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    size_t files_left() const {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
            (void)e;
            ++n;
        }
        return n;
    }
    static Status sh(const std::string& script, ProcessResult* r) { return run_process({"/bin/sh", "-c", script}, r); }

    test::TempDir dir_;
    bool had_tmpdir_ = false;
    std::string old_tmpdir_;
};

TEST_F(ProcessRunner, SuccessKeepsOutputExactly) {
    ProcessResult r;
    r.output = "stale";
    const Status s = sh("printf ok", &r);
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(s.stage, "none");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "ok");
    EXPECT_EQ(files_left(), 0u);
}

TEST_F(ProcessRunner, LongOutputKeepsTailAndMessageCutsTo400) {
    ProcessResult r;
    const Status s =
        run_process({"/usr/bin/python3", "-c",
                     "import sys\nsys.stdout.write(''.join(chr(65 + i % 26) for i in range(5000)))\nsys.exit(3)"},
                    &r);
    std::string all;
    for (int i = 0; i < 5000; ++i) all += static_cast<char>(65 + i % 26);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.output, all.substr(5000 - 4096));
    EXPECT_EQ(s.code, KYR_ERR_INPUT_FORMAT);
    EXPECT_EQ(s.stage, "output");
    EXPECT_EQ(s.message, "/usr/bin/python3 failed with exit code 3: " + all.substr(4600));
    EXPECT_EQ(files_left(), 0u);
}

// What a program writes first is kept too, once its output is longer than
// the tail: its first 256 KiB, and the count of all its bytes.
TEST_F(ProcessRunner, TheHeadOfALongOutputIsKeptToo) {
    for (const size_t n : {size_t{0}, size_t{4096}, size_t{4097}, size_t{300000}}) {
        SCOPED_TRACE(n);
        ProcessResult r;
        r.head = "stale";
        r.output_bytes = 7;
        const Status s = run_process(
            {"/usr/bin/python3", "-c",
             "import sys\nsys.stdout.write(''.join(chr(65 + i % 26) for i in range(" + std::to_string(n) + ")))"},
            &r);
        ASSERT_TRUE(s.ok()) << s.message;
        std::string all;
        for (size_t i = 0; i < n; ++i) all += static_cast<char>(65 + i % 26);
        EXPECT_EQ(r.output_bytes, n);
        EXPECT_EQ(r.output, all.substr(n > 4096 ? n - 4096 : 0));
        EXPECT_EQ(r.head, n > 4096 ? all.substr(0, 262144) : std::string());
    }
    EXPECT_EQ(files_left(), 0u);
}

TEST_F(ProcessRunner, FailureWithoutOutputEndsWithTheCode) {
    ProcessResult r;
    const Status s = sh("exit 1", &r);
    EXPECT_EQ(s.code, KYR_ERR_INPUT_FORMAT);
    EXPECT_EQ(s.message, "/bin/sh failed with exit code 1");
    EXPECT_EQ(r.output, "");
}

TEST_F(ProcessRunner, StreamsInterleaveInWriteOrder) {
    ProcessResult r;
    EXPECT_TRUE(sh("printf a; printf b >&2; printf c; printf d >&2", &r).ok());
    EXPECT_EQ(r.output, "abcd");
}

TEST_F(ProcessRunner, MissingProgramAndSignals) {
    ProcessResult r;
    Status s = run_process({"kyr-no-such-program-here", "x"}, &r);
    EXPECT_EQ(r.exit_code, 127);
    EXPECT_EQ(s.code, KYR_ERR_INPUT_FORMAT);
    EXPECT_EQ(s.message.rfind("kyr-no-such-program-here failed with exit code 127", 0), 0u);

    const std::vector<std::pair<const char*, int>> signals = {
        {"KILL", SIGKILL}, {"TERM", SIGTERM}, {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"XFSZ", SIGXFSZ}};
    for (const auto& [name, number] : signals) {
        s = sh(std::string("kill -") + name + " $$; sleep 5", &r);
        EXPECT_EQ(r.exit_code, 128) << name;
        EXPECT_EQ(r.term_signal, number) << name;  // which one, for the caller's message
        EXPECT_EQ(s.code, KYR_ERR_INPUT_FORMAT) << name;
    }
    sh("exit 3", &r);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(files_left(), 0u);
}

// A temporary folder where no log can be made (here /proc, which refuses
// new files even to root): nothing is started, and the failure is one of
// this machine's, with the folder and the reason.
TEST_F(ProcessRunner, NoLogNoProgram) {
    setenv("TMPDIR", "/proc", 1);
    const std::string marker = dir_.file("started");
    ProcessResult r;
    const Status s = sh("touch " + test::quoted(marker), &r);
    EXPECT_EQ(r.exit_code, 127);
    EXPECT_EQ(s.code, KYR_ERR_IO);
    EXPECT_EQ(s.message.rfind("/bin/sh was not started: the temporary log could not be created in /proc: ", 0), 0u)
        << s.message;
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProcessRunner, ArgumentsArriveUnchanged) {
    ProcessResult r;
    const Status s = run_process({"/bin/sh", "-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh", "a b",
                                  "q\"uote", "back\\\\", "", "$HOME;ls", "-"},
                                 &r);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(r.output, "[a b][q\"uote][back\\\\][][$HOME;ls][-]");
}

// A file named to the program as one of this process's descriptors
// ("/dev/fd/N", alone or after "file:") is handed to it open, though the
// descriptor is closed on exec for every other program; only those are.
TEST_F(ProcessRunner, DescriptorsNamedInTheArgumentsAreHandedOn) {
    const std::string held = dir_.file("held");
    test::write_file(held, {'h', 'e', 'l', 'd'});
    const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int other = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    std::filesystem::remove(held);  // read through the descriptor alone
    const std::string named = "/dev/fd/" + std::to_string(fd);
    ProcessResult r;
    const Status s = run_process({"/bin/sh", "-c", "cat \"$1\"; cat \"${2#file:}\"; [ -e /dev/fd/$3 ] || printf closed",
                                  "sh", named, "file:" + named, std::to_string(other)},
                                 &r);
    ::close(fd);
    ::close(other);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(r.output, "heldheldclosed");
}

TEST_F(ProcessRunner, ChildReadsNothingFromOurStandardInput) {
    ProcessResult r;
    ASSERT_TRUE(sh("cat; printf done", &r).ok());
    EXPECT_EQ(r.output, "done");
}

TEST_F(ProcessRunner, EmptyCommandStartsNothing) {
    ProcessResult r;
    r.exit_code = 42;
    Status s = run_process({}, &r);
    EXPECT_EQ(s.code, KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s.stage, "output");
    EXPECT_EQ(s.message, "empty command");
    EXPECT_EQ(r.exit_code, 42);
    s = run_process({"/bin/true"}, nullptr);
    EXPECT_EQ(s.message, "empty command");
    EXPECT_EQ(files_left(), 0u);
}

void note_signal(int) {}

TEST_F(ProcessRunner, TerminalSignalsRestoredAfterConcurrentRuns) {
    struct sigaction mine {};
    mine.sa_handler = note_signal;
    sigemptyset(&mine.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGINT, &mine, &before), 0);

    std::vector<std::thread> threads;
    std::vector<int> codes(4, -1);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&codes, i] {
            ProcessResult r;
            run_process({"/bin/sh", "-c", "sleep 0.2; exit " + std::to_string(i + 1)}, &r);
            codes[static_cast<size_t>(i)] = r.exit_code;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(codes, (std::vector<int>{1, 2, 3, 4}));

    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, &note_signal);
    sigaction(SIGINT, &before, nullptr);
}

}  // namespace
}  // namespace kyr::io

namespace kyr::io {
namespace {

// The caller's own handling of SIGINT is in place (not set aside for a
// running child).
bool callers_sigint_handling() {
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    return now.sa_handler == &note_signal;
}

// Two overlapping runs: the one that ends first must not bring the handling
// back while the other child still runs; the last one to end restores it.
// The long child waits for a file instead of a clock, so the overlap is
// certain.
TEST_F(ProcessRunner, OverlappingRunsHoldTheTerminalSignalsUntilTheLastEnds) {
    struct sigaction mine {};
    mine.sa_handler = note_signal;
    sigemptyset(&mine.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGINT, &mine, &before), 0);
    EXPECT_TRUE(callers_sigint_handling());

    const std::string started = dir_.file("started");
    const std::string release = dir_.file("release");
    int long_code = -1;
    std::thread long_run([&] {
        ProcessResult r;
        run_process(
            {"/bin/sh", "-c", ": > \"$1\"; while [ ! -e \"$2\" ]; do sleep 0.01; done; exit 5", "sh", started, release},
            &r);
        long_code = r.exit_code;
    });
    EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(started); }));
    EXPECT_FALSE(callers_sigint_handling());  // the long child is running

    ProcessResult r;
    EXPECT_TRUE(sh("exit 0", &r).ok());
    EXPECT_FALSE(callers_sigint_handling());  // the long child still runs

    test::write_file(release, {});
    long_run.join();
    EXPECT_EQ(long_code, 5);
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, &note_signal);
    sigaction(SIGINT, &before, nullptr);
}

}  // namespace
}  // namespace kyr::io

// Cancellation and the program's lifetime: a cancel check ends the program
// (asking politely first, then by force), and a program never outlives the
// thread that started it.
namespace kyr::io {
namespace {

TEST_F(ProcessRunner, CancelCheckEndsTheProgram) {
    struct Case {
        const char* name;
        std::string script;  // writes its pid to $1, then runs until ended
    };
    const Case cases[] = {
        {"ends on SIGTERM", "echo $$ > \"$1\"; exec sleep 300"},
        {"ignores SIGTERM", "trap '' TERM; echo $$ > \"$1\"; while :; do sleep 0.05; done"},
    };
    for (const Case& c : cases) {
        const std::string pid_file = dir_.file(std::string("pid-") + (c.name[0] == 'e' ? "a" : "b"));
        std::atomic<bool> stop{false};
        ProcessResult r;
        Status s;
        std::thread run([&] {
            s = run_process({"/bin/sh", "-c", c.script, "sh", pid_file}, &r, [&] { return stop.load(); });
        });
        const pid_t pid = kyr::test::wait_for_pid_file(pid_file);
        if (pid <= 0) {
            stop = true;
            run.join();
        }
        ASSERT_GT(pid, 0) << c.name;
        EXPECT_TRUE(kyr::test::process_running(pid));
        stop = true;
        run.join();
        EXPECT_EQ(s.code, KYR_ERR_CANCELLED) << c.name;
        EXPECT_EQ(s.message, "task cancelled");
        EXPECT_TRUE(r.cancelled);
        EXPECT_FALSE(kyr::test::process_running(pid)) << c.name;
        std::filesystem::remove(pid_file);
    }
    EXPECT_EQ(files_left(), 0u);  // the logs are gone too

    // Asked before the start, nothing is started at all.
    ProcessResult r;
    const std::string marker = dir_.file("started");
    const Status s = run_process({"/bin/sh", "-c", ": > \"$1\"", "sh", marker}, &r, [] { return true; });
    EXPECT_EQ(s.code, KYR_ERR_CANCELLED);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // A check that never answers true changes nothing.
    EXPECT_TRUE(run_process({"/bin/sh", "-c", "printf ok"}, &r, [] { return false; }).ok());
    EXPECT_EQ(r.output, "ok");
    EXPECT_FALSE(r.cancelled);
}

// The caller is killed outright while its program runs: the program ends
// with it instead of running on as an orphan.
TEST_F(ProcessRunner, ProgramDiesWithItsCaller) {
    const std::string pid_file = dir_.file("pid");
    const pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        ProcessResult r;
        run_process({"/bin/sh", "-c", "echo $$ > \"$1\"; exec sleep 300", "sh", pid_file}, &r);
        _exit(0);
    }
    const pid_t program = kyr::test::wait_for_pid_file(pid_file);
    ::kill(caller, SIGKILL);
    int status = 0;
    waitpid(caller, &status, 0);
    ASSERT_GT(program, 0);
    // A bound on a hang: the program is killed with its caller, whenever a
    // busy machine gets round to it, not after its 300 s sleep.
    EXPECT_TRUE(kyr::test::wait_until([&] { return !kyr::test::process_running(program); }));
}

}  // namespace
}  // namespace kyr::io

// A program runs in a process group of its own with everything it starts:
// however the run ends (a cancellation, stop(), destruction, the program's
// own end or failure), nothing of the group is left running.  Each script
// starts a helper in the background and notes both process ids, the
// program's first.
namespace kyr::io {
namespace {

// The process ids of the line a script wrote to `file` ("$$ $!"), once the
// whole line is there; empty when none came within the bound.
std::vector<pid_t> wait_for_pids(const std::string& file) {
    std::vector<pid_t> out;
    if (test::wait_for_pid_file(file) == 0) return out;
    std::ifstream in(file);
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
    return out;
}

// Every process of `pids` ends (the bound is on a hang only); one that
// has not is killed, so that a failed check leaves nothing behind.
void expect_all_gone(const std::vector<pid_t>& pids, const std::string& what) {
    for (const pid_t pid : pids) {
        EXPECT_TRUE(test::wait_until([&] { return !test::process_running(pid); }))
            << what << ": process " << pid << " still runs";
        if (kyr::test::process_running(pid)) ::kill(pid, SIGKILL);
    }
}

// The helper: ends on SIGTERM, or ignores it when the script ignores it
// (an ignored signal stays ignored in what the shell starts).
const std::string kHelper = "sleep 300 & echo $$ $! > \"$1\"; ";
const std::string kIgnoreTerm = "trap '' TERM; ";

TEST_F(ProcessRunner, NothingOfTheProgramsGroupOutlivesTheCall) {
    struct Case {
        std::string name;
        std::string script;
        bool cancel;  // the check answers true once the ids are written
        int exit_code;
    };
    const Case cases[] = {
        {"cancelled", kHelper + "wait", true, 0},
        {"cancelled, the whole group ignoring SIGTERM", kIgnoreTerm + kHelper + "while :; do sleep 0.05; done", true,
         0},
        {"the program ends", kHelper + "exit 0", false, 0},
        {"the program fails", kHelper + "exit 3", false, 3},
    };
    for (const Case& c : cases) {
        for (const bool with_check : {false, true}) {
            if (c.cancel && !with_check) continue;
            SCOPED_TRACE(c.name + (with_check ? ", with a cancel check" : ""));
            const std::string pid_file = dir_.file("pids");
            std::filesystem::remove(pid_file);
            std::atomic<bool> stop{false};
            ProcessResult r;
            Status s;
            std::thread run([&] {
                CancelCheck check;
                if (with_check) check = [&] { return stop.load(); };
                s = run_process({"/bin/sh", "-c", c.script, "sh", pid_file}, &r, check);
            });
            const std::vector<pid_t> pids = wait_for_pids(pid_file);
            ASSERT_EQ(pids.size(), 2u) << "the script never wrote its process ids";
            if (c.cancel) stop = true;
            run.join();
            if (c.cancel) {
                EXPECT_EQ(s.code, KYR_ERR_CANCELLED);
            } else {
                EXPECT_EQ(r.exit_code, c.exit_code);
            }
            expect_all_gone(pids, c.name);
        }
    }
    EXPECT_EQ(files_left(), 1u);  // the ids' file; no log
}

TEST_F(ProcessRunner, NothingOfAPipedProgramsGroupOutlivesIt) {
    enum class End { stop, destroy, wait };
    struct Case {
        std::string name;
        std::string script;
        End end;
    };
    const Case cases[] = {
        {"stopped", kHelper + "exec sleep 300", End::stop},
        {"stopped, the whole group ignoring SIGTERM", kIgnoreTerm + kHelper + "exec sleep 300", End::stop},
        {"destroyed", kHelper + "exec sleep 300", End::destroy},
        // The helper holds the program's output open after its end.
        {"waited for after its end", kHelper + "exit 0", End::wait},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pid_file = dir_.file("pids");
        std::filesystem::remove(pid_file);
        std::vector<pid_t> pids;
        {
            PipedProcess program;
            ASSERT_TRUE(program.start({"/bin/sh", "-c", c.script, "sh", pid_file}).ok());
            pids = wait_for_pids(pid_file);
            ASSERT_EQ(pids.size(), 2u) << "the script never wrote its process ids";
            ProcessResult r;
            if (c.end == End::stop) {
                program.stop();
                EXPECT_EQ(program.wait(&r).code, KYR_ERR_INPUT_FORMAT);
                EXPECT_EQ(r.exit_code, 128);
            } else if (c.end == End::wait) {
                EXPECT_TRUE(program.wait(&r).ok());
            }
        }
        expect_all_gone(pids, c.name);
    }
    EXPECT_EQ(files_left(), 1u);  // the ids' file; no log
}

// A helper that leaves the program's group (a session of its own) holds
// the program's output open, so its end never comes: a reader that waits
// for the end, asking output_over() whenever the pipe is empty, gets every
// byte the program wrote (more than the pipe holds at once) and is let go
// once the program and its group have ended.  The helper is beyond the
// runner's reach (a host that owns its process ends it); it still runs
// when the reader is let go, or the test would show nothing.  The script
// writes only once the helper is in a session of its own (its session id,
// the sixth field of /proc/<pid>/stat, no longer the script's): a helper
// still in the program's group when the program ends, as on a busy
// machine, would end with that group.
TEST_F(ProcessRunner, AHelperBeyondTheGroupDoesNotHoldTheOutputsEnd) {
    const std::string pid_file = dir_.file("pids");
    constexpr size_t kBytes = 3'000'000;
    PipedProcess program;
    ASSERT_TRUE(program
                    .start({"/bin/sh", "-c",
                            "setsid sleep 300 & helper=$!; echo $$ $helper > \"$1\"; "
                            "own=$(cut -d ' ' -f 6 /proc/$$/stat); "
                            "while [ \"$(cut -d ' ' -f 6 /proc/$helper/stat 2>/dev/null)\" = \"$own\" ]; do "
                            "sleep 0.01; done; head -c " +
                                std::to_string(kBytes) + " /dev/zero | tr '\\0' k; exit 0",
                            "sh", pid_file})
                    .ok());
    const int fd = program.output();
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    size_t got = 0;
    bool only_k = true;
    bool over = false;
    // A bound on a hang.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::vector<char> buffer(1 << 16);
    while (std::chrono::steady_clock::now() < give_up) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            got += static_cast<size_t>(n);
            for (ssize_t i = 0; i < n; ++i) only_k = only_k && buffer[static_cast<size_t>(i)] == 'k';
            continue;
        }
        if (n == 0) break;  // the pipe's own end: the helper let go of it
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) == 0 && program.output_over()) {
            over = true;
            break;
        }
    }
    const std::vector<pid_t> pids = wait_for_pids(pid_file);
    ASSERT_EQ(pids.size(), 2u) << "the script never wrote its process ids";
    EXPECT_TRUE(over) << "the reader waited for the pipe's end";
    EXPECT_EQ(got, kBytes);
    EXPECT_TRUE(only_k);
    EXPECT_TRUE(test::process_running(pids[1])) << "the helper ended: the test shows nothing";
    ProcessResult r;
    EXPECT_TRUE(program.wait(&r).ok()) << r.output;
    EXPECT_TRUE(program.output_over());
    ::kill(pids[1], SIGKILL);
    expect_all_gone(pids, "helper");
}

// A terminal signals its foreground group, which the programs have left:
// an interrupt that reaches this process while a program runs is passed on
// to the program's group (not to the caller's handler), unless the caller
// ignores it.  The program traps it to note that it came, then waits for
// the test to let it end.
TEST_F(ProcessRunner, TerminalInterruptReachesTheProgramsGroup) {
    static std::atomic<int> callers_interrupts{0};
    struct sigaction callers {};
    callers.sa_handler = [](int) { callers_interrupts.fetch_add(1); };
    sigemptyset(&callers.sa_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &before), 0);

    for (const bool caller_ignores : {false, true}) {
        SCOPED_TRACE(caller_ignores ? "the caller ignores SIGINT" : "the caller handles SIGINT");
        ASSERT_EQ(sigaction(SIGINT, caller_ignores ? &ignore : &callers, nullptr), 0);
        callers_interrupts = 0;
        const std::string pid_file = dir_.file("pids");
        const std::string release = dir_.file("release");
        const std::string noted = dir_.file("noted");
        for (const std::string& f : {pid_file, release, noted}) std::filesystem::remove(f);
        ProcessResult r;
        std::thread run([&] {
            run_process(
                {"/bin/sh", "-c",
                 "trap 'echo INT > \"$3\"' INT; " + kHelper + "while [ ! -e \"$2\" ]; do sleep 0.01; done; exit 0",
                 "sh", pid_file, release, noted},
                &r);
        });
        const std::vector<pid_t> pids = wait_for_pids(pid_file);
        ASSERT_EQ(pids.size(), 2u) << "the script never wrote its process ids";
        // Taken by this thread before raise() returns, so passed on (or
        // not) before the program can see the release.
        ::raise(SIGINT);
        test::write_file(release, {});
        run.join();
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(std::filesystem::exists(noted), !caller_ignores);
        EXPECT_EQ(callers_interrupts.load(), 0);
        expect_all_gone(pids, "helper");
        struct sigaction after {};
        ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
        EXPECT_EQ(after.sa_handler, caller_ignores ? SIG_IGN : callers.sa_handler);
    }
    sigaction(SIGINT, &before, nullptr);
}

}  // namespace
}  // namespace kyr::io
