/*
 * Turns the parsed options into a library task and into what the command prints around it.
 * base_directory gives the folder that output_path and resolve_hrtf_input build their defaults
 * under. fill_task_config packs those results into a kyr_task_config. settle_report then reads
 * that config to decide, before the run, where the report goes, and the ReportTarget it returns
 * carries the held name and any open FIFO until write_report uses them. During the run on_event
 * turns library events into lines; start_line, summary_text and report_failure_text give the other
 * texts, and every refusal throws through fail().
 */
#include "cli/cli_run.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/constants.h"
#include "base/file_roles.h"
#include "base/fs_utf8.h"
#include "cli/cli_streams.h"

namespace kyr::cli {

namespace fs = std::filesystem;

namespace {

// The printf attribute lets the compiler check each call's arguments against its format string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Measures the text first, then writes it into a buffer one byte longer for the terminating NUL,
// then trims that byte. A failed or empty format gives an empty string. For example, "%.0fs" with
// 12.4 measures 3, writes "12s" into 4 bytes and returns 3 characters.
std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    // The measuring pass consumes a va_list, so it runs on a copy and the original is kept for the
    // real write.
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, args);
        out.resize(static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

// An empty option becomes a null pointer, so the config carries "not given" rather than an empty
// path.
const char* text_or_null(const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
}

}  // namespace

// Reads a fixed-size char field that need not end in a NUL, stopping at the first NUL or at
// `capacity`, whichever comes first.
std::string field_text(const char* field, size_t capacity) {
    return std::string(field, strnlen(field, capacity));
}

// Three steps: the folder of `executable` when it has a parent part, else the parent of
// `program_name` made absolute, else ".". For example, "/opt/k/bin/kyr_cli" gives "/opt/k/bin",
// and a bare "kyr_cli" resolves against the current directory and gives that directory.
std::string base_directory(const std::string& executable, const std::string& program_name) {
    if (!executable.empty()) {
        const fs::path exe = kyr::fs_utf8::to_path(executable);
        if (exe.has_parent_path()) return kyr::fs_utf8::from_path(exe.parent_path());
    }
    if (!program_name.empty()) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(kyr::fs_utf8::to_path(program_name), ec);
        if (!ec && !absolute.empty()) return kyr::fs_utf8::from_path(absolute.parent_path());
        return ".";
    }
    return ".";
}

// Binaural wins over a speaker layout, and with neither the run is ADM. fill_task_config and
// output_path follow the same precedence.
const char* operation_word(const Options& options) {
    if (options.binaural) return "binaural";
    if (!options.speaker_layout.empty()) return "speaker";
    return "adm";
}

// An explicit path is the first non-empty of --speaker-output, --binaural-output and --output, in
// that order whatever the mode, and it is made absolute (or kept as written if that fails).
// Otherwise the path is base/output/ plus the input's stem and a mode suffix: input "/x/movie.mkv"
// in binaural mode gives base/output/movie.binaural.wav, and with layout L it gives movie.L.wav.
std::string output_path(const Options& options, const std::string& base) {
    std::string chosen = options.speaker_output;
    if (chosen.empty()) chosen = options.binaural_output;
    if (chosen.empty()) chosen = options.output;
    if (!chosen.empty()) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(kyr::fs_utf8::to_path(chosen), ec);
        if (ec) return chosen;
        return kyr::fs_utf8::from_path(absolute);
    }
    std::string name = kyr::fs_utf8::from_path(kyr::fs_utf8::to_path(options.input).stem());
    if (options.binaural) {
        name += ".binaural.wav";
    } else if (!options.speaker_layout.empty()) {
        name += "." + options.speaker_layout + ".wav";
    } else {
        name += ".adm.wav";
    }
    return kyr::fs_utf8::from_path(kyr::fs_utf8::to_path(base) / "output" / kyr::fs_utf8::to_path(name));
}

