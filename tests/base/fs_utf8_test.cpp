// File-system helpers: status questions that swallow failures, file sizes,
// stream opening, whole texts written into files, FIFOs and devices,
// argument copying and the PATH search of find_executable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "base/fs_utf8.h"
#include "base/utf8_text.h"
#include "tools/other_user.h"
#include "tools/test_support.h"

namespace kyr::fs_utf8 {
namespace {

using test::CwdGuard;
using test::EnvGuard;
using test::make_program;
using test::TempDir;

TEST(FsUtf8, PathsKeepTheirBytes) {
    const std::string odd = "/tmp/caf\xC3\xA9/\xff\xfe name";
    EXPECT_EQ(from_path(to_path(odd)), odd);
    char a0[] = "prog";
    char a1[] = "\xE2\x82\xAC \xff";
    char a2[] = "";
    char* argv[] = {a0, a1, a2, nullptr};
    const auto args = command_line_arguments(3, argv);
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0], "prog");
    EXPECT_EQ(args[1], "\xE2\x82\xAC \xff");
    EXPECT_EQ(args[2], "");
    EXPECT_TRUE(command_line_arguments(0, argv).empty());
}

TEST(FsUtf8, ExistsAndIsDirectorySwallowFailures) {
    TempDir dir;
    const std::string file = dir.file("f");
    test::write_file(file, {1, 2, 3});
    const std::string dangling = dir.file("dangling");
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
    const std::string link_to_dir = dir.file("dirlink");
    ASSERT_EQ(symlink(dir.path().c_str(), link_to_dir.c_str()), 0);

    EXPECT_TRUE(exists(file));
    EXPECT_FALSE(is_directory(file));
    EXPECT_TRUE(exists(dir.path().string()));
    EXPECT_TRUE(is_directory(dir.path().string()));
    EXPECT_TRUE(is_directory(link_to_dir));
    EXPECT_FALSE(exists(dangling));
    EXPECT_FALSE(exists(dir.file("missing")));
    EXPECT_FALSE(exists(""));
    EXPECT_FALSE(is_directory(dir.file("missing")));
    EXPECT_FALSE(exists(file + "/below"));  // a file as parent (ENOTDIR)
}

// A status query that finds nothing (nothing there, a file where a folder
// would be on the way, an empty path) is ENOENT; one the system will not
// answer (a link that leads to itself, a folder on the way that the user
// may not search) gives its own errno: the file may be there.
TEST(FsUtf8, StatusErrorTellsAMissingFileFromOneOutOfReach) {
    TempDir dir;
    const std::string file = dir.file("f");
    test::write_file(file, {1});
    const std::string loop = dir.file("loop");
    ASSERT_EQ(::symlink("loop", loop.c_str()), 0);
    EXPECT_EQ(status_error(file), 0);
    EXPECT_EQ(status_error(dir.path().string()), 0);
    EXPECT_EQ(status_error(dir.file("missing")), ENOENT);
    EXPECT_EQ(status_error(file + "/below"), ENOENT);
    EXPECT_EQ(status_error(""), ENOENT);
    EXPECT_EQ(status_error(loop), ELOOP);
    EXPECT_EQ(unreadable("the input", loop, ELOOP),
              "the input cannot be read: " + loop + ": Too many levels of symbolic links");
    if (::geteuid() != 0) return;
    // As another user, in a folder of root's they may not search.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string locked = dir.file("locked");
    ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
    const std::string inside = locked + "/f";
    test::write_file(inside, {1});
    const std::string absent = locked + "/missing";
    EXPECT_EQ(test::as_other_user([&] { return status_error(inside); }), EACCES);
    EXPECT_EQ(test::as_other_user([&] { return status_error(absent); }), EACCES);
    EXPECT_EQ(test::as_other_user([&] { return status_error(file); }), 0);
}

TEST(FsUtf8, PathBelowAnUnreadableDirectory) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    TempDir dir;
    const std::string locked = dir.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    test::write_file(locked + "/f", {1});
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    EXPECT_FALSE(exists(locked + "/f"));
    EXPECT_FALSE(is_directory(locked + "/f"));
    chmod(locked.c_str(), 0700);
}

