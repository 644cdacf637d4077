// The built kyr_cli writing its product where the output path leads, on
// every road (the ADM master, the speaker WAV written as it is rendered or
// copied from the PCM spool, the binaural WAV): into a character device in
// place (nothing made, renamed or removed beside it, no digest, the spool in
// the temporary folder), never into a device that refuses a seek, and on a
// disk that fails it (full, read-only, a file-size limit)
// with a message that keeps its words and adds the system's reason, leaving
// nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tools/child_process.h"
#include "tools/cli_fixtures.h"
#include "tools/cli_root.h"
#include "tools/scratch_mount.h"
#include "tools/test_env.h"

namespace {

namespace fs = std::filesystem;
using kyr::test::Child;
using kyr::test::names_in;
using kyr::test::read_text;

// The number after "  output bytes  : " in the summary, or -1.
long long output_bytes(const std::string& out) {
    const std::string key = "  output bytes  : ";
    const size_t at = out.find(key);
    return at == std::string::npos ? -1 : std::stoll(out.substr(at + key.size()));
}

// One road to a product: the options after the input and the output, and
// what its failures say.
struct Road {
    std::string name;
    std::vector<std::string> args;
    bool spooled;             // the WAV is copied from the PCM spool at the end
    std::string write_words;  // a failed write of the product (not spooled)
};

// A 2 s generated programme with its decoded core and a compiled HRTF
// cache, made once for the program.
class CliProductFiles : public kyr::test::CliTest<CliProductFiles> {
protected:
    CliProductFiles() : CliTest({"dev", "out", "tmp", "logs"}) {}

    static void SetUpTestSuite() {
        make_shared_folder();
        const std::string tools = std::string(KYR_SOURCE_DIR) + "/tests/tools/";
        kyr::test::make_programme(shared("gen"), "p", "--seconds 2");
        kyr::test::fixture_step("/usr/bin/python3 " + kyr::test::quoted(tools + "make_kyrhrtf_fixtures.py") + " " +
                                kyr::test::quoted(shared("hrtf")));
    }

    std::vector<Road> roads() const {
        const std::vector<std::string> cache = {"--binaural", "--compiled-hrtf-cache", shared("hrtf/ok.kyrhrtf")};
        std::vector<std::string> spooled_binaural = cache;
        spooled_binaural.insert(spooled_binaural.end(), {"--binaural-format", "int24", "--clip-action", "float32"});
        return {
            {"adm", {}, false, "audio write failed"},
            {"speaker", {"--speaker-layout", "5.1"}, false, "write failed"},
            {"speaker spooled",
             {"--speaker-layout", "5.1", "--speaker-format", "int24", "--clip-action", "float32"},
             true,
             ""},
            {"binaural", cache, false, "write failed"},
            {"binaural spooled", spooled_binaural, true, ""},
        };
    }

