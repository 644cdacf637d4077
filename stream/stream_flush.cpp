// Ending the input (flush) and handing rendered frames to the caller (pull).
#include <algorithm>
#include <cstring>

#include "stream/stream_impl.h"

namespace kyr::stream {

Status Stream::Impl::flush() {
    // Flushing again would render a second binaural tail in the middle of
    // the programme; the first flush already did everything.
    if (flushed != 0) return Status{};
    // A failed programme fails every flush; only a break in the bytes
    // leaves audio frames before it, which the first flush renders.
    if (!kept_failure.ok() && !break_unflushed) return kept_failure;
    Status transport;
    Status s;
    if (joc_renderer != nullptr) s = end_eac3_input(&transport);
    if (s.ok()) s = process_ready_frames(true);
    if (s.ok()) {
        complete_partial_frames();
        s = process_objects16_frames(true);
    }
    // A broken transport ends the programme like a failed conversion: what
    // came before the break is rendered as far as it can be, but the stream
    // is not flushed (no tail), and every flush reports the break itself
    // until a reset, whatever else the frames before it lacked (a stream
    // broken in its first syncframe never showed a JOC container).
    break_unflushed = false;
    if (!transport.ok()) {
        keep(transport);
        return kept_failure;
    }
    if (!s.ok()) return s;
    s = keep(render_tail());
    if (!s.ok()) return s;
    flushed = 1;
    return Status{};
}

// The end of the E-AC-3 input: the syncframes left in the reader are read,
// bytes that do not make a whole syncframe fail the reader as at the end of
// a file, and the audio frame gathered last is closed.  A failed reader is
// handed back through `transport`; other failures are returned.
Status Stream::Impl::end_eac3_input(Status* transport) {
    const eac3::FrameReader& reader = splitter.reader();
    if (!reader.failed) {
        // Syncframes a failed push left unread are part of the programme.
        Status s = read_syncframes(false);
        if (!s.ok() && !reader.failed) return s;
        // Only bytes of an incomplete syncframe can be left: ending the
        // input makes the reader refuse them with its own words.
        if (!reader.failed && reader.pos < reader.buffer.size()) {
            splitter.finish();
            (void)read_syncframes(false);
        }
    }
    if (reader.failed) *transport = eac3::failure_status(reader);
    return flush_pending_frame();
}

Status Stream::Impl::render_tail() {
    if (binaural == nullptr) return Status{};
    std::vector<double> tail;
    Status s = binaural->finish(binaural->finish_capacity(config.binaural_tail_seconds), &tail);
    if (!s.ok()) return s;
    // Output still waiting from the last burst keeps its place before the
    // tail.
    if (rosella_active) release_rosella_output(rosella_output.unread() / 2);
    s = append_rendered(tail, "tail");
    if (!s.ok()) return s;
    counters.samples_output += tail.size() / 2;
    return Status{};
}

Status Stream::Impl::pull(float* out, size_t capacity, size_t* pulled) {
    if (pulled != nullptr) *pulled = 0;
    if (out == nullptr || pulled == nullptr)
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, "output", "null pull buffer");
    release_rosella_output(capacity);
    const size_t n = std::min<uint64_t>(frames_waiting(), capacity);
    if (n > 0) {
        const size_t values = n * output_channels;
        std::memcpy(out, output.front(), values * sizeof(float));
        output.consume(values, kOutputCompactAfter);
    }
    *pulled = n;
    return Status{};
}

}  // namespace kyr::stream
