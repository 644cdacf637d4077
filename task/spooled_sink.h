// What the speaker-layout and binaural products share: the rendered PCM of
// each job goes, as float32, either straight into the WAV file or into the
// PCM spool, and once the whole programme is known the product is completed
// (length, clip decision, the spool's copy, under a temporary name beside
// the output, renamed on commit; or into a character device in place, with
// the spool in the temporary folder).
//
// The WAV file is written as the PCM comes whenever its sample format is
// decided before the programme is known: float32 output, or int24 with a
// clip action that cannot change the samples (continue writes them clipped
// whatever the peak; abort keeps no file when they clip).  Then the
// programme is written once, and when its length is known in advance
// (speaker output) its digest is taken as it is written.  Otherwise (int24
// whose clip action may switch to float32 or ask) the spool keeps the
// float32 PCM until the clip decision.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "task/output_sink.h"
#include "task/pcm_spool.h"
#include "writers/output_file.h"
#include "writers/wav_writer.h"

namespace kyr::task {

class SpooledSink : public OutputSink {
public:
    explicit SpooledSink(const SinkSetup& setup) : setup_(setup) { product_.leave_folders_to(setup.made_folders); }
    ~SpooledSink() override;
    SpooledSink(const SpooledSink&) = delete;
    SpooledSink& operator=(const SpooledSink&) = delete;

    // Output stage: the job's PCM, converted to float32, goes to the WAV
    // file or the spool.
    Status write(OutputJob& job) override;
    const std::string& written_path() const override { return product_.written_path(); }
    int written_descriptor() const override { return product_.descriptor(); }
    Status commit() override;
    void abort() noexcept override;

    // Whether the product is written straight into its WAV file.
    bool writes_directly() const { return direct_; }

protected:
    // The length the product will have, as far as the set-up knows it.
    struct Length {
        uint64_t exact = 0;  // sample frames; 0: known only at the finish, within the bounds below
        uint64_t at_least = 0;
        uint64_t at_most = 0;
    };

    // Opens the product for `channels` interleaved channels (tracking the
    // last frame above the tail threshold when `track_tail`) and raises the
    // output-opened and output-format events.
    Status open_output(uint32_t channels, bool track_tail, const Length& length);

    // After the pipeline: `tail` (interleaved float64, the binaural tail) is
    // added to the programme; the length (the frames so far; with tail
    // tracking the programme's `programme_samples`, extended to the last
    // frame above the threshold), the clip decision and the completed file
    // under its temporary name follow, with progress after `frames`
    // rendered audio frames.  Fills the output counts of *out (and its
    // digest when the file was hashed as it was written).
    Status finish_output(uint64_t frames, uint64_t programme_samples, const std::vector<double>& tail,
                         FinishedOutput* out);

    const SinkSetup setup_;

private:
    bool format_decided() const;
    Status open_direct(uint32_t channels, const Length& length, bool* opened);
    Status open_spool(uint32_t channels);
    Status direct_write_failure(const Status& failed) const;

    // Observed levels of everything rendered (with a spool, the spool's own).
    PcmLevels& levels() { return direct_ ? direct_levels_ : spool_; }

    PcmSpool spool_;
    bool direct_ = false;                 // the product is written as it comes
    std::unique_ptr<io::WavWriter> wav_;  // its file until finished
    PcmLevels direct_levels_;
    bool hashing_ = false;  // wav_ hands every byte to sha_
    crypto::Sha256 sha_;
    std::vector<float> buffer_;
    io::OutputFile product_;     // where the product's bytes go
    std::FILE* held_ = nullptr;  // a device taken at the set-up, until the finish
};

}  // namespace kyr::task
