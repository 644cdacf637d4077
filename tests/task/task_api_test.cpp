// The exported task functions' error detail and result record: every failure
// of kyr_task_execute says why on the calling thread, also to a caller
// without a result record, and a result record of the right size is always
// filled.  kyr_task_execute_reported writes the result's JSON text as the
// caller's report however the task ends, or says why it could not.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fs_utf8.h"

#include "kyr_core.h"
#include "task/pipeline_fixtures.h"
#include "tools/other_user.h"
#include "tools/test_env.h"

namespace kyr::task {
namespace {

constexpr uint64_t kFrames = 6;

class TaskApi : public ::testing::Test {
protected:
    TaskApi() {
        stream_ = dir_.file("programme.eac3");
        test::write_file(stream_, test::joc_programme(kFrames));
        loud_core_ = dir_.file("loud.raw");
        test::write_file(loud_core_, test::float_bytes(test::core_pcm(kFrames, 6, 4.0f)));
        failing_ffmpeg_ = dir_.file("ffmpeg-fails");
        const std::string script = "#!/bin/sh\necho 'no decoder today' >&2\nexit 3\n";
        test::write_file(failing_ffmpeg_, std::vector<uint8_t>(script.begin(), script.end()));
        chmod(failing_ffmpeg_.c_str(), 0755);
        output_ = dir_.file("out.wav");
    }

    // An ADM master of the programme from its loud core PCM.
    kyr_task_config config() const {
        kyr_task_config c{};
        c.struct_size = sizeof(kyr_task_config);
        c.version = 4;
        c.input_path = stream_.c_str();
        c.bed_path = loud_core_.c_str();
        c.output_path = output_.c_str();
        c.work_dir = dir_.path().c_str();
        c.flags = KYR_TASK_FLAG_SKIP_SHA256;
        return c;
    }

