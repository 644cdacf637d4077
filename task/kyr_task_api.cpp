// Exported task functions: cancel tokens, validation, execution and the
// result JSON.
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/status.h"
#include "kyr_task.h"
#include "task/result_json.h"
#include "task/task.h"
#include "task/task_records.h"
#include "task/task_settings.h"

using kyr::Status;

namespace {

// Why a configuration record cannot be read at all.
Status record_refusal(const kyr_task_config* config) {
    if (config == nullptr) return Status::fail(KYR_ERR_INVALID_ARGUMENT, "config", "the task configuration is NULL");
    return Status::fail(KYR_ERR_INVALID_ARGUMENT, "config",
                        kyr::task::fmt("kyr_task_config.struct_size must be %u (got %u)", kyr::task::kTaskConfigSize,
                                       config->struct_size));
}

// Records the outcome as the thread's detail and returns its code; when
// even the detail's text cannot be made, the code still is the outcome.
int finish(kyr_error code, const char* stage, const std::string& message) noexcept {
    try {
        kyr::record_error_detail(Status::fail(code, stage, message));
    } catch (...) {}
    return code;
}
int finish(const Status& outcome) noexcept {
    kyr::record_error_detail(outcome);
    return outcome.code;
}

// Why a result record of another size than this library's is refused.
Status result_refusal(const kyr_task_result* result) {
    return Status::fail(KYR_ERR_INVALID_ARGUMENT, "config",
                        kyr::task::fmt("kyr_task_result.struct_size must be %u, or 0 for a zeroed record (got %u)",
                                       kyr::task::kTaskResultSize, result->struct_size));
}

// The task behind both execute functions; with `report`, the caller's
// report of its result (kyr_task_execute_reported), which a task that does
// not run (a record refused) never writes.
int execute(const kyr_task_config* config, const kyr_event_sink* sink, kyr_task_result* result,
            kyr::task::ResultReport* report) {
    const auto not_run = [report](const Status& refused) {
        if (report == nullptr) return;
        report->error = EINVAL;
        report->reason = "the task did not run: " + refused.stage + ": " + refused.message;
    };
    if (config == nullptr || config->struct_size != kyr::task::kTaskConfigSize) {
        try {
            const Status refused = record_refusal(config);
            // The result is the caller's record of this library only when
            // its own size says so: a caller whose configuration has another
            // size may hold a result of another size too.
            if (result != nullptr && result->struct_size == kyr::task::kTaskResultSize) {
                kyr::task::reset_result(result);
                kyr::task::fill_failure(result, refused.code, refused.stage, refused.message);
            }
            not_run(refused);
            return finish(refused);
        } catch (...) {
            return finish(KYR_ERR_INVALID_ARGUMENT, "config", "the task configuration cannot be read");
        }
    }
    // A record of another size is not this library's to fill: writing 752
    // bytes would run past its end.  A zeroed record (0) is taken as one.
    if (result != nullptr && result->struct_size != 0 && result->struct_size != kyr::task::kTaskResultSize) {
        try {
            const Status refused = result_refusal(result);
            not_run(refused);
            return finish(refused);
        } catch (...) {
            return finish(KYR_ERR_INVALID_ARGUMENT, "config", "the task result record has another size");
        }
    }
    // The report is the result's text: a caller without a record of its own
    // still has one written.
    kyr_task_result own;
    if (result == nullptr && report != nullptr) result = &own;
    if (result != nullptr) kyr::task::reset_result(result);
    kyr_error code = KYR_ERR_INTERNAL;
    std::string stage = "task";
    std::string message = "the task ended with an unexpected error";
    try {
        const Status status = kyr::task::run(*config, sink, result, report);
        code = status.code;
        stage = status.stage;
        message = status.message;
    } catch (const std::bad_alloc&) {
        code = KYR_ERR_OUT_OF_MEMORY;
        message = "the task ran out of memory";
    } catch (...) {}
    kyr::task::settle_failure(result, code, stage, message);
    if (code == KYR_OK) return finish(Status{});
    return finish(code, stage.c_str(), message);
}

}  // namespace

KYR_API kyr_cancel_token* kyr_cancel_token_create(void) {
    return new (std::nothrow) kyr_cancel_token();
}

KYR_API void kyr_cancel_token_request(kyr_cancel_token* token) {
    if (token != nullptr) token->flag.store(1, std::memory_order_relaxed);
}

KYR_API int kyr_cancel_token_is_requested(const kyr_cancel_token* token) {
    return kyr::task::cancel_requested(token) ? 1 : 0;
}

KYR_API void kyr_cancel_token_destroy(kyr_cancel_token* token) {
    delete token;
}

