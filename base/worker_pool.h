// The worker pool of native DSP work (the object renderer's): up to 15
// participants, the calling thread and up to 14 worker threads.  A call
// hands the pool the jobs of one frame in one or two phases; no job of the
// second phase starts before every job of the first has ended.
// Participants take jobs through one shared cursor, so every job runs
// exactly once, on whichever participant takes it first, and the results
// never depend on who ran what.
//
// A pool must never make its caller slower than the calling thread alone,
// nor cost much more processor time, also when other work shares the
// processors.  Hence:
// - The calling thread never waits for a participant that has not started
//   a job: it takes every free job itself, and waits only for jobs that
//   another participant is running.
// - Between calls the workers sleep in the kernel, or, in the modes that
//   spin, wait spinning for about as long as calls have been apart.
//   Waking a sleeper costs the waker a system call (on some virtual
//   machines tens of microseconds, as much as several jobs) and the sleeper
//   a context switch, so the calling thread wakes one worker and each woken
//   worker wakes the next, up to the number the call wants.  A participant
//   waiting for a job that another one runs spins at most about as long as
//   a wake costs before it sleeps.
// - How many workers a call wants, and whether they spin between calls, is
//   chosen by measuring: the pool times its calls (and the time its
//   workers are awake) in each mode it tries, keeps the fastest whose
//   extra processor time stays within a quarter of the calling thread's
//   own (its calls and the time between them), and now and then tries the
//   neighbouring modes again.  Where workers cost more than they save, it
//   runs every call on the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/native_threads.h"

namespace ekyr {

class WorkerPool {
public:
    static constexpr unsigned kMaxParticipants = kyr::kMaxNativeThreads;
    static constexpr unsigned kMaxJobs = 32;

    // How many workers a call wakes: measured and adapted (the default), or
    // every worker for every call (for tests that must see the work spread
    // over threads, and to measure the pool itself).  The environment
    // variable KYR_POOL=all selects the second for every pool; with
    // KYR_POOL_LOG set, a pool prints what it measured when it is taken
    // down.
    enum class Policy { adaptive, all };

    // Runs job `job` of a phase on whichever participant takes it.
    using JobFunction = void (*)(void* context, uint32_t job);

    // The jobs of one phase: function(context, jobs[k]) for k below count.
    struct Phase {
        JobFunction function = nullptr;
        const uint32_t* jobs = nullptr;
        uint32_t count = 0;
    };