// A bare file name has no parent part and gives false. Otherwise the result is true only when
// make_folders reports 0.
bool create_parent_directories(const std::string& path) {
    const fs::path parent = kyr::fs_utf8::to_path(path).parent_path();
    if (parent.empty()) return false;
    return kyr::fs_utf8::make_folders(kyr::fs_utf8::from_path(parent)) == 0;
}

// Looks for exactly one regular *.kyrhrtf file in base/output/hrtf-cache. An absent folder or no
// match gives an empty string, several matches fail, and a folder that exists but cannot be
// reached or listed fails with the system's reason.
std::string resolve_compiled_hrtf(const Options& /*options*/, const std::string& base) {
    const fs::path folder = kyr::fs_utf8::to_path(base) / "output" / "hrtf-cache";
    const std::string folder_text = kyr::fs_utf8::from_path(folder);
    // An entry whose type cannot be learnt (a link loop, a link into a
    // folder that cannot be searched) is no cache, like a dangling link; a
    // folder that cannot be listed is said in the tool's own words.
    const auto unreadable = [&](const std::error_code& ec) {
        fail("无法读取默认 HRTF 缓存目录 " + kyr::fs_utf8::shown_path(folder_text) + "：" + ec.message());
    };
    // A status query that succeeds means the name exists but is no folder: no cache, not an error.
    if (!kyr::fs_utf8::is_directory(folder_text)) {
        // A folder the system does not let this user reach may hold one.
        const int looked = kyr::fs_utf8::status_error(folder_text);
        if (looked != 0 && looked != ENOENT) unreadable(std::error_code(looked, std::generic_category()));
        return std::string();
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) unreadable(ec);
    std::vector<std::string> found;
    // A failing increment also ends the iteration, so the error is checked again once the loop is
    // left.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) unreadable(ec);
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        // A link, or an entry of unknown type, is judged by its target. So a link to a regular
        // file counts, while a dangling link or an unreadable target is skipped.
        fs::file_type type = entry.symlink_status(type_ec).type();
        if (type == fs::file_type::unknown || type == fs::file_type::none || type == fs::file_type::symlink) {
            type = entry.status(type_ec).type();
        }
        if (type_ec || type != fs::file_type::regular) continue;
        // The extension is compared byte for byte, so ".KYRHRTF" is not taken.
        if (kyr::fs_utf8::from_path(entry.path().extension()) != ".kyrhrtf") continue;
        found.push_back(kyr::fs_utf8::from_path(entry.path()));
    }
    if (ec) unreadable(ec);
    if (found.empty()) return std::string();
    // Directory order is unspecified, so several candidates are refused rather than one being
    // picked.
    if (found.size() > 1) {
        fail(kyr::fs_utf8::shown_path(folder_text) +
             " 下有多个 .kyrhrtf 缓存，无法自动选择；请用 --compiled-hrtf-cache PATH 显式指定");
    }
    return found.front();
}

