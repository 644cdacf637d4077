#include "core/worker_pool.h"

#include <immintrin.h>

#include <new>
#include <thread>

namespace ekyr {

namespace {

// A waiting participant first spins (about 60 us: long enough to cover the
// short serial steps between the phases of one frame), then yields the
// processor a while, then sleeps until the barrier opens.
constexpr int kSpinRounds = 2000;
constexpr int kYieldRounds = 200;

}  // namespace

void Barrier::arrive_and_wait() noexcept {
    const uint32_t generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
        arrived_.store(0, std::memory_order_relaxed);
        generation_.store(generation + 1, std::memory_order_release);
        generation_.notify_all();
        return;
    }
    for (int i = 0; i < kSpinRounds; ++i) {
        if (generation_.load(std::memory_order_acquire) != generation) return;
        _mm_pause();
    }
    // Then give the processor to whoever waits for it (on a busy machine,
    // possibly the participant everyone waits for) before sleeping.
    for (int i = 0; i < kYieldRounds; ++i) {
        if (generation_.load(std::memory_order_acquire) != generation) return;
        std::this_thread::yield();
    }
    while (generation_.load(std::memory_order_acquire) == generation) {
        generation_.wait(generation, std::memory_order_acquire);
    }
}

void WorkerPool::take_down() noexcept {
    for (std::thread& t : workers_) {
        if (t.joinable()) t.join();
    }
    workers_.clear();
    delete barrier_;
    barrier_ = nullptr;
}

void WorkerPool::shutdown() noexcept {
    if (!workers_.empty()) {
        stop_.store(true, std::memory_order_release);
        // Releases the workers waiting for the next phase; each sees the
        // stop flag and ends.
        barrier_->arrive_and_wait();
    }
    take_down();
    stop_.store(false, std::memory_order_relaxed);
    ready_.store(false, std::memory_order_relaxed);
    job_count_ = 0;
    job_index_.store(0, std::memory_order_relaxed);
}

bool WorkerPool::configure(unsigned n) noexcept {
    shutdown();
    if (n <= 1) return true;
    const unsigned m = n < kMaxParticipants ? n : kMaxParticipants;
    barrier_ = new (std::nothrow) Barrier(m);
    bool started = barrier_ != nullptr;
    if (started) {
        try {
            workers_.reserve(m - 1);
            for (unsigned i = 0; i + 1 < m; ++i) workers_.emplace_back([this] { worker_body(); });
        } catch (...) {
            started = false;
        }
    }
    if (!started) {
        // Workers already started see both flags and leave at once.
        stop_.store(true, std::memory_order_release);
        ready_.store(true, std::memory_order_release);
        take_down();
        stop_.store(false, std::memory_order_relaxed);
        ready_.store(false, std::memory_order_relaxed);
        return false;
    }
    ready_.store(true, std::memory_order_release);
    // One empty phase: every worker has entered its loop on return.
    job_count_ = 0;
    job_index_.store(0, std::memory_order_relaxed);
    barrier_->arrive_and_wait();
    barrier_->arrive_and_wait();
    return true;
}

void WorkerPool::worker_body() noexcept {
    while (!ready_.load(std::memory_order_acquire)) std::this_thread::yield();
    if (stop_.load(std::memory_order_acquire)) return;
    for (;;) {
        barrier_->arrive_and_wait();
        if (stop_.load(std::memory_order_acquire)) return;
        execute_job_loop();
        barrier_->arrive_and_wait();
    }
}

void WorkerPool::execute_job_loop() noexcept {
    for (;;) {
        const uint32_t i = job_index_.fetch_add(1, std::memory_order_seq_cst);
        if (i >= job_count_) return;
        function_(context_, jobs_[i]);
    }
}

void WorkerPool::run_phase(JobFunction function, void* context, const uint32_t* jobs, uint32_t count) noexcept {
    if (count > kMaxParticipants) count = kMaxParticipants;
    function_ = function;
    context_ = context;
    for (uint32_t i = 0; i < count; ++i) jobs_[i] = jobs[i];
    job_count_ = count;
    job_index_.store(0, std::memory_order_relaxed);
    if (workers_.empty() || count == 1) {
        execute_job_loop();
        return;
    }
    barrier_->arrive_and_wait();
    execute_job_loop();
    barrier_->arrive_and_wait();
}

}  // namespace ekyr
