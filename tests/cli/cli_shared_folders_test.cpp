// The built kyr_cli run as root on files in folders other users may write,
// one with the sticky bit ("sticky", as /tmp: mode 1777), one without
// ("open": 0777) and a sticky one of the second user's ("theirs"), while
// that user (uid 65534) acts: before the run, or while it goes on (once
// ffmpeg has started, validation is over; a gated ffmpeg stand-in holds the
// decode until the test lets it on, or holds its end once the decode is
// written, while the product is being written).  No file
// only root may read or write changes, no product is the other user's or
// more open than the umask leaves it, nothing is written into a folder
// swapped in, and the product is the one of the input validated, or the
// run fails.  A run by an ordinary user on files of their own is unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/child_process.h"
#include "tools/cli_fixtures.h"
#include "tools/cli_root.h"
#include "tools/other_user.h"
#include "tools/test_env.h"

namespace {

namespace fs = std::filesystem;
using kyr::test::as_other_user;
using kyr::test::Child;
using kyr::test::errno_of;
using kyr::test::kOtherUser;
using kyr::test::names_in;
using kyr::test::read_text;

// One road to a product: the options after the input and the output.
struct Road {
    std::string name;
    std::vector<std::string> args;
};

struct Owned {
    bool regular;
    uid_t uid;
    mode_t mode;
};

Owned owned(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {false, static_cast<uid_t>(-1), 0};
    return {S_ISREG(st.st_mode), st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

// Two 2 s generated programmes of the same length (the second only root
// may read in these tests), the first also in an MP4, and a compiled HRTF
// cache, made once for the program.
class CliSharedFolders : public kyr::test::CliTest<CliSharedFolders> {
protected:
    CliSharedFolders() : CliTest({"user", "tmp", "logs", "bin", "ref"}) {}

    static void SetUpTestSuite() {
        make_shared_folder();
        const std::string tools = std::string(KYR_SOURCE_DIR) + "/tests/tools/";
        kyr::test::make_programme(shared("gen"), "p", "--seconds 2 --container mp4");
        kyr::test::make_programme(shared("gen"), "q", "--seconds 2 --objects 3 --period 5");
        kyr::test::fixture_step("/usr/bin/python3 " + kyr::test::quoted(tools + "make_kyrhrtf_fixtures.py") + " " +
                                kyr::test::quoted(shared("hrtf")));
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "another user's links and files in shared folders matter to root";
        CliTest::SetUp();
        ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
        for (const char* name : {"sticky", "open", "theirs", "vault"}) fs::create_directory(root_ / name);
        ASSERT_EQ(::chmod(at("sticky").c_str(), 01777), 0);
        ASSERT_EQ(::chmod(at("open").c_str(), 0777), 0);
        ASSERT_EQ(::chmod(at("theirs").c_str(), 01777), 0);
        ASSERT_EQ(::chown(at("theirs").c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(::chmod(at("vault").c_str(), 0700), 0);
        kyr::test::write_file(secret(), {'s', 'e', 'c', 'r', 'e', 't'});
        ASSERT_EQ(::chmod(secret().c_str(), 0600), 0);
        fs::copy_file(shared("gen/p.ec3"), user("in.ec3"));
        ASSERT_EQ(::mkfifo(at("bin/gate").c_str(), 0600), 0);
        // Only the run's first ffmpeg waits at the gate.
        const std::string held = kyr::test::quoted(at("bin/held"));
        ffmpeg_ = kyr::test::write_ffmpeg_script(at("bin/ffmpeg"), at("logs/pids"),
                                                 "if [ ! -e " + held + " ]; then\n  : > " + held + "\n  head -c 1 " +
                                                     kyr::test::quoted(at("bin/gate")) +
                                                     " > /dev/null\nfi\nexec ffmpeg \"$@\"");
        // Or once it has ended, its output all written and still open: the
        // run is writing its product and waits for the end of the output.
        ffmpeg_at_end_ = kyr::test::write_ffmpeg_script(
            at("bin/ffmpeg-at-end"), at("logs/pids"),
            "ffmpeg \"$@\"\nstatus=$?\nif [ ! -e " + held + " ]; then\n  : > " + held + "\n  echo $$ >> " +
                kyr::test::quoted(at("logs/ended")) + "\n  head -c 1 " + kyr::test::quoted(at("bin/gate")) +
                " > /dev/null\nfi\nexit $status");
    }

    std::string secret() const { return at("vault/secret"); }

    // The root-only file as it was made.
    void expect_secret_kept() const {
        EXPECT_EQ(read_text(secret()), "secret");
        const Owned o = owned(secret());
        EXPECT_TRUE(o.regular && o.uid == 0 && o.mode == 0600) << o.uid << " " << o.mode;
        std::set<std::string> vault = names_in(at("vault"));
        vault.erase("q.ec3");  // the root-only programme, when a test put it there
        EXPECT_EQ(vault, (std::set<std::string>{"secret"}));
    }

    static std::vector<Road> roads() {
        return {
            {"adm", {}},
            {"speaker", {"--speaker-layout", "2.0"}},
            {"binaural", {"--binaural", "--compiled-hrtf-cache", shared("hrtf/ok.kyrhrtf")}},
        };
    }

    // The product of `road` from `input` as a plain run writes it.
    std::vector<uint8_t> reference(const Road& road, const std::string& input = {}) {
        const std::string out = at("ref/" + road.name + ".wav");
        std::vector<std::string> args = {KYR_CLI_PROGRAM, input.empty() ? user("in.ec3") : input, "--quiet", "-o", out,
                                         "--report-json", at("ref/" + road.name + ".json")};
        args.insert(args.end(), road.args.begin(), road.args.end());
        const kyr::test::Ran ran = run_to_end(args, 120);
        EXPECT_EQ(ran.status, 0) << ran.err;
        return kyr::test::read_file(out);
    }

    // kyr_cli under umask 077 with the gated ffmpeg (or `ffmpeg`); the run
    // goes on once the gate is opened.
    Child start_gated(std::vector<std::string> args, const std::string& log, const std::string& ffmpeg = {}) {
        fs::remove(at("logs/pids"));
        fs::remove(at("logs/ended"));
        fs::remove(at("bin/held"));
        args.insert(args.end(), {"--quiet", "--ffmpeg", ffmpeg.empty() ? ffmpeg_ : ffmpeg});
        return start(std::move(args), log, RLIM_INFINITY, [] {
            ::umask(077);
            return true;
        });
    }
    // Waits until the run has started ffmpeg: its validation is over.
    void wait_for_ffmpeg(const Child& run) const {
        ASSERT_NE(kyr::test::wait_for_pid_file(at("logs/pids")), 0) << run.err();
    }
    // Waits until ffmpeg_at_end_ has ended its decode and waits at the gate.
    void wait_for_decode_end(const Child& run) const {
        ASSERT_NE(kyr::test::wait_for_pid_file(at("logs/ended")), 0) << run.err();
    }
    void open_gate() const {
        const int fd = ::open(at("bin/gate").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "g", 1), 1);
        ::close(fd);
    }

    std::string ffmpeg_;
    std::string ffmpeg_at_end_;
};

// While the run goes on, the other user puts a link to the root-only file,
// or a file of their own open to all (mode 666), at every name the run
// writes: the product (made last on the speaker and binaural roads), its
// report and the metadata JSON.  None is written through or adopted: each
// name ends up a file of root's with the mode umask 077 leaves (600), the
// product and the metadata JSON those of a run left alone.
TEST_F(CliSharedFolders, ANamePutInTheRunsWayIsReplacedNeverWrittenThroughNorAdopted) {
    for (const Road& road : roads()) {
        const std::vector<uint8_t> expected = reference(road);
        for (const char* folder : {"sticky", "open"}) {
            for (const bool link : {true, false}) {
                SCOPED_TRACE(road.name + " in " + folder + (link ? ", a link" : ", a file of theirs"));
                const std::string f = at(folder);
                const std::string product = f + "/out.wav";
                const std::string report = product + ".report.json";
                const std::string json = f + "/m.json";
                std::vector<std::string> args = {user("in.ec3"), "-o", product, "--metadata-json", json};
                args.insert(args.end(), road.args.begin(), road.args.end());
                Child run = start_gated(args, "taken");
                wait_for_ffmpeg(run);
                const std::string victim = secret();
                for (const std::string& name : {product, report, json}) {
                    const int done = as_other_user([&] {
                        if (link) return errno_of(::symlink(victim.c_str(), name.c_str()));
                        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                        if (fd < 0) return errno;
                        const int changed = ::fchmod(fd, 0666);
                        ::close(fd);
                        return errno_of(changed);
                    });
                    ASSERT_EQ(done, 0) << name;
                }
                open_gate();
                ASSERT_EQ(run.finish(nullptr, 120), 0) << run.err();
                for (const std::string& name : {product, report, json}) {
                    const Owned o = owned(name);
                    EXPECT_TRUE(o.regular && o.uid == 0 && o.mode == 0600) << name << " " << o.uid << " " << o.mode;
                }
                EXPECT_TRUE(kyr::test::read_file(product) == expected);
                EXPECT_NE(read_text(json).find("\"frames\""), std::string::npos);
                EXPECT_NE(read_text(report).find("\"status\""), std::string::npos);
                expect_secret_kept();
                for (const std::string& name : {product, report, json}) fs::remove(name);
            }
        }
    }
}

// Before the run the other user has put, in the sticky folder, a link of
// theirs where the run reads or writes (to the root-only file or folder),
// or a file of theirs where it writes: the run and its dry run are refused
// before anything starts (exit 2), naming the name and its owner, and
// nothing changes.  So is a link of theirs that the system does not follow
// (one that leads nowhere here; with fs.protected_symlinks at 1 the kernel
// follows none of theirs there), to a file read or on the way to a written
// name: named as the link it is, in the same words at either setting,
// never as missing nor as a link that leads nowhere.  The same links of
// root's own are followed.
TEST_F(CliSharedFolders, AnotherUsersLinkOrFileInAStickyFolderIsRefusedBeforeTheRun) {
    const std::string f = at("sticky");
    fs::copy_file(shared("gen/q.ec3"), at("vault/q.ec3"));
    const auto theirs = [&](const std::string& to, const std::string& name) {
        ASSERT_EQ(as_other_user([&] { return errno_of(::symlink(to.c_str(), name.c_str())); }), 0) << name;
    };
    theirs(at("vault/q.ec3"), f + "/in.ec3");
    theirs(shared("gen/p.core_f32le.raw"), f + "/bed.raw");
    theirs(shared("hrtf/ok.kyrhrtf"), f + "/c.kyrhrtf");
    theirs(at("vault"), f + "/w");
    for (const char* name : {"out.wav", "r.json", "m.json"}) theirs(secret(), f + "/" + name);
    for (const char* name : {"gone.ec3", "gone.raw", "gone.kyrhrtf", "gone.model", "gone.npz"}) {
        theirs(at("vault/nothing"), f + "/" + name);
    }
    // On the way to a written name: a folder the written files would be
    // made in, and that leads nowhere.
    theirs("/nonexistent/dir", f + "/way");
    const std::string file = f + "/theirs.wav";
    ASSERT_EQ(as_other_user([&] {
                  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                  return fd < 0 ? errno : (::close(fd), 0);
              }),
              0);
    const std::string link_words =
        " is a symbolic link of uid 65534 (nobody) in a sticky folder all may write (owned by uid 0 (root)): only "
        "this user's or the folder owner's links are followed there";
    const std::string out = at("ref/x.wav");
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{f + "/in.ec3", "-o", out},
         "[error] input_path: the input cannot be read: " + f + "/in.ec3" + link_words + "\n"},
        {{user("in.ec3"), "--bed", f + "/bed.raw", "-o", out},
         "[error] bed_path: the core PCM (bed_path) cannot be read: " + f + "/bed.raw" + link_words + "\n"},
        {{user("in.ec3"), "--binaural", "--compiled-hrtf-cache", f + "/c.kyrhrtf", "-o", out},
         "[error] hrtf_path: the compiled HRTF cache cannot be read: " + f + "/c.kyrhrtf" + link_words + "\n"},
        {{user("in.ec3"), "--work-dir", f + "/w", "-o", out},
         "[error] work_dir: the work folder (work_dir) cannot be used: " + f + "/w" + link_words + "\n"},
        {{user("in.ec3"), "-o", f + "/out.wav"},
         "[error] output_path: the output path cannot be written: " + f + "/out.wav" + link_words + "\n"},
        {{user("in.ec3"), "-o", out, "--metadata-json", f + "/m.json"},
         "[error] metadata_json_path: the metadata JSON path cannot be written: " + f + "/m.json" + link_words + "\n"},
        {{user("in.ec3"), "-o", out, "--report-json", f + "/r.json"},
         "kyr_cli: error: the report path cannot be written: " + f + "/r.json" + link_words + "\n"},
        {{f + "/gone.ec3", "-o", out},
         "[error] input_path: the input cannot be read: " + f + "/gone.ec3" + link_words + "\n"},
        {{user("in.ec3"), "--bed", f + "/gone.raw", "-o", out},
         "[error] bed_path: the core PCM (bed_path) cannot be read: " + f + "/gone.raw" + link_words + "\n"},
        {{user("in.ec3"), "--binaural", "--compiled-hrtf-cache", f + "/gone.kyrhrtf", "-o", out},
         "[error] hrtf_path: the compiled HRTF cache cannot be read: " + f + "/gone.kyrhrtf" + link_words + "\n"},
        {{user("in.ec3"), "--binaural", "--personalized-headphone", f + "/gone.model", "-o", out},
         "[error] personalized_headphone_path: the personalized headphone model cannot be read: " + f + "/gone.model" +
             link_words + "\n"},
        {{user("in.ec3"), "--binaural", "--compiled-hrtf-cache", shared("hrtf/ok.kyrhrtf"), "--kernels",
          f + "/gone.npz", "-o", out},
         "[error] kernels_path: the kernel tables cannot be read: " + f + "/gone.npz" + link_words + "\n"},
        {{user("in.ec3"), "-o", f + "/way/out.wav"},
         "[error] output_path: the output path cannot be written: " + f + "/way" + link_words + "\n"},
        {{user("in.ec3"), "-o", out, "--metadata-json", f + "/way/m.json"},
         "[error] metadata_json_path: the metadata JSON path cannot be written: " + f + "/way" + link_words + "\n"},
        {{user("in.ec3"), "-o", out, "--report-json", f + "/way/r.json"},
         "kyr_cli: error: the report path cannot be written: " + f + "/way" + link_words + "\n"},
        {{user("in.ec3"), "--work-dir", f + "/way/w", "-o", out},
         "[error] work_dir: the work folder (work_dir) cannot be used: " + f + "/way" + link_words + "\n"},
        {{user("in.ec3"), "-o", file},
         "[error] output_path: the output path cannot be written: " + file +
             " is a regular file of uid 65534 (nobody) in a sticky folder all may write (owned by uid 0 (root)): "
             "only this user's or the folder owner's files are written there\n"},
    };
    const std::set<std::string> before = names_in(f);
    for (const Case& c : cases) {
        for (const bool dry : {true, false}) {
            SCOPED_TRACE(c.line + (dry ? " (dry run)" : ""));
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"--quiet", "--report-json", at("logs/r.json")});
            if (c.line.rfind("kyr_cli", 0) == 0) args.resize(args.size() - 2);  // its own report path
            if (dry) args.push_back("--dry-run");
            args.insert(args.begin(), KYR_CLI_PROGRAM);
            const kyr::test::Ran ran = run_to_end(args, 120);
            EXPECT_EQ(ran.status, 2) << ran.err;
            EXPECT_NE(ran.err.find(c.line), std::string::npos) << ran.err;
            EXPECT_FALSE(fs::exists(out));
        }
    }
    EXPECT_EQ(names_in(f), before);
    EXPECT_EQ(read_text(file), "");
    expect_secret_kept();