// Chooses the binaural HRTF source in this order: --personalized-headphone (with an empty value
// standing for the default model), --compiled-hrtf-cache, the single cache file in the default
// folder, then the default model. The default model is used whenever its status is anything but
// ENOENT; otherwise the function fails. The checks after the choice depend on it: --kernels is
// refused on the model road and must be readable, and --rosella-filterbank needs the model road.
HrtfInput resolve_hrtf_input(const Options& options, const std::string& base) {
    const std::string default_model =
        kyr::fs_utf8::from_path(kyr::fs_utf8::to_path(base) / "HRTF" / "binaural.personalized_headphone");
    const std::string cache_folder = kyr::fs_utf8::from_path(kyr::fs_utf8::to_path(base) / "output" / "hrtf-cache");

    HrtfInput input;
    std::string model;
    if (options.personalized_headphone_given) {
        // The option given with an empty value means the default model under base/HRTF.
        model = options.personalized_headphone.empty() ? default_model : options.personalized_headphone;
    }
    if (!model.empty()) {
        check_read_file(model, "双耳模型不存在: ", "无法读取双耳模型: ");
        input.personalized_headphone = model;
    } else if (!options.compiled_hrtf_cache.empty()) {
        input.compiled_hrtf = options.compiled_hrtf_cache;
    } else {
        input.compiled_hrtf = resolve_compiled_hrtf(options, base);
        if (input.compiled_hrtf.empty()) {
            // One the system does not let this user reach may be there:
            // taken, the validation says why it cannot be read.
            if (kyr::fs_utf8::status_error(default_model) != ENOENT) {
                input.personalized_headphone = default_model;
            } else {
                fail("--binaural 未找到 HRTF 输入：默认 " + kyr::fs_utf8::shown_path(default_model) + " 与 " +
                     kyr::fs_utf8::shown_path(cache_folder) +
                     " 下的 .kyrhrtf 都不存在，请用 --personalized-headphone PATH 或 --compiled-hrtf-cache PATH 指定");
            }
        }
    }
    // Kernel tables go only with a compiled .kyrhrtf input.
    if (!options.kernels.empty() && !input.personalized_headphone.empty()) fail(kKernelsRoadText);
    if (!options.kernels.empty()) {
        check_read_file(options.kernels, "--kernels 指向的文件不存在: ", "无法读取 --kernels 指向的文件: ");
    }
    // Judged on the road taken, so a filterbank option is refused even when a cache file was found
    // automatically.
    if (options.rosella_filterbank_given && input.personalized_headphone.empty()) {
        fail("--rosella-filterbank 只作用于 Rosella .personalized_headphone 输入；当前 .kyrhrtf 路径不使用该滤波器组");
    }
    return input;
}

namespace {

// A frame's length: 1536 samples at 48 kHz, exactly 32 ms, 2^5.
constexpr int kFrameMillisecondsLog2 = 5;
// Holds dividing whole milliseconds by 32 to an exact count of frames, which frames_of relies on.
static_assert((uint64_t{1} << kFrameMillisecondsLog2) * kSampleRate == uint64_t{kFrameSamples} * 1000);

// The frames that hold `seconds` (above 0), rounded up; 0 when they do not
// fit 64 bits.
uint64_t frames_of(const Decimal& seconds) {
    // In milliseconds: digits * 10^(exponent + 3), of which the first
    // `whole_digits` digits are whole; those past them end in one that is
    // not 0.  10^24 milliseconds are far more frames than 64 bits count.
    const std::string& digits = seconds.digits;
    // For example, "1.5" is digits "15" with exponent -1, so scale is 2, whole_digits is 4 and the
    // milliseconds are 1500.
    const long long scale = seconds.exponent + 3;
    const long long whole_digits = static_cast<long long>(digits.size()) + scale;
    // More than 24 whole digits is at least 10^24 ms, which is over 3*10^22 frames and far past
    // 2^64.
    if (whole_digits > 24) return 0;
    // The whole milliseconds divided by 32, digit by digit.
    const uint64_t frame_ms = uint64_t{1} << kFrameMillisecondsLog2;
    uint64_t quotient = 0;
    uint64_t remainder = 0;
    for (long long i = 0; i < whole_digits; ++i) {
        // Positions past the stored digits are the zeros that the exponent implies.
        const uint64_t digit = i < static_cast<long long>(digits.size()) ? digits[static_cast<size_t>(i)] - '0' : 0;
        const uint64_t value = remainder * 10 + digit;
        // Refuses a step where quotient*10 + value/32 would pass UINT64_MAX. value/32 is never
        // above 9, since value is below 320.
        if (quotient > (UINT64_MAX - value / frame_ms) / 10) return 0;
        quotient = quotient * 10 + value / frame_ms;
        remainder = value % frame_ms;
    }
    // A remainder means a part frame, and a negative scale means a part millisecond. Both round
    // up: 1500 ms gives 46 rem 28, hence 47 frames, and "1e-10" runs no digits and gives 1.
    if (remainder != 0 || scale < 0) {
        if (quotient == UINT64_MAX) return 0;
        ++quotient;
    }
    return quotient;
}

}  // namespace

