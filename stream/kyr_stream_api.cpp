// The exported kyr_stream_* functions: argument checks, the record's
// defaults, dispatch to the stream and the calling thread's error detail.
#include <cmath>
#include <exception>
#include <new>
#include <string>

#include "base/status.h"
#include "kyr_stream.h"
#include "stream/stream.h"

using kyr::Status;
using kyr::stream::Config;
using kyr::stream::Stream;

namespace {

// struct_size must equal these values exactly. Any other size is refused as an invalid argument
// before the record is read further.
constexpr uint32_t kConfigSize = 104;
constexpr uint32_t kInputSize = 64;
constexpr uint32_t kOutputSize = 64;

// Null strings become empty strings.
std::string text_of(const char* s) {
    return s == nullptr ? std::string() : std::string(s);
}

// The record with its defaults applied.
Config config_from(const kyr_stream_config& r) {
    Config c;
    c.input_kind = r.input_kind;
    c.output_kind = r.output_kind;
    c.speaker_layout_name = text_of(r.speaker_layout_name);
    // Zero selects a default: metadata offset 1473, binaural mode 3, rosella filterbank 1 and
    // kDefaultObjectDelay for the object delay. The other fields are copied as given.
    c.speaker_metadata_offset = r.speaker_metadata_offset == 0 ? 1473 : r.speaker_metadata_offset;
    c.binaural_mode = r.binaural_mode == 0 ? 3 : r.binaural_mode;
    c.hrtf_path = text_of(r.hrtf_path);
    c.kernels_path = text_of(r.kernels_path);
    // Zero asks for the default tail; creation checks the value as given.
    c.binaural_tail_seconds = r.binaural_tail_seconds;
    c.object_delay_samples =
        r.object_delay_samples == 0 ? static_cast<int32_t>(kyr::stream::kDefaultObjectDelay) : r.object_delay_samples;
    c.gain_db = r.gain_db;
    c.native_threads = r.native_threads;
    c.rosella_filterbank = r.rosella_filterbank == 0 ? 1 : r.rosella_filterbank;
    c.personalized_headphone_path = text_of(r.personalized_headphone_path);
    c.kyrhrtf_room = r.kyrhrtf_room;
    c.pcm_layout_name = text_of(r.pcm_layout_name);
    return c;
}

kyr_error finish(const Status& s) {
    // Every status, success included, goes through record_error_detail before its code is
    // returned.
    kyr::record_error_detail(s);
    return s.code;
}

// A failure escaping the stream's own guards (only allocation can throw
// here): reported like any other failure.
kyr_error escaped(kyr_error code, const char* message) noexcept {
    // Recording can itself throw. Catching that here keeps an exception from leaving this noexcept
    // function, which would terminate the program.
    try {
        kyr::record_error_detail(Status::fail(code, "render", message));
    } catch (...) {}
    return code;
}

// What a push took, through the caller's counts: `taken` through the count
// of its kind (bytes for E-AC-3, sample frames for the others); a push that
// fails also writes 0 through the other count, so that after any refusal
// both say what was taken.  The other count goes first: a caller that
// passes one variable for both reads `taken`.
kyr_error report_push(kyr_error code, bool bytes, size_t taken, uint32_t* frames_consumed, uint32_t* bytes_consumed) {
    // Example: an E-AC-3 push that fails after 100 bytes writes 0 through frames_consumed and then
    // 100 through bytes_consumed. If both point to one variable, the later write of 100 wins.
    uint32_t* own = bytes ? bytes_consumed : frames_consumed;
    uint32_t* other = bytes ? frames_consumed : bytes_consumed;
    if (code != KYR_OK && other != nullptr) *other = 0;
    if (own != nullptr) *own = static_cast<uint32_t>(taken);
    return code;
}

}  // namespace

