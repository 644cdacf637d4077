// Fixtures written at test time by the generator scripts of tests/tools
// (run with /usr/bin/python3 into a temporary folder), and small readers for
// their manifests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/test_env.h"

namespace kyr::test {

inline std::string tool_path(const std::string& name) {
    return std::string(KYR_SOURCE_DIR) + "/tests/tools/" + name;
}

inline bool have_python() {
    return run_command("test -x /usr/bin/python3").status == 0;
}

// Runs `script args...` with the folder appended as its last argument; the
// test program stops when it fails (see fixture_step), so this returns true.
inline bool run_generator(const std::string& script, const std::string& folder, const std::string& args = "") {
    fixture_step("/usr/bin/python3 " + quoted(tool_path(script)) + " " + args + " " + quoted(folder));
    return true;
}

// Lines of a manifest, each split at tab characters.
inline std::vector<std::vector<std::string>> read_manifest(const std::string& path, char separator = '\t') {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> fields;
        std::string field;
        std::istringstream ls(line);
        while (std::getline(ls, field, separator)) fields.push_back(field);
        rows.push_back(fields);
    }
    return rows;
}

// The whole file in one read (fixtures run to megabytes).
inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

inline std::string text_of(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace kyr::test