// Text outside the decimal form, a negative value and zero all give 0. So does a value whose
// frames do not fit 64 bits, and fill_task_config passes 0 as well when --duration is absent.
uint64_t max_frames_for(const std::string& seconds) {
    Decimal value;
    if (!read_decimal(seconds, value) || value.negative || value.digits.empty()) return 0;
    return frames_of(value);
}

// The struct is zeroed first, so every field not set here is 0 or null. The string pointers are
// borrowed from `o`, `output` and `hrtf`, so the config stays valid only while those strings live
// unchanged.
void fill_task_config(const Options& o, const std::string& output, const HrtfInput& hrtf, kyr_task_config& c) {
    std::memset(&c, 0, sizeof c);
    c.struct_size = 208;
    c.version = 4;
    c.input_path = o.input.c_str();
    c.ffmpeg_path = text_or_null(o.ffmpeg);
    c.bed_path = text_or_null(o.bed);
    c.work_dir = text_or_null(o.work_dir);
    c.eac3_drc_scale = o.eac3_drc_scale;
    c.eac3_target_level = o.eac3_target_level;
    const bool binaural = o.binaural;
    if (binaural) {
        c.operation = KYR_OPERATION_BINAURAL;
    } else if (!o.speaker_layout.empty()) {
        c.operation = KYR_OPERATION_SPEAKER;
    } else {
        c.operation = KYR_OPERATION_ADM_BWF;
    }
    c.output_path = output.c_str();
    // ADM runs use --speaker-format. Only the word "int24" selects PCM24; any other word gives
    // float32.
    const std::string& format_word = binaural ? o.binaural_format : o.speaker_format;
    c.output_format = format_word == "int24" ? KYR_OUTPUT_FORMAT_PCM24 : KYR_OUTPUT_FORMAT_FLOAT32;
    uint32_t flags = 0;
    if (o.skip_sha256) flags |= KYR_TASK_FLAG_SKIP_SHA256;
    if (o.keep_raw) flags |= KYR_TASK_FLAG_KEEP_RAW;
    if (o.quiet) flags |= KYR_TASK_FLAG_QUIET;
    if (o.metadata_only) flags |= KYR_TASK_FLAG_METADATA_ONLY;
    c.flags = flags;
    // Any word outside the three listed, including the default "ask", maps to KYR_CLIP_ASK.
    if (o.clip_action == "continue") {
        c.clip_action = KYR_CLIP_CONTINUE;
    } else if (o.clip_action == "float32") {
        c.clip_action = KYR_CLIP_FLOAT32;
    } else if (o.clip_action == "abort") {
        c.clip_action = KYR_CLIP_ABORT;
    } else {
        c.clip_action = KYR_CLIP_ASK;
    }
    c.speaker_layout_name = text_or_null(o.speaker_layout);
    c.speaker_metadata_offset = static_cast<uint32_t>(o.speaker_metadata_offset);
    c.binaural_mode = binaural_mode_value(o.binaural_mode);
    // Outside binaural mode these three paths stay null even when given.
    if (binaural) {
        c.hrtf_path = text_or_null(hrtf.compiled_hrtf);
        c.personalized_headphone_path = text_or_null(hrtf.personalized_headphone);
        c.kernels_path = text_or_null(o.kernels);
    }
    c.binaural_tail_seconds = o.binaural_tail_seconds;
    c.binaural_tail_threshold = o.binaural_tail_threshold;
    c.binaural_chunk_frames = static_cast<uint32_t>(o.binaural_chunk_frames);
    // ADM rendering receives the same binaural mode value.
    c.adm_binaural_mode = binaural_mode_value(o.binaural_mode);
    c.trajectory_mode = o.trajectory_mode == "dense64" ? 1u : 0u;
    c.object_delay_samples = static_cast<uint32_t>(o.object_delay_samples);
    c.gain_db = o.gain_db;
    // The frame cap comes from the text as written, not from the rounded double in o.duration.
    c.max_frames = o.duration_given ? max_frames_for(o.duration_text) : 0;
    c.progress_every = static_cast<uint32_t>(o.progress_every);
    // Zero unless --native-threads was given, so the library receives 0 both when the option is
    // absent and when it is given as 0.
    c.native_threads = o.native_threads_given ? static_cast<uint32_t>(o.native_threads) : 0u;
    // "summary" gives 1, "frames" gives 2, and anything else (the default "none") gives 0.
    if (o.print_metadata == "summary") {
        c.print_metadata = 1;
    } else if (o.print_metadata == "frames") {
        c.print_metadata = 2;
    } else {
        c.print_metadata = 0;
    }
    c.metadata_json_path = text_or_null(o.metadata_json);
    c.cancel_token = nullptr;
    c.rosella_filterbank = static_cast<uint32_t>(o.rosella_filterbank);
    // Only "off" turns the room off; any other text gives 1.
    c.kyrhrtf_room = o.kyrhrtf_room == "off" ? 0u : 1u;
}