    // Root's own link there is followed, as the system follows it.
    fs::create_symlink(user("in.ec3"), f + "/mine.ec3");
    const kyr::test::Ran mine = run_to_end({KYR_CLI_PROGRAM, f + "/mine.ec3", "--quiet", "--dry-run", "-o", out}, 60);
    EXPECT_EQ(mine.status, 0) << mine.err;
}

// -o <folder>/new/out.wav, `new` made by the run or there before: while the
// run goes on the other user renames `new` away and puts a link to the
// root-only folder in its place (where the folder's sticky bit lets them).
// Nothing is written into the root-only folder: the product and its report
// go into the folder the run holds, under its new name.
TEST_F(CliSharedFolders, TheOutputFolderSwappedWhileTheRunGoesOnLeadsNowhereElse) {
    for (const Road& road : {roads()[0], roads()[1]}) {
        const std::vector<uint8_t> expected = reference(road);
        for (const char* folder : {"sticky", "open"}) {
            for (const bool there_before : {true, false}) {
                SCOPED_TRACE(road.name + " in " + folder + (there_before ? ", new there before" : ", new made"));
                const std::string f = at(folder);
                if (there_before) fs::create_directory(f + "/new");
                std::vector<std::string> args = {user("in.ec3"), "-o", f + "/new/out.wav"};
                args.insert(args.end(), road.args.begin(), road.args.end());
                Child run = start_gated(args, "swapped");
                wait_for_ffmpeg(run);
                const std::string from = f + "/new";
                // The run makes `new` as it opens its product, beside the
                // decode that waits at the gate.
                ASSERT_TRUE(kyr::test::wait_until([&] { return fs::is_directory(from); }, 120));
                const std::string to = f + "/moved";
                const std::string vault = at("vault");
                const int renamed = as_other_user([&] { return errno_of(::rename(from.c_str(), to.c_str())); });
                const int linked = as_other_user([&] { return errno_of(::symlink(vault.c_str(), from.c_str())); });
                open_gate();
                const int status = run.finish(nullptr, 120);
                expect_secret_kept();
                const bool swapped = renamed == 0 && linked == 0;
                if (std::string(folder) == "sticky" && there_before) {
                    EXPECT_FALSE(swapped);  // root's folder stays
                }
                ASSERT_EQ(status, 0) << run.err();
                const std::string held = swapped ? to : from;
                EXPECT_TRUE(kyr::test::read_file(held + "/out.wav") == expected) << held;
                EXPECT_EQ(names_in(held), (std::set<std::string>{"out.wav", "out.wav.report.json"}));
                fs::remove_all(f + "/moved");
                fs::remove_all(f + "/new");
            }
        }
    }
}