KYR_API int kyr_task_validate(const kyr_task_config* config, kyr_validation_issue* issues, uint32_t capacity,
                              uint32_t* count) {
    try {
        if (config == nullptr || config->struct_size != kyr::task::kTaskConfigSize) {
            return finish(record_refusal(config));
        }
        std::vector<kyr_validation_issue> list;
        uint32_t errors = 0;
        kyr::task::validate(*config, &list, &errors);
        const auto total = static_cast<uint32_t>(list.size());
        if (count != nullptr) *count = total;
        if (issues != nullptr && capacity != 0) {
            const uint32_t n = total < capacity ? total : capacity;
            if (n > 0) std::memcpy(issues, list.data(), n * sizeof(kyr_validation_issue));
        }
        if (errors == 0) return finish(Status{});
        // The words kyr_task_execute fails with on the same configuration:
        // its first error.
        for (const kyr_validation_issue& issue : list) {
            if (issue.severity >= KYR_SEVERITY_ERROR) {
                const std::string_view message = kyr::task::field_text(issue.message, sizeof(issue.message));
                return finish(KYR_ERR_INVALID_CONFIG, "config", std::string(message));
            }
        }
        return finish(KYR_ERR_INVALID_CONFIG, "config", "configuration errors");
    } catch (const std::bad_alloc&) {
        return finish(KYR_ERR_OUT_OF_MEMORY, "task", "out of memory while validating the task");
    } catch (...) {
        return finish(KYR_ERR_INTERNAL, "task", "unexpected failure while validating the task");
    }
}

KYR_API int kyr_task_execute(const kyr_task_config* config, const kyr_event_sink* sink, kyr_task_result* result) {
    return execute(config, sink, result, nullptr);
}

KYR_API int kyr_task_execute_reported(const kyr_task_config* config, const kyr_event_sink* sink,
                                      kyr_task_result* result, kyr_task_report* report) {
    // Only a record of this library's size is read whole, or written.
    if (report == nullptr) return finish(KYR_ERR_INVALID_ARGUMENT, "config", "the task report record is NULL");
    if (report->struct_size != kyr::task::kTaskReportSize) {
        try {
            return finish(KYR_ERR_INVALID_ARGUMENT, "config",
                          kyr::task::fmt("kyr_task_report.struct_size must be %u (got %u)", kyr::task::kTaskReportSize,
                                         report->struct_size));
        } catch (...) {
            return finish(KYR_ERR_INVALID_ARGUMENT, "config", "the task report record has another size");
        }
    }
    report->written = 0;
    report->error = EINVAL;
    report->reserved = 0;
    if (report->path == nullptr || report->path[0] == '\0') {
        kyr::task::copy_text(report->reason, sizeof(report->reason), "no report path (kyr_task_report.path is empty)");
        return finish(KYR_ERR_INVALID_ARGUMENT, "config", "kyr_task_report.path is required");
    }
    kyr::task::copy_text(report->reason, sizeof(report->reason), "the task ended before its report was written");
    try {
        kyr::task::ResultReport reported;
        reported.path = report->path;
        reported.error = EIO;
        reported.reason = "the task ended before its report was written";
        const int code = execute(config, sink, result, &reported);
        report->written = reported.written ? 1u : 0u;
        report->error = reported.written ? 0 : reported.error;
        kyr::task::copy_text(report->reason, sizeof(report->reason), reported.reason);
        return code;
    } catch (const std::bad_alloc&) {
        return finish(KYR_ERR_OUT_OF_MEMORY, "task", "the task ran out of memory");
    }
}

KYR_API int kyr_task_result_to_json(const kyr_task_result* result, char* buffer, size_t capacity, size_t* needed) {
    // A success leaves the detail alone: it still tells why the task whose
    // result this is failed.
    if (result == nullptr) return finish(KYR_ERR_INVALID_ARGUMENT, "output", "the task result is NULL");
    // Only a record of this library's size is read whole.
    try {
        if (result->struct_size != kyr::task::kTaskResultSize) {
            return finish(KYR_ERR_INVALID_ARGUMENT, "output",
                          kyr::task::fmt("kyr_task_result.struct_size must be %u (got %u)", kyr::task::kTaskResultSize,
                                         result->struct_size));
        }
        std::string text;
        const Status status = kyr::task::result_to_json(*result, &text);
        if (!status.ok()) return finish(status);
        const size_t size = text.size() + 1;
        if (needed != nullptr) *needed = size;
        if (buffer == nullptr) return KYR_OK;
        if (capacity < size) {
            return finish(KYR_ERR_INVALID_ARGUMENT, "output",
                          "the buffer holds " + std::to_string(capacity) + " bytes, the result's JSON text needs " +
                              std::to_string(size));
        }
        std::memcpy(buffer, text.c_str(), size);
        return KYR_OK;
    } catch (const std::bad_alloc&) {
        return finish(KYR_ERR_OUT_OF_MEMORY, "output", "out of memory while writing the result's JSON text");
    } catch (...) {
        return finish(KYR_ERR_INTERNAL, "output", "unexpected failure while writing the result's JSON text");
    }
}