    // A conversion of the programme into `output` (the report goes to the
    // logs folder), with TMPDIR `tmpdir` (the test's own by default).
    Child run(const Road& road, const std::string& output, const std::string& log,
              rlim_t file_size_limit = RLIM_INFINITY, const std::string& tmpdir = "",
              const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {
            KYR_CLI_PROGRAM, shared("gen/p.ec3"),        "--bed", shared("gen/p.core_f32le.raw"), "-o", output,
            "--report-json", at("logs/" + log + ".json")};
        args.insert(args.end(), road.args.begin(), road.args.end());
        args.insert(args.end(), more.begin(), more.end());
        return child(std::move(args), "logs/" + log + ".err", file_size_limit, nullptr, tmpdir);
    }
};

// A device node made in the test's folder; false (with `why`) when it
// cannot be made or opened for writing here.
bool make_device(const std::string& path, unsigned major, unsigned minor, std::string* why) {
    if (::geteuid() != 0) {
        *why = "making device nodes needs root";
        return false;
    }
    if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) != 0) {
        *why = "mknod " + path + ": " + std::strerror(errno);
        return false;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *why = "the device " + std::to_string(major) + "," + std::to_string(minor) +
               " cannot be opened here: " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

// Every road into a null device, and the binaural roads into a zero device
// (reading it back for a digest would take its zeros, for ever): exit 0,
// the node still the same device, nothing beside it, the temporary folder
// empty, no digest ("(skipped)", an empty sha256 in the report, a note that
// says why), and the size of what a file would hold: the bytes of the same
// conversion into a file.
TEST_F(CliProductFiles, DevicesAreWrittenInPlace) {
    std::string why;
    if (!make_device(at("dev/null"), 1, 3, &why) || !make_device(at("dev/zero"), 1, 5, &why)) GTEST_SKIP() << why;
    struct stat null_before {};
    struct stat zero_before {};
    ASSERT_EQ(::lstat(at("dev/null").c_str(), &null_before), 0);
    ASSERT_EQ(::lstat(at("dev/zero").c_str(), &zero_before), 0);

    for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        const std::string file = at("out/" + road.name + ".wav");
        Child reference = run(road, file, road.name + " file");
        ASSERT_EQ(reference.finish(nullptr, 120), 0) << reference.err();
        const long long bytes = output_bytes(reference.out());
        ASSERT_EQ(bytes, static_cast<long long>(fs::file_size(file)));
        EXPECT_EQ(reference.out().find("(skipped)"), std::string::npos) << reference.out();

        std::vector<std::string> devices = {"null"};
        if (road.name.rfind("binaural", 0) == 0) devices.push_back("zero");
        for (const std::string& device : devices) {
            SCOPED_TRACE(device);
            const std::string log = road.name + " " + device;
            Child written = run(road, at("dev/" + device), log);
            ASSERT_EQ(written.finish(nullptr, 120), 0) << written.err();
            EXPECT_EQ(output_bytes(written.out()), bytes);
            EXPECT_NE(written.out().find("  sha256        : (skipped)\n"), std::string::npos) << written.out();
            EXPECT_NE(written.out().find("no digest: the output is a device"), std::string::npos) << written.out();
            const std::string report = read_text(at("logs/" + log + ".json"));
            EXPECT_NE(report.find("\"output_sha256\": \"\""), std::string::npos) << report;
            EXPECT_NE(report.find("\"output_file_bytes\": " + std::to_string(bytes) + ","), std::string::npos)
                << report;

            const struct stat& before = device == "null" ? null_before : zero_before;
            struct stat after {};
            ASSERT_EQ(::lstat(at("dev/" + device).c_str(), &after), 0);
            EXPECT_TRUE(S_ISCHR(after.st_mode));
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_rdev, before.st_rdev);
            EXPECT_EQ(names_in(root_ / "dev"), (std::set<std::string>{"null", "zero"}));
            EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
        }
    }
}

