// The worker pool of native DSP work: every job of a call runs exactly once,
// the second phase starts only after the first has ended, the calling
// thread's lead step runs once, and a pool whose workers cannot pay for
// their wakes runs its calls on the calling thread alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/worker_pool.h"

namespace {

using ekyr::WorkerPool;

struct Counts {
    std::atomic<int> runs[WorkerPool::kMaxJobs];
    std::atomic<int> first_ended{0};
    std::atomic<int> early_second{0};  // second-phase jobs that started too soon
    std::atomic<int> leads{0};
    int first_count = 0;
    Counts() {
        for (auto& r : runs) r.store(0);
    }
};

// Long enough (about 20 us) that the other participants of a call take jobs
// of their own.
void busy() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {}
}

void first_job(void* context, uint32_t job) {
    auto* c = static_cast<Counts*>(context);
    c->runs[job].fetch_add(1);
    busy();
    c->first_ended.fetch_add(1);
}

void second_job(void* context, uint32_t job) {
    auto* c = static_cast<Counts*>(context);
    if (c->first_ended.load() != c->first_count) c->early_second.fetch_add(1);
    c->runs[job].fetch_add(1);
    busy();
}

void lead(void* context) {
    static_cast<Counts*>(context)->leads.fetch_add(1);
}

// Jobs 0..n0-1 in the first phase and n0..n0+n1-1 in the second, listed in
// an order of their own.
struct JobLists {
    uint32_t first[WorkerPool::kMaxJobs];
    uint32_t second[WorkerPool::kMaxJobs];
    JobLists(uint32_t n0, uint32_t n1) {
        for (uint32_t k = 0; k < n0; ++k) first[k] = n0 - 1 - k;
        for (uint32_t k = 0; k < n1; ++k) second[k] = n0 + (k * 7) % n1;
    }
};

TEST(WorkerPool, EveryJobOnceAndTheSecondPhaseAfterTheFirst) {
    struct Case {
        uint32_t n0;
        uint32_t n1;
    };
    const Case cases[] = {{7, 15}, {5, 15}, {0, 15}, {15, 0}, {1, 1}, {2, 0}, {1, 0}, {0, 0}, {16, 16}};
    for (WorkerPool::Policy policy : {WorkerPool::Policy::all, WorkerPool::Policy::adaptive}) {
        for (unsigned participants : {1u, 2u, 4u, 8u, 15u}) {
            WorkerPool pool;
            pool.configure(participants);
            pool.set_policy(policy);
            ASSERT_EQ(pool.participants(), participants);
            for (const Case& c : cases) {
                const JobLists lists(c.n0, c.n1);
                for (int round = 0; round < 20; ++round) {
                    Counts counts;
                    counts.first_count = static_cast<int>(c.n0);
                    pool.run(&counts, WorkerPool::Phase{&first_job, lists.first, c.n0},
                             WorkerPool::Phase{&second_job, lists.second, c.n1}, round % 2 == 0 ? &lead : nullptr);
                    for (uint32_t j = 0; j < WorkerPool::kMaxJobs; ++j) {
                        ASSERT_EQ(counts.runs[j].load(), j < c.n0 + c.n1 ? 1 : 0)
                            << participants << " participants, jobs " << c.n0 << "+" << c.n1 << ", job " << j;
                    }
                    ASSERT_EQ(counts.early_second.load(), 0) << participants << " participants";
                    ASSERT_EQ(counts.leads.load(), round % 2 == 0 ? 1 : 0);
                }
            }
        }
    }
}

TEST(WorkerPool, OnePhaseAndReconfiguration) {
    WorkerPool pool;
    pool.set_policy(WorkerPool::Policy::all);
    const uint32_t jobs[15] = {14, 3, 7, 0, 1, 2, 4, 5, 6, 8, 9, 10, 11, 12, 13};
    for (unsigned participants : {3u, 1u, 40u, 2u}) {
        pool.configure(participants);
        EXPECT_EQ(pool.participants(), participants < 15 ? participants : 15u);
        for (uint32_t count = 1; count <= 15; ++count) {
            Counts counts;
            pool.run_phase(&first_job, &counts, jobs, count, &lead);
            for (uint32_t i = 0; i < 15; ++i) ASSERT_EQ(counts.runs[jobs[i]].load(), i < count ? 1 : 0);
            ASSERT_EQ(counts.leads.load(), 1);
        }
    }
}

void nothing(void*, uint32_t) {}

TEST(WorkerPool, WorkersThatCannotPayForTheirWakesAreLeftAsleep) {
    // Jobs of no length: every wake costs more than a worker could save,
    // whatever the machine.  The pool tries its workers now and then and
    // keeps running the calls on the calling thread.
    WorkerPool pool;
    pool.configure(4);
    pool.set_policy(WorkerPool::Policy::adaptive);
    const uint32_t jobs[22] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
    for (int call = 0; call < 2000; ++call) {
        pool.run(nullptr, WorkerPool::Phase{&nothing, jobs, 7}, WorkerPool::Phase{&nothing, jobs + 7, 15});
    }
    EXPECT_EQ(pool.wanted_workers(), 0u);
    pool.set_policy(WorkerPool::Policy::all);
    EXPECT_EQ(pool.wanted_workers(), 3u);
}

}  // namespace
