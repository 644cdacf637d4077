// Exported task functions: cancel tokens, validation, execution and the
// result JSON.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kyr_task.h"
#include "task/result_json.h"
#include "task/task.h"
#include "task/task_records.h"
#include "task/task_settings.h"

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
    if (config == nullptr || config->struct_size != kyr::task::kTaskConfigSize) {
        return KYR_ERR_INVALID_ARGUMENT;
    }
    try {
        std::vector<kyr_validation_issue> list;
        uint32_t errors = 0;
        kyr::task::validate(*config, &list, &errors);
        const auto total = static_cast<uint32_t>(list.size());
        if (count != nullptr) *count = total;
        if (issues != nullptr && capacity != 0) {
            const uint32_t n = total < capacity ? total : capacity;
            if (n > 0) std::memcpy(issues, list.data(), n * sizeof(kyr_validation_issue));
        }
        return errors != 0 ? KYR_ERR_INVALID_CONFIG : KYR_OK;
    } catch (const std::bad_alloc&) {
        return KYR_ERR_OUT_OF_MEMORY;
    } catch (...) {
        return KYR_ERR_INTERNAL;
    }
}

KYR_API int kyr_task_execute(const kyr_task_config* config, const kyr_event_sink* sink, kyr_task_result* result) {
    if (config == nullptr || config->struct_size != kyr::task::kTaskConfigSize) {
        return KYR_ERR_INVALID_ARGUMENT;
    }
    if (result != nullptr) kyr::task::reset_result(result);
    kyr_error code = KYR_ERR_INTERNAL;
    std::string stage = "task";
    std::string message = "the task ended with an unexpected error";
    try {
        const kyr::Status status = kyr::task::run(*config, sink, result);
        code = status.code;
        stage = status.stage;
        message = status.message;
    } catch (const std::bad_alloc&) {
        code = KYR_ERR_OUT_OF_MEMORY;
        message = "the task ran out of memory";
    } catch (...) {}
    // A non-zero return never leaves the result reporting success.
    if (code != KYR_OK && result != nullptr && result->status == KYR_TASK_STATUS_OK) {
        result->status = KYR_TASK_STATUS_FAILED;
        result->error_code = code;
        kyr::task::copy_text(result->error_stage, sizeof(result->error_stage), stage);
        kyr::task::copy_text(result->error_message, sizeof(result->error_message), message);
    }
    return code;
}

KYR_API int kyr_task_result_to_json(const kyr_task_result* result, char* buffer, size_t capacity, size_t* needed) {
    if (result == nullptr) return KYR_ERR_INVALID_ARGUMENT;
    try {
        std::string text;
        const kyr::Status status = kyr::task::result_to_json(*result, &text);
        if (!status.ok()) return status.code;
        const size_t size = text.size() + 1;
        if (needed != nullptr) *needed = size;
        if (buffer == nullptr) return KYR_OK;
        if (capacity < size) return KYR_ERR_INVALID_ARGUMENT;
        std::memcpy(buffer, text.c_str(), size);
        return KYR_OK;
    } catch (const std::bad_alloc&) {
        return KYR_ERR_OUT_OF_MEMORY;
    } catch (...) {
        return KYR_ERR_INTERNAL;
    }
}
