#include "binaural/render_workers.h"

#include <algorithm>

namespace kyr::binaural {

namespace {

// A pool call takes a bounded number of jobs; longer phases are cut into
// runs of consecutive jobs, each run one job of the pool.
struct Runs {
    RenderWorkers::Job function;
    void* context;
    uint32_t count;
    uint32_t runs;
};

void run_of_jobs(const Runs& r, uint32_t run) {
    const uint32_t first = static_cast<uint32_t>(static_cast<uint64_t>(run) * r.count / r.runs);
    const uint32_t end = static_cast<uint32_t>(static_cast<uint64_t>(run + 1) * r.count / r.runs);
    for (uint32_t j = first; j < end; ++j) r.function(r.context, j);
}

// Both phases in one call where the pool takes two phases at a time (at
// most Pool::kMaxJobs jobs in all, the second phase keeping at least half
// of them); otherwise one call per phase, each of at most kMaxParticipants
// jobs.
template <class Pool>
void run_phases(Pool& pool, void* context, const RenderWorkers::Phase& first, const RenderWorkers::Phase& second) {
    if constexpr (requires { Pool::kMaxJobs; }) {
        constexpr uint32_t kMax = Pool::kMaxJobs;
        uint32_t runs1 = first.count;
        uint32_t runs2 = second.count;
        if (runs1 + runs2 > kMax) {
            runs2 = std::min(runs2, std::max(kMax / 2, kMax - runs1));
            runs1 = std::min(runs1, kMax - runs2);
        }
        Runs both[2] = {{first.function, context, first.count, runs1}, {second.function, context, second.count, runs2}};
        uint32_t jobs[kMax];
        for (uint32_t j = 0; j < kMax; ++j) jobs[j] = j;
        const typename Pool::Phase p1{[](void* c, uint32_t run) { run_of_jobs(static_cast<const Runs*>(c)[0], run); },
                                      jobs, runs1};
        const typename Pool::Phase p2{[](void* c, uint32_t run) { run_of_jobs(static_cast<const Runs*>(c)[1], run); },
                                      jobs, runs2};
        pool.run(both, p1, p2);
    } else {
        constexpr uint32_t kMax = Pool::kMaxParticipants;
        for (const RenderWorkers::Phase* phase : {&first, &second}) {
            if (phase->count == 0) continue;
            Runs r{phase->function, context, phase->count, std::min(phase->count, kMax)};
            uint32_t jobs[kMax];
            for (uint32_t j = 0; j < r.runs; ++j) jobs[j] = j;
            pool.run_phase([](void* c, uint32_t run) { run_of_jobs(*static_cast<const Runs*>(c), run); }, &r, jobs,
                           r.runs);
        }
    }
}

}  // namespace

void RenderWorkers::configure(unsigned participants) noexcept {
    pool_.configure(participants);
}

void RenderWorkers::run(void* context, const Phase& first, const Phase& second) noexcept {
    if (pool_.participants() == 1) {
        for (const Phase* phase : {&first, &second}) {
            for (uint32_t j = 0; j < phase->count; ++j) phase->function(context, j);
        }
        return;
    }
    run_phases(pool_, context, first, second);
}

}  // namespace kyr::binaural
