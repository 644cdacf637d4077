// The built kyr_cli run several times at once with the same missing folder
// (the work folder of a container, the product's folder): the folders made
// for the runs are removed by whichever run ends last, however their
// making was shared (one run made them, another found them made when it
// was validated, or as it made them itself), when nothing else is in them;
// every run goes on as if alone.  A folder that was there before the runs
// (the user's) stays, even empty, and so does one that holds another file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/child_process.h"
#include "tools/cli_fixtures.h"
#include "tools/cli_root.h"
#include "tools/test_env.h"

namespace {

namespace fs = std::filesystem;
using kyr::test::Child;
using kyr::test::names_in;

// Children started one after another that start their program together:
// each waits, before the program, until every copy of a pipe's write end is
// closed (its own at once, the test's once all are started), so none runs
// before the last one waits too.
class StartLine {
public:
    StartLine() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~StartLine() {
        for (int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
    }
    StartLine(const StartLine&) = delete;
    StartLine& operator=(const StartLine&) = delete;

    bool ready() const { return fds_[0] >= 0; }
    // The step a child takes before its program.
    std::function<bool()> wait() const {
        const int read_end = fds_[0];
        const int write_end = fds_[1];
        return [read_end, write_end] {
            ::close(write_end);
            char c = 0;
            ssize_t n = 0;
            while ((n = ::read(read_end, &c, 1)) < 0 && errno == EINTR) {}
            return n == 0;
        };
    }
    // Lets them all on.
    void go() {
        ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

// `text` with each of its marks ("{i}") spelt as given.
std::string spelt(std::string text, const std::vector<std::pair<std::string, std::string>>& marks) {
    for (const auto& [mark, as] : marks) {
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + as.size())) {
            text.replace(at, mark.size(), as);
        }
    }
    return text;
}

// A 1 s generated programme, its decoded core and its Matroska container,
// made once for the program.
class CliSharedRuns : public kyr::test::CliTest<CliSharedRuns> {
protected:
    CliSharedRuns() : CliTest({"user", "tmp", "logs", "bin"}) {}

    static void SetUpTestSuite() {
        make_shared_folder();
        kyr::test::make_programme(shared("gen"), "p", "--seconds 1 --container mkv");
    }

    void SetUp() override {
        CliTest::SetUp();
        fs::copy_file(shared("gen/p.ec3"), user("in.ec3"));
        fs::copy_file(shared("gen/p.core_f32le.raw"), user("bed.raw"));
        fs::copy_file(shared("gen/p.mkv"), user("in.mkv"));
    }

