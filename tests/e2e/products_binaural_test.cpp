// Binaural products end to end through kyr_task_execute on a generated
// E-AC-3 JOC programme with one object held on the left and one on the
// right: a compiled HRTF cache whose ear gains are known (left ear
// 1 - 0.8 x, right ear 1 + 0.8 x, so 19.1 dB between the ears for a source
// straight to one side), and generated personalized models on both bank
// kinds; the tail flush and trimming, the WAV file as ffprobe and the test
// read it, cancellation and broken HRTF inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "e2e/products.h"
#include "hrtf/filterbank_test_support.h"
#include "hrtf/kernel_tables.h"
#include "kyr_task.h"
#include "tools/test_env.h"

namespace kyr::e2e {
namespace {

// Object 1 straight to the left (x 0), object 2 straight to the right
// (x 62), both halfway back and at ear level.
const char* const kLeftRight = "--seconds 2 --objects 2 --place 1:0,31,0 --place 2:62,31,0";

// The HRTF inputs: the lateral cache, the personalized models, and broken
// files of each kind.
std::string hrtf_fixtures() {
    const std::string tools = std::string(KYR_SOURCE_DIR) + "/tests/tools/";
    const std::string lateral = tools + "make_kyrhrtf_lateral_cache.py";
    const std::string models = tools + "make_rosella_runtime_fixtures.py";
    return shared_fixture("binaural_inputs",
                          "/usr/bin/python3 " + test::quoted(lateral) + " @DIR@/lateral.kyrhrtf && /usr/bin/python3 " +
                              test::quoted(models) +
                              " @DIR@ && printf 'PK not a cache' > @DIR@/broken.kyrhrtf && printf '{\"personalized' > "
                              "@DIR@/broken.personalized_headphone && printf 'PK not tables' > @DIR@/broken.npz",
                          {lateral, models, std::string(KYR_SOURCE_DIR) + "/scripts/rosella_writer.py"});
}

struct TaskRun {
    int rc = -1;
    kyr_task_result result{};
    EventLog log;
};

class BinauralProducts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(shared_programme("left_right", kLeftRight, &programme_));
        inputs_ = hrtf_fixtures();
        ASSERT_FALSE(inputs_.empty());
    }
    kyr_task_config config() {
        stream_ = programme_.stream();
        core_ = programme_.core_pcm();
        kyr_task_config c{};
        c.struct_size = sizeof(c);
        c.version = 4;
        c.input_path = stream_.c_str();
        c.bed_path = core_.c_str();
        c.output_path = output_.c_str();
        c.work_dir = work_.c_str();
        c.operation = KYR_OPERATION_BINAURAL;
        c.clip_action = KYR_CLIP_ABORT;
        c.progress_every = 20;
        return c;
    }
    std::string input(const char* name) const { return inputs_ + "/" + name; }
    void execute(const kyr_task_config& c, TaskRun* run) {
        const kyr_event_sink sink = run->log.sink();
        run->result.struct_size = sizeof(kyr_task_result);
        run->rc = kyr_task_execute(&c, &sink, &run->result);
    }
    void expect_clean() {
        EXPECT_TRUE(leftovers(dir_.path().string()).empty());
        std::error_code ec;
        EXPECT_TRUE(!fs::exists(work_) || fs::is_empty(work_, ec)) << "work folder not empty";
    }
    double tone_of_object(int index) const {
        const SceneObject& o = programme_.objects[static_cast<size_t>(index)];
        const std::vector<std::string> names{"L", "R", "C", "Ls", "Rs"};
        for (const Tone& t : programme_.tones) {
            if (t.name == names[static_cast<size_t>(o.core_channel)]) return t.hz;
        }
        return 0.0;
    }

    Programme programme_;
    std::string inputs_;
    test::TempDir dir_;
    std::string output_ = dir_.file("out.wav");
    std::string work_ = dir_.file("work");
    std::string stream_;
    std::string core_;
    std::string hrtf_;
    std::string model_;
    std::string kernels_;
};