// A device that refuses a seek gets no byte: the product is refused when it
// is opened, before anything is rendered (the FUSE control device opens and
// refuses seeks, and would refuse writes as well); a terminal, known by its
// device number, is refused before anything starts, dry run or not.
TEST_F(CliProductFiles, DeviceThatCannotSeekGetsNothing) {
    std::string why;
    if (!make_device(at("dev/fuse"), 10, 229, &why)) GTEST_SKIP() << why;
    ASSERT_EQ(::mknod(at("dev/tty").c_str(), S_IFCHR | 0666, makedev(5, 0)), 0);
    for (const Road& road : roads()) {
        for (const std::string device : {"fuse", "tty"}) {
            for (const bool dry : {false, true}) {
                if (device == "fuse" && dry) continue;  // nothing to see before the run
                SCOPED_TRACE(road.name + " " + device + (dry ? " --dry-run" : ""));
                const std::string path = at("dev/" + device);
                const std::vector<std::string> more =
                    dry ? std::vector<std::string>{"--dry-run"} : std::vector<std::string>{};
                Child refused = run(road, path, road.name + " " + device, RLIM_INFINITY, "", more);
                const int status = refused.finish(nullptr, 120);
                if (device == "fuse") {
                    EXPECT_EQ(status, 1) << refused.err();
                    EXPECT_NE(refused.err().find("kyr_cli: error: output: cannot write the product into " + path +
                                                 ": the device cannot seek (Illegal seek)\n"),
                              std::string::npos)
                        << refused.err();
                    // Refused before the first frame was rendered.
                    EXPECT_NE(refused.out().find("  frames        : 0 (0.00 s)\n"), std::string::npos) << refused.out();
                } else {
                    EXPECT_EQ(status, 2) << refused.err();
                    EXPECT_EQ(refused.err(),
                              "[error] output_path: the output path is a terminal: " + path +
                                  "; a product's header is completed after its audio, so it must be a regular file "
                                  "or a device that accepts seeks, such as /dev/null\nkyr_cli: error: configuration "
                                  "rejected (1 issue(s))\n");
                    EXPECT_EQ(refused.out(), "");
                    EXPECT_FALSE(fs::exists(at("logs/" + road.name + " " + device + ".json")));  // no report
                }
                EXPECT_EQ(fs::status(path).type(), fs::file_type::character);
                EXPECT_EQ(names_in(root_ / "dev"), (std::set<std::string>{"fuse", "tty"}));
                EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
            }
        }
    }
}

// A path as the messages show it: a path longer than 160 bytes keeps its
// first and last 72 around "...", so that the reason after it still fits
// the task's records.
std::string shown(const std::string& path) {
    return path.size() <= 160 ? path : path.substr(0, 72) + "..." + path.substr(path.size() - 72);
}

// The message each road gives for a fault: its own words and the reason.
// An output that cannot be opened says so for the product, or (spooled)
// for the spool beside it, which is made first; a write that fails names
// the product, or the spool.
void expect_reason(const Road& road, bool opening, const std::string& out, const std::string& reason,
                   const std::string& err) {
    const std::string start = "kyr_cli: error: output: ";
    if (opening && road.spooled) {
        EXPECT_NE(err.find(start + "cannot open " + shown(out + ".<n>.spool.f32") + ": " + reason + "\n"),
                  std::string::npos)
            << err;
    } else if (opening) {
        EXPECT_NE(err.find(start + "cannot open " + shown(out) + ": " + reason + "\n"), std::string::npos) << err;
    } else if (road.spooled) {
        EXPECT_NE(err.find(start + "cannot write the PCM spool " + out + "."), std::string::npos) << err;
        EXPECT_NE(err.find(".spool.f32: " + reason + "\n"), std::string::npos) << err;
    } else {
        EXPECT_NE(err.find(start + road.write_words + " for " + out + ": " + reason + "\n"), std::string::npos) << err;
    }
}

