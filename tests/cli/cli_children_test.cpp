// Nothing the built kyr_cli starts outlives it: ffmpeg runs in a process
// group of its own with everything it starts, and the group is ended as a
// whole; what leaves the group (a session or group of its own) is adopted
// by the tool and ended when the run ends.  The --ffmpeg stand-ins are
// wrappers that run the real ffmpeg as their child (without exec), so that
// signalling only the program the tool started would leave the real ffmpeg
// running.  The signalled ones read their input at its own pace (-re) over
// and over (-stream_loop -1), so that the real ffmpeg never ends by itself:
// it is caught while it runs, and found running on if the run did not end
// it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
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
using Clock = std::chrono::steady_clock;
using kyr::test::pids_in;

// The children of `parent` named `name` (/proc/<pid>/comm), from every
// process's status in /proc.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string id = e.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (comm) state ppid ...": the name may hold blanks and
        // parentheses, so the fields are read after its last ')'.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        if (!(fields >> state >> ppid) || ppid != parent || state == 'Z') continue;
        std::string comm = kyr::test::read_text((e.path() / "comm").string());
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) out.push_back(static_cast<pid_t>(std::stol(id)));
    }
    return out;
}

// The bytes `pid` has written so far (/proc/<pid>/io), 0 when unknown.
uint64_t bytes_written(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; io >> key;) {
        uint64_t value = 0;
        if (!(io >> value)) break;
        if (key == "wchar:") return value;
    }
    return 0;
}

// Waits (with a generous bound on a hang) until none of `pids` runs.
bool all_gone(const std::vector<pid_t>& pids) {
    const auto until = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        bool running = false;
        for (const pid_t pid : pids) running = running || kyr::test::process_running(pid);
        if (!running) return true;
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Kills what a failed check left running.
void kill_left(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) {
        if (kyr::test::process_running(pid)) ::kill(pid, SIGKILL);
    }
}

// A programme as an elementary stream and in an .mp4, made once.
class CliChildren : public kyr::test::CliTest<CliChildren> {
protected:
    CliChildren() : CliTest({"out", "tmp"}, "out/x.wav") {}

    static void SetUpTestSuite() {
        make_shared_folder();
        kyr::test::make_programme(shared("gen"), "p", "--seconds 4 --container mp4");
    }
    static std::string programme(const std::string& ext) { return shared("gen/p" + ext); }

    std::string pids_file() const { return (root_ / "wrapper.pids").string(); }
    std::string helpers_file() const { return (root_ / "helper.pids").string(); }
    std::string wrapper(const std::string& body) {
        return kyr::test::write_ffmpeg_script((root_ / "ffmpeg-wrapper").string(), pids_file(), body);
    }
    std::vector<std::string> command(const std::string& input, const std::string& ffmpeg) const {
        return {KYR_CLI_PROGRAM, input, "-o", output_, "--ffmpeg", ffmpeg};
    }
};