struct BinauralCase {
    const char* name;
    const char* cache;  // in the fixture folder, or null
    const char* model;  // in the fixture folder, or null
    uint32_t filterbank;
    uint32_t room;
    uint32_t format;
    double min_ild_db;  // left object: left ear over right ear, at least
};

class BinauralRenders : public BinauralProducts, public ::testing::WithParamInterface<BinauralCase> {};

TEST_P(BinauralRenders, StereoWavWithTheTrimmedTail) {
    const BinauralCase& bc = GetParam();
    kyr_task_config c = config();
    if (bc.cache != nullptr) hrtf_ = input(bc.cache);
    if (bc.model != nullptr) model_ = input(bc.model);
    c.hrtf_path = hrtf_.empty() ? nullptr : hrtf_.c_str();
    c.personalized_headphone_path = model_.empty() ? nullptr : model_.c_str();
    c.rosella_filterbank = bc.filterbank;
    c.kyrhrtf_room = bc.room;
    c.output_format = bc.format;
    TaskRun run;
    execute(c, &run);
    ASSERT_EQ(run.rc, KYR_OK) << run.result.error_stage << ": " << run.result.error_message;
    const kyr_task_result& r = run.result;
    expect_clean();

    // The note names the programme and tail samples; the file ends right
    // after the last frame above the threshold, never inside the programme.
    const std::vector<std::string> notes = run.log.messages(KYR_EVENT_NOTE);
    ASSERT_FALSE(notes.empty());
    unsigned long long programme = 0;
    unsigned long long tail = 0;
    unsigned long long total = 0;
    ASSERT_EQ(std::sscanf(notes.front().c_str(), "binaural: %llu programme samples + %llu tail samples = %llu total",
                          &programme, &tail, &total),
              3)
        << notes.front();
    EXPECT_EQ(programme + tail, total);
    EXPECT_GT(tail, 0u);
    // The programme is never cut, whatever the runtime handed over before
    // the tail (the personalized runtime renders in batches of 64 frames).
    const uint64_t length = static_cast<uint64_t>(programme_.frames) * 1536;
    EXPECT_GE(r.output_samples, length);
    EXPECT_LT(r.output_samples, total);  // the silent end of the tail is cut
    EXPECT_EQ(r.input_frames, static_cast<uint64_t>(programme_.frames));
    EXPECT_EQ(r.output_format_actual, bc.format);
    EXPECT_GT(r.t_render_dsp, 0.0);
    // Every frame of the programme carries an OAMD payload; the runtime's
    // position timeline took each (the personalized runtime's too), and
    // scheduled no movement after the first positions: the objects stay put.
    EXPECT_EQ(r.oamd_payloads, static_cast<uint64_t>(programme_.frames));
    EXPECT_EQ(r.oamd_transitions, 0u);
    const kyr_event* counts = run.log.last(KYR_EVENT_OAMD_COUNTS);
    ASSERT_NE(counts, nullptr);
    EXPECT_EQ(std::string(counts->message).rfind("oamd payloads=", 0), 0u);

    const WavFile w = read_wav(output_);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.rate, 48000u);
    EXPECT_EQ(w.bits, bc.format == KYR_OUTPUT_FORMAT_PCM24 ? 24 : 32);
    EXPECT_EQ(w.format_tag, bc.format == KYR_OUTPUT_FORMAT_PCM24 ? 1 : 3);
    ASSERT_EQ(w.frames, r.output_samples);
    if (bc.format == KYR_OUTPUT_FORMAT_FLOAT32) {
        // The last frame is the last one above the threshold.
        const double last = std::max(std::fabs(w.at(w.frames - 1, 0)), std::fabs(w.at(w.frames - 1, 1)));
        if (w.frames > length) {
            EXPECT_GT(last, 1e-8);
        }
    }
    test::require_program("ffprobe");
    const test::CommandResult probe = test::run_command(
        "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,channels,duration_ts "
        "-of default=noprint_wrappers=1 " +
        test::quoted(output_));
    EXPECT_NE(probe.output.find(std::string("codec_name=") +
                                (bc.format == KYR_OUTPUT_FORMAT_PCM24 ? "pcm_s24le" : "pcm_f32le")),
              std::string::npos)
        << probe.output;
    EXPECT_NE(probe.output.find("channels=2\n"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("duration_ts=" + std::to_string(w.frames)), std::string::npos) << probe.output;

    // A listening check: the left object's tone is louder in the left ear,
    // the right object's in the right ear.
    const uint64_t from = w.frames / 8;
    const uint64_t to = std::min<uint64_t>(length, w.frames);
    ASSERT_GT(to, from + 4800);
    const double left_hz = tone_of_object(0);
    const double right_hz = tone_of_object(1);
    ASSERT_GT(left_hz, 0.0);
    ASSERT_GT(right_hz, 0.0);
    const double left_ild = db(tone_level(w, 0, left_hz, from, to) / tone_level(w, 1, left_hz, from, to));
    const double right_ild = db(tone_level(w, 1, right_hz, from, to) / tone_level(w, 0, right_hz, from, to));
    EXPECT_GE(left_ild, bc.min_ild_db) << left_hz << " Hz";
    EXPECT_GE(right_ild, bc.min_ild_db) << right_hz << " Hz";
}

