// Command-line parsing and the option checks over arbitrary argument
// vectors: NUL bytes in the input separate the arguments.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli_options.h"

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
    kyr::cli::Options options;
    try {
        kyr::cli::parse_args(args, options);
        (void)kyr::cli::early_exit(options);
        kyr::cli::check_options(options, sink);
    } catch (const std::runtime_error&) {
        // A refused command line is an expected outcome.
    }
    return 0;
}
