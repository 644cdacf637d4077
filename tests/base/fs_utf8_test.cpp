// File-system helpers: status questions that swallow failures, file sizes,
// stream opening, argument copying and the PATH search of find_executable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs_utf8.h"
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

}  // namespace
}  // namespace kyr::fs_utf8
