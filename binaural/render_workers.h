// The worker threads a binaural runtime spreads one call's work over: the
// calling thread and up to 14 workers of the native worker pool.  A call
// hands over the jobs of two phases; no job of the second starts before
// every job of the first has ended, and the call returns when all have
// ended.  Every job runs exactly once, on whichever participant takes it,
// so a job must write only state that no other job of its phase touches:
// the results then do not depend on the number of participants.
#pragma once

#include <cstdint>

#include "base/worker_pool.h"

namespace kyr::binaural {

class RenderWorkers {
public:
    using Job = void (*)(void* context, uint32_t job);

    // Jobs function(context, 0) .. function(context, count - 1).
    struct Phase {
        Job function = nullptr;
        uint32_t count = 0;
    };

    RenderWorkers() noexcept = default;
    RenderWorkers(const RenderWorkers&) = delete;
    RenderWorkers& operator=(const RenderWorkers&) = delete;

    // `participants` threads in all, the calling thread included (0 and 1:
    // the calling thread alone).  Where worker threads cannot be started,
    // or cost more than they save, the calling thread works alone.
    void configure(unsigned participants) noexcept;

    unsigned participants() const noexcept { return pool_.participants(); }

    void run(void* context, const Phase& first, const Phase& second) noexcept;

private:
    ekyr::WorkerPool pool_;
};

}  // namespace kyr::binaural