// A full disk and a read-only one, each a small file system of the test's
// own: on the full one every road ends 1 with the reason; the read-only one
// is refused before anything starts (exit 2, its reason); nothing is left
// on either or in the temporary folder.
TEST_F(CliProductFiles, DiskFailuresSayWhy) {
    std::string why;
    if (!kyr::test::ScratchMount::available(&why)) GTEST_SKIP() << why;
    kyr::test::ScratchMount full(root_ / "full", 256 * 1024);
    kyr::test::ScratchMount read_only(root_ / "ro", 256 * 1024);
    ASSERT_TRUE(full.ok()) << full.error();
    ASSERT_TRUE(read_only.ok()) << read_only.error();
    ASSERT_TRUE(read_only.set_read_only(true));
    struct Fault {
        std::string folder;
        bool refused;  // before anything starts
        std::string reason;
    };
    const std::vector<Fault> faults = {
        {"full", false, "No space left on device"},
        {"ro", true, "Read-only file system"},
    };
    for (const Fault& fault : faults) {
        for (const Road& road : roads()) {
            SCOPED_TRACE(fault.folder + " " + road.name);
            const std::string out = at(fault.folder + "/out.wav");
            Child failed = run(road, out, fault.folder + " " + road.name);
            if (fault.refused) {
                EXPECT_EQ(failed.finish(nullptr, 120), 2) << failed.err();
                EXPECT_EQ(failed.err(), "[error] output_path: the output path cannot be made: " + out + ": " +
                                            fault.reason + " (" + at(fault.folder) +
                                            " is mounted read-only)\nkyr_cli: error: configuration rejected (1 "
                                            "issue(s))\n");
            } else {
                EXPECT_EQ(failed.finish(nullptr, 120), 1) << failed.err();
                expect_reason(road, false, out, fault.reason, failed.err());
            }
            EXPECT_EQ(names_in(root_ / fault.folder), std::set<std::string>{});
            EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
        }
    }
}

// A file-size limit (ulimit -f: the program takes SIGXFSZ for its own
// writes without dying): every road ends 1 with the reason, and nothing is
// left behind.  (A file name longer than the system takes is refused before
// the run: cli_places_test.)
TEST_F(CliProductFiles, LimitsSayWhy) {
    struct Fault {
        std::string name;
        std::string out;
        rlim_t limit;
        bool opening;
        std::string reason;
    };
    const std::vector<Fault> faults = {
        {"limit", at("out/limited.wav"), 256 * 1024, false, "File too large"},
    };
    for (const Fault& fault : faults) {
        for (const Road& road : roads()) {
            SCOPED_TRACE(fault.name + " " + road.name);
            Child failed = run(road, fault.out, fault.name + " " + road.name, fault.limit);
            EXPECT_EQ(failed.finish(nullptr, 120), 1) << failed.err().substr(0, 2000);
            expect_reason(road, fault.opening, fault.out, fault.reason, failed.err());
            EXPECT_EQ(names_in(root_ / "out"), std::set<std::string>{});
            EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
        }
    }
}

// Nothing is made beside a device: the spool of a spooled road goes to the
// temporary folder (TMPDIR, or the work folder when one is given), as a
// full one shows by the name in its message; it is gone afterwards, and the
// device is untouched.
TEST_F(CliProductFiles, SpoolOfADeviceGoesToTheTemporaryFolder) {
    std::string why;
    if (!make_device(at("dev/null"), 1, 3, &why)) GTEST_SKIP() << why;
    if (!kyr::test::ScratchMount::available(&why)) GTEST_SKIP() << why;
    kyr::test::ScratchMount small(root_ / "small", 64 * 1024);
    ASSERT_TRUE(small.ok()) << small.error();
    const Road road = roads()[2];
    ASSERT_TRUE(road.spooled);
    struct Case {
        std::string name;
        std::string tmpdir;
        std::vector<std::string> more;
    };
    const std::vector<Case> cases = {
        {"TMPDIR", at("small"), {}},
        {"work folder", at("tmp"), {"--work-dir", at("small")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Child failed = run(road, at("dev/null"), c.name, RLIM_INFINITY, c.tmpdir, c.more);
        EXPECT_EQ(failed.finish(nullptr, 120), 1) << failed.err();
        EXPECT_NE(failed.err().find("kyr_cli: error: output: cannot write the PCM spool " + at("small/null.")),
                  std::string::npos)
            << failed.err();
        EXPECT_NE(failed.err().find(".spool.f32: No space left on device\n"), std::string::npos) << failed.err();
        EXPECT_TRUE(fs::is_empty(root_ / "small"));
        EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
        EXPECT_EQ(names_in(root_ / "dev"), std::set<std::string>{"null"});
        EXPECT_EQ(fs::status(at("dev/null")).type(), fs::file_type::character);
    }
}

}  // namespace
