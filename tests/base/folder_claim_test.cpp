// Folders made for runs of one user that share them: made by one run and
// found by another (walked before or after it was made), they are removed
// by whichever run ends last, when they are empty; a folder that was there
// before any run (the user's own) and one that holds another file stay.
// Each run here is a walk and its MadeFolders, as a task holds them: the
// locks the runs hold are of their own open descriptions, so runs in
// threads of one process share folders as runs in processes do.
#include "base/folder_claim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs_utf8.h"
#include "base/held_path.h"
#include "tools/test_env.h"

namespace kyr::fs_utf8 {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// One run that writes a file into a folder it may have to make: its walk
// (at validation), its folders made or taken, and its own file there.
class SharingRun {
public:
    explicit SharingRun(const std::string& folder) { walked_ = held_.hold(folder).ok(); }

    // Makes (or takes) the folder and puts the run's file `name` in it:
    // errno (0 when it is there, in the folder still where it was made).
    int write(const std::string& name) {
        if (!walked_) return EINVAL;
        const int folder = held_.open(&made_);
        if (folder < 0) return errno;
        const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return errno;
        ::close(fd);
        struct stat st {};
        // A folder removed from under the run holds the file nowhere.
        if (::fstat(folder, &st) != 0 || st.st_nlink == 0) return ENOENT;
        name_ = name;
        return 0;
    }

    // The run ends: its file goes, then the folders made for it when empty.
    void end() {
        if (!name_.empty()) (void)::unlinkat(held_.open(nullptr, false), name_.c_str(), 0);
        made_.remove_empty();
        held_.release();
    }

