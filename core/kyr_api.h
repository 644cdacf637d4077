// Helpers shared by the exported kyr_ functions of the core subsystem.
#pragma once

#include "base/status.h"

namespace kyr::api {

// Argument failure of an exported function: records {1, "core", message}
// as the calling thread's detail and returns KYR_ERR_INVALID_ARGUMENT.
kyr_error arg_fail(const char* message) noexcept;

// Records a failed Status as the detail and returns its code.
kyr_error record_failure(const Status& status) noexcept;

}  // namespace kyr::api
