// The HRTF inputs of the stream's binaural tests, written once per test
// program: an analytic compiled HRTF cache (scripts/make_hrtf_cache.py) and
// the synthetic personalized headphone model (scripts/rosella_writer.py).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tools/test_env.h"

namespace kyr::stream_test {

struct HrtfFiles {
    std::string cache;
    std::string model;
};

inline const HrtfFiles& hrtf_files() {
    static const HrtfFiles f = [] {
        static test::TempDir dir;
        HrtfFiles out{dir.file("analytic.kyrhrtf"), dir.file("demo.personalized_headphone")};
        const std::string scripts = std::string(KYR_SOURCE_DIR) + "/scripts/";
        const std::string cmds[] = {
            "/usr/bin/python3 " + test::quoted(scripts + "make_hrtf_cache.py") + " " + test::quoted(out.cache) +
                " --analytic",
            "/usr/bin/python3 " + test::quoted(scripts + "rosella_writer.py") + " " + test::quoted(out.model),
        };
        for (const std::string& cmd : cmds) test::fixture_step(cmd);
        return out;
    }();
    return f;
}

}  // namespace kyr::stream_test
