// Generated E-AC-3 JOC programmes through the public task interface
// (kyr_task_execute): metadata-only tasks on the raw stream and on
// containers that ffmpeg must open first, their report compared with the
// scene.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/mini_json.h"
#include "core/eac3_reader.h"
#include "e2e/programme.h"
#include "kyr_task.h"
#include "tools/test_env.h"

namespace kyr::e2e {
namespace {

kyr_task_config base_config(const char* input, const char* output) {
    kyr_task_config config{};
    config.struct_size = sizeof(kyr_task_config);
    config.input_path = input;
    config.output_path = output;
    config.eac3_drc_scale = 0.0;
    return config;
}

// Sizes of the syncframes that carry the JOC container (the independent ones).
std::vector<uint64_t> independent_frame_sizes(const std::string& stream) {
    const std::vector<uint8_t> bytes = test::read_file(stream);
    eac3::FrameReader reader;
    reader.push(bytes.data(), bytes.size());
    reader.eof = true;
    std::vector<uint64_t> sizes;
    eac3::Frame frame;
    while (reader.next(&frame) == 0) {
        if (frame.strmtyp == 0) sizes.push_back(frame.size);
    }
    return sizes;
}

std::string json_value(const std::vector<json::Member>& members, const std::string& key) {
    const json::Member* m = json::find(members, key);
    return m == nullptr ? std::string("<missing>") : m->value;
}

struct MetadataCase {
    const char* name;
    const char* generator_args;
    const char* input_suffix;  // file the task is given
};

class ProgrammeMetadataTask : public ::testing::TestWithParam<MetadataCase> {};

// The metadata report of a metadata-only task lists every audio frame with
// its container, object count, clip gain and OAMD object count, and its
// summary and JSON agree with the scene.  Containers go through ffmpeg's
// extraction and must give the same report as the raw stream.
TEST_P(ProgrammeMetadataTask, ReportMatchesTheScene) {
    test::TempDir dir;
    Programme p;
    ASSERT_TRUE(generate(dir.path().string(), "p", GetParam().generator_args, &p));
    const std::string input = p.file(GetParam().input_suffix);
    const std::string output = dir.file("out.wav");
    const std::string json_path = dir.file("metadata.json");
    kyr_task_config config = base_config(input.c_str(), output.c_str());
    config.flags = KYR_TASK_FLAG_METADATA_ONLY | KYR_TASK_FLAG_SKIP_SHA256;
    config.print_metadata = 2;
    config.metadata_json_path = json_path.c_str();
    config.work_dir = dir.path().c_str();

    kyr_task_result result{};
    ::testing::internal::CaptureStdout();
    const int rc = kyr_task_execute(&config, nullptr, &result);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0) << result.error_stage << ": " << result.error_message;
    EXPECT_EQ(result.status, KYR_TASK_STATUS_OK);
    EXPECT_EQ(result.input_frames, static_cast<uint64_t>(p.frames));
    EXPECT_DOUBLE_EQ(result.duration_sec, p.frames * 1536.0 / 48000.0);
    EXPECT_FALSE(test::read_file(output).size() > 0) << "a metadata-only task writes no product";

    // Frame lines, then the summary.
    const std::vector<uint64_t> sizes = independent_frame_sizes(p.stream());
    ASSERT_EQ(sizes.size(), static_cast<size_t>(p.frames));
    std::string expected;
    char line[256];
    for (int f = 0; f < p.frames; ++f) {
        std::snprintf(line, sizeof(line),
                      "frame %6d: bytes=%5u containers=2 objects=%zu clipgain=1 oamd=yes(%d updates)\n", f,
                      static_cast<unsigned>(sizes[static_cast<size_t>(f)]), p.objects.size(), p.oamd_objects);
        expected += line;
    }
    std::snprintf(line, sizeof(line),
                  "metadata summary: frames=%d objects(min/mean/max)=%zu/%zu.000/%zu clipgain=1..1 oamd_payloads=%d\n",
                  p.frames, p.objects.size(), p.objects.size(), p.objects.size(), p.frames);
    expected += line;
    EXPECT_EQ(printed, expected);

