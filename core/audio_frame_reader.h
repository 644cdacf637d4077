// Syncframes grouped into audio frames: the one reading loop of an E-AC-3
// elementary stream.
//
// An audio frame is the run of syncframes with distinct (E-AC-3 flag,
// stream type, substream id) keys; a syncframe whose key repeats one of the
// current audio frame's ends it and starts the next.  So every AC-3
// syncframe is an audio frame of its own, and an independent E-AC-3
// substream with its dependent substream is one audio frame of two
// syncframes.
//
// AudioFrameSplitter is the push side (bytes in, syncframes and audio-frame
// ends out) for callers that receive the stream in pieces; AudioFrameReader
// pulls the bytes from an input stream in chunks of a chosen size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "core/eac3_reader.h"

namespace kyr::eac3 {

enum class AudioFrameEvent {
    syncframe,   // a syncframe of the current audio frame
    frame_end,   // the current audio frame is complete
    need_input,  // push more bytes, or finish()
    end,         // the input has ended and every audio frame has ended
    failed,      // the syncframe reader failed, or a syncframe is not coded at
                 // 48 kHz; the current audio frame stays open
    stopped,     // AudioFrameReader only: the stop check asked to stop before a read
};

// The key of a syncframe as a bit number below 64.
inline unsigned audio_frame_key(const Frame& frame) {
    return (frame.eac3 ? 32u : 0u) | (static_cast<unsigned>(frame.strmtyp & 3u) << 3) | (frame.substreamid & 7u);
}

// "44.1 kHz", "22.05 kHz", "32 kHz": a sample rate as messages name it;
// "the reserved sample-rate code" for 0.
std::string sample_rate_text(uint32_t rate);

// Only syncframes coded at 48 kHz are handed out: one at another rate fails
// the syncframe reader where it starts, with KYR_ERR_INPUT_FORMAT and the
// rate in its message, as a header it cannot read would.
class AudioFrameSplitter {
public:
    // Appends input.  A frame handed out before stays valid until then.
    void push(const uint8_t* bytes, size_t n) { reader_.push(bytes, n); }
    // No more input will come: the last audio frame ends with what it holds.
    void finish() { reader_.eof = true; }

    // The next event; `frame` (may be null) receives the syncframe of a
    // syncframe event.
    AudioFrameEvent next(Frame* frame);

    // Index of the audio frame of the last syncframe or frame end handed out.
    uint64_t audio_frame() const { return index_; }
    // Audio frames ended so far.
    uint64_t frames_ended() const { return ended_; }
    // Syncframes of an audio frame that has not ended have been handed out.
    bool frame_open() const { return keys_ != 0; }
    // The syncframe reader, for its failure code and message (see
    // eac3::failure_status).
    const FrameReader& reader() const { return reader_; }
    // The reader failed at a syncframe coded at another rate than 48 kHz,
    // and that rate (0 for the reserved sample-rate code).
    bool rate_refused() const { return rate_refused_; }
    uint32_t refused_rate() const { return refused_rate_; }

private:
    FrameReader reader_{};
    bool rate_refused_ = false;
    uint32_t refused_rate_ = 0;
    uint64_t keys_ = 0;  // key bits of the current audio frame
    uint64_t index_ = 0;
    uint64_t ended_ = 0;
};

class AudioFrameReader {
public:
    // Asked before every read; answering true stops the reader.
    using StopCheck = std::function<bool()>;

    AudioFrameReader(std::istream& in, size_t chunk_bytes, StopCheck stop = nullptr);

    // As AudioFrameSplitter::next, reading a chunk whenever input is needed
    // (never need_input); a read that delivers nothing ends the input.
    AudioFrameEvent next(Frame* frame);

    const AudioFrameSplitter& splitter() const { return splitter_; }

private:
    std::istream& in_;
    std::unique_ptr<uint8_t[]> chunk_;  // not cleared: only the bytes read are used
    size_t chunk_bytes_;
    StopCheck stop_;
    AudioFrameSplitter splitter_;
};

}  // namespace kyr::eac3