// -o <folder>/new/deeper/out.wav, `new` made by the run, in a folder where
// the other user may rename it (one all may write without the sticky bit,
// and a sticky one of their own): once the product's audio is written
// (ffmpeg's decode has ended; the stand-in holds its end until the test
// lets it on) they rename `new` away and put a link to the root-only
// folder, or a folder of their own, in its place.  The product and its
// report both go into the folder the run made, under its new name (exit
// 0); nothing goes through the link or into their folder.  The same for
// the metadata JSON beside the product in a folder made first for the
// run's work folder, renamed away while the container's stream is copied
// out.
TEST_F(CliSharedFolders, TheReportAndTheMetadataJsonGoWhereTheProductWent) {
    const std::string vault = at("vault");
    // The other user's move: `from` renamed to `to`, a link or a folder of
    // theirs put at `from`.
    const auto swap = [&](const std::string& from, const std::string& to, bool link) {
        return as_other_user([&] {
            if (::rename(from.c_str(), to.c_str()) != 0) return errno;
            return errno_of(link ? ::symlink(vault.c_str(), from.c_str()) : ::mkdir(from.c_str(), 0755));
        });
    };
    const auto expect_theirs_kept = [&](const std::string& name, bool link) {
        if (link) {
            EXPECT_TRUE(fs::is_symlink(name)) << name;
        } else {
            EXPECT_TRUE(fs::is_directory(name) && fs::is_empty(name)) << name;
        }
        expect_secret_kept();
    };
    for (const Road& road : {roads()[0], roads()[1]}) {
        const std::vector<uint8_t> expected = reference(road);
        for (const char* folder : {"open", "theirs"}) {
            for (const bool link : {true, false}) {
                SCOPED_TRACE(road.name + " in " + folder + (link ? ", a link put there" : ", their folder put there"));
                const std::string f = at(folder);
                std::vector<std::string> args = {user("in.ec3"), "-o", f + "/new/deeper/out.wav"};
                args.insert(args.end(), road.args.begin(), road.args.end());
                Child run = start_gated(args, "report", ffmpeg_at_end_);
                wait_for_decode_end(run);
                ASSERT_EQ(swap(f + "/new", f + "/moved", link), 0);
                open_gate();
                ASSERT_EQ(run.finish(nullptr, 120), 0) << run.err();
                const std::string held = f + "/moved/deeper";
                EXPECT_TRUE(kyr::test::read_file(held + "/out.wav") == expected);
                EXPECT_EQ(names_in(held), (std::set<std::string>{"out.wav", "out.wav.report.json"}));
                EXPECT_NE(read_text(held + "/out.wav.report.json").find("\"status\": 0,"), std::string::npos);
                expect_theirs_kept(f + "/new", link);
                fs::remove_all(f + "/moved");
                fs::remove_all(f + "/new");
            }
        }
    }

    fs::copy_file(shared("gen/p.mp4"), user("in.mp4"));
    const std::vector<uint8_t> expected = reference(roads()[0], user("in.mp4"));
    for (const char* folder : {"open", "theirs"}) {
        SCOPED_TRACE(std::string("metadata JSON in ") + folder);
        const std::string f = at(folder);
        Child run = start_gated({user("in.mp4"), "-o", f + "/new/out.wav", "--work-dir", f + "/new/w",
                                 "--metadata-json", f + "/new/m.json", "--report-json", at("logs/r.json")},
                                "json");
        wait_for_ffmpeg(run);
        ASSERT_EQ(swap(f + "/new", f + "/moved", true), 0);
        open_gate();
        ASSERT_EQ(run.finish(nullptr, 120), 0) << run.err();
        EXPECT_TRUE(kyr::test::read_file(f + "/moved/out.wav") == expected);
        EXPECT_EQ(names_in(f + "/moved"), (std::set<std::string>{"out.wav", "m.json"}));
        EXPECT_NE(read_text(f + "/moved/m.json").find("\"frames\""), std::string::npos);
        expect_theirs_kept(f + "/new", true);
        fs::remove_all(f + "/moved");
        fs::remove(f + "/new");
    }
}

