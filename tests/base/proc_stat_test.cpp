// The processes' status from /proc/<pid>/stat: the fields after the name's
// last ')', whatever the name holds; every process, this one with its own
// parent and group, and an ended child as the zombie it is until collected.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/proc_stat.h"

namespace kyr::proc_stat {
namespace {

TEST(ProcStat, FieldsAfterTheNamesLastParenthesis) {
    struct Case {
        std::string text;
        bool read;
        char state;
        pid_t ppid;
        pid_t pgrp;
    };
    const std::vector<Case> cases = {
        {"1234 (ffmpeg) S 1200 1234 1234 0 -1 4194560 103 0 0 0", true, 'S', 1200, 1234},
        // Names hold blanks, parentheses and line feeds.
        {"77 (a) b) (c ) Z 5 6 7 0", true, 'Z', 5, 6},
        {"78 (x (1)\n) R 1 78 78", true, 'R', 1, 78},
        {"79 ()) X 0 0 0", true, 'X', 0, 0},
        // Fields missing.
        {"12 (name) S 3", false, 0, 0, 0},
        {"12 name S 3 4 5", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Process p;
        ASSERT_EQ(read_fields(c.text.c_str(), &p), c.read);
        if (!c.read) continue;
        EXPECT_EQ(p.state, c.state);
        EXPECT_EQ(p.ppid, c.ppid);
        EXPECT_EQ(p.pgrp, c.pgrp);
        EXPECT_EQ(p.ended(), c.state == 'Z' || c.state == 'X');
    }
}

TEST(ProcStat, EveryProcessThisOneAndAnEndedChild) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    // Ended, left uncollected: a zombie.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);

    size_t seen = 0;
    bool self = false;
    bool zombie = false;
    for_each_process([&](const Process& p) {
        ++seen;
        if (p.pid == ::getpid()) {
            self = true;
            EXPECT_EQ(p.state, 'R');
            EXPECT_EQ(p.ppid, ::getppid());
            EXPECT_EQ(p.pgrp, ::getpgrp());
        }
        if (p.pid == child) {
            zombie = true;
            EXPECT_TRUE(p.ended()) << p.state;
            EXPECT_EQ(p.ppid, ::getpid());
        }
        return true;
    });
    EXPECT_GE(seen, 2u);
    EXPECT_TRUE(self);
    EXPECT_TRUE(zombie);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);

    // A visit that answers false is the last.
    size_t visits = 0;
    for_each_process([&](const Process&) {
        ++visits;
        return false;
    });
    EXPECT_EQ(visits, 1u);
}

}  // namespace
}  // namespace kyr::proc_stat
