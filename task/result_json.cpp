/*
 * Builds the JSON report of a task result as an ordered list of name and value pairs, each value
 * already rendered as JSON text, which json::pretty_object then lays out. Integers are written as
 * unsigned decimals, times with six decimals, the peak with up to nine significant digits, and
 * fixed-size text fields quoted. The two track members are inserted between the error members and
 * the rest, so that the order stays fixed.
 */
#include "task/result_json.h"

#include <vector>

#include "base/mini_json.h"
#include "task/task_records.h"
#include "task/task_settings.h"

namespace kyr::task {

namespace {

std::string integer(uint64_t value) {
    // The cast makes the argument match %llu whatever type uint64_t is on the platform.
    return fmt("%llu", static_cast<unsigned long long>(value));
}

std::string fixed6(double value) {
    return fmt("%.6f", value);
}

template <size_t N>
std::string string_field(const char (&field)[N]) {
    // N comes from the array's type, so each fixed-size field passes its own capacity.
    return json::quote(std::string(field_text(field, N)));
}

}  // namespace

const char* track_codec_name(uint32_t codec) {
    switch (codec) {
        case KYR_TRACK_CODEC_AC3: return "AC-3";
        case KYR_TRACK_CODEC_EAC3: return "E-AC-3";
        // Any other codec is written as the quoted empty string.
        default: return "";
    }
}

Status result_to_json(const kyr_task_result& result, std::string* out) {
    if (out == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, "output", "null output");
    std::vector<json::Field> fields = {
        {"status", integer(result.status)},
        {"error_code", integer(static_cast<uint32_t>(result.error_code))},
        {"error_stage", string_field(result.error_stage)},
        {"error_message", string_field(result.error_message)},
    };
    // The track of a container of several audio tracks: its stream number
    // and codec.
    if (result.input_track != 0) {
        // The stored track number is one-based, with 0 meaning no track, while the report gives a
        // zero-based stream number: a stored 2 is written as 1.
        fields.push_back({"input_track", integer(result.input_track - 1u)});
        fields.push_back({"input_track_codec", json::quote(track_codec_name(result.input_track_codec))});
    }
    const std::vector<json::Field> rest = {
        {"input_frames", integer(result.input_frames)},
        {"output_samples", integer(result.output_samples)},
        {"duration_sec", fixed6(result.duration_sec)},
        {"output_format_actual", integer(result.output_format_actual)},
        {"output_peak", fmt("%.9g", result.output_peak)},
        {"output_over_unity_values", integer(result.output_over_unity_values)},
        {"output_file_bytes", integer(result.output_file_bytes)},
        {"output_sha256", string_field(result.output_sha256)},
        {"oamd_payloads", integer(result.oamd_payloads)},
        {"oamd_transitions", integer(result.oamd_transitions)},
        {"t_decode_bed", fixed6(result.t_decode_bed)},
        {"t_render", fixed6(result.t_render)},
        {"t_write", fixed6(result.t_write)},
        {"t_render_dsp", fixed6(result.t_render_dsp)},
        {"t_write_file", fixed6(result.t_write_file)},
        {"t_total", fixed6(result.t_total)},
    };
    fields.insert(fields.end(), rest.begin(), rest.end());
    *out = json::pretty_object(fields);
    return Status{};
}

}  // namespace kyr::task