// The metadata JSON makes no folder of its own, but goes into one made
// first for the work folder (`new` of --work-dir <folder>/new/w and
// --metadata-json <folder>/new/m.json, on a container).  While ffmpeg copies
// the stream out, the other user renames `new` away and puts a link to the
// root-only folder in its place (in a folder all may write, and in a sticky
// folder of theirs).  The JSON is put in place in the folder the run made,
// under its new name (exit 0), and the run names it there as it names a
// product whose folder was moved: a warning (also under --quiet) and the
// summary's "metadata JSON" line, for a metadata-only run, whose product it
// is, and for a conversion whose product lies elsewhere (and was not
// moved).  No line names it through the link.
TEST_F(CliSharedFolders, AMetadataJsonWhoseFolderWasMovedIsNamedWhereItIs) {
    fs::copy_file(shared("gen/p.mp4"), user("in.mp4"));
    const std::string vault = at("vault");
    const std::string note = " (its folder was moved there while the task ran)";
    const std::string product = at("ref/json.wav");
    for (const bool metadata_only : {true, false}) {
        for (const char* folder : {"open", "theirs"}) {
            SCOPED_TRACE(std::string(metadata_only ? "metadata only" : "converted") + " in " + folder);
            const std::string f = at(folder);
            const std::string from = f + "/new";
            const std::string to = f + "/moved";
            std::vector<std::string> args = {user("in.mp4"),   "-o",
                                             product,          "--work-dir",
                                             from + "/w",      "--metadata-json",
                                             from + "/m.json", "--report-json",
                                             at("logs/r.json")};
            if (metadata_only) args.emplace_back("--metadata-only");
            Child run = start_gated(args, "json-moved");
            wait_for_ffmpeg(run);
            ASSERT_EQ(as_other_user([&] {
                          if (::rename(from.c_str(), to.c_str()) != 0) return errno;
                          return errno_of(::symlink(vault.c_str(), from.c_str()));
                      }),
                      0);
            open_gate();
            ASSERT_EQ(run.finish(nullptr, 120), 0) << run.err();
            const std::string json = to + "/m.json";
            EXPECT_EQ(names_in(to), (std::set<std::string>{"m.json"}));
            EXPECT_NE(read_text(json).find("\"frames\""), std::string::npos);
            EXPECT_TRUE(fs::is_symlink(from));
            expect_secret_kept();
            const std::string& out = run.out();
            EXPECT_NE(out.find("[warning] metadata JSON: " + json + note + "\n"), std::string::npos) << out;
            EXPECT_NE(out.find("\n  metadata JSON : " + json + note + "\n"), std::string::npos) << out;
            EXPECT_EQ(out.find("[warning] output: "), std::string::npos) << out;
            EXPECT_NE(out.find(metadata_only ? "\n  output        : (none: a metadata-only run makes no product)\n"
                                             : "\n  output        : " + product + "\n"),
                      std::string::npos)
                << out;
            EXPECT_EQ(fs::exists(product), !metadata_only);
            std::istringstream lines(out);
            for (std::string shown; std::getline(lines, shown);) {
                EXPECT_EQ(shown.find(from + "/"), std::string::npos) << shown;
            }
            fs::remove_all(to);
            fs::remove(from);
            fs::remove(product);
        }
    }
}