    test::TempDir dir_;
    std::string stream_, loud_core_, failing_ffmpeg_, output_;
    std::string missing_ = "/nonexistent/kyr/missing";
};

// Leaves a detail behind that no task function would write.
void mark_detail() {
    uint8_t junk[8] = {0};
    ASSERT_NE(kyr_parse_eac3_frame(junk, sizeof(junk), nullptr, nullptr), KYR_OK);
    ASSERT_STRNE(kyr_last_error_detail(), "");
}

TEST_F(TaskApi, EveryFailureSetsTheDetail) {
    const std::string missing_input = missing_ + ".ec3";
    const std::string missing_core = missing_ + ".raw";
    struct Case {
        const char* name;
        kyr_error code;
        const char* stage;
        std::function<void(kyr_task_config&)> edit;
    };
    const Case cases[] = {
        {"configuration of another size", KYR_ERR_INVALID_ARGUMENT, "config",
         [](kyr_task_config& c) { c.struct_size = 200; }},
        {"input missing", KYR_ERR_INVALID_CONFIG, "config",
         [&](kyr_task_config& c) { c.input_path = missing_input.c_str(); }},
        {"core PCM missing", KYR_ERR_INPUT_NOT_FOUND, "bed_path",
         [&](kyr_task_config& c) { c.bed_path = missing_core.c_str(); }},
        {"ffmpeg fails to decode", KYR_ERR_INPUT_FORMAT, "decode",
         [&](kyr_task_config& c) {
             c.bed_path = nullptr;
             c.ffmpeg_path = failing_ffmpeg_.c_str();
         }},
        {"int24 clipping aborts", KYR_ERR_OUTPUT_CLIP_ABORT, "output",
         [](kyr_task_config& c) {
             c.operation = KYR_OPERATION_SPEAKER;
             c.speaker_layout_name = "5.1";
             c.output_format = KYR_OUTPUT_FORMAT_PCM24;
             c.clip_action = KYR_CLIP_ABORT;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        kyr_task_config c = config();
        k.edit(c);
        kyr_task_result result{};
        result.struct_size = sizeof(result);
        mark_detail();
        ASSERT_EQ(kyr_task_execute(&c, nullptr, &result), k.code);
        EXPECT_EQ(result.status, KYR_TASK_STATUS_FAILED);
        EXPECT_EQ(result.error_code, k.code);
        EXPECT_STREQ(result.error_stage, k.stage);
        EXPECT_STRNE(result.error_message, "");
        const std::string detail = kyr_last_error_detail();
        EXPECT_EQ(detail, std::string(result.error_stage) + ": " + result.error_message);

        // Without a result record the detail is the only word of why.
        mark_detail();
        ASSERT_EQ(kyr_task_execute(&c, nullptr, nullptr), k.code);
        EXPECT_EQ(kyr_last_error_detail(), detail);
    }

    // The words of the refused record itself.
    kyr_task_config c = config();
    c.struct_size = 209;
    EXPECT_EQ(kyr_task_execute(&c, nullptr, nullptr), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(kyr_last_error_detail(), "config: kyr_task_config.struct_size must be 208 (got 209)");
    EXPECT_EQ(kyr_task_execute(nullptr, nullptr, nullptr), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(kyr_last_error_detail(), "config: the task configuration is NULL");

    // A success clears the detail.
    c = config();
    c.flags |= KYR_TASK_FLAG_METADATA_ONLY;
    mark_detail();
    ASSERT_EQ(kyr_task_execute(&c, nullptr, nullptr), KYR_OK);
    EXPECT_STREQ(kyr_last_error_detail(), "");
}

// A configuration that cannot be read still fills a result record that says
// it is one of this library's (752 bytes); any other record is left as the
// caller left it, since it may be of another size.
TEST_F(TaskApi, ARecordOfTheRightSizeIsAlwaysFilled) {
    kyr_task_config c = config();
    c.struct_size = 200;
    const kyr_task_config* const records[] = {nullptr, &c};
    for (const kyr_task_config* record : records) {
        kyr_task_result result;
        std::memset(&result, 0x55, sizeof(result));
        result.struct_size = sizeof(result);
        ASSERT_EQ(kyr_task_execute(record, nullptr, &result), KYR_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(result.struct_size, 752u);
        ASSERT_EQ(result.version, 2u) << "the record is filled";
        EXPECT_EQ(result.status, KYR_TASK_STATUS_FAILED);
        EXPECT_EQ(result.error_code, KYR_ERR_INVALID_ARGUMENT);
        ASSERT_NE(std::memchr(result.error_stage, 0, sizeof(result.error_stage)), nullptr);
        ASSERT_NE(std::memchr(result.error_message, 0, sizeof(result.error_message)), nullptr);
        EXPECT_STREQ(result.error_stage, "config");
        EXPECT_EQ(std::string("config: ") + result.error_message, kyr_last_error_detail());
        EXPECT_EQ(result.input_frames, 0u);
        EXPECT_STREQ(result.output_sha256, "");

        kyr_task_result other;
        std::memset(&other, 0x55, sizeof(other));
        const kyr_task_result before = other;
        ASSERT_EQ(kyr_task_execute(record, nullptr, &other), KYR_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(std::memcmp(&other, &before, sizeof(other)), 0);
    }
}

// A result record whose size says neither 752 nor 0 (a zeroed record) is
// of another size: kyr_task_execute refuses it before anything runs and
// writes nothing into it, and kyr_task_result_to_json does not read it.
// The record ends where a page that may not be touched begins, so that a
// byte written or read past it ends the test.
TEST_F(TaskApi, ARecordOfAnotherSizeIsRefusedUnwritten) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* pages = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(::mprotect(static_cast<char*>(pages) + page, page, PROT_NONE), 0);
    // 104 bytes (a record of 100, aligned as the result is) before the guard.
    char* const end = static_cast<char*>(pages) + page;
    char* const record = end - 104;
    for (const uint32_t size : {100u, 4u, 751u, 753u}) {
        SCOPED_TRACE(size);
        std::memset(record, 0x55, 104);
        std::memcpy(record, &size, sizeof size);
        const std::vector<char> before(record, end);
        auto* result = reinterpret_cast<kyr_task_result*>(record);
        kyr_task_config c = config();
        ASSERT_EQ(kyr_task_execute(&c, nullptr, result), KYR_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(kyr_last_error_detail(),
                  "config: kyr_task_result.struct_size must be 752, or 0 for a zeroed record "
                  "(got " +
                      std::to_string(size) + ")");
        EXPECT_EQ(std::vector<char>(record, end), before);
        EXPECT_FALSE(std::filesystem::exists(output_));  // nothing ran

        size_t needed = 7;
        EXPECT_EQ(kyr_task_result_to_json(result, nullptr, 0, &needed), KYR_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(kyr_last_error_detail(),
                  "output: kyr_task_result.struct_size must be 752 (got " + std::to_string(size) + ")");
        EXPECT_EQ(needed, 7u);
    }
    ::munmap(pages, 2 * page);
}

// kyr_task_validate says why in the words kyr_task_execute fails with.
TEST_F(TaskApi, ValidationSetsTheDetailInTheTasksWords) {
    kyr_task_config c = config();
    c.output_path = nullptr;
    uint32_t count = 0;
    mark_detail();
    ASSERT_EQ(kyr_task_validate(&c, nullptr, 0, &count), KYR_ERR_INVALID_CONFIG);
    EXPECT_STREQ(kyr_last_error_detail(), "config: an output path is required");
    mark_detail();
    ASSERT_EQ(kyr_task_execute(&c, nullptr, nullptr), KYR_ERR_INVALID_CONFIG);
    EXPECT_STREQ(kyr_last_error_detail(), "config: an output path is required");

    EXPECT_EQ(kyr_task_validate(nullptr, nullptr, 0, &count), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(kyr_last_error_detail(), "config: the task configuration is NULL");
    c = config();
    ASSERT_EQ(kyr_task_validate(&c, nullptr, 0, &count), KYR_OK);
    EXPECT_STREQ(kyr_last_error_detail(), "");
}

// The JSON text of a failed task's result leaves that failure's detail
// readable; its own failures say why.
TEST_F(TaskApi, ResultJsonKeepsTheTasksDetail) {
    kyr_task_config c = config();
    c.input_path = nullptr;
    kyr_task_result result{};
    ASSERT_EQ(kyr_task_execute(&c, nullptr, &result), KYR_ERR_INVALID_CONFIG);
    const std::string detail = kyr_last_error_detail();
    size_t needed = 0;
    ASSERT_EQ(kyr_task_result_to_json(&result, nullptr, 0, &needed), KYR_OK);
    std::vector<char> text(needed);
    ASSERT_EQ(kyr_task_result_to_json(&result, text.data(), text.size(), &needed), KYR_OK);
    EXPECT_EQ(kyr_last_error_detail(), detail);
    EXPECT_EQ(kyr_task_result_to_json(&result, text.data(), needed - 1, &needed), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kyr_last_error_detail(), "output: the buffer holds " + std::to_string(needed - 1) +
                                           " bytes, the result's JSON text needs " + std::to_string(needed));
    EXPECT_EQ(kyr_task_result_to_json(nullptr, nullptr, 0, &needed), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(kyr_last_error_detail(), "output: the task result is NULL");
}

// The report's text as kyr_task_execute_reported writes it.
std::string json_of(const kyr_task_result& result) {
    size_t needed = 0;
    if (kyr_task_result_to_json(&result, nullptr, 0, &needed) != KYR_OK) return std::string();
    std::vector<char> text(needed);
    if (kyr_task_result_to_json(&result, text.data(), text.size(), &needed) != KYR_OK) return std::string();
    return std::string(text.data()) + "\n";
}

std::string text_at(const std::string& path) {
    const std::vector<uint8_t> bytes = test::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

kyr_task_report report_at(const std::string& path) {
    kyr_task_report report;
    std::memset(&report, 0x55, sizeof report);
    report.struct_size = sizeof report;
    report.path = path.c_str();
    return report;
}

// However the task ends (done, failed, cancelled, refused by its
// validation) its result's JSON text and a line feed are the report, also
// for a caller without a result record; the return, the result and the
// detail are kyr_task_execute's.
TEST_F(TaskApi, TheReportIsTheResultHoweverTheTaskEnds) {
    kyr_cancel_token* token = kyr_cancel_token_create();
    ASSERT_NE(token, nullptr);
    kyr_cancel_token_request(token);
    struct Case {
        const char* name;
        kyr_error code;
        uint32_t status;
        std::function<void(kyr_task_config&)> edit;
    };
    const Case cases[] = {
        {"done", KYR_OK, KYR_TASK_STATUS_OK, [](kyr_task_config&) {}},
        {"failed", KYR_ERR_INPUT_FORMAT, KYR_TASK_STATUS_FAILED,
         [&](kyr_task_config& c) {
             c.bed_path = nullptr;
             c.ffmpeg_path = failing_ffmpeg_.c_str();
         }},
        {"cancelled", KYR_ERR_CANCELLED, KYR_TASK_STATUS_CANCELLED,
         [&](kyr_task_config& c) { c.cancel_token = token; }},
        {"refused by its validation", KYR_ERR_INVALID_CONFIG, KYR_TASK_STATUS_FAILED,
         [](kyr_task_config& c) { c.operation = 7; }},
    };
    const std::string path = dir_.file("made/r.json");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        kyr_task_config c = config();
        k.edit(c);
        kyr_task_result plain{};
        ASSERT_EQ(kyr_task_execute(&c, nullptr, &plain), k.code);
        const std::string detail = kyr_last_error_detail();
        std::filesystem::remove(output_);
        kyr_task_result result{};
        kyr_task_report report = report_at(path);
        ASSERT_EQ(kyr_task_execute_reported(&c, nullptr, &result, &report), k.code);
        EXPECT_EQ(result.status, k.status);
        EXPECT_EQ(result.error_code, plain.error_code);
        EXPECT_STREQ(result.error_stage, plain.error_stage);
        EXPECT_STREQ(result.error_message, plain.error_message);
        EXPECT_EQ(kyr_last_error_detail(), detail);
        EXPECT_EQ(report.written, 1u);
        EXPECT_EQ(report.error, 0);
        EXPECT_EQ(report.reserved, 0u);
        EXPECT_STREQ(report.reason, "");
        EXPECT_EQ(report.path, path.c_str());
        EXPECT_EQ(text_at(path), json_of(result));

        kyr_task_report without = report_at(path);
        ASSERT_EQ(kyr_task_execute_reported(&c, nullptr, nullptr, &without), k.code);
        EXPECT_EQ(without.written, 1u);
        EXPECT_NE(text_at(path).find("\"status\": " + std::to_string(k.status) + ","), std::string::npos)
            << text_at(path);
        std::filesystem::remove(output_);
    }
    kyr_cancel_token_destroy(token);
}

// A report record of another size, or none, is refused before anything
// runs, and nothing is written into it; one without a path is refused
// saying so.  A task kyr_task_execute refuses does not run: no report.
TEST_F(TaskApi, ARefusedRecordRunsNothing) {
    const std::string path = dir_.file("r.json");
    kyr_task_config c = config();
    for (const uint32_t size : {0u, 4u, 535u, 537u}) {
        SCOPED_TRACE(size);
        kyr_task_report report = report_at(path);
        report.struct_size = size;
        const kyr_task_report before = report;
        ASSERT_EQ(kyr_task_execute_reported(&c, nullptr, nullptr, &report), KYR_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(kyr_last_error_detail(),
                  "config: kyr_task_report.struct_size must be 536 (got " + std::to_string(size) + ")");
        EXPECT_EQ(std::memcmp(&report, &before, sizeof report), 0);
    }
    ASSERT_EQ(kyr_task_execute_reported(&c, nullptr, nullptr, nullptr), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(kyr_last_error_detail(), "config: the task report record is NULL");
    for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
        kyr_task_report report = report_at(path);
        report.path = empty;
        ASSERT_EQ(kyr_task_execute_reported(&c, nullptr, nullptr, &report), KYR_ERR_INVALID_ARGUMENT);
        EXPECT_STREQ(kyr_last_error_detail(), "config: kyr_task_report.path is required");
        EXPECT_EQ(report.written, 0u);
        EXPECT_EQ(report.error, EINVAL);
        EXPECT_STREQ(report.reason, "no report path (kyr_task_report.path is empty)");
    }
    EXPECT_FALSE(std::filesystem::exists(output_));

    kyr_task_config other = config();
    other.struct_size = 200;
    kyr_task_result result{};
    result.struct_size = 751;
    const std::pair<const kyr_task_config*, kyr_task_result*> refused[] = {{&other, nullptr}, {&c, &result}};
    for (const auto& [record, with] : refused) {
        kyr_task_report report = report_at(path);
        ASSERT_EQ(kyr_task_execute_reported(record, nullptr, with, &report), KYR_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(report.written, 0u);
        EXPECT_EQ(report.error, EINVAL);
        EXPECT_EQ(std::string(report.reason), "the task did not run: " + std::string(kyr_last_error_detail()));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(output_));
}

// A report that cannot be written is no failure of the task: the product
// is made, and the report says why it is not there (a file of the task's
// at the path, a file where a folder would be made, a symbolic link that
// leads nowhere where a folder would be made, in kyr_cli's words, the
// user's own or, as root, another user's in a sticky folder of theirs).
// Nothing is written over the file of the task's.  No file is made through
// a symbolic link at the path that leads nowhere, as kyr_cli makes none:
// the user's own, or, as root, another user's in a folder all may write
// without the sticky bit (where links are followed as the system follows
// them) that leads to a folder only root may write; the report says so in
// kyr_cli's words, and nothing appears where the link leads.
TEST_F(TaskApi, AReportThatCannotBeWrittenSaysWhy) {
    test::write_file(dir_.file("f"), {1});
    struct Case {
        std::string path;
        int error;
        std::string reason;
    };
    std::vector<Case> cases = {
        {stream_, EINVAL, "the report path is the same file as the input: " + fs_utf8::shown_path(stream_)},
        {output_, EINVAL, "the report path is the same file as the output: " + fs_utf8::shown_path(output_)},
        {dir_.file("sub/../out.wav"), EINVAL,
         "the report path is the same file as the output: " + fs_utf8::shown_path(dir_.file("sub/../out.wav"))},
        {dir_.file("f/r.json"), ENOTDIR, "Not a directory"},
    };
    const auto below_dangling = [&](const std::string& link) {
        const std::string path = link + "/deeper/r.json";
        cases.push_back({path, EEXIST,
                         "the report path cannot be made: " + path + ": " + link +
                             " is a symbolic link that leads nowhere (to " + dir_.file("nowhere") + ")"});
    };
    std::filesystem::create_symlink(dir_.file("nowhere"), dir_.file("gone"));
    below_dangling(dir_.file("gone"));
    std::vector<std::string> never_made;
    const auto at_dangling = [&](const std::string& link, const std::string& to) {
        cases.push_back({link, EEXIST,
                         "the report path is a symbolic link that leads nowhere: " + link + " leads to " + to +
                             ", which does not exist; a link is written through, never replaced"});
        never_made.push_back(to);
    };
    std::filesystem::create_symlink(dir_.file("nothing.json"), dir_.file("mine.json"));
    at_dangling(dir_.file("mine.json"), dir_.file("nothing.json"));
    if (::geteuid() == 0) {
        const std::string open = dir_.file("open");
        const std::string vault = dir_.file("vault");
        std::filesystem::create_directory(open);
        std::filesystem::create_directory(vault);
        ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
        const std::string link = open + "/r.json";
        std::filesystem::create_symlink(vault + "/r.json", link);
        ASSERT_EQ(::lchown(link.c_str(), test::kOtherUser, test::kOtherUser), 0);
        at_dangling(link, vault + "/r.json");
    }
    if (::geteuid() == 0) {
        const std::string theirs = dir_.file("theirs");
        std::filesystem::create_directory(theirs);
        ASSERT_EQ(::chmod(theirs.c_str(), 01777), 0);
        ASSERT_EQ(::chown(theirs.c_str(), test::kOtherUser, test::kOtherUser), 0);
        const std::string link = theirs + "/gone";
        std::filesystem::create_symlink(dir_.file("nowhere"), link);
        ASSERT_EQ(::lchown(link.c_str(), test::kOtherUser, test::kOtherUser), 0);
        below_dangling(link);
    }
    std::filesystem::create_directory(dir_.path() / "sub");
    const std::vector<uint8_t> input = test::read_file(stream_);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        kyr_task_config c = config();
        kyr_task_report report = report_at(k.path);
        ASSERT_EQ(kyr_task_execute_reported(&c, nullptr, nullptr, &report), KYR_OK);
        EXPECT_EQ(report.written, 0u);
        EXPECT_EQ(report.error, k.error);
        EXPECT_EQ(std::string(report.reason), k.reason);
        EXPECT_EQ(test::read_file(stream_), input);
        EXPECT_EQ(text_at(output_).substr(0, 4), "RF64");
        std::filesystem::remove(output_);
    }
    EXPECT_EQ(test::read_file(dir_.file("f")), (std::vector<uint8_t>{1}));
    for (const std::string& target : never_made) {
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target))) << target;
    }
    if (::geteuid() == 0) {
        EXPECT_TRUE(std::filesystem::is_empty(dir_.file("vault")));
    }
}

// A file the task puts in place whose folder is renamed away while the task
// runs (here by the caller, once validation has walked its names) is named
// where it is: the product in an event KYR_EVENT_OUTPUT_MOVED at the stage
// "output", the metadata JSON in one at the stage "metadata", both in the
// same words, and the report in its record's `reason`.  A metadata-only
// task, whose product is its JSON, tells of that alone.
TEST_F(TaskApi, AFileWhoseFolderIsMovedIsNamedWhereItIs) {
    struct Seen {
        std::string from;
        std::string to;
        bool renamed = false;
        std::vector<std::pair<uint32_t, std::string>> moved;  // stage, message
    };
    const kyr_event_callback watch = [](void* user, const kyr_event* e) {
        Seen& seen = *static_cast<Seen*>(user);
        if (e->type == KYR_EVENT_INPUT && !seen.renamed)
            seen.renamed = ::rename(seen.from.c_str(), seen.to.c_str()) == 0;
        if (e->type == KYR_EVENT_OUTPUT_MOVED) {
            EXPECT_EQ(e->level, static_cast<uint32_t>(KYR_LEVEL_WARNING));
            EXPECT_STREQ(e->stage_name, e->stage == KYR_STAGE_OUTPUT ? "output" : "metadata");
            seen.moved.emplace_back(e->stage, e->message);
        }
    };
    const std::string note = " (its folder was moved there while the task ran)";
    for (const bool metadata_only : {false, true}) {
        SCOPED_TRACE(metadata_only ? "metadata only" : "converted");
        Seen seen;
        seen.from = dir_.file("d");
        seen.to = dir_.file("moved");
        std::filesystem::create_directory(seen.from);
        const std::string product = seen.from + "/out.wav";
        const std::string json = seen.from + "/m.json";
        const std::string report_path = seen.from + "/r.json";
        kyr_task_config c = config();
        c.output_path = product.c_str();
        c.metadata_json_path = json.c_str();
        if (metadata_only) c.flags |= KYR_TASK_FLAG_METADATA_ONLY;
        kyr_event_sink sink{};
        sink.struct_size = sizeof sink;
        sink.callback = watch;
        sink.user = &seen;
        kyr_task_report report = report_at(report_path);
        ASSERT_EQ(kyr_task_execute_reported(&c, &sink, nullptr, &report), KYR_OK) << kyr_last_error_detail();
        ASSERT_TRUE(seen.renamed);
        std::vector<std::pair<uint32_t, std::string>> expected;
        if (!metadata_only) expected.emplace_back(KYR_STAGE_OUTPUT, seen.to + "/out.wav" + note);
        expected.emplace_back(KYR_STAGE_METADATA, seen.to + "/m.json" + note);
        EXPECT_EQ(seen.moved, expected);
        EXPECT_EQ(report.written, 1u);
        EXPECT_EQ(std::string(report.reason), seen.to + "/r.json" + note);
        EXPECT_NE(text_at(seen.to + "/m.json").find("\"frames\": 6"), std::string::npos);
        EXPECT_EQ(std::filesystem::exists(seen.to + "/out.wav"), !metadata_only);
        EXPECT_FALSE(std::filesystem::exists(seen.from));
        std::filesystem::remove_all(seen.to);
    }
}

// The folders the task makes are made once for the product and the report
// and removed when empty only after the report: a task that fails once its
// product was begun leaves the folder that holds its report, and no other.
TEST_F(TaskApi, AFolderMadeForTheReportStaysWithIt) {
    for (const bool beside : {true, false}) {
        SCOPED_TRACE(beside ? "the report beside the product" : "the report elsewhere");
        const std::string product = dir_.file("made/deeper/out.wav");
        const std::string path = beside ? dir_.file("made/r.json") : dir_.file("r.json");
        kyr_task_config c = config();
        c.output_path = product.c_str();
        c.operation = KYR_OPERATION_SPEAKER;
        c.speaker_layout_name = "5.1";
        c.output_format = KYR_OUTPUT_FORMAT_PCM24;
        c.clip_action = KYR_CLIP_ABORT;
        kyr_task_report report = report_at(path);
        ASSERT_EQ(kyr_task_execute_reported(&c, nullptr, nullptr, &report), KYR_ERR_OUTPUT_CLIP_ABORT);
        EXPECT_EQ(report.written, 1u) << report.reason;
        EXPECT_NE(text_at(path).find("\"status\": 1,"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(dir_.file("made/deeper")));
        EXPECT_EQ(std::filesystem::exists(dir_.file("made")), beside);
        std::filesystem::remove_all(dir_.file("made"));
        std::filesystem::remove(dir_.file("r.json"));
    }
}

}  // namespace
}  // namespace kyr::task
