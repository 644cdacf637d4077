// libkyr_core.so exports the compiled-HRTF renderer's C functions and none
// of its C++ internals.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// RTLD_NOW resolves every reference as the library loads, and RTLD_LOCAL keeps its symbols out of
// the global scope, so dlsym on this handle sees only what the library itself exports.
TEST(KyrhrtfExports, CFunctionsOnly) {
    void* lib = dlopen(KYR_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name :
         {"ekyr_kyrhrtf_create", "ekyr_kyrhrtf_destroy", "ekyr_kyrhrtf_last_error", "ekyr_kyrhrtf_configure_kernels",
          "ekyr_kyrhrtf_configure_field", "ekyr_kyrhrtf_configure_room", "ekyr_kyrhrtf_reset",
          "ekyr_kyrhrtf_set_source", "ekyr_kyrhrtf_process", "ekyr_kyrhrtf_finish"}) {
        // A null here means that entry point of the C interface is not exported; the message names
        // it.
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    // These internal symbols must not resolve: a non-null dlsym result means the library's dynamic
    // table exposes them.
    for (const char* hidden : {"_ZN4ekyr13sofa_binaural8Renderer10set_sourceEjPKdjdjjj",
                               "_ZN4ekyr13sofa_binaural24real_spherical_harmonicsEddPd",
                               "_ZN3kyr8timeline20OamdPositionTimeline13submit_updateERKNS_4oamd10OamdUpdateEllll"}) {
        EXPECT_EQ(dlsym(lib, hidden), nullptr) << hidden;
    }
    // Reached only after a successful dlopen, because the ASSERT above returns early on null.
    dlclose(lib);
}

}  // namespace