    std::vector<json::Member> members;
    const std::vector<uint8_t> json_bytes = test::read_file(json_path);
    ASSERT_TRUE(json::parse_object(std::string(json_bytes.begin(), json_bytes.end()), members));
    EXPECT_EQ(json_value(members, "input"), input);
    EXPECT_EQ(json_value(members, "frames"), std::to_string(p.frames));
    EXPECT_EQ(json_value(members, "objects_min"), std::to_string(p.objects.size()));
    EXPECT_EQ(json_value(members, "objects_max"), std::to_string(p.objects.size()));
    EXPECT_EQ(json_value(members, "objects_mean"), std::to_string(p.objects.size()) + ".000000");
    EXPECT_EQ(json_value(members, "clipgain_min"), "1");
    EXPECT_EQ(json_value(members, "clipgain_max"), "1");
    EXPECT_EQ(json_value(members, "oamd_payloads"), std::to_string(p.frames));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ProgrammeMetadataTask,
    ::testing::Values(MetadataCase{"raw_51", "--frames 12 --objects 5", ".ec3"},
                      MetadataCase{"mp4_51", "--frames 12 --objects 3 --container mp4", ".mp4"},
                      MetadataCase{"m4a_51", "--frames 12 --objects 3 --container m4a --programme bed", ".m4a"},
                      MetadataCase{"mkv_51", "--frames 12 --objects 2 --container mkv", ".mkv"},
                      MetadataCase{"raw_71", "--frames 12 --config 1 --objects 7", ".ec3"},
                      MetadataCase{"mkv_71", "--frames 12 --config 2 --objects 9 --container mkv", ".mkv"}),
    [](const ::testing::TestParamInfo<MetadataCase>& case_info) { return std::string(case_info.param.name); });

// Supplied core PCM with a frame limit, through the task interface: the
// containers' streams are extracted only about as far as the limit, and a
// bed of the whole programme (or of just the frames converted) still gives
// the product of the elementary stream; a bed that ends before the last
// frame converted is refused, naming the frames the task reads.
TEST(ProgrammeBedTask, BedHoldsTheFramesTheTaskReads) {
    test::TempDir dir;
    Programme p;
    ASSERT_TRUE(generate(dir.path().string(), "p", "--frames 80 --objects 3 --container m4a --container mkv", &p));
    const std::vector<uint8_t> core = test::read_file(p.file(".core_f32le.raw"));
    constexpr size_t kFrameBytes = 1536 * 6 * 4;
    ASSERT_EQ(core.size(), 80 * kFrameBytes);
    const std::string reference = dir.file("reference.wav");
    const std::string output = dir.file("out.wav");

    const auto convert = [&](const std::string& input, const std::string& bed, const std::string& out,
                             kyr_task_result* result) {
        kyr_task_config config = base_config(input.c_str(), out.c_str());
        config.bed_path = bed.c_str();
        config.max_frames = 20;
        config.work_dir = dir.path().c_str();
        config.operation = KYR_OPERATION_SPEAKER;
        config.speaker_layout_name = "2.0";
        return kyr_task_execute(&config, nullptr, result);
    };
    kyr_task_result first{};
    ASSERT_EQ(convert(p.stream(), p.file(".core_f32le.raw"), reference, &first), KYR_OK) << first.error_message;
    EXPECT_EQ(first.input_frames, 20u);
    EXPECT_EQ(first.output_samples, 20u * 1536);

    struct Case {
        const char* input;
        size_t bed_frames;
        kyr_error code;
    };
    const Case cases[] = {
        {".m4a", 80, KYR_OK},
        {".mkv", 80, KYR_OK},
        {".m4a", 20, KYR_OK},
        {".mkv", 19, KYR_ERR_INPUT_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " with a bed of " + std::to_string(c.bed_frames) + " frames");
        const std::string bed = dir.file("bed.raw");
        test::write_file(
            bed, std::vector<uint8_t>(core.begin(), core.begin() + static_cast<long>(c.bed_frames * kFrameBytes)));
        std::remove(output.c_str());
        kyr_task_result result{};
        const int rc = convert(p.file(c.input), bed, output, &result);
        EXPECT_EQ(rc, c.code) << result.error_message;
        if (rc != c.code) continue;
        if (c.code != KYR_OK) {
            EXPECT_STREQ(result.error_stage, "bed_path");
            EXPECT_EQ(std::string(result.error_message),
                      "core PCM " + bed + " holds " + std::to_string(19 * kFrameBytes) +
                          " bytes, but 20 audio frames of 6-channel float32 PCM need " +
                          std::to_string(20 * kFrameBytes) + " bytes");
            EXPECT_TRUE(test::read_file(output).empty());
            continue;
        }
        EXPECT_EQ(result.input_frames, 20u);
        EXPECT_STREQ(result.output_sha256, first.output_sha256);
        EXPECT_EQ(test::read_file(output), test::read_file(reference));
    }
}

}  // namespace
}  // namespace kyr::e2e
