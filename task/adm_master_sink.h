// The ADM BWF master product: the object planes of every frame go into the
// 25-channel RF64 writer and the OAMD updates into the trajectory builder;
// the finish builds the trajectories and the axml, chna and dbmd chunks and
// completes the file.  The master is written under a unique temporary name
// beside the output and renamed into place by commit().
#pragma once

#include "task/output_sink.h"
#include "writers/adm_tracks.h"
#include "writers/adm_writer.h"

namespace kyr::task {

class AdmMasterSink final : public OutputSink {
public:
    // The master is written block by block (frames buffered between writes).
    static constexpr uint64_t kBlockFrames = 4096;

    explicit AdmMasterSink(const SinkSetup& setup);

    // Opens the output file and raises the output-opened event.
    Status open();

    Status render(JocJob& job, OutputJob& out) override;
    Status write(OutputJob& job) override;
    Status finish(uint64_t frames, FinishedOutput* out) override;
    const std::string& written_path() const override { return writer_.file_path(); }
    Status commit() override { return writer_.commit(); }
    void abort() noexcept override;

    const adm::TrajectoryBuilder& trajectories() const { return trajectories_; }
    const io::AdmBwfWriter& writer() const { return writer_; }

private:
    SinkSetup setup_;
    adm::TrajectoryBuilder trajectories_;
    io::AdmBwfWriter writer_;
};

}  // namespace kyr::task
