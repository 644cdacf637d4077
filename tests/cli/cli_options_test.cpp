// Command-line parsing of kyr_cli: the option table, value conversions,
// --version/--help precedence, the help text and the ordered checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "tools/test_env.h"

namespace {

using kyr::cli::EarlyExit;
using kyr::cli::Options;

// Prepends the program name because parse_args reads a whole argv whose first entry is the
// program, as the calls further down with {"kyr_cli"} show. The vector is taken by value, so the
// caller's list stays unchanged.
std::vector<std::string> argv_of(std::vector<std::string> args) {
    args.insert(args.begin(), "kyr_cli");
    return args;
}

// Parses into a default-constructed Options, so any member the arguments leave alone keeps its
// default from the option table. A parse failure is thrown out of here unchanged.
Options parsed(const std::vector<std::string>& args) {
    Options o;
    kyr::cli::parse_args(argv_of(args), o);
    return o;
}

// The failure text of parsing `args`, or "" when parsing succeeds.
std::string parse_error(const std::vector<std::string>& args) {
    try {
        parsed(args);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // Reached only when parsing returned normally. An exception of a type other than
    // std::runtime_error is not caught here and fails the test.
    return std::string();
}

// ---------------------------------------------------------------------------
// Parsing

TEST(CliParse, EveryValueOptionFillsItsOwnMember) {
    using Get = std::function<std::string(const Options&)>;
    // std::to_string on a double prints six decimals, so 2.5 becomes "2.500000". That is why every
    // floating-point expectation below is written with six decimals.
    auto num = [](double v) { return std::to_string(v); };
    // The getter turns the member into text, so string, int and double members can all be checked
    // against one expected string.
    struct Case {
        const char* option;
        const char* value;
        Get get;
        const char* expected;
    };
    // Both "-o" and "--output" land in the same member. Numeric members are read back through
    // to_string, so "-31" also proves that the sign is kept.
    const std::vector<Case> cases = {
        {"-o", "o.wav", [](const Options& o) { return o.output; }, "o.wav"},
        {"--output", "p.wav", [](const Options& o) { return o.output; }, "p.wav"},
        {"--speaker-output", "s.wav", [](const Options& o) { return o.speaker_output; }, "s.wav"},
        {"--binaural-output", "b.wav", [](const Options& o) { return o.binaural_output; }, "b.wav"},
        {"--speaker-layout", "7.1.4", [](const Options& o) { return o.speaker_layout; }, "7.1.4"},
        {"--speaker-format", "int24", [](const Options& o) { return o.speaker_format; }, "int24"},
        {"--binaural-format", "int24", [](const Options& o) { return o.binaural_format; }, "int24"},
        {"--clip-action", "abort", [](const Options& o) { return o.clip_action; }, "abort"},
        {"--speaker-metadata-offset", "12", [](const Options& o) { return std::to_string(o.speaker_metadata_offset); },
         "12"},
        {"--binaural-mode", "far", [](const Options& o) { return o.binaural_mode; }, "far"},
        {"--rosella-filterbank", "2", [](const Options& o) { return std::to_string(o.rosella_filterbank); }, "2"},
        {"--compiled-hrtf-cache", "c.kyrhrtf", [](const Options& o) { return o.compiled_hrtf_cache; }, "c.kyrhrtf"},
        {"--kyrhrtf-room", "off", [](const Options& o) { return o.kyrhrtf_room; }, "off"},
        {"--binaural-tail-seconds", "2.5", [=](const Options& o) { return num(o.binaural_tail_seconds); }, "2.500000"},
        {"--binaural-tail-threshold", "0.25", [=](const Options& o) { return num(o.binaural_tail_threshold); },
         "0.250000"},
        {"--binaural-chunk-frames", "8", [](const Options& o) { return std::to_string(o.binaural_chunk_frames); }, "8"},
        {"--gain-db", "-3.5", [=](const Options& o) { return num(o.gain_db); }, "-3.500000"},
        {"--duration", "1.5", [=](const Options& o) { return num(o.duration); }, "1.500000"},
        {"--object-delay-samples", "0", [](const Options& o) { return std::to_string(o.object_delay_samples); }, "0"},
        {"--trajectory-mode", "dense64", [](const Options& o) { return o.trajectory_mode; }, "dense64"},
        {"--ffmpeg", "/x/ffmpeg", [](const Options& o) { return o.ffmpeg; }, "/x/ffmpeg"},
        {"--eac3-drc-scale", "0.75", [=](const Options& o) { return num(o.eac3_drc_scale); }, "0.750000"},
        {"--eac3-target-level", "-31", [](const Options& o) { return std::to_string(o.eac3_target_level); }, "-31"},
        {"--backend", "native", [](const Options& o) { return o.backend; }, "native"},
        {"--native-library", "n.so", [](const Options& o) { return o.native_library; }, "n.so"},
        {"--native-threads", "3", [](const Options& o) { return std::to_string(o.native_threads); }, "3"},
        {"--metadata-dir", "md", [](const Options& o) { return o.metadata_dir; }, "md"},
        {"--metadata-cache", "mc", [](const Options& o) { return o.metadata_cache; }, "mc"},
        {"--metadata-backend", "emdf", [](const Options& o) { return o.metadata_backend; }, "emdf"},
        {"--print-metadata", "frames", [](const Options& o) { return o.print_metadata; }, "frames"},
        {"--metadata-json", "m.json", [](const Options& o) { return o.metadata_json; }, "m.json"},
        {"--progress-every", "50", [](const Options& o) { return std::to_string(o.progress_every); }, "50"},
        {"--bed", "bed.raw", [](const Options& o) { return o.bed; }, "bed.raw"},
        {"--kernels", "k.npz", [](const Options& o) { return o.kernels; }, "k.npz"},
        {"--work-dir", "wd", [](const Options& o) { return o.work_dir; }, "wd"},
        {"--report-json", "r.json", [](const Options& o) { return o.report_json; }, "r.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        // The option comes before the positional input. This shows the value is taken by the
        // option and that the input after it is still seen as the positional argument.
        const Options o = parsed({c.option, c.value, "in.eac3"});
        EXPECT_EQ(c.get(o), c.expected);
        // The second expectation puts the option last, so it has nothing to take. Each value
        // option must then fail with "argument <option>: expected one argument" instead of reading
        // past the end.
        EXPECT_EQ(o.input, "in.eac3");
        // A value option given without its value.
        EXPECT_EQ(parse_error({"in.eac3", c.option}), std::string("argument ") + c.option + ": expected one argument");
    }
}

TEST(CliParse, SwitchesAndPresenceFlags) {
    const Options none = parsed({"in.eac3"});
    // With only an input, every switch stays false.
    EXPECT_FALSE(none.help || none.version || none.binaural || none.metadata_only || none.keep_raw ||
                 none.skip_sha256 || none.dry_run || none.quiet);
    // The *_given members record only whether an option appeared. They are separate from the
    // values, so a given value that equals the default can still be told apart.
    EXPECT_FALSE(none.personalized_headphone_given || none.rosella_filterbank_given || none.duration_given ||
                 none.native_threads_given || none.report_json_given || none.speaker_layout_given);

    // "--report-json" and "--speaker-layout" are given empty values here. The *_given flags still
    // turn true, so presence does not depend on the value being non-empty.
    const Options all = parsed({"-h", "--binaural", "--metadata-only", "--keep-raw", "--skip-sha256", "--dry-run",
                                "--quiet", "--version", "in.eac3", "--rosella-filterbank", "1", "--duration", "2",
                                "--native-threads", "1", "--report-json", "", "--speaker-layout", ""});
    EXPECT_TRUE(all.help && all.version && all.binaural && all.metadata_only && all.keep_raw && all.skip_sha256 &&
                all.dry_run && all.quiet);
    EXPECT_TRUE(all.rosella_filterbank_given && all.duration_given && all.native_threads_given &&
                all.report_json_given && all.speaker_layout_given);
    EXPECT_EQ(all.report_json, "");
    // Parsing alone does not demand an input. A help request without one is decided later by
    // early_exit.
    EXPECT_TRUE(parsed({"--help"}).help);
}

TEST(CliParse, DefaultsOfTheOptionTable) {
    const Options o = parsed({"in.eac3"});
    EXPECT_EQ(o.speaker_format, "float32");
    EXPECT_EQ(o.binaural_format, "float32");
    EXPECT_EQ(o.clip_action, "ask");
    EXPECT_EQ(o.speaker_metadata_offset, 1473);
    EXPECT_EQ(o.binaural_mode, "mid");
    EXPECT_EQ(o.rosella_filterbank, 1);
    EXPECT_EQ(o.kyrhrtf_room, "on");
    // Doubles are compared exactly here, so the defaults must be stored as exactly 5.0 and 1e-8.
    EXPECT_EQ(o.binaural_tail_seconds, 5.0);
    EXPECT_EQ(o.binaural_tail_threshold, 1e-8);
    EXPECT_EQ(o.binaural_chunk_frames, 64);
    EXPECT_EQ(o.gain_db, 0.0);
    EXPECT_EQ(o.object_delay_samples, 1473);
    EXPECT_EQ(o.trajectory_mode, "compact");
    EXPECT_EQ(o.eac3_drc_scale, 0.0);
    EXPECT_EQ(o.eac3_target_level, 0);
    EXPECT_EQ(o.backend, "auto");
    EXPECT_EQ(o.metadata_backend, "auto");
    EXPECT_EQ(o.print_metadata, "none");
    EXPECT_EQ(o.progress_every, 1000);
    // An empty speaker_layout is the "not given" state. The later checks rely on it to tell the
    // layout road apart.
    EXPECT_TRUE(o.output.empty() && o.speaker_layout.empty() && o.report_json.empty());
}

TEST(CliParse, ValuesAndPositionalArguments) {
    // A value is taken whatever it looks like.
    Options o = parsed({"-o", "-x", "in.eac3"});
    // A value option takes the next argument even when it begins with "-". This differs from
    // --personalized-headphone below, which looks at the next argument before taking it.
    EXPECT_EQ(o.output, "-x");
    EXPECT_EQ(o.input, "in.eac3");
    // A negative number is likewise taken as the value and not as an option.
    EXPECT_EQ(parsed({"--gain-db", "-6", "in.eac3"}).gain_db, -6.0);
    // "-" and the empty string are positional.
    EXPECT_EQ(parsed({"-"}).input, "-");
    EXPECT_EQ(parsed({""}).input, "");
    // The later occurrence wins.
    o = parsed({"--gain-db", "1", "--speaker-layout", "5.1", "in", "--gain-db", "2", "--speaker-layout", "2.0"});
    EXPECT_EQ(o.gain_db, 2.0);
    EXPECT_EQ(o.speaker_layout, "2.0");
    // No arguments: nothing parsed, input stays empty.
    Options empty;
    // An argv holding only the program name parses without error and leaves every member at its
    // default.
    kyr::cli::parse_args({"kyr_cli"}, empty);
    EXPECT_TRUE(empty.input.empty());
    // An argv with no entries at all, not even the program name, is accepted too and throws
    // nothing.
    kyr::cli::parse_args({}, empty);
    EXPECT_TRUE(empty.input.empty());
}

TEST(CliParse, PersonalizedHeadphoneTakesAPathOnlyWhenOneFollows) {
    // The next argument "--binaural" begins with "-", so it is not taken as the path. The option
    // is marked given with an empty path, and --binaural is still parsed as a switch.
    Options o = parsed({"--personalized-headphone", "--binaural", "in.eac3"});
    EXPECT_TRUE(o.personalized_headphone_given);
    EXPECT_EQ(o.personalized_headphone, "");
    EXPECT_TRUE(o.binaural);
    EXPECT_EQ(o.input, "in.eac3");

    // "model" does not begin with "-", so it becomes the path. The argument after it is then the
    // input.
    o = parsed({"--personalized-headphone", "model", "in.eac3"});
    EXPECT_EQ(o.personalized_headphone, "model");
    EXPECT_EQ(o.input, "in.eac3");

    // As the last argument, the option has nothing after it to take. It is still marked given.
    o = parsed({"in.eac3", "--personalized-headphone"});
    EXPECT_TRUE(o.personalized_headphone_given);
    EXPECT_EQ(o.personalized_headphone, "");

    // An empty next argument does not begin with "-": it is the (empty) path.
    o = parsed({"--personalized-headphone", "", "in.eac3"});
    // The empty string is taken as the path and not as the input, so "in.eac3" after it is still
    // the input.
    EXPECT_EQ(o.personalized_headphone, "");
    EXPECT_EQ(o.input, "in.eac3");
}

TEST(CliParse, Failures) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // There is no "--opt=value" form, no bundling of short options ("-ho", "-oout.wav"), no prefix
    // abbreviation ("--speaker") and no case folding ("--HELP"). --version does not stop parsing,
    // so a later unknown option still fails. For extra positionals only the first extra is named,
    // followed by " ..." when there are more. Integers refuse trailing text, spaces, hex and
    // overflow, and floats refuse overflow ("1e999") and underflow ("1e-400"). In the quoted text,
    // control characters and bytes from 0x80 up are written as \n, \r or \xHH with capital hex
    // digits.
    const std::vector<Case> cases = {
        {{"--output=x"}, "unrecognized argument: --output=x"},
        {{"--version", "--bogus"}, "unrecognized argument: --bogus"},
        {{"--HELP"}, "unrecognized argument: --HELP"},
        {{"-oout.wav", "in"}, "unrecognized argument: -oout.wav"},
        {{"--speaker"}, "unrecognized argument: --speaker"},
        {{"-ho"}, "unrecognized argument: -ho"},
        {{"a.eac3", "b.eac3"}, "unrecognized extra arguments: b.eac3"},
        {{"a.eac3", "b.eac3", "c.eac3"}, "unrecognized extra arguments: b.eac3 ..."},
        {{"-", ""}, "unrecognized extra arguments: "},
        // Parsing stops at the first bad argument.
        {{"--bogus", "--also-bogus"}, "unrecognized argument: --bogus"},
        {{"--speaker-metadata-offset", "12x"}, "--speaker-metadata-offset: invalid int value: 12x"},
        {{"--native-threads", ""}, "--native-threads: invalid int value: "},
        {{"--progress-every", "12 "}, "--progress-every: invalid int value: 12 "},
        {{"--progress-every", "0x10"}, "--progress-every: invalid int value: 0x10"},
        {{"--eac3-target-level", "99999999999999999999"},
         "--eac3-target-level: invalid int value: 99999999999999999999"},
        {{"--gain-db", "1e999"}, "--gain-db: invalid float value: 1e999"},
        {{"--gain-db", "1e-400"}, "--gain-db: invalid float value: 1e-400"},
        {{"--gain-db", "3dB"}, "--gain-db: invalid float value: 3dB"},
        {{"--duration", ""}, "--duration: invalid float value: "},
        // The user's texts are repeated escaped, on one line.
        {{"--bogus\nFORGED \x1B[2J\xE2\x80\xA8"}, "unrecognized argument: --bogus\\nFORGED \\x1B[2J\\xE2\\x80\\xA8"},
        {{"--gain-db", "3\x0B\xC2\x85"}, "--gain-db: invalid float value: 3\\x0B\\xC2\\x85"},
        {{"--progress-every", "1\r"}, "--progress-every: invalid int value: 1\\r"},
        {{"a.eac3", "b\n.eac3"}, "unrecognized extra arguments: b\\n.eac3"},
    };
    // The expected message doubles as the trace label, so a failing case is named in the output.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(parse_error(c.args), c.message);
    }
    try {
        // check_choice is called directly with a DEL byte (0x7F). The message quotes the escaped
        // value in single quotes and lists the choices in the given order, separated by ", ".
        kyr::cli::check_choice("ask\x7F", "--clip-action", {"ask", "continue"});
        // Reached only if check_choice returns instead of throwing.
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "--clip-action: invalid choice: 'ask\\x7F' (choose from ask, continue)");
    }
}

