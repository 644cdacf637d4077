#include "binaural/render_workers.h"

namespace kyr::binaural {

namespace {

// The pool takes at most kMaxParticipants jobs per phase; more jobs are cut
// into that many runs of consecutive jobs.
struct Runs {
    RenderWorkers::Job function;
    void* context;
    uint32_t count;
    uint32_t runs;
};

void run_of_jobs(void* context, uint32_t run) {
    const Runs& r = *static_cast<const Runs*>(context);
    const uint32_t first = static_cast<uint32_t>(static_cast<uint64_t>(run) * r.count / r.runs);
    const uint32_t end = static_cast<uint32_t>(static_cast<uint64_t>(run + 1) * r.count / r.runs);
    for (uint32_t j = first; j < end; ++j) r.function(r.context, j);
}

}  // namespace

bool RenderWorkers::configure(unsigned participants) noexcept {
    return pool_.configure(participants);
}

void RenderWorkers::run(void* context, const Phase& first, const Phase& second) noexcept {
    for (const Phase* phase : {&first, &second}) {
        if (phase->count == 0) continue;
        if (pool_.participants() == 1 || phase->count == 1) {
            for (uint32_t j = 0; j < phase->count; ++j) phase->function(context, j);
            continue;
        }
        constexpr uint32_t kMax = ekyr::WorkerPool::kMaxParticipants;
        const uint32_t runs = phase->count < kMax ? phase->count : kMax;
        Runs r{phase->function, context, phase->count, runs};
        uint32_t jobs[kMax];
        for (uint32_t j = 0; j < runs; ++j) jobs[j] = j;
        pool_.run_phase(&run_of_jobs, &r, jobs, runs);
    }
}

}  // namespace kyr::binaural
