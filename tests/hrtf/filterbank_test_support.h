// Helpers of the filterbank tests: raw files shared with the numpy fixture
// scripts, the built-in tables written out for them, and impulse chains.
#pragma once

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hrtf/kernel_tables.h"
#include "tools/test_env.h"

namespace kyr::test {

template <class T>
void write_raw(const std::string& path, const std::vector<T>& values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    write_file(path, bytes);
}

template <class T>
std::vector<T> read_raw(const std::string& path) {
    const std::vector<uint8_t> bytes = read_file(path);
    std::vector<T> values(bytes.size() / sizeof(T));
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

inline std::vector<float> narrowed(const std::vector<double>& values) {
    return std::vector<float>(values.begin(), values.end());
}

// The six tables as the fixture scripts read them (float32 tables narrowed
// back, which is exact for the built-in set).
inline void write_tables(const hrtf::Kernels& k, const TempDir& dir) {
    write_raw(dir.file("qmf_analysis_coefficients.f4"), narrowed(k.qmf_analysis_coefficients));
    write_raw(dir.file("hybrid_analysis_low_kernel.f4"), narrowed(k.hybrid_analysis_low_kernel));
    write_raw(dir.file("hybrid_synthesis_indices.i2"), k.hybrid_synthesis_indices);
    write_raw(dir.file("hybrid_synthesis_values.f4"), narrowed(k.hybrid_synthesis_values));
    write_raw(dir.file("qmf_synthesis_basis.f8"), k.qmf_synthesis_basis);
    write_raw(dir.file("qmf_synthesis_taps.f8"), k.qmf_synthesis_taps);
}

// Runs one of the Python tools of tests/tools with /usr/bin/python3;
// returns its exit status (and fails the test on a non-zero one).
inline int run_tool(const std::string& script, const std::string& arguments) {
    const std::string command = "/usr/bin/python3 " + quoted(std::string(KYR_SOURCE_DIR) + "/tests/tools/" + script) +
                                " " + arguments + " 2>&1";
    const CommandResult r = run_command(command);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
    return r.status;
}

// Index and value of the largest magnitude, and the largest magnitude of
// every other sample.
struct Peak {
    std::size_t index = 0;
    double value = 0.0;
    double others = 0.0;
};

inline Peak peak_of(const std::vector<double>& y) {
    Peak p;
    for (std::size_t i = 0; i < y.size(); ++i) {
        if (std::abs(y[i]) > std::abs(p.value)) {
            p.index = i;
            p.value = y[i];
        }
    }
    for (std::size_t i = 0; i < y.size(); ++i) {
        if (i != p.index) p.others = std::max(p.others, std::abs(y[i]));
    }
    return p;
}

}  // namespace kyr::test