// The lateral cache gives 19.1 dB between the ears for a source straight to
// one side in every band: dry, the tones must show most of it; with the room
// the reflections from the other walls fill the far ear in a little.  The
// demonstration model is a spherical head, whose ears differ by only a few
// dB at the programme's tones (440 to 880 Hz).
INSTANTIATE_TEST_SUITE_P(
    Inputs, BinauralRenders,
    ::testing::Values(BinauralCase{"CacheDry", "lateral.kyrhrtf", nullptr, 0, 0, KYR_OUTPUT_FORMAT_FLOAT32, 15.0},
                      BinauralCase{"CacheRoomInt24", "lateral.kyrhrtf", nullptr, 0, 1, KYR_OUTPUT_FORMAT_PCM24, 6.0},
                      BinauralCase{"ModelPublicBank", nullptr, "demo.personalized_headphone", 1, 0,
                                   KYR_OUTPUT_FORMAT_FLOAT32, 1.5},
                      BinauralCase{"ModelCapturedBank", nullptr, "demo.personalized_headphone", 2, 0,
                                   KYR_OUTPUT_FORMAT_FLOAT32, 1.5}),
    [](const ::testing::TestParamInfo<BinauralCase>& param) { return std::string(param.param.name); });

struct BrokenCase {
    const char* name;
    const char* cache;
    const char* model;
    const char* kernels;  // in the fixture folder ("missing" names no file)
    int rc;               // 0: any failure code (the loader's)
    const char* field;    // validation field, or null for a set-up failure
    int issue_code;       // of the validation issue
};

class BrokenInputs : public BinauralProducts, public ::testing::WithParamInterface<BrokenCase> {};

