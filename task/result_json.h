// The task result as a pretty-printed JSON report: 20 members in a fixed
// order with fixed number formats, one member per line; 22 when the input
// is a container of several audio tracks ("input_track" and
// "input_track_codec" after "error_message").
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"
#include "kyr_task.h"

namespace kyr::task {

// Replaces *out with the JSON text of `result`.  A null `out` gives
// KYR_ERR_INVALID_ARGUMENT ("output", "null output").
Status result_to_json(const kyr_task_result& result, std::string* out);

// "E-AC-3" or "AC-3" for a KYR_TRACK_CODEC_* value; empty for any other.
const char* track_codec_name(uint32_t codec);

}  // namespace kyr::task
