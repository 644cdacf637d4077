// The built kyr_cli pointed at places sure to fail and at symbolic links: a
// written path under a regular file or a link that leads nowhere, a name
// longer than its file system takes (its own or the name of a file made
// beside it), a read-only disk, /proc, a work folder that is no folder or
// takes a written path's place, a link that leads nowhere, a FIFO nobody
// reads, a terminal as the output and an empty input are refused before
// anything starts, dry run or not, with the same words and nothing made;
// links to regular files are written through, the link staying a link; a
// work folder made for the run is removed after it; the task's own folder
// there, swapped for a link while ffmpeg runs, leads nowhere else, its
// files are named by their ordinary paths, and without /proc it is not
// used by name; outputs named through
// /dev or /proc get no default report; an input named through /dev/stdin is
// read as the file there, by the tool and by ffmpeg; a report that cannot
// be written names a long path by its ends and a folder that cannot be made
// by the folder's own reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/child_process.h"
#include "tools/cli_fixtures.h"
#include "tools/cli_root.h"
#include "tools/scratch_mount.h"
#include "tools/test_env.h"

namespace {

namespace fs = std::filesystem;
using kyr::test::Child;
using kyr::test::read_text;
using kyr::test::tree_of;

// A path as the messages show it: a path longer than 160 bytes keeps its
// first and last 72 around "...".
std::string shown(const std::string& path) {
    return path.size() <= 160 ? path : path.substr(0, 72) + "..." + path.substr(path.size() - 72);
}

// In a child about to run the tool as root: gives up the powers to pass
// over a file's permissions (writing and searching any folder), for itself
// and for what it runs: out of the bounding set, the inheritable set and
// the ambient set, so that exec does not give them back.
bool without_permission_override() {
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return false;
    for (const int power : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        if (::prctl(PR_CAPBSET_DROP, power, 0, 0, 0) != 0) return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (__user_cap_data_struct& d : data) {
        d.inheritable = 0;
        d.effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

// What each path of a tree is, not following links ('l' a link, 'p' a
// FIFO, 'f' a regular file, ...), and where each link leads.
std::map<std::string, std::string> kinds_in(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const std::string& p : tree_of(root)) {
        const fs::path at = root / p;
        const fs::file_type type = fs::symlink_status(at).type();
        out[p] = type == fs::file_type::symlink     ? "l " + fs::read_symlink(at).string()
                 : type == fs::file_type::fifo      ? "p"
                 : type == fs::file_type::regular   ? "f"
                 : type == fs::file_type::directory ? "d"
                                                    : "o";
    }
    return out;
}

// Whether standard error is exactly one error line, `issue` + `head` + the
// path + `tail`, and then `last`: the path whole, or, when that line would
// not fit a validation issue's 255 bytes, by its ends (a start and an end
// of it around "...") so that the line fits and `tail` is never cut off.
::testing::AssertionResult one_error(const std::string& err, const std::string& issue, const std::string& head,
                                     const std::string& path, const std::string& tail, const std::string& last) {
    const auto failure = [&](const std::string& why) { return ::testing::AssertionFailure() << why << "\n" << err; };
    const std::string start = issue + head;
    const std::string end = tail + "\n" + last;
    if (err.size() < start.size() + end.size() || err.compare(0, start.size(), start) != 0 ||
        err.compare(err.size() - end.size(), end.size(), end) != 0) {
        return failure("not " + start + "<path>" + end);
    }
    const std::string shown_path = err.substr(start.size(), err.size() - start.size() - end.size());
    const size_t message = head.size() + shown_path.size() + tail.size();
    if (shown_path == path) {
        if (message > 255 && !issue.empty() && issue[0] == '[') return failure("the whole path does not fit");
        return ::testing::AssertionSuccess();
    }
    const size_t cut = shown_path.find("...");
    if (cut == std::string::npos || cut < 8 || shown_path.size() - cut - 3 < 8) return failure("not shown by its ends");
    const std::string first = shown_path.substr(0, cut);
    const std::string final = shown_path.substr(cut + 3);
    if (path.compare(0, first.size(), first) != 0 || path.size() < final.size() ||
        path.compare(path.size() - final.size(), final.size(), final) != 0) {
        return failure("the ends are not the path's");
    }
    if (message > 255) return failure("longer than a validation issue holds");
    return ::testing::AssertionSuccess();
}

// The longest line of a text.
size_t longest_line(const std::string& text) {
    std::istringstream in(text);
    size_t most = 0;
    for (std::string line; std::getline(in, line);) most = line.size() > most ? line.size() : most;
    return most;
}

// A 3 s generated programme with its decoded core and its MP4 container,
// made once for the program.
class CliPlaces : public kyr::test::CliTest<CliPlaces> {
protected:
    CliPlaces() : CliTest({"user", "tmp", "logs"}) {}

    static void SetUpTestSuite() {
        make_shared_folder();
        kyr::test::make_programme(shared("gen"), "p", "--seconds 3 --container mp4");
    }

    void SetUp() override {
        CliTest::SetUp();
        fs::copy_file(shared("gen/p.ec3"), user("in.ec3"));
        fs::copy_file(shared("gen/p.core_f32le.raw"), user("bed.raw"));
        fs::copy_file(shared("gen/p.mp4"), user("in.mp4"));
    }

    // The input, its core and a quiet run: the conversion needs no ffmpeg.
    std::vector<std::string> base_args() const { return {user("in.ec3"), "--bed", user("bed.raw"), "--quiet"}; }

    // The tool run by the shell as `shell` says: "$0" is the tool, "$@" its
    // arguments (for redirections the test cannot make itself).
    Child start_in_shell(const std::string& shell, std::vector<std::string> args, const std::string& log) {
        args.insert(args.begin(), {"/bin/sh", "-c", shell, KYR_CLI_PROGRAM});
        return child(std::move(args), "logs/" + log + ".err");
    }

    // The longest file name the test's file system takes.
    size_t name_max() const { return static_cast<size_t>(::pathconf(root_.c_str(), _PC_NAME_MAX)); }
};

// Places a run is sure to fail at, each refused by validation (the
// library's for the output, the metadata JSON and the work folder; the
// tool's for the report) before anything is decoded, with and without
// --dry-run alike: exit 2, the path (by its ends when long), what is wrong
// and the system's reason; nothing made, nothing there changed.  Also two
// written links that lead to one file, a report or metadata JSON FIFO that
// no process reads, a terminal as the output and an empty input, which a
// dry run used to accept.
TEST_F(CliPlaces, PlacesSureToFailAreRefusedBeforeTheRun) {
    const bool root = ::geteuid() == 0;
    // A read-only disk of the test's own, and a terminal (a pseudo-terminal
    // held by the test).
    std::string no_mount;
    std::unique_ptr<kyr::test::ScratchMount> ro;
    if (kyr::test::ScratchMount::available(&no_mount)) {
        ro = std::make_unique<kyr::test::ScratchMount>(root_ / "ro", 64 * 1024);
        ASSERT_TRUE(ro->ok()) << ro->error();
        ASSERT_TRUE(ro->set_read_only(true));
    }
    std::string terminal;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 && ::ptsname(master) != nullptr) {
        terminal = ::ptsname(master);
    }
    fs::create_directories(root_ / "here");
    kyr::test::write_file(at("here/f"), {1, 2, 3});
    kyr::test::write_file(at("here/t.wav"), {4, 5, 6});
    ASSERT_EQ(::mkfifo(at("here/fifo").c_str(), 0600), 0);
    const int bound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(bound, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock = at("here/sock");
    ASSERT_LT(sock.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(::bind(bound, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (root) {
        ASSERT_EQ(::mknod(at("here/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    }
    fs::create_symlink(at("nowhere/t.wav"), at("here/dangling"));
    fs::create_symlink("gone.json", at("here/dangling-near"));
    fs::create_symlink("loop", at("here/loop"));
    fs::create_symlink(at("here/t.wav"), at("here/la"));
    fs::create_symlink("t.wav", at("here/lb"));
    kyr::test::write_file(at("here/empty.ec3"), {});
    kyr::test::write_file(at("here/empty.raw"), {});

    const size_t most = name_max();
    // A name of `bytes` bytes ending in ".wav".
    const auto name = [](size_t bytes) { return std::string(bytes - 4, 'n') + ".wav"; };
    const std::string long_name = at("out/" + name(most + 1));
    const std::string no_partial = at("out/" + name(most - 18));  // its ".<n>.partial" is one byte too long
    const std::string no_spool = at("out/" + name(most - 20));    // fits ".<n>.partial", not ".<n>.spool.f32"
    const std::string no_report = at("out/" + name(most - 30));   // "<name>.report.json.<n>.partial" too long
    const std::string under_file_long = at("here/f/" + std::string(600, 'd') + "/m.json");
    const std::string fifo = at("here/fifo");
    const std::string file = at("here/f");
    const std::string not_a_folder = ": Not a directory (" + file + " is a regular file)";
    const std::string name_over = " bytes, longer than its file system takes (at most " + std::to_string(most) + "): ";
    const std::string beside_over = " made beside it (up to " + std::to_string(most + 1) +
                                    " bytes; its file system takes at most " + std::to_string(most) + "): ";
    const std::string too_long = ": File name too long";
    const std::string kept = ", which does not exist; a link is written through, never replaced";
    const std::string dangling_under =
        ": " + at("here/dangling") + " is a symbolic link that leads nowhere (to " + at("nowhere/t.wav") + ")";
    const std::string read_only = ": Read-only file system (" + at("ro") + " is mounted read-only)";
    // A descriptor no run has open.
    const std::string unopened = "/proc/self/fd/987";
    const std::string in_proc = ": no file can be made in /proc/self/fd (the kernel's /proc)";

    // The error says `head`, the path (whole, or by its ends when long) and
    // `tail`; as a validation issue of `field` (then the configuration is
    // rejected), or as the tool's own error when `field` is empty.
    struct Row {
        std::string title;
        std::vector<std::string> args;  // after the input, its core and -o out/x.wav
        std::string field;
        std::string head;
        std::string path;
        std::string tail;
        bool needs_root = false;
        bool needs_mount = false;
        bool needs_terminal = false;
        std::string input{};  // instead of the programme's stream
    };
    const std::string reported = "the report path";
    const std::vector<Row> rows = {
        {"output under a regular file",
         {"-o", at("here/f/x.wav")},
         "output_path",
         "the output path cannot be made: ",
         at("here/f/x.wav"),
         not_a_folder},
        {"report under a regular file",
         {"--report-json", at("here/f/r.json")},
         "",
         "the report path cannot be made: ",
         at("here/f/r.json"),
         not_a_folder},
        {"metadata JSON under a regular file",
         {"--metadata-json", at("here/f/m.json")},
         "metadata_json_path",
         "the metadata JSON path cannot be made: ",
         at("here/f/m.json"),
         not_a_folder},
        {"metadata JSON by a long path under a regular file",
         {"--metadata-json", under_file_long},
         "metadata_json_path",
         "the metadata JSON path cannot be made: ",
         under_file_long,
         not_a_folder},
        {"output name too long",
         {"-o", long_name},
         "output_path",
         "the output path has a name of " + std::to_string(most + 1) + name_over,
         long_name,
         too_long},
        {"report name too long",
         {"--report-json", long_name},
         "",
         "the report path has a name of " + std::to_string(most + 1) + name_over,
         long_name,
         too_long},
        {"metadata JSON name too long",
         {"--metadata-json", long_name},
         "metadata_json_path",
         "the metadata JSON path has a name of " + std::to_string(most + 1) + name_over,
         long_name,
         too_long},
        {"output without room for its unfinished file",
         {"-o", no_partial},
         "output_path",
         "the output path is too long for the name <name>.<n>.partial" + beside_over,
         no_partial,
         too_long},
        {"speaker output without room for its spool",
         {"-o", no_spool, "--speaker-layout", "5.1", "--report-json", at("logs/r.json")},
         "output_path",
         "the output path is too long for the name <name>.<n>.spool.f32" + beside_over,
         no_spool,
         too_long},
        {"default report without room for its unfinished file",
         {"-o", no_report},
         "",
         "the report path is too long for the name <name>.<n>.partial" + beside_over,
         no_report + ".report.json",
         too_long},
        {"work folder a regular file",
         {"--work-dir", file},
         "work_dir",
         "the work folder (work_dir) is a regular file: ",
         file,
         "; it must be a folder (Not a directory)"},
        {"work folder a FIFO",
         {"--work-dir", fifo},
         "work_dir",
         "the work folder (work_dir) is a FIFO (named pipe): ",
         fifo,
         "; it must be a folder (Not a directory)"},
        {"work folder a socket",
         {"--work-dir", sock},
         "work_dir",
         "the work folder (work_dir) is a socket: ",
         sock,
         "; it must be a folder (Not a directory)"},
        {"work folder a character device",
         {"--work-dir", at("here/null")},
         "work_dir",
         "the work folder (work_dir) is a character device: ",
         at("here/null"),
         "; it must be a folder (Not a directory)",
         true},
        {"work folder a dangling link",
         {"--work-dir", at("here/dangling")},
         "work_dir",
         "the work folder (work_dir) is a symbolic link that leads nowhere: ",
         at("here/dangling"),
         " leads to " + at("nowhere/t.wav") + ", which does not exist"},
        {"work folder under a regular file",
         {"--work-dir", at("here/f/w")},
         "work_dir",
         "the work folder (work_dir) cannot be made: ",
         at("here/f/w"),
         not_a_folder},
        {"output a dangling link",
         {"-o", at("here/dangling")},
         "output_path",
         "the output path is a symbolic link that leads nowhere: ",
         at("here/dangling"),
         " leads to " + at("nowhere/t.wav") + kept},
        {"report a dangling link",
         {"--report-json", at("here/dangling-near")},
         "",
         "the report path is a symbolic link that leads nowhere: ",
         at("here/dangling-near"),
         " leads to " + at("here/gone.json") + kept},
        {"metadata JSON a dangling link",
         {"--metadata-json", at("here/dangling")},
         "metadata_json_path",
         "the metadata JSON path is a symbolic link that leads nowhere: ",
         at("here/dangling"),
         " leads to " + at("nowhere/t.wav") + kept},
        {"output a link loop",
         {"-o", at("here/loop")},
         "output_path",
         "the output path cannot be followed: ",
         at("here/loop"),
         ": Too many levels of symbolic links"},
        {"two links to one file",
         {"-o", at("here/la"), "--metadata-json", at("here/lb")},
         "metadata_json_path",
         "the metadata JSON path is the same file as the output: ",
         at("here/lb"),
         ""},
        {"report a FIFO that no process reads",
         {"--report-json", fifo},
         "",
         "the report path is a FIFO (named pipe) that no process reads: ",
         fifo,
         ""},
        {"metadata JSON a FIFO that no process reads",
         {"--metadata-json", fifo},
         "metadata_json_path",
         "the metadata JSON path is a FIFO (named pipe) that no process reads: ",
         fifo,
         ""},
        {"output under a dangling link",
         {"-o", at("here/dangling/x.wav")},
         "output_path",
         "the output path cannot be made: ",
         at("here/dangling/x.wav"),
         dangling_under},
        {"report under a dangling link",
         {"--report-json", at("here/dangling-near/r.json")},
         "",
         "the report path cannot be made: ",
         at("here/dangling-near/r.json"),
         ": " + at("here/dangling-near") + " is a symbolic link that leads nowhere (to " + at("here/gone.json") + ")"},
        {"metadata JSON deep under a dangling link",
         {"--metadata-json", at("here/dangling/a/b/m.json")},
         "metadata_json_path",
         "the metadata JSON path cannot be made: ",
         at("here/dangling/a/b/m.json"),
         dangling_under},
        {"work folder under a dangling link",
         {"--work-dir", at("here/dangling/w")},
         "work_dir",
         "the work folder (work_dir) cannot be made: ",
         at("here/dangling/w"),
         dangling_under},
        {"work folder at the output",
         {"--work-dir", at("out/x.wav")},
         "work_dir",
         "the work folder (work_dir) cannot be made: ",
         at("out/x.wav"),
         ": it is " + at("out/x.wav") + ", the output"},
        {"work folder inside the output",
         {"--work-dir", at("out/x.wav/w")},
         "work_dir",
         "the work folder (work_dir) cannot be made: ",
         at("out/x.wav/w"),
         ": it lies inside " + at("out/x.wav") + ", the output"},
        {"work folder through the output",
         {"--work-dir", at("out/x.wav/..")},
         "work_dir",
         "the work folder (work_dir) cannot be made: ",
         at("out/x.wav/.."),
         ": it leads through " + at("out/x.wav") + ", the output"},
        {"work folder through the report",
         {"--report-json", at("r/r.json"), "--work-dir", at("r/r.json/../w")},
         "",
         "the work folder (work_dir) cannot be made: ",
         at("r/r.json/../w"),
         ": it leads through " + at("r/r.json") + ", the report"},
        {"work folder at the metadata JSON",
         {"--metadata-json", at("here/m.json"), "--work-dir", at("here/m.json")},
         "work_dir",
         "the work folder (work_dir) cannot be made: ",
         at("here/m.json"),
         ": it is " + at("here/m.json") + ", the metadata JSON"},
        {"work folder at the default report",
         {"--work-dir", at("out/x.wav.report.json")},
         "",
         "the work folder (work_dir) cannot be made: ",
         at("out/x.wav.report.json"),
         ": it is " + at("out/x.wav.report.json") + ", the report"},
        {"work folder inside the report",
         {"--report-json", at("r/r.json"), "--work-dir", at("r/r.json/w")},
         "",
         "the work folder (work_dir) cannot be made: ",
         at("r/r.json/w"),
         ": it lies inside " + at("r/r.json") + ", the report"},
        {"output in /proc", {"-o", unopened}, "output_path", "the output path cannot be made: ", unopened, in_proc},
        {"report in /proc", {"--report-json", unopened}, "", "the report path cannot be made: ", unopened, in_proc},
        {"empty input",
         {},
         "input_path",
         "the input is empty: ",
         at("here/empty.ec3"),
         "",
         false,
         false,
         false,
         at("here/empty.ec3")},
        {"empty core PCM",
         {"--bed", at("here/empty.raw")},
         "bed_path",
         "the core PCM (bed_path) is empty: ",
         at("here/empty.raw"),
         ""},
        {"output a terminal",
         {"-o", terminal},
         "output_path",
         "the output path is a terminal: ",
         terminal,
         "; a product's header is completed after its audio, so it must be a regular file or a device that "
         "accepts seeks, such as /dev/null",
         false,
         false,
         true},
        {"output on a read-only disk",
         {"-o", at("ro/new/x.wav")},
         "output_path",
         "the output path cannot be made: ",
         at("ro/new/x.wav"),
         read_only,
         false,
         true},
        {"report on a read-only disk",
         {"--report-json", at("ro/r.json")},
         "",
         "the report path cannot be made: ",
         at("ro/r.json"),
         read_only,
         false,
         true},
        {"metadata JSON on a read-only disk",
         {"--metadata-json", at("ro/m.json")},
         "metadata_json_path",
         "the metadata JSON path cannot be made: ",
         at("ro/m.json"),
         read_only,
         false,
         true},
        {"work folder of a container on a read-only disk",
         {"--work-dir", at("ro/w")},
         "work_dir",
         "the work folder (work_dir) cannot be made: ",
         at("ro/w"),
         read_only + "; a container's stream is extracted there",
         false,
         true,
         false,
         user("in.mp4")},
    };

    const auto kinds_before = kinds_in(root_ / "here");
    for (const Row& row : rows) {
        if (row.needs_root && !root) {
            std::printf("[ SKIPPED  ] %s: making device nodes (mknod) needs root\n", row.title.c_str());
            continue;
        }
        if (row.needs_mount && ro == nullptr) {
            std::printf("[ SKIPPED  ] %s: %s\n", row.title.c_str(), no_mount.c_str());
            continue;
        }
        if (row.needs_terminal && terminal.empty()) {
            std::printf("[ SKIPPED  ] %s: no pseudo-terminal here\n", row.title.c_str());
            continue;
        }
        for (const bool dry : {false, true}) {
            SCOPED_TRACE(row.title + (dry ? " / dry run" : ""));
            std::vector<std::string> args = base_args();
            if (!row.input.empty()) args[0] = row.input;
            args.insert(args.end(), {"-o", at("out/x.wav")});
            args.insert(args.end(), row.args.begin(), row.args.end());
            if (dry) args.push_back("--dry-run");
            const auto before = tree_of(root_);
            Child run = start(args, "row");
            EXPECT_EQ(run.finish(nullptr, 60), 2) << run.err();
            const std::string issue = row.field.empty() ? "kyr_cli: error: " : "[error] " + row.field + ": ";
            const std::string last = row.field.empty() ? "" : "kyr_cli: error: configuration rejected (1 issue(s))\n";
            EXPECT_TRUE(one_error(run.err(), issue, row.head, row.path, row.tail, last));
            EXPECT_EQ(run.out(), "");  // not accepted, not begun
            std::set<std::string> left;
            for (const std::string& p : tree_of(root_)) {
                if (before.count(p) == 0 && p.rfind("logs", 0) != 0) left.insert(p);
            }
            EXPECT_EQ(left, std::set<std::string>{});
            EXPECT_EQ(kinds_in(root_ / "here"), kinds_before);
            EXPECT_EQ(kyr::test::read_file(file), (std::vector<uint8_t>{1, 2, 3}));
            EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
        }
    }
    ::close(bound);
    if (master >= 0) ::close(master);
}

// A link to a regular file is written through: the product, the report and
// the metadata JSON go to the files the links lead to (through a relative
// link, an absolute one and a chain of two), which they replace whole,
// nothing is made beside them, and each link stays the same link.  The
// product holds the bytes it holds in a plain file.  With a scratch disk of
// the test's own, a spooled speaker product goes through a link onto that
// other disk.
TEST_F(CliPlaces, LinksAreWrittenThrough) {
    struct Road {
        std::string name;
        std::vector<std::string> args;
        bool other_disk;
    };
    std::vector<Road> roads = {{"adm", {}, false}};
    std::string why;
    std::unique_ptr<kyr::test::ScratchMount> disk;
    if (kyr::test::ScratchMount::available(&why)) {
        disk = std::make_unique<kyr::test::ScratchMount>(root_ / "disk", 16 * 1024 * 1024);
        ASSERT_TRUE(disk->ok()) << disk->error();
        roads.push_back({"speaker spooled",
                         {"--speaker-layout", "5.1", "--speaker-format", "int24", "--clip-action", "float32"},
                         true});
    } else {
        std::printf("[ SKIPPED  ] a link onto another disk: %s\n", why.c_str());
    }
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        // Onto another disk: the links lie on a disk that is then made
        // read-only, so that nothing of the run (the unfinished product,
        // the spool, the report's temporary file) may be made beside them.
        const fs::path near = road.other_disk ? root_ / "disk" : root_ / ("near-" + road.name);
        const fs::path far = root_ / ("far-" + road.name);
        fs::create_directories(near);
        fs::create_directories(far);
        for (const char* name : {"product.wav", "report.json", "metadata.json"}) {
            kyr::test::write_file((far / name).string(), {'o', 'l', 'd'});
        }
        // Relative for the product, a chain of two for the report,
        // absolute for the metadata JSON.
        fs::create_symlink(fs::relative(far / "product.wav", near), near / "o.wav");
        fs::create_symlink("chain", near / "r.json");
        fs::create_symlink((far / "report.json").string(), near / "chain");
        fs::create_symlink((far / "metadata.json").string(), near / "m.json");
        const auto links_before = kinds_in(near);
        if (road.other_disk) {
            ASSERT_TRUE(disk->set_read_only(true));
        }

        std::vector<std::string> plain = base_args();
        plain.insert(plain.end(), {"-o", at("ref-" + road.name + ".wav"), "--report-json", at("logs/ref.json")});
        plain.insert(plain.end(), road.args.begin(), road.args.end());
        Child reference = start(plain, "reference");
        ASSERT_EQ(reference.finish(nullptr, 120), 0) << reference.err();

        std::vector<std::string> args = base_args();
        args.insert(args.end(), {"-o", (near / "o.wav").string(), "--report-json", (near / "r.json").string(),
                                 "--metadata-json", (near / "m.json").string()});
        args.insert(args.end(), road.args.begin(), road.args.end());
        Child run = start(args, "links");
        ASSERT_EQ(run.finish(nullptr, 120), 0) << run.err();

        EXPECT_EQ(kinds_in(near), links_before);
        std::set<std::string> in_far;
        for (const auto& e : fs::directory_iterator(far)) in_far.insert(e.path().filename().string());
        EXPECT_EQ(in_far, (std::set<std::string>{"metadata.json", "product.wav", "report.json"}));
        EXPECT_TRUE(kyr::test::read_file((far / "product.wav").string()) ==
                    kyr::test::read_file(at("ref-" + road.name + ".wav")));
        const std::string report = read_text((far / "report.json").string());
        EXPECT_EQ(report.rfind("{\n  \"status\": 0,\n", 0), 0u) << report;
        const std::string metadata = read_text((far / "metadata.json").string());
        EXPECT_NE(metadata.find("\n  \"frames\": "), std::string::npos) << metadata;
        EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
    }
}

// A link to a FIFO is written in place through the link, whoever's link it
// is: the report into /dev/stdout (a pipe here, whose /proc name leads
// nowhere as a path), the metadata JSON through a link of the user's to a
// FIFO that a process reads; the links and the FIFO stay what they were.
TEST_F(CliPlaces, LinksToPipesAreWrittenInPlace) {
    const std::string fifo = at("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    fs::create_symlink("pipe", at("to-pipe"));
    std::vector<std::string> args = base_args();
    args.insert(args.end(), {"-o", at("out/x.wav"), "--report-json", "/dev/stdout", "--metadata-json", at("to-pipe")});
    Child run = start(args, "pipes");
    EXPECT_EQ(run.finish(nullptr, 60), 0) << run.err();
    EXPECT_NE(run.out().find("{\n  \"status\": 0,\n"), std::string::npos) << run.out();
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(reader);
    EXPECT_NE(got.find("\n  \"frames\": "), std::string::npos) << got;
    EXPECT_EQ(fs::symlink_status(at("to-pipe")).type(), fs::file_type::symlink);
    EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
    EXPECT_EQ(kyr::test::names_in(root_ / "out"), std::set<std::string>{"x.wav"});
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

// A report that cannot be written names its path by its ends, as the
// product's messages do, in the error line of a complete product and of a
// failed conversion and in the summary: the report goes to a 4001-byte path
// of /dev/full, which takes nothing ("No space left on device").
TEST_F(CliPlaces, ReportMessagesShowALongPathByItsEnds) {
    struct stat st {};
    if (::stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full here";
    std::string full = "/dev/";
    while (full.size() < 3997) full += "./";
    full += "full";
    ASSERT_EQ(full.size(), 4001u);
    kyr::test::write_file(user("bad.ec3"), {0x0b, 0x77, 0, 0, 0, 0, 0, 0});
    const std::string reason = ": No space left on device";
    struct Case {
        std::string name;
        std::string input;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"complete product", user("in.ec3"), 1,
         "kyr_cli: error: report: the product is complete, but its report could not be written: " + shown(full) +
             reason + "\n"},
        {"failed conversion", user("bad.ec3"), 1,
         "kyr_cli: error: report: the report of the failed conversion could not be written: " + shown(full) + reason +
             "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = base_args();
        args[0] = c.input;
        args.insert(args.end(), {"-o", at("out/x.wav"), "--report-json", full});
        Child run = start(args, "full");
        EXPECT_EQ(run.finish(nullptr, 60), c.status) << run.err().substr(0, 1000);
        EXPECT_NE(run.err().find(c.err), std::string::npos) << run.err().substr(0, 1000);
        EXPECT_NE(run.out().find("  report        : " + shown(full) + " (not written: No space left on device)\n"),
                  std::string::npos)
            << run.out().substr(0, 1000);
        EXPECT_LT(longest_line(run.out()), 300u);
        EXPECT_LT(longest_line(run.err()), 300u);
    }
}

// A report whose folders cannot be made says why with the reason of the
// folder that could not be made, as the product does: a folder the user
// may not write (as nobody when the test runs as root), which only the
// write can tell.  (A read-only disk is refused before the run.)  So does
// a folder the user may not search, where the names were walked to no
// end at validation: the product (an ADM master, a speaker WAV) and the
// report are named with the system's reason.
TEST_F(CliPlaces, ReportFolderThatCannotBeMadeSaysWhy) {
    const std::string product = "kyr_cli: error: output: cannot open ";
    const std::string report = "kyr_cli: error: report: the report of the failed conversion could not be written: ";
    // Root may write any folder: when the test is root, the tool runs as
    // root without the powers to pass over a file's permissions, so that it
    // is refused as any user is, and still reaches the build and the
    // test's folders (root's own) wherever they lie.
    const bool root = ::geteuid() == 0;
    const std::function<bool()> as_user = [root] { return !root || without_permission_override(); };
    const fs::perms read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    const fs::perms unsearchable = fs::perms::owner_read | fs::perms::owner_write;
    struct Case {
        std::string name;
        fs::perms folder;
        std::string out;  // below the folder
        std::vector<std::string> road;
    };
    const std::vector<Case> cases = {
        {"a folder the user may not write", read_only, "new/o.wav", {}},
        {"a folder the user may not search", unsearchable, "o.wav", {}},
        {"a folder the user may not search, speaker", unsearchable, "o.wav", {"--speaker-layout", "2.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(root_ / "noperm");
        fs::permissions(root_ / "noperm", c.folder);
        if (!root && ::access(at("noperm").c_str(), W_OK) == 0) GTEST_SKIP() << "this user may write any folder";
        const std::string out = at("noperm/" + c.out);
        std::vector<std::string> args = base_args();
        args.insert(args.end(), {"-o", out});
        args.insert(args.end(), c.road.begin(), c.road.end());
        Child run = start(args, "noperm", RLIM_INFINITY, as_user);
        const int status = run.finish(nullptr, 60);
        if (status == 126 && root) GTEST_SKIP() << "root's powers over permissions could not be given up here";
        EXPECT_EQ(status, 1) << run.err();
        EXPECT_NE(run.err().find(product + out + ": Permission denied\n"), std::string::npos) << run.err();
        EXPECT_NE(run.err().find(report + out + ".report.json: Permission denied\n"), std::string::npos) << run.err();
        fs::permissions(root_ / "noperm", fs::perms::owner_all);
        EXPECT_TRUE(fs::is_empty(root_ / "noperm"));
        fs::remove_all(root_ / "noperm");
    }
}

// A work folder that is not there is made for the run, with its missing
// parents, and removed after it, whether the run succeeded or failed; a
// folder that was there stays, with nothing of the run in it.  The ffmpeg
// stand-in notes where the folder of the file it extracts the container's
// stream into (its last argument, reached through the run's descriptor of
// that folder) lies, and runs ffmpeg, or fails.
TEST_F(CliPlaces, WorkFolderMadeForTheRunIsRemoved) {
    const std::string noted = at("logs/extracted");
    const std::string note =
        "for a; do last=${a#file:}; done\nreadlink \"${last%/*}\" >> " + kyr::test::quoted(noted) + "\n";
    const std::string works =
        kyr::test::write_ffmpeg_script(at("ffmpeg-works"), at("logs/pids"), note + "exec ffmpeg \"$@\"");
    const std::string fails = kyr::test::write_ffmpeg_script(at("ffmpeg-fails"), at("logs/pids"), note + "exit 1");
    fs::create_directories(root_ / "kept");
    struct Case {
        std::string name;
        std::string ffmpeg;
        std::string work;  // --work-dir
        int status;
        std::string first;  // the first folder of the work folder that was not there, or the one that was
    };
    const std::vector<Case> cases = {
        {"made, converted", works, at("made/a/b"), 0, at("made")},
        {"made, failed", fails, at("made/a/b"), 1, at("made")},
        {"there, converted", works, at("kept/a"), 0, at("kept")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(noted);
        std::vector<std::string> args = {user("in.mp4"),  "--bed",    user("bed.raw"), "--quiet",    "-o",
                                         at("out/x.wav"), "--ffmpeg", c.ffmpeg,        "--work-dir", c.work};
        Child run = start(args, "work");
        EXPECT_EQ(run.finish(nullptr, 120), c.status) << run.err();
        // The stream went into the task's own folder in the work folder.
        const std::string extracted = read_text(noted);
        const std::string inside = c.work + "/kyr_task_";
        EXPECT_EQ(extracted.compare(0, inside.size(), inside), 0) << extracted;
        if (c.first == at("kept")) {
            EXPECT_EQ(kyr::test::names_in(c.first), std::set<std::string>{});
        } else {
            EXPECT_FALSE(fs::exists(c.first));
        }
        EXPECT_EQ(fs::exists(at("out/x.wav")), c.status == 0);
        fs::remove(at("out/x.wav"));
        EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
    }
}

// Folders a run makes are known by what it made, not by a path that ".."
// leads back through: a work folder and an output spelt through a folder
// that is not there (M/../U) make that folder, and the run removes it
// again, succeeded or failed; the user's folder U, empty, stays.  A run
// refused (the clip action abort) leaves only its report there.
TEST_F(CliPlaces, FoldersARunMadeGoWithItAndTheUsersStay) {
    const std::string fails = kyr::test::write_ffmpeg_script(at("ffmpeg-fails"), at("logs/pids"), "exit 1");
    for (const bool converted : {true, false}) {
        SCOPED_TRACE(converted ? "work folder, converted" : "work folder, failed");
        fs::create_directories(root_ / "U");
        std::vector<std::string> args = {user("in.mp4"), "--bed",     user("bed.raw"), "--quiet",
                                         "-o",           at("x.wav"), "--work-dir",    at("M/../U/w")};
        if (!converted) args.insert(args.end(), {"--ffmpeg", fails});
        Child run = start(args, "work");
        EXPECT_EQ(run.finish(nullptr, 120), converted ? 0 : 1) << run.err();
        EXPECT_FALSE(fs::exists(root_ / "M"));
        EXPECT_TRUE(fs::is_directory(root_ / "U"));
        EXPECT_TRUE(fs::is_empty(root_ / "U"));
    }
    const std::vector<std::string> clipping = {"--clip-action", "abort", "--gain-db", "40"};
    const std::vector<std::pair<std::string, std::vector<std::string>>> products = {
        {"ADM master", {}},
        {"speaker WAV", {"--speaker-layout", "2.0", "--speaker-format", "int24"}},
    };
    for (const auto& [name, more] : products) {
        SCOPED_TRACE(name + " refused");
        fs::remove_all(root_ / "V");
        fs::create_directories(root_ / "V");
        std::vector<std::string> args = base_args();
        args.insert(args.end(), {"-o", at("N/../V/out.wav")});
        args.insert(args.end(), more.begin(), more.end());
        args.insert(args.end(), clipping.begin(), clipping.end());
        Child run = start(args, "refused");
        EXPECT_EQ(run.finish(nullptr, 120), 1) << run.err();
        EXPECT_NE(run.err().find("(KYR_ERR_OUTPUT_CLIP_ABORT)"), std::string::npos) << run.err();
        EXPECT_FALSE(fs::exists(root_ / "N"));
        EXPECT_EQ(kyr::test::names_in(root_ / "V"), std::set<std::string>{"out.wav.report.json"});
    }
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

// As root in a folder that others may write (a drop folder of mode 0777):
// the unfinished product, or the metadata JSON waiting for the run's end,
// replaced meanwhile by a link to a root-only file.  The run fails (exit 1)
// and says which name was replaced; the file the link leads to keeps its
// owner, mode and bytes, the link stays a link, and the file that was to
// be replaced keeps its bytes, owner and mode (the product goes in place
// after the metadata JSON: a product refused says that the metadata JSON
// is in place).  The ffmpeg stand-in holds
// the decode until the test has swapped the name, which it does once the
// run says the output is open.
TEST_F(CliPlaces, AnUnfinishedFileSwappedForALinkFailsTheRunAndTouchesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "the swap is a danger only for a run as root";
    const fs::path drop = root_ / "drop";
    fs::create_directories(drop);
    ASSERT_EQ(::chmod(drop.c_str(), 0777), 0);
    const std::string victim = at("victim");
    kyr::test::write_file(victim, {'s', 'e', 'c', 'r', 'e', 't'});
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const std::string gate = at("gate");
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const std::string ffmpeg =
        kyr::test::write_ffmpeg_script(at("gated-ffmpeg"), at("logs/pids"),
                                       "head -c 1 " + kyr::test::quoted(gate) + " > /dev/null\nexec ffmpeg \"$@\"");
    const std::string product = (drop / "o.wav").string();
    const std::string json = (drop / "m.json").string();
    struct Said {
        std::string name;
        std::string swapped;  // the file whose unfinished name is replaced
        std::string words;    // what the run fails with, before the name
        std::string after;    // and after its words
    };
    const std::vector<Said> cases = {
        {"the product", product, "output: cannot put the finished file in place at " + product + ": ",
         "; the metadata JSON was put in place at " + json},
        {"the metadata JSON", json, "output: cannot put the metadata JSON in place at " + json + ": ", ""},
    };
    for (const Said& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& file : {product, json}) {
            kyr::test::write_file(file, {'o', 'l', 'd'});
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
            ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
        }
        Child run = start({user("in.ec3"), "--ffmpeg", ffmpeg, "-o", product, "--metadata-json", json, "--report-json",
                           at("logs/r.json")},
                          "swap");
        ASSERT_TRUE(run.wait_for_line([](const std::string& line) { return line.rfind("[output] output: ", 0) == 0; }))
            << run.out() << run.err();
        std::vector<std::string> partials;
        const std::string prefix = fs::path(c.swapped).filename().string() + ".";
        for (const std::string& name : kyr::test::names_in(drop)) {
            if (name.rfind(prefix, 0) == 0 && name.size() > 8 && name.substr(name.size() - 8) == ".partial") {
                partials.push_back((drop / name).string());
            }
        }
        ASSERT_EQ(partials.size(), 1u) << kyr::test::names_in(drop).size();
        const std::string partial = partials.front();
        ASSERT_EQ(::unlink(partial.c_str()), 0);
        ASSERT_EQ(::symlink(victim.c_str(), partial.c_str()), 0);
        {
            // Lets the decode go on.
            const int opened = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(opened, 0);
            EXPECT_EQ(::write(opened, "g", 1), 1);
            ::close(opened);
        }
        EXPECT_EQ(run.finish(nullptr, 120), 1) << run.err();
        EXPECT_NE(run.err().find("kyr_cli: error: " + c.words + partial +
                                 " is no longer the file this run wrote: it was replaced or removed while the "
                                 "run went on" +
                                 c.after + "\n"),
                  std::string::npos)
            << run.err();

        struct stat st {};
        ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(read_text(victim), "secret");
        EXPECT_EQ(fs::read_symlink(partial).string(), victim);
        // The product goes in place last: a metadata JSON refused leaves
        // both as they were, a product refused says that the metadata JSON
        // is in place.
        for (const std::string& file : {product, json}) {
            const bool replaced = file == json && c.swapped == product;
            ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
            EXPECT_EQ(st.st_uid, 65534u) << file;
            EXPECT_EQ(st.st_mode & 07777, 0664u) << file;
            EXPECT_EQ(read_text(file) == "old", !replaced) << file;
        }
        fs::remove(partial);
    }
    EXPECT_EQ(kyr::test::names_in(drop), (std::set<std::string>{"m.json", "o.wav"}));
}

// The task's own folder in a work folder that others may write, no sticky
// bit (a drop folder), for a run as root: once the run has made
// kyr_task_<n> there and ffmpeg runs, another user renames that folder away
// and puts a link of its name to a folder of theirs.  The run and ffmpeg
// reach the files of the task's folder through the descriptor the run holds
// it open by, so the swap changes nothing: the product is the one a run
// without the swap writes, nothing in the folder the link leads to is
// written, read or removed, and the link stays.  The folder renamed away
// is the run's own all the same: emptied and removed where it is now,
// found through its descriptor.  The ffmpeg stand-in holds the extraction,
// the first of
// its runs, until the test has swapped the name, which it does once the
// stand-in has noted its start.
TEST_F(CliPlaces, AWorkFolderSwappedForALinkLeadsNowhereElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "the swap is a danger only for a run as root";
    const fs::path drop = root_ / "drop";
    fs::create_directories(drop);
    ASSERT_EQ(::chmod(drop.c_str(), 0777), 0);
    const fs::path theirs = root_ / "theirs";
    fs::create_directories(theirs);
    for (const char* name : {"input.eac3", "tracks.txt", "track_1.eac3"}) {
        kyr::test::write_file((theirs / name).string(), {'t', 'h', 'e', 'i', 'r', 's'});
    }
    const std::string gate = at("gate");
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const std::string pids = at("logs/pids");
    const std::string held = kyr::test::quoted(at("held"));
    const std::string ffmpeg =
        kyr::test::write_ffmpeg_script(at("gated-ffmpeg"), pids,
                                       "if [ ! -e " + held + " ]; then\n  : > " + held + "\n  head -c 1 " +
                                           kyr::test::quoted(gate) + " > /dev/null\nfi\nexec ffmpeg \"$@\"");
    const std::vector<std::string> args = {user("in.mp4"), "--quiet", "--work-dir", drop.string()};

    std::vector<std::string> plain = args;
    plain.insert(plain.end(), {"-o", at("out/plain.wav")});
    Child reference = start(plain, "plain");
    ASSERT_EQ(reference.finish(nullptr, 120), 0) << reference.err();
    const std::vector<uint8_t> expected = kyr::test::read_file(at("out/plain.wav"));
    ASSERT_FALSE(expected.empty());

    std::vector<std::string> swapped = args;
    swapped.insert(swapped.end(), {"-o", at("out/x.wav"), "--ffmpeg", ffmpeg});
    Child run = start(swapped, "swapped");
    ASSERT_NE(kyr::test::wait_for_pid_file(pids), 0) << run.err();
    const std::set<std::string> made = kyr::test::names_in(drop);
    ASSERT_EQ(made.size(), 1u);
    const std::string name = *made.begin();
    ASSERT_EQ(name.rfind("kyr_task_", 0), 0u) << name;
    ASSERT_EQ(::rename((drop / name).c_str(), (drop / "moved").c_str()), 0);
    ASSERT_EQ(::symlink(theirs.c_str(), (drop / name).c_str()), 0);
    {
        // Lets the extraction go on.
        const int opened = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(opened, 0);
        EXPECT_EQ(::write(opened, "g", 1), 1);
        ::close(opened);
    }
    EXPECT_EQ(run.finish(nullptr, 120), 0) << run.err();
    EXPECT_EQ(run.err(), "");
    EXPECT_TRUE(kyr::test::read_file(at("out/x.wav")) == expected);

    EXPECT_EQ(kyr::test::names_in(theirs), (std::set<std::string>{"input.eac3", "tracks.txt", "track_1.eac3"}));
    for (const std::string& file : kyr::test::names_in(theirs)) {
        EXPECT_TRUE(read_text((theirs / file).string()) == "theirs") << file;
    }
    // The folder renamed away is the run's own: removed where it is now.
    EXPECT_EQ(kyr::test::names_in(drop), (std::set<std::string>{name}));
    EXPECT_EQ(fs::read_symlink(drop / name), theirs);
}

// ffmpeg reaches the files of the task's folder through the run's
// descriptor of it, but its words about them, in a failure's message, name
// them by their ordinary path in the work folder, as it would have had it
// been given that path.  The stand-in fails the extraction, or the decode
// after a real extraction, naming the work file it was given.
TEST_F(CliPlaces, FfmpegsWordsNameWorkFilesByTheirOrdinaryPath) {
    const std::string work = at("work");
    // The file argument that names the extracted stream: the extraction's
    // last, the decode's input (the descriptor the run holds it open by).
    const std::string named = "for a; do case $a in *input.eac3|file:/dev/fd/*) named=$a;; esac; done\n";
    struct Case {
        std::string name;
        std::string body;
        std::string head;  // of the error, before the work file
        std::string tail;  // after it
    };
    const std::vector<Case> cases = {
        {"extraction", named + "echo \"Error opening output $named.\" >&2\nexit 1",
         "kyr_cli: error: input: ffmpeg could not extract E-AC-3: Error opening output file:", "."},
        {"decode",
         named + "case \" $* \" in *\" pipe:1 \"*) ;; *) exec ffmpeg \"$@\";; esac\n"
                 "echo \"$named: Invalid data found when processing input\" >&2\nexit 1",
         "kyr_cli: error: decode: ffmpeg could not decode the core PCM: file:",
         ": Invalid data found when processing input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ffmpeg = kyr::test::write_ffmpeg_script(at("ffmpeg-" + c.name), at("logs/pids"), c.body);
        Child run =
            start({user("in.mp4"), "--quiet", "-o", at("out/x.wav"), "--ffmpeg", ffmpeg, "--work-dir", work}, c.name);
        EXPECT_EQ(run.finish(nullptr, 120), 1) << run.err();
        const std::string err = run.err();
        const std::string start = c.head + work + "/kyr_task_";
        const size_t at_start = err.find(start);
        ASSERT_NE(at_start, std::string::npos) << err;
        const std::string rest = err.substr(at_start + start.size());
        const size_t number_end = rest.find_first_not_of("0123456789");
        EXPECT_GT(number_end, 0u) << err;
        EXPECT_EQ(rest.substr(number_end), "/input.eac3" + c.tail + "\n") << err;
        EXPECT_EQ(err.find("/proc/"), std::string::npos) << err;
    }
}

// A tool built with AddressSanitizer ends a run without /proc with status
// 1 of the sanitizer's own after the tool's words: its runtime reads its
// options from /proc/self/environ, so its leak check runs, and that check
// needs /proc as well.
#if defined(__SANITIZE_ADDRESS__)
#define KYR_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KYR_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef KYR_ADDRESS_SANITIZER
constexpr int kStatusWithoutProc = 1;
#else
constexpr int kStatusWithoutProc = 2;
#endif

// Without /proc no path leads to the input, nor to the task's folder,
// through the descriptors the run holds them by: the run fails at once,
// saying so, rather than read or name them by a path others may redirect;
// ffmpeg is never started and nothing is made.  The runs go in a mount
// namespace of their own without /proc: a container, and an elementary
// stream with its core (which needs no ffmpeg).  The HRTF inputs of a
// binaural run (the compiled cache, the personalized model, the kernel
// tables), read as it is validated, are refused then with the same words.
TEST_F(CliPlaces, WithoutProcNothingIsUsedByName) {
    if (::geteuid() != 0) GTEST_SKIP() << "/proc is taken away only by root";
    const std::string work = at("work");
    fs::create_directories(work);
    const std::string ffmpeg = kyr::test::write_ffmpeg_script(at("ffmpeg-runs"), at("logs/pids"), "exec ffmpeg \"$@\"");
    const auto without_proc = [] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::umount2("/proc", MNT_DETACH) == 0;
    };
    // The line that begins with `start` says that /proc is needed, and
    // why: the line alone, as a sanitizer of the tool's build may add its
    // own lines without /proc.
    const auto expect_proc_needed = [](const std::string& err, const std::string& start) {
        const size_t line = err.find(start);
        ASSERT_NE(line, std::string::npos) << err;
        std::string rest = err.substr(line + start.size());
        rest = rest.substr(0, rest.find('\n'));
        EXPECT_EQ(rest.substr(rest.find(" (")), " (the system's /proc is needed): No such file or directory") << err;
    };
    for (const std::vector<std::string>& input : {std::vector<std::string>{user("in.mp4")},
                                                  std::vector<std::string>{user("in.ec3"), "--bed", user("bed.raw")}}) {
        SCOPED_TRACE(input.front());
        std::vector<std::string> args = input;
        args.insert(args.end(), {"--quiet", "-o", at("out/x.wav"), "--ffmpeg", ffmpeg, "--work-dir", work});
        Child run = start(args, "run", RLIM_INFINITY, without_proc);
        const int status = run.finish(nullptr, 120);
        if (status == 126) GTEST_SKIP() << "no mount namespace of its own here";
        EXPECT_EQ(status, 1) << run.err();
        expect_proc_needed(run.err(), "kyr_cli: error: input: cannot reach the input " + input.front() +
                                          " through its descriptor at /proc/self/fd/");
        EXPECT_FALSE(fs::exists(at("logs/pids")));
        EXPECT_TRUE(fs::is_empty(work));
        EXPECT_FALSE(fs::exists(at("out/x.wav")));
    }

    // Any bytes do: the files are refused before they are read.
    for (const char* name : {"c.kyrhrtf", "m.personalized_headphone", "k.npz"}) {
        kyr::test::write_file(user(name), {'P', 'K'});
    }
    struct Hrtf {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> refused;  // field, the subject and its path
    };
    const std::vector<Hrtf> hrtf = {
        {{"--compiled-hrtf-cache", user("c.kyrhrtf")}, {{"hrtf_path", "the compiled HRTF cache " + user("c.kyrhrtf")}}},
        {{"--personalized-headphone", user("m.personalized_headphone")},
         {{"personalized_headphone_path", "the personalized headphone model " + user("m.personalized_headphone")}}},
        {{"--compiled-hrtf-cache", user("c.kyrhrtf"), "--kernels", user("k.npz")},
         {{"hrtf_path", "the compiled HRTF cache " + user("c.kyrhrtf")},
          {"kernels_path", "the kernel tables " + user("k.npz")}}},
    };
    for (const Hrtf& h : hrtf) {
        SCOPED_TRACE(h.args.back());
        std::vector<std::string> args = base_args();
        args.insert(args.end(), {"--binaural", "-o", at("out/x.wav")});
        args.insert(args.end(), h.args.begin(), h.args.end());
        Child run = start(args, "hrtf", RLIM_INFINITY, without_proc);
        EXPECT_EQ(run.finish(nullptr, 120), kStatusWithoutProc) << run.err();
        for (const auto& [field, subject] : h.refused) {
            expect_proc_needed(run.err(), "[error] " + field + ": cannot reach " + subject +
                                              " through its descriptor at /proc/self/fd/");
        }
        EXPECT_FALSE(fs::exists(at("out/x.wav")));
    }
}

// An output named through /dev or /proc (the file on standard output, an
// open descriptor) gets its product, the bytes a plain file gets, and no
// default report: none beside it among the system's names, where /dev
// takes a regular file from root and /proc takes none; the dry run and
// the run agree.
TEST_F(CliPlaces, OutputsNamedThroughDevAndProcGetNoDefaultReport) {
    std::vector<std::string> plain = base_args();
    plain.insert(plain.end(), {"-o", at("ref.wav"), "--report-json", at("logs/ref.json")});
    Child reference = start(plain, "reference");
    ASSERT_EQ(reference.finish(nullptr, 120), 0) << reference.err();
    const std::vector<uint8_t> product = kyr::test::read_file(at("ref.wav"));
    const std::string stray = "/dev/stdout.report.json";
    if (fs::exists(fs::symlink_status(stray))) GTEST_SKIP() << stray << " is there already";
    struct Case {
        std::string output;
        std::string shell;  // the redirection that makes the output a file
        std::string file;
        std::string system;
    };
    const std::vector<Case> cases = {
        {"/dev/stdout", "exec \"$0\" \"$@\" > " + kyr::test::quoted(at("captured.wav")), at("captured.wav"), "/dev"},
        {"/proc/self/fd/7", "exec \"$0\" \"$@\" 7<> " + kyr::test::quoted(at("other.wav")), at("other.wav"), "/proc"},
    };
    const std::string accepted = "configuration accepted (0 issue(s))\n";
    for (const Case& c : cases) {
        for (const bool dry : {true, false}) {
            SCOPED_TRACE(c.output + (dry ? " / dry run" : ""));
            fs::remove(c.file);
            std::vector<std::string> args = base_args();
            args.insert(args.end(), {"-o", c.output});
            if (dry) args.push_back("--dry-run");
            Child run = start_in_shell(c.shell, args, "named");
            EXPECT_EQ(run.finish(nullptr, 120), 0) << run.err();
            EXPECT_EQ(run.err(), "");
            const bool on_stdout = c.output == "/dev/stdout";
            if (dry) {
                EXPECT_EQ(read_text(c.file), on_stdout ? accepted : "");
                if (!on_stdout) {
                    EXPECT_EQ(run.out(), accepted);
                }
            } else {
                EXPECT_TRUE(kyr::test::read_file(c.file) == product);
                if (!on_stdout) {
                    EXPECT_NE(run.out().find("  report        : (none: the output is named through " + c.system +
                                             "; --report-json names a place for the report)\n"),
                              std::string::npos)
                        << run.out();
                }
            }
            const bool made = fs::exists(fs::symlink_status(stray));
            EXPECT_FALSE(made);
            if (made) fs::remove(stray);
            EXPECT_EQ(kyr::test::names_in(root_),
                      (std::set<std::string>{"user", "tmp", "logs", "ref.wav", fs::path(c.file).filename().string()}));
            EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
        }
        fs::remove(c.file);
    }
}

// An input named through /dev/stdin is the file on the tool's standard
// input, read as that file by the tool and by ffmpeg (it is a container):
// the product holds the bytes of the conversion of the file by its name,
// also when the file has no name any more (removed while open).  A pipe or
// a terminal there is refused before anything starts, dry run or not: the
// input is read more than once.
TEST_F(CliPlaces, InputNamedThroughStandardInput) {
    const std::vector<std::string> rest = {"--bed",         user("bed.raw"),   "--quiet",
                                           "--report-json", at("logs/r.json"), "-o"};
    std::vector<std::string> plain = {user("in.mp4")};
    plain.insert(plain.end(), rest.begin(), rest.end());
    plain.push_back(at("ref.wav"));
    Child reference = start(plain, "reference");
    ASSERT_EQ(reference.finish(nullptr, 120), 0) << reference.err();
    const std::vector<uint8_t> product = kyr::test::read_file(at("ref.wav"));

    const std::string in = kyr::test::quoted(user("in.mp4"));
    const std::string gone = kyr::test::quoted(at("gone.mp4"));
    const std::string refused = "[error] input_path: the input is not a regular file: /dev/stdin; it is ";
    const std::string once =
        ", and the input is read more than once, so it must be a file\n"
        "kyr_cli: error: configuration rejected (1 issue(s))\n";
    // The terminal: a pseudo-terminal held by the test on the tool's
    // standard input.
    int slave = -1;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 && ::ptsname(master) != nullptr) {
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    struct Case {
        std::string name;
        std::string shell;  // empty: the terminal
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"a file", "exec \"$0\" \"$@\" < " + in, 0, ""},
        {"a removed file",
         "cp " + in + " " + gone + " && exec 3< " + gone + " && rm " + gone + " && exec \"$0\" \"$@\" <&3 3<&-", 0, ""},
        {"a pipe", "cat " + in + " | \"$0\" \"$@\"", 2, refused + "a pipe" + once},
        {"a terminal", "", 2, refused + "a character device (a terminal, say)" + once},
    };
    for (const Case& c : cases) {
        if (c.shell.empty() && slave < 0) {
            std::printf("[ SKIPPED  ] %s: no pseudo-terminal here\n", c.name.c_str());
            continue;
        }
        for (const bool dry : {true, false}) {
            SCOPED_TRACE(c.name + (dry ? " / dry run" : ""));
            std::vector<std::string> args = {"/dev/stdin"};
            args.insert(args.end(), rest.begin(), rest.end());
            args.push_back(at("out/x.wav"));
            if (dry) args.push_back("--dry-run");
            const std::function<bool()> on_terminal = [slave] { return ::dup2(slave, 0) == 0; };
            Child run = c.shell.empty() ? start(args, "stdin", RLIM_INFINITY, on_terminal)
                                        : start_in_shell(c.shell, args, "stdin");
            EXPECT_EQ(run.finish(nullptr, 120), c.status) << run.err();
            EXPECT_EQ(run.err(), c.err);
            if (c.status == 0 && !dry) {
                EXPECT_TRUE(kyr::test::read_file(at("out/x.wav")) == product);
            } else {
                EXPECT_FALSE(fs::exists(at("out")));
            }
            if (c.status != 0) {
                EXPECT_EQ(run.out(), "");
            }
            fs::remove_all(at("out"));
            EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
        }
    }
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
}

// A metadata JSON FIFO whose reader stops at the first end it sees (as cat
// does) gets the whole JSON: the looks that a process reads it (by the
// tool, then by the task) never show it an end before the JSON.  A dry run
// shows it an empty text and its end.
TEST_F(CliPlaces, MetadataFifoReaderGetsTheWholeJson) {
    const std::string fifo = at("m.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const bool dry : {true, false}) {
        SCOPED_TRACE(dry ? "dry run" : "run");
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        std::string got;
        bool ended = false;
        // Reads until the first end (no writer left, nothing more to
        // read); the bound only ends a hang.
        std::thread reading([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            char buf[4096];
            while (std::chrono::steady_clock::now() < until) {
                pollfd p{reader, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = ::read(reader, buf, sizeof buf);
                if (n > 0) {
                    got.append(buf, static_cast<size_t>(n));
                } else if (n == 0) {
                    ended = true;
                    return;
                }
            }
        });
        std::vector<std::string> args = base_args();
        args.insert(args.end(), {"-o", at("out/x.wav"), "--metadata-json", fifo});
        if (dry) args.push_back("--dry-run");
        Child run = start(args, "fifo");
        EXPECT_EQ(run.finish(nullptr, 120), 0) << run.err();
        reading.join();
        ::close(reader);
        EXPECT_TRUE(ended);
        if (dry) {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_EQ(got.rfind("{\n", 0), 0u) << got;
            EXPECT_NE(got.find("\n  \"frames\": "), std::string::npos) << got;
            EXPECT_EQ(got.substr(got.size() < 2 ? 0 : got.size() - 2), "}\n") << got;
        }
        fs::remove_all(at("out"));
    }
}

}  // namespace
