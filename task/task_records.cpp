/*
 * Reads and writes the text fields of the fixed-size C result record and sets its failure. Texts
 * go into char arrays padded with NULs, and are read back as views that never pass the array.
 * settle_failure touches only a result still marked OK, so a failed status never reports success
 * and an earlier failure's details stay as they are.
 */
#include "task/task_records.h"

#include <cstring>

#include "base/utf8_text.h"

namespace kyr::task {

void copy_text(char* dst, size_t capacity, std::string_view text) noexcept {
    if (dst == nullptr || capacity == 0) return;
    // Messages show texts from outside escaped: no escape is cut short.
    const size_t n = utf8::whole_units_prefix(text, capacity - 1);
    if (n > 0) std::memcpy(dst, text.data(), n);
    std::memset(dst + n, 0, capacity - n);
}

std::string_view field_text(const char* field, size_t capacity) noexcept {
    if (field == nullptr) return {};
    const void* nul = std::memchr(field, 0, capacity);
    // With no NUL, the whole capacity is the text, so an unterminated field is never read past its
    // end.
    const size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - field) : capacity;
    return std::string_view(field, n);
}

void reset_result(kyr_task_result* result) noexcept {
    if (result == nullptr) return;
    std::memset(static_cast<void*>(result), 0, sizeof(*result));
    result->struct_size = kTaskResultSize;
    result->version = kTaskResultVersion;
}

void fill_failure(kyr_task_result* result, kyr_error code, std::string_view stage, std::string_view message) noexcept {
    if (result == nullptr) return;
    result->status = KYR_TASK_STATUS_FAILED;
    result->error_code = code;
    copy_text(result->error_stage, sizeof(result->error_stage), stage);
    copy_text(result->error_message, sizeof(result->error_message), message);
}

void settle_failure(kyr_task_result* result, kyr_error code, std::string_view stage,
                    std::string_view message) noexcept {
    // A code of KYR_OK, or a result already failed or cancelled, leaves the record unchanged.
    if (code != KYR_OK && result != nullptr && result->status == KYR_TASK_STATUS_OK) {
        fill_failure(result, code, stage, message);
    }
}

}  // namespace kyr::task
