// The bitstream stage of the conversion pipeline.
#include "task/bitstream_stage.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "core/audio_frame_reader.h"
#include "core/bed_channels.h"
#include "core/bed_layout_map.h"
#include "core/bed_plan.h"
#include "core/cross_layer.h"
#include "core/emdf_parser.h"
#include "core/joc_frame.h"
#include "core/joc_params.h"
#include "core/objects16.h"
#include "dsp/pcm_check.h"
#include "kyr_inspect.h"
#include "oamd/oamd_parser.h"
#include "task/core_pcm.h"
#include "task/event_bus.h"
#include "task/task_settings.h"

namespace kyr::task {

namespace {

using Clock = std::chrono::steady_clock;

// Size of each read the audio frame reader makes from the input stream: 1 MiB, the read buffer the
// stage keeps for its whole life.
constexpr size_t kReadChunk = 1048576;

// Put before the messages of failures found within an audio frame; frame 12 gives "frame 12: ".
std::string frame_prefix(uint64_t frame) {
    return fmt("frame %llu: ", static_cast<unsigned long long>(frame));
}

// Reads syncframes, gathers those of one audio frame with their JOC parameters, OAMD update and
// substream facts, and at each frame end turns the group into a JocJob. The job is pushed to the
// ring, or given to the deliver callback when only metadata is wanted. Each failure goes to the
// board and ends the loop.
class Stage {
public:
    // in_ is held by reference, so the inputs must outlive the Stage. The reader polls the stop
    // request through this callback, so a stop ends its reads early.
    explicit Stage(const BitstreamStageInputs& in)
        : in_(in), reader_(*in.stream, kReadChunk, [this] { return in_.stop != nullptr && in_.stop->requested(); }) {}

    void run() {
        start_ = Clock::now();
        // Any exception from the loop is recorded as running out of memory, at the frame reached
        // so far.
        try {
            main_loop();
        } catch (...) {
            in_.board->record(frame_index_, StageRank::bitstream, KYR_ERR_OUT_OF_MEMORY, "joc",
                              fmt("the bitstream stage ran out of memory at frame %llu",
                                  static_cast<unsigned long long>(frame_index_)));
        }
        // The busy time and the ring's close happen on every way out of the loop. Without the
        // close, the render stage would wait for jobs that never come.
        if (in_.seconds != nullptr) *in_.seconds = busy_;
        if (in_.ring != nullptr) in_.ring->close();
    }

private:
    // Returns when nothing more is to be handed over.
    void main_loop() {
        eac3::Frame frame;
        for (;;) {
            // A group is syncframe events followed by one frame_end. Only frame_end hands over,
            // and it advances frame_index_.
            switch (reader_.next(&frame)) {
                case eac3::AudioFrameEvent::syncframe:
                    // The limit is checked before a new syncframe is gathered, so no frame past
                    // the limit is started.
                    if (frame_index_ >= in_.frame_limit) return;
                    // syncframe has already recorded its failure; end_of_input still hands over
                    // what this frame gathered when the limit allows.
                    if (!syncframe(frame)) {
                        end_of_input();
                        return;
                    }
                    break;
                case eac3::AudioFrameEvent::frame_end: {
                    // hand_over returns its failures without recording them, so they are recorded
                    // here.
                    const Status s = hand_over();
                    if (!s.ok()) {
                        record(s.code, s.stage, s.message);
                        return;
                    }
                    if (frame_index_ >= in_.frame_limit) return;
                    break;
                }
                case eac3::AudioFrameEvent::failed: {
                    // The reader's own failure state becomes the recorded status; the partly
                    // gathered frame is still handed over.
                    const Status s = eac3::failure_status(reader_.splitter().reader());
                    record(s.code, s.stage, s.message);
                    end_of_input();
                    return;
                }
                default: return;  // end of input, or a stop request before a read
            }
        }
    }

    // Every failure of the stage passes through here. Once the core read is interrupted, this and
    // each later failure is dropped rather than put on the board.
    void record(kyr_error code, const std::string& stage, const std::string& message) {
        // An interrupted core read is the stop or cancellation that caused
        // it, not a failure of the stream.
        if (core_interrupted_) return;
        in_.board->record(frame_index_, StageRank::bitstream, code, stage, message);
    }

