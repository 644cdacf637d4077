/*
 * Parses and checks the kyr_cli command line into Options. parse_args walks the arguments once. It
 * handles --personalized-headphone by hand, because its value is optional, and looks up every
 * other option in a static table of OptionSpec records whose member pointers name the Options
 * field to fill and the presence flag to raise; anything else not starting with '-' is positional.
 * Numbers go through to_int, to_double or, for --duration, read_decimal and to_duration.
 * early_exit then picks version, help or missing input, and check_options applies the cross-option
 * rules in a fixed order, ending with the input file and the layout name; every failure throws
 * std::runtime_error through fail.
 */
#include "cli/cli_options.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "base/fs_utf8.h"
#include "base/utf8_text.h"

namespace kyr::cli {

namespace {

// The third --backend value: a back end that this build does not have.  It
// passes the choice check and is refused by the checks after it.
constexpr const char* kMissingBackend = "legacy";

// The help text, one entry per line; "%s" in line 12 receives the layout
// list.
constexpr const char* kHelpLines[] = {
    "usage: kyr_cli [options] input",
    "  -h, --help            显示本帮助",
    "  --version             显示版本并退出",
    "",
    "Kyrwenholmstrand (KYR)：E-AC-3 JOC → 25ch ADM BWF、扬声器 WAV 或双耳 WAV",
    "",
    "位置参数:",
    "  input                 输入 .m4a/.eac3/.ec3",
    "",
    "模式（默认输出 ADM BWF）:",
    "  --speaker-layout L    直接扬声器渲染布局，例如 2.0、5.1、6.0、7.1.2",
    "                        可选值: %s",
    "  --binaural            直接双耳渲染；不生成临时 ADM BWF",
    "",
    "输出:",
    "  -o, --output PATH     输出文件；默认 output/<名称>.adm.wav、",
    "                        output/<名称>.<布局>.wav 或 output/<名称>.binaural.wav",
    "  --speaker-output PATH 扬声器 WAV 路径；仅与 --speaker-layout 一起使用",
    "  --binaural-output PATH 双耳 WAV 路径；仅与 --binaural 一起使用",
    "  --speaker-format F    扬声器 WAV 格式 float32|int24，默认 float32",
    "  --binaural-format F   双耳 WAV 格式 float32|int24，默认 float32",
    "  --clip-action A       int24 削波处理 ask|continue|float32|abort，默认 ask",
    "",
    "渲染:",
    "  --speaker-metadata-offset N  扬声器渲染 metadata 相对帧偏移，默认 1473 samples",
    "  --binaural-mode M     双耳渲染模式 off|near|mid|far，默认 mid；",
    "                        off 仅用于 ADM BWF（关闭 DBMD 双耳提示）",
    "  --personalized-headphone [PATH]  Rosella 个性化模型，默认 HRTF/binaural.personalized_headphone",
    "  --rosella-filterbank N  Rosella 模型滤波器组：1=13 taps/6 slots（默认），",
    "                        2=11 taps/3 slots；仅作用于个性化模型",
    "  --compiled-hrtf-cache PATH   读取离线编译好的 .kyrhrtf",
    "  --kyrhrtf-room on|off  .kyrhrtf 的项目房间，默认 on；off 只输出直达声",
    "  --binaural-tail-seconds S    双耳 room/filterbank flush 上限，默认 5 秒",
    "  --binaural-tail-threshold T  双耳尾声裁切阈值，默认 1e-8；主体至少保留原时长",
    "  --binaural-chunk-frames N    双耳内部批处理帧数，默认 64（本构建按 512 块渲染，",
    "                               取值不影响输出）",
    "  --gain-db X           成品增益 dB，默认 0；双耳路径以 float64 应用",
    "  --duration S          只处理开头指定秒数",
    "  --object-delay-samples N     对象 PCM/OAMD 时间补偿，默认 1473 samples",
    "  --trajectory-mode M   ADM 对象轨迹表示 compact|dense64，默认 compact",
    "",
    "输入与解码:",
    "  --ffmpeg PATH         ffmpeg 可执行文件；本选项优先，默认先取 FFMPEG 环境变量，",
    "                        再在 PATH 中查找",
    "  --eac3-drc-scale X    E-AC-3 解码器 -drc_scale，0=关闭码流 dynrng，默认 0",
    "  --eac3-target-level N E-AC-3 解码器 -target_level，0=不施加，默认 0",
    "  --backend B           JOC/扬声器 DSP 后端 auto|native；本构建不含 legacy 后端",
    "  --native-threads N    原生 DSP 总线程数；默认在 4 核以上使用 2",
    "",
    "诊断:",
    "  --print-metadata M    诊断元数据输出 none|summary|frames，默认 none",
    "  --metadata-json PATH  元数据汇总 JSON 路径",
    "  --metadata-only       解析/打印元数据后退出",
    "  --keep-raw            额外保留 16ch f32le 对象中间文件",
    "  --skip-sha256         跳过最终文件 SHA-256 全量复扫",
    "  --progress-every N    进度输出间隔，默认 1000 帧（渲染与收尾写盘同一节奏）",
    "",
    "本构建专有选项（早期版本无对应项）:",
    "  --bed PATH            已解码的 6 通道 float32 PCM；给出后不调用 ffmpeg 解码",
    "  --kernels PATH        双耳滤波器组表 rosella_kernels.npz",
    "  --work-dir DIR        临时目录",
    "  --report-json PATH    结果 JSON 路径；默认 <输出>.report.json",
    "  --dry-run             只校验配置",
    "  --quiet               只输出警告与错误",
};
// Adding or removing a help line needs this count changed along with it.
static_assert(sizeof(kHelpLines) / sizeof(kHelpLines[0]) == 64, "the help text has 64 lines");

enum class Kind { text, integer, real, flag };

// One option of the command line.  `text`, `integer`, `real` or `flag` names
// the member the option fills, by its kind; `given` is the presence flag
// set whenever the option appears (null when it has none).
struct OptionSpec {
    const char* name;
    Kind kind;
    // Only the pointer matching `kind` is set; parse_args never reads the others.
    std::string Options::*text = nullptr;
    int32_t Options::*integer = nullptr;
    double Options::*real = nullptr;
    bool Options::*flag = nullptr;
    bool Options::*given = nullptr;
};

OptionSpec text_option(const char* name, std::string Options::*member, bool Options::*given = nullptr) {
    OptionSpec desc{name, Kind::text};
    desc.text = member;
    desc.given = given;
    return desc;
}

OptionSpec int_option(const char* name, int32_t Options::*member, bool Options::*given = nullptr) {
    OptionSpec desc{name, Kind::integer};
    desc.integer = member;
    desc.given = given;
    return desc;
}

OptionSpec real_option(const char* name, double Options::*member, bool Options::*given = nullptr) {
    OptionSpec desc{name, Kind::real};
    desc.real = member;
    desc.given = given;
    return desc;
}

// Flags take no value and have no presence member; the flag itself records that it was given.
OptionSpec flag_option(const char* name, bool Options::*member) {
    OptionSpec desc{name, Kind::flag};
    desc.flag = member;
    return desc;
}

// Every option but --personalized-headphone, whose value is optional and
// which parse_args handles itself.
const std::vector<OptionSpec>& option_table() {
    // Lookup is by exact name, so the order matters only if a name appears twice, in which case
    // the first entry wins.
    static const std::vector<OptionSpec> table = {
        flag_option("-h", &Options::help),
        flag_option("--help", &Options::help),
        flag_option("--version", &Options::version),
        text_option("-o", &Options::output),
        text_option("--output", &Options::output),
        text_option("--speaker-output", &Options::speaker_output),
        text_option("--binaural-output", &Options::binaural_output),
        text_option("--speaker-layout", &Options::speaker_layout, &Options::speaker_layout_given),
        flag_option("--binaural", &Options::binaural),
        text_option("--speaker-format", &Options::speaker_format),
        text_option("--binaural-format", &Options::binaural_format),
        text_option("--clip-action", &Options::clip_action),
        int_option("--speaker-metadata-offset", &Options::speaker_metadata_offset),
        text_option("--binaural-mode", &Options::binaural_mode),
        int_option("--rosella-filterbank", &Options::rosella_filterbank, &Options::rosella_filterbank_given),
        text_option("--compiled-hrtf-cache", &Options::compiled_hrtf_cache),
        text_option("--kyrhrtf-room", &Options::kyrhrtf_room),
        real_option("--binaural-tail-seconds", &Options::binaural_tail_seconds),
        real_option("--binaural-tail-threshold", &Options::binaural_tail_threshold),
        int_option("--binaural-chunk-frames", &Options::binaural_chunk_frames),
        real_option("--gain-db", &Options::gain_db),
        real_option("--duration", &Options::duration, &Options::duration_given),
        int_option("--object-delay-samples", &Options::object_delay_samples),
        text_option("--trajectory-mode", &Options::trajectory_mode),
        text_option("--ffmpeg", &Options::ffmpeg),
        real_option("--eac3-drc-scale", &Options::eac3_drc_scale),
        int_option("--eac3-target-level", &Options::eac3_target_level),
        text_option("--backend", &Options::backend),
        text_option("--native-library", &Options::native_library),
        int_option("--native-threads", &Options::native_threads, &Options::native_threads_given),
        text_option("--metadata-dir", &Options::metadata_dir),
        text_option("--metadata-cache", &Options::metadata_cache),
        text_option("--metadata-backend", &Options::metadata_backend),
        text_option("--print-metadata", &Options::print_metadata),
        text_option("--metadata-json", &Options::metadata_json),
        flag_option("--metadata-only", &Options::metadata_only),
        flag_option("--keep-raw", &Options::keep_raw),
        flag_option("--skip-sha256", &Options::skip_sha256),
        int_option("--progress-every", &Options::progress_every),
        text_option("--bed", &Options::bed),
        text_option("--kernels", &Options::kernels),
        text_option("--work-dir", &Options::work_dir),
        text_option("--report-json", &Options::report_json, &Options::report_json_given),
        flag_option("--dry-run", &Options::dry_run),
        flag_option("--quiet", &Options::quiet),
    };
    return table;
}

// A linear exact-match scan: "--output=x" or an abbreviation such as "--out" finds nothing and is
// refused as unrecognized.
const OptionSpec* find_option(const std::string& argument) {
    for (const OptionSpec& desc : option_table()) {
        if (argument == desc.name) return &desc;
    }
    return nullptr;
}

}  // namespace

// Never returns, which to_duration relies on when it falls off its end after calling it.
void fail(const std::string& message) {
    throw std::runtime_error(message);
}

const std::string& require_value(const std::vector<std::string>& arguments, size_t& index) {
    // An option given as the last argument fails here. Any following argument is taken as the
    // value, even one starting with '-': "-o -x" sets the output to "-x".
    if (index + 1 >= arguments.size()) {
        fail("argument " + arguments[index] + ": expected one argument");
    }
    ++index;
    return arguments[index];
}

int32_t to_int(const std::string& text, const std::string& option) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    // strtoll skips leading blanks but the end test refuses trailing text: "12abc" fails, and so
    // does "3000000000", which is outside the int32_t range.
    const long long value = std::strtoll(begin, &end, 10);
    // A value outside the 32-bit range of the receiving member is refused
    // rather than cut to its low 32 bits.
    if (end == begin || errno == ERANGE || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
        fail(option + ": invalid int value: " + kyr::utf8::escaped(text));
    }
    return static_cast<int32_t>(value);
}

