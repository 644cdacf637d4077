// Settings defaults and the ordered validation checks, through the internal
// functions and the exported kyr_task_validate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kyr_task.h"
#include "task/task_records.h"
#include "task/task_settings.h"
#include "tools/hrtf_inputs.h"
#include "tools/test_support.h"

namespace kyr::task {
namespace {

using test::EnvGuard;
using test::make_program;
using test::TempDir;

// One expected issue: its numeric code, its severity (1 for a warning and 2 for an error, as the
// ValidateApi tests show) and the field name, compared as text.
struct Expected {
    int32_t code;
    uint32_t severity;
    std::string field;
};

// Controls where ffmpeg can be found: PATH is a temporary folder that holds
// an "ffmpeg" program or not, and FFMPEG is unset.
class Validation : public ::testing::Test {
protected:
    // PATH is pointed at the bin_ folder, empty until with_ffmpeg, and FFMPEG is unset, so no
    // ffmpeg installed on the host can be found.
    Validation() : path_("PATH"), ffmpeg_env_("FFMPEG") {
        bin_ = dir_.file("bin");
        mkdir(bin_.c_str(), 0755);
        path_.set(bin_);
        ffmpeg_env_.unset();
        input_ = dir_.file("in.eac3");
        container_ = dir_.file("in.m4a");
        bed_ = dir_.file("bed.raw");
        hrtf_ = dir_.file("x.kyrhrtf");
        model_ = dir_.file("m.personalized_headphone");
        kernels_ = dir_.file("k.npz");
        // One byte is enough for the input, the container and the bed, since these tests only need
        // them to be there as regular files.
        for (const auto& f : {input_, container_, bed_}) test::write_file(f, {0});
        // Validation reads the HRTF input as the runtime would.
        test::write_file(hrtf_, test::read_file(test::hrtf_input("ok.kyrhrtf")));
        // The personalized model and the kernel tables are copied from the shared inputs, like the
        // HRTF cache, so the binaural checks meet real files.
        test::write_file(model_, test::read_file(test::hrtf_input("demo.personalized_headphone")));
        test::write_file(kernels_, test::read_file(test::hrtf_input("builtin.npz")));
        output_ = dir_.file("out.wav");
    }

    // Makes an executable named ffmpeg inside bin_, the only folder on PATH, so the PATH search
    // finds it from then on.
    void with_ffmpeg() { make_program(bin_ + "/ffmpeg"); }

    // A record that passes once ffmpeg is found: zeroed so every option takes its default,
    // struct_size 208 (kyr_task_validate refuses 207 and 209 in ArgumentsAndCopying), and only the
    // input and output paths set; operation stays 0, the case the tests call adm.
    kyr_task_config base() const {
        kyr_task_config c;
        std::memset(&c, 0, sizeof(c));
        c.struct_size = 208;
        c.input_path = input_.c_str();
        c.output_path = output_.c_str();
        return c;
    }

    // Calls validate and returns its issues, handing back the status and the error count when
    // asked; count starts at 12345, so a validate that did not write the count would fail the
    // status check below.
    std::vector<kyr_validation_issue> run(const kyr_task_config& c, Status* status = nullptr,
                                          uint32_t* errors = nullptr) {
        std::vector<kyr_validation_issue> issues;
        uint32_t count = 12345;
        const Status s = validate(c, &issues, &count);
        if (status != nullptr) *status = s;
        if (errors != nullptr) *errors = count;
        // The status agrees with the counted errors.
        EXPECT_EQ(s.code, count == 0 ? KYR_OK : KYR_ERR_INVALID_CONFIG);
        return issues;
    }

    // Compares the issues one by one in order, so every test also pins the order of the checks; a
    // size mismatch stops before indexing and prints every issue that was found.
    static void expect_issues(const std::vector<kyr_validation_issue>& got, const std::vector<Expected>& want) {
        ASSERT_EQ(got.size(), want.size()) << describe(got);
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].code, want[i].code) << "issue " << i << ": " << got[i].message;
            EXPECT_EQ(got[i].severity, want[i].severity) << "issue " << i;
            EXPECT_STREQ(got[i].field, want[i].field.c_str()) << "issue " << i;
        }
    }

    // One line per issue, field then message, for failure output.
    static std::string describe(const std::vector<kyr_validation_issue>& issues) {
        std::string s;
        for (const auto& i : issues) s += std::string(i.field) + ": " + i.message + "\n";
        return s;
    }

    // dir_ is the temporary folder holding every file and folder the tests make, so each test
    // starts with the same names free.
    TempDir dir_;
    EnvGuard path_;
    EnvGuard ffmpeg_env_;
    // bin_ is the folder on PATH; the other names are files made in dir_ by the constructor,
    // except output_, which is left absent so that the output does not exist yet.
    std::string bin_, input_, container_, bed_, hrtf_, model_, kernels_, output_;
};

// A record with nothing but struct_size: both paths are missing and, before with_ffmpeg, ffmpeg
// too; after with_ffmpeg only the two path errors remain, so the search for ffmpeg is made on each
// call, not once.
TEST_F(Validation, EmptyRecordWithAndWithoutFfmpeg) {
    kyr_task_config c;
    std::memset(&c, 0, sizeof(c));
    c.struct_size = 208;
    Status s;
    auto issues = run(c, &s);
    expect_issues(issues, {{2, 2, "input_path"}, {2, 2, "output_path"}, {6, 2, "ffmpeg_path"}});
    EXPECT_STREQ(issues[0].message, "an input path is required");
    EXPECT_STREQ(issues[1].message, "an output path is required");
    EXPECT_STREQ(issues[2].message,
                 "ffmpeg not found: 'ffmpeg' is not an executable file and is not on PATH; pass "
                 "--ffmpeg PATH, set the FFMPEG environment variable, or supply an already "
                 "decoded --bed PCM");
    EXPECT_EQ(s.code, KYR_ERR_INVALID_CONFIG);
    // The failing status reports the stage "output", and its message counts the errors, three
    // here.
    EXPECT_EQ(s.stage, "output");
    EXPECT_EQ(s.message, "3 configuration error(s)");

    with_ffmpeg();
    issues = run(c, &s);
    expect_issues(issues, {{2, 2, "input_path"}, {2, 2, "output_path"}});
    EXPECT_EQ(s.message, "2 configuration error(s)");
}

// A passing record has status code OK, the stage "none" and an empty message.
TEST_F(Validation, ValidRecordsPass) {
    with_ffmpeg();
    kyr_task_config c = base();
    Status s;
    EXPECT_TRUE(run(c, &s).empty());
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(s.stage, "none");
    EXPECT_EQ(s.message, "");
    // Every layout in this list is expected to be known to the speaker operation; "5.1.6" is
    // refused in OperationBlocks.
    c.operation = KYR_OPERATION_SPEAKER;
    for (const char* name :
         {"2.0", "3.1", "4.0", "5.1", "7.1", "5.1.2", "5.1.4", "7.1.2", "7.1.4", "9.1.4", "9.1.6", "6.0"}) {
        c.speaker_layout_name = name;
        EXPECT_TRUE(run(c).empty()) << name;
    }
    c.operation = KYR_OPERATION_BINAURAL;
    c.hrtf_path = hrtf_.c_str();
    // Filterbank 0 passes although the refusal message names only 1 and 2, so 0 is taken as not
    // chosen.
    c.rosella_filterbank = 0;
    EXPECT_TRUE(run(c).empty());
    // The compiled cache alone passes, and so does the cache with kernel tables; filterbank 2 is
    // set only with the personalized model, which OperationBlocks shows it requires.
    c.kernels_path = kernels_.c_str();
    EXPECT_TRUE(run(c).empty());
    c.personalized_headphone_path = model_.c_str();
    c.rosella_filterbank = 2;
    EXPECT_TRUE(run(c).empty());
}

