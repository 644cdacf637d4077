// The task records of the exported interface seen from inside the library:
// the cancel token's definition and small helpers that fill the records.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kyr_task.h"

// One 32-bit flag: 0 while running, 1 once cancellation was requested.  The
// request is an atomic store and the query an atomic load; the flag guards no
// other data, so relaxed ordering suffices.
struct kyr_cancel_token {
    std::atomic<uint32_t> flag{0};
};

namespace kyr::task {

// Copies `text` into the fixed field `dst` of `capacity` bytes: cut to
// capacity - 1 bytes at most, between two characters or escapes
// (utf8::unit_length, never inside one), NUL-terminated, every byte after
// the text zeroed.
void copy_text(char* dst, size_t capacity, std::string_view text) noexcept;

// The text of a fixed field: its bytes up to the first NUL, never beyond
// `capacity`.
std::string_view field_text(const char* field, size_t capacity) noexcept;

// Zeroes the record, then sets struct_size 752 and version 2.
void reset_result(kyr_task_result* result) noexcept;

// Fills the failure into the record (may be null): status failed, the
// code, the stage word and the message, each cut to its field.
void fill_failure(kyr_task_result* result, kyr_error code, std::string_view stage, std::string_view message) noexcept;

// A task that ended with `code` other than 0 never leaves its result
// reporting success: the failure is filled in when the record still says
// status 0 (every failure and cancellation of the task fills its own).
void settle_failure(kyr_task_result* result, kyr_error code, std::string_view stage, std::string_view message) noexcept;

// True when the token is set and requested (a null token never is).
inline bool cancel_requested(const kyr_cancel_token* token) noexcept {
    return token != nullptr && token->flag.load(std::memory_order_relaxed) != 0;
}

inline constexpr uint32_t kTaskConfigSize = 208;
inline constexpr uint32_t kTaskResultSize = 752;
inline constexpr uint32_t kTaskResultVersion = 2;
inline constexpr uint32_t kTaskReportSize = 536;

}  // namespace kyr::task