double to_double(const std::string& text, const std::string& option) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    // Overflow such as "1e400" sets ERANGE and is refused, while "inf" and "nan" parse whole and
    // are accepted here; check_options refuses non-finite values where it tests them.
    const double value = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE || *end != '\0') {
        fail(option + ": invalid float value: " + kyr::utf8::escaped(text));
    }
    return value;
}

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Infinity or NaN as strtod spells them ("inf", "-Infinity", "nan(1)"),
// without a blank before or after.
bool is_not_finite_word(const std::string& text) {
    // Index of the first letter after an optional sign; a bare "-" or an empty text gives false.
    const size_t letter = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (letter >= text.size()) return false;
    const char c = text[letter];
    if (c != 'i' && c != 'I' && c != 'n' && c != 'N') return false;
    char* end = nullptr;
    // The end must reach the terminator, so "inf " or "infx" fail while "nan(1)" passes.
    const double value = std::strtod(text.c_str(), &end);
    return *end == '\0' && !std::isfinite(value);
}

}  // namespace

// Accepts [sign]digits[.digits][(e|E)[sign]digits] with no blanks, and stores the significant
// digits without leading or trailing zeros, with the exponent adjusted to match.
bool read_decimal(const std::string& text, Decimal& value) {
    value = Decimal{};
    size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) value.negative = text[at++] == '-';
    std::string digits;
    long long exponent = 0;
    for (; at < text.size() && is_digit(text[at]); ++at) digits += text[at];
    // Digits may stand on one side of the point only: ".5" and "5." are both read.
    if (at < text.size() && text[at] == '.') {
        for (++at; at < text.size() && is_digit(text[at]); ++at) {
            digits += text[at];
            --exponent;
        }
    }
    // "." alone, "e5" or an empty text has no digits and is refused.
    if (digits.empty()) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        bool below = false;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) below = text[at++] == '-';
        // An exponent marker needs at least one digit: "1e" and "1e+" are refused.
        if (at == text.size() || !is_digit(text[at])) return false;
        // Beyond a quadrillion an exponent says no more than "too large"
        // or "a part of a frame"; the digits past it are only skipped.
        long long written = 0;
        for (; at < text.size() && is_digit(text[at]); ++at) {
            // Accumulation stops at 10^15, so the running value never overflows a long long
            // however many digits follow.
            if (written < 1000000000000000LL) written = written * 10 + (text[at] - '0');
        }
        exponent += below ? -written : written;
    }
    // Anything left over, including a trailing blank, makes the text invalid.
    if (at != text.size()) return false;
    const size_t first = digits.find_first_not_of('0');
    // An all-zero text such as "-0.00" leaves digits empty and exponent 0, with only the sign
    // recorded.
    if (first == std::string::npos) return true;  // zero
    const size_t last = digits.find_last_not_of('0');
    // For "12.50e1": digits "1250", exponent -2 + 1 = -1; the last nonzero digit is at index 2 of
    // 4, so the exponent becomes -1 + 1 = 0 and the digits "125", giving 125.
    value.exponent = exponent + static_cast<long long>(digits.size() - 1 - last);
    value.digits = digits.substr(first, last + 1 - first);
    return true;
}