// One record that trips every check it can, to pin their order.
TEST_F(Validation, IssuesComeInCheckOrder) {
    // No with_ffmpeg here, so the ffmpeg error is expected as well, and it comes last of all.
    kyr_task_config c = base();
    const std::string missing = dir_.file("missing.ec3");
    c.input_path = missing.c_str();
    c.output_path = nullptr;
    c.output_format = 2;
    c.clip_action = 4;
    // Infinity and NaN are refused both for the threshold and for the tail seconds, each with its
    // own issue.
    c.binaural_tail_threshold = std::numeric_limits<double>::infinity();
    c.binaural_tail_seconds = NAN;
    c.operation = KYR_OPERATION_BINAURAL;
    const std::string model = dir_.file("missing.personalized_headphone");
    const std::string kernels = dir_.file("missing.npz");
    c.personalized_headphone_path = model.c_str();
    // With a personalized model given, this cache path is never checked, so the name raises no
    // issue; the kernel tables are still checked and reported missing.
    c.hrtf_path = "also-missing-but-not-checked";
    c.kernels_path = kernels.c_str();
    c.rosella_filterbank = 3;
    c.gain_db = NAN;
    // 16 threads is a warning, severity 1, not an error: twelve issues but only 11 errors in the
    // status message.
    c.native_threads = 16;
    Status s;
    const auto issues = run(c, &s);
    // The expected list is the order of the checks: input, output, format and clip options,
    // numeric bounds, binaural files, filterbank, gain, threads, then ffmpeg.
    expect_issues(issues, {{7, 2, "input_path"},
                           {2, 2, "output_path"},
                           {2, 2, "output_format"},
                           {2, 2, "clip_action"},
                           {2, 2, "binaural_tail_threshold"},
                           {2, 2, "binaural_tail_seconds"},
                           {18, 2, "personalized_headphone_path"},
                           {18, 2, "kernels_path"},
                           {2, 2, "rosella_filterbank"},
                           {2, 2, "gain_db"},
                           {2, 1, "native_threads"},
                           {6, 2, "ffmpeg_path"}});
    EXPECT_EQ(std::string(issues[0].message), "input not found: " + missing);
    EXPECT_STREQ(issues[2].message, "output_format must be FLOAT32 or PCM24");
    EXPECT_STREQ(issues[3].message, "clip_action must be ask/continue/float32/abort");
    EXPECT_STREQ(issues[4].message, "binaural_tail_threshold must be a finite non-negative value");
    EXPECT_STREQ(issues[5].message, "binaural_tail_seconds must be a finite non-negative value of at most 60 seconds");
    EXPECT_EQ(std::string(issues[6].message), "personalized headphone model not found: " + model);
    EXPECT_EQ(std::string(issues[7].message), "kernel tables not found: " + kernels);
    EXPECT_STREQ(issues[8].message, "rosella_filterbank must be 1 (public) or 2 (captured)");
    EXPECT_STREQ(issues[9].message, "gain_db must be a finite value in [-200, 200]");
    EXPECT_STREQ(issues[10].message, "native_threads is clamped to the 15 JOC objects");
    EXPECT_EQ(s.message, "11 configuration error(s)");
}

// The input and the core PCM whose status query fails: missing (nothing
// there, or a regular file where a folder would be on the way) keeps the
// words "input not found", and a bed is named only when the run would read
// it; a name the system does not let the process reach (here a link that
// leads to itself, which fails for root as a folder that may not be
// searched fails for another user) may be a file that is there: named with
// the system's reason, never as missing.
TEST_F(Validation, AFileReadOutOfReachIsNotCalledMissing) {
    // The link's target is its own name, relative to its folder, so every lookup through it fails
    // with too many levels of symbolic links, for root as well as for any other user.
    const std::string loop = dir_.file("loop.eac3");
    ASSERT_EQ(::symlink("loop.eac3", loop.c_str()), 0);
    // bed_ is a regular file, so a name beneath it fails because a part of the path is not a
    // folder; the test expects that counted as missing, not as unreachable.
    const std::string under_file = bed_ + "/x.raw";
    struct Case {
        std::string input;
        std::string bed;
        const char* field;  // of the one error, or none
        std::string words;
    };
    // Each case: input, bed (empty for the existing bed_), the field of the one expected error or
    // none, and the exact words of that error.
    const std::vector<Case> cases = {
        {dir_.file("none.eac3"), "", "input_path", "input not found: " + dir_.file("none.eac3")},
        {bed_ + "/in.eac3", "", "input_path", "input not found: " + bed_ + "/in.eac3"},
        {loop, "", "input_path", "the input cannot be read: " + loop + ": Too many levels of symbolic links"},
        {input_, dir_.file("none.raw"), nullptr, ""},
        {input_, under_file, nullptr, ""},
        {input_, loop, "bed_path",
         "the core PCM (bed_path) cannot be read: " + loop + ": Too many levels of symbolic links"},
    };
    // with_ffmpeg is never called; every case sets a bed path, and the test expects no ffmpeg
    // issue then, even in the cases where that bed is missing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " " + c.bed);
        kyr_task_config config = base();
        config.input_path = c.input.c_str();
        // An empty bed in the case means the existing bed_ file.
        config.bed_path = c.bed.empty() ? bed_.c_str() : c.bed.c_str();
        const auto issues = run(config);
        if (c.field == nullptr) {
            EXPECT_TRUE(issues.empty()) << describe(issues);
            continue;
        }
        // The missing input, the unreachable input and the unreachable bed share one code,
        // KYR_ERR_INPUT_NOT_FOUND; only the message tells a missing file from one the system
        // refused to reach.
        expect_issues(issues, {{KYR_ERR_INPUT_NOT_FOUND, 2, c.field}});
        if (!issues.empty()) {
            EXPECT_EQ(std::string(issues[0].message), c.words);
        }
    }
}

