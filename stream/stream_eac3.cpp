// E-AC-3 input: syncframes grouped into audio frames, each audio frame's
// JOC and OAMD payloads parsed into one FrameMetadata record, checked
// across the layers and queued until its core PCM arrives.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/bed_layout_map.h"
#include "core/cross_layer.h"
#include "core/emdf_parser.h"
#include "core/joc_frame.h"
#include "core/joc_params.h"
#include "oamd/oamd_parser.h"
#include "stream/stream_impl.h"

namespace kyr::stream {

namespace {

// The header of a syncframe without its bytes.
eac3::Frame header_of(const eac3::Frame& frame) {
    eac3::Frame h = frame;
    h.data = nullptr;
    h.size = 0;
    return h;
}

// AC-3 syncframes and E-AC-3 stream type 0 are independent substreams.
bool independent(const eac3::Frame& frame) {
    return !frame.eac3 || frame.strmtyp == 0;
}

}  // namespace

Status Stream::Impl::push_eac3(const uint8_t* bytes, size_t count, size_t* consumed) {
    if (consumed != nullptr) *consumed = 0;
    if (!kept_failure.ok()) return kept_failure;
    if (joc_renderer == nullptr) return Status::fail(KYR_ERR_STATE, "emdf", "stream is not an E-AC-3 input");
    if (flushed != 0) return refuse_after_flush("emdf");
    if (bytes == nullptr && count != 0) {
        return Status::fail(KYR_ERR_INVALID_ARGUMENT, "emdf", "E-AC-3 push without bytes");
    }
    // Bytes go in while the queue of audio frames has room; every rendered
    // frame makes room for more, so a push goes on as far as the core PCM
    // and the output allow.
    size_t taken = 0;
    for (;;) {
        const size_t n = std::min(count - taken, eac3_room());
        if (n != 0) {
            splitter.push(bytes + taken, n);
            counters.bytes_pushed += n;
            taken += n;
        }
        if (consumed != nullptr) *consumed = taken;
        Status s = read_syncframes(true);
        if (!s.ok()) return s;
        resolve_bed_plan();
        s = process_ready_frames(false);
        if (!s.ok()) return s;
        if (taken == count || n == 0) break;
    }
    // Frames before the first one with a JOC payload wait for the bed plan
    // it gives; a full queue of them would wait for ever.
    if (queue.size() >= kMaxQueuedFrames && bed_plan_channels == 0 && !bed_plan_failed) {
        return keep(Status::fail(KYR_ERR_EMDF_TRANSPORT, "emdf",
                                 "no_contiguous_joc_container: none of the first " + std::to_string(kMaxQueuedFrames) +
                                     " audio frames carries a JOC EMDF container"));
    }
    return Status{};
}

// Room for more bytes: none once the queue of audio frames is full, else
// what keeps the reader's unread bytes below the limit.
size_t Stream::Impl::eac3_room() const {
    if (queue.size() >= kMaxQueuedFrames) return 0;
    const eac3::FrameReader& reader = splitter.reader();
    const size_t unread = reader.buffer.size() - static_cast<size_t>(reader.pos);
    return unread >= kMaxUnreadBytes ? 0 : kMaxUnreadBytes - unread;
}

// Takes the complete syncframes the splitter holds (`bounded`: until the
// queue of audio frames is full), closing the pending audio frame where
// the next one starts.  A failed close returns at once; the syncframe that
// starts the next audio frame stays in the splitter and is read by the
// next push (or by flush).
Status Stream::Impl::read_syncframes(bool bounded) {
    for (;;) {
        if (bounded && queue.size() >= kMaxQueuedFrames) return Status{};
        eac3::Frame frame;
        switch (splitter.next(&frame)) {
            case eac3::AudioFrameEvent::syncframe: {
                Status s = take_syncframe(frame);
                if (!s.ok()) return s;
                break;
            }
            case eac3::AudioFrameEvent::frame_end: {
                Status s = flush_pending_frame();
                if (!s.ok()) return s;
                break;
            }
            case eac3::AudioFrameEvent::failed:
                // The bytes end here for good; what came before them is
                // still rendered by the next flush.
                if (kept_failure.ok()) break_unflushed = true;
                return keep(eac3::failure_status(splitter.reader()));
            default: return Status{};
        }
    }
}

Status Stream::Impl::take_syncframe(const eac3::Frame& frame) {
    pending.frames.push_back(header_of(frame));
    if (independent(frame)) {
        pending.independent = header_of(frame);
        pending.has_independent = true;
    } else {
        pending.has_dependent = true;
        if (frame.chanmap_present) {
            pending.chanmap_present = true;
            pending.chanmap = frame.chanmap;
        }
    }

    const size_t size = static_cast<size_t>(frame.size);
    bool present = false;
    bool auto_selected = false;
    emdf::Container container;
    Status s = emdf::find_joc_emdf_optional(frame.data, size, &present, &container, joc::score_container_as_joc,
                                            &auto_selected);
    if (!s.ok()) return s;
    if (auto_selected) counters.auto_selected_containers += 1;
    if (!present || emdf::first_payload(container, emdf::kPayloadIdJoc) == nullptr) return Status{};

    kyr_frame_params params;
    std::memset(&params, 0, sizeof(params));
    s = joc::parse_eac3_frame(frame.data, size, &params, &container, nullptr);
    if (!s.ok()) return s;
    pending.joc = params;
    pending.has_joc = true;

    const emdf::Payload* oamd_ref = emdf::first_payload(container, emdf::kPayloadIdOamd);
    if (oamd_ref == nullptr) return Status{};
    s = emdf::extract_payload_bytes(frame.data, size, *oamd_ref, &oamd_bytes);
    if (!s.ok()) return s;
    // Objects16 output carries the objects as they are, so only what the
    // strict parse accepts; the renderers take any programme.
    pending.oamd = oamd::OamdUpdate{};
    s = (speaker_active || binaural_active)
            ? oamd::parse_id11_state(oamd_bytes.data(), oamd_bytes.size(), &pending.oamd)
            : oamd::parse_id11(oamd_bytes.data(), oamd_bytes.size(), &pending.oamd);
    if (!s.ok()) return s;
    pending.has_oamd = true;
    pending.oamd_sample_offset = oamd_ref->sample_offset;
    return oamd::parse_id11_bed_assignments(oamd_bytes.data(), oamd_bytes.size(), &pending.beds);
}

Status Stream::Impl::flush_pending_frame() {
    if (pending.frames.empty()) return Status{};
    queue.push_back(std::move(pending));
    pending = FrameMetadata{};
    FrameMetadata& frame = queue.back();

    Status result;
    if (frame.has_joc) {
        apply_bed_positions(frame);
        std::string reason;
        joc::CrossLayerNotes notes;
        const Status s = joc::check_cross_layer(
            frame.joc, frame.has_independent ? &frame.independent : nullptr, frame.has_independent, frame.has_dependent,
            frame.chanmap_present, frame.chanmap, frame.beds.empty() ? nullptr : &frame.beds, &reason, &notes);
        if (s.ok()) {
            if (notes.chanmap_pair_mismatch) counters.chanmap_pair_notes += 1;
            if (notes.bed_not_in_oamd) counters.missing_bed_notes += 1;
            if (frame.joc.objects_capped != 0) counters.capped_frames += 1;
            if (frame.joc.frame_status == 7) counters.truncated_joc_frames += 1;
            return Status{};
        }
        // A frame that fails the check keeps its place with neutral
        // parameters: dropping it would pair every later frame's metadata
        // with the wrong core PCM.
        result = Status::fail(s.code, s.stage, reason.empty() ? s.message : reason);
        frame.has_joc = false;
    }
    counters.silent_frames += 1;
    joc::make_silent_frame_params(&frame.joc);
    frame.has_oamd = false;
    return result;
}

}  // namespace kyr::stream