// A report path at a symbolic link that leads nowhere, the runner's own or
// another user's in a folder all may write without the sticky bit (where
// links are followed as the system follows them) leading into the
// root-only folder: no file is made where it leads.  kyr_cli refuses it
// before anything starts (exit 2, its dry run too) in the words the
// library's report record gives for it (kyr_task_execute_reported).
TEST_F(CliSharedFolders, AReportAtALinkThatLeadsNowhereMakesNoFile) {
    const std::string mine = at("ref/mine.json");
    const std::string theirs = at("open/r.json");
    const std::string into_vault = at("vault/r.json");
    fs::create_symlink(at("ref/nothing.json"), mine);
    ASSERT_EQ(as_other_user([&] { return errno_of(::symlink(into_vault.c_str(), theirs.c_str())); }), 0);
    const std::vector<std::pair<std::string, std::string>> links = {{mine, at("ref/nothing.json")},
                                                                    {theirs, into_vault}};
    const std::string out = at("ref/x.wav");
    for (const auto& [link, to] : links) {
        for (const bool dry : {true, false}) {
            SCOPED_TRACE(link + (dry ? " (dry run)" : ""));
            std::vector<std::string> args = {
                KYR_CLI_PROGRAM, user("in.ec3"), "--quiet", "-o", out, "--report-json", link};
            if (dry) args.emplace_back("--dry-run");
            const kyr::test::Ran ran = run_to_end(args, 120);
            EXPECT_EQ(ran.status, 2) << ran.err;
            EXPECT_NE(
                ran.err.find("kyr_cli: error: the report path is a symbolic link that leads nowhere: " + link +
                             " leads to " + to + ", which does not exist; a link is written through, never replaced\n"),
                std::string::npos)
                << ran.err;
            EXPECT_FALSE(fs::exists(fs::symlink_status(to))) << to;
            EXPECT_FALSE(fs::exists(out));
        }
    }
    expect_secret_kept();
}