// A given --report-json wins even when empty; settle_report refuses the empty case. By default
// "/o/a.wav" gives "/o/a.wav.report.json".
std::string report_path(const Options& options, const std::string& output) {
    if (options.report_json_given) return options.report_json;
    return output + ".report.json";
}

// The descriptor moves with the object and the source is set to -1, so only one of the two ever
// closes it.
ReportTarget::ReportTarget(ReportTarget&& other) noexcept
    : path(std::move(other.path)), none(std::move(other.none)), fd(other.fd), held(std::move(other.held)) {
    other.fd = -1;
}

// Closes this object's own descriptor before taking the other's; the self-assignment guard keeps
// it from closing the descriptor it would keep.
ReportTarget& ReportTarget::operator=(ReportTarget&& other) noexcept {
    if (this != &other) {
        close();
        path = std::move(other.path);
        none = std::move(other.none);
        fd = other.fd;
        held = std::move(other.held);
        other.fd = -1;
    }
    return *this;
}

// Can be called more than once: after the first call fd is -1 and nothing more is closed.
void ReportTarget::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Needs the filled config, for the clash check. Without --report-json, an output that is a
// character device (such as /dev/null) or is named through a system folder gets no report and only
// the explanation in `none`. Otherwise the path must be non-empty, must not clash with the task's
// files and must pass the role refusals. It is then held, checked against links that lead nowhere,
// and opened at once when it is a FIFO.
ReportTarget settle_report(const Options& options, const std::string& output, const kyr_task_config& config) {
    ReportTarget target;
    if (!options.report_json_given && file_roles::kind_of(output) == file_roles::Kind::char_device) {
        target.none = "(none: the output is a device; --report-json names a place for the report)";
        return target;
    }
    // /dev/stdout, /proc/self/fd/7: the default would lie among the
    // system's names (a regular file made in /dev, or nowhere in /proc).
    if (const char* system = options.report_json_given ? nullptr : file_roles::system_folder_of(output)) {
        target.none = std::string("(none: the output is named through ") + system +
                      "; --report-json names a place for the report)";
        return target;
    }
    target.path = report_path(options, output);
    if (target.path.empty()) fail("the report path is empty: --report-json needs a file name");
    const std::string clash = report_path_clash(config, target.path);
    if (!clash.empty()) fail(clash);
    std::string refused = file_roles::refusal(file_roles::Written::report, target.path);
    if (refused.empty()) {
        refused = file_roles::place_refusal(file_roles::Written::report, target.path, {file_roles::kPartial});
    }
    if (!refused.empty()) fail(refused);
    // Decided once: the report goes where the path leads now.  Another
    // user's link or file in a folder all may write is refused; a failure
    // of another kind is the write's to tell.
    const kyr::fs_utf8::WalkFailure walked = target.held.hold(target.path);
    // Only EPERM is refused here; any other walk failure is left to the write to report.
    if (walked.error == EPERM) fail(walked.message("the report path cannot be written: ", target.path));
    // The library's rule, through its own code: no file is made through a
    // link that leads nowhere (one put there since the look above, too).
    refused = file_roles::nowhere_refusal(file_roles::Written::report, target.path, target.held);
    if (!refused.empty()) fail(refused);
    // A FIFO is opened now, so that a run whose report nobody would read
    // is refused before it starts, and its reader holds it meanwhile.  A
    // dry run asks the same (its reader sees the pipe opened and closed,
    // an empty report, and nothing is written into it).
    kyr::fs_utf8::TextWrite failure;
    refused = file_roles::fifo_refusal(file_roles::Written::report, target.held, &target.fd, &failure);
    if (!refused.empty()) fail(refused);
    // No refusal, yet the held name is a FIFO and no descriptor came back: the open failed, and
    // its reason is given.
    if (target.fd < 0 && target.held.found() == kyr::fs_utf8::HeldName::Found::fifo) {
        fail("cannot open " + kyr::fs_utf8::shown_path(target.path) + ": " + failure.reason);
    }
    return target;
}

