// What the speaker-layout and binaural products share: the rendered PCM of
// each job is appended to the PCM spool as float32, and once the whole
// programme is known the spool becomes the WAV file (length, clip decision,
// copy under a temporary name beside the output, rename on commit).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "task/output_sink.h"
#include "task/pcm_spool.h"

namespace kyr::task {

class SpooledSink : public OutputSink {
public:
    explicit SpooledSink(const SinkSetup& setup) : setup_(setup) {}
    ~SpooledSink() override;
    SpooledSink(const SpooledSink&) = delete;
    SpooledSink& operator=(const SpooledSink&) = delete;

    // Output stage: the job's PCM, converted to float32, goes to the spool.
    Status write(OutputJob& job) override;
    const std::string& written_path() const override { return partial_; }
    Status commit() override;
    void abort() noexcept override;

protected:
    // Opens the spool beside the output for `channels` interleaved channels
    // (tracking the last frame above the tail threshold when `track_tail`)
    // and raises the output-opened and output-format events.
    Status open_spool(uint32_t channels, bool track_tail);

    // Appends interleaved float64 PCM after the pipeline (the binaural tail).
    Status append(const std::vector<double>& pcm);

    // The spool becomes the finished WAV file under its temporary name:
    // the length (the spooled frames; with tail tracking the programme's
    // `programme_samples`, extended to the last frame above the threshold),
    // the clip decision, the copy with progress after `frames` rendered audio
    // frames, and the spool's removal.  Fills the output counts of *out.
    Status finish_spool(uint64_t frames, uint64_t programme_samples, FinishedOutput* out);

    const SinkSetup setup_;
    PcmSpool spool_;

private:
    std::vector<float> buffer_;
    std::string partial_;  // the finished file until commit()
    bool committed_ = false;
};

}  // namespace kyr::task