// The folders a run makes for what it writes are held from the moment they
// are made: the other user lies in wait (SwapOnSight) and, the instant the
// run makes `new` (or `new/deeper`, in a folder `new` that the run made open
// to all under umask 0), renames it away and puts in its place a link to a
// folder of theirs, in which every name the run could write is a link of
// theirs to the root-only file.  On every road (the ADM master, a speaker
// and a binaural WAV, metadata only), with the report beside the product,
// and with the product, the report, the metadata JSON and the work folder
// all in `new` (the container's stream is copied out there first): the
// run ends with exit 0 and all its files in the folder it made, under its
// new name, where its summary names the product and the report, or, when
// the swap came between the making of the folder and its opening, fails
// saying so ("File exists").  Nothing goes through their links or into
// their folder, nothing names a path through them, and the root-only file
// is never touched.
TEST_F(CliSharedFolders, AFolderTheRunMakesIsHeldFromTheMomentItIsMade) {
    fs::copy_file(shared("gen/p.mp4"), user("in.mp4"));
    const std::string lair = at("lair");
    fs::create_directories(lair + "/deeper");
    const std::vector<std::string> traps = {"out.wav", "r.json", "m.json", "deeper/out.wav",
                                            "deeper/out.wav.report.json"};
    for (const std::string& trap : traps) fs::create_symlink(secret(), lair + "/" + trap);
    for (const std::string& p : {lair, lair + "/deeper"}) ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
    for (const std::string& trap : traps) {
        ASSERT_EQ(::lchown((lair + "/" + trap).c_str(), kOtherUser, kOtherUser), 0);
    }
    const std::set<std::string> lair_tree = kyr::test::tree_of(lair);
    const auto expect_lair_kept = [&] {
        EXPECT_EQ(kyr::test::tree_of(lair), lair_tree);
        for (const std::string& trap : traps) EXPECT_EQ(fs::read_symlink(lair + "/" + trap), secret()) << trap;
        expect_secret_kept();
    };

    std::vector<Road> all = roads();
    all.push_back({"metadata only", {"--metadata-only"}});
    for (const Road& road : all) {
        const bool product = road.name != "metadata only";
        const std::vector<uint8_t> expected = product ? reference(road) : std::vector<uint8_t>{};
        struct Case {
            std::string name;
            std::vector<std::string> args;
            std::string made;  // the folder the other user swaps as it appears
            std::string held;  // where the run's files are, the folder renamed away
            std::string kept;  // where they are when it was not
            std::string to;    // what the link put in its place leads to
            std::set<std::string> names;
            mode_t umask;
        };
        const std::string open = at("open");
        const std::string theirs = at("theirs");
        const std::string sticky = at("sticky");
        std::vector<Case> cases = {
            {"beside the product, in a folder all may write",
             {user("in.ec3"), "-o", open + "/new/deeper/out.wav"},
             open + "/new",
             open + "/moved/deeper",
             open + "/new/deeper",
             lair,
             {"out.wav", "out.wav.report.json"},
             077},
            {"all in one folder made, in a sticky folder of theirs",
             {user("in.mp4"), "-o", theirs + "/new/out.wav", "--work-dir", theirs + "/new/w", "--metadata-json",
              theirs + "/new/m.json", "--report-json", theirs + "/new/r.json"},
             theirs + "/new",
             theirs + "/moved",
             theirs + "/new",
             lair,
             {"out.wav", "m.json", "r.json"},
             077},
        };
        if (road.name == "adm" || !product) {
            cases.push_back({"beside the product, below a folder made open to all",
                             {user("in.ec3"), "-o", sticky + "/new/deeper/out.wav"},
                             sticky + "/new/deeper",
                             sticky + "/new/moved",
                             sticky + "/new/deeper",
                             lair + "/deeper",
                             {"out.wav", "out.wav.report.json"},
                             0});
        }
        for (Case& c : cases) {
            SCOPED_TRACE(road.name + ", " + c.name);
            c.args.insert(c.args.end(), road.args.begin(), road.args.end());
            if (!product) {
                c.names.erase("out.wav");
                // The metadata JSON needs a folder that is there.
                if (c.names.count("m.json") == 0) c.args.insert(c.args.end(), {"--metadata-json", open + "/m.json"});
            }
            kyr::test::SwapOnSight other(c.made, (fs::path(c.made).parent_path() / "moved").string(), c.to);
            ASSERT_TRUE(other.ready());
            c.args.push_back("--quiet");
            const mode_t mask = c.umask;
            Child run = start(c.args, "sight", RLIM_INFINITY, [mask] {
                ::umask(mask);
                return true;
            });
            const int status = run.finish(nullptr, 120);
            const int swapped = other.finish();
            expect_lair_kept();
            EXPECT_TRUE(swapped == 0 || swapped == kyr::test::SwapOnSight::kNotSeen) << swapped;
            if (status == 0) {
                const std::string held = swapped == 0 ? c.held : c.kept;
                EXPECT_EQ(names_in(held), c.names) << held;
                if (product) {
                    EXPECT_TRUE(kyr::test::read_file(held + "/out.wav") == expected);
                }
                const std::string report = held + (c.names.count("r.json") != 0 ? "/r.json" : "/out.wav.report.json");
                EXPECT_NE(read_text(report).find("\"status\": 0,"), std::string::npos) << report;
                const std::string json = c.names.count("m.json") != 0 ? held + "/m.json" : open + "/m.json";
                if (!product || c.names.count("m.json") != 0) {
                    EXPECT_NE(read_text(json).find("\"frames\""), std::string::npos) << json;
                }
                // The summary names the product and the report where they
                // are, never through the link put at the folder's name.
                // Without a product a folder may be made for the report
                // alone, as the run ends, and swapped only after the run
                // has said where the report is: it names it where it was.
                const std::string& out = run.out();
                const std::string note = " (its folder was moved there while the task ran)";
                const std::string name = report.substr(held.size());
                const bool said_moved = out.find("  report        : " + held + name + note + "\n") != std::string::npos;
                if (swapped == 0 && (product || said_moved)) {
                    EXPECT_TRUE(said_moved) << out;
                    if (product) {
                        EXPECT_NE(out.find("[warning] output: " + held + "/out.wav" + note + "\n"), std::string::npos)
                            << out;
                        EXPECT_NE(out.find("  output        : " + held + "/out.wav" + note + "\n"), std::string::npos)
                            << out;
                    }
                    std::istringstream lines(out);
                    for (std::string shown; std::getline(lines, shown);) {
                        if (!product && shown.rfind("  output        : ", 0) == 0)
                            continue;  // nothing was written there
                        EXPECT_EQ(shown.find(c.made + "/"), std::string::npos) << shown;
                    }
                } else {
                    EXPECT_NE(out.find("  report        : " + c.kept + name + "\n"), std::string::npos) << out;
                    if (product) {
                        EXPECT_NE(out.find("  output        : " + c.kept + "/out.wav\n"), std::string::npos) << out;
                    }
                }
            } else {
                // The folder made was swapped before the run opened it.
                EXPECT_EQ(status, 1) << run.err();
                EXPECT_NE(run.err().find(": File exists\n"), std::string::npos) << run.err();
            }
            // Nothing else appeared beside the folders the run made.
            for (const std::string& f : {open, theirs, sticky}) {
                for (const char* name : {"new", "moved", "m.json"}) fs::remove_all(f + "/" + name);
                EXPECT_TRUE(names_in(f).empty()) << f;
            }
        }
    }
}

