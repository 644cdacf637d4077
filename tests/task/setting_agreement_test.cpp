// The settings a conversion task and a stream both take, each given both
// ways: through kyr_task_validate and through kyr_stream_create.  Both
// accept it, or both refuse it with the same code and the same words (the
// validation issue's message, the stream's detail after its stage word),
// and the task's execution stops at its validation with those words.  HRTF
// input is judged as the runtime's opening judges it, also where the file
// loads and the runtime refuses what it holds.  The stream's signed fields
// carry the same 32 bits as the task's unsigned ones.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kyr_core.h"
#include "tools/hrtf_inputs.h"
#include "tools/test_env.h"

namespace kyr::test {
namespace {

// The task's operation and the stream's output that read the same settings.
enum class Output { adm, speaker, binaural };

// HRTF paths: a name of the generated HRTF files (hrtf_inputs.h), a model
// of make_rosella_runtime_fixtures.py as "runtime/<name>", an absolute
// path, "missing", "folder" and "loop" (a link that leads to itself: the
// system will not say whether a file is there; made beside the task's
// files), "ec3" (an E-AC-3 file), or "" for none.
struct Setting {
    // The row's name is its test name through PrintTo and the instantiation's name function, so
    // each must be unique and made only of letters, digits and underscores.
    const char* name;
    // One value picks both the task's operation and the stream's output kind; the defaults
    // describe an accepted ADM row with layout 5.1 and ok.kyrhrtf, so a row lists only what it
    // changes.
    Output output = Output::adm;
    const char* layout = "5.1";
    // Held unsigned as the task takes it; the stream gets the same 32 bits cast to int32_t, so
    // 0xffffffff reaches it as -1 and 0x80000000 as INT32_MIN.
    uint32_t metadata_offset = 0;
    uint32_t object_delay = 0;
    // The two doubles go unchanged to both configurations, NaN and infinities included.
    double tail_seconds = 0.0;
    double gain_db = 0.0;
    uint32_t binaural_mode = 0;
    uint32_t room = 0;
    uint32_t filterbank = 0;
    uint32_t threads = 0;
    // Names pass through path_of; "" becomes a null path through text_or_null.
    const char* hrtf = "ok.kyrhrtf";
    const char* kernels = "";
    const char* model = "";
    kyr_error code = KYR_OK;  // of both refusals
    const char* words = "";   // how both messages begin
    // Checked only on refusing rows, where the count must match exactly before the first error is
    // read.
    uint32_t errors = 1;      // of the validation, the first one the stream's
};

// Short names for the outputs that rows set; a row that sets none is an ADM row.
constexpr Output kSpeaker = Output::speaker;
constexpr Output kBinaural = Output::binaural;
// Negated in a row to give minus infinity for the gain.
const double kInf = INFINITY;

// These texts are prefixes of the validation message, and the stream's detail must carry the same
// text after "render: ".
const char* const kOffset = "speaker_metadata_offset must be at most 1536 samples, the frame length, and not negative";
const char* const kDelay = "object_delay_samples must be at most 2147483647 samples and not negative";
const char* const kTail = "binaural_tail_seconds must be a finite non-negative value of at most 60 seconds";
const char* const kGain = "gain_db must be a finite value in [-200, 200]";
const char* const kNoHrtf = "a Rosella model or a compiled HRTF (.kyrhrtf) is required for the binaural operation";
// The "not a regular file" prefixes end in ": " because the path follows them.
const char* const kCacheSpecial = "the compiled HRTF cache (hrtf_path) is not a regular file: ";
const char* const kKernelsSpecial = "the kernel tables (kernels_path) are not a regular file: ";
const char* const kModelSpecial =
    "the personalized headphone model (personalized_headphone_path) is not a regular file: ";
// For "loop" rows the whole message must be the row's words, the link's full path, then this text,
// the system's reason for a link that resolves to itself.
const char* const kLoop = ": Too many levels of symbolic links";
const char* const kBank = "rosella_filterbank must be 1 (public) or 2 (captured)";
const char* const kBank2 = "rosella_filterbank 2 only applies to a Rosella .personalized_headphone input";
const char* const kModel = "demo.personalized_headphone";
// The renderer's configuration gives these words for a cache or kernel tables that load but hold
// values it refuses.
const char* const kFieldRefused = "configure_field failed: invalid sofa binaural field configuration";
const char* const kKernelsRefused = "configure_kernels failed: invalid sofa binaural kernel configuration";
// One model used with three binaural modes; only the near mode reads the distance profile it
// refuses.
const char* const kNearAtCentre = "runtime/near_at_centre.personalized_headphone";

// Rows with code KYR_OK must be accepted by both sides; rows with empty words check only the code,
// since every message begins with "". The unread_by rows show that a setting refused elsewhere
// passes an output that does not read it: layout 5.2 under binaural, /dev/null as cache under
// speaker, filterbank 3 under ADM. kernels_tap_1e7_beside_a_refused_cache expects two errors, the
// cache's first. model_ok pairs a model with a missing cache because the model wins.
const Setting kSettings[] = {
    // The speaker layout.
    {.name = "layout_5_1", .output = kSpeaker},
    {.name = "layout_9_1_6", .output = kSpeaker, .layout = "9.1.6"},
    {.name = "layout_6_0", .output = kSpeaker, .layout = "6.0"},
    {.name = "layout_empty",
     .output = kSpeaker,
     .layout = "",
     .code = KYR_ERR_INVALID_CONFIG,
     .words = "a speaker layout is required for the speaker operation"},
    {.name = "layout_null",
     .output = kSpeaker,
     .layout = nullptr,
     .code = KYR_ERR_INVALID_CONFIG,
     .words = "a speaker layout is required for the speaker operation"},
    {.name = "layout_unknown",
     .output = kSpeaker,
     .layout = "5.2",
     .code = KYR_ERR_LAYOUT_UNSUPPORTED,
     .words = "unknown speaker layout: 5.2"},
    {.name = "layout_case", .output = kSpeaker, .layout = "5.1.4 ", .code = KYR_ERR_LAYOUT_UNSUPPORTED},
    // A name from the caller is shown on one line, its control characters
    // escaped, so that it cannot forge a line of a log.
    {.name = "layout_control_characters",
     .output = kSpeaker,
     .layout = "5.1\n\trender: ok\x1b[2J\\",
     .code = KYR_ERR_LAYOUT_UNSUPPORTED,
     .words = "unknown speaker layout: 5.1\\n\\trender: ok\\x1B[2J\\\\"},
    {.name = "layout_unread_by_binaural", .output = kBinaural, .layout = "5.2"},
    // The speaker metadata offset, read by speaker output only.
    {.name = "offset_1", .output = kSpeaker, .metadata_offset = 1},
    {.name = "offset_1536", .output = kSpeaker, .metadata_offset = 1536},
    {.name = "offset_1537",
     .output = kSpeaker,
     .metadata_offset = 1537,
     .code = KYR_ERR_INVALID_CONFIG,
     .words = kOffset},
    {.name = "offset_int32_max",
     .output = kSpeaker,
     .metadata_offset = 0x7fffffff,
     .code = KYR_ERR_INVALID_CONFIG,
     .words = kOffset},
    {.name = "offset_minus_1",
     .output = kSpeaker,
     .metadata_offset = 0xffffffff,
     .code = KYR_ERR_INVALID_CONFIG,
     .words = kOffset},
    {.name = "offset_1537_binaural", .output = kBinaural, .metadata_offset = 1537},
    {.name = "offset_1537_adm", .metadata_offset = 1537},
    // The object delay, for every output.
    {.name = "delay_1", .object_delay = 1},
    {.name = "delay_int32_max", .output = kBinaural, .object_delay = 0x7fffffff},
    {.name = "delay_minus_1_adm", .object_delay = 0xffffffff, .code = KYR_ERR_INVALID_CONFIG, .words = kDelay},
    {.name = "delay_minus_1_binaural",
     .output = kBinaural,
     .object_delay = 0xffffffff,
     .code = KYR_ERR_INVALID_CONFIG,
     .words = kDelay},
    {.name = "delay_int32_min",
     .output = kSpeaker,
     .object_delay = 0x80000000,
     .code = KYR_ERR_INVALID_CONFIG,
     .words = kDelay},
    // The binaural tail bound, for every output.
    {.name = "tail_60", .output = kBinaural, .tail_seconds = 60.0},
    {.name = "tail_small", .tail_seconds = 0.01},
    {.name = "tail_61", .output = kBinaural, .tail_seconds = 61.0, .code = KYR_ERR_INVALID_CONFIG, .words = kTail},
    {.name = "tail_negative", .tail_seconds = -1.0, .code = KYR_ERR_INVALID_CONFIG, .words = kTail},
    {.name = "tail_nan", .output = kSpeaker, .tail_seconds = NAN, .code = KYR_ERR_INVALID_CONFIG, .words = kTail},
    {.name = "tail_infinite", .tail_seconds = kInf, .code = KYR_ERR_INVALID_CONFIG, .words = kTail},
    // The gain, for every output.
    {.name = "gain_200", .gain_db = 200.0},
    {.name = "gain_minus_200", .output = kSpeaker, .gain_db = -200.0},
    {.name = "gain_above", .gain_db = 200.000001, .code = KYR_ERR_INVALID_CONFIG, .words = kGain},
    {.name = "gain_below", .output = kBinaural, .gain_db = -200.000001, .code = KYR_ERR_INVALID_CONFIG, .words = kGain},
    {.name = "gain_nan", .gain_db = NAN, .code = KYR_ERR_INVALID_CONFIG, .words = kGain},
    {.name = "gain_minus_infinite",
     .output = kSpeaker,
     .gain_db = -kInf,
     .code = KYR_ERR_INVALID_CONFIG,
     .words = kGain},
    // Modes, room and threads take any value.
    {.name = "mode_near", .output = kBinaural, .binaural_mode = 1},
    {.name = "mode_7", .output = kBinaural, .binaural_mode = 7},
    {.name = "room_off", .output = kBinaural, .room = 0},
    {.name = "room_7", .output = kBinaural, .room = 7},
    {.name = "threads_4", .threads = 4},
    {.name = "threads_16", .output = kBinaural, .threads = 16},
    // The compiled HRTF cache.
    {.name = "cache_ok", .output = kBinaural},
    {.name = "cache_deflated", .output = kBinaural, .hrtf = "ok_deflated.kyrhrtf"},
    {.name = "cache_none", .output = kBinaural, .hrtf = "", .code = KYR_ERR_INVALID_CONFIG, .words = kNoHrtf},
    {.name = "cache_missing",
     .output = kBinaural,
     .hrtf = "missing",
     .code = KYR_ERR_HRTF_NOT_FOUND,
     .words = "HRTF cache not found: "},
    {.name = "cache_loop",
     .output = kBinaural,
     .hrtf = "loop",
     .code = KYR_ERR_HRTF_NOT_FOUND,
     .words = "the compiled HRTF cache cannot be read: "},
    {.name = "cache_dev_null",
     .output = kBinaural,
     .hrtf = "/dev/null",
     .code = KYR_ERR_HRTF_FORMAT,
     .words = kCacheSpecial},
    {.name = "cache_folder",
     .output = kBinaural,
     .hrtf = "folder",
     .code = KYR_ERR_HRTF_FORMAT,
     .words = kCacheSpecial},
    {.name = "cache_is_ec3",
     .output = kBinaural,
     .hrtf = "ec3",
     .code = KYR_ERR_HRTF_NOT_FOUND,
     .words = "cannot read compiled HRTF "},
    {.name = "cache_not_zip",
     .output = kBinaural,
     .hrtf = "not_zip.kyrhrtf",
     .code = KYR_ERR_HRTF_NOT_FOUND,
     .words = "cannot read compiled HRTF "},
    {.name = "cache_wrong_magic",
     .output = kBinaural,
     .hrtf = "magic_wrong.kyrhrtf",
     .code = KYR_ERR_HRTF_FORMAT,
     .words = "compiled HRTF magic mismatch: "},
    {.name = "cache_stale_payload", .output = kBinaural, .hrtf = "payload_stale.kyrhrtf", .code = KYR_ERR_HRTF_HASH},
    {.name = "cache_unread_by_speaker", .output = kSpeaker, .hrtf = "/dev/null"},
    // Caches that load and that the renderer's configuration refuses.
    {.name = "cache_bound_4800", .output = kBinaural, .hrtf = "bounds_4800.kyrhrtf"},
    {.name = "cache_bound_5000",
     .output = kBinaural,
     .hrtf = "bounds_5000.kyrhrtf",
     .code = KYR_ERR_HRTF_FORMAT,
     .words = kFieldRefused},
    {.name = "cache_band_30000",
     .output = kBinaural,
     .hrtf = "band_30000.kyrhrtf",
     .code = KYR_ERR_HRTF_FORMAT,
     .words = kFieldRefused},
    // The kernel tables beside the cache.
    {.name = "kernels_ok", .output = kBinaural, .kernels = "builtin.npz"},
    {.name = "kernels_fortran", .output = kBinaural, .kernels = "builtin_fortran.npz"},
    {.name = "kernels_missing",
     .output = kBinaural,
     .kernels = "missing",
     .code = KYR_ERR_HRTF_NOT_FOUND,
     .words = "kernel tables not found: "},
    {.name = "kernels_loop",
     .output = kBinaural,
     .kernels = "loop",
     .code = KYR_ERR_HRTF_NOT_FOUND,
     .words = "the kernel tables cannot be read: "},
    {.name = "kernels_dev_zero",
     .output = kBinaural,
     .kernels = "/dev/zero",
     .code = KYR_ERR_HRTF_FORMAT,
     .words = kKernelsSpecial},
    {.name = "kernels_folder",
     .output = kBinaural,
     .kernels = "folder",
     .code = KYR_ERR_HRTF_FORMAT,
     .words = kKernelsSpecial},
    {.name = "kernels_not_zip",
     .output = kBinaural,
     .kernels = "not_zip.npz",
     .code = KYR_ERR_HRTF_NOT_FOUND,
     .words = "cannot read kernel tables "},
    {.name = "kernels_missing_member",
     .output = kBinaural,
     .kernels = "missing_taps.npz",
     .code = KYR_ERR_HRTF_FORMAT,
     .words = "kernel table member qmf_synthesis_taps"},
    {.name = "kernels_nan", .output = kBinaural, .kernels = "values_nan.npz", .code = KYR_ERR_HRTF_FORMAT},
    {.name = "kernels_tap_1e7",
     .output = kBinaural,
     .kernels = "taps_1e7.npz",
     .code = KYR_ERR_HRTF_FORMAT,
     .words = kKernelsRefused},
    {.name = "kernels_tap_1e7_beside_a_refused_cache",
     .output = kBinaural,
     .hrtf = "bounds_5000.kyrhrtf",
     .kernels = "taps_1e7.npz",
     .code = KYR_ERR_HRTF_FORMAT,
     .words = kFieldRefused,
     .errors = 2},
    // The personalized model, which wins over the cache.
    {.name = "model_ok", .output = kBinaural, .hrtf = "missing", .model = kModel},
    {.name = "model_missing",
     .output = kBinaural,
     .hrtf = "missing",
     .model = "missing",
     .code = KYR_ERR_HRTF_NOT_FOUND,
     .words = "personalized headphone model not found: "},
    {.name = "model_loop",
     .output = kBinaural,
     .hrtf = "missing",
     .model = "loop",
     .code = KYR_ERR_HRTF_NOT_FOUND,
     .words = "the personalized headphone model cannot be read: "},
    {.name = "model_dev_null",
     .output = kBinaural,
     .model = "/dev/null",
     .code = KYR_ERR_HRTF_FORMAT,
     .words = kModelSpecial},
    {.name = "model_folder",
     .output = kBinaural,
     .model = "folder",
     .code = KYR_ERR_HRTF_FORMAT,
     .words = kModelSpecial},
    {.name = "model_is_ec3",
     .output = kBinaural,
     .model = "ec3",
     .code = KYR_ERR_NOT_SUPPORTED,
     .words = "binaural setup failed: raw rp models are not supported"},
    {.name = "model_wrong_rate",
     .output = kBinaural,
     .model = "rate44100.personalized_headphone",
     .code = KYR_ERR_HRTF_FORMAT,
     .words = "binaural setup failed: "},
    {.name = "model_unread_kernels_missing",
     .output = kBinaural,
     .kernels = "missing",
     .model = kModel,
     .code = KYR_ERR_HRTF_NOT_FOUND,
     .words = "kernel tables not found: "},
    {.name = "model_unread_kernels_broken", .output = kBinaural, .kernels = "not_zip.npz", .model = kModel},
    {.name = "model_unread_kernels_refused", .output = kBinaural, .kernels = "taps_1e7.npz", .model = kModel},
    // Models that load and that the runtime's opening refuses: by their
    // room tables (a room that may grow among them), their room mode, or a
    // distance profile of the mode the output renders in (binaural_mode 1
    // near, 2 far, any other mid).
    {.name = "model_allpass_zero",
     .output = kBinaural,
     .model = "runtime/allpass_zero.personalized_headphone",
     .code = KYR_ERR_HRTF_FORMAT,
     .words = "binaural setup failed: Rosella model allpass lengths must be at least 1 slot"},
    {.name = "model_room_overflow",
     .output = kBinaural,
     .model = "runtime/room_overflow.personalized_headphone",
     .code = KYR_ERR_HRTF_FORMAT,
     .words = "binaural setup failed: Rosella model room feedback is unstable: the line gains times the feedback "
              "matrix exceed 1 in band 0"},
    {.name = "model_alternate_room",
     .output = kBinaural,
     .model = "runtime/alternate_room.personalized_headphone",
     .code = KYR_ERR_NOT_SUPPORTED,
     .words = "binaural setup failed: alternate Rosella table-A room mode"},
    {.name = "model_near_at_centre_near",
     .output = kBinaural,
     .binaural_mode = 1,
     .model = kNearAtCentre,
     .code = KYR_ERR_HRTF_FORMAT,
     .words = "binaural setup failed: Rosella model distance profile 1 minimum distance must be positive"},
    {.name = "model_near_at_centre_far", .output = kBinaural, .binaural_mode = 2, .model = kNearAtCentre},
    {.name = "model_near_at_centre_mid", .output = kBinaural, .binaural_mode = 0, .model = kNearAtCentre},
    // The personalized model's filterbank.
    {.name = "bank_default", .output = kBinaural, .filterbank = 0},
    {.name = "bank_public_cache", .output = kBinaural, .filterbank = 1},
    {.name = "bank_captured_model", .output = kBinaural, .filterbank = 2, .model = kModel},
    {.name = "bank_captured_cache",
     .output = kBinaural,
     .filterbank = 2,
     .code = KYR_ERR_INVALID_CONFIG,
     .words = kBank2},
    {.name = "bank_3_model",
     .output = kBinaural,
     .filterbank = 3,
     .model = kModel,
     .code = KYR_ERR_INVALID_CONFIG,
     .words = kBank},
    {.name = "bank_3_cache", .output = kBinaural, .filterbank = 3, .code = KYR_ERR_INVALID_CONFIG, .words = kBank},
    {.name = "bank_3_unread_by_adm", .filterbank = 3},
};

// Lets gtest show a failing row by its name instead of the bytes of the struct.
void PrintTo(const Setting& s, std::ostream* os) {
    *os << s.name;
}

// The task's files and the folders and names the rows use.
class SettingAgreement : public ::testing::TestWithParam<Setting> {
protected:
    // Runs once for the whole table; every row shares these files, so they must exist before
    // path_of resolves any name.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // Only a few bytes: accepted rows never execute the task and refused ones stop at
        // validation, so no row decodes it; it is also the file the "ec3" name hands over as a
        // cache or a model.
        write_file(dir_->file("in.ec3"), {0x0b, 0x77, 0, 0});
        // Given as bed_path, so the task takes its bed from this file.
        write_file(dir_->file("core.f32"), std::vector<uint8_t>(24, 0));
        ::mkdir(dir_->file("folder").c_str(), 0755);
        // The link is named "loop" and points at "loop" in its own folder, so resolving it never
        // ends; the ASSERT stops the suite if it cannot be made, since the loop rows depend on it.
        ASSERT_EQ(::symlink("loop", dir_->file("loop").c_str()), 0);
        // Generates the runtime models under dir/runtime, where path_of maps names that start with
        // "runtime/".
        fixture_step("/usr/bin/python3 " +
                     quoted(std::string(KYR_SOURCE_DIR) + "/tests/tools/make_rosella_runtime_fixtures.py") + " " +
                     quoted(dir_->file("runtime")));
    }
    // Releases the folder made in SetUpTestSuite and clears the pointer.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // Maps a row's name to a path: "" and absolute paths unchanged; "missing", "folder" and "loop"
    // inside the suite's folder, where "missing" is never made; "ec3" to the input file;
    // "runtime/..." into the suite's folder; any other name to a generated HRTF input, e.g.
    // "bounds_5000.kyrhrtf" through hrtf_input.
    static std::string path_of(const char* name) {
        const std::string n = name;
        if (n.empty() || n[0] == '/') return n;
        if (n == "missing" || n == "folder" || n == "loop") return dir_->file(n);
        if (n == "ec3") return dir_->file("in.ec3");
        // rfind from position 0 returns 0 only when the name starts with "runtime/".
        if (n.rfind("runtime/", 0) == 0) return dir_->file(n);
        return hrtf_input(n);
    }