extern "C" {

KYR_API kyr_error kyr_stream_create(const kyr_stream_config* config, kyr_stream** out) {
    if (config == nullptr || out == nullptr || config->struct_size != kConfigSize) return KYR_ERR_INVALID_ARGUMENT;
    // A null result means the stream could not be allocated.
    Stream* stream = Stream::make();
    if (stream == nullptr) return KYR_ERR_OUT_OF_MEMORY;
    try {
        // On failure, the stream is deleted, *out is left unset and the detail is recorded.
        const Status s = stream->create(config_from(*config));
        if (!s.ok()) {
            delete stream;
            kyr::record_error_detail(s);
            return s.code;
        }
    } catch (...) {
        // Any exception from config_from or create is reported as out of memory after the stream
        // is deleted.
        delete stream;
        return escaped(KYR_ERR_OUT_OF_MEMORY, "out of memory while creating the stream");
    }
    *out = stream;
    return KYR_OK;
}

KYR_API kyr_error kyr_stream_push(kyr_stream* handle, const kyr_stream_input* input, uint32_t* frames_consumed,
                                  uint32_t* bytes_consumed) {
    if (handle == nullptr || input == nullptr || input->struct_size != kInputSize) {
        return report_push(KYR_ERR_INVALID_ARGUMENT, false, 0, frames_consumed, bytes_consumed);
    }
    Stream* stream = static_cast<Stream*>(handle);
    // Only E-AC-3 counts bytes; every other kind counts sample frames.
    const bool bytes = input->kind == KYR_STREAM_PUSH_EAC3;
    // Declared outside the try, so the catch can still report what was taken before the throw.
    size_t count = 0;
    try {
        Status s;
        switch (input->kind) {
            case KYR_STREAM_PUSH_EAC3: s = stream->push_eac3(input->bytes, input->byte_count, &count); break;
            case KYR_STREAM_PUSH_OBJECTS16: s = stream->push_objects16(input->samples, input->frames, &count); break;
            case KYR_STREAM_PUSH_PCM_LAYOUT:
                // A sample rate of 0 is taken to mean 48 kHz.
                if (input->sample_rate != 0 && input->sample_rate != 48000) {
                    s = Status::fail(KYR_ERR_INVALID_ARGUMENT, "render", "PCM layout input must be 48 kHz");
                    break;
                }
                s = stream->push_pcm_layout(input->samples, input->frames, input->channels, &count);
                break;
            default:
                // Any other kind is pushed as a bed, with zero channels meaning 6.
                s = stream->push_bed(input->samples, input->frames, input->channels == 0 ? 6 : input->channels, &count);
                break;
        }
        return report_push(finish(s), bytes, count, frames_consumed, bytes_consumed);
    } catch (...) {
        return report_push(escaped(KYR_ERR_OUT_OF_MEMORY, "out of memory in the stream"), bytes, count, frames_consumed,
                           bytes_consumed);
    }
}

KYR_API kyr_error kyr_stream_pull(kyr_stream* handle, kyr_stream_output* output, uint32_t* frames_pulled) {
    if (handle == nullptr || output == nullptr || output->samples == nullptr || output->struct_size != kOutputSize) {
        return KYR_ERR_INVALID_ARGUMENT;
    }
    try {
        size_t pulled = 0;
        const Status s = static_cast<Stream*>(handle)->pull(output->samples, output->capacity_frames, &pulled);
        // On failure, frames_pulled and capacity_frames are left untouched.
        if (!s.ok()) return finish(s);
        if (frames_pulled != nullptr) *frames_pulled = static_cast<uint32_t>(pulled);
        // capacity_frames is overwritten with the count pulled. A caller that reuses the record
        // must restore its capacity before the next pull.
        output->capacity_frames = static_cast<uint32_t>(pulled);
        return KYR_OK;
    } catch (...) {
        return escaped(KYR_ERR_OUT_OF_MEMORY, "out of memory in the stream");
    }
}

KYR_API kyr_error kyr_stream_flush(kyr_stream* handle) {
    if (handle == nullptr) return KYR_ERR_INVALID_ARGUMENT;
    try {
        // flush and reset record their status like every other call.
        return finish(static_cast<Stream*>(handle)->flush());
    } catch (...) {
        return escaped(KYR_ERR_OUT_OF_MEMORY, "out of memory in the stream");
    }
}

KYR_API kyr_error kyr_stream_reset(kyr_stream* handle) {
    if (handle == nullptr) return KYR_ERR_INVALID_ARGUMENT;
    try {
        return finish(static_cast<Stream*>(handle)->reset());
    } catch (...) {
        return escaped(KYR_ERR_OUT_OF_MEMORY, "out of memory in the stream");
    }
}

KYR_API kyr_error kyr_stream_status(const kyr_stream* handle, kyr_stream_stats* stats) {
    if (handle == nullptr || stats == nullptr) return KYR_ERR_INVALID_ARGUMENT;
    // Two sizes are accepted: the short V1 form and the full form.
    if (stats->struct_size != KYR_STREAM_STATS_SIZE_V1 && stats->struct_size != KYR_STREAM_STATS_SIZE) {
        return KYR_ERR_INVALID_ARGUMENT;
    }
    const kyr::stream::Stats s = static_cast<const Stream*>(handle)->stats();
    stats->frames_processed = s.frames_processed;
    stats->frames_rendered = s.frames_rendered;
    stats->samples_processed = s.samples_processed;
    stats->samples_output = s.samples_output;
    stats->bytes_pushed = s.bytes_pushed;
    stats->frames_ready = s.frames_ready;
    // The reserved fields are always written as zero.
    stats->reserved_0 = 0;
    stats->reserved_1 = 0;
    stats->silent_frames = s.silent_frames;
    stats->capped_frames = s.capped_frames;
    stats->auto_selected_containers = s.auto_selected_containers;
    stats->chanmap_pair_notes = s.chanmap_pair_notes;
    stats->missing_bed_notes = s.missing_bed_notes;
    stats->output_channels = s.output_channels;
    stats->flushed = s.flushed;
    // The short form ends before this field: the caller's bytes stay.
    if (stats->struct_size == KYR_STREAM_STATS_SIZE) stats->truncated_joc_frames = s.truncated_joc_frames;
    return KYR_OK;
}

KYR_API kyr_error kyr_stream_destroy(kyr_stream* handle) {
    // A null handle is accepted, since deleting null does nothing; the result is always KYR_OK.
    delete static_cast<Stream*>(handle);
    return KYR_OK;
}

}  // extern "C"