TEST_F(Validation, OperationBlocks) {
    with_ffmpeg();
    struct Case {
        const char* name;
        // A plain function pointer, so each lambda must capture nothing; the HRTF path that some
        // cases need is therefore passed in as an argument.
        void (*setup)(kyr_task_config&, const std::string& hrtf);
        std::vector<Expected> want;
        const char* first_message;
    };
    const std::vector<Case> cases = {
        {"adm output_format once",
         [](kyr_task_config& c, const std::string&) { c.output_format = 2; },
         {{2, 2, "output_format"}},
         "output_format must be FLOAT32 or PCM24"},
        {"operation 3 skips every block",
         [](kyr_task_config& c, const std::string&) {
             // An unknown operation gives one issue only: the invalid ADM modes and filterbank set
             // beside it are not reported, so no operation block runs for it.
             c.operation = 3;
             c.adm_binaural_mode = 9;
             c.trajectory_mode = 9;
             c.rosella_filterbank = 9;
         },
         {{2, 2, "operation"}},
         "operation must be ADM_BWF, SPEAKER or BINAURAL"},
        {"adm binaural mode 5",
         [](kyr_task_config& c, const std::string&) { c.adm_binaural_mode = 5; },
         {{2, 2, "adm_binaural_mode"}},
         "adm binaural mode must be off/near/far/mid/unspecified"},
        {"adm trajectory mode 2",
         [](kyr_task_config& c, const std::string&) { c.trajectory_mode = 2; },
         {{2, 2, "trajectory_mode"}},
         "trajectory mode must be compact or dense64"},
        {"speaker modes not checked",
         [](kyr_task_config& c, const std::string&) {
             // A speaker task with a known layout passes with invalid ADM binaural and trajectory
             // modes, since those checks belong to the ADM block only.
             c.operation = 1;
             c.speaker_layout_name = "5.1";
             c.adm_binaural_mode = 9;
             c.trajectory_mode = 9;
         },
         {},
         nullptr},
        {"speaker without layout",
         [](kyr_task_config& c, const std::string&) { c.operation = 1; },
         {{2, 2, "speaker_layout_name"}},
         "a speaker layout is required for the speaker operation"},
        {"speaker unknown layout",
         [](kyr_task_config& c, const std::string&) {
             c.operation = 1;
             c.speaker_layout_name = "5.1.6";
         },
         {{23, 2, "speaker_layout_name"}},
         "unknown speaker layout: 5.1.6"},
        {"binaural without HRTF input",
         [](kyr_task_config& c, const std::string&) { c.operation = 2; },
         {{2, 2, "hrtf_path"}},
         "a Rosella model or a compiled HRTF (.kyrhrtf) is required for the binaural operation"},
        {"binaural missing cache",
         [](kyr_task_config& c, const std::string&) {
             // A missing compiled cache without a model is reported on hrtf_path.
             c.operation = 2;
             c.hrtf_path = "/nonexistent/x.kyrhrtf";
         },
         {{18, 2, "hrtf_path"}},
         "HRTF cache not found: /nonexistent/x.kyrhrtf"},
        {"binaural missing model and cache: only the model",
         [](kyr_task_config& c, const std::string&) {
             // With both the model and the cache missing, only the model is reported, because the
             // cache is not read when a model is given.
             c.operation = 2;
             c.hrtf_path = "/nonexistent/x.kyrhrtf";
             c.personalized_headphone_path = "/nonexistent/m";
         },
         {{18, 2, "personalized_headphone_path"}},
         "personalized headphone model not found: /nonexistent/m"},
        {"filterbank 2 needs a personalized model",
         [](kyr_task_config& c, const std::string& hrtf) {
             // A valid cache with filterbank 2 and no model is refused, since filterbank 2 applies
             // only to a personalized model input.
             c.operation = 2;
             c.hrtf_path = hrtf.c_str();
             c.rosella_filterbank = 2;
         },
         {{2, 2, "rosella_filterbank"}},
         "rosella_filterbank 2 only applies to a Rosella .personalized_headphone input"},
        {"binaural ignores adm modes",
         [](kyr_task_config& c, const std::string& hrtf) {
             // The binaural block ignores the ADM modes just as the speaker block does.
             c.operation = 2;
             c.hrtf_path = hrtf.c_str();
             c.adm_binaural_mode = 9;
             c.trajectory_mode = 9;
         },
         {},
         nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        kyr_task_config c = base();
        k.setup(c, hrtf_);
        const auto issues = run(c);
        expect_issues(issues, k.want);
        // Only the first message is compared; the codes and fields of every issue are already
        // checked by expect_issues.
        if (k.first_message != nullptr && !issues.empty()) {
            EXPECT_STREQ(issues[0].message, k.first_message);
        }
    }
}

// One finding is one issue and one error, whatever block the operation
// adds to the checks.
TEST_F(Validation, AnUnknownOutputFormatIsOneErrorForEveryOperation) {
    // An unknown output format must yield a single issue and a single error, however many checks
    // the chosen operation adds, so no block may report the same finding twice.
    with_ffmpeg();
    for (const uint32_t operation : {KYR_OPERATION_ADM_BWF, KYR_OPERATION_SPEAKER, KYR_OPERATION_BINAURAL}) {
        SCOPED_TRACE(operation);
        kyr_task_config c = base();
        c.operation = operation;
        // Each operation gets what its own block requires, so the output format is the only thing
        // left to find.
        if (operation == KYR_OPERATION_SPEAKER) c.speaker_layout_name = "5.1";
        if (operation == KYR_OPERATION_BINAURAL) c.hrtf_path = hrtf_.c_str();
        c.output_format = 2;
        Status s;
        uint32_t errors = 0;
        const auto issues = run(c, &s, &errors);
        expect_issues(issues, {{2, 2, "output_format"}});
        EXPECT_EQ(errors, 1u);
        EXPECT_EQ(s.message, "1 configuration error(s)");
    }
}

TEST_F(Validation, NumericLimits) {
    with_ffmpeg();
    struct Case {
        double threshold;
        double gain;
        uint32_t threads;
        std::vector<Expected> want;
    };
    // The cases cover both infinities and NaN for each floating option, plus values just inside
    // and just outside the gain bounds.
    const double inf = std::numeric_limits<double>::infinity();
    // The threshold as given, as the command line checks it: 0 asks for
    // the default, a negative or non-finite value is refused.
    const std::vector<Case> cases = {
        {-1.0, 0, 0, {{2, 2, "binaural_tail_threshold"}}},
        {NAN, 0, 0, {{2, 2, "binaural_tail_threshold"}}},
        {0.0, 0, 0, {}},
        {1e-3, 0, 0, {}},
        {inf, 0, 0, {{2, 2, "binaural_tail_threshold"}}},
        {-inf, 0, 0, {{2, 2, "binaural_tail_threshold"}}},
        {0, 200.0, 0, {}},
        {0, -200.0, 0, {}},
        {0, 200.000001, 0, {{2, 2, "gain_db"}}},
        {0, -200.000001, 0, {{2, 2, "gain_db"}}},
        {0, inf, 0, {{2, 2, "gain_db"}}},
        {0, -inf, 0, {{2, 2, "gain_db"}}},
        {0, NAN, 0, {{2, 2, "gain_db"}}},
        {0, 0, 15, {}},
        {0, 0, 16, {{2, 1, "native_threads"}}},
    };
    for (const Case& k : cases) {
        // The trace names the case by its three values, since the cases carry no titles.
        SCOPED_TRACE(testing::Message() << k.threshold << " " << k.gain << " " << k.threads);
        kyr_task_config c = base();
        c.binaural_tail_threshold = k.threshold;
        c.gain_db = k.gain;
        c.native_threads = k.threads;
        expect_issues(run(c), k.want);
    }
}

// The binaural tail bound as given, for every operation, as the command
// line checks it (and with the words the stream uses): 0 asks for the
// default, a value that is negative, not finite or above 60 s is refused.
// The speaker metadata offset of a speaker task is at most the frame length.
TEST_F(Validation, TailSecondsAndSpeakerOffset) {
    with_ffmpeg();
    const double inf = std::numeric_limits<double>::infinity();
    // One message for every refused tail bound, whatever the operation.
    const char* const tail_refused = "binaural_tail_seconds must be a finite non-negative value of at most 60 seconds";
    const struct {
        double seconds;
        bool refused;
    } tails[] = {{0.0, false}, {0.25, false}, {60.0, false}, {60.000001, true},
                 {-0.5, true}, {-inf, true},  {inf, true},   {NAN, true}};
    for (uint32_t operation : {KYR_OPERATION_ADM_BWF, KYR_OPERATION_SPEAKER, KYR_OPERATION_BINAURAL}) {
        for (const auto& t : tails) {
            SCOPED_TRACE(testing::Message() << operation << " " << t.seconds);
            kyr_task_config c = base();
            c.operation = operation;
            // The layout and the cache are set for every operation so that each operation's own
            // block passes; the test expects the fields of other operations to raise nothing.
            c.speaker_layout_name = "5.1";
            c.hrtf_path = hrtf_.c_str();
            c.binaural_tail_seconds = t.seconds;
            const auto issues = run(c);
            if (!t.refused) {
                expect_issues(issues, {});
                continue;
            }
            expect_issues(issues, {{2, 2, "binaural_tail_seconds"}});
            if (!issues.empty()) {
                EXPECT_STREQ(issues[0].message, tail_refused);
            }
        }
    }
    kyr_task_config c = base();
    c.operation = KYR_OPERATION_SPEAKER;
    c.speaker_layout_name = "5.1";
    // 1536 samples is accepted and 1537 refused, so the offset may equal the frame length but not
    // exceed it.
    c.speaker_metadata_offset = 1536;
    expect_issues(run(c), {});
    c.speaker_metadata_offset = 1537;
    const auto issues = run(c);
    expect_issues(issues, {{2, 2, "speaker_metadata_offset"}});
    if (!issues.empty()) {
        EXPECT_STREQ(issues[0].message,
                     "speaker_metadata_offset must be at most 1536 samples, the frame length, and not negative");
    }
}

TEST_F(Validation, WhenFfmpegIsNeeded) {
    // No ffmpeg anywhere.
    struct Case {
        // Per case: the input, whether a bed is given, whether the task is metadata only, an
        // explicit ffmpeg path or none, and the expected issues.
        std::string input;
        bool bed;
        bool metadata_only;
        const char* explicit_ffmpeg;
        std::vector<Expected> want;
    };
    // An upper-case copy of the input name, used only with a bed, so the test expects no ffmpeg
    // need from it.
    const std::string upper = dir_.file("IN.EC3");
    test::write_file(upper, {0});
    // The .eac3 input alone needs ffmpeg, and a bed or metadata-only removes that need; a
    // container needs ffmpeg even with both; a missing explicit ffmpeg is a warning when not
    // needed and an error when needed.
    const std::vector<Case> cases = {
        {input_, false, false, nullptr, {{6, 2, "ffmpeg_path"}}},
        {input_, true, false, nullptr, {}},
        {input_, false, true, nullptr, {}},
        {upper, true, false, nullptr, {}},
        {upper, true, false, "/nonexistent/ffmpeg", {{6, 1, "ffmpeg_path"}}},
        {container_, true, true, nullptr, {{6, 2, "ffmpeg_path"}}},
        {container_, false, false, "/nonexistent/ffmpeg", {{6, 2, "ffmpeg_path"}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.input);
        kyr_task_config c = base();
        c.input_path = k.input.c_str();
        if (k.bed) c.bed_path = bed_.c_str();
        if (k.metadata_only) c.flags = KYR_TASK_FLAG_METADATA_ONLY;
        c.ffmpeg_path = k.explicit_ffmpeg;
        Status s;
        const auto issues = run(c, &s);
        expect_issues(issues, k.want);
        if (k.explicit_ffmpeg != nullptr && !issues.empty()) {
            // A warning about an unused, missing ffmpeg leaves the status OK, since only errors
            // are counted.
            if (issues[0].severity == 1) {
                EXPECT_STREQ(issues[0].message,
                             "ffmpeg not found: '/nonexistent/ffmpeg' (--ffmpeg); this task does "
                             "not need ffmpeg, so the option is unused");
                EXPECT_TRUE(s.ok());
            } else {
                EXPECT_STREQ(issues[0].message,
                             "ffmpeg not found: '/nonexistent/ffmpeg' (--ffmpeg) is not an "
                             "executable file and is not on PATH; pass --ffmpeg PATH, set the "
                             "FFMPEG environment variable, or supply an already decoded --bed PCM");
            }
        }
    }
}

TEST_F(Validation, FfmpegChoiceAndDefaults) {
    kyr_task_config c = base();
    // Without an explicit path or FFMPEG the name is "ffmpeg", not explicit, and it resolves to an
    // empty path while PATH holds no such program.
    Settings s = normalise(c);
    EXPECT_EQ(s.ffmpeg, "ffmpeg");
    EXPECT_FALSE(s.ffmpeg_explicit);
    EXPECT_EQ(s.ffmpeg_resolved, "");
    with_ffmpeg();
    // normalise searches PATH on each call, so the program made just now is found in bin_.
    EXPECT_EQ(normalise(c).ffmpeg_resolved, bin_ + "/ffmpeg");

    const std::string other = dir_.file("my-ffmpeg");
    make_program(other);
    // With FFMPEG set and no explicit path, the environment's program is used and counts as not
    // explicit.
    ffmpeg_env_.set(other);
    s = normalise(c);
    EXPECT_EQ(s.ffmpeg, other);
    EXPECT_FALSE(s.ffmpeg_explicit);
    EXPECT_EQ(s.ffmpeg_resolved, other);
    c.ffmpeg_path = "ffmpeg";  // explicit wins over the environment, searched on PATH
    s = normalise(c);
    EXPECT_EQ(s.ffmpeg, "ffmpeg");
    EXPECT_TRUE(s.ffmpeg_explicit);
    EXPECT_EQ(s.ffmpeg_resolved, bin_ + "/ffmpeg");
    c.ffmpeg_path = "";  // empty counts as not given
    EXPECT_EQ(normalise(c).ffmpeg, other);

    // An all-zero record shows the defaults normalise fills in, including the 5 s tail bound and
    // 1e-8 threshold that a 0 asks for.
    kyr_task_config z;
    std::memset(&z, 0, sizeof(z));
    s = normalise(z);
    EXPECT_EQ(s.adm_binaural_mode, 3u);
    EXPECT_EQ(s.object_delay_samples, 1473u);
    EXPECT_EQ(s.speaker_metadata_offset, 1473u);
    EXPECT_EQ(s.binaural_mode, 3u);
    EXPECT_EQ(s.progress_every, 1000u);
    EXPECT_EQ(s.binaural_tail_seconds, 5.0);
    EXPECT_EQ(s.binaural_tail_threshold, 1e-8);
    EXPECT_EQ(s.input_path, "");
    // For the binaural operation adm_binaural_mode keeps its 0; for the speaker operation, as for
    // the default, it becomes 3.
    z.operation = KYR_OPERATION_BINAURAL;  // copied unchanged there
    EXPECT_EQ(normalise(z).adm_binaural_mode, 0u);
    z.operation = KYR_OPERATION_SPEAKER;
    EXPECT_EQ(normalise(z).adm_binaural_mode, 3u);
    z.adm_binaural_mode = 1;
    z.object_delay_samples = 7;
    // normalise replaces the negative tail bound with the default 5 s, although validate refuses
    // it; the given threshold 0.5 is kept.
    z.binaural_tail_seconds = -2;
    z.binaural_tail_threshold = 0.5;
    z.flags = KYR_TASK_FLAG_METADATA_ONLY | KYR_TASK_FLAG_SKIP_SHA256;
    s = normalise(z);
    EXPECT_EQ(s.adm_binaural_mode, 1u);
    EXPECT_EQ(s.object_delay_samples, 7u);
    EXPECT_EQ(s.binaural_tail_seconds, 5.0);
    EXPECT_EQ(s.binaural_tail_threshold, 0.5);
    EXPECT_TRUE(s.metadata_only);
    // flags are kept exactly as given, and metadata_only follows the metadata-only bit.
    EXPECT_EQ(s.flags, 9u);
}

TEST_F(Validation, OutputMustNotBeAnInputFile) {
    with_ffmpeg();
    // A symbolic link to the input and a hard link to the bed: the output is compared as a file,
    // not as a name, so both aliases are expected to clash.
    const std::string link = dir_.file("link.wav");
    ASSERT_EQ(symlink(input_.c_str(), link.c_str()), 0);
    const std::string hard = dir_.file("hard.wav");
    ASSERT_EQ(::link(bed_.c_str(), hard.c_str()), 0);
    const std::string other = dir_.file("other.wav");
    test::write_file(other, {0});
    struct Case {
        std::string output;
        std::vector<Expected> want;
        std::string message;
    };
    const std::vector<Case> cases = {
        {input_, {{2, 2, "output_path"}}, "the output path is the same file as the input: " + input_},
        {link, {{2, 2, "output_path"}}, "the output path is the same file as the input: " + link},
        {hard, {{2, 2, "output_path"}}, "the output path is the same file as the core PCM (bed_path): " + hard},
        {bed_, {{2, 2, "output_path"}}, "the output path is the same file as the core PCM (bed_path): " + bed_},
        {other, {}, ""},    // an existing, different file may be overwritten
        {output_, {}, ""},  // not there yet
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.output);
        kyr_task_config c = base();
        // The bed is set in every case so that a clash with it can be found.
        c.bed_path = bed_.c_str();
        c.output_path = k.output.c_str();
        const auto issues = run(c);
        expect_issues(issues, k.want);
        if (!issues.empty()) {
            EXPECT_EQ(std::string(issues[0].message), k.message);
        }
    }
}

// An input that is not a regular file (read once at most, or not at all)
// is refused before anything starts; so is a metadata JSON path that would
// truncate an input, the output or a file written beside the output.
TEST_F(Validation, SpecialInputsAndMetadataJsonClashes) {
    with_ffmpeg();
    const std::string fifo = dir_.file("pipe.eac3");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir_.file("folder.eac3");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string link = dir_.file("link.json");
    ASSERT_EQ(symlink(input_.c_str(), link.c_str()), 0);
    // For out.wav this is "./out.wav.objects16.f32le", a relative name for the intermediate kept
    // beside the output, resolved from dir_ further down.
    const std::string relative = "./" + output_.substr(output_.rfind('/') + 1) + ".objects16.f32le";
    // The tail added when the input can be read only once: a pipe and a character device get it, a
    // folder does not.
    const auto once = [](const std::string& what) {
        return "; it is " + what + ", and the input is read more than once, so it must be a file";
    };
    struct Case {
        std::string input, bed, json;
        bool keep_bed;
        std::vector<Expected> want;
        std::string message;
    };
    // /dev/zero stands for a character device input; a FIFO as the bed gets no read-once tail,
    // only the not-regular message.
    const std::vector<Case> cases = {
        {fifo, "", "", false, {{8, 2, "input_path"}}, "the input is not a regular file: " + fifo + once("a pipe")},
        {folder, "", "", false, {{8, 2, "input_path"}}, "the input is not a regular file: " + folder},
        {"/dev/zero",
         "",
         "",
         false,
         {{8, 2, "input_path"}},
         "the input is not a regular file: /dev/zero" + once("a character device (a terminal, say)")},
        {input_, fifo, "", true, {{8, 2, "bed_path"}}, "the core PCM (bed_path) is not a regular file: " + fifo},
        {input_,
         "",
         input_,
         false,
         {{2, 2, "metadata_json_path"}},
         "the metadata JSON path is the same file as the input: " + input_},
        {input_,
         "",
         link,
         false,
         {{2, 2, "metadata_json_path"}},
         "the metadata JSON path is the same file as the input: " + link},
        {input_,
         bed_,
         bed_,
         true,
         {{2, 2, "metadata_json_path"}},
         "the metadata JSON path is the same file as the core PCM (bed_path): " + bed_},
        {input_,
         "",
         output_,
         false,
         {{2, 2, "metadata_json_path"}},
         "the metadata JSON path is the same file as the output: " + output_},
        {input_,
         "",
         output_ + ".objects16.f32le",
         false,
         {{2, 2, "metadata_json_path"}},
         "the metadata JSON path is a file the task writes beside the output: " + output_ + ".objects16.f32le"},
        // The unfinished product and the spool take names of their own.
        {input_, "", output_ + ".partial", false, {}, ""},
        {input_, "", output_ + ".spool.f32", false, {}, ""},
        {input_,
         "",
         output_ + ".report.json",
         false,
         {{2, 2, "metadata_json_path"}},
         "the metadata JSON path is a file the task writes beside the output: " + output_ + ".report.json"},
        {input_, "", dir_.file("meta.json"), false, {}, ""},
        {input_, "", output_ + ".json", false, {}, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.input + " " + k.bed + " " + k.json);
        kyr_task_config c = base();
        c.input_path = k.input.c_str();
        // bed_path is set only for the two bed cases; otherwise base leaves it unset.
        if (k.keep_bed) c.bed_path = k.bed.c_str();
        if (!k.json.empty()) c.metadata_json_path = k.json.c_str();
        const auto issues = run(c);
        expect_issues(issues, k.want);
        if (!issues.empty()) {
            EXPECT_EQ(std::string(issues[0].message), k.message);
        }
    }
    // A path written another way that leads to the same place.
    const std::string cwd = std::filesystem::current_path().string();
    // Runs from dir_ so the relative name resolves to the intermediate beside output_; the working
    // folder is restored before any check, so a failing check cannot leave it changed.
    std::filesystem::current_path(dir_.path());
    kyr_task_config c = base();
    c.metadata_json_path = relative.c_str();
    const auto issues = run(c);
    std::filesystem::current_path(cwd);
    // The clash is found without keep_raw: the objects16 name beside the output is refused as a
    // metadata JSON path in any case.
    expect_issues(issues, {{2, 2, "metadata_json_path"}});
}

// Every file the task writes against every file it reads, through any
// name: the same path written otherwise, a symbolic link, a hard link.  The
// binaural road reads the model, or else the compiled cache and the kernel
// tables; what a road does not read is no clash.
TEST_F(Validation, NothingWrittenIsAFileRead) {
    with_ffmpeg();
    const std::string& model = model_;
    const std::string& kernels = kernels_;
    struct Read {
        std::string path;
        const char* name;
    };
    // The binaural files are each named by the road that reads them: the model road reads the
    // model, the other road the cache and the kernel tables.
    const std::vector<Read> reads = {
        {input_, "the input"},
        {bed_, "the core PCM (bed_path)"},
        {hrtf_, "the compiled HRTF cache (hrtf_path)"},
        {kernels, "the kernel tables (kernels_path)"},
        {model, "the personalized headphone model (personalized_headphone_path)"},
    };
    enum class Write { output, metadata_json, objects16 };
    // Numbers a fresh folder per combination, w0 to w44 for five reads, three writes and three
    // aliases, so links made for earlier combinations never collide.
    int made = 0;
    for (const Read& read : reads) {
        for (const Write write : {Write::output, Write::metadata_json, Write::objects16}) {
            // Alias 0 is the same path spelled another way, 1 a symbolic link, 2 a hard link.
            for (int alias = 0; alias < 3; ++alias) {
                // The written path that leads to the read file.
                const std::string out_dir = dir_.file("w" + std::to_string(made++));
                ASSERT_EQ(mkdir(out_dir.c_str(), 0700), 0);
                std::string output = out_dir + "/o.wav";
                std::string named;
                // The objects16 intermediate has a fixed name beside the output; the output and
                // the JSON use "named" in the case folder.
                if (write == Write::objects16) named = output + ".objects16.f32le";
                if (write != Write::objects16) named = out_dir + "/named";
                if (alias == 0 && write != Write::objects16) {
                    // Spells the read path through out_dir/..: the part of read.path after dir_
                    // and its slash, reached from the parent of the case folder, which is dir_.
                    named = out_dir + "/../" + read.path.substr(dir_.path().string().size() + 1);
                } else if (alias == 1 || (alias == 0 && write == Write::objects16)) {
                    ASSERT_EQ(symlink(read.path.c_str(), named.c_str()), 0);
                } else {
                    ASSERT_EQ(::link(read.path.c_str(), named.c_str()), 0);
                }
                if (write == Write::output) output = named;
                SCOPED_TRACE(named + " -> " + read.path);
                kyr_task_config c = base();
                c.bed_path = bed_.c_str();
                c.output_path = output.c_str();
                // The cache and the kernel tables are read only on the binaural road without a
                // model, and the model only on the model road, so the operation and the model are
                // set to match the file under test.
                const bool model_road = read.path == model;
                if (read.path == hrtf_ || read.path == kernels || model_road) {
                    c.operation = KYR_OPERATION_BINAURAL;
                    c.hrtf_path = hrtf_.c_str();
                    c.kernels_path = kernels.c_str();
                    if (model_road) c.personalized_headphone_path = model.c_str();
                }
                if (write == Write::metadata_json) c.metadata_json_path = named.c_str();
                // keep_raw makes the task write the objects16 intermediate, and a clash there is
                // reported on output_path.
                if (write == Write::objects16) c.flags = KYR_TASK_FLAG_KEEP_RAW;
                const auto issues = run(c);
                const char* field = write == Write::metadata_json ? "metadata_json_path" : "output_path";
                const char* subject = write == Write::output          ? "the output path"
                                      : write == Write::metadata_json ? "the metadata JSON path"
                                                                      : "the objects16 intermediate (keep_raw)";
                expect_issues(issues, {{2, 2, field}});
                // The message names the written file by the path as given, not by the file it
                // leads to.
                if (!issues.empty()) {
                    EXPECT_EQ(std::string(issues[0].message),
                              std::string(subject) + " is the same file as " + read.name + ": " + named);
                }
            }
        }
    }
    // Files a road does not read: the kernel tables and the cache beside a
    // personalized model, the HRTF files of a speaker task.
    kyr_task_config c = base();
    c.operation = KYR_OPERATION_BINAURAL;
    c.personalized_headphone_path = model.c_str();
    c.hrtf_path = hrtf_.c_str();
    c.output_path = hrtf_.c_str();
    c.metadata_json_path = kernels.c_str();
    expect_issues(run(c), {});
}

// The kept objects16 intermediate has a documented name beside the output;
// something already there (a file, a dangling link) is refused, never
// replaced.  A metadata-only task writes none.
TEST_F(Validation, KeptIntermediateIsNeverReplaced) {
    with_ffmpeg();
    const std::string objects16 = output_ + ".objects16.f32le";
    const std::string message =
        "the objects16 intermediate (keep_raw) exists already and is never replaced: " + objects16;
    kyr_task_config c = base();
    c.bed_path = bed_.c_str();
    c.flags = KYR_TASK_FLAG_KEEP_RAW;
    // With nothing at the objects16 name yet, keep_raw passes.
    expect_issues(run(c), {});
    test::write_file(objects16, {1, 2, 3});
    auto issues = run(c);
    ASSERT_EQ(issues.size(), 1u) << describe(issues);
    EXPECT_EQ(std::string(issues[0].message), message);
    std::filesystem::remove(objects16);
    // A dangling link at that name is refused as well, though no file is there: anything at the
    // name counts.
    ASSERT_EQ(symlink(dir_.file("nowhere").c_str(), objects16.c_str()), 0);
    issues = run(c);
    expect_issues(issues, {{2, 2, "output_path"}});
    // A metadata-only task writes no intermediate, so keep_raw with it raises nothing.
    c.flags = KYR_TASK_FLAG_KEEP_RAW | KYR_TASK_FLAG_METADATA_ONLY;
    expect_issues(run(c), {});
}

// What each path may be.  Written: a folder, a socket or a block device
// is refused everywhere, a FIFO as the product too (its header is completed
// after its audio); a character device takes the product and the metadata
// JSON in place (one device for both is no clash) but no objects16
// intermediate beside it; the kept intermediate is made new, so nothing
// may be at its name.  Read: the HRTF files must be regular files.  One
// issue each, with its code and field.
TEST_F(Validation, PathsOfEveryKind) {
    with_ffmpeg();
    // Making device nodes needs root; without it the device cases are skipped and reported at the
    // end.
    const bool root = ::geteuid() == 0;
    const std::string folder = dir_.file("k_dir");
    const std::string fifo = dir_.file("k_fifo");
    const std::string sock = dir_.file("k_sock");
    const std::string blk = dir_.file("k_blk");
    const std::string chr = dir_.file("k_chr");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO with a reader: this test holds its reading end.
    const std::string read_fifo = dir_.file("k_fifo_read");
    ASSERT_EQ(mkfifo(read_fifo.c_str(), 0600), 0);
    // O_NONBLOCK lets the open of the reading end return without waiting for a writer; the end
    // stays open until the test closes it, so this FIFO has a reader during every case.
    const int reader = ::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Binding a Unix socket to sock makes a socket file at that path; address is zeroed and
    // strncpy copies at most one byte less than sun_path, so the path stays terminated.
    const int bound = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, sock.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(bound, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (root) {
        // A block node and a character node; only their kinds matter to the checks under test.
        ASSERT_EQ(mknod(blk.c_str(), S_IFBLK | 0600, makedev(0, 0)), 0);
        ASSERT_EQ(mknod(chr.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    }
    // A trailing slash makes the name a folder's, though nothing is there.
    const std::string slashed = dir_.file("new/");
    const std::string o16_output = dir_.file("o16.wav");
    // A FIFO placed in advance at the objects16 name of o16_output, for the case that keeps the
    // intermediate.
    ASSERT_EQ(mkfifo((o16_output + ".objects16.f32le").c_str(), 0600), 0);
    // The shared reason for refusing a FIFO or a socket as the product.
    const std::string seekable =
        "a product's header is completed after its audio, so it must be a regular file or a "
        "device that accepts seeks, such as /dev/null";
    struct Case {
        std::string title;
        bool needs_root;
        std::function<void(kyr_task_config&)> set;
        std::vector<Expected> want;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"output folder",
         false,
         [&](kyr_task_config& c) { c.output_path = folder.c_str(); },
         {{2, 2, "output_path"}},
         "the output path is a folder: " + folder + "; it must name a file"},
        {"output named as a folder",
         false,
         [&](kyr_task_config& c) { c.output_path = slashed.c_str(); },
         {{2, 2, "output_path"}},
         "the output path names a folder: " + slashed + "; it must name a file"},
        {"output FIFO",
         false,
         [&](kyr_task_config& c) { c.output_path = fifo.c_str(); },
         {{2, 2, "output_path"}},
         "the output path is a FIFO (named pipe): " + fifo + "; " + seekable},
        {"output socket",
         false,
         [&](kyr_task_config& c) { c.output_path = sock.c_str(); },
         {{2, 2, "output_path"}},
         "the output path is a socket: " + sock + "; " + seekable},
        {"output block device",
         true,
         [&](kyr_task_config& c) { c.output_path = blk.c_str(); },
         {{2, 2, "output_path"}},
         "the output path is a block device: " + blk + "; a product is never written onto a disk device"},
        {"output character device", true, [&](kyr_task_config& c) { c.output_path = chr.c_str(); }, {}, ""},
        {"output and metadata JSON one character device",
         true,
         [&](kyr_task_config& c) {
             c.output_path = chr.c_str();
             c.metadata_json_path = chr.c_str();
         },
         {},
         ""},
        {"objects16 beside a character device",
         true,
         [&](kyr_task_config& c) {
             c.output_path = chr.c_str();
             c.flags = KYR_TASK_FLAG_KEEP_RAW;
         },
         {{2, 2, "output_path"}},
         "the objects16 intermediate (keep_raw) would be made beside a device: " + chr +
             ".objects16.f32le; keep_raw needs an output that is a file"},
        {"objects16 name a FIFO",
         false,
         [&](kyr_task_config& c) {
             c.output_path = o16_output.c_str();
             c.flags = KYR_TASK_FLAG_KEEP_RAW;
         },
         {{2, 2, "output_path"}},
         "the objects16 intermediate (keep_raw) is a FIFO (named pipe): " + o16_output +
             ".objects16.f32le; it is made new beside the output, never written into anything already there"},
        {"metadata JSON folder",
         false,
         [&](kyr_task_config& c) { c.metadata_json_path = folder.c_str(); },
         {{2, 2, "metadata_json_path"}},
         "the metadata JSON path is a folder: " + folder + "; it must name a file"},
        {"metadata JSON FIFO that a process reads",
         false,
         [&](kyr_task_config& c) { c.metadata_json_path = read_fifo.c_str(); },
         {},
         ""},
        {"metadata JSON FIFO that no process reads",
         false,
         [&](kyr_task_config& c) { c.metadata_json_path = fifo.c_str(); },
         {{2, 2, "metadata_json_path"}},
         "the metadata JSON path is a FIFO (named pipe) that no process reads: " + fifo},
        {"metadata JSON socket",
         false,
         [&](kyr_task_config& c) { c.metadata_json_path = sock.c_str(); },
         {{2, 2, "metadata_json_path"}},
         "the metadata JSON path is a socket: " + sock +
             "; the metadata JSON is written into a regular file, a FIFO or a character device"},
        {"metadata JSON block device",
         true,
         [&](kyr_task_config& c) { c.metadata_json_path = blk.c_str(); },
         {{2, 2, "metadata_json_path"}},
         "the metadata JSON path is a block device: " + blk +
             "; the metadata JSON is never written onto a disk device"},
        {"compiled HRTF cache FIFO",
         false,
         [&](kyr_task_config& c) {
             c.operation = KYR_OPERATION_BINAURAL;
             c.hrtf_path = fifo.c_str();
         },
         {{19, 2, "hrtf_path"}},
         "the compiled HRTF cache (hrtf_path) is not a regular file: " + fifo},
        {"personalized model folder",
         false,
         [&](kyr_task_config& c) {
             c.operation = KYR_OPERATION_BINAURAL;
             c.personalized_headphone_path = folder.c_str();
         },
         {{19, 2, "personalized_headphone_path"}},
         "the personalized headphone model (personalized_headphone_path) is not a regular file: " + folder},
        {"kernel tables FIFO",
         false,
         [&](kyr_task_config& c) {
             c.operation = KYR_OPERATION_BINAURAL;
             c.hrtf_path = hrtf_.c_str();
             c.kernels_path = fifo.c_str();
         },
         {{19, 2, "kernels_path"}},
         "the kernel tables (kernels_path) are not a regular file: " + fifo},
    };
    for (const Case& k : cases) {
        // Device cases are skipped when not running as root.
        if (k.needs_root && !root) continue;
        SCOPED_TRACE(k.title);
        kyr_task_config c = base();
        // The bed is set so that no case needs ffmpeg for the bed and only the path under test can
        // raise an issue.
        c.bed_path = bed_.c_str();
        k.set(c);
        const auto issues = run(c);
        expect_issues(issues, k.want);
        if (!issues.empty()) {
            EXPECT_EQ(std::string(issues[0].message), k.message);
        }
    }
    ::close(bound);
    ::close(reader);
    // gtest's own skip line is imitated, so a run as another user shows that the device cases did
    // not run.
    if (!root) std::printf("[ SKIPPED  ] the device cases: making device nodes (mknod) needs root\n");
}

// Places a task is sure to fail at, measured where the names are made: the
// unfinished product beside the file a link leads to, the spool and the
// kept intermediate beside the path as given; each name at the longest the
// file system takes passes, one byte more is refused.  A device has nothing
// beside it; a metadata-only task no spool; a missing folder (of the
// output or the work folder) is made when written; the metadata JSON makes
// none, so its missing folder is refused unless the work folder of a
// container, made before it, is that folder or lies inside it.
TEST_F(Validation, PlacesSureToFail) {
    with_ffmpeg();
    // The longest name the file system of the temporary folder takes; every length below is
    // derived from it.
    const size_t most = static_cast<size_t>(::pathconf(dir_.path().c_str(), _PC_NAME_MAX));
    // A path in `folder` whose name has `bytes` bytes.
    const auto named = [&](const std::string& folder, size_t bytes) {
        std::filesystem::create_directories(dir_.file(folder));
        return dir_.file(folder + "/" + std::string(bytes - 4, 'n') + ".wav");
    };
    // The test pins 19 bytes added for the unfinished product and 21 for the spool: with a
    // 255-byte limit, fits has 236 bytes and passes, no_partial 237 fails, fits_spool 234 passes,
    // no_spool 235 fails.
    const std::string fits = named("a", most - 19);
    const std::string no_partial = named("b", most - 18);
    const std::string fits_spool = named("c", most - 21);
    const std::string no_spool = named("d", most - 20);
    // A short link to the long no_partial: the unfinished product is named beside the target, so
    // this is refused.
    const std::string short_link = dir_.file("l.wav");
    ASSERT_EQ(symlink(no_partial.c_str(), short_link.c_str()), 0);
    test::write_file(no_partial, {0});
    // A long link, the length of no_partial, to the short t.wav: the product's name is taken from
    // the target, so it passes.
    const std::string long_link = named("e", most - 18);
    ASSERT_EQ(symlink("t.wav", long_link.c_str()), 0);
    test::write_file(dir_.file("e/t.wav"), {0});
    // One byte over the longest name, as a folder to be made for the work folder.
    const std::string long_folder = dir_.file("w/" + std::string(most + 1, 'w'));
    // input_ is a regular file, so nothing can be made beneath it.
    const std::string under_file = input_ + "/m.json";
    const std::string missing_json = dir_.file("none/m.json");
    // Two missing levels under dir_/w: a work folder is made when written, so it passes.
    const std::string missing_work = dir_.file("w/x/y");
    // Lies inside "none", the missing folder of missing_json, so making this work folder also
    // makes the JSON's folder.
    const std::string missing_inner_work = dir_.file("none/w");
    // A container (validation does not read it).
    const std::string container = dir_.file("in.m4a");
    test::write_file(container, {0});
    struct Case {
        std::string title;
        std::function<void(kyr_task_config&)> set;
        std::string field;  // empty: no issue
        std::string words;  // the issue's message holds them
    };
    // Both texts are searched for inside the message, so the path before them does not matter.
    const std::string partial = "is too long for the name <name>.<n>.partial made beside it";
    const std::string spool = "is too long for the name <name>.<n>.spool.f32 made beside it";
    const std::vector<Case> cases = {
        {"unfinished product at the longest name", [&](kyr_task_config& c) { c.output_path = fits.c_str(); }, "", ""},
        {"unfinished product one byte over", [&](kyr_task_config& c) { c.output_path = no_partial.c_str(); },
         "output_path", partial},
        {"spool at the longest name",
         [&](kyr_task_config& c) {
             c.output_path = fits_spool.c_str();
             // The speaker and binaural cases check the spool, which is named beside the output
             // path as given.
             c.operation = KYR_OPERATION_SPEAKER;
             c.speaker_layout_name = "5.1";
         },
         "", ""},
        {"spool one byte over",
         [&](kyr_task_config& c) {
             c.output_path = no_spool.c_str();
             c.operation = KYR_OPERATION_BINAURAL;
             c.hrtf_path = hrtf_.c_str();
         },
         "output_path", spool},
        {"no spool for metadata only",
         [&](kyr_task_config& c) {
             c.output_path = no_spool.c_str();
             c.operation = KYR_OPERATION_SPEAKER;
             c.speaker_layout_name = "5.1";
             // Metadata only has no spool, so the name that is one byte over for the spool passes.
             c.flags = KYR_TASK_FLAG_METADATA_ONLY;
         },
         "", ""},
        {"a short link to a long name", [&](kyr_task_config& c) { c.output_path = short_link.c_str(); }, "output_path",
         partial},
        {"a long link to a short name", [&](kyr_task_config& c) { c.output_path = long_link.c_str(); }, "", ""},
        {"metadata JSON one byte over", [&](kyr_task_config& c) { c.metadata_json_path = no_partial.c_str(); },
         "metadata_json_path", partial},
        {"metadata JSON under a file", [&](kyr_task_config& c) { c.metadata_json_path = under_file.c_str(); },
         "metadata_json_path", "the metadata JSON path cannot be made: "},
        {"metadata JSON in a missing folder", [&](kyr_task_config& c) { c.metadata_json_path = missing_json.c_str(); },
         "metadata_json_path",
         "the metadata JSON path cannot be made: " + missing_json + ": No such file or directory"},
        {"metadata JSON in the missing folder of a container's work folder",
         [&](kyr_task_config& c) {
             // A container input uses the work folder, which is made before the JSON, and making
             // "none/w" makes "none", so the JSON's folder is there by then.
             c.input_path = container.c_str();
             c.metadata_json_path = missing_json.c_str();
             c.work_dir = missing_inner_work.c_str();
         },
         "", ""},
        {"metadata JSON in the missing folder of an unused work folder",
         [&](kyr_task_config& c) {
             // Without a container the work folder is not used, so the JSON's missing folder is
             // refused.
             c.metadata_json_path = missing_json.c_str();
             c.work_dir = missing_inner_work.c_str();
         },
         "metadata_json_path",
         "the metadata JSON path cannot be made: " + missing_json + ": No such file or directory"},
        {"work folder missing", [&](kyr_task_config& c) { c.work_dir = missing_work.c_str(); }, "", ""},
        {"work folder name too long", [&](kyr_task_config& c) { c.work_dir = long_folder.c_str(); }, "work_dir",
         "the work folder (work_dir) has a name of " + std::to_string(most + 1) + " bytes"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.title);
        kyr_task_config c = base();
        c.bed_path = bed_.c_str();
        k.set(c);
        const auto issues = run(c);
        if (k.field.empty()) {
            expect_issues(issues, {});
            continue;
        }
        expect_issues(issues, {{2, 2, k.field}});
        if (!issues.empty()) {
            // Only a part of the message is compared, since some messages hold the system's own
            // reason.
            EXPECT_NE(std::string(issues[0].message).find(k.words), std::string::npos);
        }
    }
}

TEST_F(Validation, WithoutListOrCountTheStatusIsTheSame) {
    kyr_task_config c = base();
    c.output_path = nullptr;
    // With no list and no count, validate still finds both errors, the missing output and the
    // missing ffmpeg, and reports the same status.
    const Status s = validate(c, nullptr, nullptr);
    EXPECT_EQ(s.code, KYR_ERR_INVALID_CONFIG);
    EXPECT_EQ(s.message, "2 configuration error(s)");  // output and ffmpeg
}

TEST(TaskSettings, AddIssueCutsAndZeroFills) {
    std::vector<kyr_validation_issue> issues;
    // With no list, add_issue does nothing and does not fail.
    add_issue(nullptr, KYR_ERR_IO, 2, "f", "m");  // no list: nothing
    // Field and message are cut to 47 and 255 bytes.
    add_issue(&issues, KYR_ERR_IO, 1, std::string(60, 'f'), std::string(300, 'm'));
    add_issue(&issues, KYR_ERR_INTERNAL, 2, "short", "msg");
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues[0].code, KYR_ERR_IO);
    EXPECT_EQ(issues[0].severity, 1u);
    EXPECT_EQ(std::string(issues[0].field), std::string(47, 'f'));
    EXPECT_EQ(std::string(issues[0].message), std::string(255, 'm'));
    EXPECT_STREQ(issues[1].field, "short");
    // Every byte after each text is zero, so a record copied out exposes no leftover bytes.
    for (size_t i = 5; i < sizeof(issues[1].field); ++i) EXPECT_EQ(issues[1].field[i], 0) << i;
    for (size_t i = 3; i < sizeof(issues[1].message); ++i) EXPECT_EQ(issues[1].message[i], 0) << i;
}

TEST(TaskSettings, EndsWith) {
    EXPECT_TRUE(ends_with("a.eac3", ".eac3"));
    EXPECT_TRUE(ends_with("x", ""));
    EXPECT_TRUE(ends_with("", ""));
    EXPECT_FALSE(ends_with("c3", ".ec3"));
    // The comparison is byte for byte, so case is not folded.
    EXPECT_FALSE(ends_with("a.EAC3", ".eac3"));  // byte for byte
}

TEST(TaskSettings, FmtCutsAt511Bytes) {
    EXPECT_EQ(fmt("%d-%s", 42, "x"), "42-x");
    // 600 bytes are cut to 511, and 511 fit exactly.
    EXPECT_EQ(fmt("%s", std::string(600, 'z').c_str()), std::string(511, 'z'));
    EXPECT_EQ(fmt("%s", std::string(511, 'z').c_str()).size(), 511u);
    EXPECT_EQ(fmt("%s", ""), "");
}

// Texts from outside reach messages escaped: a formatted text, a result
// field and a validation issue are cut before an escape that would not fit
// whole, never inside it.
TEST(TaskSettings, CutsFallBetweenEscapes) {
    // 509 letters plus the 4-byte escape make 513, above 511, so the whole escape is dropped
    // rather than cut inside.
    EXPECT_EQ(fmt("%s\\x0B", std::string(509, 'z').c_str()), std::string(509, 'z'));
    // 505 letters and two escapes make 513; the first escape alone would make 509 and fit, yet
    // both are dropped together.
    EXPECT_EQ(fmt("%s\\xC2\\x85", std::string(505, 'z').c_str()), std::string(505, 'z'));
    // 507 plus 4 is exactly 511, so the escape is kept whole.
    EXPECT_EQ(fmt("%s\\x0B", std::string(507, 'z').c_str()), std::string(507, 'z') + "\\x0B");
    char field[256];
    // 253 plus the 4-byte escape make 257, more than the 255 a 256-byte field holds, so it is
    // dropped and the rest zero-filled.
    copy_text(field, sizeof field, std::string(253, 'm') + "\\x7F");
    EXPECT_EQ(std::string(field), std::string(253, 'm'));
    for (size_t i = 253; i < sizeof field; ++i) EXPECT_EQ(field[i], 0) << i;
    std::vector<kyr_validation_issue> issues;
    // The literal holds an escaped backslash (two bytes) then \xFF (four): 252 plus 2 is 254 and
    // fits, plus 4 more would be 258, so only the backslash pair stays.
    add_issue(&issues, KYR_ERR_IO, 2, "input_path", std::string(252, 'm') + "\\\\\\xFF");
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(std::string(issues[0].message), std::string(252, 'm') + "\\\\");
}

TEST(TaskSettings, FmtIgnoresACommaDecimalLocale) {
    // Sets a process locale whose decimal mark is a comma for the length of the test.
    test::CommaLocale locale;
    ASSERT_TRUE(locale.ok());
    // fmt writes a point as the decimal mark whatever the locale.
    EXPECT_EQ(fmt("%.6f %.9g %.2f %g", 1.5, 0.25, -3.0, 1e-10), "1.500000 0.25 -3.00 1e-10");
    // The host's locale is left as it was.
    char buf[16];
    // snprintf still writes a comma afterwards, so fmt left the locale it found unchanged.
    std::snprintf(buf, sizeof(buf), "%.1f", 1.5);
    EXPECT_STREQ(buf, "1,5");
}

// The exported entry point around validate.
class ValidateApi : public Validation {};

TEST_F(ValidateApi, ArgumentsAndCopying) {
    kyr_task_config c = base();
    uint32_t count = 77;
    // 1 is returned for a null record or a struct_size other than 208, and the count is then left
    // as it was, 77.
    EXPECT_EQ(kyr_task_validate(nullptr, nullptr, 0, &count), 1);
    c.struct_size = 207;
    EXPECT_EQ(kyr_task_validate(&c, nullptr, 0, &count), 1);
    c.struct_size = 209;
    EXPECT_EQ(kyr_task_validate(&c, nullptr, 0, &count), 1);
    EXPECT_EQ(count, 77u);

    // Five issues: four errors and a warning.
    c = base();
    c.input_path = "/nonexistent/in.m4a";
    c.output_path = nullptr;
    c.clip_action = 9;
    c.native_threads = 99;
    std::vector<kyr_validation_issue> all(8);
    // 2 is returned when errors are found; count holds every issue, warnings included.
    EXPECT_EQ(kyr_task_validate(&c, all.data(), 8, &count), 2);
    ASSERT_EQ(count, 5u);
    expect_issues(std::vector<kyr_validation_issue>(all.begin(), all.begin() + 5), {{7, 2, "input_path"},
                                                                                    {2, 2, "output_path"},
                                                                                    {2, 2, "clip_action"},
                                                                                    {2, 1, "native_threads"},
                                                                                    {6, 2, "ffmpeg_path"}});

    std::vector<kyr_validation_issue> two(3);
    // 0xAB marks bytes not written: with capacity 2, only the first two entries are filled, equal
    // to the first two of the full run, while count still reports all 5.
    std::memset(two.data(), 0xAB, two.size() * sizeof(kyr_validation_issue));
    count = 0;
    EXPECT_EQ(kyr_task_validate(&c, two.data(), 2, &count), 2);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::memcmp(&two[0], &all[0], sizeof(kyr_validation_issue)), 0);
    EXPECT_EQ(std::memcmp(&two[1], &all[1], sizeof(kyr_validation_issue)), 0);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&two[2])[0], 0xAB);  // beyond the capacity

    count = 0;
    // A null list with a nonzero capacity still fills the count, and a null count is allowed.
    EXPECT_EQ(kyr_task_validate(&c, nullptr, 5, &count), 2);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(kyr_task_validate(&c, two.data(), 0, nullptr), 2);
    EXPECT_EQ(kyr_task_validate(&c, nullptr, 0, nullptr), 2);
}

