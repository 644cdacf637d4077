// The object renderer's worker pool: up to 15 participants (the calling
// thread and up to 14 worker threads) that meet at one reusable barrier
// twice per phase.  The jobs of a phase are cut into one contiguous block
// per participant; each participant takes the jobs of its own block through
// that block's atomic cursor, then helps with the other blocks through
// theirs, so every job runs exactly once.  Job j of a phase thus lands on
// the same participant frame after frame (unless it is taken over), and the
// state it touches stays in that participant's cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace kyr {

// Processors this process may run on (its affinity mask), at least 1.
unsigned available_processors() noexcept;

// The number of participants (the calling thread included) of every pool of
// native worker threads (the object renderer's, the binaural renderer's)
// for a requested count: 0 asks for none (the calling thread alone); else
// `requested`, at most 15 and at most the processors the process may use
// (more participants than processors only take turns on them).
unsigned native_threads(uint32_t requested) noexcept;
// The same for the processor count `processors`.
unsigned native_threads(uint32_t requested, unsigned processors) noexcept;

}  // namespace kyr

namespace ekyr {

// Reusable barrier for a fixed number of participants, without a completion
// step.  A waiting participant spins briefly, then sleeps on the generation
// counter.
class Barrier {
public:
    explicit Barrier(unsigned participants) noexcept : count_(participants) {}
    Barrier(const Barrier&) = delete;
    Barrier& operator=(const Barrier&) = delete;

    void arrive_and_wait() noexcept;

private:
    const unsigned count_;
    std::atomic<unsigned> arrived_{0};
    std::atomic<uint32_t> generation_{0};
};

class WorkerPool {
public:
    static constexpr unsigned kMaxParticipants = 15;

    // Runs job `job` of the current phase on whichever participant takes it.
    using JobFunction = void (*)(void* context, uint32_t job);

    WorkerPool() noexcept = default;
    ~WorkerPool() { shutdown(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Takes down any existing pool, then starts one of min(n, 15)
    // participants when n is above 1.  False when a thread could not be
    // started; the pool is then empty.
    bool configure(unsigned n) noexcept;

    // Stops and joins every worker; the pool is empty afterwards.
    void shutdown() noexcept;

    // Worker threads plus the calling thread.
    unsigned participants() const noexcept { return static_cast<unsigned>(workers_.size()) + 1; }

    // One phase: jobs[0..count) each run exactly once, the calling thread
    // taking part; returns when all are done.  count is at most 15.  `lead`
    // (may be null) runs once on the calling thread within the phase, before
    // it takes jobs: serial work that is independent of the jobs and would
    // otherwise follow the phase, done while the workers start on their
    // blocks (the calling thread's block is a smallest one).
    void run_phase(JobFunction function, void* context, const uint32_t* jobs, uint32_t count,
                   void (*lead)(void* context) = nullptr) noexcept;

private:
    // The jobs [next, end) of one participant's block; next is taken by
    // atomic fetch-and-add.  Blocks are 128 bytes apart, so that the lines
    // (and adjacent-line pairs) that participants write while taking their
    // own jobs are never shared.
    struct alignas(64) Block {
        std::atomic<uint32_t> next{0};
        uint32_t end = 0;
        char pad[120];
    };

    void worker_body(unsigned participant) noexcept;
    void execute_job_loop(unsigned participant) noexcept;
    void take_down() noexcept;
    // Cuts jobs [0, count) into one block per participant.
    void split_jobs(uint32_t count) noexcept;

    std::vector<std::thread> workers_;
    Barrier* barrier_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ready_{false};
    // Written by the calling thread before the barrier that starts a phase.
    unsigned blocks_ = 1;
    uint32_t job_count_ = 0;
    uint32_t jobs_[kMaxParticipants] = {};
    JobFunction function_ = nullptr;
    void* context_ = nullptr;
    Block block_[kMaxParticipants];
};

}  // namespace ekyr
