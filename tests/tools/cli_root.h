// The set-up the tests of the built kyr_cli share: each test's own root
// folder, by its canonical name (the names the program shows are
// canonical), with the folders its suite asks for ("tmp" is the runs'
// TMPDIR, "out" takes the products, "logs" their standard error), runs of
// the program there, and a folder of files made once for a suite
// (programmes, HRTF caches) that all its tests read.  The including program
// defines KYR_CLI_PROGRAM, the built kyr_cli.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tools/child_process.h"
#include "tools/test_env.h"

namespace kyr::test {

// A run that has ended: its exit status (128 + the signal when a signal
// ended it, -1 after the time-out), its standard output and error.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// The message of a failed run's last "kyr_cli: error: " line, without its
// line end; empty when it printed none.
inline std::string error_of(const Ran& ran) {
    const std::string start = "kyr_cli: error: ";
    const size_t at = ran.err.rfind(start);
    if (at == std::string::npos) return std::string();
    std::string message = ran.err.substr(at + start.size());
    if (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
}

// A test's root folder, removed after the test.
class CliRoot : public ::testing::Test {
protected:
    // `folders` are made in the root; `output`, when given, is the path of
    // the product below the root (output_).
    explicit CliRoot(std::vector<std::string> folders = {}, std::string output = {})
        : folders_(std::move(folders)), output_name_(std::move(output)) {}

    void SetUp() override {
        root_ = std::filesystem::canonical(dir_.path());
        tmp_ = root_ / "tmp";
        out_dir_ = root_ / "out";
        for (const std::string& d : folders_) std::filesystem::create_directories(root_ / d);
        if (!output_name_.empty()) output_ = at(output_name_);
    }

    // A path below the root.
    std::string at(const std::string& relative) const { return (root_ / relative).string(); }
    // A file of the user's folder, "user".
    std::string user(const std::string& name) const { return (root_ / "user" / name).string(); }

    // `argv` (a program, then its arguments) started with TMPDIR at the tmp
    // folder (at `tmpdir` when one is given) and its standard error in the
    // file `err` below the root; the file-size limit and the step run in
    // the child before the program are Child's.
    Child child(std::vector<std::string> argv, const std::string& err, rlim_t file_size_limit = RLIM_INFINITY,
                const std::function<bool()>& in_child = nullptr, const std::string& tmpdir = {}) const {
        return Child(std::move(argv), tmpdir.empty() ? tmp_.string() : tmpdir, at(err), file_size_limit, in_child);
    }

    // kyr_cli with `args`, its standard error in logs/<log>.err.
    Child start(std::vector<std::string> args, const std::string& log = "run", rlim_t file_size_limit = RLIM_INFINITY,
                const std::function<bool()>& in_child = nullptr) const {
        args.insert(args.begin(), KYR_CLI_PROGRAM);
        return child(std::move(args), "logs/" + log + ".err", file_size_limit, in_child);
    }

    // `argv` (a program, then its arguments) run to its end, for `seconds`
    // at the most, its standard error in stderr.txt; TMPDIR as child's.
    Ran run_to_end(std::vector<std::string> argv, int seconds, const std::string& tmpdir = {}) const {
        Child c = child(std::move(argv), "stderr.txt", RLIM_INFINITY, nullptr, tmpdir);
        Ran ran;
        ran.status = c.finish(nullptr, seconds);
        ran.out = c.out();
        ran.err = c.err();
        return ran;
    }

    // Standard output of `child` saved as logs/<log>.out, for a script to
    // read.
    std::string saved_out(const Child& child, const std::string& log) const {
        const std::string path = at("logs/" + log + ".out");
        write_file(path, std::vector<uint8_t>(child.out().begin(), child.out().end()));
        return path;
    }

    // Exit status 1, the one error (as the event line and the program's
    // own line) and the result's code.
    static void expect_failure(const Ran& ran, const std::string& code, const std::string& message) {
        EXPECT_EQ(ran.status, 1) << ran.err;
        EXPECT_EQ(ran.err, "[error] " + message + " (" + code + ")\nkyr_cli: error: " + message + "\n");
        EXPECT_NE(ran.out.find("\nresult: " + code + "\n"), std::string::npos) << ran.out;
    }

    TempDir dir_;
    std::filesystem::path root_;
    std::filesystem::path tmp_;      // root/tmp
    std::filesystem::path out_dir_;  // root/out
    std::string output_;             // empty unless the suite names the product

private:
    std::vector<std::string> folders_;
    std::string output_name_;
};

// A CliRoot for each test of the suite `Suite`, and the suite's own shared
// folder, made before its first test and removed after its last.  A suite
// that makes files there calls make_shared_folder() first in its own
// SetUpTestSuite.
template <class Suite>
class CliTest : public CliRoot {
protected:
    using CliRoot::CliRoot;

    static void SetUpTestSuite() { make_shared_folder(); }
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }

    // ffmpeg, which makes the programmes, must be there.
    static void make_shared_folder() {
        require_program("ffmpeg");
        shared_ = new TempDir();
    }
    // A path in the shared folder.
    static std::string shared(const std::string& name) { return shared_->file(name); }

    static inline TempDir* shared_ = nullptr;
};

}  // namespace kyr::test