TEST(FsUtf8, FileSize) {
    TempDir dir;
    std::error_code ec = std::make_error_code(std::errc::io_error);
    const std::string empty = dir.file("empty");
    test::write_file(empty, {});
    EXPECT_EQ(file_size(empty, ec), 0u);
    EXPECT_FALSE(ec);
    const std::string some = dir.file("some");
    test::write_file(some, std::vector<uint8_t>(1234, 7));
    EXPECT_EQ(file_size(some, ec), 1234u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(file_size(dir.path().string(), ec), UINT64_MAX);
    EXPECT_TRUE(ec);
    ec.clear();
    EXPECT_EQ(file_size(dir.file("missing"), ec), UINT64_MAX);
    EXPECT_TRUE(ec);
    ec.clear();
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(file_size(fifo, ec), UINT64_MAX);
    EXPECT_TRUE(ec);
}

// A finished file takes an earlier one's place: the name always holds a
// whole file, and afterwards only the new one is there; without an
// earlier file it is a rename, and a folder is not replaced.
TEST(FsUtf8, ReplaceTakesTheEarlierFilesPlace) {
    TempDir dir;
    const std::string out = dir.file("out.wav");
    const std::string part = dir.file("out.wav.1.partial");
    test::write_file(out, {1, 1, 1});
    test::write_file(part, {2});
    EXPECT_EQ(replace(part, out), 0);
    EXPECT_EQ(test::read_file(out), std::vector<uint8_t>{2});
    EXPECT_FALSE(exists(part));

    test::write_file(part, {3, 3});
    EXPECT_EQ(replace(part, dir.file("new.wav")), 0);
    EXPECT_EQ(test::read_file(dir.file("new.wav")), (std::vector<uint8_t>{3, 3}));
    EXPECT_FALSE(exists(part));

    test::write_file(part, {4});
    std::filesystem::create_directory(dir.file("folder"));
    errno = 0;
    EXPECT_NE(replace(part, dir.file("folder")), 0);
    EXPECT_NE(errno, 0);
    EXPECT_TRUE(is_directory(dir.file("folder")));
    EXPECT_TRUE(exists(part));
}

// What is in a folder, by name.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A regular file (or nothing yet) gets the whole text or keeps what it
// held; nothing partial is ever left beside it.  A folder is not written.
TEST(FsUtf8, ReplaceFileWritesAWholeFileOrNothing) {
    TempDir dir;
    const std::string file = dir.file("r.json");
    test::write_file(file, {'o', 'l', 'd'});
    EXPECT_TRUE(replace_file(file, "new\n").ok());
    EXPECT_EQ(test::read_file(file), (std::vector<uint8_t>{'n', 'e', 'w', '\n'}));
    EXPECT_TRUE(replace_file(dir.file("fresh.json"), "{}").ok());
    EXPECT_EQ(test::read_file(dir.file("fresh.json")), (std::vector<uint8_t>{'{', '}'}));

    std::filesystem::create_directory(dir.file("folder"));
    TextWrite w = replace_file(dir.file("folder"), "x");
    EXPECT_EQ(w.error, EISDIR);
    EXPECT_EQ(w.reason, "Is a directory");
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("folder")));
    w = replace_file(file + "/below.json", "x");
    EXPECT_EQ(w.error, ENOTDIR);
    EXPECT_EQ(w.reason, "Not a directory");
    EXPECT_EQ(names_in(dir.path().string()), (std::vector<std::string>{"folder", "fresh.json", "r.json"}));
}

// A symbolic link is written through: the file it leads to (by a relative
// link, a chain of links) takes the whole text, nothing is left beside
// either, and the link stays the same link.  A dangling link's file is made
// where it leads, as an open would make it.
TEST(FsUtf8, ReplaceFileWritesThroughALink) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("near"));
    std::filesystem::create_directories(dir.file("far"));
    test::write_file(dir.file("far/r.json"), {'o', 'l', 'd'});
    ASSERT_EQ(symlink("../far/r.json", dir.file("near/one").c_str()), 0);
    ASSERT_EQ(symlink("one", dir.file("near/two").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("far/made.json").c_str(), dir.file("near/dangling").c_str()), 0);
    EXPECT_TRUE(replace_file(dir.file("near/two"), "new\n").ok());
    EXPECT_EQ(test::read_file(dir.file("far/r.json")), (std::vector<uint8_t>{'n', 'e', 'w', '\n'}));
    EXPECT_TRUE(replace_file(dir.file("near/dangling"), "{}").ok());
    EXPECT_EQ(test::read_file(dir.file("far/made.json")), (std::vector<uint8_t>{'{', '}'}));
    EXPECT_EQ(names_in(dir.file("far")), (std::vector<std::string>{"made.json", "r.json"}));
    EXPECT_EQ(names_in(dir.file("near")), (std::vector<std::string>{"dangling", "one", "two"}));
    EXPECT_EQ(std::filesystem::read_symlink(dir.file("near/one")).string(), "../far/r.json");
    EXPECT_EQ(std::filesystem::read_symlink(dir.file("near/two")).string(), "one");
}

