// The signals that end a conversion as a cancellation, and the watcher that
// takes them.
//
// The handled signals are blocked in every thread (the library's threads
// inherit the mask; the ffmpeg it starts does not) and taken by one thread
// that waits for them, so they arrive whatever the library does with signal
// handling meanwhile.  The first one requests the task's cancel token.  A
// signal the kernel raises for one thread stays with that thread instead:
// SIGXFSZ from a write past the file-size limit and SIGPIPE from a write to
// a closed pipe leave the write failing (EFBIG, EPIPE), and the task ends
// on that failure, removing what it made.
//
// A write to standard output or error that nobody drains (a pipe whose
// reader holds it open and never reads, a stopped terminal) would keep the
// run from ever ending.  So once a signal has arrived and the run has had a
// short grace to end, the watcher looks every few tens of milliseconds for
// a standard stream that cannot take a write: it points that descriptor at
// /dev/null and interrupts the threads that may be blocked writing to it
// (the main thread, which also carries the library's own writes, and the
// threads listed by StreamWrite) with SIGURG, whose handler does nothing
// and is installed without SA_RESTART.  The interrupted write returns, what
// follows goes to /dev/null, and the run ends with its cleanup.  Nothing of
// this happens while the streams take what is written.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "kyr_core.h"

namespace kyr::cli {

// Every signal whose default action ends the process and that a program may
// take, except the faults of the program itself (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGTRAP, SIGSYS, SIGABRT: a core dump is worth more then, and
// they cannot be handled safely) and SIGPROF, which profilers send.
std::vector<int> handled_signals();

// "SIGTERM", "SIGRTMIN+3", ...
std::string signal_name(int sig);

class Interruption {
public:
    // How long a run may take to end after the first signal before a stuck
    // standard stream is released, and how often the streams are looked at
    // after that.
    static constexpr std::chrono::milliseconds kGrace{300};
    static constexpr std::chrono::milliseconds kTick{50};
    // How long a stream must take no write before it counts as stuck.
    static constexpr std::chrono::milliseconds kStuckWait{100};

    // Blocks the handled signals in the calling thread, which must be the
    // main thread before it starts any other, and starts the watcher.  Lives
    // as long as the process: its thread may still wait while main returns.
    Interruption();
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    kyr_cancel_token* token() const { return token_; }
    // The first signal that arrived, or 0.
    int signal() const { return signal_.load(); }
    std::string name() const { return signal_name(signal()); }

private:
    void watch();
    void release_stuck_streams();
    void interrupt_writers();

    sigset_t set_{};
    kyr_cancel_token* token_;
    pthread_t main_thread_;
    std::atomic<int> signal_{0};
    // The watcher thread's own state.
    std::chrono::steady_clock::time_point first_at_{};
    bool released_[3] = {false, false, false};
    bool handler_installed_ = false;
};

}  // namespace kyr::cli