    // After a failure while gathering: the audio frame gathered so far is
    // still handed over when the frame limit allows.
    void end_of_input() {
        // Nothing is handed over when no syncframe of the current frame was read.
        if (gathering_ && frame_index_ < in_.frame_limit) {
            const Status s = hand_over();
            if (!s.ok()) record(s.code, s.stage, s.message);
        }
    }

    // The steps of one syncframe; false after a recorded failure.
    bool syncframe(const eac3::Frame& frame) {
        // The first syncframe of a group clears the previous frame's update, offset and bed pins.
        // The job object is reused from frame to frame.
        if (!gathering_) {
            gathering_ = true;
            job_.update = oamd::OamdUpdate{};
            job_.has_update = false;
            job_.sample_offset = 0;
            job_.fixed_beds = FixedBedPositions{};
        }
        // An E-AC-3 syncframe with a nonzero strmtyp counts as dependent, and the last chanmap
        // among those wins. Any other syncframe replaces the kept independent one.
        if (frame.eac3 && frame.strmtyp != 0) {
            dependent_seen_ = true;
            if (frame.chanmap_present) {
                chanmap_present_ = true;
                chanmap_ = frame.chanmap;
            }
        } else {
            independent_ = frame;
            has_independent_ = true;
        }

        const size_t size = static_cast<size_t>(frame.size);
        bool present = false;
        bool auto_selected = false;
        emdf::Container container;
        Status s = emdf::find_joc_emdf_optional(frame.data, size, &present, &container, joc::score_container_as_joc,
                                                &auto_selected);
        // Counted even when the search then fails.
        if (auto_selected) ++in_.counters->frames_auto_selected_container;
        if (!s.ok()) {
            record(s.code, s.stage, frame_prefix(frame_index_) + s.message);
            return false;
        }
        // A syncframe without a JOC container or JOC payload only adds its substream facts; the
        // frame stays without JOC unless another syncframe of the group brings one.
        if (!present || emdf::first_payload(container, emdf::kPayloadIdJoc) == nullptr) return true;

        kyr_frame_params params{};
        s = joc::parse_eac3_frame(frame.data, size, &params, &container, nullptr);
        if (!s.ok()) {
            record(s.code, s.stage, frame_prefix(frame_index_) + s.message);
            return false;
        }
        // The latest JOC syncframe of the group wins. Its update is cleared here, so a JOC
        // syncframe without OAMD leaves no update from an earlier syncframe.
        pending_params_ = params;
        pending_joc_ = true;
        job_.update = oamd::OamdUpdate{};
        job_.has_update = false;
        job_.sample_offset = 0;

        const emdf::Payload* oamd_ref = emdf::first_payload(container, emdf::kPayloadIdOamd);
        if (oamd_ref == nullptr) return true;
        // The OAMD payload's bytes are copied into a buffer kept between syncframes. Both the
        // update and the bed assignments are parsed from them.
        s = emdf::extract_payload_bytes(frame.data, size, *oamd_ref, &oamd_bytes_);
        if (!s.ok()) {
            record(s.code, s.stage, s.message);
            return false;
        }
        s = oamd::parse_id11_state(oamd_bytes_.data(), oamd_bytes_.size(), &job_.update);
        if (!s.ok()) {
            record(s.code, s.stage, frame_prefix(frame_index_) + s.message);
            return false;
        }
        job_.has_update = true;
        // The offset is the OAMD payload's own, carried to the sinks with the update.
        job_.sample_offset = oamd_ref->sample_offset;
        s = oamd::parse_id11_bed_assignments(oamd_bytes_.data(), oamd_bytes_.size(), &bed_assignments_);
        if (!s.ok()) {
            record(s.code, s.stage, s.message);
            return false;
        }
        report_bed_layout();
        return true;
    }

