/*
 * Groups FrameReader syncframes into audio frames by their key bits and refuses any syncframe not
 * coded at kSampleRate. AudioFrameSplitter tracks the open frame's keys, the frames ended so far
 * and the current frame index; a repeated key or the end of input closes a frame. AudioFrameReader
 * just loops the splitter, reading a chunk whenever it asks for input.
 */
#include "core/audio_frame_reader.h"

#include <string>
#include <utility>

#include "base/constants.h"

namespace kyr::eac3 {

namespace {

// Writes whole kilohertz, then up to three decimals without trailing zeros: 44100 gives "44", and
// rest 100 adds '1' to make "44.1 kHz"; 22050 adds '0' then '5' to make "22.05 kHz".
std::string khz(uint32_t rate) {
    std::string text = std::to_string(rate / 1000);
    uint32_t rest = rate % 1000;
    if (rest != 0) {
        text += '.';
        for (uint32_t digit = 100; rest != 0; digit /= 10) {
            text += static_cast<char>('0' + rest / digit);
            rest %= digit;
        }
    }
    return text + " kHz";
}

std::string rate_refusal(uint32_t rate) {
    const std::string only = " (only " + khz(kSampleRate) + " is read)";
    if (rate == 0) return "syncframe with the reserved sample-rate code" + only;
    return "syncframe coded at " + khz(rate) + only;
}

}  // namespace

std::string sample_rate_text(uint32_t rate) {
    return rate == 0 ? "the reserved sample-rate code" : khz(rate);
}

AudioFrameEvent AudioFrameSplitter::next(Frame* frame) {
    Frame f;
    // Result 0 puts a syncframe in f, and 1 means the buffered bytes hold no complete one; any
    // other result is the reader's own failure.
    switch (reader_.next(&f)) {
        case 0: {
            if (f.sample_rate != kSampleRate) {
                // Everything after the input is timed in 48 kHz frames of
                // 1536 samples, so a syncframe at another rate is refused
                // where it starts, before anyone decodes it.
                reader_.pos -= f.size;
                reader_.fail(KYR_ERR_INPUT_FORMAT, rate_refusal(f.sample_rate));
                rate_refused_ = true;
                refused_rate_ = f.sample_rate;
                return AudioFrameEvent::failed;
            }
            const uint64_t bit = uint64_t{1} << audio_frame_key(f);
            if ((keys_ & bit) != 0) {
                // The syncframe belongs to the next audio frame: it is handed
                // out again by the next call (its bytes stay where they are
                // until the next push).
                reader_.pos -= f.size;
                keys_ = 0;
                ++ended_;
                return AudioFrameEvent::frame_end;
            }
            // The first syncframe of a frame takes the count of frames ended so far as its index.
            if (keys_ == 0) index_ = ended_;
            keys_ |= bit;
            if (frame != nullptr) *frame = f;
            return AudioFrameEvent::syncframe;
        }
        case 1:
            // Before finish() the splitter only waits; after it, an open frame is closed once and
            // the following call reports end.
            if (!reader_.eof) return AudioFrameEvent::need_input;
            if (keys_ != 0) {
                keys_ = 0;
                ++ended_;
                return AudioFrameEvent::frame_end;
            }
            return AudioFrameEvent::end;
        default: return AudioFrameEvent::failed;
    }
}

AudioFrameReader::AudioFrameReader(std::istream& in, size_t chunk_bytes, StopCheck stop)
    : in_(in), chunk_(new uint8_t[chunk_bytes]), chunk_bytes_(chunk_bytes), stop_(std::move(stop)) {}

AudioFrameEvent AudioFrameReader::next(Frame* frame) {
    for (;;) {
        const AudioFrameEvent event = splitter_.next(frame);
        if (event != AudioFrameEvent::need_input) return event;
        // The stop check runs only when input is needed, before each read.
        if (stop_ && stop_()) return AudioFrameEvent::stopped;
        in_.read(reinterpret_cast<char*>(chunk_.get()), static_cast<std::streamsize>(chunk_bytes_));
        // A short read near the end still pushes its bytes; a read of zero ends the input, so the
        // loop then returns frame_end, end or failed.
        const auto got = static_cast<size_t>(in_.gcount());
        if (got > 0) {
            splitter_.push(chunk_.get(), got);
        } else {
            splitter_.finish();
        }
    }
}

}  // namespace kyr::eac3
