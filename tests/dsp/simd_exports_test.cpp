// libkyr_core.so exports the nine dispatch functions under their C++ names
// and keeps the kernels and the FFT hidden.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "dsp/dispatch.h"

namespace {

// RTLD_LOCAL keeps the library's symbols out of the global namespace, so dlsym on this handle sees
// only what the library itself exports.
TEST(SimdExports, DispatchFunctionsAreVisible) {
    void* lib = dlopen(KYR_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // Each of the nine names must resolve through this handle.
    for (const char* name : {
             "_ZN3kyr4simd12cpu_featuresEv",
             "_ZN3kyr4simd8isa_nameENS0_3IsaE",
             "_ZN3kyr4simd13isa_supportedENS0_3IsaE",
             "_ZN3kyr4simd12selected_isaEv",
             "_ZN3kyr4simd10active_isaENS0_6KernelE",
             "_ZN3kyr4simd7kernelsEv",
             "_ZN3kyr4simd14kernels_scalarEv",
             "_ZN3kyr4simd19kernels_intrin_avx2Ev",
             "_ZN3kyr4simd21kernels_intrin_avx512Ev",
         }) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    // These two names must not resolve, because they must stay hidden.
    EXPECT_EQ(dlsym(lib, "_ZN3kyr4simd22fft_butterflies_scalarEPdmPKdPKm"), nullptr);
    EXPECT_EQ(dlsym(lib, "_ZN3kyr3dsp17next_power_of_twoEm"), nullptr);

    using NameFn = const char* (*)(kyr::simd::Isa);
    // The exported isa_name is called, so the check proves a working function behind the symbol,
    // not just its presence.
    auto name = reinterpret_cast<NameFn>(dlsym(lib, "_ZN3kyr4simd8isa_nameENS0_3IsaE"));
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name(kyr::simd::Isa::avx512), "avx512");
    // The handle is released only after the call through the function pointer.
    dlclose(lib);
}

}  // namespace
