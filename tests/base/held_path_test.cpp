// Names walked once and held: what a walk refuses in a folder all may write
// with the sticky bit (another user's link, another user's file), and what
// the descriptors it leaves hold when the names change afterwards (a
// folder renamed away and a link put in its place, a link or a file put at
// a written name, an input replaced).
#include "base/held_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/fs_utf8.h"
#include "tools/other_user.h"
#include "tools/test_env.h"

namespace kyr::fs_utf8 {
namespace {

namespace fs = std::filesystem;
using test::as_other_user;
using test::errno_of;
using test::kOtherUser;

std::string text_of(const std::string& path) {
    const std::vector<uint8_t> bytes = test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

void write_text_file(const std::string& path, const std::string& text) {
    test::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Owner and permission bits of a name, not following a link.
struct Owned {
    uid_t uid;
    mode_t mode;
    bool operator==(const Owned& o) const { return uid == o.uid && mode == o.mode; }
};

Owned owned(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), 0};
    return {st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

// A test folder others may reach, with a folder all may write with the
// sticky bit ("sticky", as /tmp), one all may write without it ("open")
// and a file only root may read or write ("vault/secret").
class SharedFolders : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "files of another user are made by root only";
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        for (const char* name : {"sticky", "open", "vault"}) fs::create_directory(dir_.file(name));
        ASSERT_EQ(::chmod(dir_.file("sticky").c_str(), 01777), 0);
        ASSERT_EQ(::chmod(dir_.file("open").c_str(), 0777), 0);
        ASSERT_EQ(::chmod(dir_.file("vault").c_str(), 0700), 0);
        write_text_file(secret(), "secret");
        ASSERT_EQ(::chmod(secret().c_str(), 0600), 0);
    }
    std::string at(const std::string& name) const { return dir_.file(name); }
    std::string secret() const { return dir_.file("vault/secret"); }
    // The secret as it was made: root's, private, its bytes.
    void expect_secret_kept() const {
        EXPECT_EQ(text_of(secret()), "secret");
        EXPECT_TRUE(owned(secret()) == (Owned{0, 0600}));
    }
    // A link at `name` to `to`, of the other user.
    void link_of_other_user(const std::string& to, const std::string& name) const {
        ASSERT_EQ(::symlink(to.c_str(), name.c_str()), 0);
        ASSERT_EQ(::lchown(name.c_str(), kOtherUser, kOtherUser), 0);
    }
    test::TempDir dir_;
};

// In the sticky folder another user's link is not followed and another
// user's file is not written, by any walk (a file written or read, a
// folder, a link on the way to a file); the user's own, and anything in a
// folder without the sticky bit, are taken as the system takes them.  The
// refusal names the link or the file and its owner.
TEST_F(SharedFolders, AnotherUsersLinkOrFileInAStickyFolderIsRefused) {
    fs::create_directory(at("target"));
    write_text_file(at("target/f"), "theirs");
    for (const char* folder : {"sticky", "open"}) {
        const std::string f = at(folder);
        link_of_other_user(secret(), f + "/link");
        link_of_other_user(at("target"), f + "/folder");
        write_text_file(f + "/file", "theirs");
        ASSERT_EQ(::chown((f + "/file").c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(::symlink(at("target/f").c_str(), (f + "/mine").c_str()), 0);
    }
    struct Case {
        std::string path;
        bool refused_in_sticky_when_written;
        bool refused_in_sticky_when_read;
    };
    const std::vector<Case> cases = {
        {"link", true, true},
        {"folder/f", true, true},
        {"file", true, false},
        {"mine", false, false},
    };
    for (const char* folder : {"sticky", "open"}) {
        const bool sticky = std::string(folder) == "sticky";
        for (const Case& c : cases) {
            const std::string path = at(folder) + "/" + c.path;
            SCOPED_TRACE(path);
            HeldName written;
            const WalkFailure w = written.hold(path);
            EXPECT_EQ(w.error, sticky && c.refused_in_sticky_when_written ? EPERM : 0);
            HeldInput read;
            const WalkFailure r = read.hold(path);
            EXPECT_EQ(r.error, sticky && c.refused_in_sticky_when_read ? EPERM : 0);
            HeldFolder below;
            const WalkFailure b = below.hold(path + "/x");
            if (c.path == "folder/f" || c.path == "link") {
                EXPECT_EQ(b.error == EPERM, sticky) << b.error;
            }
        }
    }
    HeldName refused;
    const WalkFailure walked = refused.hold(at("sticky/link"));
    EXPECT_FALSE(refused.held());
    EXPECT_EQ(walked.message("the output path cannot be written: ", at("sticky/link")),
              "the output path cannot be written: " + at("sticky/link") +
                  " is a symbolic link of uid 65534 (nobody) in a sticky folder all may write (owned by uid 0 "
                  "(root)): only this user's or the folder owner's links are followed there");
    const WalkFailure file = refused.hold(at("sticky/file"));
    EXPECT_EQ(file.path + file.words, at("sticky/file") +
                                          " is a regular file of uid 65534 (nobody) in a sticky folder all may write "
                                          "(owned by uid 0 (root)): only this user's or the folder owner's files are "
                                          "written there");
    // A long path is shown by its ends: the words after it always fit.
    const std::string deep = at("sticky/") + std::string(200, 'd');
    fs::create_directory(deep);
    ASSERT_EQ(::chmod(deep.c_str(), 01777), 0);
    link_of_other_user(secret(), deep + "/l");
    const WalkFailure long_one = refused.hold(deep + "/l");
    const std::string message = long_one.message("the report path cannot be written: ", deep + "/l");
    EXPECT_LE(message.size(), 255u);
    EXPECT_NE(message.find("..."), std::string::npos);
    EXPECT_EQ(message.substr(message.size() - long_one.words.size()), long_one.words);
    expect_secret_kept();
}

// A link or a file of the folder's owner is trusted as the user's own is:
// in a sticky folder of the other user's, that user's link is followed.
TEST_F(SharedFolders, TheFolderOwnersLinkIsFollowed) {
    const std::string theirs = at("theirs");
    fs::create_directory(theirs);
    ASSERT_EQ(::chmod(theirs.c_str(), 01777), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    fs::create_directory(at("target"));
    link_of_other_user(at("target/new.txt"), theirs + "/l");
    HeldName name;
    ASSERT_TRUE(name.hold(theirs + "/l").ok());
    EXPECT_EQ(name.found(), HeldName::Found::nothing);
    EXPECT_TRUE(replace_file(name, "x").ok());
    EXPECT_EQ(text_of(at("target/new.txt")), "x");
}

// What is held stays what was walked.  A folder renamed away and replaced
// by a link to the root-only folder: the text still goes into the folder
// walked, under its new name.  A link or another user's file that appears
// at the name meanwhile is replaced by the rename, never written through
// nor adopted: the new file is root's, with the mode the umask leaves; the
// very file that was there when the name was walked gives its mode.
TEST_F(SharedFolders, WhatChangesAfterTheWalkLeadsNowhereElse) {
    fs::create_directory(at("open/d"));
    HeldName in_folder;
    ASSERT_TRUE(in_folder.hold(at("open/d/out.txt")).ok());
    const std::string d = at("open/d");
    const std::string moved_to = at("open/moved");
    const std::string vault = at("vault");
    ASSERT_EQ(as_other_user([&] {
                  const int moved = ::rename(d.c_str(), moved_to.c_str());
                  return moved != 0 ? errno : errno_of(::symlink(vault.c_str(), d.c_str()));
              }),
              0);
    EXPECT_TRUE(replace_file(in_folder, "held").ok());
    EXPECT_EQ(text_of(at("open/moved/out.txt")), "held");
    EXPECT_EQ(names_in(at("vault")), (std::set<std::string>{"secret"}));

    const mode_t fresh = new_file_mode();
    for (const char* folder : {"sticky", "open"}) {
        const std::string f = at(folder);
        SCOPED_TRACE(f);
        HeldName link_later;
        HeldName file_later;
        ASSERT_TRUE(link_later.hold(f + "/a").ok());
        ASSERT_TRUE(file_later.hold(f + "/b").ok());
        const std::string victim = secret();
        const std::string a = f + "/a";
        const std::string b = f + "/b";
        ASSERT_EQ(as_other_user([&] { return errno_of(::symlink(victim.c_str(), a.c_str())); }), 0);
        ASSERT_EQ(as_other_user([&] {
                      const int fd = ::open(b.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                      return fd < 0 ? errno : (::fchmod(fd, 0666), ::close(fd), 0);
                  }),
                  0);
        EXPECT_TRUE(replace_file(link_later, "mine").ok());
        EXPECT_TRUE(replace_file(file_later, "mine").ok());
        for (const std::string& name : {f + "/a", f + "/b"}) {
            EXPECT_EQ(text_of(name), "mine") << name;
            EXPECT_TRUE(owned(name) == (Owned{0, fresh})) << name << " " << owned(name).mode;
        }
        expect_secret_kept();

        // The very file walked keeps its mode; one put in its place does
        // not give its own.
        write_text_file(f + "/c", "old");
        ASSERT_EQ(::chmod((f + "/c").c_str(), 0640), 0);
        HeldName same;
        ASSERT_TRUE(same.hold(f + "/c").ok());
        EXPECT_TRUE(replace_file(same, "new").ok());
        EXPECT_TRUE(owned(f + "/c") == (Owned{0, 0640}));
        HeldName replaced;
        ASSERT_TRUE(replaced.hold(f + "/c").ok());
        ASSERT_EQ(::rename((f + "/b").c_str(), (f + "/c").c_str()), 0);
        ASSERT_EQ(::chmod((f + "/c").c_str(), 0666), 0);
        EXPECT_TRUE(replace_file(replaced, "newer").ok());
        EXPECT_TRUE(owned(f + "/c") == (Owned{0, fresh}));
    }
}

// A folder still to be made that another user makes meanwhile is not
// taken; one that another run of this user's makes is, and is removed with
// this run's folders when it is empty.
TEST_F(SharedFolders, AFolderMadeMeanwhileIsTakenOnlyFromThisUser) {
    HeldFolder theirs;
    ASSERT_TRUE(theirs.hold(at("open/new/w")).ok());
    const std::string made_by_them = at("open/new");
    ASSERT_EQ(as_other_user([&] { return errno_of(::mkdir(made_by_them.c_str(), 0777)); }), 0);
    MadeFolders made;
    EXPECT_EQ(theirs.open(&made), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(names_in(at("open/new")).empty());

    HeldFolder mine;
    ASSERT_TRUE(mine.hold(at("open/mine/w")).ok());
    fs::create_directory(at("open/mine"));  // another run's
    MadeFolders noted;
    EXPECT_GE(mine.open(&noted), 0);
    EXPECT_TRUE(fs::is_directory(at("open/mine/w")));
    noted.remove_empty();
    EXPECT_FALSE(fs::exists(at("open/mine")));
}

// A folder this process has just made that is another user's when it is
// opened was swapped in (renamed away, theirs put at its name) where
// others may rename what is in its folder: one all may write, a sticky one
// (where its owner may), one of another user's.  In a folder only this user
// may write, its file system gave it that owner (a FAT disk's): it is this
// run's.  A folder it did not make is another's wherever it lies.
TEST_F(SharedFolders, AFolderJustMadeIsAnotherUsersOnlyWhereTheyMaySwapIt) {
    fs::create_directory(at("private"));
    ASSERT_EQ(::chmod(at("private").c_str(), 0755), 0);
    fs::create_directory(at("theirs"));
    ASSERT_EQ(::chown(at("theirs").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(at("theirs").c_str(), 0755), 0);
    struct stat theirs {};
    theirs.st_uid = kOtherUser;
    struct stat mine {};
    mine.st_uid = ::geteuid();
    for (const std::string parent : {"open", "sticky", "theirs", "private"}) {
        SCOPED_TRACE(parent);
        const int fd = ::open(at(parent).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(not_ours(fd, theirs, true), parent != "private");
        EXPECT_TRUE(not_ours(fd, theirs, false));
        EXPECT_FALSE(not_ours(fd, mine, true));
        EXPECT_FALSE(not_ours(fd, mine, false));
        ::close(fd);
    }
}

// The names of one run walked from the same folder share the folders still
// to be made below it: the one made for the first file written is the one
// the others go into, through its descriptor, after the other user has
// renamed it away and put a link to the root-only folder in its place.  A
// name that shares nothing looks it up by its name again and is refused.
TEST_F(SharedFolders, FoldersStillToBeMadeAreMadeOnceForEveryNameOfARun) {
    const std::string f = at("open");
    HeldName first;
    HeldName second;
    HeldFolder deeper;
    HeldName alone;
    ASSERT_TRUE(first.hold(f + "/new/a").ok());
    ASSERT_TRUE(second.hold(f + "/new/b").ok());
    ASSERT_TRUE(deeper.hold(f + "/new/deeper").ok());
    ASSERT_TRUE(alone.hold(f + "/new/c").ok());
    share_made_folders({&first.folder(), &second.folder(), &deeper});
    MadeFolders made;
    ASSERT_TRUE(replace_file(first, "a", nullptr, &made).ok());
    const std::string from = f + "/new";
    const std::string to = f + "/moved";
    const std::string vault = at("vault");
    ASSERT_EQ(as_other_user([&] {
                  const int moved = ::rename(from.c_str(), to.c_str());
                  return moved != 0 ? errno : errno_of(::symlink(vault.c_str(), from.c_str()));
              }),
              0);
    EXPECT_TRUE(replace_file(second, "b").ok());
    EXPECT_GE(deeper.open(&made), 0);
    EXPECT_EQ(names_in(to), (std::set<std::string>{"a", "b", "deeper"}));
    EXPECT_EQ(replace_file(alone, "c", nullptr, &made).error, EEXIST);
    EXPECT_TRUE(fs::is_symlink(from));
    EXPECT_EQ(names_in(vault), (std::set<std::string>{"secret"}));
}

// Where a held name's file is once its folder was opened: a folder there
// before and one made for it, renamed away by the other user and a link to
// the root-only folder put at their names, are where they went, named
// with no link on the way; a folder removed meanwhile is moved, where to
// not told.  A folder reached through the user's own link, one left alone
// and one never opened were not moved.
TEST_F(SharedFolders, AFolderMovedAfterItWasOpenedIsNamedWhereItIs) {
    const std::string f = at("open");
    fs::create_directory(f + "/there");
    fs::create_directory(f + "/real");
    fs::create_symlink(f + "/real", f + "/mine");
    struct Case {
        std::string path;
        std::string moved_from;  // the folder the other user moves, or none
        std::string now;         // where the file is then
    };
    const Case cases[] = {
        {f + "/there/a", f + "/there", f + "/moved-there/a"},
        {f + "/new/deeper/b", f + "/new", f + "/moved-new/deeper/b"},
        {f + "/made/c", "", ""},
        {f + "/mine/d", "", ""},
    };
    MadeFolders made;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HeldName name;
        ASSERT_TRUE(name.hold(c.path).ok());
        EXPECT_FALSE(name.whereabouts().moved);  // not opened yet
        ASSERT_TRUE(replace_file(name, "x", nullptr, &made).ok());
        if (!c.moved_from.empty()) {
            const std::string from = c.moved_from;
            const std::string to = f + "/moved-" + fs::path(from).filename().string();
            const std::string vault = at("vault");
            ASSERT_EQ(as_other_user([&] {
                          const int moved = ::rename(from.c_str(), to.c_str());
                          return moved != 0 ? errno : errno_of(::symlink(vault.c_str(), from.c_str()));
                      }),
                      0);
        }
        const Whereabouts where = name.whereabouts();
        EXPECT_EQ(where.moved, !c.now.empty());
        EXPECT_EQ(where.now, c.now);
        EXPECT_EQ(moved_words(where),
                  c.now.empty() ? std::string() : c.now + " (its folder was moved there while the task ran)");
        if (!c.now.empty()) {
            EXPECT_EQ(text_of(c.now), "x");
        }
    }

    HeldFolder removed;
    ASSERT_TRUE(removed.hold(f + "/empty").ok());
    ASSERT_GE(removed.open(&made), 0);
    EXPECT_FALSE(removed.whereabouts().moved);
    ASSERT_EQ(::rmdir((f + "/empty").c_str()), 0);
    const Whereabouts where = removed.whereabouts();
    EXPECT_TRUE(where.moved);
    EXPECT_EQ(where.now, "");
    EXPECT_EQ(moved_words(where), "(its folder was moved while the task ran; where to cannot be told)");
    EXPECT_EQ(names_in(at("vault")), (std::set<std::string>{"secret"}));
}

// Another user's link in the sticky folder that the system does not follow
// (one that leads nowhere; with fs.protected_symlinks at 1, any of theirs
// there) is refused by the rule as one that leads somewhere is, naming it
// and its owner.  The user's own, one in a folder without the sticky bit
// and a name where nothing is are no refusal of the rule's: missing.
TEST_F(SharedFolders, ALinkTheSystemDoesNotFollowIsRefusedAsTheLinkItIs) {
    for (const char* folder : {"sticky", "open"}) {
        link_of_other_user(at("vault/nothing"), at(folder) + std::string("/gone"));
    }
    ASSERT_EQ(::symlink(at("vault/nothing").c_str(), at("sticky/mine").c_str()), 0);
    const WalkFailure refused = rule_refusal(at("sticky/gone"));
    EXPECT_EQ(refused.error, EPERM);
    EXPECT_EQ(refused.path + refused.words,
              at("sticky/gone") +
                  " is a symbolic link of uid 65534 (nobody) in a sticky folder all may write (owned by uid 0 "
                  "(root)): only this user's or the folder owner's links are followed there");
    EXPECT_EQ(rule_refusal(at("sticky/gone/below")).error, EPERM);
    for (const char* name : {"open/gone", "sticky/mine", "sticky/none"}) {
        EXPECT_TRUE(rule_refusal(at(name)).ok()) << name;
    }
}

// A file read is the file walked: its name replaced afterwards (by a link
// to the root-only file) changes nothing that is read through the
// descriptor, by this process or by name of the descriptor.
TEST_F(SharedFolders, AnInputReplacedAfterTheWalkIsStillTheOneRead) {
    write_text_file(at("open/in"), "programme");
    HeldInput input;
    ASSERT_TRUE(input.hold(at("open/in")).ok());
    EXPECT_EQ(input.size(), 9u);
    const std::string in = at("open/in");
    const std::string gone = at("open/gone");
    const std::string victim = secret();
    ASSERT_EQ(as_other_user([&] {
                  const int moved = ::rename(in.c_str(), gone.c_str());
                  return moved != 0 ? errno : errno_of(::symlink(victim.c_str(), in.c_str()));
              }),
              0);
    EXPECT_EQ(text_of(input.reached()), "programme");
    EXPECT_EQ(input.for_child(), "/dev/fd/" + std::to_string(input.descriptor()));
    // Not a regular file: not opened.
    HeldInput folder;
    EXPECT_EQ(folder.hold(at("open")).error, EINVAL);
    EXPECT_FALSE(folder.held());
}

}  // namespace
}  // namespace kyr::fs_utf8
