// The built kyr_cli against everything that could lose a file of the user's:
// a table of bad command lines (every written path naming every read file,
// by another spelling, a symbolic link or a hard link, with and without
// --dry-run; names the tool used to take for its temporary files; archives
// that inflate to gigabytes; options on roads that ignore them), each
// checked for its status and message and for every file of the user's
// left byte for byte as it was; then signals (SIGHUP, SIGINT, SIGTERM,
// SIGXFSZ and others) and a file-size limit at each point of an ADM,
// speaker and binaural conversion, after which nothing may be left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/child_process.h"
#include "tools/cli_fixtures.h"
#include "tools/cli_root.h"
#include "tools/hrtf_inputs.h"
#include "tools/test_env.h"

namespace {

namespace fs = std::filesystem;
using kyr::test::pids_in;
using kyr::test::read_text;
using kyr::test::tree_of;

using kyr::test::Child;

// The generated programme (10 s, with its decoded core) and the HRTF
// archives, made once for the program; the program and its library are
// copied into a tree of their own so that the default cache folder beside
// the program can be filled.
class CliSafety : public kyr::test::CliTest<CliSafety> {
protected:
    CliSafety() : CliTest({"bin", "lib", "user", "out", "tmp", "logs"}) {}

    static void SetUpTestSuite() {
        make_shared_folder();
        kyr::test::make_programme(shared("gen"), "p", "--seconds 10");
        kyr::test::make_hrtf_archives(shared("hrtf"));
    }

    void SetUp() override {
        CliTest::SetUp();
        fs::copy_file(KYR_CLI_PROGRAM, root_ / "bin" / "kyr_cli");
        fs::copy_file(KYR_CORE_LIBRARY, root_ / "lib" / fs::path(KYR_CORE_LIBRARY).filename());
        // The user's files.
        fs::copy_file(shared("gen/p.ec3"), user("in.ec3"));
        fs::copy_file(shared("gen/p.core_f32le.raw"), user("bed.raw"));
        fs::copy_file(shared("hrtf/ok.kyrhrtf"), user("c.kyrhrtf"));
        // Validation reads the HRTF input: a model and kernel tables it takes.
        fs::copy_file(kyr::test::hrtf_input("demo.personalized_headphone"), user("m.personalized_headphone"));
        fs::copy_file(kyr::test::hrtf_input("builtin.npz"), user("k.npz"));
        // The default cache folder beside the program: one cache and a link
        // loop, which is no cache.
        fs::create_directories(root_ / "bin" / "output" / "hrtf-cache");
        fs::copy_file(shared("hrtf/ok.kyrhrtf"), root_ / "bin" / "output" / "hrtf-cache" / "real.kyrhrtf");
        fs::create_symlink("loop.kyrhrtf", root_ / "bin" / "output" / "hrtf-cache" / "loop.kyrhrtf");
    }

    std::string out(const std::string& name) const { return (root_ / "out" / name).string(); }
    std::string program() const { return (root_ / "bin" / "kyr_cli").string(); }

    Child start(std::vector<std::string> args, const std::string& log, rlim_t file_size_limit = RLIM_INFINITY) {
        args.insert(args.begin(), program());
        return child(std::move(args), "logs/" + log + ".err", file_size_limit);
    }

    // The contents of every file of the user's folder.
    std::map<std::string, std::string> user_files() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(root_ / "user")) {
            if (fs::is_regular_file(e.symlink_status()))
                out[e.path().filename().string()] = read_text(e.path().string());
        }
        return out;
    }

    // What any write, truncation, removal or replacement of a file of the
    // user's folder changes: its inode, size and change and modification
    // times (checked after every run; the contents once at the end).
    std::map<std::string, std::vector<int64_t>> user_stamps() const {
        std::map<std::string, std::vector<int64_t>> out;
        for (const auto& e : fs::directory_iterator(root_ / "user")) {
            struct stat st {};
            if (::lstat(e.path().c_str(), &st) != 0) continue;
            out[e.path().filename().string()] = {static_cast<int64_t>(st.st_ino),
                                                 st.st_size,
                                                 st.st_mtim.tv_sec,
                                                 st.st_mtim.tv_nsec,
                                                 st.st_ctim.tv_sec,
                                                 st.st_ctim.tv_nsec};
        }
        return out;
    }
};