    WorkerPool() noexcept = default;
    ~WorkerPool() { shutdown(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Takes down any existing pool and makes one of min(n, 15) participants
    // (none but the calling thread for n of 0 or 1).  Its worker threads
    // start when a call first wants them, so that a pool whose workers do
    // not pay never costs their start and end; when they cannot be started,
    // every call runs on the calling thread.
    void configure(unsigned n) noexcept;

    // Stops and joins every worker thread (the pool keeps its size).
    void shutdown() noexcept;

    void set_policy(Policy policy) noexcept { policy_ = policy; }

    // Worker threads plus the calling thread.
    unsigned participants() const noexcept { return size_; }

    // Runs `first` and then `second` (either may have no jobs; together at
    // most 32 jobs): every job runs exactly once, the calling thread taking
    // part, and no job of `second` starts before every job of `first` has
    // ended; returns when all have ended.  `lead` (may be null) runs once on
    // the calling thread: serial work that depends on no job and that no
    // job depends on, done once the calling thread finds no free job of
    // `first` left.
    void run(void* context, const Phase& first, const Phase& second, void (*lead)(void* context) = nullptr) noexcept;

    // One phase of `count` jobs (at most 15), as run() with an empty second.
    void run_phase(JobFunction function, void* context, const uint32_t* jobs, uint32_t count,
                   void (*lead)(void* context) = nullptr) noexcept;

    // Inside a job: whether the jobs of the current call may run on several
    // threads (false when the calling thread runs them all).
    bool spreading() const noexcept { return spreading_; }

    // The number of workers the next call will want (0: the calling thread
    // alone); for tests and benchmarks.
    unsigned wanted_workers() const noexcept { return policy_ == Policy::all ? participants() - 1 : choice_.workers; }

private:
    using Clock = std::chrono::steady_clock;

    // How a call runs: with how many workers, and whether they wait for the
    // next call spinning instead of sleeping.
    struct Mode {
        unsigned workers = 0;
        bool spin = false;
        bool operator==(const Mode&) const = default;
    };

    // What the calling thread measured of the calls of one mode: moving
    // means of their wall time and of the processor time they cost, in
    // nanoseconds.
    struct Record {
        double wall = 0.0;
        double cpu = 0.0;
        uint32_t samples = 0;
    };

    void worker_body() noexcept;
    // Takes and runs free jobs of the current call until none is left.
    // With `lead` (the calling thread), runs the lead step when it finds
    // no free job of the first phase.
    void take_jobs(bool lead) noexcept;
    void run_lead() noexcept;
    // Waits until at least `target` jobs of the current call have ended.
    void wait_done(uint32_t target) noexcept;
    // Wakes one sleeping worker when the current call wants more awake
    // workers than there are and has free jobs left.
    void wake_another() noexcept;
    void run_serial(void* context, const Phase& first, const Phase& second, void (*lead)(void*)) noexcept;
    void run_parallel(void* context, const Phase& first, const Phase& second, void (*lead)(void*), uint32_t n0,
                      uint32_t n1, Mode mode) noexcept;
    // The mode of the next call: the current choice, or now and then a
    // neighbouring mode (one worker more or less, spinning or not).
    Mode next_mode() noexcept;
    void learn(Mode mode, double wall, double cpu) noexcept;
    Record& record(Mode mode) noexcept { return records_[mode.workers][mode.spin ? 1 : 0]; }
    // Whether calls of the mode measured in `x` cost at most the allowed
    // processor time.
    bool affordable(const Record& x) const noexcept;
    // Starts the worker threads that are not running yet; false when they
    // cannot be started.
    bool start_workers() noexcept;
    void stop_workers() noexcept;
    void take_down() noexcept;
    void print_log() const noexcept;

    unsigned size_ = 1;
    bool start_failed_ = false;
    std::vector<std::thread> workers_;
    Policy policy_ = Policy::adaptive;
    bool log_ = false;

    // The job cursor of the current call: the call's number (32 bits), the
    // job count, the first phase's job count and the next free job (8 bits
    // each).  Jobs are taken by compare-and-swap, so a worker still looking
    // at an earlier call takes nothing of it.
    alignas(64) std::atomic<uint64_t> cursor_{0};
    // Jobs of the current call that have ended; participants waiting for it
    // sleep on it (a futex word) once they have spun a while.
    alignas(64) std::atomic<uint32_t> done_{0};
    std::atomic<uint32_t> done_sleepers_{0};
    // Bumped for every call and at shutdown; idle workers sleep on it.
    alignas(64) std::atomic<uint32_t> wake_{0};
    std::atomic<uint32_t> sleepers_{0};
    std::atomic<uint32_t> awake_{0};
    std::atomic<uint32_t> wanted_{0};
    std::atomic<bool> stop_{false};
    // Set by the calling thread: how long a participant spins before it
    // sleeps, in nanoseconds, while waiting for a running job (about as
    // long as a wake costs) and, in a mode that spins, while waiting for the
    // next call after the current one has ended (0 in the other modes).
    std::atomic<int64_t> job_spin_ns_{20000};
    std::atomic<int64_t> gap_spin_ns_{0};
    // Reported by the workers: nanoseconds they were awake, and the wakes
    // they made with their total duration.
    alignas(64) std::atomic<int64_t> worker_awake_ns_{0};
    std::atomic<int64_t> wake_ns_{0};
    std::atomic<uint32_t> wakes_{0};

    // The current call, written by the calling thread before it publishes
    // the cursor and read by a participant only after it has taken a job.
    alignas(64) void* context_ = nullptr;
    JobFunction functions_[2] = {};
    void (*lead_)(void* context) = nullptr;
    bool lead_pending_ = false;
    bool spreading_ = false;
    uint32_t call_ = 0;
    uint32_t jobs_[kMaxJobs] = {};

    // The calling thread's measurements and choice.
    Record records_[kMaxParticipants][2];
    Mode choice_{};
    Mode probe_{};
    uint32_t calls_ = 0;
    uint32_t probe_interval_ = 32;
    uint32_t since_probe_ = 0;
    uint32_t probe_left_ = 0;
    unsigned probe_turn_ = 0;
    bool warming_ = false;
    double wake_cost_ns_ = 20000.0;
    double gap_ns_ = 0.0;
    Clock::time_point last_end_{};
    int64_t awake_seen_ = 0;
    int64_t wake_ns_seen_ = 0;
    uint32_t wakes_seen_ = 0;
};

}  // namespace ekyr
