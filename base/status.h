// Result record of every fallible internal operation, and the per-thread
// last error detail read through kyr_last_error_detail().
#pragma once

#include <string>

#include "kyr_base.h"

namespace kyr {

struct Status {
    kyr_error code = KYR_OK;
    std::string stage = "none";
    std::string message;

    // Success exactly when the code is 0; nothing else is examined.
    bool ok() const { return code == KYR_OK; }

    static Status fail(kyr_error code, std::string stage, std::string message);
};

// Sets (code != 0) or clears (code == 0) the calling thread's detail.
void record_error_detail(const Status& status) noexcept;

// The calling thread's detail text: "stage: message", or empty.
const std::string& last_error_detail();

// Table lookups behind kyr_error_name / kyr_error_stage.
const char* error_name(uint32_t code);
const char* error_stage(uint32_t code);

}  // namespace kyr
