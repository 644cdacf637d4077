// The task result as a pretty-printed JSON report: 20 members in a fixed
// order with fixed number formats, one member per line.
#pragma once

#include <string>

#include "base/status.h"
#include "kyr_task.h"

namespace kyr::task {

// Replaces *out with the JSON text of `result`.  A null `out` gives
// KYR_ERR_INVALID_ARGUMENT ("output", "null output").
Status result_to_json(const kyr_task_result& result, std::string* out);

}  // namespace kyr::task
