// The built kyr_cli pointed at every kind of path: each path it writes (the
// output, the metadata JSON, the report, the kept objects16 intermediate)
// as a folder, a FIFO with and without a reader, a socket, a block device
// and a character device, with and without --dry-run; the files it reads
// as things that are no files; a dry run or a refused run that must create
// nothing; folders made on every road; a report and a metadata JSON that
// cannot be written (a full disk, a file in the way); FIFO readers that
// never read; a duration that is no number.  Every run must end in time,
// leave each path the kind of file it was and leave nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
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

// What a path is, not following links: 'd' folder, 'p' FIFO, 's' socket,
// 'b' block device, 'c' character device, 'f' regular file, 'l' link,
// '-' nothing.
char type_at(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return '-';
    if (S_ISDIR(st.st_mode)) return 'd';
    if (S_ISFIFO(st.st_mode)) return 'p';
    if (S_ISSOCK(st.st_mode)) return 's';
    if (S_ISBLK(st.st_mode)) return 'b';
    if (S_ISCHR(st.st_mode)) return 'c';
    if (S_ISLNK(st.st_mode)) return 'l';
    return 'f';
}

// Everything a non-blocking descriptor holds now.
std::string drain(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// The kinds of path a test makes.
enum class Kind { folder, fifo, fifo_reader, socket, block_device, char_device };

// Descriptors a row holds while the program runs: a FIFO's reader, a bound
// socket.
struct Held {
    std::vector<int> fds;
    int reader = -1;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held(Held&& other) noexcept : fds(std::move(other.fds)), reader(other.reader) { other.fds.clear(); }
    Held& operator=(Held&&) = delete;
    ~Held() {
        for (const int fd : fds) ::close(fd);
    }
};

// Makes `path` a thing of `kind`; devices need root.  The block device has
// no driver behind it (major 0), the character device is a null device of
// the test's own.
void make_kind(Kind kind, const std::string& path, Held& held) {
    switch (kind) {
        case Kind::folder: ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; break;
        case Kind::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; break;
        case Kind::fifo_reader: {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
            held.reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(held.reader, 0) << std::strerror(errno);
            held.fds.push_back(held.reader);
            break;
        }
        case Kind::socket: {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            held.fds.push_back(fd);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(path.size(), sizeof address.sun_path) << path;
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
                << std::strerror(errno);
            break;
        }
        case Kind::block_device:
            ASSERT_EQ(::mknod(path.c_str(), S_IFBLK | 0600, makedev(0, 0)), 0) << std::strerror(errno);
            break;
        case Kind::char_device:
            ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
            break;
    }
}

char type_of(Kind kind) {
    switch (kind) {
        case Kind::folder: return 'd';
        case Kind::fifo:
        case Kind::fifo_reader: return 'p';
        case Kind::socket: return 's';
        case Kind::block_device: return 'b';
        case Kind::char_device: return 'c';
    }
    return '-';
}

const char* name_of(Kind kind) {
    switch (kind) {
        case Kind::folder: return "a folder";
        case Kind::fifo:
        case Kind::fifo_reader: return "a FIFO (named pipe)";
        case Kind::socket: return "a socket";
        case Kind::block_device: return "a block device";
        case Kind::char_device: return "a character device";
    }
    return "";
}

// The written paths of a conversion.
enum class Role { output, metadata_json, report, objects16 };

// One run: its arguments, what it must end with, and the path of the given
// kind whose type must stay.  `received` is what a FIFO reader of that path
// must have got: empty for nothing, else texts the received text holds.
struct Row {
    std::string title;
    std::vector<std::string> args;
    int status = 0;
    std::string err;  // standard error holds this
    std::string out;  // standard output holds this
    std::set<std::string> may_leave;
    std::string target;
    Kind kind = Kind::folder;
    std::vector<std::string> received;
};

// One generated programme (3 s, with its decoded core) and a compiled HRTF
// cache, made once for the program.
class CliPaths : public kyr::test::CliTest<CliPaths> {
protected:
    CliPaths() : CliTest({"user", "tmp", "logs"}) {}

    static void SetUpTestSuite() {
        make_shared_folder();
        kyr::test::make_programme(shared("gen"), "p", "--seconds 3");
        kyr::test::make_hrtf_archives(shared("hrtf"));
    }

    void SetUp() override {
        CliTest::SetUp();
        fs::copy_file(shared("gen/p.ec3"), user("in.ec3"));
        fs::copy_file(shared("gen/p.core_f32le.raw"), user("bed.raw"));
        fs::copy_file(shared("hrtf/ok.kyrhrtf"), user("c.kyrhrtf"));
    }

    // The input, its core and a quiet run: the conversion needs no ffmpeg.
    std::vector<std::string> base_args() const { return {user("in.ec3"), "--bed", user("bed.raw"), "--quiet"}; }

    // Runs each row (a generous bound detects a run that would never end)
    // and checks its status and messages, the type of its path, what a
    // reader got, and that it left nothing but what it may.
    void run_rows(const std::vector<Row>& rows, std::vector<Held>& held) {
        ASSERT_EQ(rows.size(), held.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            SCOPED_TRACE(row.title);
            const auto before = tree_of(root_);
            Child run = start(row.args);
            const auto t0 = std::chrono::steady_clock::now();
            const int status = run.finish(nullptr, 60);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            ASSERT_NE(status, -1) << "the run did not end within 60 s";
            EXPECT_LT(seconds, 60.0);
            EXPECT_EQ(status, row.status) << run.err();
            EXPECT_NE(run.err().find(row.err), std::string::npos) << run.err();
            EXPECT_NE(run.out().find(row.out), std::string::npos) << run.out();
            EXPECT_EQ(type_at(row.target), type_of(row.kind));
            if (held[i].reader >= 0) {
                const std::string got = drain(held[i].reader);
                if (row.received.empty()) {
                    EXPECT_EQ(got, "");
                } else {
                    EXPECT_EQ(got.rfind("{\n", 0), 0u) << got;
                    EXPECT_EQ(got.size() >= 2 ? got.substr(got.size() - 2) : got, "}\n") << got;
                    for (const std::string& text : row.received) EXPECT_NE(got.find(text), std::string::npos) << got;
                }
            }
            std::set<std::string> left;
            for (const std::string& p : tree_of(root_)) {
                if (before.count(p) == 0 && p.rfind("logs", 0) != 0) left.insert(p);
            }
            EXPECT_EQ(left, row.may_leave);
            EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
        }
    }

    // The table of written paths against `kinds`, each row in a folder of
    // its own ("t<n>", the output out.wav in it).
    void written_paths_table(const std::vector<Kind>& kinds) {
        std::vector<Row> rows;
        std::vector<Held> held;
        int n = 0;
        for (const Role role : {Role::output, Role::metadata_json, Role::report, Role::objects16}) {
            for (const Kind kind : kinds) {
                for (const bool dry : {false, true}) {
                    // Writing a product into a device is the writers' matter;
                    // here only validation's answer is asked for.
                    if (role == Role::output && kind == Kind::char_device && !dry) continue;
                    const std::string folder = "t" + std::to_string(n++);
                    fs::create_directories(root_ / folder);
                    const std::string out = at(folder + "/out.wav");
                    Row row;
                    row.kind = kind;
                    row.args = base_args();
                    row.args.insert(row.args.end(), {"-o", out});
                    const char* role_name = "";
                    switch (role) {
                        case Role::output:
                            role_name = "output";
                            row.target = at(folder + "/d");
                            row.args.back() = row.target;
                            break;
                        case Role::metadata_json:
                            role_name = "metadata JSON";
                            row.target = at(folder + "/m");
                            row.args.insert(row.args.end(), {"--metadata-json", row.target});
                            break;
                        case Role::report:
                            role_name = "report";
                            row.target = at(folder + "/r");
                            row.args.insert(row.args.end(), {"--report-json", row.target});
                            break;
                        case Role::objects16:
                            role_name = "objects16";
                            row.target = out + ".objects16.f32le";
                            row.args.push_back("--keep-raw");
                            break;
                    }
                    if (dry) row.args.push_back("--dry-run");
                    row.title = std::string(role_name) + " / " + name_of(kind) +
                                (kind == Kind::fifo_reader ? " with a reader" : "") + (dry ? " / dry run" : "");
                    held.emplace_back();
                    make_kind(kind, row.target, held.back());
                    const std::string p = row.target;
                    const std::string is = std::string(" is ") + name_of(kind) + ": " + p + "; ";
                    const std::string accepted = "configuration accepted (0 issue(s))\n";
                    const std::string converted = "\nresult: ok\n";
                    const std::string rejected = "kyr_cli: error: configuration rejected (1 issue(s))\n";
                    const std::string product = folder + "/out.wav";
                    const std::string report = folder + "/out.wav.report.json";
                    const bool fifo = kind == Kind::fifo || kind == Kind::fifo_reader;
                    if (role == Role::output) {
                        std::string why = "it must name a file";
                        if (fifo || kind == Kind::socket) {
                            why =
                                "a product's header is completed after its audio, so it must be a regular file or a "
                                "device that accepts seeks, such as /dev/null";
                        } else if (kind == Kind::block_device) {
                            why = "a product is never written onto a disk device";
                        }
                        if (kind == Kind::char_device) {
                            row.out = accepted;
                        } else {
                            row.status = 2;
                            row.err = "[error] output_path: the output path" + is + why + "\n" + rejected;
                        }
                    } else if (role == Role::objects16) {
                        row.status = 2;
                        row.err = "[error] output_path: the objects16 intermediate (keep_raw)" + is +
                                  "it is made new beside the output, never written into anything already there\n" +
                                  rejected;
                    } else {
                        const bool json = role == Role::metadata_json;
                        const std::string subject = json ? "the metadata JSON path" : "the report path";
                        const std::string contents = json ? "the metadata JSON" : "the report";
                        std::string refused;
                        if (kind == Kind::folder) refused = subject + is + "it must name a file";
                        if (kind == Kind::socket) {
                            refused = subject + is + contents +
                                      " is written into a regular file, a FIFO or a character device";
                        }
                        if (kind == Kind::block_device) {
                            refused = subject + is + contents + " is never written onto a disk device";
                        }
                        if (!refused.empty()) {
                            row.status = 2;
                            row.err = json ? "[error] metadata_json_path: " + refused + "\n" + rejected
                                           : "kyr_cli: error: " + refused + "\n";
                        } else if (kind == Kind::fifo) {
                            // Nobody reads the report or the metadata JSON:
                            // refused before the run starts, never waited on,
                            // dry run or not.
                            const std::string nobody = subject + " is a FIFO (named pipe) that no process reads: " + p;
                            row.status = 2;
                            row.err = json ? "[error] metadata_json_path: " + nobody + "\n" + rejected
                                           : "kyr_cli: error: " + nobody + "\n";
                        } else if (dry) {
                            // A dry run writes nothing into a FIFO (its
                            // reader sees it opened and closed).
                            row.out = accepted;
                        } else {
                            row.out = converted;
                            row.may_leave = {product};
                            if (json) row.may_leave.insert(report);
                            if (kind == Kind::fifo_reader) {
                                row.received =
                                    json ? std::vector<std::string>{"\n  \"frames\": ", "\n  \"oamd_payloads\": "}
                                         : std::vector<std::string>{"\n  \"status\": 0,\n"};
                            }
                        }
                    }
                    rows.push_back(row);
                }
            }
        }
        run_rows(rows, held);
    }
};

// Folders, FIFOs with and without a reader, and sockets at each written
// path: refused before anything is decoded, with what the path is and what
// is needed there, or (a FIFO for the metadata JSON and the report) written
// in place when a process reads it and refused at once when none does.
TEST_F(CliPaths, WrittenPathsOfEveryKind) {
    written_paths_table({Kind::folder, Kind::fifo, Kind::fifo_reader, Kind::socket});
}

// Block and character devices at each written path: a product is never
// written onto a disk device; a character device takes the metadata JSON
// and the report in place, and stays what it is.  Two written paths that
// are one character device are no clash; the objects16 intermediate has no
// place beside a device, and a device output's report has no default.
TEST_F(CliPaths, WrittenPathsThatAreDevices) {
    if (::geteuid() != 0) GTEST_SKIP() << "making device nodes (mknod) needs root";
    written_paths_table({Kind::block_device, Kind::char_device});

    fs::create_directories(root_ / "dev");
    const std::string null = at("dev/null");
    std::vector<Held> held(3);
    make_kind(Kind::char_device, null, held[0]);
    const std::string accepted = "configuration accepted (0 issue(s))\n";
    std::vector<Row> rows;
    Row keep;
    keep.title = "objects16 beside a device output";
    keep.args = base_args();
    keep.args.insert(keep.args.end(), {"-o", null, "--keep-raw", "--dry-run"});
    keep.status = 2;
    keep.err = "[error] output_path: the objects16 intermediate (keep_raw) would be made beside a device: " + null +
               ".objects16.f32le; keep_raw needs an output that is a file\n";
    keep.target = null;
    keep.kind = Kind::char_device;
    rows.push_back(keep);
    Row same;
    same.title = "output, metadata JSON and report one device";
    same.args = base_args();
    same.args.insert(same.args.end(), {"-o", null, "--metadata-json", null, "--report-json", null, "--dry-run"});
    same.out = accepted;
    same.target = null;
    same.kind = Kind::char_device;
    rows.push_back(same);
    Row metadata;
    metadata.title = "metadata only into a device output: no report beside it";
    metadata.args = base_args();
    metadata.args.insert(metadata.args.end(), {"-o", null, "--metadata-only", "--metadata-json", null});
    metadata.out = "  report        : (none: the output is a device; --report-json names a place for the report)\n";
    metadata.target = null;
    metadata.kind = Kind::char_device;
    rows.push_back(metadata);
    run_rows(rows, held);
}

// The files a conversion reads must be files: a FIFO would keep the loader
// waiting for a writer and a folder cannot be read.  Refused before
// anything starts, dry run or not.
TEST_F(CliPaths, ReadPathsThatAreNoFiles) {
    fs::create_directories(root_ / "r");
    std::vector<Row> rows;
    std::vector<Held> held;
    struct Read {
        const char* option;
        const char* field;
        const char* described;
        const char* verb;
        std::vector<std::string> road;
    };
    const std::vector<Read> reads = {
        {"--compiled-hrtf-cache", "hrtf_path", "the compiled HRTF cache (hrtf_path)", "is", {}},
        {"--personalized-headphone",
         "personalized_headphone_path",
         "the personalized headphone model (personalized_headphone_path)",
         "is",
         {}},
        {"--kernels", "kernels_path", "the kernel tables (kernels_path)", "are", {"--compiled-hrtf-cache", ""}},
    };
    int n = 0;
    for (const Read& read : reads) {
        for (const Kind kind : {Kind::fifo, Kind::folder}) {
            for (const bool dry : {false, true}) {
                Row row;
                row.kind = kind;
                row.target = at("r/" + std::to_string(n++));
                held.emplace_back();
                make_kind(kind, row.target, held.back());
                row.title = std::string(read.option) + " / " + name_of(kind) + (dry ? " / dry run" : "");
                row.args = base_args();
                row.args.insert(row.args.end(), {"--binaural", "-o", at("r/out.wav"), read.option, row.target});
                for (const std::string& a : read.road) row.args.push_back(a.empty() ? user("c.kyrhrtf") : a);
                if (dry) row.args.push_back("--dry-run");
                row.status = 2;
                row.err = std::string("[error] ") + read.field + ": " + read.described + " " + read.verb +
                          " not a regular file: " + row.target + "\n";
                rows.push_back(row);
            }
        }
    }
    run_rows(rows, held);
}

// A dry run and a refused run create nothing: not the output's folder chain
// (nor the report's), not a file.
TEST_F(CliPaths, DryAndRefusedRunsCreateNothing) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"dry run", {"--dry-run"}, 0, "configuration accepted (0 issue(s))\n", ""},
        {"configuration rejected",
         {"--metadata-json", user("in.ec3"), "--report-json", at("new/r/r.json")},
         2,
         "",
         "kyr_cli: error: configuration rejected (1 issue(s))\n"},
        {"output named as a folder",
         {"-o", at("new/")},
         2,
         "",
         "[error] output_path: the output path names a folder: " + at("new/") + "; it must name a file\n"},
        {"empty report path",
         {"--report-json", ""},
         2,
         "",
         "kyr_cli: error: the report path is empty: --report-json needs a file name\n"},
        {"report path refused after the library accepted the record",
         {"--report-json", at("user")},
         2,
         "",
         "kyr_cli: error: the report path is a folder: " + at("user") + "; it must name a file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = tree_of(root_);
        std::vector<std::string> args = base_args();
        args.insert(args.end(), {"-o", at("new/a/b/x.wav")});
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child run = start(args);
        EXPECT_EQ(run.finish(nullptr, 60), c.status) << run.err();
        EXPECT_EQ(run.out(), c.out);
        EXPECT_NE(run.err().find(c.err), std::string::npos) << run.err();
        std::set<std::string> left;
        for (const std::string& p : tree_of(root_)) {
            if (before.count(p) == 0 && p.rfind("logs", 0) != 0) left.insert(p);
        }
        EXPECT_EQ(left, std::set<std::string>{});
        EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
    }
}