// Where a write lands: the path itself, or the end of its chain of links,
// a relative link read from its own folder as spelt (never normalised); a
// dangling link gives where it leads, a loop ELOOP, a path under a file
// ENOTDIR.
TEST(FsUtf8, LinkTargetFollowsTheChain) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("near"));
    std::filesystem::create_directories(dir.file("far"));
    test::write_file(dir.file("far/t"), {1});
    ASSERT_EQ(symlink("../far/t", dir.file("near/a").c_str()), 0);
    ASSERT_EQ(symlink("a", dir.file("near/b").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("far/gone").c_str(), dir.file("near/d").c_str()), 0);
    ASSERT_EQ(symlink("loop", dir.file("near/loop").c_str()), 0);
    struct Case {
        std::string path;
        int error;
        std::string target;
    };
    const std::vector<Case> cases = {
        {dir.file("far/t"), 0, dir.file("far/t")},
        {dir.file("far/missing"), 0, dir.file("far/missing")},
        {dir.file("near/a"), 0, dir.file("near/../far/t")},
        {dir.file("near/b"), 0, dir.file("near/../far/t")},
        {dir.file("near/d"), 0, dir.file("far/gone")},
        {dir.file("near/loop"), ELOOP, ""},
        {dir.file("far/t/below"), ENOTDIR, ""},
    };
    // A link of /proc names a pipe in words that lead nowhere as a path:
    // the write lands at the path itself.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string pipe_link = "/proc/self/fd/" + std::to_string(fds[1]);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string target;
        EXPECT_EQ(link_target(c.path, &target), c.error);
        if (c.error == 0) {
            EXPECT_EQ(target, c.target);
        }
    }
    std::string target;
    EXPECT_EQ(link_target(pipe_link, &target), 0);
    EXPECT_EQ(target, pipe_link);
    close(fds[0]);
    close(fds[1]);
}

// Folders are made with their missing parents, also through a link to a
// folder; the first call that fails gives the reason (a file in the way,
// a folder that may not be written), and nothing is made after it.
TEST(FsUtf8, MakeFoldersGivesTheFirstFailure) {
    TempDir dir;
    EXPECT_EQ(make_folders(dir.file("a/b/c")), 0);
    EXPECT_TRUE(is_directory(dir.file("a/b/c")));
    EXPECT_EQ(make_folders(dir.file("a/b/c/")), 0);
    ASSERT_EQ(symlink(dir.file("a").c_str(), dir.file("link").c_str()), 0);
    EXPECT_EQ(make_folders(dir.file("link/d")), 0);
    EXPECT_TRUE(is_directory(dir.file("a/d")));
    test::write_file(dir.file("f"), {1});
    EXPECT_EQ(make_folders(dir.file("f/x/y")), ENOTDIR);
    EXPECT_EQ(make_folders(dir.file("f")), ENOTDIR);
    EXPECT_EQ(test::read_file(dir.file("f")), std::vector<uint8_t>{1});
    std::filesystem::create_directories(dir.file("shut"));
    std::filesystem::permissions(dir.file("shut"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (access(dir.file("shut").c_str(), W_OK) != 0) {
        EXPECT_EQ(make_folders(dir.file("shut/x/y")), EACCES);
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("shut")));
    } else {
        std::printf("[ SKIPPED  ] a folder that may not be written: this user may write any folder\n");
    }
}

// Folders made one name at a time are known by what was made: a path
// through ".." makes only the folders that were missing on the way (never
// one the user had, nor one that ".." leaves at once: "M/.." is the folder
// M would be made in), and removing them removes only those, each while it
// is the folder made and empty, also when it was renamed away meanwhile;
// one that holds something stays noted until it is empty.
TEST(FsUtf8, MadeFoldersAreKnownByWhatWasMade) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("U"));
    MadeFolders made;
    const int fd = made.open(dir.file("M/../U/w"));
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
    EXPECT_FALSE(exists(dir.file("M")));
    EXPECT_TRUE(is_directory(dir.file("U/w")));
    made.remove_empty();
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(names_in(dir.path().string()), std::vector<std::string>{"U"});
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("U")));

    // Something in a folder made keeps it (and the folders above) until
    // it is gone.
    ASSERT_EQ(make_folders(dir.file("U")), 0);
    MadeFolders holding;
    ::close(holding.open(dir.file("a/b")));
    test::write_file(dir.file("a/b/f"), {1});
    holding.remove_empty();
    EXPECT_FALSE(holding.empty());
    EXPECT_TRUE(exists(dir.file("a/b/f")));
    std::filesystem::remove(dir.file("a/b/f"));
    holding.remove_empty();
    EXPECT_TRUE(holding.empty());
    EXPECT_FALSE(exists(dir.file("a")));

    // A folder that took a made folder's name meanwhile is not the one
    // made: it stays; the one made is removed under its new name.
    MadeFolders swapped;
    ::close(swapped.open(dir.file("c")));
    ASSERT_EQ(::rename(dir.file("c").c_str(), dir.file("c.old").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("c").c_str(), 0700), 0);
    swapped.remove_empty();
    EXPECT_TRUE(is_directory(dir.file("c")));
    EXPECT_FALSE(exists(dir.file("c.old")));
}

