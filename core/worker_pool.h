// The object renderer's worker pool: up to 15 participants (the calling
// thread and up to 14 worker threads) that meet at one reusable barrier
// twice per phase and take jobs from a shared atomic index.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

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
    // taking part; returns when all are done.  count is at most 15.
    void run_phase(JobFunction function, void* context, const uint32_t* jobs, uint32_t count) noexcept;

private:
    void worker_body() noexcept;
    void execute_job_loop() noexcept;
    void take_down() noexcept;

    std::vector<std::thread> workers_;
    Barrier* barrier_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ready_{false};
    std::atomic<uint32_t> job_index_{0};
    // Written by the calling thread before the barrier that starts a phase.
    uint32_t job_count_ = 0;
    uint32_t jobs_[kMaxParticipants] = {};
    JobFunction function_ = nullptr;
    void* context_ = nullptr;
};

}  // namespace ekyr