    const MadeFolders& made() const { return made_; }

private:
    HeldFolder held_;
    MadeFolders made_;
    bool walked_ = false;
    std::string name_;
};

// Two runs with the same missing folder, the second walking it once the
// first has made it: whichever ends first leaves it (the other's file is
// in it), and the last one removes it and the folder above, made for them.
// Also when the second walked it missing and finds it made by the first.
TEST(FolderClaim, AFolderMadeForTwoRunsGoesWithWhicheverEndsLast) {
    struct Case {
        const char* name;
        bool second_walks_after_the_making;
        bool maker_ends_first;
    };
    for (const Case& c :
         {Case{"found made, the maker ends first", true, true}, Case{"found made, the maker ends last", true, false},
          Case{"walked missing, the maker ends first", false, true},
          Case{"walked missing, the maker ends last", false, false}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string folder = dir.file("w/ww");
        auto maker = std::make_unique<SharingRun>(folder);
        std::unique_ptr<SharingRun> finder;
        if (!c.second_walks_after_the_making) finder = std::make_unique<SharingRun>(folder);
        ASSERT_EQ(maker->write("made"), 0);
        if (c.second_walks_after_the_making) finder = std::make_unique<SharingRun>(folder);
        ASSERT_EQ(finder->write("found"), 0);
        SharingRun& first = c.maker_ends_first ? *maker : *finder;
        SharingRun& last = c.maker_ends_first ? *finder : *maker;
        first.end();
        EXPECT_TRUE(first.made().empty());
        EXPECT_EQ(names_in(folder), (std::set<std::string>{c.maker_ends_first ? "found" : "made"}));
        last.end();
        EXPECT_TRUE(last.made().empty());
        EXPECT_EQ(names_in(dir.path().string()), std::set<std::string>{});
    }
}

// The user's folder, there before any run, stays even when empty; a folder
// made for the runs that holds a file of someone else's stays with it (and
// the last run keeps it noted), while the folder made below it goes.
TEST(FolderClaim, TheUsersFolderAndOneHoldingAnotherFileStay) {
    test::TempDir dir;
    fs::create_directory(dir.file("u"));
    SharingRun maker(dir.file("u/w/ww"));
    ASSERT_EQ(maker.write("made"), 0);
    SharingRun finder(dir.file("u/w/ww"));
    ASSERT_EQ(finder.write("found"), 0);
    test::write_file(dir.file("u/w/theirs"), {1});
    maker.end();
    finder.end();
    EXPECT_FALSE(finder.made().empty());
    EXPECT_EQ(names_in(dir.path().string()), std::set<std::string>{"u"});
    EXPECT_EQ(names_in(dir.file("u")), std::set<std::string>{"w"});
    EXPECT_EQ(names_in(dir.file("u/w")), std::set<std::string>{"theirs"});

    // No run holds the user's folder: found by the next run, it is theirs.
    fs::remove(dir.file("u/w/theirs"));
    fs::remove(dir.file("u/w"));
    SharingRun alone(dir.file("u"));
    ASSERT_EQ(alone.write("f"), 0);
    alone.end();
    EXPECT_TRUE(alone.made().empty());
    EXPECT_TRUE(fs::is_directory(dir.file("u")));
}

// A folder's lock is seen by any other description of it, never by the one
// that holds it; it goes with the claim.
TEST(FolderClaim, ARunsHoldIsSeenByTheOthers) {
    test::TempDir dir;
    fs::create_directory(dir.file("w"));
    const int parent = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int other = ::open(dir.file("w").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(FolderClaim::held_by_a_run(other));
    FolderClaim none;
    EXPECT_TRUE(take_if_held(parent, "w", &none));
    EXPECT_FALSE(none.held());
    EXPECT_FALSE(take_if_held(parent, "gone", &none));
    {
        FolderClaim claim;
        ASSERT_TRUE(claim.hold(parent, "w", other));
        EXPECT_TRUE(FolderClaim::held_by_a_run(other));
        EXPECT_FALSE(FolderClaim::held_by_a_run(claim.descriptor()));
        FolderClaim taken;
        EXPECT_TRUE(take_if_held(parent, "w", &taken));
        EXPECT_TRUE(taken.held());
        // Not the last: left to the other, and still there.
        EXPECT_TRUE(taken.leave());
        EXPECT_TRUE(fs::is_directory(dir.file("w")));
    }
    EXPECT_FALSE(FolderClaim::held_by_a_run(other));
    ::close(other);
    ::close(parent);
}

// Runs started together on the same missing folders, made, found and left
// over and over: no run finds the folder removed from under it (each puts
// its file in a folder still there), and none is left once all have ended.
TEST(FolderClaim, RunsMakingAndLeavingTogetherNeitherLoseNorLeaveTheFolder) {
    test::TempDir dir;
    const std::string folder = dir.file("w/ww");
    constexpr int kRuns = 4;
    constexpr int kRounds = 150;
    std::atomic<int> failures{0};
    std::atomic<int> first_error{0};
    std::vector<std::thread> runs;
    for (int r = 0; r < kRuns; ++r) {
        runs.emplace_back([&, r] {
            for (int i = 0; i < kRounds; ++i) {
                SharingRun run(folder);
                const int error = run.write("f" + std::to_string(r));
                if (error != 0) {
                    ++failures;
                    int none = 0;
                    first_error.compare_exchange_strong(none, error);
                }
                run.end();
            }
        });
    }
    for (std::thread& t : runs) t.join();
    EXPECT_EQ(failures.load(), 0) << std::strerror(first_error.load());
    EXPECT_EQ(names_in(dir.path().string()), std::set<std::string>{});
}

// A folder that another process keeps locked (any process that may read
// it may lock it) delays the run that makes a folder in it, and never
// stalls it: the folder is made and removed, unserialised, after the wait.
TEST(FolderClaim, AFolderKeptLockedDelaysARunAndNeverStallsIt) {
    kyr::test::TempDir dir;
    const std::string parent = (dir.path() / "shared").string();
    fs::create_directories(parent);
    const int keeper = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(keeper, 0);
    ASSERT_EQ(::flock(keeper, LOCK_EX), 0);
    SharingRun run(parent + "/new");
    EXPECT_EQ(run.write("a"), 0);
    run.end();
    EXPECT_EQ(names_in(parent), std::set<std::string>{});
    ::close(keeper);
}

}  // namespace
}  // namespace kyr::fs_utf8
