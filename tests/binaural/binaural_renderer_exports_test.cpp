// libkyr_core.so exports the second binaural renderer's C functions and none
// of its C++ internals.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

TEST(BinauralRendererExports, CFunctionsOnly) {
    // RTLD_NOW resolves every symbol when the library loads, so unresolved references fail here
    // rather than at first use. RTLD_LOCAL keeps the library's symbols out of the global scope, so
    // dlsym on this handle sees only what the library itself exports.
    void* lib = dlopen(KYR_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name :
         {"ekyr_binaural_renderer_create", "ekyr_binaural_renderer_destroy", "ekyr_binaural_renderer_reset",
          "ekyr_binaural_renderer_last_error", "ekyr_binaural_renderer_configure_kernels",
          "ekyr_binaural_renderer_configure_room", "ekyr_binaural_renderer_process"}) {
        // Each public entry point must be found under its plain C name.
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    // These are mangled C++ names of renderer internals. dlsym must return null for each one; a
    // non-null result means the library leaks its implementation symbols.
    for (const char* hidden : {"_ZN4ekyr8binaural8Renderer7processEPKdS3_S3_dPd", "_ZN4ekyr8binaural8RendererC1Ev",
                               "_ZN4ekyr8binaural8Renderer12process_roomEPKNS0_7ComplexEPS2_",
                               "_ZN4ekyr8binaural8Renderer14configure_roomEjjPKjPKdS3_S5_jS5_S5_S5_jS3_S5_S5_"}) {
        EXPECT_EQ(dlsym(lib, hidden), nullptr) << hidden;
    }
    dlclose(lib);
}

}  // namespace
