// A second user for tests that run as root: one step done in a child
// process that has given up root for uid and gid 65534 ("nobody"), as
// another user of a shared folder would do it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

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

// The other user lying in wait while a run goes on: a child as kOtherUser
// that, the moment the folder `path` appears (told by inotify, watching
// each folder above it), renames it to `moved` (in the same folder) and
// puts a symbolic link to `to` in its place: the fastest another user can
// be.  It is ready once constructed.
class SwapOnSight {
public:
    SwapOnSight(const std::string& path, const std::string& moved, const std::string& to)
        : path_(path), moved_(moved), to_(to) {
        // Everything the child uses is made here: the child of a threaded
        // program must not allocate.
        // The folder above it, and the one above that (which sees the
        // first appear when it is to be made too).
        for (size_t slash = path_.find('/', 1); slash != std::string::npos; slash = path_.find('/', slash + 1)) {
            above_.push_back(path_.substr(0, slash));
        }
        if (above_.size() > 2) above_.erase(above_.begin(), above_.end() - 2);
        for (const std::string& a : above_) above_c_.push_back(a.c_str());
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(stop_[1]);
            ::_exit(lie_in_wait(ready[1]));
        }
        ::close(ready[1]);
        ::close(stop_[0]);
        stop_[0] = -1;
        char sign = 0;
        ready_ = pid_ > 0 && ::read(ready[0], &sign, 1) == 1;
        ::close(ready[0]);
    }
    ~SwapOnSight() { (void)finish(); }
    SwapOnSight(const SwapOnSight&) = delete;
    SwapOnSight& operator=(const SwapOnSight&) = delete;

    // The child set its watches and waits.
    bool ready() const { return ready_; }

    // Ends the wait (once the run is over) and says what the child did: 0
    // it swapped the folder, kNotSeen the folder never appeared, -1 the
    // child could not become the other user or watch, else the errno of
    // the step that failed.
    static constexpr int kNotSeen = 200;
    int finish() {
        if (pid_ <= 0) return -1;
        if (stop_[1] >= 0) ::close(stop_[1]);
        stop_[1] = -1;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) return -1;
        }
        pid_ = -1;
        outcome_ = WIFEXITED(status) && WEXITSTATUS(status) != 255 ? WEXITSTATUS(status) : -1;
        return outcome_;
    }

private:
    int lie_in_wait(int ready) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
            ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
            return 255;
        }
        const int watch = ::inotify_init1(IN_CLOEXEC);
        if (watch < 0) return 255;
        bool told = false;
        for (;;) {
            // A folder above that appeared since is watched from now on;
            // then a look, so that nothing made meanwhile is missed.
            for (const char* folder : above_c_) (void)::inotify_add_watch(watch, folder, IN_CREATE | IN_MOVED_TO);
            if (!told) {
                told = ::write(ready, "r", 1) == 1;
                ::close(ready);
            }
            if (::rename(path_.c_str(), moved_.c_str()) == 0) {
                return ::symlink(to_.c_str(), path_.c_str()) == 0 ? 0 : errno;
            }
            if (errno != ENOENT) return errno;
            pollfd wait[2] = {{watch, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(wait, 2, -1) < 0 && errno != EINTR) return errno;
            if (wait[1].revents != 0) return kNotSeen;
            char events[4096];
            (void)!::read(watch, events, sizeof events);
        }
    }

    std::string path_, moved_, to_;
    std::vector<std::string> above_;
    std::vector<const char*> above_c_;
    int stop_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool ready_ = false;
    int outcome_ = -1;
};

}  // namespace kyr::test
