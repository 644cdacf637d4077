#include "base/worker_pool.h"

#include <immintrin.h>
#include <sched.h>

#include <new>
#include <thread>

namespace kyr {

unsigned available_processors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

unsigned native_threads(uint32_t requested) noexcept {
    return native_threads(requested, available_processors());
}

unsigned native_threads(uint32_t requested, unsigned processors) noexcept {
    if (requested == 0) return 1;
    unsigned n = requested < 15 ? requested : 15;
    if (processors < 1) processors = 1;
    return n < processors ? n : processors;
}

}  // namespace kyr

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
    split_jobs(0);
}

void WorkerPool::split_jobs(uint32_t count) noexcept {
    job_count_ = count;
    blocks_ = participants();
    // Block p holds jobs [p count / m, (p + 1) count / m): the calling
    // thread (participant 0), which also runs the serial steps of a frame,
    // gets a smallest block.
    for (unsigned p = 0; p < blocks_; ++p) {
        block_[p].next.store(static_cast<uint32_t>(p * count / blocks_), std::memory_order_relaxed);
        block_[p].end = static_cast<uint32_t>((p + 1) * count / blocks_);
    }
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
            for (unsigned i = 0; i + 1 < m; ++i) workers_.emplace_back([this, i] { worker_body(i + 1); });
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
    split_jobs(0);
    barrier_->arrive_and_wait();
    barrier_->arrive_and_wait();
    return true;
}

void WorkerPool::worker_body(unsigned participant) noexcept {
    while (!ready_.load(std::memory_order_acquire)) std::this_thread::yield();
    if (stop_.load(std::memory_order_acquire)) return;
    for (;;) {
        barrier_->arrive_and_wait();
        if (stop_.load(std::memory_order_acquire)) return;
        execute_job_loop(participant);
        barrier_->arrive_and_wait();
    }
}

void WorkerPool::execute_job_loop(unsigned participant) noexcept {
    // The own block first, then the others in turn.  A job index is taken
    // by one fetch-and-add on its block's cursor, so it runs exactly once.
    const unsigned m = blocks_;
    for (unsigned k = 0; k < m; ++k) {
        unsigned b = participant + k;
        if (b >= m) b -= m;
        Block& block = block_[b];
        if (block.next.load(std::memory_order_relaxed) >= block.end) continue;
        for (;;) {
            const uint32_t i = block.next.fetch_add(1, std::memory_order_seq_cst);
            if (i >= block.end) break;
            function_(context_, jobs_[i]);
        }
    }
}

void WorkerPool::run_phase(JobFunction function, void* context, const uint32_t* jobs, uint32_t count,
                           void (*lead)(void* context)) noexcept {
    if (count > kMaxParticipants) count = kMaxParticipants;
    function_ = function;
    context_ = context;
    for (uint32_t i = 0; i < count; ++i) jobs_[i] = jobs[i];
    if (workers_.empty() || count == 1) {
        // The calling thread alone: one block of every job.
        job_count_ = count;
        blocks_ = 1;
        block_[0].next.store(0, std::memory_order_relaxed);
        block_[0].end = count;
        if (lead != nullptr) lead(context);
        execute_job_loop(0);
        return;
    }
    split_jobs(count);
    barrier_->arrive_and_wait();
    if (lead != nullptr) lead(context);
    execute_job_loop(0);
    barrier_->arrive_and_wait();
}

}  // namespace ekyr
