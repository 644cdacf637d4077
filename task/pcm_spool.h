// The PCM spool of speaker-layout and binaural products and the int24 clip
// policy.  Rendered PCM is appended to a temporary float32 file while the
// spool watches its peak, its frames over full scale and (binaural) the last
// frame above the tail threshold; once the whole programme is known the
// sample format is decided and the spool is copied into the final WAV file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "base/fs_utf8.h"
#include "base/status.h"
#include "task/task_settings.h"
#include "writers/output_file.h"
#include "writers/wav_writer.h"

namespace kyr::telemetry {
class EventBus;
}
namespace kyr::crypto {
class Sha256;
}

namespace kyr::task {

// What is watched of rendered PCM on its way to the product: the peak, the
// frames over full scale, (with `track_tail`) the last frame above the tail
// threshold, and the first sample that is not a finite number, which no
// product may hold.
struct PcmLevels {
    // Takes `frames` interleaved frames of `channels` floats that follow the
    // `frames_written` frames seen so far (the caller advances
    // frames_written once they are stored).  A NaN raises neither the peak
    // nor the count; the first NaN or infinity is noted in `nonfinite`.
    void observe(const float* data, uint64_t frames);

    uint32_t channels = 0;
    bool track_tail = false;
    double tail_threshold = 0.0;
    double peak = 0.0;
    uint64_t over_unity_frames = 0;
    uint64_t frames_written = 0;
    uint64_t last_above = 0;
    bool any_above = false;
    // The first sample seen that is NaN or an infinity: its frame (counted
    // as frames_written counts), its channel and its value.
    struct Nonfinite {
        bool found = false;
        uint64_t frame = 0;
        uint32_t channel = 0;
        float value = 0.0f;
    } nonfinite;
};

// KYR_ERR_RENDER_FAILED "render" for the first sample of `levels` that is
// not finite, placed after `where` ("frame 12", "tail"): "<where>: the
// rendered output is not finite: +Inf in channel 1 at sample 18560 of the
// output".  Success when every sample was finite.
Status nonfinite_output_failure(const PcmLevels& levels, const std::string& where);

class PcmSpool : public PcmLevels {
public:
    PcmSpool() = default;
    ~PcmSpool();
    PcmSpool(const PcmSpool&) = delete;
    PcmSpool& operator=(const PcmSpool&) = delete;

    // Creates a new spool file named after `stem` (the output's path, or a
    // name in the temporary folder when the output is a device),
    // exclusively and under a name of its own ("<stem>.<n>.spool.f32"; a
    // file already there, or a second task's spool, is never touched), open
    // for reading and writing.  With `folders`, the missing folder chain of
    // `stem` is made and noted there.  25 "output" "cannot open
    // <stem>.<n>.spool.f32: <reason>" on failure (the folder's own reason
    // when its chain could not be made).  The caller sets channels,
    // track_tail and tail_threshold first.
    Status open(const std::string& stem, fs_utf8::MadeFolders* folders = nullptr);
    // The same beside the product's held name (the folder the name was
    // found to lie in): "<name>.<n>.spool.f32".
    Status open(const fs_utf8::HeldName& beside, fs_utf8::MadeFolders* folders);
    // The same in a held folder: "<folder>/<name>.<n>.spool.f32".
    Status open_in(const fs_utf8::HeldFolder& folder, const std::string& name, fs_utf8::MadeFolders* folders);

    // Appends `frames` interleaved frames of `channels` floats.
    Status write(const float* data, uint64_t frames);

    // Copies the first `frames` frames into `writer` in chunks of 4096;
    // `progress` (may be empty) gets (frames copied so far, frames).  When
    // `cancelled` (may be empty) answers true before a chunk, the copy stops
    // there: KYR_ERR_CANCELLED "output" "task cancelled".
    Status copy_to(io::WavWriter* writer, uint64_t frames, const std::function<void(uint64_t, uint64_t)>& progress,
                   const std::function<bool()>& cancelled = {});

    // Closes the file and deletes it (when its name still leads to it);
    // nothing when not open.
    void close_and_remove();

    bool is_open() const { return file != nullptr; }

    // KYR_ERR_OUTPUT_WRITE naming the spool and the system's reason (errno).
    Status write_failure() const;

    std::FILE* file = nullptr;
    std::string path;

private:
    // The spool made (error 0) or not, as open() reports it.
    Status opened(int error, const std::string& stem);

    fs_utf8::MadeFile made_;
};

// Writes the sample format to use into *format (0 float32, 1 int24) or
// fails when the output must not be written.  With PCM24 output and frames
// over full scale, prints and raises the clip notice and acts on the clip
// action (action "ask" prompts on the terminal).  `bus` may be null.
Status decide_output_format(const Settings& settings, telemetry::EventBus* bus, double peak, uint64_t over_unity_frames,
                            uint32_t* format);

// The same policy for the ADM master, which is 24-bit only: with frames
// over full scale, prints and raises the clip notice; the clip action abort
// then refuses the master, every other action keeps it, its samples clipped
// to full scale (and says so as continue does, without asking).  `bus` may
// be null.
Status decide_master_clip(const Settings& settings, telemetry::EventBus* bus, double peak, uint64_t over_unity_frames);

// Copies the first `frames` frames of the spool into a finished WAV file at
// `output_path`: the product is opened with `product` (OutputFile: a unique
// temporary name beside the output, or a character device in place) and
// committed there, so a failure never leaves a file at the output path that
// looks finished; the partial file is deleted on failure.
Status write_spooled_wav(PcmSpool& spool, const std::string& output_path, io::SampleFormat format, uint64_t frames,
                         const std::function<void(uint64_t, uint64_t)>& progress);

// write_spooled_wav between the opening and the commit: writes the
// finished WAV file into `stream`, the stream of `product` opened for
// `output_path`, which the writer takes over (nothing is left behind on
// failure: the product is discarded).  With a `digest`, every byte of a
// product that is not a device is also handed to it as it is written;
// `file_bytes` (may be null) receives the bytes written; `cancelled` stops
// the copy as in copy_to.
Status write_spooled_product(PcmSpool& spool, const std::string& output_path, io::SampleFormat format, uint64_t frames,
                             const std::function<void(uint64_t, uint64_t)>& progress, io::OutputFile* product,
                             std::FILE* stream, crypto::Sha256* digest = nullptr, uint64_t* file_bytes = nullptr,
                             const std::function<bool()>& cancelled = {});

// The progress calls copy_to makes for `frames` frames, without a copy (a
// product written as it was rendered reports the same).
void replay_copy_progress(uint64_t frames, const std::function<void(uint64_t, uint64_t)>& progress);

}  // namespace kyr::task
