// Exported version, build and error functions.
#include "core/kyr_api.h"

#include "core/eac3_reader.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace kyr::api {

kyr_error arg_fail(const char* message) noexcept {
    try {
        record_error_detail(Status::fail(KYR_ERR_INVALID_ARGUMENT, "core", message));
    } catch (...) {
        record_error_detail(Status{});
    }
    return KYR_ERR_INVALID_ARGUMENT;
}

kyr_error record_failure(const Status& status) noexcept {
    record_error_detail(status);
    return status.code;
}

}  // namespace kyr::api

namespace {

#if defined(__clang__)
#define KYR_COMPILER_NAME "Clang"
#define KYR_COMPILER_MAJOR __clang_major__
#define KYR_COMPILER_MINOR __clang_minor__
#elif defined(__GNUC__)
#define KYR_COMPILER_NAME "GCC"
#define KYR_COMPILER_MAJOR __GNUC__
#define KYR_COMPILER_MINOR __GNUC_MINOR__
#else
#define KYR_COMPILER_NAME "unknown"
#define KYR_COMPILER_MAJOR 0
#define KYR_COMPILER_MINOR 0
#endif

const char* language_standard() {
#if __cplusplus > 202002L
    return "C++23";
#elif __cplusplus >= 202002L
    return "C++20";
#elif __cplusplus >= 201703L
    return "C++17";
#else
    return "C++";
#endif
}

std::string make_build_info() {
    std::string text = "kyr_core 0.1.0-m1 (";
    text += KYR_COMPILER_NAME;
    text += ' ';
    text += std::to_string(KYR_COMPILER_MAJOR);
    text += '.';
    text += std::to_string(KYR_COMPILER_MINOR);
    text += ", x64, ";
    text += language_standard();
    text += ')';
    return text;
}

// The code's 32 bits as an unsigned integer, copied rather than loaded as a
// kyr_error: C++ gives an enum object outside its enumerators' range no value.
uint32_t raw_code(const kyr_error& code) {
    uint32_t raw = 0;
    static_assert(sizeof raw == sizeof code);
    std::memcpy(&raw, &code, sizeof raw);
    return raw;
}

}  // namespace

extern "C" {

KYR_API uint32_t kyr_abi_version(void) {
    return 6;
}

KYR_API const char* kyr_version_string(void) {
    return "1.3.3";
}

KYR_API const char* kyr_build_info(void) {
    // Built once under the thread-safe initialisation of function statics.
    // Should that allocation fail, no exception leaves the library: the
    // fixed part of the description stands in until a later call succeeds.
    try {
        static const std::string info = make_build_info();
        return info.c_str();
    } catch (...) {
        return "kyr_core 0.1.0-m1";
    }
}

KYR_API uint32_t kyr_event_size(void) {
    return 408;
}
KYR_API uint32_t kyr_task_config_size(void) {
    return 208;
}
KYR_API uint32_t kyr_task_result_size(void) {
    return 752;
}

// A C caller may pass any 32-bit code, also ones no kyr_error enumerator
// covers (-1, 1000); the bits are read as an integer, never as the enum.
KYR_API const char* kyr_error_name(kyr_error code) {
    return kyr::error_name(raw_code(code));
}

KYR_API const char* kyr_error_stage(kyr_error code) {
    return kyr::error_stage(raw_code(code));
}

KYR_API const char* kyr_last_error_detail(void) {
    return kyr::last_error_detail().c_str();
}

}  // extern "C"

// Inspection of one syncframe's length.

extern "C" KYR_API kyr_error kyr_eac3_frame_bytes(const uint8_t* data, size_t len, size_t offset, size_t* frame_bytes) {
    if (data == nullptr || frame_bytes == nullptr) {
        return kyr::api::arg_fail("kyr_eac3_frame_bytes requires data and out_frame_bytes");
    }
    const kyr_error rc = kyr::eac3::FrameReader::frame_bytes(data, len, offset, frame_bytes);
    if (rc != KYR_OK) {
        try {
            kyr::record_error_detail(kyr::Status::fail(
                rc, "eac3_transport", "invalid or truncated E-AC-3 syncframe at byte " + std::to_string(offset)));
        } catch (...) {
            kyr::record_error_detail(kyr::Status{});
        }
    }
    return rc;
}