double to_duration(const std::string& text, const std::string& option) {
    Decimal decimal;
    if (read_decimal(text, decimal)) {
        // The decimal form is one strtod reads whole.
        double value = std::strtod(text.c_str(), nullptr);
        // A nonzero text that underflows keeps its sign as the smallest subnormal: "1e-400"
        // becomes DBL_TRUE_MIN and passes the > 0 rule, while "-1e-400" is still refused.
        if (!decimal.digits.empty() && value == 0.0) value = std::copysign(DBL_TRUE_MIN, value);
        // "1e400" becomes DBL_MAX, a finite value that check_options accepts as a very long
        // duration.
        if (std::isinf(value)) value = std::copysign(DBL_MAX, value);
        return value;
    }
    // "inf" or "nan" are passed through so that check_options refuses them with its own duration
    // message.
    if (is_not_finite_word(text)) return std::strtod(text.c_str(), nullptr);
    fail(option + ": invalid float value: " + kyr::utf8::escaped(text));
}

// Returns on the first match; on failure every choice is listed, such as "(choose from ask,
// continue, float32, abort)".
void check_choice(const std::string& value, const std::string& option, std::initializer_list<const char*> choices) {
    std::string listed;
    for (const char* choice : choices) {
        if (value == choice) return;
        if (!listed.empty()) listed += ", ";
        listed += choice;
    }
    fail(option + ": invalid choice: '" + kyr::utf8::escaped(value) + "' (choose from " + listed + ")");
}

