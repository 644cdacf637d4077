/*
 * Maps each kyr_error code to its name and pipeline stage through a table indexed by the code
 * value. It also builds failing Status values and keeps a per-thread detail string, which
 * record_error_detail writes and last_error_detail reads.
 */
#include "base/status.h"

#include <utility>

namespace kyr {

namespace {

struct ErrorEntry {
    const char* name;
    const char* stage;
};

// Row i describes code i, so the rows must follow kyr_error's values; the static_assert checks
// only the count.
constexpr ErrorEntry kErrorTable[] = {
    {"KYR_OK", "core"},
    {"KYR_ERR_INVALID_ARGUMENT", "core"},
    {"KYR_ERR_INVALID_CONFIG", "core"},
    {"KYR_ERR_OUT_OF_MEMORY", "core"},
    {"KYR_ERR_IO", "core"},
    {"KYR_ERR_UNSUPPORTED_PLATFORM", "core"},
    {"KYR_ERR_LIBRARY_MISSING", "core"},
    {"KYR_ERR_INPUT_NOT_FOUND", "eac3_transport"},
    {"KYR_ERR_INPUT_FORMAT", "eac3_transport"},
    {"KYR_ERR_EAC3_SYNCFRAME", "eac3_transport"},
    {"KYR_ERR_EMDF_TRANSPORT", "emdf"},
    {"KYR_ERR_EMDF_SYNTAX", "emdf"},
    {"KYR_ERR_JOC_SYNTAX", "joc"},
    {"KYR_ERR_JOC_UNSUPPORTED_VARIANT", "joc"},
    {"KYR_ERR_OAMD_SYNTAX", "oamd"},
    {"KYR_ERR_OAMD_UNSUPPORTED_VARIANT", "oamd"},
    {"KYR_ERR_BITSTREAM_TRUNCATED", "bitstream"},
    {"KYR_ERR_BITSTREAM_PADDING", "bitstream"},
    {"KYR_ERR_HRTF_NOT_FOUND", "hrtf"},
    {"KYR_ERR_HRTF_FORMAT", "hrtf"},
    {"KYR_ERR_HRTF_VERSION", "hrtf"},
    {"KYR_ERR_HRTF_HASH", "hrtf"},
    {"KYR_ERR_HRTF_UNSUPPORTED_CONVENTION", "hrtf"},
    {"KYR_ERR_LAYOUT_UNSUPPORTED", "render"},
    {"KYR_ERR_RENDER_FAILED", "render"},
    {"KYR_ERR_OUTPUT_OPEN", "output"},
    {"KYR_ERR_OUTPUT_WRITE", "output"},
    {"KYR_ERR_OUTPUT_CLIP_ABORT", "output"},
    {"KYR_ERR_ADM_VALIDATION", "output"},
    {"KYR_ERR_CANCELLED", "task"},
    {"KYR_ERR_STATE", "task"},
    {"KYR_ERR_NOT_SUPPORTED", "task"},
    {"KYR_ERR_INTERNAL", "task"},
};

constexpr uint32_t kErrorCount = sizeof(kErrorTable) / sizeof(kErrorTable[0]);
static_assert(kErrorCount == 33, "codes 0 to 32");

// Each thread sees only the detail it recorded. The reference that last_error_detail returns names
// this thread's string and shows later changes to it.
thread_local std::string t_detail;

}  // namespace

Status Status::fail(kyr_error code, std::string stage, std::string message) {
    Status s;
    s.code = code;
    s.stage = std::move(stage);
    s.message = std::move(message);
    return s;
}

// Example: stage "hrtf" and message "bad header" give "hrtf: bad header"; the reserve leaves room
// for the two-character separator.
void record_error_detail(const Status& status) noexcept {
    if (status.code == KYR_OK) {
        t_detail.clear();
        return;
    }
    try {
        std::string text;
        text.reserve(status.stage.size() + 2 + status.message.size());
        text += status.stage;
        text += ": ";
        text += status.message;
        t_detail = std::move(text);
    } catch (...) {
        // Out of memory while composing the text: keep no stale detail.
        t_detail.clear();
    }
}

const std::string& last_error_detail() {
    return t_detail;
}

const char* error_name(uint32_t code) {
    // Codes past the table get fallback text instead of an out-of-range read: 40 gives
    // KYR_ERR_UNKNOWN here and "core" from error_stage.
    return code < kErrorCount ? kErrorTable[code].name : "KYR_ERR_UNKNOWN";
}

const char* error_stage(uint32_t code) {
    return code < kErrorCount ? kErrorTable[code].stage : "core";
}

}  // namespace kyr
