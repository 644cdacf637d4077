/*
 * Checks Status and the error detail text. A default Status is success at stage "none" with an
 * empty message, and ok() follows the code alone, so fail() with KYR_OK still counts as success
 * while keeping its stage and message. record_error_detail stores "stage: message" for a failure,
 * even with an empty message, and empties the text for any success. last_error_detail is kept per
 * thread: a new thread starts empty, and its own record leaves the main thread's text as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/status.h"

namespace kyr {
namespace {

TEST(Status, DefaultIsSuccessWithStageNone) {
    Status s;
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(s.code, KYR_OK);
    EXPECT_EQ(s.stage, "none");
    EXPECT_EQ(s.message, "");
}

TEST(Status, FailWithCodeZeroStillCountsAsSuccess) {
    Status s = Status::fail(KYR_OK, "emdf", "ignored");
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(s.stage, "emdf");
    EXPECT_EQ(s.message, "ignored");
    Status copy = s;
    EXPECT_EQ(copy.stage, "emdf");
}

TEST(Status, DetailIsSetByFailureAndClearedBySuccess) {
    record_error_detail(Status::fail(KYR_ERR_BITSTREAM_TRUNCATED, "eac3_transport", "abc"));
    EXPECT_EQ(last_error_detail(), "eac3_transport: abc");
    record_error_detail(Status{});
    EXPECT_EQ(last_error_detail(), "");
    record_error_detail(Status::fail(KYR_ERR_EMDF_SYNTAX, "emdf", ""));
    EXPECT_EQ(last_error_detail(), "emdf: ");
    record_error_detail(Status::fail(KYR_OK, "x", "y"));
    EXPECT_EQ(last_error_detail(), "");
}

TEST(Status, DetailIsPerThread) {
    record_error_detail(Status::fail(KYR_ERR_INVALID_ARGUMENT, "core", "main thread"));
    std::string seen_before = "unset";
    std::string seen_after = "unset";
    std::thread other([&] {
        seen_before = last_error_detail();
        record_error_detail(Status::fail(KYR_ERR_IO, "task", "other thread"));
        seen_after = last_error_detail();
    });
    other.join();
    EXPECT_EQ(seen_before, "");
    EXPECT_EQ(seen_after, "task: other thread");
    EXPECT_EQ(last_error_detail(), "core: main thread");
    // Empties this thread's detail again, as a fresh thread's starts.
    record_error_detail(Status{});
}

}  // namespace
}  // namespace kyr