// kyr_cli makes no folder before the run: the product's writer makes the
// output's missing folder chain on every road (the ADM master, a speaker
// WAV written directly and through the spool, a binaural WAV, the kept
// objects16 intermediate), and the report makes its own, also for a
// conversion that failed before any product was opened.
TEST_F(CliPaths, FoldersMadeOnEveryRoad) {
    kyr::test::write_file(user("bad.ec3"), {0x0b, 0x77, 0, 0, 0, 0, 0, 0});
    struct Road {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::set<std::string> files;  // beside x.wav, as well as its report
    };
    const std::vector<Road> roads = {
        {"adm", {}, 0, {"x.wav"}},
        {"speaker", {"--speaker-layout", "5.1"}, 0, {"x.wav"}},
        {"speaker through the spool",
         {"--speaker-layout", "2.0", "--speaker-format", "int24", "--clip-action", "float32"},
         0,
         {"x.wav"}},
        {"binaural", {"--binaural", "--compiled-hrtf-cache", user("c.kyrhrtf")}, 0, {"x.wav"}},
        {"speaker keeping objects16", {"--speaker-layout", "2.0", "--keep-raw"}, 0, {"x.wav", "x.wav.objects16.f32le"}},
        {"failed before any product", {}, 1, {}},
    };
    for (size_t i = 0; i < roads.size(); ++i) {
        const Road& road = roads[i];
        SCOPED_TRACE(road.name);
        const std::string folder = "chain" + std::to_string(i) + "/a/b";
        std::vector<std::string> args = base_args();
        if (road.status != 0) args[0] = user("bad.ec3");
        args.insert(args.end(), {"-o", at(folder + "/x.wav")});
        args.insert(args.end(), road.args.begin(), road.args.end());
        Child run = start(args);
        EXPECT_EQ(run.finish(nullptr, 120), road.status) << run.err();
        std::set<std::string> expected = road.files;
        expected.insert("x.wav.report.json");
        std::set<std::string> found;
        for (const auto& e : fs::directory_iterator(root_ / folder)) found.insert(e.path().filename().string());
        EXPECT_EQ(found, expected);
        EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
    }
}