// A file the conversion reads, with the options that make it read it.
struct ReadFile {
    std::string name;  // in the user's folder
    std::string described;
    std::vector<std::string> road;  // options after the input; @ stands for the file's path as given
};

// One bad command line: the status, a text standard error must hold, and
// the new paths (relative to the test's root) it may leave.
struct Row {
    std::string title;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::set<std::string> may_leave;
    bool memory_bounded = false;
};

// Every written path (the output, the metadata JSON, the report, the kept
// objects16 intermediate) naming every read file (the input, the core PCM,
// the compiled HRTF cache, the kernel tables, the personalized model) by
// another spelling, a symbolic link and a hard link, every other row a
// dry run; then the other bad command lines that used to cost a file or
// give a product nobody asked for.  No file of the user's changes, and
// nothing is left but what each row may leave.
TEST_F(CliSafety, BadInputTable) {
    const std::vector<ReadFile> reads = {
        {"in.ec3", "the input", {"--bed", user("bed.raw")}},
        {"bed.raw", "the core PCM (bed_path)", {"--bed", "@"}},
        {"c.kyrhrtf",
         "the compiled HRTF cache (hrtf_path)",
         {"--binaural", "--compiled-hrtf-cache", "@", "--kernels", user("k.npz"), "--bed", user("bed.raw")}},
        {"k.npz",
         "the kernel tables (kernels_path)",
         {"--binaural", "--compiled-hrtf-cache", user("c.kyrhrtf"), "--kernels", "@", "--bed", user("bed.raw")}},
        {"m.personalized_headphone",
         "the personalized headphone model (personalized_headphone_path)",
         {"--binaural", "--personalized-headphone", "@", "--bed", user("bed.raw")}},
    };
    enum class Write { output, metadata_json, report, objects16 };
    const std::vector<std::pair<Write, std::string>> writes = {
        {Write::output, "the output path"},
        {Write::metadata_json, "the metadata JSON path"},
        {Write::report, "the report path"},
        {Write::objects16, "the objects16 intermediate (keep_raw)"}};
    const std::vector<std::string> aliases = {"spelling", "symlink", "hardlink"};

    std::vector<Row> rows;
    int n = 0;
    for (const ReadFile& read : reads) {
        for (const auto& [write, subject] : writes) {
            for (const std::string& alias : aliases) {
                if (write == Write::objects16 && alias == "spelling") continue;
                const std::string output = out("r" + std::to_string(n) + ".wav");
                // The written path that leads to the read file.
                std::string named =
                    write == Write::objects16 ? output + ".objects16.f32le" : out("alias" + std::to_string(n));
                if (alias == "spelling") {
                    named = (root_ / "out" / ".." / "user" / read.name).string();
                } else if (alias == "symlink") {
                    fs::create_symlink(user(read.name), named);
                } else {
                    fs::create_hard_link(user(read.name), named);
                }
                Row row;
                row.title = read.name + " / " + subject + " / " + alias;
                row.args = {user(read.name == "in.ec3" ? read.name : "in.ec3")};
                for (const std::string& a : read.road) row.args.push_back(a == "@" ? user(read.name) : a);
                row.args.push_back("-o");
                row.args.push_back(write == Write::output ? named : output);
                if (write == Write::metadata_json) {
                    row.args.insert(row.args.end(), {"--metadata-json", named});
                } else if (write == Write::report) {
                    row.args.insert(row.args.end(), {"--report-json", named});
                } else if (write == Write::objects16) {
                    row.args.push_back("--keep-raw");
                }
                if (n % 2 == 1) row.args.push_back("--dry-run");
                row.status = 2;
                const std::string message = subject + " is the same file as " + read.described + ": " + named;
                if (write == Write::report) {
                    row.err = "kyr_cli: error: " + message + "\n";
                } else {
                    const char* field = write == Write::metadata_json ? "metadata_json_path" : "output_path";
                    row.err = std::string("[error] ") + field + ": " + message + "\n";
                }
                rows.push_back(row);
                ++n;
            }
        }
    }

    // Names the tool used to take for its spool: whatever is there is the
    // user's, an input or a bed, and is read, never removed.
    const std::string s1 = out("s1.wav");
    fs::copy_file(user("in.ec3"), s1 + ".spool.f32");
    rows.push_back({"input at the former spool name",
                    {s1 + ".spool.f32", "--speaker-layout", "5.1", "-o", s1, "--bed", user("bed.raw"), "--quiet"},
                    0,
                    "",
                    {"out/s1.wav", "out/s1.wav.report.json"}});
    const std::string s2 = out("s2.wav");
    fs::copy_file(user("bed.raw"), s2 + ".spool.f32");
    rows.push_back({"bed at the former spool name",
                    {user("in.ec3"), "--speaker-layout", "5.1", "-o", s2, "--bed", s2 + ".spool.f32", "--quiet"},
                    0,
                    "",
                    {"out/s2.wav", "out/s2.wav.report.json"}});
    // The kept intermediate's documented name: something there is refused.
    const std::string s3 = out("s3.wav");
    kyr::test::write_file(s3 + ".objects16.f32le", {1, 2, 3});
    rows.push_back({"objects16 intermediate there already",
                    {user("in.ec3"), "-o", s3, "--bed", user("bed.raw"), "--keep-raw"},
                    2,
                    "[error] output_path: the objects16 intermediate (keep_raw) exists already and is never "
                    "replaced: " +
                        s3 + ".objects16.f32le\n",
                    {}});
    // Archives that inflate to gigabytes are refused at once, in little
    // memory, by the validation that reads them.
    fs::copy_file(shared("hrtf/bomb_coefficients.kyrhrtf"), user("bomb.kyrhrtf"));
    fs::copy_file(shared("hrtf/bomb_kernels.npz"), user("bomb.npz"));
    rows.push_back({"compiled HRTF cache bomb",
                    {user("in.ec3"), "--binaural", "--compiled-hrtf-cache", user("bomb.kyrhrtf"), "-o", out("b1.wav"),
                     "--bed", user("bed.raw"), "--quiet"},
                    2,
                    "[error] hrtf_path: coefficients must be <c16(36, 2, 77)\n",
                    {},
                    true});
    rows.push_back({"kernel tables bomb",
                    {user("in.ec3"), "--binaural", "--compiled-hrtf-cache", user("c.kyrhrtf"), "--kernels",
                     user("bomb.npz"), "-o", out("b2.wav"), "--bed", user("bed.raw"), "--quiet"},
                    2,
                    "[error] kernels_path: kernel table member qmf_synthesis_basis.npy has an unexpected dtype/shape\n",
                    {},
                    true});
    // Options on roads that would drop them unseen.
    const std::string kernels_road =
        "kyr_cli: error: --kernels 只作用于 --binaural 的编译 HRTF 缓存（.kyrhrtf）路径；个性化模型、扬声器与 ADM "
        "输出不使用滤波器组表\n";
    rows.push_back({"kernels beside a personalized model",
                    {user("in.ec3"), "--binaural", "--personalized-headphone", user("m.personalized_headphone"),
                     "--kernels", "/dev/zero", "-o", out("k1.wav")},
                    2,
                    kernels_road,
                    {}});
    rows.push_back({"kernels on the speaker road",
                    {user("in.ec3"), "--speaker-layout", "5.1", "--kernels", user("k.npz"), "-o", out("k2.wav")},
                    2,
                    kernels_road,
                    {}});
    rows.push_back({"empty speaker layout",
                    {user("in.ec3"), "--speaker-layout", "", "-o", out("e.wav")},
                    2,
                    "kyr_cli: error: --speaker-layout: invalid choice: '' (choose from 2.0, 3.1, 4.0, 5.1, 7.1, 5.1.2, "
                    "5.1.4, 7.1.2, 7.1.4, 9.1.4, 9.1.6, 6.0)\n",
                    {}});
    // The default cache folder holds a link loop beside the one cache.
    rows.push_back({"link loop in the default cache folder",
                    {user("in.ec3"), "--binaural", "-o", out("d.wav"), "--bed", user("bed.raw"), "--dry-run"},
                    0,
                    "",
                    {}});
    // The programme taken for the optional model path.
    rows.push_back({"programme taken for the model",
                    {"--binaural", "-o", out("o.wav"), "--personalized-headphone", user("in.ec3")},
                    2,
                    "kyr_cli: error: the following arguments are required: input (--personalized-headphone took " +
                        user("in.ec3") + " as its model path)\n",
                    {}});

    const auto contents = user_files();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        const auto before_files = user_stamps();
        const auto before_tree = tree_of(root_);
        Child run = start(row.args, "row");
        long peak_kib = 0;
        const int status = run.finish(&peak_kib);
        EXPECT_EQ(status, row.status) << run.err();
        EXPECT_NE(run.err().find(row.err), std::string::npos) << run.err();
        if (row.memory_bounded) {
            EXPECT_LT(peak_kib, 512L * 1024);
        }
        EXPECT_EQ(user_stamps(), before_files);
        std::set<std::string> left;
        for (const std::string& p : tree_of(root_)) {
            if (before_tree.count(p) == 0 && p.rfind("logs", 0) != 0) left.insert(p);
        }
        EXPECT_EQ(left, row.may_leave);
        EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
    }
    EXPECT_TRUE(user_files() == contents);
}