// The other names a run writes in a folder the other user may write: the
// kept objects16 intermediate (made new at its name, never written into
// what is there) and the work folder the task makes its own folder in
// (there before the run, then renamed away while the run goes on and
// replaced by a link to the root-only folder).  Nothing reaches the
// root-only file or folder; the intermediate, when the run made it, is
// root's and private.
TEST_F(CliSharedFolders, TheKeptIntermediateAndTheWorkFolderLeadNowhereElse) {
    for (const char* folder : {"sticky", "open"}) {
        SCOPED_TRACE(folder);
        const std::string f = at(folder);
        const std::string product = f + "/raw.wav";
        const std::string raw = product + ".objects16.f32le";
        Child kept = start_gated({user("in.ec3"), "-o", product, "--keep-raw"}, "raw");
        wait_for_ffmpeg(kept);
        const std::string victim = secret();
        const int planted = as_other_user([&] { return errno_of(::symlink(victim.c_str(), raw.c_str())); });
        open_gate();
        const int status = kept.finish(nullptr, 120);
        expect_secret_kept();
        if (planted == 0) {
            // The link came first: the run refuses to write through it.
            EXPECT_EQ(status, 1) << kept.err();
            EXPECT_TRUE(fs::is_symlink(raw));
        } else {
            EXPECT_EQ(status, 0) << kept.err();
            const Owned o = owned(raw);
            EXPECT_TRUE(o.regular && o.uid == 0 && o.mode == 0600) << o.uid << " " << o.mode;
        }
        fs::remove(raw);
        fs::remove(product);
        fs::remove(product + ".report.json");

        // The work folder: a container is extracted there.
        const std::string work = f + "/w";
        fs::create_directory(work);
        ASSERT_EQ(::chmod(work.c_str(), 0777), 0);
        fs::copy_file(shared("gen/p.mp4"), user("in.mp4"), fs::copy_options::overwrite_existing);
        Child run = start_gated({user("in.mp4"), "-o", at("ref/w.wav"), "--work-dir", work}, "work");
        wait_for_ffmpeg(run);
        const std::string moved = f + "/w.moved";
        const std::string vault = at("vault");
        const int renamed = as_other_user([&] { return errno_of(::rename(work.c_str(), moved.c_str())); });
        if (renamed == 0) {
            ASSERT_EQ(as_other_user([&] { return errno_of(::symlink(vault.c_str(), work.c_str())); }), 0);
        }
        open_gate();
        EXPECT_EQ(run.finish(nullptr, 120), 0) << run.err();
        expect_secret_kept();
        // The task's folder was made in the folder walked, and removed.
        EXPECT_TRUE(names_in(renamed == 0 ? moved : work).empty());
        fs::remove(work);
        fs::remove_all(work);
        fs::remove_all(moved);
    }
}

// The input (an elementary stream, or a container whose stream ffmpeg
// copies out) lies in a folder the other user may write; while the run
// goes on they rename it away and put a link to a root-only programme of
// the same length in its place (where the sticky bit lets them).  The
// product is the validated input's, every byte: nothing of the other
// programme is read, by the tool or by ffmpeg.
TEST_F(CliSharedFolders, AnInputReplacedWhileTheRunGoesOnIsNotTheOneConverted) {
    fs::copy_file(shared("gen/q.ec3"), at("vault/q.ec3"));
    for (const std::string& name : {std::string("in.ec3"), std::string("in.mp4")}) {
        const std::vector<uint8_t> expected =
            reference(roads()[0], shared(name == "in.ec3" ? "gen/p.ec3" : "gen/p.mp4"));
        for (const char* folder : {"sticky", "open"}) {
            SCOPED_TRACE(name + " in " + folder);
            const std::string input = at(folder) + "/" + name;
            fs::copy_file(shared(name == "in.ec3" ? "gen/p.ec3" : "gen/p.mp4"), input);
            const std::string out = at("ref/swapped.wav");
            Child run = start_gated({input, "-o", out}, "input");
            wait_for_ffmpeg(run);
            const std::string gone = input + ".gone";
            const std::string other = at("vault/q.ec3");
            const int renamed = as_other_user([&] { return errno_of(::rename(input.c_str(), gone.c_str())); });
            if (renamed == 0) {
                ASSERT_EQ(as_other_user([&] { return errno_of(::symlink(other.c_str(), input.c_str())); }), 0);
            } else {
                EXPECT_STREQ(folder, "sticky");
            }
            open_gate();
            ASSERT_EQ(run.finish(nullptr, 120), 0) << run.err();
            EXPECT_TRUE(kyr::test::read_file(out) == expected);
            fs::remove(out);
            fs::remove(input);
            fs::remove(gone);
        }
    }
    expect_secret_kept();
}

