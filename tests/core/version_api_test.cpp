// The exported version and error functions, called as a client would.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "core/kyr_api.h"
#include "kyr_core.h"

namespace {

// One expected row: an error code with its name and stage.
struct ErrorRow {
    int code;
    const char* name;
    const char* stage;
};

// Codes 0 to 32 each have their own name and stage; 33, −1 and 1000 fall back to KYR_ERR_UNKNOWN
// in stage core.
const ErrorRow kRows[] = {
    {0, "KYR_OK", "core"},
    {1, "KYR_ERR_INVALID_ARGUMENT", "core"},
    {2, "KYR_ERR_INVALID_CONFIG", "core"},
    {3, "KYR_ERR_OUT_OF_MEMORY", "core"},
    {4, "KYR_ERR_IO", "core"},
    {5, "KYR_ERR_UNSUPPORTED_PLATFORM", "core"},
    {6, "KYR_ERR_LIBRARY_MISSING", "core"},
    {7, "KYR_ERR_INPUT_NOT_FOUND", "eac3_transport"},
    {8, "KYR_ERR_INPUT_FORMAT", "eac3_transport"},
    {9, "KYR_ERR_EAC3_SYNCFRAME", "eac3_transport"},
    {10, "KYR_ERR_EMDF_TRANSPORT", "emdf"},
    {11, "KYR_ERR_EMDF_SYNTAX", "emdf"},
    {12, "KYR_ERR_JOC_SYNTAX", "joc"},
    {13, "KYR_ERR_JOC_UNSUPPORTED_VARIANT", "joc"},
    {14, "KYR_ERR_OAMD_SYNTAX", "oamd"},
    {15, "KYR_ERR_OAMD_UNSUPPORTED_VARIANT", "oamd"},
    {16, "KYR_ERR_BITSTREAM_TRUNCATED", "bitstream"},
    {17, "KYR_ERR_BITSTREAM_PADDING", "bitstream"},
    {18, "KYR_ERR_HRTF_NOT_FOUND", "hrtf"},
    {19, "KYR_ERR_HRTF_FORMAT", "hrtf"},
    {20, "KYR_ERR_HRTF_VERSION", "hrtf"},
    {21, "KYR_ERR_HRTF_HASH", "hrtf"},
    {22, "KYR_ERR_HRTF_UNSUPPORTED_CONVENTION", "hrtf"},
    {23, "KYR_ERR_LAYOUT_UNSUPPORTED", "render"},
    {24, "KYR_ERR_RENDER_FAILED", "render"},
    {25, "KYR_ERR_OUTPUT_OPEN", "output"},
    {26, "KYR_ERR_OUTPUT_WRITE", "output"},
    {27, "KYR_ERR_OUTPUT_CLIP_ABORT", "output"},
    {28, "KYR_ERR_ADM_VALIDATION", "output"},
    {29, "KYR_ERR_CANCELLED", "task"},
    {30, "KYR_ERR_STATE", "task"},
    {31, "KYR_ERR_NOT_SUPPORTED", "task"},
    {32, "KYR_ERR_INTERNAL", "task"},
    {33, "KYR_ERR_UNKNOWN", "core"},
    {-1, "KYR_ERR_UNKNOWN", "core"},
    {1000, "KYR_ERR_UNKNOWN", "core"},
};

TEST(ErrorTable, NamesAndStagesForEveryCode) {
    // Passed straight as a C caller would: -1 and 1000 are outside the values
    // a C++ kyr_error object may hold, so none is stored in one here.
    for (const ErrorRow& row : kRows) {
        EXPECT_STREQ(kyr_error_name(static_cast<kyr_error>(row.code)), row.name) << row.code;
        EXPECT_STREQ(kyr_error_stage(static_cast<kyr_error>(row.code)), row.stage) << row.code;
    }
}

// Fixed ABI version, version string and struct sizes a client relies on.
TEST(VersionFunctions, Constants) {
    EXPECT_EQ(kyr_abi_version(), 6u);
    EXPECT_STREQ(kyr_version_string(), "1.3.3");
    EXPECT_EQ(kyr_event_size(), 408u);
    EXPECT_EQ(kyr_task_config_size(), 208u);
    EXPECT_EQ(kyr_task_result_size(), 752u);
}

// The same pointer from repeated calls and from another thread shows one stored string; its text
// starts with the core prefix, carries the platform and language tag and never contains the
// version string.
TEST(VersionFunctions, BuildInfoShapeAndIdentity) {
    const char* first = kyr_build_info();
    const char* from_thread = nullptr;
    std::thread t([&] { from_thread = kyr_build_info(); });
    t.join();
    EXPECT_EQ(first, kyr_build_info());
    EXPECT_EQ(first, from_thread);
    const std::string info = first;
    // rfind with start position 0 matches only at the beginning, so this checks a prefix.
    EXPECT_EQ(info.rfind("kyr_core 0.1.0-m1 (", 0), 0u) << info;
    EXPECT_NE(info.find(", x64, C++20)"), std::string::npos) << info;
    EXPECT_EQ(info.find("1.3.3"), std::string::npos);
    EXPECT_EQ(info.back(), ')');
}

// The error detail is kept per thread: a thread that has recorded nothing reads an empty string.
TEST(VersionFunctions, DetailEmptyOnFreshThread) {
    std::string seen = "unset";
    std::thread t([&] { seen = kyr_last_error_detail(); });
    t.join();
    EXPECT_EQ(seen, "");
}

TEST(ArgumentFailure, RecordsCoreDetail) {
    // arg_fail returns the argument error and records its message prefixed with the stage "core:
    // ".
    EXPECT_EQ(kyr::api::arg_fail("something is missing"), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(kyr_last_error_detail(), "core: something is missing");
}

// A null data pointer or a null output pointer is an argument error; zero bytes at offset 1000 are
// no syncframe, nor are offsets at or past the end (2000, 5000), and out keeps its value after
// every failure.
TEST(FrameBytesExport, ArgumentAndHeaderFailures) {
    std::vector<uint8_t> zeros(2000, 0);
    size_t out = 12345;
    EXPECT_EQ(kyr_eac3_frame_bytes(nullptr, 10, 0, &out), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(kyr_last_error_detail(), "core: kyr_eac3_frame_bytes requires data and out_frame_bytes");
    EXPECT_EQ(kyr_eac3_frame_bytes(zeros.data(), zeros.size(), 0, nullptr), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kyr_eac3_frame_bytes(zeros.data(), zeros.size(), 1000, &out), KYR_ERR_EAC3_SYNCFRAME);
    EXPECT_STREQ(kyr_last_error_detail(), "eac3_transport: invalid or truncated E-AC-3 syncframe at byte 1000");
    EXPECT_EQ(kyr_eac3_frame_bytes(zeros.data(), zeros.size(), 2000, &out), KYR_ERR_EAC3_SYNCFRAME);
    EXPECT_EQ(kyr_eac3_frame_bytes(zeros.data(), zeros.size(), 5000, &out), KYR_ERR_EAC3_SYNCFRAME);
    EXPECT_EQ(out, 12345u);
}

}  // namespace