// A FIFO opened by settle_report is written with a trailing line feed and then closed. A report
// kept in place replaces the held file. Any other target is left to the task. On failure `why`
// takes the reason and false is returned; `stop` is handed on so a long write can be stopped.
bool write_report(const std::string& text, ReportTarget& target, const kyr::fs_utf8::StopCheck& stop,
                  std::string& why) {
    kyr::fs_utf8::TextWrite written;
    if (target.fd >= 0) {
        written = kyr::fs_utf8::write_text(target.fd, text + "\n", stop);
        target.close();
    } else if (target.in_place()) {
        written = kyr::fs_utf8::replace_file(target.held, text + "\n", stop);
    } else {
        written.error = EINVAL;
        written.reason = "neither a FIFO nor a device: the task writes it";
    }
    if (!written.ok()) why = written.reason;
    return written.ok();
}

// The lead words depend on the run's code: 0 for a finished run (in the metadata-only or product
// wording), KYR_ERR_CANCELLED, or any other failure. The path and `why` follow.
std::string report_failure_text(int code, bool metadata_only, const std::string& path, const std::string& why) {
    std::string what;
    if (code == 0) {
        what = metadata_only ? "the metadata report is complete, but the run's report could not be written: "
                             : "the product is complete, but its report could not be written: ";
    } else if (code == KYR_ERR_CANCELLED) {
        what = "the report of the cancelled conversion could not be written: ";
    } else {
        what = "the report of the failed conversion could not be written: ";
    }
    return what + kyr::fs_utf8::shown_path(path) + ": " + why;
}

// Rebuilds the task's file list from the config. Only a clash that names the report path, under
// the report_json or work_dir field, is returned, as the first such in the order clashes() gives;
// other clashes are not judged here.
std::string report_path_clash(const kyr_task_config& config, const std::string& report) {
    const auto text = [](const char* p) { return p != nullptr ? std::string(p) : std::string(); };
    file_roles::TaskFiles files;
    files.input = text(config.input_path);
    files.core_pcm = text(config.bed_path);
    files.compiled_hrtf = text(config.hrtf_path);
    files.personalized_headphone = text(config.personalized_headphone_path);
    files.kernels = text(config.kernels_path);
    // The program the library will look up: --ffmpeg, else FFMPEG, else
    // ffmpeg on PATH.
    std::string ffmpeg = text(config.ffmpeg_path);
    // getenv gives null when FFMPEG is unset, and `text` turns that into an empty string.
    if (ffmpeg.empty()) ffmpeg = text(std::getenv("FFMPEG"));
    files.ffmpeg = kyr::fs_utf8::find_executable(ffmpeg.empty() ? std::string("ffmpeg") : ffmpeg);
    files.output = text(config.output_path);
    // Raw files count only when they are kept and the run is not metadata-only.
    files.keep_raw = (config.flags & KYR_TASK_FLAG_KEEP_RAW) != 0 && (config.flags & KYR_TASK_FLAG_METADATA_ONLY) == 0;
    files.metadata_json = text(config.metadata_json_path);
    files.report = report;
    files.work_dir = text(config.work_dir);
    for (const file_roles::Clash& c : file_roles::clashes(files)) {
        if (c.path == report && (c.field == "report_json" || c.field == "work_dir")) return c.message;
    }
    return std::string();
}