// A made file's name replaced meanwhile, in a folder that others may write,
// by a link to someone else's file or by a file of their own: the name is
// not put in place, nothing there is renamed, changed or removed (the file
// the link leads to keeps its bytes, mode and owner, the earlier file
// stays as it was), and the failure says why.  replace() opens its `from`
// without following a link, for the same reason.
TEST(FsUtf8, AMadeFileWhoseNameWasReplacedTouchesNothing) {
    TempDir dir;
    const std::string victim = dir.file("victim");
    test::write_file(victim, {'s', 'e', 'c', 'r', 'e', 't'});
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const std::string out = dir.file("out.wav");
    test::write_file(out, {'o', 'l', 'd'});
    ASSERT_EQ(::chmod(out.c_str(), 0664), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
    }
    struct stat victim_before {};
    struct stat out_before {};
    ASSERT_EQ(::lstat(victim.c_str(), &victim_before), 0);
    ASSERT_EQ(::lstat(out.c_str(), &out_before), 0);

    const std::string theirs = dir.file("theirs");
    for (const bool by_link : {true, false}) {
        SCOPED_TRACE(by_link ? "a link to another file" : "a file of their own");
        MadeFile made;
        ASSERT_EQ(made.create_beside(out, ".partial"), 0);
        ASSERT_TRUE(write_text(made.descriptor(), "new", nullptr).ok());
        EXPECT_TRUE(made.named());
        const std::string partial = made.path();
        ASSERT_EQ(::unlink(partial.c_str()), 0);
        if (by_link) {
            ASSERT_EQ(::symlink(victim.c_str(), partial.c_str()), 0);
        } else {
            test::write_file(partial, {'t'});
        }
        EXPECT_FALSE(made.named());
        const TextWrite placed = made.put_in_place();
        EXPECT_EQ(placed.error, ESTALE);
        EXPECT_EQ(placed.reason,
                  partial + " is no longer the file this run wrote: it was replaced or removed while the run went on");
        EXPECT_FALSE(made.made());
        struct stat st {};
        ASSERT_EQ(::lstat(partial.c_str(), &st), 0);
        EXPECT_TRUE(by_link ? S_ISLNK(st.st_mode) : S_ISREG(st.st_mode));
        ASSERT_EQ(::rename(partial.c_str(), theirs.c_str()), 0);
    }
    // Removed only while the name leads to the file made.
    {
        MadeFile made;
        ASSERT_EQ(made.create_beside(out, ".spool.f32"), 0);
        ASSERT_EQ(::rename(theirs.c_str(), made.path().c_str()), 0);
        const std::string left = made.path();
        made.remove();
        EXPECT_TRUE(std::filesystem::is_regular_file(left));
        std::filesystem::remove(left);
    }
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    errno = 0;
    EXPECT_NE(replace(link, out), 0);
    EXPECT_EQ(errno, ELOOP);

    struct stat st {};
    ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, victim_before.st_mode);
    EXPECT_EQ(st.st_uid, victim_before.st_uid);
    EXPECT_EQ(st.st_gid, victim_before.st_gid);
    EXPECT_EQ(test::read_file(victim), (std::vector<uint8_t>{'s', 'e', 'c', 'r', 'e', 't'}));
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, out_before.st_ino);
    EXPECT_EQ(st.st_mode, out_before.st_mode);
    EXPECT_EQ(st.st_uid, out_before.st_uid);
    EXPECT_EQ(test::read_file(out), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(names_in(dir.path().string()), (std::vector<std::string>{"link", "out.wav", "victim"}));
}

