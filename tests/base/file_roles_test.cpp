// What a written path is refused for when a link on its way changes while
// it is looked at: a link that leads nowhere, removed (or put back) by
// another process between the looks, is never said to lead to itself.  And
// another user's link in a sticky folder all may write: refused by the rule
// of shared folders, whatever it leads to and whatever the kernel follows.
#include "base/file_roles.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tools/other_user.h"
#include "tools/test_env.h"

namespace kyr::file_roles {
namespace {

// Another thread puts a link that leads nowhere at a name and removes it
// again, without a pause, while the written path's refusal is asked for
// over and over: the link at the output's own name, and a link where a
// folder of the output would have to be made.  A refusal names where the
// link leads, never the link itself as the place it leads to.  The tries
// are many enough that the moment between two looks is met, and bounded.
TEST(FileRoles, ALinkChangedWhileItIsLookedAtIsNeverSaidToLeadToItself) {
    test::TempDir dir;
    const std::string nowhere = dir.file("missing/t.wav");
    struct Case {
        std::string link;
        std::string written;
    };
    const std::vector<Case> cases = {
        {dir.file("out.wav"), dir.file("out.wav")},
        {dir.file("dl"), dir.file("dl/out.wav")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        std::atomic<bool> done{false};
        std::thread changer([&] {
            while (!done.load()) {
                (void)::symlink(nowhere.c_str(), c.link.c_str());
                (void)::unlink(c.link.c_str());
            }
        });
        size_t refused = 0;
        std::string wrong;
        for (int i = 0; i < 5000 && wrong.empty(); ++i) {
            const std::string said = place_refusal(Written::output, c.written, {kPartial});
            if (!said.empty()) ++refused;
            if (said.find("to " + c.link + ",") != std::string::npos ||
                said.find("(to " + c.link + ")") != std::string::npos) {
                wrong = said;
            }
        }
        done.store(true);
        changer.join();
        EXPECT_EQ(wrong, "");
        EXPECT_GT(refused, 0u);  // the link was met leading nowhere
    }
}

// Another user's link in the sticky folder of root's, leading nowhere or to
// a folder, on the way to each written name, at the name, and on the way to
// the work folder or at it: refused by the rule of shared folders, naming
// the link and its owner, in the words a link of theirs that the kernel
// does not follow gets (fs.protected_symlinks at 1).  The looks are made
// twice: by this thread, and by one whose file-system user is the links'
// owner, which the kernel lets follow them at either setting (as it lets
// everyone at 0), while the rule is the tool's own, judged by the user it
// runs as: so the words are the same whatever the machine's setting.
TEST(FileRoles, AnotherUsersLinkInAStickyFolderIsRefusedWhateverTheKernelFollows) {
    if (::geteuid() != 0) GTEST_SKIP() << "links of another user are made by root only";
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string sticky = dir.file("sticky");
    ASSERT_EQ(::mkdir(sticky.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(dir.file("there").c_str(), 0777), 0);
    for (const auto& [name, to] : {std::pair<std::string, std::string>{"gone", "/nonexistent/dir"},
                                   std::pair<std::string, std::string>{"there", dir.file("there")}}) {
        const std::string link = sticky + "/" + name;
        ASSERT_EQ(::symlink(to.c_str(), link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), test::kOtherUser, test::kOtherUser), 0);
    }
    const auto words = [&](const std::string& head, const std::string& link) {
        return head + sticky + "/" + link +
               " is a symbolic link of uid 65534 (nobody) in a sticky folder all may write (owned by uid 0 (root)): "
               "only this user's or the folder owner's links are followed there";
    };
    struct Case {
        const char* role;  // a written role's subject, or the work folder's
        std::string path;
        std::string refused;
    };
    std::vector<Case> cases;
    for (const std::string link : {"gone", "there"}) {
        const std::string through = sticky + "/" + link;
        for (const auto& [role, subject] : {std::pair<const char*, const char*>{"output", "the output path"},
                                            {"metadata_json", "the metadata JSON path"},
                                            {"report", "the report path"},
                                            {"objects16", "the objects16 intermediate (keep_raw)"}}) {
            const std::string head = std::string(subject) + " cannot be written: ";
            cases.push_back({role, through + "/deeper/out.wav", words(head, link)});
            if (std::string(role) != "objects16") cases.push_back({role, through, words(head, link)});
        }
        const std::string head = "the work folder (work_dir) cannot be used: ";
        cases.push_back({"work_dir", through + "/w", words(head, link)});
        cases.push_back({"work_dir", through, words(head, link)});
    }
    const auto refused = [](const Case& c) {
        const std::string role = c.role;
        if (role == "work_dir") return work_folder_refusal(c.path);
        const Written written = role == "output"          ? Written::output
                                : role == "metadata_json" ? Written::metadata_json
                                : role == "report"        ? Written::report
                                                          : Written::objects16;
        // As the task and kyr_cli ask them, the first refusal said.
        std::string said = refusal(written, c.path);
        if (said.empty()) said = place_refusal(written, c.path, {kPartial});
        return said;
    };
    for (const bool as_owner : {false, true}) {
        std::vector<std::string> said(cases.size());
        std::thread looks([&] {
            // The file-system user is the calling thread's own.
            if (as_owner) (void)::setfsuid(test::kOtherUser);
            for (size_t i = 0; i < cases.size(); ++i) said[i] = refused(cases[i]);
            if (as_owner) (void)::setfsuid(0);
        });
        looks.join();
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(std::string(cases[i].role) + " " + cases[i].path + (as_owner ? " (as the owner)" : ""));
            EXPECT_EQ(said[i], cases[i].refused);
        }
    }
}

}  // namespace
}  // namespace kyr::file_roles
