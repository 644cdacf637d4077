// Command-line parsing, the option checks and the validation of the task
// record the tool makes of what they accept, over arbitrary argument
// vectors: NUL bytes in the input separate the arguments.  Seeds name files
// every Debian system has (/etc/passwd, /etc/hostname, /dev/null) so that
// the checks of an existing input are reached.
//
// As the tool says them, each must be a clear word to its user:
// - a refused command line (the parser, the checks, the HRTF input) throws
//   one message of one line, without a raw control byte or a byte that is
//   no UTF-8, and so does the line said when the input is missing;
// - an accepted one makes a record that the library validates: either it
//   passes, clearing the thread's detail, and the report's place is
//   settled or refused in one such message, or the library returns 2 with
//   at least one error among the issues it lists and the detail "config: "
//   and the first error's message; every issue listed names its field and
//   says what is wrong in one such line.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fs_utf8.h"
#include "cli/cli_options.h"
#include "cli/cli_run.h"
#include "fuzz/shown_text.h"
#include "kyr_core.h"

namespace {

void check(bool holds) {
    if (!holds) __builtin_trap();
}

// A fixed field of a record: NUL-terminated within it.
std::string field_of(const char* field, size_t capacity) {
    const void* nul = std::memchr(field, 0, capacity);
    check(nul != nullptr);
    return std::string(field, static_cast<const char*>(nul));
}

bool one_line(const std::string& text) {
    return !text.empty() && kyr::fuzz::shown_plainly(text);
}

// The record of accepted options through the library's validation, as the
// tool reads its answer.
void validated(const kyr::cli::Options& options, const std::string& base) {
    const std::string output = kyr::cli::output_path(options, base);
    kyr::cli::HrtfInput hrtf;
    if (options.binaural) hrtf = kyr::cli::resolve_hrtf_input(options, base);
    kyr_task_config config{};
    kyr::cli::fill_task_config(options, output, hrtf, config);
    constexpr uint32_t kCapacity = 32;
    std::vector<kyr_validation_issue> issues(kCapacity);
    uint32_t count = 0;
    const int rc = kyr_task_validate(&config, issues.data(), kCapacity, &count);
    check(rc == 0 || rc == 2);
    std::string first_error;
    for (uint32_t i = 0; i < count && i < kCapacity; ++i) {
        const kyr_validation_issue& issue = issues[i];
        check(issue.code != 0 && (issue.severity == 1 || issue.severity == 2));
        check(one_line(field_of(issue.field, sizeof issue.field)));
        const std::string message = field_of(issue.message, sizeof issue.message);
        check(one_line(message));
        if (issue.severity == 2 && first_error.empty()) first_error = message;
    }
    const std::string detail = kyr_last_error_detail();
    if (rc == 2) {
        check(!first_error.empty() && detail == "config: " + first_error);
        return;
    }
    check(first_error.empty() && detail.empty());
    (void)kyr::cli::settle_report(options, output, config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"kyr_cli"};
    std::string current;
    for (size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(current);
    static std::FILE* const sink = std::fopen("/dev/null", "w");
    static const std::string base = kyr::cli::base_directory(kyr::fs_utf8::executable_path(), args[0]);
    kyr::cli::Options options;
    try {
        kyr::cli::parse_args(args, options);
        const kyr::cli::EarlyExit exit = kyr::cli::early_exit(options);
        if (exit == kyr::cli::EarlyExit::missing_input) {
            const std::string line = kyr::cli::missing_input_line(options);
            check(line.size() > 1 && line.back() == '\n' && one_line(line.substr(0, line.size() - 1)));
        }
        if (exit != kyr::cli::EarlyExit::none) return 0;
        kyr::cli::check_options(options, sink);
        validated(options, base);
    } catch (const std::runtime_error& refused) {
        check(one_line(refused.what()));
    }
    return 0;
}
