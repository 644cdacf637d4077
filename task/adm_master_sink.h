// The ADM BWF master product: the object planes of every frame go into the
// 25-channel RF64 writer (which measures their peak and frames over full
// scale as it packs them) and the OAMD updates into the trajectory builder;
// the finish gives the clip notice when frames clip (the clip action abort
// refuses the master), builds the trajectories and the axml, chna and dbmd
// chunks and completes the file.  The master is written under a unique temporary name
// beside the output and renamed into place by commit(), or into a character
// device in place.
#pragma once

#include <memory>

#include "task/master_digest.h"
#include "task/output_sink.h"
#include "writers/adm_metadata.h"
#include "writers/adm_tracks.h"
#include "writers/adm_writer.h"

namespace kyr::task {

// Trajectory blocks are quantised to a grid of 32 samples.
inline constexpr uint32_t kTrajectoryGrid = 32;

// What a job gives the master's trajectories: its bed pins and its OAMD
// update.
void feed_trajectories(adm::TrajectoryBuilder& trajectories, const JocJob& job);

// The trajectory representation the settings ask for.
adm::TrajectoryMode trajectory_mode(const Settings& settings);

// The 15 object tracks of the axml document, expanded one block at a time
// from a builder's events as the document is written, and counted.
class BuiltTracks final : public adm::TrackSource {
public:
    BuiltTracks(const adm::TrajectoryBuilder& builder, int64_t total, adm::TrajectoryMode mode);
    size_t count() const override { return adm::TrajectoryBuilder::kObjects; }
    std::string name(size_t track) const override;
    Status blocks(size_t track, const adm::KeyframeSink& put) const override;
    uint64_t blocks_written() const { return blocks_; }

private:
    const adm::TrajectoryBuilder& builder_;
    int64_t total_;
    adm::TrajectoryMode mode_;
    mutable uint64_t blocks_ = 0;
};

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
    int written_descriptor() const override { return writer_.descriptor(); }
    Status commit() override { return writer_.commit(); }
    void abort() noexcept override;

    const adm::TrajectoryBuilder& trajectories() const { return trajectories_; }
    const io::AdmBwfWriter& writer() const { return writer_; }

private:
    SinkSetup setup_;
    adm::TrajectoryBuilder trajectories_;
    io::AdmBwfWriter writer_;
    // Declared last: stopped before the writer and its file go away.
    std::unique_ptr<MasterDigest> digest_;
};

}  // namespace kyr::task
