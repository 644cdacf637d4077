#include "cli/cli_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include "cli/cli_streams.h"

namespace kyr::cli {

namespace {

using Clock = std::chrono::steady_clock;

// SIGURG interrupts a blocked write: its default action is to ignore it,
// the kernel raises it only for out-of-band data on a socket the process
// owns (kyr_cli has none), and nothing in the tool or the library sends it.
constexpr int kInterruptSignal = SIGURG;

extern "C" void interrupt_write(int) {}

}  // namespace

std::vector<int> handled_signals() {
    std::vector<int> list = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,   SIGPIPE,
                             SIGALRM, SIGVTALRM, SIGXCPU, SIGXFSZ, SIGIO,   SIGSTKFLT, SIGPWR};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) list.push_back(sig);
    return list;
}

std::string signal_name(int sig) {
    switch (sig) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGTERM: return "SIGTERM";
        case SIGUSR1: return "SIGUSR1";
        case SIGUSR2: return "SIGUSR2";
        case SIGPIPE: return "SIGPIPE";
        case SIGALRM: return "SIGALRM";
        case SIGVTALRM: return "SIGVTALRM";
        case SIGXCPU: return "SIGXCPU";
        case SIGXFSZ: return "SIGXFSZ";
        case SIGIO: return "SIGIO";
        case SIGSTKFLT: return "SIGSTKFLT";
        case SIGPWR: return "SIGPWR";
        default: break;
    }
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
    return "signal " + std::to_string(sig);
}

Interruption::Interruption() : token_(kyr_cancel_token_create()), main_thread_(pthread_self()) {
    sigemptyset(&set_);
    for (const int sig : handled_signals()) sigaddset(&set_, sig);
    if (token_ == nullptr || pthread_sigmask(SIG_BLOCK, &set_, nullptr) != 0) return;
    std::thread([this] { watch(); }).detach();
}

void Interruption::watch() {
    for (;;) {
        int got = 0;
        if (signal_.load() == 0) {
            if (sigwait(&set_, &got) != 0) continue;
        } else {
            // After the first signal: further signals are taken as they
            // come, and the streams are looked at between them.
            const auto tick = std::chrono::duration_cast<std::chrono::nanoseconds>(kTick).count();
            const timespec wait{0, static_cast<long>(tick)};
            got = sigtimedwait(&set_, nullptr, &wait);
        }
        if (got > 0) {
            int none = 0;
            if (signal_.compare_exchange_strong(none, got)) first_at_ = Clock::now();
            kyr_cancel_token_request(token_);
        }
        if (signal_.load() != 0 && Clock::now() - first_at_ >= kGrace) release_stuck_streams();
    }
}

void Interruption::release_stuck_streams() {
    bool released = false;
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (released_[fd]) continue;
        // No event for a while: a write would wait (an error, a hang-up or
        // a closed descriptor fails a write at once instead).  A reader that
        // is only slow takes some bytes meanwhile: a pipe counts as full
        // while every one of its pages holds unread bytes, however few.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(kStuckWait.count())) != 0) continue;
        int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (sink < 0) {
            // No /dev/null: a pipe without a reader, where writes fail at
            // once (EPIPE; SIGPIPE is blocked in every thread).
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) continue;
            ::close(ends[0]);
            sink = ends[1];
        }
        if (::dup2(sink, fd) >= 0) {
            released_[fd] = true;
            released = true;
        }
        ::close(sink);
    }
    if (released) interrupt_writers();
}

void Interruption::interrupt_writers() {
    if (!handler_installed_) {
        struct sigaction action {};
        action.sa_handler = interrupt_write;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the blocked write returns
        if (sigaction(kInterruptSignal, &action, nullptr) != 0) return;
        handler_installed_ = true;
    }
    // A write that started before the descriptor was replaced still waits
    // on the old pipe; one that starts after it goes to the new sink.  So a
    // thread that takes the signal before its write begins is not stuck
    // either.
    pthread_kill(main_thread_, kInterruptSignal);
    for_each_stream_writer([](pthread_t thread) { pthread_kill(thread, kInterruptSignal); });
}

}  // namespace kyr::cli
