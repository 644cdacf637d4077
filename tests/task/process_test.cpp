#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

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

bool sigint_ignored() {
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    return now.sa_handler == SIG_IGN;
}

// Two overlapping runs: the one that ends first must not bring the handling
// back while the other child still runs; the last one to end restores it.
// The long child waits for a file instead of a clock, so the overlap is
// certain.
TEST_F(ProcessRunner, OverlappingRunsKeepTerminalSignalsIgnoredUntilTheLastEnds) {
    struct sigaction mine {};
    mine.sa_handler = note_signal;
    sigemptyset(&mine.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGINT, &mine, &before), 0);
    EXPECT_FALSE(sigint_ignored());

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
    EXPECT_TRUE(sigint_ignored());  // the long child is running

    ProcessResult r;
    EXPECT_TRUE(sh("exit 0", &r).ok());
    EXPECT_TRUE(sigint_ignored());  // the long child still runs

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