// Integer options hold 32-bit values: a value outside that range is refused
// instead of being cut to its low 32 bits.
TEST(CliParse, IntegersOutsideThe32BitRangeAreRefused) {
    struct Case {
        const char* option;
        const char* value;
    };
    // Each value would wrap to a small or negative int if cut to its low 32 bits. For example,
    // 4294967296 would become 0, 4294967297 would become 1, 4294967295 would become -1, and
    // 2147483648 would become INT32_MIN.
    for (const Case& c : {Case{"--progress-every", "4294967296"}, Case{"--object-delay-samples", "4294967295"},
                          Case{"--speaker-metadata-offset", "2147483648"}, Case{"--eac3-target-level", "-2147483649"},
                          Case{"--native-threads", "4294967297"}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse_error({c.option, c.value}), std::string(c.option) + ": invalid int value: " + c.value);
    }
    // Both ends of the 32-bit signed range are accepted, so the limits are inclusive.
    EXPECT_EQ(parsed({"--eac3-target-level", "2147483647"}).eac3_target_level, 2147483647);
    EXPECT_EQ(parsed({"--eac3-target-level", "-2147483648"}).eac3_target_level, INT32_MIN);
}

TEST(CliParse, ConversionsAcceptWhatStrtollAndStrtodRead) {
    // Leading whitespace and a leading "+" are accepted, as strtoll reads them. Trailing
    // whitespace is still refused, as the "12 " case above shows.
    EXPECT_EQ(kyr::cli::to_int(" -5", "--x"), -5);
    EXPECT_EQ(kyr::cli::to_int("+7", "--x"), 7);
    // Leading zeros are read in base 10, not as octal, so "007" gives 7. The same base-10 reading
    // is why "0x10" was refused above.
    EXPECT_EQ(kyr::cli::to_int("007", "--x"), 7);
    EXPECT_EQ(kyr::cli::to_double(" 1.5", "--x"), 1.5);
    // to_double accepts a hexadecimal float, so 0x1p-2 is 1 × 2^-2 = 0.25.
    EXPECT_EQ(kyr::cli::to_double("0x1p-2", "--x"), 0.25);
    EXPECT_EQ(kyr::cli::to_double("-1E2", "--x"), -100.0);
    // Infinity and NaN written out as words are accepted at parse time, unlike the overflowing
    // "1e999". Their range is judged later by check_options, for example by the gain-db and
    // duration rules.
    EXPECT_TRUE(std::isinf(kyr::cli::to_double("INF", "--x")));
    EXPECT_TRUE(std::isinf(kyr::cli::to_double("-infinity", "--x")));
    EXPECT_TRUE(std::isnan(kyr::cli::to_double("NaN", "--x")));
}

