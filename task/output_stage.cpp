// The output stage of the conversion pipeline.
#include "task/output_stage.h"

#include <chrono>
#include <vector>

#include "base/constants.h"
#include "task/pcm_spool.h"
#include "task/task_settings.h"
#include "writers/adm_tracks.h"
#include "writers/adm_writer.h"

namespace kyr::task {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFrameSamples = kyr::kFrameSamples;
constexpr size_t kPlanes = 16;

Status write_job(const OutputStageInputs& in, OutputJob& job, std::vector<float>& buffer) {
    if (in.objects16 != nullptr && !job.objects16.empty()) {
        buffer.resize(kPlanes * kFrameSamples);
        for (size_t t = 0; t < kFrameSamples; ++t) {
            for (size_t p = 0; p < kPlanes; ++p) buffer[t * kPlanes + p] = job.objects16[p * kFrameSamples + t];
        }
        in.objects16->write(reinterpret_cast<const char*>(buffer.data()),
                            static_cast<std::streamsize>(buffer.size() * sizeof(float)));
        // A short write of the kept intermediate is a failure of the task,
        // not something to discover later in a file that lacks frames.
        if (!*in.objects16) return Status::fail(KYR_ERR_OUTPUT_WRITE, "output", kObjects16WriteFailed);
    }
    if (in.adm_output) {
        if (job.objects16.empty()) return Status{};
        if (job.fixed_beds.present) {
            for (int n = 1; n <= 15; ++n) {
                if (!job.fixed_beds.has_position[n - 1]) continue;
                const double* p = job.fixed_beds.position[n - 1];
                in.trajectories->set_fixed_position(n, p[0], p[1], p[2]);
            }
        }
        in.trajectories->submit_frame(static_cast<int64_t>(job.frame), job.has_update ? &job.update : nullptr,
                                      static_cast<int64_t>(job.sample_offset));
        return in.adm_writer->write_objects16(job.objects16.data());
    }
    if ((in.speaker_output || in.binaural_output) && !job.pcm.empty()) {
        buffer.resize(job.pcm.size());
        for (size_t i = 0; i < job.pcm.size(); ++i) buffer[i] = static_cast<float>(job.pcm[i]);
        const uint64_t frames = in.speaker_output ? kFrameSamples : job.pcm.size() / 2;
        return in.spool->write(buffer.data(), frames);
    }
    return Status{};
}

}  // namespace

void run_output_stage(const OutputStageInputs& in) {
    double busy = 0.0;
    uint64_t current = 0;
    try {
        OutputJob job;
        std::vector<float> buffer;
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
    if (in.seconds != nullptr) *in.seconds = busy;
    in.progress->finish();
    in.ring->abort();
}

}  // namespace kyr::task
