// A suite of the built kyr_cli on containers, whose runs go through an
// ffmpeg stand-in that notes each start and then runs the real ffmpeg (or a
// body of the test's own), and Matroska files cut cleanly between clusters.
// The including program defines KYR_CLI_PROGRAM, the built kyr_cli.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tools/cli_fixtures.h"
#include "tools/cli_root.h"

namespace kyr::test {

// `bytes` up to the first Matroska cluster (ID 1F 43 B6 75) that begins at
// `from` of them or later: a file cut cleanly between two clusters; empty
// when none does.
inline std::vector<uint8_t> cut_at_a_cluster(const std::vector<uint8_t>& bytes, double from) {
    for (size_t at = static_cast<size_t>(static_cast<double>(bytes.size()) * from); at + 4 <= bytes.size(); ++at) {
        if (bytes[at] == 0x1F && bytes[at + 1] == 0x43 && bytes[at + 2] == 0xB6 && bytes[at + 3] == 0x75) {
            return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    return {};
}

template <class Suite>
class CliFfmpegTest : public CliTest<Suite> {
protected:
    using CliTest<Suite>::CliTest;

    void SetUp() override {
        CliTest<Suite>::SetUp();
        ffmpeg_ = wrapper("exec ffmpeg \"$@\"");
    }

    // A stand-in ffmpeg that notes each start, then runs `body`.
    std::string wrapper(const std::string& body) {
        static int n = 0;
        return write_ffmpeg_script((this->root_ / ("ffmpeg-" + std::to_string(++n))).string(), pids_file(), body);
    }
    std::string pids_file() const { return (this->root_ / "ffmpeg.pids").string(); }
    size_t ffmpeg_starts() const { return pids_in(pids_file()).size(); }

    // kyr_cli with `args`, the output (an earlier one removed first) and
    // the stand-in (`ffmpeg` when given), quietly, for `seconds` at most.
    Ran run(std::vector<std::string> args, const std::string& ffmpeg = "", int seconds = 120) {
        std::filesystem::remove(pids_file());
        std::filesystem::remove(this->output_);
        args.insert(args.begin(), KYR_CLI_PROGRAM);
        for (const std::string& a : {std::string("-o"), this->output_, std::string("--ffmpeg"),
                                     ffmpeg.empty() ? ffmpeg_ : ffmpeg, std::string("--quiet")}) {
            args.push_back(a);
        }
        return this->run_to_end(std::move(args), seconds);
    }

    std::string report() const { return read_text(this->output_ + ".report.json"); }

    // The master of the suite's programme, p.ec3 in its shared folder, with
    // `args` (such as a duration).
    std::vector<uint8_t> programme_master(std::vector<std::string> args = {}) {
        args.insert(args.begin(), this->shared("p.ec3"));
        const Ran ran = run(args);
        EXPECT_EQ(ran.status, 0) << ran.err;
        return read_file(this->output_);
    }

    std::string ffmpeg_;  // the stand-in that runs the real ffmpeg
};

}  // namespace kyr::test
