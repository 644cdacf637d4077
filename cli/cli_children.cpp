#include "cli/cli_children.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "base/proc_stat.h"

namespace kyr::cli {

namespace {

using Clock = std::chrono::steady_clock;

// How often the children are looked at while they end.
constexpr std::chrono::milliseconds kLook{5};

struct Child {
    pid_t pid = 0;
    bool ended = false;  // a zombie, waiting to be collected
};

// The children of `parent`, from every process's status in /proc.
std::vector<Child> children_of(pid_t parent) {
    std::vector<Child> out;
    proc_stat::for_each_process([&](const proc_stat::Process& process) {
        if (process.ppid == parent) out.push_back(Child{process.pid, process.ended()});
        return true;
    });
    return out;
}

// Collects an ended child: 1 when collected, 0 when it cannot be waited
// for yet, -1 when it is not this process's to wait for.
int collect(pid_t pid) {
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return 1;
        if (got == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

bool adopt_orphans() {
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

void end_descendants(std::chrono::milliseconds grace) {
    const pid_t self = ::getpid();
    std::set<pid_t> asked;
    std::set<pid_t> not_ours;
    bool asking = false;
    Clock::time_point kill_at{};
    for (;;) {
        bool left = false;
        bool waiting = false;
        const bool killing = asking && Clock::now() >= kill_at;
        for (const Child& child : children_of(self)) {
            if (not_ours.count(child.pid) != 0) continue;
            left = true;
            if (child.ended) {
                // What it left is a child of this process by now (adopted
                // before its parent became a zombie): the next look finds
                // it.  Its id is free once collected.
                const int collected = collect(child.pid);
                if (collected > 0) asked.erase(child.pid);
                if (collected < 0) not_ours.insert(child.pid);
                waiting = waiting || collected == 0;
                continue;
            }
            waiting = true;
            if (killing) {
                ::kill(child.pid, SIGKILL);
            } else if (asked.insert(child.pid).second) {
                if (!asking) kill_at = Clock::now() + grace;
                asking = true;
                ::kill(child.pid, SIGTERM);
            }
        }
        // None at all: nothing of the run is left.
        if (!left) return;
        if (waiting) std::this_thread::sleep_for(kLook);
    }
}

}  // namespace kyr::cli