TEST(CliParse, BinauralModeWords) {
    // The words map to 0 through 3 in the order off, near, far, mid, which is not the order of the
    // choice list.
    EXPECT_EQ(kyr::cli::binaural_mode_value("off"), 0u);
    EXPECT_EQ(kyr::cli::binaural_mode_value("near"), 1u);
    EXPECT_EQ(kyr::cli::binaural_mode_value("far"), 2u);
    EXPECT_EQ(kyr::cli::binaural_mode_value("mid"), 3u);
    // A word that matches none of the four, such as the capitalised "Near", gives 3, the same as
    // mid.
    EXPECT_EQ(kyr::cli::binaural_mode_value("Near"), 3u);
}

// ---------------------------------------------------------------------------
// --version, --help and the missing input

TEST(CliEarlyExit, VersionWinsThenHelpThenMissingInput) {
    struct Case {
        std::vector<std::string> args;
        EarlyExit expected;
    };
    // --version wins over --help whatever their order, and help wins over a missing input. An
    // empty string counts as a missing input, and a switch alone does not make an input.
    const std::vector<Case> cases = {
        {{}, EarlyExit::missing_input},
        {{""}, EarlyExit::missing_input},
        {{"--quiet"}, EarlyExit::missing_input},
        {{"--help"}, EarlyExit::help},
        {{"-h", "in.eac3"}, EarlyExit::help},
        {{"--version"}, EarlyExit::version},
        {{"--help", "--version"}, EarlyExit::version},
        {{"--version", "-h", "in.eac3"}, EarlyExit::version},
        {{"in.eac3"}, EarlyExit::none},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The case index is traced, since the EarlyExit value alone may not tell which case
        // failed.
        SCOPED_TRACE(i);
        EXPECT_EQ(kyr::cli::early_exit(parsed(cases[i].args)), cases[i].expected);
    }
}