// Any other text, including "mid", maps to 3, so the text must already have passed its choice
// check.
uint32_t binaural_mode_value(const std::string& text) {
    if (text == "off") return 0;
    if (text == "near") return 1;
    if (text == "far") return 2;
    return 3;
}

const std::vector<std::string>& speaker_layout_names() {
    // This order is the one shown in the help text and in the unknown-layout message.
    static const std::vector<std::string> names = {"2.0",   "3.1",   "4.0",   "5.1",   "7.1",   "5.1.2",
                                                   "5.1.4", "7.1.2", "7.1.4", "9.1.4", "9.1.6", "6.0"};
    return names;
}

std::string speaker_layout_list() {
    std::string list;
    for (const std::string& name : speaker_layout_names()) {
        if (!list.empty()) list += ' ';
        list += name;
    }
    return list;
}

std::string help_text() {
    const std::string layouts = speaker_layout_list();
    std::string text;
    for (const char* line : kHelpLines) {
        std::string piece(line);
        const size_t at = piece.find("%s");
        // Only the first "%s" of a line is replaced.
        if (at != std::string::npos) piece.replace(at, 2, layouts);
        text += piece;
        text += '\n';
    }
    return text;
}

void parse_args(const std::vector<std::string>& arguments, Options& options) {
    // arguments[0] is the program name; with nothing after it, the options stay as they are.
    if (arguments.size() < 2) return;
    std::vector<std::string> positional;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--personalized-headphone") {
            options.personalized_headphone_given = true;
            // The next argument is taken as the model path when it is empty or does not start with
            // '-'. "--personalized-headphone in.m4a" therefore takes the input as the model, which
            // missing_input_line then explains.
            if (i + 1 < arguments.size() && (arguments[i + 1].empty() || arguments[i + 1][0] != '-')) {
                options.personalized_headphone = arguments[++i];
            } else {
                // An empty path records that the option was given without a path of its own.
                options.personalized_headphone.clear();
            }
            continue;
        }
        if (const OptionSpec* desc = find_option(argument)) {
            switch (desc->kind) {
                // Repeating an option overwrites the earlier value, so the last one wins.
                case Kind::flag: options.*(desc->flag) = true; break;
                case Kind::text: options.*(desc->text) = require_value(arguments, i); break;
                case Kind::integer: options.*(desc->integer) = to_int(require_value(arguments, i), argument); break;
                case Kind::real: {
                    const std::string& value = require_value(arguments, i);
                    // --duration keeps its original text alongside the parsed value.
                    if (desc->real == &Options::duration) {
                        options.duration = to_duration(value, argument);
                        options.duration_text = value;
                    } else {
                        options.*(desc->real) = to_double(value, argument);
                    }
                    break;
                }
            }
            if (desc->given != nullptr) options.*(desc->given) = true;
            continue;
        }
        // A lone "-" is not an option and is kept as a positional argument.
        if (!argument.empty() && argument[0] == '-' && argument != "-") {
            fail("unrecognized argument: " + kyr::utf8::escaped(argument));
        }
        positional.push_back(argument);
    }
    // With no positional argument the input stays empty, which early_exit reports as
    // missing_input.
    if (positional.size() == 1) {
        options.input = positional[0];
    } else if (positional.size() >= 2) {
        // Only the second positional argument is named, followed by " ..." when there are more.
        fail("unrecognized extra arguments: " + kyr::fs_utf8::shown_path(positional[1]) +
             (positional.size() >= 3 ? " ..." : ""));
    }
}