// A FIFO and a character device are written in place: a FIFO that nobody
// reads fails at once (never waited on), one with a reader receives the
// text, and either stays what it was.  A socket and a block device are
// never opened.
TEST(FsUtf8, ReplaceFileWritesFifosAndDevicesInPlace) {
    TempDir dir;
    const std::string fifo = dir.file("f");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto t0 = std::chrono::steady_clock::now();
    TextWrite w = replace_file(fifo, "text");
    // A bound on a hang (a wait for a reader would never end): how soon a
    // busy machine gets through the call is no measure.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_EQ(w.error, ENXIO);
    EXPECT_EQ(w.reason, kFifoWithoutReader);
    EXPECT_EQ(w.reason, "it is a FIFO (named pipe) that no process reads");

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    w = replace_file(fifo, "text");
    EXPECT_TRUE(w.ok()) << w.reason;
    char got[16] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), 4);
    EXPECT_STREQ(got, "text");
    EXPECT_EQ(::read(reader, got, sizeof got), 0);  // the writer closed it
    ::close(reader);
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    const std::string socket_path = dir.file("s");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    w = replace_file(socket_path, "text");
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.reason, "it is a socket");
    ::close(sock);

    if (::geteuid() == 0) {
        const std::string null = dir.file("null");
        const std::string disk = dir.file("disk");
        ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        ASSERT_EQ(::mknod(disk.c_str(), S_IFBLK | 0600, makedev(0, 0)), 0);
        w = replace_file(null, "text");
        EXPECT_TRUE(w.ok()) << w.reason;
        ASSERT_EQ(::stat(null.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        w = replace_file(disk, "text");
        EXPECT_FALSE(w.ok());
        EXPECT_EQ(w.reason, "it is a block device");
    } else {
        std::printf("[ SKIPPED  ] the device cases: making device nodes (mknod) needs root\n");
    }
    std::vector<std::string> expected = {"f", "s"};
    if (::geteuid() == 0) expected = {"disk", "f", "null", "s"};
    EXPECT_EQ(names_in(dir.path().string()), expected);
}

// A full pipe: the write waits, asking its stop check while nothing moves,
// and ends when the check says so; a reader that drains the pipe later
// gets every byte of a text many times the pipe's size.
TEST(FsUtf8, WriteTextWaitsAndStopsWhenAsked) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    static const char block[4096] = {};
    while (::write(fds[1], block, sizeof block) > 0) {}
    int asked = 0;
    const auto t0 = std::chrono::steady_clock::now();
    TextWrite w = write_text(fds[1], "more", [&asked] { return ++asked == 3; });
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(w.error, ECANCELED);
    EXPECT_EQ(asked, 3);
    EXPECT_GE(waited, std::chrono::milliseconds(100));  // asked while it waited, not at once
    EXPECT_LT(waited, std::chrono::seconds(60));        // a bound on a hang only
    char sink[4096];
    while (::read(fds[0], sink, sizeof sink) > 0) {}

    std::string text(1 << 20, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 131 % 251);
    std::string received;
    // The reader starts once the write waits for it (this thread in poll()
    // on the full pipe), however late a busy machine gets there.
    const pid_t writer = static_cast<pid_t>(::syscall(SYS_gettid));
    std::thread reader([&] {
        test::wait_until([&] {
            const long call = test::waiting_call(::getpid(), writer).number;
            return call == SYS_poll || call == SYS_ppoll;
        });
        pollfd p{fds[0], POLLIN, 0};
        while (received.size() < text.size() && ::poll(&p, 1, 120000) > 0) {
            const ssize_t n = ::read(fds[0], sink, sizeof sink);
            if (n > 0) received.append(sink, static_cast<size_t>(n));
        }
    });
    w = write_text(fds[1], text, nullptr);
    reader.join();
    EXPECT_TRUE(w.ok()) << w.reason;
    EXPECT_TRUE(received == text);
    ::close(fds[0]);
    ::close(fds[1]);
}

// A reader that has gone: the write fails with the system's reason and no
// SIGPIPE reaches the process (its default would end this test program),
// none is left pending and the signal mask is as it was.
TEST(FsUtf8, WriteTextWithoutReaderFailsWithoutSigpipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    const TextWrite w = write_text(fds[1], "text", nullptr);
    EXPECT_EQ(w.error, EPIPE);
    EXPECT_EQ(w.reason, "Broken pipe");
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    sigset_t after;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
    ::close(fds[1]);
}

TEST(FsUtf8, StreamsAndRemove) {
    TempDir dir;
    const std::string file = dir.file("spool");
    test::write_file(file, std::vector<uint8_t>(100, 1));
    std::FILE* f = fopen_spool(file);
    ASSERT_NE(f, nullptr);
    std::error_code ec;
    EXPECT_EQ(file_size(file, ec), 0u);  // emptied
    ASSERT_EQ(std::fwrite("abc", 1, 3, f), 3u);
    std::rewind(f);
    char buf[4] = {};
    EXPECT_EQ(std::fread(buf, 1, 3, f), 3u);  // readable too
    EXPECT_STREQ(buf, "abc");
    std::fclose(f);

    errno = 0;
    EXPECT_EQ(fopen(dir.file("no/such/file"), "rb"), nullptr);
    EXPECT_NE(errno, 0);

    auto in = open_input(dir.file("missing"));
    EXPECT_TRUE(in.fail());
    {
        auto out = open_output(file);
        ASSERT_TRUE(out.good());
        out << "xy";
    }
    EXPECT_EQ(file_size(file, ec), 2u);
    auto in2 = open_input(file);
    ASSERT_TRUE(in2.good());
    std::string text;
    in2 >> text;
    EXPECT_EQ(text, "xy");
    EXPECT_TRUE(open_output(dir.file("no/such/file")).fail());

    EXPECT_EQ(remove(file), 0);
    EXPECT_FALSE(exists(file));
    EXPECT_NE(remove(file), 0);
    EXPECT_EQ(remove(dir.path().string()), 0);  // the now empty directory
    EXPECT_FALSE(exists(dir.path().string()));
}

TEST(FsUtf8, ExecutableAndTempDirectory) {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(executable_path(), std::string(buf, static_cast<size_t>(n)));
    EnvGuard tmpdir("TMPDIR");
    tmpdir.set("/tmp");
    EXPECT_EQ(temp_directory(), "/tmp");
    // Set but empty, or naming no folder: the system's own folder.
    tmpdir.set("");
    EXPECT_EQ(temp_directory(), "/tmp");
    tmpdir.set("/no/such/folder");
    EXPECT_EQ(temp_directory(), "/tmp");
    configure_console();
}

class FindExecutable : public ::testing::Test {
protected:
    FindExecutable() : path_("PATH") {
        a_ = dir_.file("a");
        b_ = dir_.file("b");
        cwd_ = dir_.file("cwd");
        for (const auto& d : {a_, b_, cwd_}) mkdir(d.c_str(), 0755);
    }
    TempDir dir_;
    EnvGuard path_;
    std::string a_, b_, cwd_;
};