    // An ffmpeg stand-in for the run `run`: its first call waits at the
    // run's gate (a FIFO) until the test lets it on (release()), then runs
    // `then`; its process ids go to logs/pids-<run>.
    std::string gated_ffmpeg(const std::string& run, const std::string& then) {
        const std::string gate = at("bin/gate-" + run);
        EXPECT_EQ(::mkfifo(gate.c_str(), 0600), 0);
        const std::string held = kyr::test::quoted(at("bin/held-" + run));
        return kyr::test::write_ffmpeg_script(at("bin/ffmpeg-" + run), at("logs/pids-" + run),
                                              "if [ ! -e " + held + " ]; then\n  : > " + held + "\n  head -c 1 " +
                                                  kyr::test::quoted(gate) + " > /dev/null\nfi\n" + then);
    }
    void release(const std::string& run) const {
        const int gate = ::open(at("bin/gate-" + run).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(gate, 0);
        EXPECT_EQ(::write(gate, "x", 1), 1);
        ::close(gate);
    }
};

// Six runs started together, a few times over, with the same missing
// folders: the nested work folder of a container's metadata-only run
// (made as the run starts: a run validated once another has made it finds
// it made), the same below a folder of the user's that is there, empty,
// and the product's folder of runs that fail (an ADM master that clips,
// with the clip action abort; their reports go elsewhere).  Every run ends
// as alone, and nothing made for them is left; the user's folder stays.
TEST_F(CliSharedRuns, RunsStartedTogetherLeaveNoFolderMadeForThem) {
    struct Case {
        std::string name;
        std::vector<std::string> args;  // after the program, "{i}" the run's number
        int status;
        std::string made;   // the first folder made for the runs
        std::string there;  // the user's folder it lies in, when one is there
        int rounds;
    };
    const std::vector<Case> cases = {
        {"work folder",
         {user("in.mkv"), "--metadata-only", "--quiet", "--work-dir", at("w/ww"), "--report-json",
          at("logs/r{i}.json")},
         0,
         at("w"),
         "",
         5},
        {"work folder in the user's folder",
         {user("in.mkv"), "--metadata-only", "--quiet", "--work-dir", at("u/w/ww"), "--report-json",
          at("logs/r{i}.json")},
         0,
         at("u/w"),
         at("u"),
         3},
        {"product's folder, runs that fail",
         {user("in.ec3"), "--bed", user("bed.raw"), "--quiet", "-o", at("p/pp/out{i}.wav"), "--clip-action", "abort",
          "--gain-db", "40", "--report-json", at("logs/r{i}.json")},
         1,
         at("p"),
         "",
         3},
    };
    constexpr int kRuns = 6;
    for (const Case& c : cases) {
        if (!c.there.empty()) fs::create_directory(c.there);
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(c.name + ", round " + std::to_string(round + 1));
            StartLine line;
            ASSERT_TRUE(line.ready());
            std::vector<std::unique_ptr<Child>> runs;
            for (int i = 0; i < kRuns; ++i) {
                std::vector<std::string> argv = {KYR_CLI_PROGRAM};
                for (const std::string& a : c.args) argv.push_back(spelt(a, {{"{i}", std::to_string(i)}}));
                runs.push_back(std::make_unique<Child>(argv, tmp_.string(), at("logs/" + std::to_string(i) + ".err"),
                                                       RLIM_INFINITY, line.wait()));
            }
            line.go();
            for (int i = 0; i < kRuns; ++i) EXPECT_EQ(runs[i]->finish(nullptr, 120), c.status) << runs[i]->err();
            EXPECT_FALSE(fs::exists(c.made));
            if (!c.there.empty()) {
                EXPECT_EQ(names_in(c.there), std::set<std::string>{});
            }
            EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// One run makes the folder and holds it (its ffmpeg waits at a gate once
// its file is there: the task's own folder, or its unfinished product);
// a second, validated only then, finds it made and puts its own file in
// it.  Whichever ends first leaves the folder to the other, which removes
// it (and the folder above, made with it) when it ends; a file put in the
// folder above meanwhile keeps that one, alone.
TEST_F(CliSharedRuns, AFolderOneRunMadeAndAnotherFoundGoesWithTheLastToEnd) {
    struct Road {
        std::string name;
        std::vector<std::string> args;  // after the program, "{run}" the run's name, "{w}" the folder made
        std::string then;               // what the gated ffmpeg does once let on
        int status;
        bool product;  // the file that holds the folder is the product (else the task's own folder)
    };
    const Road work = {
        "work folder",
        {user("in.mkv"), "--metadata-only", "--quiet", "--work-dir", "{w}/ww", "--report-json", at("logs/{run}.json")},
        "exec ffmpeg \"$@\"",
        0,
        false};
    const Road product = {"product's folder",
                          {user("in.ec3"), "--quiet", "-o", "{w}/ww/{run}.wav", "--report-json", at("logs/{run}.json")},
                          "exit 1",
                          1,
                          true};
    struct Case {
        const Road* road;
        bool maker_ends_first;
        bool file_of_theirs;  // put in the folder above while both run
    };
    const std::vector<Case> cases = {
        {&work, true, false},     {&work, false, false}, {&product, true, false},
        {&product, false, false}, {&work, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string tag = std::to_string(n++);
        const std::string w = at("w" + tag);
        SCOPED_TRACE(c.road->name + (c.maker_ends_first ? ", the maker ends first" : ", the maker ends last") +
                     (c.file_of_theirs ? ", a file of theirs beside" : ""));
        std::map<std::string, std::unique_ptr<Child>> runs;
        for (const std::string& run : {"made" + tag, "found" + tag}) {
            std::vector<std::string> argv = {KYR_CLI_PROGRAM};
            for (const std::string& a : c.road->args) argv.push_back(spelt(a, {{"{run}", run}, {"{w}", w}}));
            argv.insert(argv.end(), {"--ffmpeg", gated_ffmpeg(run, c.road->then)});
            runs[run] = std::make_unique<Child>(argv, tmp_.string(), at("logs/" + run + ".err"));
            ASSERT_NE(kyr::test::wait_for_pid_file(at("logs/pids-" + run)), 0) << runs[run]->err();
            if (c.road->product) {
                // The product is opened once the decode has started.
                const std::string partial = run + ".wav.";
                ASSERT_TRUE(kyr::test::wait_until([&] {
                    for (const std::string& name : names_in(w + "/ww")) {
                        if (name.compare(0, partial.size(), partial) == 0) return true;
                    }
                    return false;
                })) << runs[run]->err();
            }
        }
        if (c.file_of_theirs) kyr::test::write_file(w + "/theirs", {1});
        const std::string first = (c.maker_ends_first ? "made" : "found") + tag;
        const std::string last = (c.maker_ends_first ? "found" : "made") + tag;
        release(first);
        EXPECT_EQ(runs[first]->finish(nullptr, 120), c.road->status) << runs[first]->err();
        EXPECT_EQ(names_in(w + "/ww").size(), 1u);  // the other's file
        release(last);
        EXPECT_EQ(runs[last]->finish(nullptr, 120), c.road->status) << runs[last]->err();
        if (c.file_of_theirs) {
            EXPECT_EQ(names_in(w), std::set<std::string>{"theirs"});
        } else {
            EXPECT_FALSE(fs::exists(w));
        }
        EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
    }
}

}  // namespace