EarlyExit early_exit(const Options& options) {
    // The order gives precedence: "--version --help" reports the version, and help is shown even
    // without an input.
    if (options.version) return EarlyExit::version;
    if (options.help) return EarlyExit::help;
    if (options.input.empty()) return EarlyExit::missing_input;
    return EarlyExit::none;
}

const char* const kKernelsRoadText =
    "--kernels 只作用于 --binaural 的编译 HRTF 缓存（.kyrhrtf）路径；个性化模型、扬声器与 ADM 输出不使用滤波器组表";

std::string missing_input_line(const Options& options) {
    std::string line = "kyr_cli: error: the following arguments are required: input";
    // The model path is optional, so the programme given after it is taken
    // for the model.
    if (options.personalized_headphone_given && !options.personalized_headphone.empty()) {
        line += " (--personalized-headphone took " + kyr::fs_utf8::shown_path(options.personalized_headphone) +
                " as its model path)";
    }
    return line + "\n";
}

std::string version_line(const char* version, uint32_t abi) {
    // A null version prints as an empty string between the name and the ABI.
    return "kyr_cli " + std::string(version != nullptr ? version : "") + " (kyr_core ABI " + std::to_string(abi) +
           ")\n";
}

void check_read_file(const std::string& path, const std::string& missing, const std::string& unreachable) {
    // Nothing is raised when status_error reports 0 or when rule_refusal refuses the path;
    // otherwise ENOENT gets the `missing` message and any other error the `unreachable` one, with
    // its reason.
    const int looked = kyr::fs_utf8::status_error(path);
    if (looked == 0 || !kyr::fs_utf8::rule_refusal(path).ok()) return;
    if (looked == ENOENT) fail(missing + kyr::fs_utf8::shown_path(path));
    fail(unreachable + kyr::fs_utf8::shown_path(path) + ": " + kyr::fs_utf8::system_reason(looked));
}