// A signal while the real ffmpeg runs under its wrapper: kyr_cli ends with
// 128 + the signal, and neither the wrapper nor the real ffmpeg runs on
// (writing into a work folder the run has removed).
TEST_F(CliChildren, ASignalEndsTheRealFfmpegUnderItsWrapper) {
    struct Row {
        std::string name;
        std::string input;
        std::string body;  // the wrapper's, after it notes its process id
        int sig;
    };
    const std::string plain = "ffmpeg -re -stream_loop -1 \"$@\"";
    const std::vector<Row> rows = {
        {"extracting, a plain wrapper", ".mp4", plain, SIGTERM},
        {"extracting, a wrapper that ignores SIGTERM", ".mp4", "trap '' TERM\n" + plain, SIGTERM},
        // The real ffmpeg leaves the wrapper's group and session; the
        // wrapper, asked to end, leaves it behind.
        {"extracting, the real ffmpeg in a session of its own", ".mp4", "setsid " + plain, SIGTERM},
        // (The real ffmpeg also ends when its pipe's reader is gone; the
        // row shows that an interrupt still ends the run while ffmpeg runs.)
        {"decoding into the pipe, a plain wrapper", ".ec3", plain, SIGINT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(pids_file());
        kyr::test::Child run = child(command(programme(row.input), wrapper(row.body)), "err.txt");
        ASSERT_GT(run.pid(), 0);
        // The sign: the wrapper has noted itself, and the real ffmpeg runs
        // as its child and has written some of its output.
        std::vector<pid_t> wrappers;
        std::vector<pid_t> ffmpegs;
        const auto writing = [&] { return ffmpegs.size() == 1 && bytes_written(ffmpegs[0]) > 0; };
        const auto until = Clock::now() + std::chrono::seconds(120);
        while (!writing() && Clock::now() < until) {
            wrappers = pids_in(pids_file());
            if (!wrappers.empty()) ffmpegs = children_named(wrappers.back(), "ffmpeg");
            if (!writing()) run.wait_for_line([](const std::string&) { return false; }, 0);
        }
        ASSERT_TRUE(writing()) << "the real ffmpeg was never seen writing\n" << run.out() << run.err();

        ::kill(run.pid(), row.sig);
        EXPECT_EQ(run.finish(), 128 + row.sig) << run.out() << run.err();
        std::vector<pid_t> started = wrappers;
        started.insert(started.end(), ffmpegs.begin(), ffmpegs.end());
        EXPECT_TRUE(all_gone(started)) << "a wrapper or the real ffmpeg still runs";
        kill_left(started);
        // Nothing re-made the work folder or left a log once they were gone.
        EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << kyr::test::tree_of(root_ / "tmp").size() << " entries";
        EXPECT_EQ(kyr::test::names_in(root_ / "out"), std::set<std::string>{"x.wav.report.json"});
        for (const char* d : {"out", "tmp"}) {
            for (const auto& e : fs::directory_iterator(root_ / d)) fs::remove_all(e.path());
        }
    }
}

// Whether `pid` runs as the program `name` (/proc/<pid>/comm): an id
// that was freed and taken by another program does not count.
bool runs_as(pid_t pid, const std::string& name) {
    std::string comm = kyr::test::read_text("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm == name && kyr::test::process_running(pid);
}

// A wrapper that leaves a helper (sleep 300) running in the background with
// its own standard streams, then becomes the real ffmpeg: the helper holds
// the log and, for the decode, the pipe of ffmpeg's output open after
// ffmpeg's end.  The helper stays in ffmpeg's process group or leaves it
// (a session or a group of its own); the run is done, fails, or is ended
// by a signal while ffmpeg extracts.  Every run ends, with its own status,
// and no helper outlives it.
TEST_F(CliChildren, WhatFfmpegsWrapperLeftRunningEndsWithTheRun) {
    const std::string noted = kyr::test::quoted(helpers_file());
    // A kind's wrapper body, given the words ffmpeg gets before the
    // tool's arguments.
    struct Kind {
        std::string name;
        std::function<std::string(const std::string&)> body;
    };
    const std::string python =
        "import os, subprocess, sys\n"
        "helper = subprocess.Popen(['sleep', '300'], start_new_session=True)\n"
        "with open(sys.argv[1], 'a') as noted:\n"
        "    noted.write('%d\\n' % helper.pid)\n"
        "os.execvp('ffmpeg', ['ffmpeg'] + sys.argv[2:])\n";
    const std::vector<Kind> kinds = {
        {"in ffmpeg's group",
         [&](const std::string& words) {
             return "sleep 300 &\necho $! >> " + noted + "\nexec ffmpeg " + words + "\"$@\"";
         }},
        {"in a session of its own (setsid)",
         [&](const std::string& words) {
             return "setsid sleep 300 &\necho $! >> " + noted + "\nexec ffmpeg " + words + "\"$@\"";
         }},
        // The helper is the child of a shell in a session of its own, and
        // both ignore SIGTERM: the shell is killed after the grace, and
        // the helper, adopted then, is killed in turn.
        {"in a session of its own under a shell, both ignoring SIGTERM",
         [&](const std::string& words) {
             return "setsid sh -c " + kyr::test::quoted("trap '' TERM; sleep 300 & echo $! >> \"$0\"; wait") + " " +
                    noted + " &\nexec ffmpeg " + words + "\"$@\"";
         }},
        // (dash takes no job control without a terminal; bash does.)
        {"in a group of its own (set -m)",
         [&](const std::string& words) {
             return "exec /bin/bash -c " +
                    kyr::test::quoted("set -m\nsleep 300 &\necho $! >> " + noted + "\nexec ffmpeg " + words +
                                      "\"$@\"") +
                    " bash \"$@\"";
         }},
        {"in a session of its own (Python)",
         [&](const std::string& words) {
             return "exec /usr/bin/python3 -c " + kyr::test::quoted(python) + " " + noted + " " + words + "\"$@\"";
         }},
    };
    struct Ending {
        std::string name;
        std::string input;
        std::string words;  // ffmpeg's, before the tool's arguments
        bool signalled;
        int status;
        size_t helpers;
    };
    const std::string broken = (root_ / "broken.mp4").string();
    const std::string junk(4096, 'j');
    kyr::test::write_file(broken, std::vector<uint8_t>(junk.begin(), junk.end()));
    const std::vector<Ending> endings = {
        // The extraction's helper and the decode's.
        {"done", programme(".mp4"), "", false, 0, 2},
        {"failed: a container ffmpeg cannot read", broken, "", false, 1, 1},
        // ffmpeg never ends by itself: the signal finds it extracting.
        {"ended by SIGTERM", programme(".mp4"), "-re -stream_loop -1 ", true, 128 + SIGTERM, 1},
    };
    for (const Kind& kind : kinds) {
        for (const Ending& ending : endings) {
            SCOPED_TRACE("a helper " + kind.name + ", the run " + ending.name);
            for (const std::string& f : {pids_file(), helpers_file()}) fs::remove(f);
            std::vector<std::string> args = command(ending.input, wrapper(kind.body(ending.words)));
            args.insert(args.end(), {"--duration", "2"});
            kyr::test::Child run = child(args, "err.txt");
            ASSERT_GT(run.pid(), 0);
            if (ending.signalled) {
                // The sign: the helper runs as sleep (the wrapper noted it,
                // and it has left the group, if it does, before it became
                // sleep).
                const pid_t helper = kyr::test::wait_for_pid_file(helpers_file());
                ASSERT_GT(helper, 0) << run.err();
                ASSERT_TRUE(kyr::test::wait_until([&] { return runs_as(helper, "sleep"); })) << run.err();
                ::kill(run.pid(), SIGTERM);
            }
            // A bound on a hang: the run itself takes seconds.
            EXPECT_EQ(run.finish(nullptr, 120), ending.status) << run.out() << run.err();
            const std::vector<pid_t> helpers = pids_in(helpers_file());
            EXPECT_EQ(helpers.size(), ending.helpers);
            for (const pid_t pid : helpers) {
                EXPECT_TRUE(kyr::test::wait_until([&] { return !runs_as(pid, "sleep"); }, 60))
                    << "helper " << pid << " still runs";
                if (runs_as(pid, "sleep")) ::kill(pid, SIGKILL);
            }
            EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << kyr::test::tree_of(root_ / "tmp").size() << " entries";
            if (ending.status == 0) {
                EXPECT_TRUE(fs::exists(root_ / "out" / "x.wav"));
            } else {
                EXPECT_EQ(kyr::test::names_in(root_ / "out"), std::set<std::string>{"x.wav.report.json"});
            }
            for (const char* d : {"out", "tmp"}) {
                for (const auto& e : fs::directory_iterator(root_ / d)) fs::remove_all(e.path());
            }
        }
    }
}

}  // namespace