// A road of the conversion and the line of its standard output at which a
// signal is sent.
enum class Point { ffmpeg, render, finish };

struct Road {
    std::string name;
    std::vector<std::string> args;
};

// Signals at each point of each road: while ffmpeg decodes the core, while
// frames are rendered, while the product is finished.  Each ends the
// conversion as cancelled with 128 + the signal (a signal in the last
// instant of the finish may find the product complete: then it stands, and
// nothing else), and nothing is left but the report: no product, no
// partial file, no spool, no kept intermediate, no work folder, no ffmpeg.
TEST_F(CliSafety, SignalsAtEveryPointLeaveNothingBehind) {
    const std::vector<Road> roads = {
        {"adm", {}},
        {"speaker", {"--speaker-layout", "7.1.4", "--keep-raw"}},
        {"binaural", {"--binaural", "--compiled-hrtf-cache", user("c.kyrhrtf")}},
    };
    const std::vector<int> signals = {SIGHUP, SIGINT, SIGTERM, SIGXFSZ};
    const std::string pids = (root_ / "ffmpeg.pids").string();
    const std::string wrapper =
        kyr::test::write_ffmpeg_script((root_ / "ffmpeg-wrapper").string(), pids, "exec ffmpeg \"$@\"");
    // For the signal while ffmpeg decodes: a decode that has given nothing
    // yet and would take long, so that the signal finds it running however
    // late a busy machine delivers it.
    const std::string held_wrapper =
        kyr::test::write_ffmpeg_script((root_ / "ffmpeg-held").string(), pids, "exec sleep 300");

    const auto is_progress = [](const std::string& line, const std::string& stage) {
        const std::string head = "[" + stage + "] ";
        return line.rfind(head, 0) == 0 && line.size() > head.size() && std::isdigit(line[head.size()]) != 0;
    };
    struct Extra {
        int road;
        int sig;
        Point point;
    };
    std::vector<Extra> runs;
    // Every road meets every point, every signal every point.
    for (int r = 0; r < 3; ++r) {
        for (int s = 0; s < 4; ++s) runs.push_back({r, signals[s], static_cast<Point>((r + s) % 3)});
    }
    // Any other signal that ends a program is taken the same way.
    runs.push_back({1, SIGQUIT, Point::render});
    runs.push_back({0, SIGUSR1, Point::render});
    runs.push_back({2, SIGRTMIN + 2, Point::render});

    const auto input_before = read_text(user("in.ec3"));
    for (const Extra& x : runs) {
        const Road& road = roads[static_cast<size_t>(x.road)];
        SCOPED_TRACE(road.name + " signal " + std::to_string(x.sig) + " point " +
                     std::to_string(static_cast<int>(x.point)));
        fs::remove(pids);
        std::vector<std::string> args = {
            user("in.ec3"),     "-o", out("p.wav"), "--ffmpeg", x.point == Point::ffmpeg ? held_wrapper : wrapper,
            "--progress-every", "10"};
        args.insert(args.end(), road.args.begin(), road.args.end());
        Child run = start(args, "signal");
        ASSERT_GT(run.pid(), 0);
        bool reached = false;
        switch (x.point) {
            case Point::ffmpeg: reached = kyr::test::wait_until([&] { return !pids_in(pids).empty(); }); break;
            case Point::render:
                reached = run.wait_for_line([](const std::string& l) { return l.find("] 20/") != std::string::npos; });
                break;
            case Point::finish:
                reached = run.wait_for_line([&](const std::string& l) {
                    return road.name == "adm" ? l == "[output] finalizing the output" : is_progress(l, "output");
                });
                break;
        }
        ASSERT_TRUE(reached) << run.out() << run.err();
        ::kill(run.pid(), x.sig);
        const int status = run.finish();
        std::set<std::string> allowed = {"p.wav.report.json"};
        if (status == 0 && x.point == Point::finish) {
            allowed.insert("p.wav");
            if (road.name == "speaker") allowed.insert("p.wav.objects16.f32le");
        } else {
            EXPECT_EQ(status, 128 + x.sig) << run.err();
            EXPECT_NE(run.err().find("kyr_cli: interrupted by "), std::string::npos) << run.err();
            EXPECT_NE(run.out().find("\nresult: KYR_ERR_CANCELLED\n"), std::string::npos) << run.out();
        }
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(root_ / "out")) left.insert(e.path().filename().string());
        EXPECT_EQ(left, allowed);
        EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
        for (const pid_t pid : pids_in(pids)) {
            EXPECT_FALSE(kyr::test::process_running(pid)) << "ffmpeg " << pid;
        }
        for (const std::string& name : left) fs::remove(root_ / "out" / name);
    }
    EXPECT_EQ(read_text(user("in.ec3")), input_before);
}

