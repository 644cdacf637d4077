// libkyr_core.so exports the panner's C functions and none of its C++
// internals.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// Loads the library from KYR_CORE_LIBRARY with RTLD_LOCAL, so lookups go through this handle only.
// The six C entry points must resolve. Each listed mangled C++ symbol must not resolve.
TEST(PannerExports, CFunctionsOnly) {
    void* lib = dlopen(KYR_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name :
         {"ekyr_speaker_layout_channel_count", "ekyr_speaker_renderer_create", "ekyr_speaker_renderer_destroy",
          "ekyr_speaker_renderer_reset", "ekyr_speaker_renderer_last_error", "ekyr_speaker_renderer_process"}) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    for (const char* hidden :
         {"_ZN4ekyr7speaker8Renderer12render_blockEPKfPd", "_ZN4ekyr7speaker8Renderer9configureEj",
          "_ZN4ekyr7speaker11axis0_gainsERKNS_14speaker_tables14RegionGeometryEPKNS1_9AxisGroupEidPd",
          "_ZN3kyr7speaker13apply_balanceEdddd"}) {
        EXPECT_EQ(dlsym(lib, hidden), nullptr) << hidden;
    }
    dlclose(lib);
}

}  // namespace