TEST_F(ValidateApi, WarningsAloneReturnZero) {
    with_ffmpeg();
    kyr_task_config c = base();
    c.native_threads = 16;
    uint32_t count = 0;
    kyr_validation_issue issue;
    // Warnings alone return 0, while the warning is still counted and copied out.
    EXPECT_EQ(kyr_task_validate(&c, &issue, 1, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(issue.severity, 1u);
    c.native_threads = 0;
    // With no issues the count is reset to 0.
    EXPECT_EQ(kyr_task_validate(&c, &issue, 1, &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST(CancelToken, Lifecycle) {
    // Each function accepts a null token: request and destroy do nothing, and the query answers 0.
    kyr_cancel_token_request(nullptr);
    kyr_cancel_token_destroy(nullptr);
    EXPECT_EQ(kyr_cancel_token_is_requested(nullptr), 0);
    kyr_cancel_token* t = kyr_cancel_token_create();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(kyr_cancel_token_is_requested(t), 0);
    kyr_cancel_token_request(t);
    EXPECT_EQ(kyr_cancel_token_is_requested(t), 1);
    // A request cannot be withdrawn; a second request leaves the answer at 1.
    kyr_cancel_token_request(t);  // final; requesting again changes nothing
    EXPECT_EQ(kyr_cancel_token_is_requested(t), 1);
    kyr_cancel_token_destroy(t);
}

}  // namespace
}  // namespace kyr::task