TEST(CliEarlyExit, VersionLine) {
    // The text is "kyr_cli <version> (kyr_core ABI <number>)" followed by a newline.
    EXPECT_EQ(kyr::cli::version_line("1.3.3", 6), "kyr_cli 1.3.3 (kyr_core ABI 6)\n");
}

// Splits on '\n' without producing a last empty entry after a final newline. For example, "a\nb\n"
// gives {"a","b"}, while "a\n\nb" gives {"a","","b"}, so empty lines in the middle are kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // The loop ends once start passes the last newline, which is what drops the trailing empty
    // piece.
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

TEST(CliHelp, SixtyFourLinesWithTheLayoutList) {
    const std::string help = kyr::cli::help_text();
    ASSERT_FALSE(help.empty());
    // The text must end in a newline; lines_of would hide a missing one, so it is checked here.
    EXPECT_EQ(help.back(), '\n');
    const std::vector<std::string> lines = lines_of(help);
    ASSERT_EQ(lines.size(), 64u);
    // No '%' may appear anywhere in the help text.
    EXPECT_EQ(help.find('%'), std::string::npos);
    // The numbers are 1-based line numbers, which is why the loop indexes lines[number - 1].
    const std::vector<std::pair<size_t, std::string>> exact = {
        {1, "usage: kyr_cli [options] input"},
        {2, "  -h, --help            显示本帮助"},
        {4, ""},
        {5, "Kyrwenholmstrand (KYR)：E-AC-3 JOC → 25ch ADM BWF、扬声器 WAV 或双耳 WAV"},
        {12, "                        可选值: 2.0 3.1 4.0 5.1 7.1 5.1.2 5.1.4 7.1.2 7.1.4 9.1.4 9.1.6 6.0"},
        {19, "  --binaural-output PATH 双耳 WAV 路径；仅与 --binaural 一起使用"},
        {25, "  --speaker-metadata-offset N  扬声器渲染 metadata 相对帧偏移，默认 1473 samples"},
        {36, "                               取值不影响输出）"},
        {46, "  --eac3-target-level N E-AC-3 解码器 -target_level，0=不施加，默认 0"},
        {57, ""},
        {63, "  --dry-run             只校验配置"},
        {64, "  --quiet               只输出警告与错误"},
    };
    for (const auto& [number, text] : exact) {
        EXPECT_EQ(lines[number - 1], text) << "line " << number;
    }
    // The two lines whose closing words belong to this build.
    EXPECT_EQ(lines[46].rfind("  --backend B           JOC/扬声器 DSP 后端 auto|native；", 0), 0u);
    EXPECT_GT(lines[46].size(), std::string("  --backend B           JOC/扬声器 DSP 后端 auto|native；").size());
    EXPECT_EQ(lines[57].back(), ':');
    EXPECT_NE(lines[57][0], ' ');
    // Sections are separated by empty lines.
    for (size_t n : {4u, 6u, 9u, 14u, 23u, 41u, 49u, 57u}) EXPECT_EQ(lines[n - 1], "") << "line " << n;
}

