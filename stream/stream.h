// The object behind a kyr_stream handle: a push/pull conversion of E-AC-3
// with its core PCM, ready object planes or plain speaker-layout PCM into
// object planes, a speaker layout or binaural stereo, frame by frame on the
// caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/status.h"
#include "kyr_stream.h"
#include "stream/binaural_output.h"
#include "stream/stream_config.h"

// The exported handle type is the stream object's base.
struct kyr_stream {};

namespace kyr::stream {

struct Stats {
    uint64_t frames_processed = 0;
    uint64_t frames_rendered = 0;
    uint64_t samples_processed = 0;
    uint64_t samples_output = 0;
    uint64_t bytes_pushed = 0;
    uint64_t frames_ready = 0;
    uint64_t silent_frames = 0;
    uint64_t capped_frames = 0;
    uint64_t auto_selected_containers = 0;
    uint64_t chanmap_pair_notes = 0;
    uint64_t missing_bed_notes = 0;
    uint64_t truncated_joc_frames = 0;
    uint32_t output_channels = 0;
    uint32_t flushed = 0;
};

class Stream : public kyr_stream {
public:
    // A constructed, not yet created stream; null when memory runs out.
    static Stream* make() noexcept;
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Validates the configuration and builds the renderers; once only.
    // `opener` opens the binaural runtime of binaural output.
    Status create(const Config& config);
    Status create(const Config& config, const BinauralOpener& opener);

    // E-AC-3 elementary-stream bytes in pieces of any size.
    Status push_eac3(const uint8_t* bytes, size_t count, size_t* consumed);
    // Decoded core PCM of the same stream, interleaved as 6 or 8 channels.
    Status push_bed(const float* samples, size_t frames, uint32_t channels, size_t* consumed);
    // Object planes: blocks of 16 planes x 1536 samples; a push that ends
    // inside a frame is joined with the next.
    Status push_objects16(const float* samples, size_t frames, size_t* consumed);
    // Interleaved 2.0, 5.1 or 7.1 PCM at 48 kHz.
    Status push_pcm_layout(const float* samples, size_t frames, uint32_t channels, size_t* consumed);

    // Ends the input; a second flush does nothing.  A failed syncframe
    // reader (bytes ending inside a syncframe included) fails every flush
    // until a reset, after the frames before the failure are rendered.
    // Every failure of the programme is kept: each later push and flush
    // returns it, taking nothing, until a reset.
    Status flush();
    // Copies up to `capacity` ready output frames into `out`.
    Status pull(float* out, size_t capacity, size_t* pulled);
    // Back to the state right after creation.
    Status reset();

    Stats stats() const;

    struct Impl;

private:
    Stream() = default;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kyr::stream
