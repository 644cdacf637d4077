// The output stage of the conversion pipeline.
#include "task/output_stage.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/constants.h"
#include "task/output_sink.h"
#include "task/task_settings.h"

namespace kyr::task {

namespace {

using Clock = std::chrono::steady_clock;

Status write_job(const OutputStageInputs& in, OutputJob& job, std::vector<float>& buffer) {
    if (in.objects16 != nullptr && !job.objects16.empty()) {
        // The job's object planes come plane after plane, and the file takes them interleaved:
        // sample t of plane p goes to index t * kObjectPlanes + p. The buffer is reused from job
        // to job.
        buffer.resize(kObjectPlanes * kFrameSamples);
        for (size_t t = 0; t < kFrameSamples; ++t) {
            for (size_t p = 0; p < kObjectPlanes; ++p) {
                buffer[t * kObjectPlanes + p] = job.objects16[p * kFrameSamples + t];
            }
        }
        // Cleared so that a stale errno is not reported as this write's cause; if it is still 0,
        // no system error is added to the message.
        errno = 0;
        in.objects16->write(reinterpret_cast<const char*>(buffer.data()),
                            static_cast<std::streamsize>(buffer.size() * sizeof(float)));
        // A short write of the kept intermediate is a failure of the task,
        // not something to discover later in a file that lacks frames.
        if (!*in.objects16) {
            const int error = errno;
            std::string message = kObjects16WriteFailed;
            if (!in.objects16_path.empty()) message += ": " + in.objects16_path;
            if (error != 0) message += std::string(": ") + std::strerror(error);
            return Status::fail(KYR_ERR_OUTPUT_WRITE, "output", message);
        }
    }
    // The sink is written only once the intermediate has succeeded, or when no intermediate is
    // kept or the job has no object planes.
    return in.sink->write(job);
}

}  // namespace

void run_output_stage(const OutputStageInputs& in) {
    double busy = 0.0;
    uint64_t current = 0;
    try {
        OutputJob job;
        std::vector<float> buffer;
        // The loop ends when pop yields no job, or at the first failed write, which is recorded on
        // the board with its frame.
        while (in.ring->pop(job)) {
            current = job.frame;
            const Clock::time_point start = Clock::now();
            const Status s = write_job(in, job, buffer);
            busy += std::chrono::duration<double>(Clock::now() - start).count();
            if (!s.ok()) {
                in.board->record(job.frame, StageRank::output, s.code, s.stage, s.message);
                break;
            }
            in.progress->advance(job.frame);
        }
    } catch (...) {
        in.board->record(
            current, StageRank::output, KYR_ERR_OUT_OF_MEMORY, "output",
            fmt("the output stage ran out of memory at frame %llu", static_cast<unsigned long long>(current)));
    }
    // Reached on every exit, failure and exception included, so the busy time, progress and ring
    // are always closed out.
    if (in.seconds != nullptr) *in.seconds = busy;
    in.progress->finish();
    in.ring->abort();
}

}  // namespace kyr::task
