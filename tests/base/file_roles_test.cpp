// What a written path is refused for when a link on its way changes while
// it is looked at: a link that leads nowhere, removed (or put back) by
// another process between the looks, is never said to lead to itself.
#include "base/file_roles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace kyr::file_roles
