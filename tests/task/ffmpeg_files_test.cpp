// The files ffmpeg writes for the tool, read as every input is: only a
// regular file of a size it can have, taken without waiting and without
// following a link, and read in pieces that ask for cancellation.  What
// ffmpeg may leave in its place is refused before a byte is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "task/ffmpeg_files.h"
#include "tools/test_support.h"

namespace kyr::task {
namespace {

// The file read whole, piece by piece, as the task reads it.
Status read_ffmpeg_file(const FfmpegFile& file, uint64_t max_bytes, const std::function<void(std::string_view)>& take,
                        const io::CancelCheck& cancel, std::string* refusal) {
    FfmpegFilePieces pieces(file, max_bytes, cancel);
    std::string_view piece;
    while (pieces.next(&piece)) take(piece);
    *refusal = pieces.refusal();
    return pieces.status();
}

class FfmpegFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_fd_ = ::open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd_, 0);
    }
    void TearDown() override { ::close(dir_fd_); }

    test::TempDir dir_;
    int dir_fd_ = -1;
};

TEST_F(FfmpegFiles, OnlyARegularFileOfItsSizeIsTaken) {
    test::write_file(dir_.file("listing"), std::vector<uint8_t>(100, 'x'));
    ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", dir_.file("zero").c_str()), 0);
    ASSERT_EQ(::symlink("listing", dir_.file("link").c_str()), 0);
    ASSERT_EQ(::mkdir(dir_.file("folder").c_str(), 0700), 0);
    {
        // 20 GiB, sparse.
        const int fd = ::open(dir_.file("sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{20} << 30), 0);
        ::close(fd);
    }
    struct Case {
        const char* name;
        uint64_t max_bytes;
        bool missing;
        std::string refusal;
    };
    const Case cases[] = {
        {"listing", 100, false, ""},
        {"listing", 99, false, "holds 100 bytes, more than the 99 it can hold"},
        {"nothing", 100, true, ""},
        {"fifo", 100, false, "is a FIFO (named pipe)"},
        {"zero", 100, false, "is a symbolic link"},
        {"link", 100, false, "is a symbolic link"},
        {"folder", 100, false, "is a folder"},
        {"sparse", 1 << 20, false, "holds 21474836480 bytes, more than the 1048576 it can hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FfmpegFile file;
        const FfmpegFileOpening opening = open_ffmpeg_file(dir_fd_, c.name, c.max_bytes, &file);
        EXPECT_EQ(opening.missing, c.missing);
        EXPECT_EQ(opening.refusal, c.refusal);
        EXPECT_EQ(file.held(), opening.ok());
        if (!file.held()) continue;
        EXPECT_EQ(file.size(), 100u);
        // Held without O_NONBLOCK, reached through its descriptor.
        EXPECT_EQ(::fcntl(file.descriptor(), F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(test::read_file(file.reached()).size(), 100u);
        EXPECT_EQ(file.for_child(), "/dev/fd/" + std::to_string(file.descriptor()));
    }
}

// Read whole in pieces; a cancellation ends the reading before the next
// piece; a file grown past its bound since it was opened is refused.
TEST_F(FfmpegFiles, ReadInPiecesThatAskForCancellation) {
    const size_t size = (size_t{5} << 20) + 3;
    test::write_file(dir_.file("listing"), std::vector<uint8_t>(size, 'y'));
    FfmpegFile file;
    ASSERT_TRUE(open_ffmpeg_file(dir_fd_, "listing", size, &file).ok());
    size_t got = 0;
    size_t pieces = 0;
    std::string refusal;
    const auto take = [&](std::string_view piece) {
        got += piece.size();
        ++pieces;
    };
    EXPECT_TRUE(read_ffmpeg_file(file, size, take, nullptr, &refusal).ok());
    EXPECT_EQ(got, size);
    EXPECT_GT(pieces, 5u);

    got = 0;
    size_t asked = 0;
    const Status cancelled = read_ffmpeg_file(
        file, size, take, [&] { return ++asked > 2; }, &refusal);
    EXPECT_EQ(cancelled.code, KYR_ERR_CANCELLED);
    EXPECT_LE(got, size_t{2} << 20);

    test::write_file(dir_.file("listing"), std::vector<uint8_t>(size + 1, 'y'));
    const Status grown = read_ffmpeg_file(file, size, take, nullptr, &refusal);
    EXPECT_EQ(grown.code, KYR_ERR_IO);
    EXPECT_EQ(refusal.rfind("holds ", 0), 0u) << refusal;
}

}  // namespace
}  // namespace kyr::task
