// Command line of kyr_cli: the option record, its parser, the help and
// version texts and the checks made after parsing.
//
// Every parsing and checking failure throws std::runtime_error (through
// fail()); the main function prints "kyr_cli: error: <text>" and exits 2.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace kyr::cli {

// The parsed command line.  Text options are empty when not given unless a
// default is stated; integer options are signed 32-bit.
struct Options {
    std::string input;  // positional input path

    // Mode and output.
    std::string output;
    std::string speaker_output;
    std::string binaural_output;
    std::string speaker_layout;
    bool binaural = false;
    std::string speaker_format = "float32";
    std::string binaural_format = "float32";
    std::string clip_action = "ask";

    // Rendering.
    int32_t speaker_metadata_offset = 1473;
    std::string binaural_mode = "mid";
    std::string personalized_headphone;
    int32_t rosella_filterbank = 1;
    std::string compiled_hrtf_cache;
    std::string kyrhrtf_room = "on";
    double binaural_tail_seconds = 5.0;
    double binaural_tail_threshold = 1e-8;
    int32_t binaural_chunk_frames = 64;
    double gain_db = 0.0;
    double duration = 0.0;      // judged by the checks; see to_duration
    std::string duration_text;  // --duration as written, which the frame count is taken from
    int32_t object_delay_samples = 1473;
    std::string trajectory_mode = "compact";

    // Input and decoding.
    std::string ffmpeg;
    double eac3_drc_scale = 0.0;
    int32_t eac3_target_level = 0;
    std::string backend = "auto";
    std::string native_library;
    int32_t native_threads = 0;
    std::string metadata_dir;
    std::string metadata_cache;
    std::string metadata_backend = "auto";

    // Diagnostics.
    std::string print_metadata = "none";
    std::string metadata_json;
    bool metadata_only = false;
    bool keep_raw = false;
    bool skip_sha256 = false;
    int32_t progress_every = 1000;

    // Options of this build.
    std::string bed;
    std::string kernels;
    std::string work_dir;
    std::string report_json;

    // Presence of options whose value alone does not tell.
    bool personalized_headphone_given = false;
    bool rosella_filterbank_given = false;
    bool duration_given = false;
    bool native_threads_given = false;
    bool report_json_given = false;
    bool speaker_layout_given = false;  // an empty name is refused, not taken for none

    bool help = false;
    bool version = false;
    bool dry_run = false;
    bool quiet = false;
};

// Throws std::runtime_error carrying `message`.
[[noreturn]] void fail(const std::string& message);

// Fills `options` from the argument vector (program name at index 0).
void parse_args(const std::vector<std::string>& arguments, Options& options);

// The argument after position `index`; advances `index` past it.
const std::string& require_value(const std::vector<std::string>& arguments, size_t& index);

// Value conversions; `option` is the option name used in the message.
// to_int refuses values outside the signed 32-bit range.  The messages of
// these and of the parser show the user's texts escaped as any text from
// outside (kyr::utf8::escaped), a positional argument as a path.
int32_t to_int(const std::string& text, const std::string& option);
double to_double(const std::string& text, const std::string& option);

// A decimal number as written, read exactly: `digits` (its significant
// digits, without a leading or trailing 0; empty for zero) times 10 to the
// power `exponent`, negative when written with a minus sign.  An exponent
// written with more than 15 digits counts as 10^15 (or 10^-15) times
// larger or smaller: far beyond any count of frames either way.
struct Decimal {
    bool negative = false;
    std::string digits;
    long long exponent = 0;
};

// Reads `text` when it is in the decimal form --duration takes: an optional
// sign, digits with at most one point (at least one digit), then an
// optional exponent (e or E, an optional sign, digits); nothing before or
// after, not even a blank.  False for anything else.
bool read_decimal(const std::string& text, Decimal& value);

// --duration: a decimal text (read_decimal), or infinity or NaN as strtod
// spells them, which the checks refuse as not finite.  Any other text
// (hexadecimal, a blank before or after) fails with ": invalid float
// value: ".  The result is the double nearest the value, except that a
// value beyond the range of a double keeps its sign and finiteness: one
// too small to hold gives the least positive double (or its negative), one
// too large the largest, so that the checks judge what was written (the
// frame count is taken from the text, exactly).
double to_duration(const std::string& text, const std::string& option);

// Fails unless `value` equals one of `choices` byte for byte.
void check_choice(const std::string& value, const std::string& option, std::initializer_list<const char*> choices);

// "off" 0, "near" 1, "far" 2, anything else 3.
uint32_t binaural_mode_value(const std::string& text);

// The twelve speaker layout names in table order.
const std::vector<std::string>& speaker_layout_names();

// The layout names joined by single blanks, as the help lists them.
std::string speaker_layout_list();

// The complete help text (64 lines, each ended by a line feed).
std::string help_text();

// What the main function does right after parsing.
enum class EarlyExit {
    none,           // go on with the checks
    version,        // print the version line, exit 0
    help,           // print the help, exit 0
    missing_input,  // print the help, exit 2
};
EarlyExit early_exit(const Options& options);

// The line said on standard error before the usage when the input is
// missing (a command line with some arguments): what is missing, and which
// option took the last positional argument as its value when one did.
std::string missing_input_line(const Options& options);

// The refusal of --kernels on a road that does not read kernel tables.
extern const char* const kKernelsRoadText;

// Refuses a file the run reads (the input, the personalized model, the
// kernel tables) when a status query does not find it: one that is not
// there in the words `missing` begins ("输入文件不存在: <path>"), one the
// system does not let this user reach (a folder on the way that may not be
// searched, a loop of links) in the words `unreachable` begins and the
// system's reason ("无法读取输入文件: <path>: Permission denied"), since it
// may well be there.  Another user's link refused by the rule of shared
// folders, which the system may not follow either, is left to the
// validation, which names it and its owner.
void check_read_file(const std::string& path, const std::string& missing, const std::string& unreachable);

// The --version line for the given library version text and ABI number.
std::string version_line(const char* version, uint32_t abi);

// The checks made after parsing, in order; the first failure throws.  The
// note on an ignored --native-library goes to `note_stream`.
void check_options(const Options& options, std::FILE* note_stream);

}  // namespace kyr::cli
