// What the tests of the built kyr_cli share: the generated programme and
// HRTF archives they convert, an ffmpeg stand-in that notes its process id,
// and looks at what a run left behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tools/test_env.h"

namespace kyr::test {

// The whole file as text; empty when it cannot be read.
inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process ids noted in `file`, one a line (by an ffmpeg stand-in).
inline std::vector<pid_t> pids_in(const std::string& file) {
    std::vector<pid_t> out;
    std::ifstream in(file);
    pid_t pid = 0;
    while (in >> pid) out.push_back(pid);
    return out;
}

// The names in a folder (not below it); none when it is not there.
inline std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
    return out;
}

// Every path under `root` (folders included, links not followed), relative
// to it.
inline std::set<std::string> tree_of(const std::filesystem::path& root, const std::filesystem::path& below = {}) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root / below)) {
        const std::filesystem::path name = below / e.path().filename();
        out.insert(name.string());
        if (e.symlink_status().type() == std::filesystem::file_type::directory) {
            const auto inner = tree_of(root, name);
            out.insert(inner.begin(), inner.end());
        }
    }
    return out;
}

// A generated programme in `dir`: NAME.ec3 and its decoded core
// NAME.core_f32le.raw (make_joc_programme.py with `arguments`, such as
// "--seconds 3").  The test program stops at a fixture failure.
inline void make_programme(const std::string& dir, const std::string& name, const std::string& arguments) {
    fixture_step("/usr/bin/python3 " + quoted(std::string(KYR_SOURCE_DIR) + "/tests/tools/make_joc_programme.py") +
                 " --out-dir " + quoted(dir) + " --name " + name + " " + arguments);
}

// A file made by ffmpeg at `out` from `arguments` (its inputs and options),
// quietly and overwriting.  The test program stops at a fixture failure.
inline void ffmpeg_fixture(const std::string& arguments, const std::string& out) {
    fixture_step("ffmpeg -nostdin -v error -y " + arguments + " " + quoted(out));
}

// The compiled HRTF cache ok.kyrhrtf and the archives that would inflate to
// gigabytes (make_zip_bombs.py) in `dir`.
inline void make_hrtf_archives(const std::string& dir) {
    fixture_step("/usr/bin/python3 " + quoted(std::string(KYR_SOURCE_DIR) + "/tests/tools/make_zip_bombs.py") + " " +
                 quoted(dir));
}

// An ffmpeg stand-in at `path`: a shell script that appends its process id
// to `pids_file`, then runs `body`.  Returns `path`.
inline std::string write_ffmpeg_script(const std::string& path, const std::string& pids_file, const std::string& body) {
    const std::string text = "#!/bin/sh\necho $$ >> " + quoted(pids_file) + "\n" + body + "\n";
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

}  // namespace kyr::test