const char* moved_file_word(uint32_t stage) {
    return stage == KYR_STAGE_METADATA ? "metadata JSON" : "output";
}

// The remaining time is elapsed*(1-fraction)/fraction: a quarter done after 10 s gives "30s". A
// fraction that is zero, negative or NaN, and an estimate that is negative, NaN or over a day, all
// give "--".
std::string eta_text(double fraction, double elapsed_seconds) {
    if (!(fraction > 0.0)) return "--";
    const double eta = (1.0 - fraction) * elapsed_seconds / fraction;
    if (eta >= 0.0 && eta <= 86400.0) return format("%.0fs", eta);
    return "--";
}

// A null event gives an empty line. --quiet drops progress lines and the default lines below, but
// never warnings, moved outputs or errors. Only errors are marked for standard error.
EventLine event_line(const kyr_event* event, bool quiet) {
    EventLine line;
    if (event == nullptr) return line;
    const std::string stage = field_text(event->stage_name);
    const std::string message = field_text(event->message);
    switch (event->type) {
        case KYR_EVENT_PROGRESS:
            if (quiet) break;
            line.text = format("[%s] %llu/%llu  %.1fx realtime  ETA %s\n", stage.c_str(),
                               static_cast<unsigned long long>(event->frames_done),
                               static_cast<unsigned long long>(event->frames_total), event->speed,
                               eta_text(event->fraction, event->elapsed_seconds).c_str());
            line.flush = true;
            break;
        case KYR_EVENT_WARNING: line.text = format("[warning] %s\n", message.c_str()); break;
        case KYR_EVENT_OUTPUT_MOVED:
            // Also under --quiet: a file is not where its path leads.
            line.text = format("[warning] %s: %s\n", moved_file_word(event->stage), message.c_str());
            break;
        case KYR_EVENT_ERROR:
            line.text =
                format("[error] %s (%s)\n", message.c_str(), kyr_error_name(static_cast<kyr_error>(event->code)));
            line.to_stderr = true;
            break;
        default:
            // Other event types print only at info level or above and only with a message.
            if (quiet || event->level < KYR_LEVEL_INFO || message.empty()) break;
            line.text = format("[%s] %s\n", stage.c_str(), message.c_str());
            line.flush = event->type == 0x501u;
            break;
    }
    return line;
}

// `user` is the Options pointer or null, and null counts as not quiet.
void on_event(void* user, const kyr_event* event) {
    const auto* options = static_cast<const Options*>(user);
    const bool quiet = options != nullptr && options->quiet;
    try {
        const EventLine line = event_line(event, quiet);
        // The library's threads deliver events: a write stuck in a pipe
        // nobody drains is interrupted once a signal ends the run.
        const StreamWrite writing;
        if (!line.text.empty()) {
            std::fputs(line.text.c_str(), line.to_stderr ? stderr : stdout);
        }
        // Every line reaches a pipe or a log file as it happens, not only
        // the progress lines: what is shown is where the conversion is.
        if (line.flush || (!line.text.empty() && !line.to_stderr)) std::fflush(stdout);
    } catch (...) {
        // Out of memory while formatting: the line is dropped; the callback
        // never throws into the library.
    }
}

