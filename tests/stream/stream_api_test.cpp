// The exported stream functions: creation checks, argument checks, the
// thread's error detail, the counters record and the pull count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kyr_core.h"
#include "stream/stream_fixture.h"
#include "tools/test_env.h"

namespace kyr::stream_test {
namespace {

// Shared by every tail row of the table. Each failing row compares its detail with EXPECT_STREQ,
// so this text must match the refusal exactly, word for word.
const char* const kTailRefused =
    "render: binaural_tail_seconds must be a finite non-negative value of at most 60 seconds";
// The range is closed. The ±200.000001 rows are refused, and NaN and both infinities get this same
// detail.
const char* const kGainRefused = "render: gain_db must be a finite value in [-200, 200]";
// The 1537, INT32_MAX and -5 rows all expect this one detail. Too large and negative offsets are
// therefore not told apart.
const char* const kOffsetRefused =
    "render: speaker_metadata_offset must be at most 1536 samples, the frame length, and not negative";

// Leaves a known detail behind: a push of PCM at the wrong rate.
void set_marker_detail() {
    // The stream exists only inside this helper. Callers check the marker after it returns, so the
    // detail outlives the stream that set it.
    StreamPtr s = make_stream(config(KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_OBJECTS16));
    kyr_stream_input in = input(KYR_STREAM_PUSH_PCM_LAYOUT);
    // The only field changed from input()'s record. PCM layout input must be 48 kHz, so the push
    // is refused with KYR_ERR_INVALID_ARGUMENT and leaves the marker detail behind.
    in.sample_rate = 44100;
    ASSERT_EQ(kyr_stream_push(s.get(), &in, nullptr, nullptr), KYR_ERR_INVALID_ARGUMENT);
    // A fatal assertion here returns only from this helper. The calling test then goes on, with
    // the failure already recorded.
    ASSERT_STREQ(kyr_last_error_detail(), "render: PCM layout input must be 48 kHz");
}

// One row of the creation table. The name becomes the test's suffix. The edit changes the base
// configuration that the test builds. The code is the expected result of kyr_stream_create.
struct CreateCase {
    const char* name;
    // Plain function pointer. The table's lambdas capture nothing, so each converts to it.
    void (*edit)(kyr_stream_config*);
    kyr_error code;
    const char* detail;  // for failures
};

// Every row starts from config(KYR_STREAM_INPUT_EAC3, KYR_STREAM_OUTPUT_OBJECTS16) and changes
// only what its edit sets. Rows with KYR_OK carry a null detail, and the test never reads it for
// them.
const CreateCase kCreateCases[] = {
    {"input_kind_5", [](kyr_stream_config* c) { c->input_kind = 5; }, KYR_ERR_INVALID_CONFIG,
     "render: unknown stream kind"},
    {"output_kind_3", [](kyr_stream_config* c) { c->output_kind = 3; }, KYR_ERR_INVALID_CONFIG,
     "render: unknown stream kind"},
    {"objects16_to_objects16",
     [](kyr_stream_config* c) {
         // Input kind 1 with output kind 0 is refused. The detail names this pair objects16 in and
         // objects16 out.
         c->input_kind = 1;
         c->output_kind = 0;
     },
     KYR_ERR_INVALID_CONFIG, "render: objects16 input with objects16 output would do nothing"},
    {"objects16_to_speaker",
     [](kyr_stream_config* c) {
         c->input_kind = 1;
         c->output_kind = 1;
         // Output kind 1 needs a layout name. Without one, the speaker_layout_null row below is
         // refused.
         c->speaker_layout_name = "5.1";
     },
     KYR_OK, nullptr},
    {"input_kinds_2_and_3", [](kyr_stream_config* c) { c->input_kind = 3; }, KYR_OK, nullptr},
    {"pcm_layout_AUTO",
     [](kyr_stream_config* c) {
         c->input_kind = 4;
         // Refused, while "auto" is accepted further down. The PCM layout name is matched
         // case-sensitively for this spelling.
         c->pcm_layout_name = "AUTO";
     },
     KYR_ERR_INVALID_CONFIG, "render: unknown PCM layout: AUTO"},
    {"pcm_layout_control_characters",
     [](kyr_stream_config* c) {
         c->input_kind = 4;
         // The expected detail shows the newline and tab as backslash escapes. The detail
         // therefore stays on one line, and text after the newline cannot read as a separate
         // message.
         c->pcm_layout_name = "5.1\nrender: ok\t";
     },
     KYR_ERR_INVALID_CONFIG, "render: unknown PCM layout: 5.1\\nrender: ok\\t"},
    {"pcm_layout_5_1",
     [](kyr_stream_config* c) {
         c->input_kind = 4;
         c->pcm_layout_name = "5.1";
     },
     KYR_OK, nullptr},
    {"pcm_layout_auto",
     [](kyr_stream_config* c) {
         c->input_kind = 4;
         c->pcm_layout_name = "auto";
     },
     KYR_OK, nullptr},
    // The layout name is only looked at for speaker-layout PCM input.
    {"pcm_layout_ignored_for_eac3", [](kyr_stream_config* c) { c->pcm_layout_name = "AUTO"; }, KYR_OK, nullptr},
    {"speaker_layout_unknown",
     [](kyr_stream_config* c) {
         c->output_kind = 1;
         // An unknown name gives KYR_ERR_LAYOUT_UNSUPPORTED. A missing name (the next row) gives
         // KYR_ERR_INVALID_CONFIG instead.
         c->speaker_layout_name = "5.2";
     },
     KYR_ERR_LAYOUT_UNSUPPORTED, "render: unknown speaker layout: 5.2"},
    {"speaker_layout_null", [](kyr_stream_config* c) { c->output_kind = 1; }, KYR_ERR_INVALID_CONFIG,
     "render: a speaker layout is required for the speaker operation"},
    {"speaker_layout_9_1_6",
     [](kyr_stream_config* c) {
         c->output_kind = 1;
         // A layout with height channels is accepted for speaker output.
         c->speaker_layout_name = "9.1.6";
     },
     KYR_OK, nullptr},
    // The settings the conversion task also takes are refused as its
    // validation refuses them, in its words.
    {"tail_infinite", [](kyr_stream_config* c) { c->binaural_tail_seconds = INFINITY; }, KYR_ERR_INVALID_CONFIG,
     kTailRefused},
    {"tail_61", [](kyr_stream_config* c) { c->binaural_tail_seconds = 61.0; }, KYR_ERR_INVALID_CONFIG, kTailRefused},
    {"tail_60", [](kyr_stream_config* c) { c->binaural_tail_seconds = 60.0; }, KYR_OK, nullptr},
    {"tail_0_is_default", [](kyr_stream_config* c) { c->binaural_tail_seconds = 0.0; }, KYR_OK, nullptr},
    {"tail_negative", [](kyr_stream_config* c) { c->binaural_tail_seconds = -1.0; }, KYR_ERR_INVALID_CONFIG,
     kTailRefused},
    {"tail_nan", [](kyr_stream_config* c) { c->binaural_tail_seconds = std::numeric_limits<double>::quiet_NaN(); },
     KYR_ERR_INVALID_CONFIG, kTailRefused},
    {"gain_nan", [](kyr_stream_config* c) { c->gain_db = std::numeric_limits<double>::quiet_NaN(); },
     KYR_ERR_INVALID_CONFIG, kGainRefused},
    {"gain_infinite", [](kyr_stream_config* c) { c->gain_db = INFINITY; }, KYR_ERR_INVALID_CONFIG, kGainRefused},
    {"gain_minus_infinite", [](kyr_stream_config* c) { c->gain_db = -INFINITY; }, KYR_ERR_INVALID_CONFIG, kGainRefused},
    {"gain_above_200", [](kyr_stream_config* c) { c->gain_db = 200.000001; }, KYR_ERR_INVALID_CONFIG, kGainRefused},
    {"gain_below_minus_200", [](kyr_stream_config* c) { c->gain_db = -200.000001; }, KYR_ERR_INVALID_CONFIG,
     kGainRefused},
    {"speaker_offset_1537",
     [](kyr_stream_config* c) {
         // The offset is checked only with speaker output and a valid layout. Compare the
         // speaker_offset_unread row, which sets INT32_MAX and still succeeds.
         c->output_kind = 1;
         c->speaker_layout_name = "5.1";
         // One past the frame length named in the detail. The bound is inclusive: 1536 would pass,
         // 1537 does not.
         c->speaker_metadata_offset = 1537;
     },
     KYR_ERR_INVALID_CONFIG, kOffsetRefused},
    {"speaker_offset_int32_max",
     [](kyr_stream_config* c) {
         c->output_kind = 1;
         c->speaker_layout_name = "5.1";
         // The largest int32 gets the same refusal as 1537. The check does not wrap or overflow on
         // it.
         c->speaker_metadata_offset = INT32_MAX;
     },
     KYR_ERR_INVALID_CONFIG, kOffsetRefused},
    // Only speaker output reads the offset.
    {"speaker_offset_unread", [](kyr_stream_config* c) { c->speaker_metadata_offset = INT32_MAX; }, KYR_OK, nullptr},
    {"object_delay_negative", [](kyr_stream_config* c) { c->object_delay_samples = -1; }, KYR_ERR_INVALID_CONFIG,
     "render: object_delay_samples must be at most 2147483647 samples and not negative"},
    {"speaker_offset_negative",
     [](kyr_stream_config* c) {
         // A negative offset on otherwise valid speaker output. It shares the too-large detail.
         c->output_kind = 1;
         c->speaker_layout_name = "5.1";
         // -5 is refused with the same wording as the too-large offsets.
         c->speaker_metadata_offset = -5;
     },
     KYR_ERR_INVALID_CONFIG, kOffsetRefused},
    {"threads_1", [](kyr_stream_config* c) { c->native_threads = 1; }, KYR_OK, nullptr},
    {"threads_4", [](kyr_stream_config* c) { c->native_threads = 4; }, KYR_OK, nullptr},
};

// gtest calls this to show a parameter in failure output. Only the name is printed, so the
// function pointer and detail are not dumped as raw bytes.
void PrintTo(const CreateCase& c, std::ostream* os) {
    *os << c.name;
}

// No fixture state is needed. Each run builds its own configuration from the parameter.
class StreamCreate : public ::testing::TestWithParam<CreateCase> {};

TEST_P(StreamCreate, ChecksTheConfiguration) {
    const CreateCase& c = GetParam();
    // Base configuration shared by every row. The row's edit is applied to it next.
    kyr_stream_config cfg = config(KYR_STREAM_INPUT_EAC3, KYR_STREAM_OUTPUT_OBJECTS16);
    c.edit(&cfg);
    // This address is never dereferenced. It only lets the test see whether kyr_stream_create
    // wrote to the caller's variable.
    kyr_stream* const sentinel = reinterpret_cast<kyr_stream*>(0x1234);
    kyr_stream* handle = sentinel;
    const kyr_error rc = kyr_stream_create(&cfg, &handle);
    // Prints the thread's detail on a mismatch, so an unexpected refusal shows its reason.
    EXPECT_EQ(rc, c.code) << kyr_last_error_detail();
    if (c.code == KYR_OK) {
        ASSERT_NE(handle, sentinel);
        // Each successful creation is destroyed at once. Destroy must itself return KYR_OK.
        EXPECT_EQ(kyr_stream_destroy(handle), KYR_OK);
    } else {
        EXPECT_EQ(handle, sentinel) << "a failed creation leaves the caller's variable alone";
        // Exact comparison. Only failure rows reach this branch, and they all carry a non-null
        // detail.
        EXPECT_STREQ(kyr_last_error_detail(), c.detail);
    }
}

// The generator uses the row name as the test name. gtest requires these names to be unique and
// made of letters, digits and underscores, as every row's name is.
INSTANTIATE_TEST_SUITE_P(Table, StreamCreate, ::testing::ValuesIn(kCreateCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Binaural output loads its HRTF data at creation: a missing file is
// refused as task validation refuses it; the compiled cache's loader
// failures come back as they are, the personalized model's behind
// "binaural setup failed: ".
TEST(StreamApi, BinauralSetup) {
    // Holds the generated fixtures for this test only.
    test::TempDir dir;
    const std::string tools = std::string(KYR_SOURCE_DIR) + "/tests/tools/";
    // Each script writes its fixtures into dir/fx. stderr is merged into the output, so a failing
    // script's messages appear in the assertion text.
    for (const char* script : {"make_kyrhrtf_fixtures.py", "make_rosella_fixtures.py"}) {
        const test::CommandResult r = test::run_command("/usr/bin/python3 " + test::quoted(tools + script) + " " +
                                                        test::quoted(dir.file("fx")) + " 2>&1");
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // The compiled cache written by the first script. It is used both as a good cache and as the
    // cache path the personalized model overrides.
    const std::string cache = dir.file("fx/ok.kyrhrtf");
    const std::string model = dir.file("fx/demo.personalized_headphone");
    // Never created. Every "not found" case points one setting at this path.
    const std::string missing = dir.file("missing");
    // A null path leaves that setting unset. An empty kernels path selects the built-in kernel
    // tables, as the comment below the rows says.
    struct Case {
        const char* hrtf;
        const char* kernels;
        const char* model;
        kyr_error code;
        // Only the start of the detail is compared. A loader's own text may follow the path.
        std::string detail_start;
    } cases[] = {
        {missing.c_str(), nullptr, nullptr, KYR_ERR_HRTF_NOT_FOUND, "render: HRTF cache not found: " + missing},
        {cache.c_str(), missing.c_str(), nullptr, KYR_ERR_HRTF_NOT_FOUND,
         "render: kernel tables not found: " + missing},
        {cache.c_str(), nullptr, missing.c_str(), KYR_ERR_HRTF_NOT_FOUND,
         "render: personalized headphone model not found: " + missing},
        // Both runtimes open: the compiled cache with the built-in kernel
        // tables, and the personalized model, which wins over the cache path.
        {cache.c_str(), "", nullptr, KYR_OK, ""},
        {missing.c_str(), nullptr, model.c_str(), KYR_OK, ""},
    };
    // Each case starts from a fresh binaural configuration, so one case's paths never reach
    // another.
    for (const Case& c : cases) {
        kyr_stream_config cfg = config(KYR_STREAM_INPUT_OBJECTS16, KYR_STREAM_OUTPUT_BINAURAL);
        cfg.hrtf_path = c.hrtf;
        cfg.kernels_path = c.kernels;
        cfg.personalized_headphone_path = c.model;
        // Starts null, so the failure branch can check that creation left it null.
        kyr_stream* handle = nullptr;
        // Shows the expected detail prefix when the code differs, to identify the failing case.
        EXPECT_EQ(kyr_stream_create(&cfg, &handle), c.code) << c.detail_start;
        if (c.code == KYR_OK) {
            ASSERT_NE(handle, nullptr);
            kyr_stream_stats st = stats(handle);
            // Binaural output is stereo, whichever runtime opened.
            EXPECT_EQ(st.output_channels, 2u);
            // Destroyed here because the failure checks below do not apply. continue skips them.
            kyr_stream_destroy(handle);
            continue;
        }
        EXPECT_EQ(handle, nullptr);
        const std::string detail = kyr_last_error_detail();
        // rfind with position 0 finds the prefix only at the very start. A result of 0 means the
        // detail begins with detail_start.
        EXPECT_EQ(detail.rfind(c.detail_start, 0), 0u) << detail;
    }
}

TEST(StreamApi, ArgumentChecksLeaveTheDetailAlone) {
    // Leaves a known detail. None of the argument refusals below may change it.
    set_marker_detail();
    const char* marker = "render: PCM layout input must be 48 kHz";
    kyr_stream* handle = nullptr;
    // Record sizes that creation refuses as arguments, not as configuration. A size of 0 is among
    // them.
    for (uint32_t size : {96u, 112u, 0u}) {
        kyr_stream_config c = config(0, 0);
        c.struct_size = size;
        EXPECT_EQ(kyr_stream_create(&c, &handle), KYR_ERR_INVALID_ARGUMENT);
    }
    // A valid record, so the next two calls fail only on their null argument.
    kyr_stream_config c = config(0, 0);
    EXPECT_EQ(kyr_stream_create(nullptr, &handle), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kyr_stream_create(&c, nullptr), KYR_ERR_INVALID_ARGUMENT);
    // Every refused creation above left the handle as it was, null.
    EXPECT_EQ(handle, nullptr);
    // Argument refusals never touch the detail. The marker set before them is still there.
    EXPECT_STREQ(kyr_last_error_detail(), marker);

    // A real stream, so the null-record and size checks below run against a valid handle.
    StreamPtr s = make_stream(config(KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_OBJECTS16));
    kyr_stream_input in = input(KYR_STREAM_PUSH_PCM_LAYOUT);
    EXPECT_EQ(kyr_stream_push(nullptr, &in, nullptr, nullptr), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kyr_stream_push(s.get(), nullptr, nullptr, nullptr), KYR_ERR_INVALID_ARGUMENT);
    // An input record of 63 bytes is refused before its kind or values are read.
    in.struct_size = 63;
    EXPECT_EQ(kyr_stream_push(s.get(), &in, nullptr, nullptr), KYR_ERR_INVALID_ARGUMENT);

    std::vector<float> buffer(64);
    // Zero-initialized, so samples starts null.
    kyr_stream_output out{};
    // 64 is a record size pull accepts, as the successful pulls in other tests show.
    out.struct_size = 64;
    out.capacity_frames = 4;
    // A null sample buffer with a non-zero capacity is refused, even though nothing may be ready
    // to copy.
    EXPECT_EQ(kyr_stream_pull(s.get(), &out, nullptr), KYR_ERR_INVALID_ARGUMENT) << "null samples";
    out.samples = buffer.data();
    EXPECT_EQ(kyr_stream_pull(nullptr, &out, nullptr), KYR_ERR_INVALID_ARGUMENT);
    // A 60-byte output record is refused, like the 63-byte input record.
    out.struct_size = 60;
    EXPECT_EQ(kyr_stream_pull(s.get(), &out, nullptr), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kyr_stream_flush(nullptr), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kyr_stream_reset(nullptr), KYR_ERR_INVALID_ARGUMENT);
    kyr_stream_stats st{};
    // 128 is a stats size the status call accepts. Only the null handle or the null record is
    // wrong in the next two calls.
    st.struct_size = 128;
    EXPECT_EQ(kyr_stream_status(nullptr, &st), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(kyr_stream_status(s.get(), nullptr), KYR_ERR_INVALID_ARGUMENT);
    // Even after all of the push, pull, flush, reset and status refusals, the marker is unchanged.
    EXPECT_STREQ(kyr_last_error_detail(), marker);
}

TEST(StreamApi, DetailRules) {
    StreamPtr s = make_stream(config(KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_OBJECTS16));
    // 100 stereo frames at a constant 0.25. These are valid samples, so only the rate makes the
    // first push fail.
    std::vector<float> pcm(2 * 100, 0.25f);
    // 16 floats per frame for objects16 output, times the capacity of 16 frames set below.
    std::vector<float> buffer(16 * 16);
    kyr_stream_output out{};
    out.struct_size = 64;
    out.samples = buffer.data();

    // A failed push sets the detail and writes what it took, nothing.
    kyr_stream_input in = input(KYR_STREAM_PUSH_PCM_LAYOUT);
    in.samples = pcm.data();
    in.frames = 100;
    in.channels = 2;
    // The one wrong value. The refusal comes from the push's values, so, unlike the argument
    // checks, it sets the detail.
    in.sample_rate = 44100;
    // Non-zero starting values, so it is visible that the failed push wrote 0 to both counts.
    uint32_t frames = 77;
    uint32_t bytes = 88;
    EXPECT_EQ(kyr_stream_push(s.get(), &in, &frames, &bytes), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(kyr_last_error_detail(), "render: PCM layout input must be 48 kHz");
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(bytes, 0u);

    // Successful pulls and status calls keep it; a successful push clears it.
    out.capacity_frames = 16;
    // A pull with nothing ready still succeeds. It must keep the detail from the failed push.
    EXPECT_EQ(kyr_stream_pull(s.get(), &out, nullptr), KYR_OK);
    // The counters are discarded. The call is made only to show that a successful status call
    // keeps the detail.
    stats(s.get());
    EXPECT_STREQ(kyr_last_error_detail(), "render: PCM layout input must be 48 kHz");
    // The first successful push empties the detail.
    EXPECT_EQ(push_pcm(s.get(), pcm.data(), 100, 2), KYR_OK);
    EXPECT_STREQ(kyr_last_error_detail(), "");

    // Failures inside the stream set it; a successful flush or reset clears it.
    EXPECT_EQ(push_pcm(s.get(), pcm.data(), 50, 4), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(kyr_last_error_detail(), "render: PCM channel count changed mid-stream");
    // Flushing clears the detail left by the channel-count refusal.
    EXPECT_EQ(kyr_stream_flush(s.get()), KYR_OK);
    EXPECT_STREQ(kyr_last_error_detail(), "");
    // After a flush the stream takes no more input. The push fails with KYR_ERR_STATE until reset.
    EXPECT_EQ(push_pcm(s.get(), pcm.data(), 50, 2), KYR_ERR_STATE);
    EXPECT_STREQ(kyr_last_error_detail(), "render: stream is flushed; reset it before pushing more input");
    // Reset clears the detail, and the stream can again be pushed to.
    EXPECT_EQ(kyr_stream_reset(s.get()), KYR_OK);
    EXPECT_STREQ(kyr_last_error_detail(), "");
}

// A push of nothing, on a fresh stream of each input: KYR_OK with a count
// of 0, nothing taken or rendered, and the detail cleared as by any
// successful push.
TEST(StreamApi, EmptyPushesTakeNothing) {
    // Single dummy values. Cases with a pointer pass a real non-null address together with a count
    // of nothing.
    const float sample = 0.0f;
    const uint8_t byte = 0;
    // Covers E-AC-3 bytes and core PCM, each with and without a pointer, plus objects16 and
    // speaker-layout PCM.
    const struct {
        uint32_t input_kind;
        uint32_t push_kind;
        bool with_pointer;
    } cases[] = {
        {KYR_STREAM_INPUT_EAC3, KYR_STREAM_PUSH_EAC3, false},
        {KYR_STREAM_INPUT_EAC3, KYR_STREAM_PUSH_EAC3, true},
        {KYR_STREAM_INPUT_EAC3, KYR_STREAM_PUSH_CORE_PCM, false},
        {KYR_STREAM_INPUT_EAC3, KYR_STREAM_PUSH_CORE_PCM, true},
        {KYR_STREAM_INPUT_OBJECTS16, KYR_STREAM_PUSH_OBJECTS16, false},
        {KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_PUSH_PCM_LAYOUT, true},
    };
    for (const auto& c : cases) {
        // The push kind is shown as a number, with a note when a pointer was given, so a failing
        // case can be told apart.
        SCOPED_TRACE(testing::Message() << c.push_kind << (c.with_pointer ? " with a pointer" : ""));
        // Every case renders to speaker output, which needs the layout name set next.
        kyr_stream_config cfg = config(c.input_kind, KYR_STREAM_OUTPUT_SPEAKER);
        cfg.speaker_layout_name = "5.1";
        StreamPtr s = make_stream(cfg);
        ASSERT_NE(s, nullptr);
        // The marker is set after creation, since creation would keep it anyway. The clearing seen
        // below comes from the push alone.
        set_marker_detail();
        kyr_stream_input in = input(c.push_kind);
        // Only the speaker-layout PCM push gives a channel count. The other kinds leave it at 0.
        in.channels = c.push_kind == KYR_STREAM_PUSH_PCM_LAYOUT ? 2 : 0;
        in.bytes = c.with_pointer ? &byte : nullptr;
        in.samples = c.with_pointer ? &sample : nullptr;
        uint32_t frames = 9;
        uint32_t bytes = 9;
        EXPECT_EQ(kyr_stream_push(s.get(), &in, &frames, &bytes), KYR_OK);
        // An E-AC-3 push reports through the byte count. Every other kind reports through the
        // frame count.
        EXPECT_EQ(c.push_kind == KYR_STREAM_PUSH_EAC3 ? bytes : frames, 0u);
        EXPECT_STREQ(kyr_last_error_detail(), "");
        const kyr_stream_stats st = stats(s.get());
        // The counters are unsigned, so a zero sum shows that none of them moved.
        EXPECT_EQ(st.bytes_pushed + st.samples_processed + st.frames_ready + st.samples_output, 0u);
    }
}

// The values of one push that the stream does not take set the detail
// (only the record checks leave it alone).
TEST(StreamApi, PushValueRefusalsSetTheDetail) {
    // An E-AC-3 stream takes the E-AC-3, core PCM and objects16 rows. A speaker-layout PCM stream
    // takes the rest.
    StreamPtr eac3 = make_stream(config(KYR_STREAM_INPUT_EAC3, KYR_STREAM_OUTPUT_OBJECTS16));
    StreamPtr pcm = make_stream(config(KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_OBJECTS16));
    // Sixteen zero floats. Non-null rows use them both as samples and, reinterpreted, as bytes.
    const float samples[16] = {};
    struct Case {
        kyr_stream* stream;
        uint32_t kind;
        uint32_t channels;
        uint32_t rate;
        // One count is used both as frames and as byte_count, whichever the kind reads.
        uint32_t count;
        bool null_data;
        const char* detail;
    };
    // Each row's detail names the stage that refused it: emdf, dsp or render.
    const Case cases[] = {
        {eac3.get(), KYR_STREAM_PUSH_EAC3, 0, 0, 100, true, "emdf: E-AC-3 push without bytes"},
        {eac3.get(), KYR_STREAM_PUSH_CORE_PCM, 6, 0, 100, true, "dsp: core PCM push without samples"},
        {eac3.get(), KYR_STREAM_PUSH_CORE_PCM, 7, 0, 1, false,
         "dsp: the core PCM must be interleaved as 6 or 8 channels, got 7"},
        {eac3.get(), KYR_STREAM_PUSH_OBJECTS16, 0, 0, 100, true, "render: objects16 push without samples"},
        {pcm.get(), KYR_STREAM_PUSH_PCM_LAYOUT, 2, 0, 100, true, "render: PCM layout push without samples"},
        {pcm.get(), KYR_STREAM_PUSH_PCM_LAYOUT, 2, 44100, 1, false, "render: PCM layout input must be 48 kHz"},
        {pcm.get(), KYR_STREAM_PUSH_PCM_LAYOUT, 4, 0, 1, false, "render: PCM layout does not match the channel count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        kyr_stream_input in = input(c.kind);
        in.channels = c.channels;
        in.sample_rate = c.rate;
        in.frames = c.count;
        in.byte_count = c.count;
        // A null row leaves both pointers null, so the push is refused for missing data whatever
        // its kind.
        in.samples = c.null_data ? nullptr : samples;
        in.bytes = nullptr;
        if (!c.null_data) in.bytes = reinterpret_cast<const uint8_t*>(samples);
        // Reset first, so an earlier row's refusal or stream state cannot decide this one. Its
        // result is not checked.
        kyr_stream_reset(c.stream);
        EXPECT_EQ(kyr_stream_push(c.stream, &in, nullptr, nullptr), KYR_ERR_INVALID_ARGUMENT);
        // The exact detail is expected, not just a prefix.
        EXPECT_STREQ(kyr_last_error_detail(), c.detail);
    }
}

TEST(StreamApi, CreationKeepsAnEarlierDetail) {
    set_marker_detail();
    // A successful creation, unlike a successful push, does not clear the detail left before it.
    StreamPtr s = make_stream(config(KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_OBJECTS16));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(kyr_last_error_detail(), "render: PCM layout input must be 48 kHz");
}

TEST(StreamApi, StatusRecordForms) {
    StreamPtr s = make_stream(config(KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_OBJECTS16));
    // 136 bytes, larger than either record form used here. The fill pattern makes any byte the
    // call writes visible.
    unsigned char raw[136];
    std::memset(raw, 0xAB, sizeof(raw));
    kyr_stream_stats* st = reinterpret_cast<kyr_stream_stats*>(raw);
    // A 124-byte record falls between the accepted 120 and 128 and is refused.
    st->struct_size = 124;
    EXPECT_EQ(kyr_stream_status(s.get(), st), KYR_ERR_INVALID_ARGUMENT);
    // The shorter accepted form. Fields up to its end are written.
    st->struct_size = 120;
    EXPECT_EQ(kyr_stream_status(s.get(), st), KYR_OK);
    EXPECT_EQ(st->output_channels, 16u);
    EXPECT_EQ(st->flushed, 0u);
    // The 120-byte form leaves reserved_pad alone, so it still holds the fill pattern.
    EXPECT_EQ(st->reserved_pad, 0xABABABABu) << "unwritten";
    // Nothing at or past the record's declared size is written.
    for (size_t i = 120; i < sizeof(raw); ++i) EXPECT_EQ(raw[i], 0xAB) << "byte " << i;
    // The longer form also writes truncated_joc_frames and both reserved fields, each as 0 here.
    st->struct_size = 128;
    EXPECT_EQ(kyr_stream_status(s.get(), st), KYR_OK);
    EXPECT_EQ(st->truncated_joc_frames, 0u);
    EXPECT_EQ(st->reserved_0, 0u);
    EXPECT_EQ(st->reserved_1, 0u);
    // The 128-byte form also writes nothing past its declared size.
    for (size_t i = 128; i < sizeof(raw); ++i) EXPECT_EQ(raw[i], 0xAB) << "byte " << i;
}

TEST(StreamApi, PullWritesTheCountIntoTheCapacity) {
    kyr_stream_config c = config(KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_SPEAKER);
    c.speaker_layout_name = "5.1";
    StreamPtr s = make_stream(c);
    ASSERT_NE(s, nullptr);
    // One frame of stereo noise, seed 1. After rendering to 5.1 it fills the output queue with a
    // whole frame.
    const std::vector<float> pcm = noise(2 * kFrame, 1);
    // Exactly one whole frame is pushed, so all of it is rendered and ready at once.
    ASSERT_EQ(push_pcm(s.get(), pcm.data(), kFrame, 2), KYR_OK);
    EXPECT_EQ(stats(s.get()).frames_ready, kFrame);

    // Room for 1024 six-channel frames. The -7 fill shows where the pull stopped writing.
    std::vector<float> buffer(1024 * 6, -7.0f);
    kyr_stream_output out{};
    out.struct_size = 64;
    out.samples = buffer.data();
    // A capacity of 0 is a valid pull. It returns 0 frames and writes 0 back.
    out.capacity_frames = 0;
    // Non-zero start, so the write of 0 is visible.
    uint32_t pulled = 99;
    EXPECT_EQ(kyr_stream_pull(s.get(), &out, &pulled), KYR_OK);
    EXPECT_EQ(pulled, 0u);
    EXPECT_EQ(out.capacity_frames, 0u);

    out.capacity_frames = 300;
    EXPECT_EQ(kyr_stream_pull(s.get(), &out, &pulled), KYR_OK);
    EXPECT_EQ(pulled, 300u);
    EXPECT_EQ(out.capacity_frames, 300u);
    // Index 1800 is the first float after 300 frames of 6 channels. It must still hold the fill
    // value.
    EXPECT_EQ(buffer[300 * 6], -7.0f) << "a pull of 300 six-channel frames copies 1800 floats";
    // The written-back count now limits the next pull.
    EXPECT_EQ(kyr_stream_pull(s.get(), &out, nullptr), KYR_OK);
    EXPECT_EQ(out.capacity_frames, 300u);
    out.capacity_frames = 1024;
    // Capacity 1024, but only the frame's remainder after the 600 already taken is left. Both the
    // count and the capacity become that remainder.
    EXPECT_EQ(kyr_stream_pull(s.get(), &out, &pulled), KYR_OK);
    EXPECT_EQ(pulled, kFrame - 600);
    EXPECT_EQ(out.capacity_frames, kFrame - 600);
    // The three pulls have drained the rendered frame.
    EXPECT_EQ(stats(s.get()).frames_ready, 0u);
}

TEST(StreamApi, PushDispatchAndCounts) {
    StreamPtr s = make_stream(config(KYR_STREAM_INPUT_PCM_LAYOUT, KYR_STREAM_OUTPUT_OBJECTS16));
    // E-AC-3 into a stream without a JOC renderer: refused, both counts 0.
    const uint8_t bytes[4] = {0x0B, 0x77, 0, 0};
    kyr_stream_input in = input(KYR_STREAM_PUSH_EAC3);
    in.bytes = bytes;
    in.byte_count = 4;
    uint32_t frames = 55;
    uint32_t taken = 66;
    // KYR_ERR_STATE, not an argument error: the record is valid, but this stream has no E-AC-3
    // input.
    EXPECT_EQ(kyr_stream_push(s.get(), &in, &frames, &taken), KYR_ERR_STATE);
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(frames, 0u);
    EXPECT_STREQ(kyr_last_error_detail(), "emdf: stream is not an E-AC-3 input");

    // Core PCM likewise.
    const std::vector<float> pcm(6 * 10, 0.0f);
    in = input(KYR_STREAM_PUSH_CORE_PCM);
    in.samples = pcm.data();
    in.frames = 10;
    frames = 55;
    taken = 66;
    EXPECT_EQ(kyr_stream_push(s.get(), &in, &frames, &taken), KYR_ERR_STATE);
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(taken, 0u);
    // The dsp stage refuses core PCM, where emdf refused the E-AC-3 bytes.
    EXPECT_STREQ(kyr_last_error_detail(), "dsp: stream is not an E-AC-3 input");
    // Any unrecognized kind is dispatched as core PCM and gets the same refusal.
    in.kind = 77;  // any other kind is core PCM too
    EXPECT_EQ(kyr_stream_push(s.get(), &in, &frames, &taken), KYR_ERR_STATE);
    EXPECT_STREQ(kyr_last_error_detail(), "dsp: stream is not an E-AC-3 input");

    // A null pointer with a count is refused and nothing is reported taken.
    in = input(KYR_STREAM_PUSH_PCM_LAYOUT);
    in.frames = 100;
    in.channels = 2;
    frames = 55;
    // The byte count pointer may be null. Only the frame count is written.
    EXPECT_EQ(kyr_stream_push(s.get(), &in, &frames, nullptr), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(frames, 0u);
    // Objects16 gets the same null-pointer refusal. The detail names its own kind.
    in.kind = KYR_STREAM_PUSH_OBJECTS16;
    frames = 55;
    EXPECT_EQ(kyr_stream_push(s.get(), &in, &frames, nullptr), KYR_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(frames, 0u);
    EXPECT_STREQ(kyr_last_error_detail(), "render: objects16 push without samples");

    // Nothing to push is a success.
    in.frames = 0;
    frames = 55;
    EXPECT_EQ(kyr_stream_push(s.get(), &in, &frames, nullptr), KYR_OK);
    EXPECT_EQ(frames, 0u);
}

// Objects16 planes and speaker-layout PCM pushed into a stream created for
// E-AC-3 input are taken, not refused: each whole frame is rendered at
// once (objects16 output: the planes as they were pushed, the 2.0 PCM as
// its layout's object planes) and counted as a frame processed.
TEST(StreamApi, ObjectsAndPcmPushedIntoAnEac3StreamAreTaken) {
    // An E-AC-3 stream still takes objects16 planes and speaker-layout PCM, as the test's comment
    // says.
    StreamPtr s = make_stream(config(KYR_STREAM_INPUT_EAC3, KYR_STREAM_OUTPUT_OBJECTS16));
    ASSERT_NE(s, nullptr);
    // Sixteen planes of one frame, seed 7. With objects16 output they come back unchanged.
    const std::vector<float> planes = noise(16 * kFrame, 7);
    uint32_t taken = 0;
    // The helper reports the frames taken. All of one whole frame is expected.
    ASSERT_EQ(push_objects16(s.get(), planes.data(), kFrame, &taken), KYR_OK);
    EXPECT_EQ(taken, kFrame);
    kyr_stream_stats st = stats(s.get());
    EXPECT_EQ(st.frames_processed, 1u);
    EXPECT_EQ(st.samples_processed, kFrame);
    EXPECT_EQ(st.frames_ready, kFrame);
    // Plane-major per frame, as pushed.
    EXPECT_TRUE(pull_all(s.get(), 16) == planes);

    const std::vector<float> stereo = noise(2 * kFrame, 8);
    // The second push is counted as the second processed frame.
    ASSERT_EQ(push_pcm(s.get(), stereo.data(), kFrame, 2, &taken), KYR_OK);
    EXPECT_EQ(taken, kFrame);
    st = stats(s.get());
    EXPECT_EQ(st.frames_processed, 2u);
    // One frame of 16 object planes results from the 2.0 PCM.
    const std::vector<float> rendered = pull_all(s.get(), 16);
    ASSERT_EQ(rendered.size(), 16u * kFrame);
    double energy = 0.0;
    for (const float v : rendered) energy += static_cast<double>(v) * v;
    // Non-zero energy shows the stereo reached the object planes, not silence.
    EXPECT_GT(energy, 0.0);
}

// Every refused push writes what it took through both counts given: the
// sample frames or bytes of its own kind taken before the refusal, 0 for
// the other kind, whatever refused it (the record, the kind, the values,
// the stream's state).  A push that succeeds writes its own kind's count
// only.
TEST(StreamApi, EveryRefusalWritesWhatWasTaken) {
    struct Case {
        const char* name;
        uint32_t input_kind;
        // Each case's push is a plain function. It takes the stream and both count pointers and
        // returns the push's code.
        kyr_error (*push)(kyr_stream*, uint32_t* frames, uint32_t* bytes);
        kyr_error code;
        uint32_t frames;
        uint32_t bytes;
    };
    // Static, so the capture-free lambdas below can use it. A lambda that converts to a function
    // pointer can reach static locals but cannot capture.
    static const std::vector<float> pcm = noise(2 * kFrame, 3);
    static const uint8_t garbage[4] = {0x0B, 0x77, 0, 0};
    const Case cases[] = {
        {"no record", KYR_STREAM_INPUT_PCM_LAYOUT,
         [](kyr_stream* s, uint32_t* f, uint32_t* b) { return kyr_stream_push(s, nullptr, f, b); },
         KYR_ERR_INVALID_ARGUMENT, 0, 0},
        {"record of 63 bytes", KYR_STREAM_INPUT_PCM_LAYOUT,
         [](kyr_stream* s, uint32_t* f, uint32_t* b) {
             kyr_stream_input in = input(KYR_STREAM_PUSH_EAC3);
             // The record size is checked before the kind, so nothing is taken through either
             // count.
             in.struct_size = 63;
             return kyr_stream_push(s, &in, f, b);
         },
         KYR_ERR_INVALID_ARGUMENT, 0, 0},
        {"E-AC-3 bytes to speaker-layout PCM input", KYR_STREAM_INPUT_PCM_LAYOUT,
         [](kyr_stream* s, uint32_t* f, uint32_t* b) {
             kyr_stream_input in = input(KYR_STREAM_PUSH_EAC3);
             in.bytes = garbage;
             in.byte_count = 4;
             return kyr_stream_push(s, &in, f, b);
         },
         KYR_ERR_STATE, 0, 0},
        {"E-AC-3 push without bytes", KYR_STREAM_INPUT_EAC3,
         [](kyr_stream* s, uint32_t* f, uint32_t* b) {
             kyr_stream_input in = input(KYR_STREAM_PUSH_EAC3);
             // A byte count with no bytes pointer is refused as an argument.
             in.byte_count = 4;
             return kyr_stream_push(s, &in, f, b);
         },
         KYR_ERR_INVALID_ARGUMENT, 0, 0},
        {"core PCM to speaker-layout PCM input", KYR_STREAM_INPUT_PCM_LAYOUT,
         [](kyr_stream* s, uint32_t* f, uint32_t* b) {
             kyr_stream_input in = input(KYR_STREAM_PUSH_CORE_PCM);
             in.samples = pcm.data();
             in.frames = 100;
             in.channels = 2;
             return kyr_stream_push(s, &in, f, b);
         },
         KYR_ERR_STATE, 0, 0},
        {"PCM at 44.1 kHz", KYR_STREAM_INPUT_PCM_LAYOUT,
         [](kyr_stream* s, uint32_t* f, uint32_t* b) {
             kyr_stream_input in = input(KYR_STREAM_PUSH_PCM_LAYOUT);
             in.samples = pcm.data();
             in.frames = 100;
             in.channels = 2;
             in.sample_rate = 44100;
             return kyr_stream_push(s, &in, f, b);
         },
         KYR_ERR_INVALID_ARGUMENT, 0, 0},
        {"PCM of 4 channels", KYR_STREAM_INPUT_PCM_LAYOUT,
         [](kyr_stream* s, uint32_t* f, uint32_t* b) {
             kyr_stream_input in = input(KYR_STREAM_PUSH_PCM_LAYOUT);
             in.samples = pcm.data();
             in.frames = 100;
             in.channels = 4;
             return kyr_stream_push(s, &in, f, b);
         },
         KYR_ERR_INVALID_ARGUMENT, 0, 0},
        {"objects16 push without samples", KYR_STREAM_INPUT_OBJECTS16,
         [](kyr_stream* s, uint32_t* f, uint32_t* b) {
             kyr_stream_input in = input(KYR_STREAM_PUSH_OBJECTS16);
             in.frames = 100;
             return kyr_stream_push(s, &in, f, b);
         },
         KYR_ERR_INVALID_ARGUMENT, 0, 0},
        {"push after the flush", KYR_STREAM_INPUT_PCM_LAYOUT,
         [](kyr_stream* s, uint32_t* f, uint32_t* b) {
             EXPECT_EQ(kyr_stream_flush(s), KYR_OK);
             kyr_stream_input in = input(KYR_STREAM_PUSH_PCM_LAYOUT);
             in.samples = pcm.data();
             in.frames = 100;
             in.channels = 2;
             return kyr_stream_push(s, &in, f, b);
         },
         KYR_ERR_STATE, 0, 0},
        {"NaN at sample frame 100", KYR_STREAM_INPUT_PCM_LAYOUT,
         [](kyr_stream* s, uint32_t* f, uint32_t* b) {
             std::vector<float> bad = pcm;
             // Index 201 is the right channel of frame 100. Frames 0 to 99 are taken before the
             // NaN, so the frame count is 100.
             bad[2 * 100 + 1] = std::numeric_limits<float>::quiet_NaN();
             kyr_stream_input in = input(KYR_STREAM_PUSH_PCM_LAYOUT);
             in.samples = bad.data();
             in.frames = 1000;
             in.channels = 2;
             return kyr_stream_push(s, &in, f, b);
         },
         KYR_ERR_INPUT_FORMAT, 100, 0},
        {"kept failure", KYR_STREAM_INPUT_PCM_LAYOUT,
         [](kyr_stream* s, uint32_t* f, uint32_t* b) {
             // +1 dB takes the largest float beyond the float range: the
             // first frame fails to render, and the stream keeps that.
             const std::vector<float> loud(2 * kFrame, std::numeric_limits<float>::max());
             kyr_stream_input in = input(KYR_STREAM_PUSH_PCM_LAYOUT);
             in.samples = loud.data();
             in.frames = kFrame;
             in.channels = 2;
             // With the 1 dB gain set for every case, the largest float overflows. The first frame
             // fails to render.
             EXPECT_EQ(kyr_stream_push(s, &in, nullptr, nullptr), KYR_ERR_RENDER_FAILED);
             in.samples = pcm.data();
             // The failure is kept. A normal push afterwards is refused with the same code and
             // takes nothing.
             return kyr_stream_push(s, &in, f, b);
         },
         KYR_ERR_RENDER_FAILED, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kyr_stream_config cfg = config(c.input_kind, KYR_STREAM_OUTPUT_OBJECTS16);
        // Objects16 input cannot go to objects16 output, as the creation table shows. Those cases
        // render to 2.0 speakers instead.
        if (c.input_kind == KYR_STREAM_INPUT_OBJECTS16) {
            cfg.output_kind = KYR_STREAM_OUTPUT_SPEAKER;
            cfg.speaker_layout_name = "2.0";
        }
        // Needed by the kept-failure case. A gain of 1 dB is harmless for the other cases.
        cfg.gain_db = 1.0;
        StreamPtr s = make_stream(cfg);
        ASSERT_NE(s, nullptr);
        // A non-zero fill, so every write, including a write of 0, is visible.
        uint32_t frames = 0xDEADBEEF;
        uint32_t bytes = 0xDEADBEEF;
        EXPECT_EQ(c.push(s.get(), &frames, &bytes), c.code) << kyr_last_error_detail();
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(bytes, c.bytes);
        // One variable for both counts holds what the push's kind took.
        uint32_t both = 0xDEADBEEF;
        // Reset before the second run. A kept failure or flushed state from the first run cannot
        // carry over.
        kyr_stream_reset(s.get());
        // The same variable serves as both counts. In the NaN case it ends at 100, so the 0
        // written for the other kind does not overwrite the frame count.
        EXPECT_EQ(c.push(s.get(), &both, &both), c.code);
        EXPECT_EQ(both, c.frames);
    }
}

}  // namespace
}  // namespace kyr::stream_test