// A report that cannot be written (a full disk) never ends a run with 0:
// status 1 with the reason, the summary says it was not written, and the
// earlier run's report at that path stays as it was; nothing partial is
// left on the full disk.
TEST_F(CliPaths, ReportOnAFullDisk) {
    std::string why;
    if (!kyr::test::ScratchMount::available(&why)) GTEST_SKIP() << why;
    kyr::test::ScratchMount disk(root_ / "full", 256 * 1024);
    ASSERT_TRUE(disk.ok()) << disk.error();
    const std::string report = at("full/r.json");
    kyr::test::write_file(report, {'e', 'a', 'r', 'l', 'i', 'e', 'r', '\n'});
    ASSERT_TRUE(disk.fill());
    std::vector<std::string> args = base_args();
    args.insert(args.end(), {"-o", at("out/x.wav"), "--report-json", report});
    Child run = start(args);
    EXPECT_EQ(run.finish(nullptr, 60), 1) << run.err();
    EXPECT_NE(run.err().find("kyr_cli: error: report: the product is complete, but its report could not be written: " +
                             report + ": No space left on device\n"),
              std::string::npos)
        << run.err();
    EXPECT_NE(run.out().find("\nresult: ok\n"), std::string::npos) << run.out();
    EXPECT_NE(run.out().find("  report        : " + report + " (not written: No space left on device)\n"),
              std::string::npos)
        << run.out();
    EXPECT_EQ(read_text(report), "earlier\n");
    std::set<std::string> on_disk;
    for (const auto& e : fs::directory_iterator(root_ / "full")) on_disk.insert(e.path().filename().string());
    EXPECT_EQ(on_disk, (std::set<std::string>{"filler", "r.json"}));
    EXPECT_EQ(type_at(at("out/x.wav")), 'f');  // the product stands
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

// A metadata JSON in a folder that does not exist is refused before the
// run, dry run or not (it makes no folder), with the system's reason, also
// by a path too long to show whole (both paths shown by their ends, the
// reason kept); one on a full disk fails the task with the system's
// reason: the product is never begun; the report beside it says what
// failed.  (A path under a regular file is refused before the run too:
// cli_places_test.)
TEST_F(CliPaths, MetadataJsonThatCannotBeWritten) {
    struct Case {
        std::string name;
        std::string path;
        std::string reason;
        bool refused;  // before the run
    };
    std::vector<Case> cases = {{"in a missing folder", at("none/m.json"), "No such file or directory", true}};
    // A long path is shown by its ends, so that the reason still fits the
    // task's record.
    const std::string long_path = at("none/" + std::string(200, 'd') + "/m.json");
    cases.push_back({"by a long path in a missing folder", long_path, "No such file or directory", true});
    std::string why;
    std::unique_ptr<kyr::test::ScratchMount> disk;
    if (kyr::test::ScratchMount::available(&why)) {
        disk = std::make_unique<kyr::test::ScratchMount>(root_ / "full", 256 * 1024);
        ASSERT_TRUE(disk->ok()) << disk->error();
        ASSERT_TRUE(disk->fill());
        cases.push_back({"on a full disk", at("full/m.json"), "No space left on device", false});
    } else {
        std::printf("[ SKIPPED  ] the full-disk case: %s\n", why.c_str());
    }
    for (const Case& c : cases) {
        for (const bool dry : {false, true}) {
            if (dry && !c.refused) continue;
            SCOPED_TRACE(c.name + (dry ? " / dry run" : ""));
            std::vector<std::string> args = base_args();
            args.insert(args.end(), {"-o", at("out/x.wav"), "--metadata-json", c.path});
            if (dry) args.push_back("--dry-run");
            Child run = start(args);
            std::set<std::string> left;
            if (c.refused) {
                EXPECT_EQ(run.finish(nullptr, 60), 2) << run.err();
                const std::string err = run.err();
                const std::string head = "[error] metadata_json_path: the metadata JSON path cannot be made: ";
                const std::string tail =
                    " is not there; no folder is made for it)\nkyr_cli: error: configuration rejected (1 issue(s))\n";
                EXPECT_EQ(err.rfind(head, 0), 0u) << err;
                EXPECT_NE(err.find(": " + c.reason + " ("), std::string::npos) << err;
                EXPECT_TRUE(err.size() >= tail.size() && err.compare(err.size() - tail.size(), tail.size(), tail) == 0)
                    << err;
                EXPECT_LE(err.find('\n') - std::string("[error] metadata_json_path: ").size(), 255u) << err;
                EXPECT_EQ(run.out(), "");
                EXPECT_FALSE(fs::exists(root_ / "out"));
            } else {
                EXPECT_EQ(run.finish(nullptr, 60), 1) << run.err();
                const std::string shown =
                    c.path.size() <= 160 ? c.path : c.path.substr(0, 72) + "..." + c.path.substr(c.path.size() - 72);
                EXPECT_NE(run.err().find("kyr_cli: error: output: cannot write " + shown + ": " + c.reason + "\n"),
                          std::string::npos)
                    << run.err();
                for (const auto& e : fs::directory_iterator(root_ / "out")) left.insert(e.path().filename().string());
                EXPECT_EQ(left, std::set<std::string>{"x.wav.report.json"});
            }
            EXPECT_FALSE(fs::exists(root_ / "none"));  // its folder is not made
            EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
            fs::remove_all(at("out"));
        }
    }
    if (disk) {
        std::set<std::string> on_disk;
        for (const auto& e : fs::directory_iterator(root_ / "full")) on_disk.insert(e.path().filename().string());
        EXPECT_EQ(on_disk, std::set<std::string>{"filler"});
    }
}

// Whether the process's main thread waits in poll() (where a write waits
// for a FIFO's reader to take more) at this instant; between two polls it
// runs, so a caller asks again until it sees the wait.
bool main_thread_in_poll(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    in >> number;
    return number == SYS_poll || number == SYS_ppoll;
}

// A FIFO whose reader holds it open and never reads (its buffer full): the
// write waits without blocking the program, and a signal ends the wait.
// The metadata JSON is written before the conversion, which is then
// cancelled (no product); the report after it, the product standing.
TEST_F(CliPaths, ReaderThatNeverReadsAndASignal) {
    struct Case {
        std::string name;
        std::string option;
        std::set<std::string> left;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"metadata JSON",
         "--metadata-json",
         {"x.wav.report.json"},
         "kyr_cli: interrupted by SIGTERM: the conversion was cancelled\n"},
        {"report",
         "--report-json",
         {"x.wav"},
         "kyr_cli: error: report: the product is complete, but its report could not be written: @: stopped while "
         "waiting to write more\nkyr_cli: interrupted by SIGTERM\n"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string folder = "stuck" + std::to_string(i);
        fs::create_directories(root_ / folder);
        const std::string fifo = at(folder + "/f");
        Held held;
        make_kind(Kind::fifo_reader, fifo, held);
        // A second writer fills the pipe's buffer; the reader never reads.
        const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(filler, 0);
        held.fds.push_back(filler);
        static const char block[4096] = {};
        while (::write(filler, block, sizeof block) > 0) {}
        ASSERT_EQ(errno, EAGAIN);

        std::vector<std::string> args = base_args();
        args.insert(args.end(), {"-o", at(folder + "/x.wav"), c.option, fifo});
        Child run = start(args);
        // The program comes to wait for the reader (its main thread in
        // poll(), the product in place for the report), and still waits a
        // while later.
        const std::string product = at(folder + "/x.wav");
        const bool report = c.option == "--report-json";
        const bool waiting =
            kyr::test::wait_until([&] { return main_thread_in_poll(run.pid()) && (!report || fs::exists(product)); });
        ASSERT_TRUE(waiting) << run.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(kyr::test::process_running(run.pid()));
        ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
        const auto t0 = std::chrono::steady_clock::now();
        // A bound on a hang, which a busy machine cannot miss: the tool
        // itself ends within about a second of the signal.
        const int status = run.finish(nullptr, 120);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_NE(status, -1) << "SIGTERM did not end the wait within 120 s";
        EXPECT_LT(seconds, 120.0);
        EXPECT_EQ(status, 128 + SIGTERM) << run.err();
        std::string err = c.err;
        const size_t at_sign = err.find('@');
        if (at_sign != std::string::npos) err.replace(at_sign, 1, fifo);
        EXPECT_NE(run.err().find(err), std::string::npos) << run.err();
        EXPECT_EQ(type_at(fifo), 'p');
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(root_ / folder)) left.insert(e.path().filename().string());
        left.erase("f");
        EXPECT_EQ(left, c.left);
        EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
    }
}

// A duration that is not a finite number limits nothing: refused, saying it
// must be finite; one at most 0 is refused as before.
TEST_F(CliPaths, DurationMustBeFinite) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"inf", "kyr_cli: error: duration 必须是有限值\n"},
        {"-inf", "kyr_cli: error: duration 必须是有限值\n"},
        {"nan", "kyr_cli: error: duration 必须是有限值\n"},
        {"0", "kyr_cli: error: duration 必须大于 0\n"},
    };
    for (const auto& [value, err] : cases) {
        SCOPED_TRACE(value);
        std::vector<std::string> args = base_args();
        args.insert(args.end(), {"-o", at("out/x.wav"), "--duration", value});
        Child run = start(args);
        EXPECT_EQ(run.finish(nullptr, 60), 2);
        EXPECT_EQ(run.err(), err);
        EXPECT_FALSE(fs::exists(root_ / "out"));
    }
}

}  // namespace