    void report_bed_layout() {
        // Reported once per run through the shared flag, and only when assignments exist and
        // resolve to a nonzero bed mask. The job of that first reporting frame is therefore the
        // only one whose pins this fills.
        if (*in_.bed_layout_reported || bed_assignments_.empty()) return;
        const bool fixed = joc::update_pins_beds(job_.update);
        const joc::BedLayout layout = joc::resolve_bed_layout(bed_assignments_, fixed);
        if (layout.bed_mask == 0) return;
        *in_.bed_layout_reported = true;
        if (in_.bus != nullptr) {
            // A null or empty layout name is shown as "custom".
            const char* name = (layout.name == nullptr || layout.name[0] == '\0') ? "custom" : layout.name;
            in_.bus->emit(KYR_EVENT_RENDERER, KYR_STAGE_RENDER, KYR_LEVEL_INFO,
                          fmt("bed layout: %s (%u bed channels)", name, static_cast<unsigned>(layout.channels.size())));
        }
        // Positions and anchors are filled only when the update pins the beds.
        if (!fixed) return;
        FixedBedPositions& pins = job_.fixed_beds;
        pins = FixedBedPositions{};
        pins.present = true;
        // Bed channel k fills slot k, at most 15 slots. A channel without an ADM position leaves
        // has_position false for its slot.
        for (size_t k = 0; k < layout.channels.size() && k < 15; ++k) {
            const joc::BedChannel ch = layout.channels[k];
            double pos[3];
            if (joc::bed_channel_adm_position(ch, pos)) {
                pins.has_position[k] = true;
                std::copy(pos, pos + 3, pins.position[k]);
            }
            // Speaker anchors are looked up only for speaker output, by the configured layout
            // code.
            if (in_.speaker_output) {
                uint16_t q[3];
                if (joc::speaker_bed_anchor(static_cast<uint32_t>(in_.speaker_layout_code), ch, q)) {
                    pins.has_anchor[k] = true;
                    std::copy(q, q + 3, pins.anchor[k]);
                }
            }
        }
    }