// A file-size limit (ulimit -f): the write that passes it fails (the
// program takes SIGXFSZ for its own writes without dying), and the task
// ends as an output failure that says so, with nothing left but the
// report.  Without a core PCM given, ffmpeg decodes into a pipe, so the
// product meets the limit all the same.
TEST_F(CliSafety, FileSizeLimitEndsTheTaskAsAWriteFailure) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"decode", {"--speaker-layout", "7.1.4"}, ": File too large\n"},
        {"adm", {"--bed", user("bed.raw")}, ": File too large\n"},
        {"speaker", {"--bed", user("bed.raw"), "--speaker-layout", "7.1.4"}, ": File too large\n"},
        {"speaker keeping objects16",
         {"--bed", user("bed.raw"), "--speaker-layout", "2.0", "--keep-raw"},
         ": File too large\n"},
        {"binaural",
         {"--bed", user("bed.raw"), "--binaural", "--compiled-hrtf-cache", user("c.kyrhrtf")},
         ": File too large\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {user("in.ec3"), "-o", out("f.wav"), "--quiet"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child run = start(args, "limit", 1 << 20);
        EXPECT_EQ(run.finish(), 1) << run.err();
        EXPECT_NE(run.err().find(c.err), std::string::npos) << run.err();
        EXPECT_EQ(run.out().find("result: KYR_ERR_INPUT_FORMAT"), std::string::npos) << run.out();
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(root_ / "out")) left.insert(e.path().filename().string());
        EXPECT_EQ(left, std::set<std::string>{"f.wav.report.json"});
        EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
        fs::remove(out("f.wav.report.json"));
    }
}

}  // namespace