TEST_F(FindExecutable, NameWithASlashIsAPath) {
    make_program(a_ + "/tool");
    test::write_file(a_ + "/plain", {'x'});
    path_.set(a_);
    CwdGuard cwd(a_);
    EXPECT_EQ(find_executable("./tool"), "./tool");
    EXPECT_EQ(find_executable(a_ + "/tool"), a_ + "/tool");
    EXPECT_EQ(find_executable("./plain"), "");  // not executable, PATH not consulted
    EXPECT_EQ(find_executable("./missing"), "");
    EXPECT_EQ(find_executable(""), "");
}

TEST_F(FindExecutable, SearchesPathInOrder) {
    make_program(a_ + "/tool");
    make_program(b_ + "/tool");
    path_.set(a_ + ":" + b_);
    EXPECT_EQ(find_executable("tool"), a_ + "/tool");
    path_.set(b_ + "/:" + a_);  // an element ending in a slash gets no second one
    EXPECT_EQ(find_executable("tool"), b_ + "/tool");
    EXPECT_EQ(find_executable("other"), "");
}

TEST_F(FindExecutable, SkipsDirectoriesAndNonExecutables) {
    mkdir((a_ + "/tool").c_str(), 0755);         // a directory named like the program
    test::write_file(b_ + "/tool", {'#', '!'});  // a file without execute permission
    chmod((b_ + "/tool").c_str(), 0644);
    make_program(cwd_ + "/tool");
    path_.set(a_ + ":" + b_ + ":" + cwd_);
    EXPECT_EQ(find_executable("tool"), cwd_ + "/tool");
    path_.set(a_ + ":" + b_);
    EXPECT_EQ(find_executable("tool"), "");
}

TEST_F(FindExecutable, EmptyElementsMeanTheCurrentDirectory) {
    make_program(cwd_ + "/tool");
    make_program(a_ + "/tool");
    CwdGuard cwd(cwd_);
    path_.set(":" + a_);  // empty first element
    EXPECT_EQ(find_executable("tool"), "./tool");
    path_.set(a_ + ":");  // trailing empty element comes last
    EXPECT_EQ(find_executable("tool"), a_ + "/tool");
    path_.set(b_ + "::" + a_);  // doubled colon
    EXPECT_EQ(find_executable("tool"), "./tool");
    path_.set("");  // only the current directory
    EXPECT_EQ(find_executable("tool"), "./tool");
    path_.unset();  // nothing is searched
    EXPECT_EQ(find_executable("tool"), "");
}

// Messages show a long path by its ends, so that the reason after it fits
// the task's records, and never cut inside a character.
TEST(FsUtf8, LongPathsAreShownByTheirEnds) {
    // The pieces joined, one after the other.
    const auto joined = [](std::initializer_list<std::string> pieces) {
        std::string out;
        for (const std::string& piece : pieces) out.append(piece);
        return out;
    };
    const std::string e_acute = "\xC3\xA9";  // two bytes
    struct Case {
        std::string path;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {std::string(160, 'a'), std::string(160, 'a')},
        {joined({std::string(72, 'h'), std::string(17, 'm'), std::string(72, 't')}),
         joined({std::string(72, 'h'), "...", std::string(72, 't')})},
        {joined({"/", std::string(4000, 'n')}), joined({"/", std::string(71, 'n'), "...", std::string(72, 'n')})},
        // A two-byte character across either cut is left out whole.
        {joined({std::string(71, 'h'), e_acute, std::string(20, 'm'), e_acute, std::string(71, 't')}),
         joined({std::string(71, 'h'), "...", std::string(71, 't')})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.size());
        EXPECT_EQ(shown_path(c.path), c.shown);
    }
    // Within a width of one's choice (never below 16 bytes).
    const std::string thirty = joined({std::string(10, 'h'), std::string(10, 'm'), std::string(10, 't')});
    EXPECT_EQ(shown_path(thirty, 30), thirty);
    EXPECT_EQ(shown_path(thirty, 20), joined({std::string(8, 'h'), "...", std::string(9, 't')}));
    EXPECT_EQ(shown_path(thirty, 0), joined({std::string(6, 'h'), "...", std::string(7, 't')}));
}