// Broken HRTF inputs fail before any audio is rendered: nothing is left.
TEST_P(BrokenInputs, FailCleanly) {
    const BrokenCase& bc = GetParam();
    kyr_task_config c = config();
    if (bc.cache != nullptr) hrtf_ = input(bc.cache);
    if (bc.model != nullptr) model_ = input(bc.model);
    if (bc.kernels != nullptr) kernels_ = input(bc.kernels);
    c.hrtf_path = hrtf_.empty() ? nullptr : hrtf_.c_str();
    c.personalized_headphone_path = model_.empty() ? nullptr : model_.c_str();
    c.kernels_path = kernels_.empty() ? nullptr : kernels_.c_str();
    TaskRun run;
    execute(c, &run);
    if (bc.rc != 0) {
        EXPECT_EQ(run.rc, bc.rc) << run.result.error_message;
    } else {
        EXPECT_NE(run.rc, KYR_OK);
    }
    EXPECT_EQ(run.result.status, KYR_TASK_STATUS_FAILED);
    if (bc.field != nullptr) {
        kyr_validation_issue issues[8]{};
        uint32_t count = 0;
        EXPECT_EQ(kyr_task_validate(&c, issues, 8, &count), KYR_ERR_INVALID_CONFIG);
        ASSERT_EQ(count, 1u);
        EXPECT_STREQ(issues[0].field, bc.field);
        EXPECT_EQ(issues[0].code, bc.issue_code);
    } else {
        EXPECT_STREQ(run.result.error_stage, "render");
        EXPECT_EQ(std::string(run.result.error_message).rfind("binaural setup failed: ", 0), 0u)
            << run.result.error_message;
    }
    EXPECT_EQ(run.log.count(KYR_EVENT_FRAME), 0u);
    EXPECT_FALSE(fs::exists(output_));
    EXPECT_TRUE(leftovers(dir_.path().string()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BrokenInputs,
    ::testing::Values(BrokenCase{"BrokenCache", "broken.kyrhrtf", nullptr, nullptr, KYR_ERR_INVALID_CONFIG, "hrtf_path",
                                 KYR_ERR_HRTF_NOT_FOUND},
                      BrokenCase{"BrokenModel", nullptr, "broken.personalized_headphone", nullptr,
                                 KYR_ERR_INVALID_CONFIG, "personalized_headphone_path", KYR_ERR_HRTF_FORMAT},
                      BrokenCase{"BrokenKernels", "lateral.kyrhrtf", nullptr, "broken.npz", KYR_ERR_INVALID_CONFIG,
                                 "kernels_path", KYR_ERR_HRTF_NOT_FOUND},
                      BrokenCase{"MissingKernels", "lateral.kyrhrtf", nullptr, "missing.npz", KYR_ERR_INVALID_CONFIG,
                                 "kernels_path", KYR_ERR_HRTF_NOT_FOUND},
                      // Models that load and that the runtime refuses are
                      // refused by validation with the runtime's code.
                      BrokenCase{"UnusableModel", nullptr, "allpass_zero.personalized_headphone", nullptr,
                                 KYR_ERR_INVALID_CONFIG, "personalized_headphone_path", KYR_ERR_HRTF_FORMAT},
                      BrokenCase{"UnsupportedRoomMode", nullptr, "alternate_room.personalized_headphone", nullptr,
                                 KYR_ERR_INVALID_CONFIG, "personalized_headphone_path", KYR_ERR_NOT_SUPPORTED},
                      // A room whose feedback may grow without end.
                      BrokenCase{"OverflowingRoom", nullptr, "room_overflow.personalized_headphone", nullptr,
                                 KYR_ERR_INVALID_CONFIG, "personalized_headphone_path", KYR_ERR_HRTF_FORMAT}),
    [](const ::testing::TestParamInfo<BrokenCase>& param) { return std::string(param.param.name); });

// Kernel tables read from an archive numpy wrote of the built-in tables
// render the very same file as the built-in tables.
TEST_F(BinauralProducts, KernelsFromAnArchiveRenderLikeTheBuiltInTables) {
    test::TempDir tables;
    test::write_tables(hrtf::builtin_kernels(), tables);
    ASSERT_EQ(test::run_tool("make_kernel_archives.py",
                             test::quoted(tables.path().string()) + " " + test::quoted(tables.file("archives"))),
              0);
    kernels_ = tables.file("archives/builtin_fortran.npz");
    hrtf_ = input("lateral.kyrhrtf");
    std::string digests[2];
    for (int i = 0; i < 2; ++i) {
        kyr_task_config c = config();
        c.hrtf_path = hrtf_.c_str();
        c.kernels_path = i == 0 ? nullptr : kernels_.c_str();
        c.kyrhrtf_room = 1;
        TaskRun run;
        execute(c, &run);
        ASSERT_EQ(run.rc, KYR_OK) << run.result.error_message;
        digests[i] = run.result.output_sha256;
    }
    EXPECT_EQ(digests[0].size(), 64u);
    EXPECT_EQ(digests[0], digests[1]);
}

// An int24 product is written as it is rendered when its clip action
// cannot change the samples (continue, abort) and spooled until the clip
// decision otherwise (float32, ask): without clipping the files are the
// same bytes, trimmed tail included, and each digest is the file's (as
// Python's hashlib reads it).
TEST_F(BinauralProducts, WrittenAsRenderedOrSpooledTheFileIsTheSame) {
    hrtf_ = input("lateral.kyrhrtf");
    const uint32_t actions[] = {KYR_CLIP_CONTINUE, KYR_CLIP_ABORT, KYR_CLIP_FLOAT32, KYR_CLIP_ASK};
    std::vector<uint8_t> first;
    for (const uint32_t action : actions) {
        SCOPED_TRACE(action);
        kyr_task_config c = config();
        c.hrtf_path = hrtf_.c_str();
        c.kyrhrtf_room = 1;
        c.output_format = KYR_OUTPUT_FORMAT_PCM24;
        c.clip_action = action;
        TaskRun run;
        execute(c, &run);
        ASSERT_EQ(run.rc, KYR_OK) << run.result.error_message;
        EXPECT_EQ(run.result.output_over_unity_values, 0u);
        expect_clean();
        const std::vector<uint8_t> bytes = test::read_file(output_);
        if (first.empty()) first = bytes;
        EXPECT_EQ(bytes, first);
        const test::CommandResult sum = test::run_command(
            "/usr/bin/python3 -c \"import hashlib,sys; "
            "print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())\" " +
            test::quoted(output_));
        EXPECT_EQ(std::string(run.result.output_sha256) + "\n", sum.output);
    }
}

// Cancelled while rendering: no product, no spool, no work folder.
TEST_F(BinauralProducts, CancelledMidRunLeavesNothing) {
    kyr_task_config c = config();
    hrtf_ = input("lateral.kyrhrtf");
    c.hrtf_path = hrtf_.c_str();
    c.kyrhrtf_room = 1;
    kyr_cancel_token* token = kyr_cancel_token_create();
    ASSERT_NE(token, nullptr);
    c.cancel_token = token;
    TaskRun run;
    run.log.cancel = token;
    run.log.cancel_at_frame = 10;
    execute(c, &run);
    kyr_cancel_token_destroy(token);
    EXPECT_EQ(run.rc, KYR_ERR_CANCELLED);
    EXPECT_EQ(run.result.status, KYR_TASK_STATUS_CANCELLED);
    EXPECT_GE(run.result.input_frames, 10u);
    EXPECT_LT(run.result.input_frames, static_cast<uint64_t>(programme_.frames));
    EXPECT_EQ(run.log.count(KYR_EVENT_ERROR), 0u);
    EXPECT_FALSE(fs::exists(output_));
    expect_clean();
}

// A tail the finish could not hold in memory is refused before any work.
TEST_F(BinauralProducts, EndlessTailIsRefused) {
    kyr_task_config c = config();
    hrtf_ = input("lateral.kyrhrtf");
    c.hrtf_path = hrtf_.c_str();
    for (double seconds : {60.0, 61.0, HUGE_VAL}) {
        SCOPED_TRACE(seconds);
        c.binaural_tail_seconds = seconds;
        kyr_validation_issue issues[8]{};
        uint32_t count = 0;
        const int valid = kyr_task_validate(&c, issues, 8, &count);
        if (seconds == 60.0) {
            EXPECT_EQ(valid, KYR_OK);
            continue;
        }
        EXPECT_EQ(valid, KYR_ERR_INVALID_CONFIG);
        ASSERT_EQ(count, 1u);
        EXPECT_STREQ(issues[0].field, "binaural_tail_seconds");
    }
}

}  // namespace
}  // namespace kyr::e2e