// ---------------------------------------------------------------------------
// The checks after parsing

class CliChecks : public ::testing::Test {
protected:
    // Writes a two-byte file so that the input existence check passes in every case that does not
    // test it.
    void SetUp() override {
        input_ = dir_.file("in.eac3");
        kyr::test::write_file(input_, {0x0b, 0x77});
    }

    // The failure text of checking `args` with the existing input added,
    // or "" when every check passes.
    std::string check(std::vector<std::string> args, std::FILE* notes = nullptr) {
        // The existing input is appended last, after any option values, so it stays the positional
        // argument for most cases.
        args.push_back(input_);
        Options o = parsed(args);
        try {
            kyr::cli::check_options(o, notes);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return std::string();
    }

    // The temporary directory holds the input and the other files the tests create under it.
    kyr::test::TempDir dir_;
    std::string input_;
};

TEST_F(CliChecks, EachCheckWithItsMessage) {
    const std::string m4 =
        "--binaural-mode off 仅用于 ADM BWF 输出（关闭 DBMD 双耳提示）；直接双耳渲染请使用 near/mid/far";
    const std::string m10 = "SOFA/HRTF 选项仅与 --binaural 一起使用";
    const std::string m12 = "binaural-tail-seconds 必须是非负有限值";
    const std::string m13 = "binaural-tail-threshold 必须是非负有限值";
    const std::string m15 = "duration 必须大于 0";
    const std::string m18 = "gain-db 超出支持范围";
    const std::string m20 = "metadata sidecar 在本构建中不可用（始终直接扫描 EMDF）";
    struct Case {
        int check;
        std::vector<std::string> args;
        std::string message;
    };
    // Each case names the number of the check it expects to fire. Choice values are case-sensitive
    // ("Mid", "On"). When two choices are bad, --speaker-format is reported before
    // --metadata-backend, so the choice checks run in a fixed order whatever the order of the
    // arguments. The last two cases show that when several checks fail, only the earliest one's
    // message is given.
    const std::vector<Case> cases = {
        {1, {"--speaker-format", "wav"}, "--speaker-format: invalid choice: 'wav' (choose from float32, int24)"},
        {1, {"--binaural-format", "x"}, "--binaural-format: invalid choice: 'x' (choose from float32, int24)"},
        {1, {"--clip-action", "x"}, "--clip-action: invalid choice: 'x' (choose from ask, continue, float32, abort)"},
        {1, {"--binaural-mode", "Mid"}, "--binaural-mode: invalid choice: 'Mid' (choose from off, near, mid, far)"},
        {1, {"--trajectory-mode", "x"}, "--trajectory-mode: invalid choice: 'x' (choose from compact, dense64)"},
        {1, {"--backend", "x"}, "--backend: invalid choice: 'x' (choose from auto, native, legacy)"},
        {1, {"--print-metadata", "x"}, "--print-metadata: invalid choice: 'x' (choose from none, summary, frames)"},
        {1, {"--metadata-backend", "x"}, "--metadata-backend: invalid choice: 'x' (choose from auto, emdf, sidecar)"},
        {1,
         {"--metadata-backend", "x", "--speaker-format", "y"},
         "--speaker-format: invalid choice: 'y' (choose from float32, int24)"},
        {2, {"--rosella-filterbank", "3", "--binaural"}, "--rosella-filterbank: invalid choice: 3 (choose from 1, 2)"},
        {2, {"--rosella-filterbank", "0"}, "--rosella-filterbank: invalid choice: 0 (choose from 1, 2)"},
        {3,
         {"--speaker-layout", "5.1", "--binaural"},
         "argument --binaural: not allowed with argument --speaker-layout"},
        {4, {"--binaural-mode", "off", "--binaural"}, m4},
        {4, {"--binaural-mode", "off", "--speaker-layout", "5.1"}, m4},
        {4, {"--binaural-mode", "off", "--binaural", "--speaker-output", "s.wav", "-o", "o.wav"}, m4},
        {5, {"--speaker-output", "s.wav"}, "--speaker-output 必须与 --speaker-layout 一起使用"},
        {6, {"--binaural-output", "b.wav"}, "--binaural-output 必须与 --binaural 一起使用"},
        {7,
         {"-o", "o.wav", "--speaker-layout", "5.1", "--speaker-output", "s.wav"},
         "-o/--output 与 --speaker-output/--binaural-output 不能同时使用"},
        {7,
         {"--output", "o.wav", "--binaural", "--binaural-output", "b.wav"},
         "-o/--output 与 --speaker-output/--binaural-output 不能同时使用"},
        {8, {"--speaker-metadata-offset", "-1"}, "speaker-metadata-offset 不能为负数"},
        {9, {"--kyrhrtf-room", "On"}, "--kyrhrtf-room: invalid choice: 'On' (choose from on, off)"},
        {10, {"--kyrhrtf-room", "off"}, m10},
        {10, {"--compiled-hrtf-cache", "c.kyrhrtf"}, m10},
        {10, {"--personalized-headphone"}, m10},
        {11, {"--rosella-filterbank", "2"}, "--rosella-filterbank 仅与 --binaural 一起使用"},
        {12, {"--binaural-tail-seconds", "-0.5"}, m12},
        {12, {"--binaural-tail-seconds", "inf"}, m12},
        {12, {"--binaural-tail-seconds", "nan"}, m12},
        {13, {"--binaural-tail-threshold", "nan"}, m13},
        {13, {"--binaural-tail-threshold", "-1e-9"}, m13},
        {14, {"--binaural-chunk-frames", "0"}, "binaural-chunk-frames 必须大于 0"},
        {15, {"--duration", "0"}, m15},
        {15, {"--duration", "-1"}, m15},
        {16, {"--object-delay-samples", "-1"}, "object-delay-samples 不能为负数"},
        {17, {"--native-threads", "0"}, "native-threads 必须大于 0"},
        {18, {"--gain-db", "nan"}, m18},
        {18, {"--gain-db", "-inf"}, m18},
        {18, {"--gain-db", "200.000001"}, m18},
        {19, {"--backend", "legacy"}, "--backend legacy 在本构建中不可用：该后端已不存在，请使用 auto 或 native"},
        {20, {"--metadata-backend", "sidecar"}, m20},
        {20, {"--metadata-dir", "d"}, m20},
        {20, {"--metadata-cache", "c"}, m20},
        // Earlier checks are made first.
        {12, {"--gain-db", "nan", "--duration", "0", "--binaural-tail-seconds", "-1"}, m12},
        {3,
         {"--binaural", "--speaker-layout", "5.1", "--binaural-mode", "off"},
         "argument --binaural: not allowed with argument --speaker-layout"},
    };
    // The trace shows both the check number and its message, so a mismatch names the intended
    // check.
    for (const Case& c : cases) {
        SCOPED_TRACE("check " + std::to_string(c.check) + ": " + c.message);
        EXPECT_EQ(check(c.args), c.message);
    }
}

TEST_F(CliChecks, ValuesThatPass) {
    // The empty list means the input alone. "--binaural-mode off" fails only together with
    // --binaural or a speaker layout. "--kyrhrtf-room on" passes without --binaural, while "off"
    // fails check 10. The gain limits of -200 and 200 are inclusive, and zero is allowed for both
    // tail values.
    const std::vector<std::vector<std::string>> passing = {
        {},
        {"--binaural-mode", "off"},
        {"--kyrhrtf-room", "on"},
        {"--gain-db", "-200"},
        {"--gain-db", "200"},
        {"--binaural-tail-seconds", "0", "--binaural-tail-threshold", "0"},
        {"--duration", "0.5"},
        {"--native-threads", "1"},
        {"--speaker-metadata-offset", "0", "--object-delay-samples", "0"},
        {"--binaural", "--personalized-headphone", "--rosella-filterbank", "2", "--kyrhrtf-room", "off"},
        {"--binaural", "--binaural-output", "b.wav", "--binaural-format", "int24"},
        {"--speaker-layout", "5.1", "--speaker-output", "s.wav"},
        {"--backend", "native", "--metadata-backend", "emdf", "--print-metadata", "summary"},
    };
    for (size_t i = 0; i < passing.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(check(passing[i]), "");
    }
}

// A duration that is not a finite number limits nothing: refused, saying it
// must be finite (not that it must be above 0).
TEST_F(CliChecks, NonFiniteDurationIsRefused) {
    // strtod reads all five of these, "-nan" included. NaN is never above 0, yet it gets the
    // finiteness message and not the one saying the duration must be above 0. So for these values
    // the finiteness rule is applied before the above-zero rule.
    for (const char* value : {"nan", "-nan", "inf", "infinity", "-inf"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(check({"--duration", value}), "duration 必须是有限值");
    }
}

TEST_F(CliChecks, NativeLibraryIsNotedThenTheChecksGoOn) {
    // The notes go to a temporary stream so the test can read back what check_options wrote.
    std::FILE* notes = std::tmpfile();
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(check({"--native-library", "x.so"}, notes), "");
    // Noted before the missing input is reported.
    Options o = parsed({"--native-library", "x.so", dir_.file("missing.eac3")});
    // The input does not exist here, so the check throws, but only after writing the note.
    EXPECT_THROW(kyr::cli::check_options(o, notes), std::runtime_error);
    // Rewinds to the start to read every note written by both calls.
    std::rewind(notes);
    std::string text;
    char buf[256];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, notes)) > 0) text.append(buf, n);
    std::fclose(notes);
    const std::string line = "[info] --native-library 在本构建中忽略（单一 kyr_core.dll）\n";
    // Exactly two copies are expected: one from the passing call and one from the call that threw.
    EXPECT_EQ(text, line + line);
}