void check_options(const Options& o, std::FILE* note_stream) {
    // 1: the word choices.
    check_choice(o.speaker_format, "--speaker-format", {"float32", "int24"});
    check_choice(o.binaural_format, "--binaural-format", {"float32", "int24"});
    check_choice(o.clip_action, "--clip-action", {"ask", "continue", "float32", "abort"});
    check_choice(o.binaural_mode, "--binaural-mode", {"off", "near", "mid", "far"});
    check_choice(o.trajectory_mode, "--trajectory-mode", {"compact", "dense64"});
    // "legacy" passes this check so that rule 19 can refuse it with a more specific message.
    check_choice(o.backend, "--backend", {"auto", "native", kMissingBackend});
    check_choice(o.print_metadata, "--print-metadata", {"none", "summary", "frames"});
    check_choice(o.metadata_backend, "--metadata-backend", {"auto", "emdf", "sidecar"});
    // 2
    if (o.rosella_filterbank != 1 && o.rosella_filterbank != 2) {
        fail("--rosella-filterbank: invalid choice: " + std::to_string(o.rosella_filterbank) + " (choose from 1, 2)");
    }
    // 3
    if (!o.speaker_layout.empty() && o.binaural) {
        fail("argument --binaural: not allowed with argument --speaker-layout");
    }
    // 4
    if (o.binaural_mode == "off" && (!o.speaker_layout.empty() || o.binaural)) {
        fail("--binaural-mode off 仅用于 ADM BWF 输出（关闭 DBMD 双耳提示）；直接双耳渲染请使用 near/mid/far");
    }
    // 5
    if (!o.speaker_output.empty() && o.speaker_layout.empty()) {
        fail("--speaker-output 必须与 --speaker-layout 一起使用");
    }
    // 6
    if (!o.binaural_output.empty() && !o.binaural) {
        fail("--binaural-output 必须与 --binaural 一起使用");
    }
    // 7
    if (!o.output.empty() && (!o.speaker_output.empty() || !o.binaural_output.empty())) {
        fail("-o/--output 与 --speaker-output/--binaural-output 不能同时使用");
    }
    // 8
    if (o.speaker_metadata_offset < 0) fail("speaker-metadata-offset 不能为负数");
    // 9
    check_choice(o.kyrhrtf_room, "--kyrhrtf-room", {"on", "off"});
    // 10
    const bool hrtf_option = !o.compiled_hrtf_cache.empty() || o.personalized_headphone_given || o.kyrhrtf_room != "on";
    if (hrtf_option && !o.binaural) fail("SOFA/HRTF 选项仅与 --binaural 一起使用");
    // 11
    if (o.rosella_filterbank_given && !o.binaural) fail("--rosella-filterbank 仅与 --binaural 一起使用");
    // Kernel tables are read only by the compiled-HRTF road of a binaural
    // conversion; anywhere else the option would be dropped unseen.
    if (!o.kernels.empty() && !o.binaural) fail(kKernelsRoadText);
    // 12, 13
    if (!std::isfinite(o.binaural_tail_seconds) || o.binaural_tail_seconds < 0.0) {
        fail("binaural-tail-seconds 必须是非负有限值");
    }
    if (!std::isfinite(o.binaural_tail_threshold) || o.binaural_tail_threshold < 0.0) {
        fail("binaural-tail-threshold 必须是非负有限值");
    }
    // 14
    if (o.binaural_chunk_frames < 1) fail("binaural-chunk-frames 必须大于 0");
    // 15: an infinite duration is no limit, and NaN no number.
    if (o.duration_given && !std::isfinite(o.duration)) fail("duration 必须是有限值");
    if (o.duration_given && o.duration <= 0.0) fail("duration 必须大于 0");
    // 16
    if (o.object_delay_samples < 0) fail("object-delay-samples 不能为负数");
    // 17
    if (o.native_threads_given && o.native_threads < 1) fail("native-threads 必须大于 0");
    // 18
    if (!std::isfinite(o.gain_db) || std::fabs(o.gain_db) > 200.0) fail("gain-db 超出支持范围");
    // 19
    if (o.backend == kMissingBackend) {
        fail(std::string("--backend ") + kMissingBackend + " 在本构建中不可用：该后端已不存在，请使用 auto 或 native");
    }
    // 20
    if (o.metadata_backend == "sidecar" || !o.metadata_dir.empty() || !o.metadata_cache.empty()) {
        fail("metadata sidecar 在本构建中不可用（始终直接扫描 EMDF）");
    }
    // 21
    if (!o.native_library.empty() && note_stream != nullptr) {
        std::fputs("[info] --native-library 在本构建中忽略（单一 kyr_core.dll）\n", note_stream);
    }
    // 22
    check_read_file(o.input, "输入文件不存在: ", "无法读取输入文件: ");
    // The layout name becomes part of the default output file name, so an
    // unknown one is refused before any path is built or folder created.
    if (o.speaker_layout_given || !o.speaker_layout.empty()) {
        bool known = false;
        for (const std::string& name : speaker_layout_names()) known = known || o.speaker_layout == name;
        if (!known) {
            std::string listed;
            for (const std::string& name : speaker_layout_names()) {
                if (!listed.empty()) listed += ", ";
                listed += name;
            }
            fail("--speaker-layout: invalid choice: '" + kyr::utf8::escaped(o.speaker_layout) + "' (choose from " +
                 listed + ")");
        }
    }
}

}  // namespace kyr::cli