    // Static because SetUpTestSuite and path_of are static; it is valid only between suite setup
    // and teardown.
    static TempDir* dir_;
};

TempDir* SettingAgreement::dir_ = nullptr;

// An empty path is passed as null, so "no file" reaches both sides as a null pointer rather than
// an empty string; cache_none depends on this.
const char* text_or_null(const std::string& s) {
    return s.empty() ? nullptr : s.c_str();
}

TEST_P(SettingAgreement, TaskAndStreamJudgeAlike) {
    const Setting& s = GetParam();
    const std::string hrtf = path_of(s.hrtf);
    const std::string kernels = path_of(s.kernels);
    const std::string model = path_of(s.model);
    const std::string input = dir_->file("in.ec3");
    const std::string core = dir_->file("core.f32");
    const std::string output = dir_->file("out.wav");

    // Every field not set below stays zero, and struct_size tells the library how much of the
    // struct the caller filled.
    kyr_task_config task;
    std::memset(&task, 0, sizeof(task));
    task.struct_size = sizeof(task);
    task.input_path = input.c_str();
    task.bed_path = core.c_str();  // no ffmpeg needed
    task.output_path = output.c_str();
    task.operation = s.output == Output::adm       ? KYR_OPERATION_ADM_BWF
                     : s.output == Output::speaker ? KYR_OPERATION_SPEAKER
                                                   : KYR_OPERATION_BINAURAL;
    task.speaker_layout_name = s.layout;
    task.speaker_metadata_offset = s.metadata_offset;
    task.object_delay_samples = s.object_delay;
    task.binaural_tail_seconds = s.tail_seconds;
    task.gain_db = s.gain_db;
    task.binaural_mode = s.binaural_mode;
    task.kyrhrtf_room = s.room;
    task.rosella_filterbank = s.filterbank;
    task.native_threads = s.threads;
    task.hrtf_path = text_or_null(hrtf);
    task.kernels_path = text_or_null(kernels);
    task.personalized_headphone_path = text_or_null(model);

    // Value-initialized, so unset fields are zero as in the task.
    kyr_stream_config stream{};
    stream.struct_size = sizeof(stream);
    stream.input_kind = KYR_STREAM_INPUT_EAC3;
    stream.output_kind = s.output == Output::adm       ? KYR_STREAM_OUTPUT_OBJECTS16
                         : s.output == Output::speaker ? KYR_STREAM_OUTPUT_SPEAKER
                                                       : KYR_STREAM_OUTPUT_BINAURAL;
    stream.speaker_layout_name = s.layout;
    // The cast keeps the bit pattern, so both sides judge the same 32 bits, e.g. 0xffffffff as -1
    // here.
    stream.speaker_metadata_offset = static_cast<int32_t>(s.metadata_offset);
    stream.object_delay_samples = static_cast<int32_t>(s.object_delay);
    stream.binaural_tail_seconds = s.tail_seconds;
    stream.gain_db = s.gain_db;
    stream.binaural_mode = s.binaural_mode;
    stream.kyrhrtf_room = s.room;
    stream.rosella_filterbank = s.filterbank;
    stream.native_threads = static_cast<int32_t>(s.threads);
    stream.hrtf_path = text_or_null(hrtf);
    stream.kernels_path = text_or_null(kernels);
    stream.personalized_headphone_path = text_or_null(model);

    // The count may exceed the array's 8 entries, so the loop is bounded by both; only severity 2
    // issues count as errors.
    kyr_validation_issue issues[8]{};
    uint32_t count = 0;
    const int validated = kyr_task_validate(&task, issues, 8, &count);
    std::vector<const kyr_validation_issue*> errors;
    for (uint32_t i = 0; i < count && i < 8; ++i) {
        if (issues[i].severity == 2) errors.push_back(&issues[i]);
    }
    kyr_stream* handle = nullptr;
    const kyr_error created = kyr_stream_create(&stream, &handle);
    // Read right after create and before destroy, so it is the detail of this create call.
    const std::string detail = kyr_last_error_detail();
    if (handle != nullptr) kyr_stream_destroy(handle);

    // Accepted rows check only that both sides agree; the task is never executed for them.
    if (s.code == KYR_OK) {
        EXPECT_EQ(validated, KYR_OK) << (errors.empty() ? "" : errors[0]->message);
        EXPECT_EQ(created, KYR_OK) << detail;
        return;
    }
    // ASSERT because errors[0] is read next and would not exist if the validation found no error.
    ASSERT_EQ(errors.size(), s.errors) << "validation: " << validated;
    const std::string message = errors[0]->message;
    EXPECT_EQ(errors[0]->code, s.code) << message;
    // rfind from 0 returns 0 only when the message begins with the row's words.
    EXPECT_EQ(message.rfind(s.words, 0), 0u) << message;
    // A file the system does not let the process reach may be there: named
    // with the system's reason, never as missing.
    for (const char* name : {s.hrtf, s.kernels, s.model}) {
        // A link that loops may still lead somewhere, so its message must name the full path and
        // the system's reason rather than call it missing.
        if (std::string(name) == "loop") {
            EXPECT_EQ(message, s.words + path_of("loop") + kLoop);
        }
    }
    // The stream refuses with the same code, and its detail is the validation message after the
    // stage word "render: ".
    EXPECT_EQ(created, s.code) << detail;
    EXPECT_EQ(detail, "render: " + message);

    // The task's execution refuses it as its validation does, before
    // anything is made.
    kyr_task_result result{};
    result.struct_size = sizeof(result);
    // Execution returns KYR_ERR_INVALID_CONFIG whatever code the row expects, while its result
    // carries the same message as the validation.
    EXPECT_EQ(kyr_task_execute(&task, nullptr, &result), KYR_ERR_INVALID_CONFIG);
    EXPECT_EQ(std::string(result.error_message), message);
    struct stat st {};
    // stat failing means out.wav was never created; every row shares that path, so it would fail
    // if any refused task had made it.
    EXPECT_NE(::stat(output.c_str(), &st), 0) << "a refused task made its output";
}

// Names each instance by its row's name, so a failure names the setting.
INSTANTIATE_TEST_SUITE_P(Table, SettingAgreement, ::testing::ValuesIn(kSettings),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kyr::test
