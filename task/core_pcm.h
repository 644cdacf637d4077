// Where the bitstream stage takes the core PCM of each audio frame (raw
// interleaved little-endian float32): the caller's file, read at the frame's
// offset, or ffmpeg's decode of the stream, read from its output while it
// decodes, so that decoding and converting run side by side.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "base/status.h"
#include "task/process.h"

namespace kyr::task {

class CorePcmSource {
public:
    enum class Read {
        complete,     // the frame's bytes are in the buffer
        ended,        // the PCM ends before the frame does
        interrupted,  // the interrupt check answered true while waiting
    };

    virtual ~CorePcmSource() = default;

    // The `bytes` bytes of audio frame `frame` (at byte frame * bytes) into
    // `out`.  Frames are asked for in increasing order.
    virtual Read read_frame(uint64_t frame, void* out, size_t bytes) = 0;
};

// Whether supplied core PCM of `pcm_bytes` bytes holds the `frames` audio
// frames a task reads, at `channels` interleaved float32 channels: a file
// that ends before the last of them fails (KYR_ERR_INPUT_FORMAT, stage word
// "bed_path", naming the file at `path`); a longer one is fine, as what
// follows those frames is never read.
Status judge_bed_length(const std::string& path, uint64_t pcm_bytes, uint64_t frames, int channels);

// A core PCM file (or any seekable stream).
class CorePcmFile final : public CorePcmSource {
public:
    explicit CorePcmFile(std::istream& in) : in_(in) {}
    Read read_frame(uint64_t frame, void* out, size_t bytes) override;

private:
    std::istream& in_;
};

// ffmpeg decoding the core to its standard output while the conversion
// reads it.  The bitstream stage reads (read_frame); the driver starts the
// decode before and ends it after the stage, on its own thread.
class CoreDecode final : public CorePcmSource {
public:
    // What the decode came to.
    struct Outcome {
        bool interrupted = false;  // the interrupt check ended the wait: nothing else is known
        Status status;             // ffmpeg's run, as run_process reports it
        io::ProcessResult run;
        uint64_t bytes = 0;  // everything ffmpeg wrote
    };

    CoreDecode() = default;
    CoreDecode(const CoreDecode&) = delete;
    CoreDecode& operator=(const CoreDecode&) = delete;

    // Starts ffmpeg with `argv`, whose output is "pipe:1".
    Status start(const std::vector<std::string>& argv);

    // Asked while a read waits for ffmpeg's output; true interrupts the read.
    // Set before the reads start.
    void set_interrupt(std::function<bool()> check) { interrupt_ = std::move(check); }

    Read read_frame(uint64_t frame, void* out, size_t bytes) override;

    // Reads what ffmpeg still writes (counted, not kept), then waits for it.
    // The interrupt check may end the wait, and ffmpeg with it.
    Outcome finish();

    // Ends ffmpeg at once (cancellation); nothing more is read.
    void stop();

    bool started() const { return process_.started(); }
    // Seconds from the start of ffmpeg to its end (so far, while it runs).
    double seconds() const;

private:
    // Reads up to `size` bytes, waiting for them; the count read, or -1
    // when interrupted.
    int64_t read_some(void* out, size_t size);
    // Bytes held in the buffer, reading more when it is empty: 0 at the end
    // of the output, -1 when interrupted.
    int64_t fill();

    io::PipedProcess process_;
    std::function<bool()> interrupt_;
    uint64_t position_ = 0;  // bytes handed out or passed over so far
    std::vector<char> buffer_;
    size_t held_begin_ = 0;  // bytes read from the pipe, not handed out yet
    size_t held_end_ = 0;
    bool ended_ = false;  // ffmpeg closed its output
    bool finished_ = false;
    Outcome outcome_;
    std::chrono::steady_clock::time_point started_at_;
    std::chrono::steady_clock::time_point ended_at_;
};

}  // namespace kyr::task
