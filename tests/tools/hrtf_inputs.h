// HRTF inputs the loaders accept (and the broken ones beside them), made
// once per test program: the compiled caches of make_kyrhrtf_fixtures.py
// (ok.kyrhrtf, not_zip.kyrhrtf, ...), the personalized models of
// make_rosella_fixtures.py (demo.personalized_headphone, ...) and archives
// numpy wrote of the built-in kernel tables (make_kernel_archives.py:
// builtin.npz, not_zip.npz, ...).
#pragma once

#include <string>

#include "hrtf/filterbank_test_support.h"
#include "hrtf/kernel_tables.h"
#include "tools/test_env.h"

namespace kyr::test {

// The path of one generated HRTF file by its name.
inline std::string hrtf_input(const std::string& name) {
    static const std::string dir = [] {
        static TempDir made;
        const std::string tools = std::string(KYR_SOURCE_DIR) + "/tests/tools/";
        for (const char* script : {"make_kyrhrtf_fixtures.py", "make_rosella_fixtures.py"}) {
            fixture_step("/usr/bin/python3 " + quoted(tools + script) + " " + quoted(made.file("hrtf")));
        }
        write_tables(hrtf::builtin_kernels(), made);
        fixture_step("/usr/bin/python3 " + quoted(tools + "make_kernel_archives.py") + " " +
                     quoted(made.path().string()) + " " + quoted(made.file("hrtf")));
        return made.file("hrtf");
    }();
    return dir + "/" + name;
}

}  // namespace kyr::test