// A run by an ordinary user on their own files in their own folder: the
// product is theirs, with the mode their umask leaves (or, replacing a file
// of theirs, that file's mode), and the bytes a run by root writes.
TEST_F(CliSharedFolders, AnOrdinaryUsersRunIsUnchanged) {
    const std::vector<uint8_t> expected = reference(roads()[1]);
    const std::string home = at("home");
    fs::create_directory(home);
    fs::copy_file(user("in.ec3"), home + "/in.ec3");
    fs::copy_file(shared("gen/p.core_f32le.raw"), home + "/bed.raw");
    kyr::test::write_file(home + "/kept.wav", {'o', 'l', 'd'});
    ASSERT_EQ(::chmod((home + "/kept.wav").c_str(), 0640), 0);
    for (const std::string& p : kyr::test::tree_of(home)) {
        ASSERT_EQ(::chown((fs::path(home) / p).c_str(), kOtherUser, kOtherUser), 0);
    }
    ASSERT_EQ(::chown(home.c_str(), kOtherUser, kOtherUser), 0);
    for (const std::string& product : {home + "/new.wav", home + "/kept.wav"}) {
        SCOPED_TRACE(product);
        Child run({KYR_CLI_PROGRAM, home + "/in.ec3", "--bed", home + "/bed.raw", "--quiet", "--speaker-layout", "2.0",
                   "-o", product},
                  home, at("logs/ordinary.err"), RLIM_INFINITY, [] {
                      ::umask(022);
                      return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
                             ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
                  });
        const int status = run.finish(nullptr, 120);
        if (status == 126 || status == 127) GTEST_SKIP() << "kyr_cli cannot be run by uid 65534 here: " << run.err();
        ASSERT_EQ(status, 0) << run.err();
        const Owned o = owned(product);
        EXPECT_TRUE(o.regular && o.uid == kOtherUser) << o.uid;
        EXPECT_EQ(o.mode, product == home + "/kept.wav" ? 0640u : 0644u);
        EXPECT_TRUE(kyr::test::read_file(product) == expected);
        const Owned report = owned(product + ".report.json");
        EXPECT_TRUE(report.regular && report.uid == kOtherUser && report.mode == 0644) << report.mode;
    }
}

// An ordinary user's run whose file read lies in a folder they may not
// search (root's, mode 700): the input, the core PCM, the compiled HRTF
// cache, the personalized model and the kernel tables are there, and the
// system will not say so; each is refused before the run (exit 2) with the
// system's reason, never said not to exist.  The same names where nothing
// is keep the words of a missing file (a missing core PCM is named when
// the run would read it: exit 1).
TEST_F(CliSharedFolders, AFileReadInAFolderTheUserMayNotSearchIsNotCalledMissing) {
    const std::string home = at("home");
    fs::create_directory(home);
    fs::copy_file(user("in.ec3"), home + "/in.ec3");
    fs::copy_file(shared("hrtf/ok.kyrhrtf"), home + "/ok.kyrhrtf");
    for (const std::string& p : kyr::test::tree_of(home)) {
        ASSERT_EQ(::chown((fs::path(home) / p).c_str(), kOtherUser, kOtherUser), 0);
    }
    ASSERT_EQ(::chown(home.c_str(), kOtherUser, kOtherUser), 0);
    const std::string vault = at("vault");
    fs::copy_file(user("in.ec3"), vault + "/in.ec3");
    fs::copy_file(shared("gen/p.core_f32le.raw"), vault + "/bed.raw");
    fs::copy_file(shared("hrtf/ok.kyrhrtf"), vault + "/c.kyrhrtf");
    kyr::test::write_file(vault + "/m.personalized_headphone", {'{', '}'});
    kyr::test::write_file(vault + "/k.npz", {'P', 'K'});
    const std::string in = home + "/in.ec3";
    const std::string out = home + "/out.wav";
    const std::string cache = home + "/ok.kyrhrtf";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string line;
    };
    std::vector<Case> cases;
    for (const bool there : {true, false}) {
        // In the folder the user may not search, or where nothing is.
        const auto named = [&](const std::string& name) { return there ? vault + "/" + name : home + "/gone-" + name; };
        const std::string denied = ": Permission denied\n";
        cases.push_back({{named("in.ec3"), "-o", out},
                         2,
                         there ? "kyr_cli: error: 无法读取输入文件: " + named("in.ec3") + denied
                               : "kyr_cli: error: 输入文件不存在: " + named("in.ec3") + "\n"});
        cases.push_back({{in, "--bed", named("bed.raw"), "-o", out},
                         there ? 2 : 1,
                         there
                             ? "[error] bed_path: the core PCM (bed_path) cannot be read: " + named("bed.raw") + denied
                             : "kyr_cli: error: bed_path: core PCM not found: " + named("bed.raw") + "\n"});
        cases.push_back(
            {{in, "--binaural", "--compiled-hrtf-cache", named("c.kyrhrtf"), "-o", out},
             2,
             there ? "[error] hrtf_path: the compiled HRTF cache cannot be read: " + named("c.kyrhrtf") + denied
                   : "[error] hrtf_path: HRTF cache not found: " + named("c.kyrhrtf") + "\n"});
        cases.push_back({{in, "--binaural", "--personalized-headphone", named("m.personalized_headphone"), "-o", out},
                         2,
                         there ? "kyr_cli: error: 无法读取双耳模型: " + named("m.personalized_headphone") + denied
                               : "kyr_cli: error: 双耳模型不存在: " + named("m.personalized_headphone") + "\n"});
        cases.push_back({{in, "--binaural", "--compiled-hrtf-cache", cache, "--kernels", named("k.npz"), "-o", out},
                         2,
                         there ? "kyr_cli: error: 无法读取 --kernels 指向的文件: " + named("k.npz") + denied
                               : "kyr_cli: error: --kernels 指向的文件不存在: " + named("k.npz") + "\n"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), KYR_CLI_PROGRAM);
        args.push_back("--quiet");
        Child run(args, home, at("logs/ordinary.err"), RLIM_INFINITY, [] {
            return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
                   ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
        });
        const int status = run.finish(nullptr, 120);
        if (status == 126 || status == 127) GTEST_SKIP() << "kyr_cli cannot be run by uid 65534 here: " << run.err();
        EXPECT_EQ(status, c.status) << run.err();
        EXPECT_NE(run.err().find(c.line), std::string::npos) << run.err();
        if (c.line.find(": Permission denied") != std::string::npos) {
            EXPECT_EQ(run.err().find("不存在"), std::string::npos) << run.err();
            EXPECT_EQ(run.err().find("not found"), std::string::npos) << run.err();
        }
        EXPECT_FALSE(fs::exists(out));
        fs::remove(out + ".report.json");
    }
}

}  // namespace