    // One audio frame: the gathered group becomes a JocJob.
    Status hand_over() {
        // The group is copied out and the gathering state cleared before any check. A failure
        // below still leaves the next frame starting clean.
        const uint64_t f = frame_index_;
        const bool with_joc = pending_joc_;
        kyr_frame_params params = pending_params_;
        const eac3::Frame independent = independent_;
        const bool has_independent = has_independent_;
        const bool dependent = dependent_seen_;
        const bool chanmap_present = chanmap_present_;
        const uint16_t chanmap = chanmap_;
        // A moved-from vector is valid but not guaranteed empty; the clear makes it so.
        std::vector<oamd::BedAssignment> beds = std::move(bed_assignments_);
        bed_assignments_.clear();
        pending_joc_ = false;
        std::memset(&pending_params_, 0, sizeof(pending_params_));
        has_independent_ = false;
        independent_ = eac3::Frame{};
        dependent_seen_ = false;
        chanmap_present_ = false;
        chanmap_ = 0;
        gathering_ = false;

        if (with_joc) {
            std::string reason;
            joc::CrossLayerNotes notes;
            const Status s =
                joc::check_cross_layer(params, has_independent ? &independent : nullptr, has_independent, dependent,
                                       chanmap_present, chanmap, beds.empty() ? nullptr : &beds, &reason, &notes);
            // The cross-layer reason, when given, is more specific than the status message.
            if (!s.ok()) return Status::fail(s.code, s.stage, reason.empty() ? s.message : reason);
            if (notes.chanmap_pair_mismatch) ++in_.counters->frames_chanmap_pair_differs;
            if (params.objects_capped != 0) ++in_.counters->frames_objects_capped;
            switch (joc::frame_status_of(params)) {
                case joc::FrameStatus::unknown_bands: ++in_.counters->frames_unknown_band_count; break;
                case joc::FrameStatus::bad_offset_ts: ++in_.counters->frames_invalid_offset_ts; break;
                case joc::FrameStatus::trailing_bits: ++in_.counters->frames_data_after_padding; break;
                case joc::FrameStatus::truncated: ++in_.counters->frames_truncated_payload; break;
                default: break;
            }
        } else {
            ++in_.counters->frames_passed_through;
        }

        // The bed plan and channel positions come from the first frame handed over and serve every
        // later frame. A negative stream_config means no JOC container was found in the input.
        if (!plan_ready_) {
            if (in_.stream_config < 0) {
                return Status::fail(KYR_ERR_EMDF_TRANSPORT, "emdf",
                                    "no_contiguous_joc_container: the input carries no JOC EMDF container in any "
                                    "audio frame");
            }
            const Status s =
                joc::compute_bed_plan(has_independent ? &independent : nullptr, has_independent, dependent,
                                      chanmap_present, chanmap, static_cast<uint8_t>(in_.stream_config), &plan_);
            if (!s.ok()) return s;
            plan_ready_ = true;
            bed_positions_ = joc::bed_positions(has_independent ? &independent : nullptr, has_independent, dependent,
                                                chanmap_present, chanmap);
        }
        // A frame without JOC still produces a job, rebuilt from silent parameters.
        if (!with_joc) joc::make_silent_frame_params(&params);
        // The stream-wide configuration and core channel count override whatever the frame's
        // parameters hold.
        params.joc_dmx_config_idx = static_cast<uint8_t>(in_.stream_config);
        params.num_core_channels = static_cast<uint8_t>(in_.joc_core_channels);

        // Metadata-only runs read no core PCM and go through the deliver callback, not the ring.
        if (in_.metadata_only) return deliver(f, params);
        switch (read_core(f)) {
            case CorePcmSource::Read::complete: break;
            case CorePcmSource::Read::interrupted:
                // The flag makes record drop the failure returned just below.
                core_interrupted_ = true;
                return Status::fail(KYR_ERR_CANCELLED, "output", "the core PCM read was interrupted");
            case CorePcmSource::Read::ended:
                return Status::fail(KYR_ERR_INPUT_FORMAT, "bed_path",
                                    fmt("core PCM ended before frame %llu", static_cast<unsigned long long>(f)));
        }
        const Status finite = check_core(f);
        if (!finite.ok()) return finite;
        split_core();
        std::string detail;
        // The core, split into planes and LFE, is rebuilt into the Objects16 planes. A frame
        // without JOC is still rebuilt, from its silent parameters.
        const Status r = joc::rebuild_objects16(in_.renderer, params, planar_.data(), lfe_.data(),
                                                static_cast<unsigned>(in_.joc_core_channels), with_joc, in_.gain,
                                                &objects_, &detail);
        if (!r.ok()) return Status::fail(r.code, "joc", detail.empty() ? r.message : detail);

        job_.frame = f;
        job_.clip_gain = params.clip_gain;
        job_.object_count = params.num_objects;
        // A swap, not a copy, puts the rebuilt planes into the job.
        job_.objects16.swap(objects_);
        // Busy time runs from start_ to just before the push. start_ is reset after the push, so
        // waiting on a full ring is not counted.
        busy_ += std::chrono::duration<double>(Clock::now() - start_).count();
        if (!in_.ring->push(job_)) {
            return Status::fail(KYR_ERR_STATE, "output", "the output ring closed while rendering");
        }
        // The index advances only once a job is handed on.
        ++frame_index_;
        start_ = Clock::now();
        return Status{};
    }

    // A job of metadata alone.
    Status deliver(uint64_t f, const kyr_frame_params& params) {
        job_.frame = f;
        job_.clip_gain = params.clip_gain;
        job_.object_count = params.num_objects;
        job_.objects16.clear();
        busy_ += std::chrono::duration<double>(Clock::now() - start_).count();
        // A missing deliver callback fails the same way as a closed ring.
        if (!in_.deliver || !in_.deliver(job_)) {
            return Status::fail(KYR_ERR_STATE, "output", "the output ring closed while rendering");
        }
        ++frame_index_;
        start_ = Clock::now();
        return Status{};
    }

    // The interleaved core PCM of frame f.
    CorePcmSource::Read read_core(uint64_t f) {
        // The buffer holds one frame: kFrameSamples rows of ch interleaved floats. The size passed
        // is in bytes.
        const size_t ch = static_cast<size_t>(in_.core_channels);
        interleaved_.resize(ch * kFrameSamples);
        return in_.core->read_frame(f, interleaved_.data(), ch * kFrameSamples * sizeof(float));
    }

