// libkyr_core.so exports its C interface and nothing of its internals.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

TEST(SharedLibrary, ExportsTheInterfaceOnly) {
    // RTLD_NOW resolves all symbols at load, so an unresolved dependency fails here; RTLD_LOCAL
    // keeps the library's symbols out of the global scope.
    void* lib = dlopen(KYR_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"kyr_abi_version", "kyr_version_string", "kyr_build_info", "kyr_event_size",
                             "kyr_task_config_size", "kyr_task_result_size", "kyr_error_name", "kyr_error_stage",
                             "kyr_last_error_detail", "kyr_eac3_frame_bytes"}) {
        // Each exported C function must be found under its plain name.
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    // Internal C++ symbols stay hidden.
    EXPECT_EQ(dlsym(lib, "_ZN3kyr19record_error_detailERKNS_6StatusE"), nullptr);
    // Mangled C++ names must not resolve.
    EXPECT_EQ(dlsym(lib, "_ZN3kyr4eac311FrameReader4nextEPNS0_5FrameE"), nullptr);
    using AbiFn = uint32_t (*)();
    auto abi = reinterpret_cast<AbiFn>(dlsym(lib, "kyr_abi_version"));
    ASSERT_NE(abi, nullptr);
    // Called through the loaded library; the result must agree with the ABI version checked in
    // VersionFunctions.
    EXPECT_EQ(abi(), 6u);
    dlclose(lib);
}

}  // namespace