TEST_F(CliChecks, MissingInput) {
    const std::string missing = dir_.file("nope.eac3");
    Options o = parsed({missing});
    try {
        kyr::cli::check_options(o, nullptr);
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        // The message joins the fixed words and the path as given.
        EXPECT_EQ(std::string(e.what()), "输入文件不存在: " + missing);
    }
    // A folder exists too.
    o = parsed({dir_.path().string()});
    // A directory counts as an existing input for this check.
    EXPECT_NO_THROW(kyr::cli::check_options(o, nullptr));
    // Under a file that is no folder, nothing is there either; a link that
    // leads to itself gives the system no answer: the input may be there,
    // and the system's reason is said.
    const std::string file = dir_.file("file");
    kyr::test::write_file(file, {1});
    const std::string loop = dir_.file("loop.eac3");
    // A relative link that points at its own name, so resolving it loops.
    ASSERT_EQ(::symlink("loop.eac3", loop.c_str()), 0);
    const struct {
        std::string input;
        std::string words;
    } cases[] = {
        {file + "/in.eac3", "输入文件不存在: " + file + "/in.eac3"},
        {loop, "无法读取输入文件: " + loop + ": Too many levels of symbolic links"},
    };
    // A path below a regular file is reported as absent. The looping link is reported with the
    // system's error text added after the path.
    for (const auto& c : cases) {
        try {
            kyr::cli::check_options(parsed({c.input}), nullptr);
            ADD_FAILURE() << "no failure: " << c.input;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.words);
        }
    }
}

