/* Exported C interface of libkyr_core: result codes, stages, and the
 * version, build and error functions.  Include kyr_core.h for everything. */
#ifndef KYR_BASE_H
#define KYR_BASE_H

#include <stddef.h>
#include <stdint.h>

#if defined(KYR_BUILDING_LIBRARY)
#define KYR_API __attribute__((visibility("default")))
#else
#define KYR_API
#endif

#ifdef __cplusplus
#define KYR_EXTERN_C_BEGIN extern "C" {
#define KYR_EXTERN_C_END }
#define KYR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KYR_EXTERN_C_BEGIN
#define KYR_EXTERN_C_END
#define KYR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

KYR_EXTERN_C_BEGIN

/* Result codes of every fallible kyr_ function (0 is success). */
typedef enum kyr_error {
    KYR_OK = 0,
    KYR_ERR_INVALID_ARGUMENT = 1,
    KYR_ERR_INVALID_CONFIG = 2,
    KYR_ERR_OUT_OF_MEMORY = 3,
    KYR_ERR_IO = 4,
    KYR_ERR_UNSUPPORTED_PLATFORM = 5,
    KYR_ERR_LIBRARY_MISSING = 6,
    KYR_ERR_INPUT_NOT_FOUND = 7,
    KYR_ERR_INPUT_FORMAT = 8,
    KYR_ERR_EAC3_SYNCFRAME = 9,
    KYR_ERR_EMDF_TRANSPORT = 10,
    KYR_ERR_EMDF_SYNTAX = 11,
    KYR_ERR_JOC_SYNTAX = 12,
    KYR_ERR_JOC_UNSUPPORTED_VARIANT = 13,
    KYR_ERR_OAMD_SYNTAX = 14,
    KYR_ERR_OAMD_UNSUPPORTED_VARIANT = 15,
    KYR_ERR_BITSTREAM_TRUNCATED = 16,
    KYR_ERR_BITSTREAM_PADDING = 17,
    KYR_ERR_HRTF_NOT_FOUND = 18,
    KYR_ERR_HRTF_FORMAT = 19,
    KYR_ERR_HRTF_VERSION = 20,
    KYR_ERR_HRTF_HASH = 21,
    KYR_ERR_HRTF_UNSUPPORTED_CONVENTION = 22,
    KYR_ERR_LAYOUT_UNSUPPORTED = 23,
    KYR_ERR_RENDER_FAILED = 24,
    KYR_ERR_OUTPUT_OPEN = 25,
    KYR_ERR_OUTPUT_WRITE = 26,
    KYR_ERR_OUTPUT_CLIP_ABORT = 27,
    KYR_ERR_ADM_VALIDATION = 28,
    KYR_ERR_CANCELLED = 29,
    KYR_ERR_STATE = 30,
    KYR_ERR_NOT_SUPPORTED = 31,
    KYR_ERR_INTERNAL = 32
} kyr_error;

KYR_STATIC_ASSERT(sizeof(kyr_error) == 4, "kyr_error is a 32-bit enumeration");

/* Pipeline stages reported in events and results. */
typedef enum kyr_stage {
    KYR_STAGE_IDLE = 0,
    KYR_STAGE_INPUT = 1,
    KYR_STAGE_METADATA = 2,
    KYR_STAGE_DECODE = 3,
    KYR_STAGE_JOC = 4,
    KYR_STAGE_RENDER = 5,
    KYR_STAGE_OUTPUT = 6,
    KYR_STAGE_DONE = 7
} kyr_stage;

/* Version, build and error functions: they never fail and may be called at
 * any time from any thread. */
KYR_API uint32_t kyr_abi_version(void);
KYR_API const char* kyr_version_string(void);
KYR_API const char* kyr_build_info(void);
KYR_API uint32_t kyr_event_size(void);
KYR_API uint32_t kyr_task_config_size(void);
KYR_API uint32_t kyr_task_result_size(void);
KYR_API const char* kyr_error_name(kyr_error code);
KYR_API const char* kyr_error_stage(kyr_error code);
/* The calling thread's last error detail ("stage: message"), or "". */
KYR_API const char* kyr_last_error_detail(void);

/* Byte length of the AC-3/E-AC-3 syncframe whose header starts at `offset`:
 * 0 with the length stored, 9 no valid complete header there, 16 the frame
 * runs past `len`, 1 a null pointer. */
KYR_API kyr_error kyr_eac3_frame_bytes(const uint8_t* data, size_t len, size_t offset, size_t* frame_bytes);

KYR_EXTERN_C_END

#endif /* KYR_BASE_H */