    // A NaN or an infinity in the core would come out of every renderer
    // as a product of NaNs: the frame fails, naming where it is.
    Status check_core(uint64_t f) const {
        const size_t ch = static_cast<size_t>(in_.core_channels);
        // The search starts at sample f * kFrameSamples, so the message names the position in the
        // whole stream, not within the frame.
        const dsp::NonfiniteSample bad =
            dsp::find_nonfinite_frame(interleaved_.data(), kFrameSamples, ch, f * kFrameSamples);
        if (!bad.found) return Status{};
        return Status::fail(
            KYR_ERR_INPUT_FORMAT, in_.core_stage,
            dsp::nonfinite_message(in_.core_what, bad, joc::core_channel_text(bed_positions_, bad.channel)));
    }

    // The JOC core channels and the LFE out of the interleaved core, by the
    // bed plan.
    void split_core() {
        // Planes are laid out one after another: core channel k, sample t at k * kFrameSamples +
        // t. At most 7 core channels are taken.
        const size_t n = static_cast<size_t>(in_.joc_core_channels);
        const size_t ch = static_cast<size_t>(in_.core_channels);
        planar_.assign(n * kFrameSamples, 0.0f);
        lfe_.assign(kFrameSamples, 0.0f);
        for (size_t t = 0; t < kFrameSamples; ++t) {
            const float* row = &interleaved_[t * ch];
            // With a negative lfe_index, the LFE stays silent.
            if (plan_.lfe_index >= 0) lfe_[t] = row[plan_.lfe_index];
            for (size_t k = 0; k < n && k < 7; ++k) {
                const int32_t src = plan_.core_to_bed[k];
                // A negative or out-of-range source leaves that plane silent. With core_to_bed[2]
                // = 4 and 6 core channels, sample t of plane 2 is row[4].
                if (src >= 0 && static_cast<size_t>(src) < ch) planar_[k * kFrameSamples + t] = row[src];
            }
        }
    }

    const BitstreamStageInputs& in_;
    eac3::AudioFrameReader reader_;
    bool gathering_ = false;  // syncframes of the audio frame frame_index_ were read
    uint64_t frame_index_ = 0;
    // True once a syncframe of the current group carried a JOC payload; pending_params_ then holds
    // its parameters.
    bool pending_joc_ = false;
    kyr_frame_params pending_params_{};
    // The last independent syncframe of the group, for the cross-layer check and the bed plan.
    eac3::Frame independent_{};
    bool has_independent_ = false;
    bool dependent_seen_ = false;
    bool chanmap_present_ = false;
    uint16_t chanmap_ = 0;
    std::vector<oamd::BedAssignment> bed_assignments_;
    std::vector<uint8_t> oamd_bytes_;
    JocJob job_;
    joc::BedPlan plan_;
    bool plan_ready_ = false;
    joc::PositionList bed_positions_;  // of the core PCM's channels, for messages
    std::vector<float> planar_;
    std::vector<float> lfe_;
    std::vector<float> interleaved_;
    std::vector<float> objects_;
    // Set when the core read was interrupted. From then on, record drops every failure.
    bool core_interrupted_ = false;
    // Seconds spent working, not waiting on the ring; written to in_.seconds when the stage ends.
    double busy_ = 0.0;
    Clock::time_point start_;
};

}  // namespace

void run_bitstream_stage(const BitstreamStageInputs& in) {
    // The stage's state is large (a 1 MiB read buffer, the job, the plan);
    // it lives on the heap, and a failure to allocate it still closes the
    // ring so the render stage never waits for a job that will not come.
    try {
        auto stage = std::make_unique<Stage>(in);
        stage->run();
    } catch (...) {
        // run catches what its own loop throws, so a failure here comes before any frame is read
        // and is reported at frame 0.
        in.board->record(0, StageRank::bitstream, KYR_ERR_OUT_OF_MEMORY, "joc",
                         "the bitstream stage ran out of memory at frame 0");
        if (in.ring != nullptr) in.ring->close();
    }
}

}  // namespace kyr::task
