// One product of a conversion (the ADM master, a speaker-layout WAV, a
// binaural WAV) behind one small interface.  The render stage hands each
// job to the sink's render step, the output stage hands the result to its
// write step, and the finish completes the product.
//
// The sink belongs to the conversion; while the pipeline runs, render() is
// called only by the render stage (the calling thread) and write() only by
// the output stage thread; finish() and abort() come after both stage
// threads have been joined.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/fs_utf8.h"
#include "base/status.h"
#include "core/oamd_types.h"
#include "task/pipeline.h"
#include "task/task_settings.h"

namespace kyr::telemetry {
class EventBus;
}

namespace kyr::task {

struct HeldFiles;

// What the finished product reports for the result record.
struct FinishedOutput {
    uint64_t samples = 0;  // sample frames written
    uint32_t format = 1;   // io::SampleFormat: 0 float32, 1 int24
    double peak = 0.0;
    uint64_t over_unity = 0;
    uint64_t oamd_payloads = 0;
    uint64_t oamd_transitions = 0;
    double dsp_seconds = 0.0;  // time the render steps spent rendering
    // SHA-256 of the file when it was taken as the file was written; empty
    // when the finished file must be read for it.
    std::string digest;
    // The product went into a character device in place: nothing can read
    // it back, so it has no digest, and `file_bytes` (the bytes written,
    // what a file would hold) is its size.
    bool device = false;
    uint64_t file_bytes = 0;
};

class OutputSink {
public:
    virtual ~OutputSink() = default;

    // Render stage: makes the output job of one job.  The job's planes,
    // OAMD update and bed pins travel on in the output job.  `pcm_frames`
    // receives the sample frames the output job carries.
    virtual Status render(JocJob& job, OutputJob& out) = 0;
    // Output stage: writes one output job.
    virtual Status write(OutputJob& job) = 0;
    // After the pipeline: completes the product from `frames` rendered audio
    // frames, under a temporary name beside the output (written_path()) or
    // in the character device that the output is.  A failure leaves no
    // finished product behind; a product that the clip action refused
    // (KYR_ERR_OUTPUT_CLIP_ABORT) still gives the format it would have had
    // and the peak and frames over full scale that refused it.
    virtual Status finish(uint64_t frames, FinishedOutput* out) = 0;
    // Where the finished product is until commit().
    virtual const std::string& written_path() const = 0;
    // A descriptor of that file until commit(), for reading it back (never
    // its name, which others may have replaced meanwhile); -1 for a device.
    virtual int written_descriptor() const = 0;
    // Gives the finished product the output's name.
    virtual Status commit() = 0;
    // Drops a product that was not committed (cancellation, failure).
    virtual void abort() noexcept = 0;

    // Seconds render() has spent in the speaker step or binaural runtime
    // so far (the rest of render() is the hand-off of the job).
    virtual double dsp_seconds() const { return 0.0; }
    // OAMD updates and position transitions the renderer has scheduled so
    // far (the compiled-HRTF runtime's position timeline; 0 otherwise).
    virtual void oamd_counts(uint64_t* payloads, uint64_t* transitions) const {
        *payloads = 0;
        *transitions = 0;
    }
};

// What a sink is opened with.
struct SinkSetup {
    const Settings* settings = nullptr;
    telemetry::EventBus* bus = nullptr;
    // The stream's first OAMD trim (ADM master and speaker output).
    bool trim_found = false;
    oamd::OamdTrim trim{};
    // Audio frames the conversion will render when it succeeds.
    uint64_t frames = 0;
    // The stream and what the preparation found in it (the ADM master reads
    // its metadata ahead of the conversion for its digest).
    std::string stream_path;
    int stream_config = -1;
    int joc_core_channels = 5;
    // The folders the task makes (PreparedTask::made_folders), the
    // product's among them: removed at the task's end when they are empty,
    // after its report is written; may be null (the product's own, removed
    // when it is discarded).
    fs_utf8::MadeFolders* made_folders = nullptr;
    // The files validation decided: the product's name and the work folder
    // (and a binaural task's HRTF input as read).
    HeldFiles* held = nullptr;
};

// The folder for a product's temporary files that cannot go beside the
// output (a device): the task's work_dir when set (made when missing, and
// the folders made noted in `made_folders`), else the system temporary
// folder, as validation held it.
const fs_utf8::HeldFolder& scratch_folder(const SinkSetup& setup);

// Opens the sink of the task's product (raising its set-up and output
// events).
Status open_output_sink(const SinkSetup& setup, std::unique_ptr<OutputSink>* sink);

// The speaker-layout and binaural products (speaker_sink.cpp,
// binaural_sink.cpp).
Status open_speaker_sink(const SinkSetup& setup, std::unique_ptr<OutputSink>* sink);
Status open_binaural_sink(const SinkSetup& setup, std::unique_ptr<OutputSink>* sink);

}  // namespace kyr::task
