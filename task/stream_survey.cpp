/*
 * Reads an E-AC-3 stream through one frame reader and keeps going only while some requested
 * question is still open: the count, the JOC probe, the trim search, the report or the frame-start
 * clock. Each syncframe is searched for a JOC EMDF container only when probing, trimming or
 * reporting still need it. Frame-end events retire the probe and the trim search once their frame
 * limits pass. Each single-question helper below builds its own request, runs a full survey and
 * keeps one field of the result.
 */
#include "task/stream_survey.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "base/fs_utf8.h"
#include "core/audio_frame_reader.h"
#include "core/emdf_parser.h"
#include "core/joc_frame.h"
#include "core/joc_params.h"
#include "kyr_inspect.h"
#include "oamd/oamd_parser.h"

namespace kyr::task {

namespace {

constexpr size_t kSurveyChunk = 1048576;

// Bytes the survey reads at a time: what is left of a stream shorter than
// a chunk, when it can tell that by seeking (and is put back where it
// was), else a whole chunk.
size_t chunk_for(std::istream& in) {
    std::streambuf* buffer = in.rdbuf();
    if (buffer == nullptr || !in.good()) return kSurveyChunk;
    // Finds the current and end positions by seeking, then returns to the current one. For
    // example, a 300-byte stream read from byte 100 gives a 200-byte chunk.
    const std::streampos here = buffer->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (here == std::streampos(-1)) return kSurveyChunk;
    const std::streampos end = buffer->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    // If the stream cannot be put back, it is marked bad so that it is not read from an unknown
    // position.
    if (buffer->pubseekpos(here, std::ios_base::in) != here) {
        in.setstate(std::ios_base::badbit);
        return kSurveyChunk;
    }
    if (end == std::streampos(-1)) return kSurveyChunk;
    // A stream already at or past its end gets a one-byte chunk.
    if (end <= here) return 1;
    return static_cast<size_t>(std::min<std::streamoff>(end - here, static_cast<std::streamoff>(kSurveyChunk)));
}

// The trim of a syncframe's OAMD payload, parsed leniently.
bool trim_of(const eac3::Frame& frame, const emdf::Container& container, std::vector<uint8_t>* bytes,
             oamd::OamdTrim* trim) {
    // Only the first OAMD payload is looked at. The result is false when it is absent, when its
    // bytes cannot be extracted, when it does not parse, or when it carries no trim.
    const emdf::Payload* ref = emdf::first_payload(container, emdf::kPayloadIdOamd);
    if (ref == nullptr) return false;
    if (!emdf::extract_payload_bytes(frame.data, static_cast<size_t>(frame.size), *ref, bytes).ok()) return false;
    oamd::OamdUpdate update;
    if (!oamd::parse_id11_state(bytes->data(), bytes->size(), &update).ok() || !update.trim_present) return false;
    *trim = update.trim;
    return true;
}

// The downmix configuration of a syncframe's JOC payload, or -1.
int joc_config_of(const eac3::Frame& frame, emdf::Container container) {
    kyr_frame_params params{};
    if (!joc::parse_eac3_frame(frame.data, static_cast<size_t>(frame.size), &params, &container, nullptr).ok()) {
        return -1;
    }
    return params.joc_dmx_config_idx;
}

}  // namespace

StreamSurvey survey_stream(const std::string& stream_path, const SurveyRequest& request) {
    std::ifstream in = fs_utf8::open_input(stream_path);
    // When the path does not open, the result keeps opened false and joc_config at -1. A failure
    // status is filled in only when a report was requested.
    if (in) return survey_stream(in, request);
    StreamSurvey out;
    if (request.report) {
        out.report_status =
            Status::fail(KYR_ERR_INPUT_NOT_FOUND, "eac3_transport",
                         "cannot open the E-AC-3 stream: " +
                             fs_utf8::shown_path(request.shown_path.empty() ? stream_path : request.shown_path));
    }
    return out;
}

StreamSurvey survey_stream(std::istream& in, const SurveyRequest& request) {
    StreamSurvey out;
    MetadataScan scan(request.report_lines, request.report_limit, request.count);
    out.opened = true;

    // Local copies, cleared once answered or once their frame limits are passed.
    bool probing = request.probe;
    bool trimming = request.trim;
    const auto reporting = [&] { return request.report && !scan.done(); };
    eac3::AudioFrameReader reader(in, chunk_for(in), request.stop);
    const eac3::AudioFrameSplitter& frames = reader.splitter();
    std::vector<uint8_t> bytes;
    eac3::Frame frame;
    bool broken = false;
    const auto counting = [&] { return request.count && frames.frames_ended() < request.count_limit; };
    uint64_t starts_told = 0;
    const auto clocking = [&] { return request.frame_starts && starts_told < request.frame_start_limit; };
    while (counting() || probing || trimming || reporting() || clocking()) {
        const eac3::AudioFrameEvent event = reader.next(&frame);
        if (event == eac3::AudioFrameEvent::frame_end) {
            // The trim search stops once the frame index plus one reaches kTrimProbeFrames. The
            // probe stops once the ended frames reach probe_limit.
            if (frames.audio_frame() + 1 >= kTrimProbeFrames) trimming = false;
            if (frames.frames_ended() >= request.probe_limit) probing = false;
            continue;
        }
        if (event != eac3::AudioFrameEvent::syncframe) {
            out.stopped = event == eac3::AudioFrameEvent::stopped;
            broken = event == eac3::AudioFrameEvent::failed;
            // A break the count would have read through fails the count;
            // one past the frames the task takes fails nothing.
            if (event == eac3::AudioFrameEvent::failed && (counting() || !request.count)) {
                if (request.count) out.transport = eac3::failure_status(frames.reader());
                if (request.report) scan.reader_failed(frames.reader());
            }
            break;
        }
        // Only the first syncframe of each audio frame matches starts_tokd's current value,
        // because starts_told is incremented right after it is reported. Each frame start is
        // therefore told once, in order.
        if (clocking() && frames.audio_frame() == starts_told) {
            request.frame_starts(frame.offset);
            ++starts_told;
        }
        const bool report_here = reporting();
        // With only the count or the clock left, no EMDF search is made.
        if (!probing && !trimming && !report_here) continue;
        emdf::Container container;
        bool present = false;
        const Status search = emdf::find_joc_emdf_optional(frame.data, static_cast<size_t>(frame.size), &present,
                                                           &container, joc::score_container_as_joc, nullptr);
        // The report sees every searched syncframe, including those without a JOC container,
        // before the skip below.
        if (report_here) scan.syncframe(frame, frames.audio_frame(), search, present, container);
        if (!search.ok() || !present) continue;
        if (probing) {
            out.joc_config = joc_config_of(frame, container);
            // The probe continues past a payload whose configuration does not parse (-1).
            probing = out.joc_config < 0;
        }
        if (trimming && trim_of(frame, container, &bytes, &out.trim)) {
            out.trim_found = true;
            trimming = false;
        }
    }
    // A frame still open counts. For example, 10 ended frames plus an open one give 11.
    out.audio_frames = frames.frames_ended() + (frames.frame_open() ? 1 : 0);
    // The refused rate is kept only when not a single audio frame was read.
    if (out.audio_frames == 0 && frames.rate_refused()) {
        out.rate_refused = true;
        out.refused_rate = frames.refused_rate();
    }
    // An audio frame ends where the next syncframe begins: the one open at
    // a break (a syncframe cut short, bytes that are none) has no end.
    out.whole_frames = broken ? frames.frames_ended() : out.audio_frames;
    if (request.report) {
        // Without a count, UINT64_MAX leaves the report bounded only by its own limit.
        out.report_status = scan.finish(request.count ? out.audio_frames : UINT64_MAX, &out.report);
    }
    return out;
}

int probe_joc_config(const std::string& stream_path) {
    SurveyRequest request;
    request.probe = true;
    return survey_stream(stream_path, request).joc_config;
}

namespace {

SurveyRequest joc_carriage_request() {
    SurveyRequest request;
    request.probe = true;
    request.probe_limit = kTrackProbeFrames;
    return request;
}

JocCarriage carriage_of(const StreamSurvey& survey, uint32_t* rate) {
    // A parsed configuration is checked first, then any audio frame at all. With neither, only a
    // refused rate gives other_rate.
    if (survey.joc_config >= 0) return JocCarriage::carried;
    if (survey.audio_frames > 0) return JocCarriage::absent;
    if (!survey.rate_refused) return JocCarriage::unknown;
    if (rate != nullptr) *rate = survey.refused_rate;
    return JocCarriage::other_rate;
}

}  // namespace

JocCarriage joc_carriage(const std::string& stream_path, uint32_t* rate) {
    return carriage_of(survey_stream(stream_path, joc_carriage_request()), rate);
}

JocCarriage joc_carriage(std::istream& stream, uint32_t* rate) {
    return carriage_of(survey_stream(stream, joc_carriage_request()), rate);
}

int joc_core_channels_of(int joc_config) {
    // Only a configuration with exactly 7 channels gives 7; every other value, including none,
    // gives 5.
    if (joc_config < 0) return 5;
    return joc::num_channels_for_config(static_cast<unsigned>(joc_config)) == 7 ? 7 : 5;
}

int probe_joc_core_channels(const std::string& stream_path) {
    return joc_core_channels_of(probe_joc_config(stream_path));
}

uint64_t count_audio_frames(const std::string& stream_path) {
    SurveyRequest request;
    request.count = true;
    return survey_stream(stream_path, request).audio_frames;
}

Status report_metadata(const Settings& settings, telemetry::EventBus* bus, const std::string& stream_path,
                       uint64_t frame_limit) {
    SurveyRequest request;
    request.report = true;
    request.report_lines = settings.print_metadata >= 2;
    request.report_limit = frame_limit;
    const StreamSurvey survey = survey_stream(stream_path, request);
    if (!survey.report_status.ok()) return survey.report_status;
    return write_metadata_report(settings, bus, survey.report);
}

Status probe_object_trim(const std::string& stream_path, oamd::OamdTrim* trim, bool* found) {
    bool local_found = false;
    // found is optional, so a local flag stands in when it is null.
    if (found == nullptr) found = &local_found;
    SurveyRequest request;
    request.trim = true;
    const StreamSurvey survey = survey_stream(stream_path, request);
    *found = survey.trim_found;
    if (survey.trim_found && trim != nullptr) *trim = survey.trim;
    // Failures inside the survey are not passed on: the status is always ok, and *found alone
    // tells the outcome.
    return Status{};
}

}  // namespace kyr::task