// A path is shown as one line of UTF-8 whatever it holds: control
// characters, the line and paragraph separators and bytes that are no
// UTF-8 escaped, a backslash doubled, and a long one cut between characters
// or escapes, never inside one.
TEST(FsUtf8, OddPathsAreShownEscaped) {
    struct Case {
        std::string path;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"caf\xC3\xA9 \xE5\x90\x8D \xF0\x9F\x8E\xB5 \xC2\xA0", "caf\xC3\xA9 \xE5\x90\x8D \xF0\x9F\x8E\xB5 \xC2\xA0"},
        {"a\\b", "a\\\\b"},
        {"nothere\nFORGED line", "nothere\\nFORGED line"},
        {"\t\r\x01\x1B[2J\x7F", "\\t\\r\\x01\\x1B[2J\\x7F"},
        {"\xC2\x85\xC2\x9B", "\\xC2\\x85\\xC2\\x9B"},  // U+0085 and U+009B, C1 controls
        // The line and paragraph separators; U+2027 and U+2030 beside them
        // are shown as they are.
        {"x\xE2\x80\xA8y\xE2\x80\xA9z\xE2\x80\xA7\xE2\x80\xB0",
         "x\\xE2\\x80\\xA8y\\xE2\\x80\\xA9z\xE2\x80\xA7\xE2\x80\xB0"},
        {"\xFF\xFE", "\\xFF\\xFE"},
        {"cut \xE5\x90", "cut \\xE5\\x90"},                       // a character cut short
        {"\xC0\xAF \xE0\x80\xAF", "\\xC0\\xAF \\xE0\\x80\\xAF"},  // overlong forms of "/"
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},                      // a surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},             // above U+10FFFF
        {"\x80x", "\\x80x"},                                      // a stray continuation byte
        // Escaped, 200 bytes 0xFF are 800 bytes: the first and last 18
        // escapes (72 bytes each).
        {std::string(200, '\xFF'),
         [] {
             std::string e;
             for (int i = 0; i < 18; ++i) e += "\\xFF";
             return e + "..." + e;
         }()},
        // The head's 72 bytes would end inside the 18th escape: 17 kept.
        {"a" + std::string(60, '\xFF'),
         [] {
             std::string head = "a";
             std::string tail;
             for (int i = 0; i < 17; ++i) head += "\\xFF";
             for (int i = 0; i < 18; ++i) tail += "\\xFF";
             return head + "..." + tail;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(shown_path(c.path), c.shown);
    }
    // Within a width, escapes are kept whole too: of 16 bytes, 6 for the
    // head and 7 for the tail hold one whole escape each.
    EXPECT_EQ(shown_path(std::string(8, '\x01'), 16), "\\x01...\\x01");

    // Every shown path is one line of UTF-8 without control characters,
    // whatever the bytes: Python's strict decoder and its character classes
    // say so for every byte, every pair of bytes and long mixed paths.
    TempDir dir;
    std::string lines;
    const auto add = [&](const std::string& path) { lines += shown_path(path) + "\n"; };
    for (int a = 0; a < 256; ++a) {
        add(std::string(1, static_cast<char>(a)));
        for (int b = 0x80; b < 256; b += 7) add(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
    for (const char* separator : {"\xE2\x80\xA8", "\xE2\x80\xA9"}) add(std::string("x") + separator + "y");
    const std::string cjk = "\xE5\x90\x8D\xE5\xAD\x97";
    for (size_t n = 150; n < 175; ++n) {
        std::string path(n, 'd');
        for (size_t i = 0; i < n; i += 3) path.replace(i, 1, i % 2 ? cjk : std::string(1, '\xFF'));
        add(path);
    }
    const std::string file = dir.file("shown.txt");
    test::write_file(file, std::vector<uint8_t>(lines.begin(), lines.end()));
    const std::string out = test::run_python(
        "import sys, unicodedata\n"
        "text = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
        "lines = text.split('\\n')[:-1]\n"
        "bad = [l for l in lines if len(l.splitlines()) > 1\n"
        "       or any(unicodedata.category(ch) in ('Cc', 'Zl', 'Zp') for ch in l)]\n"
        "print(len(lines), len(bad), max(len(l.encode()) for l in lines) <= 160)\n",
        {file});
    EXPECT_EQ(out, std::to_string(256 + 256 * 19 + 2 + 25) + " 0 True\n");
}

// The units a shown text is cut between, read back from the text alone,
// are those escaped() gives as it shows it (its `starts`): every cut of
// every length falls at the last start within it, every end kept after a
// cut at the first start within it, whatever bytes the text held.
TEST(FsUtf8, UnitsOfAShownTextAreTheOnesItWasShownIn) {
    const std::vector<std::string> pieces = {"a",
                                             "\\",
                                             "\\x41",
                                             "x",
                                             "\n",
                                             "\t",
                                             "\r",
                                             "\x01",
                                             "\x7F",
                                             "\xC2\x85",
                                             "\xC2\xA0",
                                             "\xE2\x80\xA8",
                                             "\xE5\x90\x8D",
                                             "\xF0\x9F\x8E\xB5",
                                             "\xFF",
                                             "\xE2\x80",
                                             "\xE2",
                                             "\x80",
                                             "\xC0\xAF",
                                             "\xF4\x90\x80\x80",
                                             "n",
                                             "\\n",
                                             "0B",
                                             "\xED\xA0\x80"};
    std::vector<std::string> texts;
    for (const std::string& a : pieces) {
        for (const std::string& b : pieces) texts.push_back(a + b);
    }
    uint32_t seed = 12345;
    for (int n = 0; n < 400; ++n) {
        std::string text;
        for (int k = 0; k < 12; ++k) {
            seed = seed * 1664525u + 1013904223u;
            text += pieces[(seed >> 16) % pieces.size()];
        }
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        std::vector<size_t> starts;
        const std::string shown = utf8::escaped(text, &starts);
        for (size_t most = 0; most <= shown.size(); ++most) {
            const size_t cut = utf8::whole_units_prefix(shown, most);
            const size_t expected_cut = *(std::upper_bound(starts.begin(), starts.end(), most) - 1);
            const size_t from = utf8::whole_units_suffix(shown, most);
            const size_t expected_from = *std::lower_bound(starts.begin(), starts.end(), shown.size() - most);
            if (cut != expected_cut || from != expected_from) {
                ADD_FAILURE() << shown << " within " << most << ": cut " << cut << " (not " << expected_cut
                              << "), end from " << from << " (not " << expected_from << ")";
                break;
            }
        }
    }
}

// A file that replaces a regular file takes its permission bits; a new one
// gets the umask's mode.  Until then the new file is its owner's alone, and
// a text kept pending leaves the path as it was until it is put in place.
TEST(FsUtf8, ReplacedFilesKeepTheirMode) {
    TempDir dir;
    const mode_t umask_was = ::umask(022);
    const auto mode_of = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
    };
    for (const mode_t mode : {0600u, 0640u, 0604u, 0666u}) {
        SCOPED_TRACE(mode);
        const std::string file = dir.file("kept.json");
        test::write_file(file, {'o', 'l', 'd'});
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        EXPECT_TRUE(replace_file(file, "new\n").ok());
        EXPECT_EQ(mode_of(file), mode);
        // Through a link: the file it leads to keeps its mode.
        const std::string link = dir.file("link.json");
        std::filesystem::remove(link);
        ASSERT_EQ(symlink("kept.json", link.c_str()), 0);
        EXPECT_TRUE(replace_file(link, "newer\n").ok());
        EXPECT_EQ(mode_of(file), mode);
        EXPECT_EQ(test::read_file(file), (std::vector<uint8_t>{'n', 'e', 'w', 'e', 'r', '\n'}));
    }
    EXPECT_TRUE(replace_file(dir.file("fresh.json"), "{}").ok());
    EXPECT_EQ(mode_of(dir.file("fresh.json")), 0644u);

    // A file made beside a private one, as replace() puts it in place.
    const std::string master = dir.file("master.wav");
    test::write_file(master, {1});
    ASSERT_EQ(::chmod(master.c_str(), 0640), 0);
    std::string made;
    std::FILE* f = create_unique_beside(master, ".partial", &made);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(mode_of(made), 0600u);
    ASSERT_EQ(replace(made, master), 0);
    EXPECT_EQ(mode_of(master), 0640u);
    EXPECT_EQ(test::read_file(master), std::vector<uint8_t>{});

    // Pending: the path holds the old text until commit(); discard() and
    // the destructor leave nothing beside it.
    const std::string json = dir.file("meta.json");
    test::write_file(json, {'o', 'l', 'd'});
    ASSERT_EQ(::chmod(json.c_str(), 0600), 0);
    {
        PendingText pending;
        ASSERT_TRUE(pending.write(json, "one").ok());
        EXPECT_TRUE(pending.pending());
        EXPECT_EQ(test::read_file(json), (std::vector<uint8_t>{'o', 'l', 'd'}));
        pending.discard();
        EXPECT_FALSE(pending.pending());
        ASSERT_TRUE(pending.write(json, "two").ok());
        EXPECT_EQ(names_in(dir.path().string()).size(), 6u);  // and the pending file
    }
    EXPECT_EQ(test::read_file(json), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(names_in(dir.path().string()),
              (std::vector<std::string>{"fresh.json", "kept.json", "link.json", "master.wav", "meta.json"}));
    PendingText pending;
    ASSERT_TRUE(pending.write(json, "three").ok());
    EXPECT_TRUE(pending.commit().ok());
    EXPECT_FALSE(pending.pending());
    EXPECT_EQ(test::read_file(json), (std::vector<uint8_t>{'t', 'h', 'r', 'e', 'e'}));
    EXPECT_EQ(mode_of(json), 0600u);
    EXPECT_TRUE(pending.commit().ok());  // nothing pending: nothing done
    ::umask(umask_was);
}

// As root, the file that replaces another takes its owner and group too.
TEST(FsUtf8, ReplacedFilesKeepTheirOwnerAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
    TempDir dir;
    const std::string file = dir.file("owned.json");
    test::write_file(file, {'o'});
    ASSERT_EQ(::chown(file.c_str(), 65534, 65533), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    EXPECT_TRUE(replace_file(file, "new").ok());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65533u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A new file stays root's.
    EXPECT_TRUE(replace_file(dir.file("new.json"), "new").ok());
    ASSERT_EQ(::stat(dir.file("new.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace kyr::fs_utf8