// The layout name becomes part of the default output file name, so it is
// checked against the twelve layouts before any path is built.
TEST_F(CliChecks, SpeakerLayoutMustBeOneOfTheTwelve) {
    // The twelve names are listed in a fixed order, and the message repeats them in that order.
    const std::string choices = "(choose from 2.0, 3.1, 4.0, 5.1, 7.1, 5.1.2, 5.1.4, 7.1.2, 7.1.4, 9.1.4, 9.1.6, 6.0)";
    // An empty name given is no name at all, not the ADM master.
    for (const char* bad : {"../../x", "5.1 ", "51", "5.1/..", "7.1.4.wav", ""}) {
        // Paths, trailing spaces, a missing dot, an added extension and the empty string are all
        // refused, and each is quoted back in the message.
        SCOPED_TRACE(bad);
        EXPECT_EQ(check({"--speaker-layout", bad}),
                  std::string("--speaker-layout: invalid choice: '") + bad + "' " + choices);
    }
    // Every name the program itself lists must pass, so the list and the check cannot disagree.
    for (const std::string& name : kyr::cli::speaker_layout_names()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(check({"--speaker-layout", name}), "");
    }
    EXPECT_EQ(kyr::cli::speaker_layout_names().size(), 12u);
    // Kernel tables are read on the binaural road only.
    EXPECT_EQ(check({"--speaker-layout", "5.1", "--kernels", "k.npz"}), kyr::cli::kKernelsRoadText);
    EXPECT_EQ(check({"--kernels", "k.npz"}), kyr::cli::kKernelsRoadText);
    // An empty --kernels value counts as not given and passes.
    EXPECT_EQ(check({"--kernels", ""}), "");
    // Refused only after the existing checks: a missing input is reported first.
    Options o = parsed({"--speaker-layout", "../../x", dir_.file("missing.eac3")});
    try {
        kyr::cli::check_options(o, nullptr);
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("输入文件不存在: ", 0), 0u);
    }
}

}  // namespace
