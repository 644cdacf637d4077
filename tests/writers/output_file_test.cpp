// Where a product's bytes go: a partial file of its own beside the output,
// renamed into place or removed; a character device written in place and
// never touched otherwise; and what cannot take a product refused with the
// path and the reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/file_roles.h"
#include "base/held_path.h"
#include "tools/test_env.h"
#include "writers/output_file.h"

namespace kyr::io {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

bool put(std::FILE* stream, const std::string& bytes) {
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
    return std::fclose(stream) == 0 && written;
}

std::string text_of(const std::string& path) {
    const std::vector<uint8_t> bytes = test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST(OutputFile, PartialBesideTheOutputUntilTheCommit) {
    test::TempDir dir;
    const std::string path = dir.file("out.wav");
    test::write_file(path, {'o', 'l', 'd'});

    OutputFile product;
    std::FILE* stream = nullptr;
    ASSERT_TRUE(product.open(path, &stream).ok());
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(product.device());
    EXPECT_EQ(product.path(), path);
    const std::string partial = product.written_path();
    EXPECT_EQ(partial.rfind(path + ".", 0), 0u);
    EXPECT_EQ(partial.substr(partial.size() - 8), ".partial");
    ASSERT_TRUE(put(stream, "new bytes"));
    EXPECT_EQ(text_of(path), "old");  // the earlier file stays whole until the commit
    ASSERT_TRUE(product.commit().ok());
    EXPECT_EQ(product.written_path(), path);
    EXPECT_EQ(text_of(path), "new bytes");
    product.discard();  // a committed product stays
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.wav"});

    // Discarded (or dropped) before the commit: only the output stays.
    for (const bool explicitly : {true, false}) {
        OutputFile dropped;
        ASSERT_TRUE(dropped.open(path, &stream).ok());
        ASSERT_TRUE(put(stream, "unfinished"));
        if (explicitly) dropped.discard();
    }
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.wav"});
    EXPECT_EQ(text_of(path), "new bytes");

    // Two products of one output never share a file.
    OutputFile a;
    OutputFile b;
    std::FILE* sa = nullptr;
    std::FILE* sb = nullptr;
    ASSERT_TRUE(a.open(path, &sa).ok());
    ASSERT_TRUE(b.open(path, &sb).ok());
    EXPECT_NE(a.written_path(), b.written_path());
    std::fclose(sa);
    std::fclose(sb);

    // A missing folder chain is made.
    OutputFile deep;
    ASSERT_TRUE(deep.open(dir.file("new/a/b/x.wav"), &stream).ok());
    ASSERT_TRUE(put(stream, "x"));
    ASSERT_TRUE(deep.commit().ok());
    EXPECT_EQ(text_of(dir.file("new/a/b/x.wav")), "x");
}

// What cannot take a product is refused when it is opened, with the path
// and the reason, and nothing is made (a FIFO is never opened, so nothing
// waits for a reader).
TEST(OutputFile, RefusalsNameThePathAndTheReason) {
    test::TempDir dir;
    fs::create_directories(dir.file("folder"));
    test::write_file(dir.file("plain"), {1});
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {dir.file("folder"), "Is a directory"},
        {dir.file("plain/out.wav"), "Not a directory"},
        {dir.file("fifo"), "neither a regular file nor a character device"},
        {dir.file(std::string(300, 'n') + ".wav"), "File name too long"},
    };
    const std::set<std::string> before = names_in(dir.path());
    for (const Case& c : cases) {
        // Walked now, or walked earlier (as a task's validation walks its
        // names) and opened through what the walk found or where it stopped.
        for (const bool walked_before : {false, true}) {
            SCOPED_TRACE(c.reason + (walked_before ? ", walked before" : ""));
            OutputFile product;
            std::FILE* stream = nullptr;
            fs_utf8::HeldName held;
            if (walked_before) (void)held.hold(c.path);
            const Status st = walked_before ? product.open(held, &stream) : product.open(c.path, &stream);
            EXPECT_EQ(st.code, KYR_ERR_OUTPUT_OPEN);
            EXPECT_EQ(st.stage, "output");
            EXPECT_EQ(st.message, "cannot open " + fs_utf8::shown_path(c.path) + ": " + c.reason);
            EXPECT_EQ(stream, nullptr);
            EXPECT_FALSE(product.is_open());
        }
    }
    EXPECT_EQ(names_in(dir.path()), before);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A character device (a null device made in the test's folder, directly or
// through a symbolic link) is written in place: nothing is made, renamed or
// removed beside it, and commit and discard leave it as it was.  One that
// refuses a seek (the FUSE control device, which takes no write either) is
// refused before any byte reaches it.
TEST(OutputFile, CharacterDevicesAreWrittenInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
    test::TempDir dir;
    const std::string null = dir.file("null");
    ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    fs::create_symlink("null", dir.file("link"));
    struct stat before {};
    ASSERT_EQ(::lstat(null.c_str(), &before), 0);
    EXPECT_EQ(file_roles::kind_of(dir.file("link")), file_roles::Kind::char_device);
    EXPECT_NE(file_roles::kind_of(dir.file("missing")), file_roles::Kind::char_device);

    for (const std::string& path : {null, dir.file("link")}) {
        SCOPED_TRACE(path);
        for (const bool commit : {true, false}) {
            OutputFile product;
            std::FILE* stream = nullptr;
            ASSERT_TRUE(product.open(path, &stream).ok());
            EXPECT_TRUE(product.device());
            EXPECT_EQ(product.written_path(), path);
            ASSERT_TRUE(put(stream, std::string(100000, 'x')));
            if (commit) {
                EXPECT_TRUE(product.commit().ok());
            } else {
                product.discard();
            }
        }
    }
    struct stat after {};
    ASSERT_EQ(::lstat(null.c_str(), &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_TRUE(fs::is_symlink(dir.file("link")));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"link", "null"}));

    const std::string fuse = dir.file("fuse");
    ASSERT_EQ(::mknod(fuse.c_str(), S_IFCHR | 0600, makedev(10, 229)), 0);
    const int probe = ::open(fuse.c_str(), O_WRONLY | O_NONBLOCK);
    if (probe < 0) GTEST_SKIP() << "no FUSE device on this machine: " << std::strerror(errno);
    ::close(probe);
    OutputFile product;
    std::FILE* stream = nullptr;
    const Status st = product.open(fuse, &stream);
    EXPECT_EQ(st.code, KYR_ERR_OUTPUT_OPEN);
    EXPECT_EQ(st.message, "cannot write the product into " + fuse + ": the device cannot seek (Illegal seek)");
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"fuse", "link", "null"}));
}

}  // namespace
}  // namespace kyr::io
