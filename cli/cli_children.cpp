#include "cli/cli_children.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char text[512];
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0) continue;
        text[n] = '\0';
        // "pid (name) state ppid ...": the name may hold blanks and
        // parentheses, so the fields are read after its last ')'.
        const char* close = std::strrchr(text, ')');
        char state = 0;
        int ppid = 0;
        if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
        out.push_back(Child{static_cast<pid_t>(std::atoi(entry->d_name)), state == 'Z' || state == 'X'});
    }
    ::closedir(proc);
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
