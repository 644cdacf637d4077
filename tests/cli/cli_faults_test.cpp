// The built kyr_cli under faults: interrupted by SIGINT or SIGTERM while it
// renders and while ffmpeg decodes, a FIFO as input, a metadata JSON path
// that names an input file, two runs writing one output, and failures that
// must leave the temporary folder as they found it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/child_process.h"
#include "tools/cli_fixtures.h"
#include "tools/cli_root.h"
#include "tools/test_env.h"

namespace {

namespace fs = std::filesystem;
using kyr::test::names_in;
using kyr::test::pids_in;
using kyr::test::read_text;
using Clock = std::chrono::steady_clock;

// One started program: standard input empty, standard output and error in
// files, TMPDIR set as asked.
class Started {
public:
    Started(const std::vector<std::string>& argv, const std::string& tmpdir, const std::string& log_prefix)
        : out_(log_prefix + ".out"), err_(log_prefix + ".err") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> env = kyr::test::environment_with_tmpdir(tmpdir);
        std::vector<std::string> args = argv;
        const std::vector<char*> a = kyr::test::exec_strings(args);
        const std::vector<char*> e = kyr::test::exec_strings(env);
        if (posix_spawn(&pid_, a[0], &actions, nullptr, a.data(), e.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Started() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::string out() const { return read_text(out_); }
    std::string err() const { return read_text(err_); }
    // The exit status (128 + signal when killed), or -1 after the time-out
    // (the program is then killed).
    int wait(int seconds = 300) {
        int status = 0;
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < until) {
            const pid_t got = waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    // Waits until the standard output holds `text`.
    bool wait_for_output(const std::string& text, int seconds = 300) const {
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < until) {
            if (out().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
};

class CliFaults : public kyr::test::CliRoot {
protected:
    CliFaults() : CliRoot({"tmp", "out", "logs"}, "out/master.wav") {}

    // A generated programme (ffmpeg-encoded core) of `seconds`.
    std::string programme(const std::string& name, double seconds) {
        kyr::test::require_program("ffmpeg");
        const std::string gen = (root_ / "gen").string();
        kyr::test::make_programme(gen, name, "--seconds " + std::to_string(seconds));
        return gen + "/" + name + ".ec3";
    }

    // A stand-in ffmpeg that notes its process id, then runs `body`.
    std::string ffmpeg_script(const std::string& body) {
        return kyr::test::write_ffmpeg_script((root_ / "ffmpeg-wrapper").string(), pids_file(), body);
    }
    std::string pids_file() const { return (root_ / "ffmpeg.pids").string(); }

    Started start(std::vector<std::string> args, const std::string& log = "run") {
        return start_with_tmpdir(std::move(args), tmp_.string(), log);
    }
    Started start_with_tmpdir(std::vector<std::string> args, const std::string& tmpdir, const std::string& log) {
        args.insert(args.begin(), KYR_CLI_PROGRAM);
        return Started(args, tmpdir, (root_ / "logs" / log).string());
    }

    // What an ended task must not leave: the output, unfinished files beside
    // it, anything in the temporary folder, a running ffmpeg.
    void expect_nothing_left(bool output_allowed = false) {
        if (!output_allowed) {
            EXPECT_FALSE(fs::exists(output_));
        }
        for (const std::string& name : names_in(out_dir_)) {
            EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
        }
        std::string left;
        for (const std::string& name : names_in(tmp_)) left += name + " ";
        EXPECT_EQ(left, "");
        for (const pid_t pid : pids_in(pids_file())) EXPECT_FALSE(kyr::test::process_running(pid)) << "ffmpeg " << pid;
    }
};

// Interrupted while the objects are rendered: the conversion stops within a
// few frames, removes the unfinished master and the work folder (ffmpeg's
// decode of the core in it), and the program says so and exits 128 + the
// signal.
TEST_F(CliFaults, SignalWhileRendering) {
    const std::string input = programme("long", 30.0);
    const std::string ffmpeg = ffmpeg_script("exec ffmpeg \"$@\"");
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        fs::remove(pids_file());
        Started run = start({input, "-o", output_, "--ffmpeg", ffmpeg, "--progress-every", "25"});
        ASSERT_GT(run.pid(), 0);
        ASSERT_TRUE(run.wait_for_output("] 50/")) << run.out() << run.err();
        ::kill(run.pid(), sig);
        const int status = run.wait();
        EXPECT_EQ(status, 128 + sig) << run.err();
        const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
        EXPECT_NE(run.err().find("kyr_cli: interrupted by " + name + ": the conversion was cancelled\n"),
                  std::string::npos)
            << run.err();
        EXPECT_NE(run.out().find("\nresult: KYR_ERR_CANCELLED\n"), std::string::npos) << run.out();
        EXPECT_EQ(run.out().find("] 900/"), std::string::npos);  // it did not run on to the end
        EXPECT_FALSE(pids_in(pids_file()).empty());              // ffmpeg decoded the core
        expect_nothing_left();
        fs::remove(output_ + ".report.json");
    }
}

// Interrupted while ffmpeg decodes the core: ffmpeg is ended with the task.
TEST_F(CliFaults, SignalWhileFfmpegRuns) {
    // One E-AC-3 syncframe of 64 bytes (frmsiz 31, 5.1, bsid 16), so that
    // the stream passes its survey and the decode starts.
    const std::string input = (root_ / "in.ec3").string();
    std::vector<uint8_t> syncframe(64, 0);
    for (const auto& [at, byte] :
         std::vector<std::pair<size_t, uint8_t>>{{0, 0x0B}, {1, 0x77}, {2, 0x00}, {3, 0x1F}, {4, 0x3F}, {5, 0x80}}) {
        syncframe[at] = byte;
    }
    kyr::test::write_file(input, syncframe);
    const std::string ffmpeg = ffmpeg_script("exec sleep 300");
    Started run = start({input, "-o", output_, "--ffmpeg", ffmpeg});
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(kyr::test::wait_until([&] { return !pids_in(pids_file()).empty(); })) << run.err();
    const auto t0 = Clock::now();
    ::kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait(), 143) << run.err();
    // A bound on a hang: not the stand-in's 300 s, however busy the machine.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(120));
    EXPECT_NE(run.err().find("kyr_cli: interrupted by SIGTERM: the conversion was cancelled\n"), std::string::npos)
        << run.err();
    expect_nothing_left();
}

// A FIFO cannot be read more than once: refused before anything starts,
// instead of waiting for a writer for ever.
TEST_F(CliFaults, FifoInputIsRefused) {
    const std::string fifo = (root_ / "pipe.ec3").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string ffmpeg = ffmpeg_script("exec sleep 60");
    Started run = start({fifo, "-o", output_, "--ffmpeg", ffmpeg});
    EXPECT_EQ(run.wait(60), 2) << run.err();
    EXPECT_NE(run.err().find("[error] input_path: the input is not a regular file: " + fifo +
                             "; it is a pipe, and the input is read more than once, so it must be a file\n"),
              std::string::npos)
        << run.err();
    EXPECT_TRUE(pids_in(pids_file()).empty());
    expect_nothing_left();
}

// --metadata-json naming the input (or the output, or a file written
// beside the output) would truncate it: refused, the file untouched.
TEST_F(CliFaults, MetadataJsonThatWouldTruncateAFileIsRefused) {
    const std::string input = (root_ / "in.ec3").string();
    kyr::test::write_file(input, {1, 2, 3, 4});
    kyr::test::write_file(output_, {5, 6, 7});
    const std::string ffmpeg = ffmpeg_script("exit 1");
    struct Case {
        std::string json;
        std::string message;
    };
    const std::vector<Case> cases = {
        {input, "the metadata JSON path is the same file as the input: " + input},
        {output_, "the metadata JSON path is the same file as the output: " + output_},
        {output_ + ".objects16.f32le",
         "the metadata JSON path is a file the task writes beside the output: " + output_ + ".objects16.f32le"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Started run = start({input, "-o", output_, "--ffmpeg", ffmpeg, "--metadata-json", c.json});
        EXPECT_EQ(run.wait(60), 2) << run.err();
        EXPECT_NE(run.err().find("[error] metadata_json_path: " + c.message + "\n"), std::string::npos) << run.err();
    }
    EXPECT_EQ(kyr::test::read_file(input), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(kyr::test::read_file(output_), (std::vector<uint8_t>{5, 6, 7}));
    EXPECT_FALSE(fs::exists(output_ + ".objects16.f32le"));
    EXPECT_TRUE(pids_in(pids_file()).empty());
}

// Two runs writing one output at once: both succeed, and the file left is
// whole: it is exactly the one whose digest one of the two reports gives.
TEST_F(CliFaults, TwoRunsWritingOneOutput) {
    const std::string input = programme("pair", 4.0);
    const std::string report_a = (root_ / "a.json").string();
    const std::string report_b = (root_ / "b.json").string();
    Started a = start({input, "-o", output_, "--report-json", report_a, "--gain-db", "0", "--quiet"}, "a");
    Started b = start({input, "-o", output_, "--report-json", report_b, "--gain-db", "-6", "--quiet"}, "b");
    EXPECT_EQ(a.wait(), 0) << a.err();
    EXPECT_EQ(b.wait(), 0) << b.err();
    const auto facts = kyr::test::run_command(
        "/usr/bin/python3 -c \"import hashlib,json,sys; "
        "h=hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest(); "
        "d=[json.load(open(p))['output_sha256'] for p in sys.argv[2:]]; "
        "print(d[0]!=d[1], h in d)\" " +
        kyr::test::quoted(output_) + " " + kyr::test::quoted(report_a) + " " + kyr::test::quoted(report_b));
    EXPECT_EQ(facts.output, "True True\n");
    expect_nothing_left(true);
}

// Failures on every road leave the temporary folder as they found it:
// ffmpeg failing, ffmpeg's decode ending halfway (its reader stops taking
// the core), ffmpeg unable to write the extracted stream, a container that
// cannot be opened.
TEST_F(CliFaults, FailuresLeaveTheTemporaryFolderAsFound) {
    const std::string input = programme("short", 3.0);
    const std::string in_container = (root_ / "short.m4a").string();
    kyr::test::ffmpeg_fixture("-i " + kyr::test::quoted(input) + " -c:a copy -f mp4", in_container);
    const std::string container = (root_ / "broken.m4a").string();
    kyr::test::write_file(container, {0, 1, 2, 3});
    struct Case {
        std::string name;
        std::string input;
        std::string ffmpeg_body;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"ffmpeg fails", input, "head -c 5000 /dev/zero; exit 1",
         "decode: ffmpeg could not decode the core PCM: no output (ffmpeg exited with status 1)"},
        {"decode cut short", input, "ffmpeg \"$@\" | head -c 200000",
         "decode: core PCM decoded by ffmpeg holds 200000 bytes, but "},
        // ffmpeg stopped by a file-size limit or a full disk while it writes
        // the extracted stream (the decode writes no file): a failure to
        // write, not a damaged programme.
        {"file-size limit", in_container, "ulimit -f 100; exec ffmpeg \"$@\"",
         "input: ffmpeg could not write the extracted E-AC-3 stream to "},
        {"disk full", in_container,
         "n=$#; i=0; for a in \"$@\"; do i=$((i+1)); [ $i -lt $n ] && set -- \"$@\" \"$a\"; done; shift $n; "
         "exec ffmpeg \"$@\" file:/dev/full",
         "input: ffmpeg could not write the extracted E-AC-3 stream to "},
        {"broken container", container, "exec ffmpeg \"$@\"", "input: ffmpeg could not extract E-AC-3: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pids_file());
        const std::string ffmpeg = ffmpeg_script(c.ffmpeg_body);
        Started run = start({c.input, "-o", output_, "--ffmpeg", ffmpeg, "--quiet"});
        EXPECT_EQ(run.wait(), 1) << run.err();
        EXPECT_NE(run.err().find("kyr_cli: error: " + c.message), std::string::npos) << run.err();
        EXPECT_EQ(run.out().find("result: KYR_ERR_INPUT_FORMAT") == std::string::npos,
                  c.message.find("could not write") != std::string::npos)
            << run.out();
        EXPECT_FALSE(pids_in(pids_file()).empty());
        expect_nothing_left();
        fs::remove(output_ + ".report.json");
    }
}

// TMPDIR set but empty: the system's temporary folder is used (ffmpeg
// runs, with its log there), and the work folder made there for the
// extracted stream is removed.
TEST_F(CliFaults, EmptyTmpdirMeansTheSystemFolder) {
    const std::string input = (root_ / "in.m4a").string();
    kyr::test::write_file(input, std::vector<uint8_t>(64, 0));
    const std::string made = (root_ / "work-folder").string();
    const std::string ffmpeg =
        ffmpeg_script("for a in \"$@\"; do out=\"$a\"; done; out=\"${out#file:}\"; readlink \"${out%/*}\" > " +
                      kyr::test::quoted(made) + "; head -c 5000 /dev/zero > \"$out\"; exit 1");
    Started run = start_with_tmpdir({input, "-o", output_, "--ffmpeg", ffmpeg, "--quiet"}, "", "empty");
    EXPECT_EQ(run.wait(), 1) << run.err();
    EXPECT_NE(run.err().find("kyr_cli: error: input: ffmpeg could not extract E-AC-3: no output (ffmpeg exited "
                             "with status 1)"),
              std::string::npos)
        << run.err();
    std::string folder = read_text(made);
    ASSERT_FALSE(folder.empty());
    folder.pop_back();
    EXPECT_EQ(folder.rfind("/tmp/kyr_task_", 0), 0u) << folder;
    EXPECT_FALSE(fs::exists(folder));
    expect_nothing_left();
}

}  // namespace