// The input and product are shown through shown_path, with operation_word naming the mode.
std::string start_line(const Options& options, const std::string& output) {
    // A metadata-only run writes no product: what it makes is the metadata
    // JSON, when asked for.
    if (options.metadata_only) {
        const std::string made = options.metadata_json.empty() ? std::string("(no product)")
                                                               : kyr::fs_utf8::shown_path(options.metadata_json);
        return format("[cli] %s -> %s (metadata only)\n", kyr::fs_utf8::shown_path(options.input).c_str(),
                      made.c_str());
    }
    return format("[cli] %s -> %s (%s)\n", kyr::fs_utf8::shown_path(options.input).c_str(),
                  kyr::fs_utf8::shown_path(output).c_str(), operation_word(options));
}

// The output line shows, in order of precedence, the metadata-only note, the moved text, then the
// path. The metadata JSON line appears only for a metadata-only run or when that file was moved.
std::string summary_text(int code, const std::string& output, const kyr_task_result& r, const std::string& report_shown,
                         bool metadata_only, const std::string& output_moved, const std::string& metadata_json,
                         const std::string& metadata_json_moved) {
    std::string text;
    text += format("\nresult: %s\n", code == 0 ? "ok" : kyr_error_name(static_cast<kyr_error>(code)));
    // A metadata-only run writes no product: the line stays, for the
    // scripts that look for it, and says so; the metadata JSON is its
    // product.
    const std::string output_shown = metadata_only ? std::string("(none: a metadata-only run makes no product)")
                                     : !output_moved.empty() ? output_moved
                                                             : kyr::fs_utf8::shown_path(output);
    text += format("  output        : %s\n", output_shown.c_str());
    if (metadata_only || !metadata_json_moved.empty()) {
        const std::string json_shown = !metadata_json_moved.empty() ? metadata_json_moved
                                       : metadata_json.empty()      ? std::string("(none: no --metadata-json given)")
                                                                    : kyr::fs_utf8::shown_path(metadata_json);
        text += format("  metadata JSON : %s\n", json_shown.c_str());
    }
    // The track taken from a container of several audio tracks.
    if (r.input_track != 0) {
        const char* codec = r.input_track_codec == KYR_TRACK_CODEC_AC3    ? "AC-3"
                            : r.input_track_codec == KYR_TRACK_CODEC_EAC3 ? "E-AC-3"
                                                                          : "?";
        text += format("  input track   : %u (%s)\n", static_cast<unsigned>(r.input_track - 1u), codec);
    }
    // Whole frames of 32 ms: three decimals are their length exactly, a
    // figure that --duration converts back to the same frames.
    text +=
        format("  frames        : %llu (%.2f s)\n", static_cast<unsigned long long>(r.input_frames), r.duration_sec);
    text += format("  output samples: %llu\n", static_cast<unsigned long long>(r.output_samples));
    text += format("  output bytes  : %llu\n", static_cast<unsigned long long>(r.output_file_bytes));
    // Only an actual format of 1 is shown as int24.
    const char* format_word = metadata_only ? "(none)" : r.output_format_actual == 1 ? "int24" : "float32";
    text += format("  format        : %s\n", format_word);
    text += format("  peak          : %.9g (%llu sample(s) above full scale)\n", r.output_peak,
                   static_cast<unsigned long long>(r.output_over_unity_values));
    // An empty digest field is shown as "(skipped)".
    const std::string sha = field_text(r.output_sha256);
    text += format("  sha256        : %s\n", sha.empty() ? "(skipped)" : sha.c_str());
    text += format("  report        : %s\n", report_shown.c_str());
    text += format(
        "  timings       : decode %.2fs, joc %.2fs, dsp %.2fs, write %.2fs (stage times, concurrent), total "
        "%.2fs\n",
        r.t_decode_bed, r.t_render, r.t_render_dsp, r.t_write_file, r.t_total);
    return text;
}

}  // namespace kyr::cli
