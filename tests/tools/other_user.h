// A second user for tests that run as root: one step done in a child
// process that has given up root for uid and gid 65534 ("nobody"), as
// another user of a shared folder would do it.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace kyr::test {

inline constexpr uid_t kOtherUser = 65534;

// Runs `act` in a child as uid and gid kOtherUser and returns what it
// returned: 0 when the step succeeded, else its errno (below 250).  -1 when
// the child could not become that user.  `act` makes system calls only: the
// child of a threaded program must not allocate.
inline int as_other_user(const std::function<int()>& act) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
            ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
            ::_exit(255);
        }
        const int error = act();
        ::_exit(error >= 0 && error < 250 ? error : 250);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
    return WEXITSTATUS(status);
}

// The errno of a system call's result (0 when it succeeded), for as_other_user.
inline int errno_of(int result) {
    return result < 0 ? errno : 0;
}

}  // namespace kyr::test
