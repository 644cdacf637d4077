// libkyr_core.so exports the inspection functions, and they work through it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "kyr_inspect.h"

namespace {

TEST(InspectExports, FunctionsAreExportedAndWork) {
    // RTLD_NOW binds every symbol while loading, so an unresolved dependency fails here with a
    // dlerror text instead of at the first call. RTLD_LOCAL keeps the library's symbols out of
    // lookups made by other objects.
    void* lib = dlopen(KYR_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name :
         {"kyr_parse_id14", "kyr_parse_eac3_frame", "kyr_extract_payload", "kyr_check_id14_padding"}) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    // The mangled C++ name must not resolve: only the plain C entry points listed above are
    // visible through dlsym.
    EXPECT_EQ(dlsym(lib, "_ZN3kyr3joc10parse_id14EPKhmP16kyr_frame_paramsPNS0_12FrameSymbolsE"), nullptr);

    using ParseFn = kyr_error (*)(const uint8_t*, size_t, kyr_frame_params*);
    using DetailFn = const char* (*)();
    auto parse = reinterpret_cast<ParseFn>(dlsym(lib, "kyr_parse_id14"));
    auto detail = reinterpret_cast<DetailFn>(dlsym(lib, "kyr_last_error_detail"));
    ASSERT_NE(parse, nullptr);
    ASSERT_NE(detail, nullptr);
    // Downmix 0, one absent object: a complete 4-byte payload.
    const uint8_t payload[4] = {0x00, 0x08, 0x00, 0x00};
    auto params = std::make_unique<kyr_frame_params>();
    // Filling the record with 0xFF bytes makes any field the parse fails to write show up as a
    // wrong value.
    std::memset(params.get(), 0xFF, sizeof(*params));
    EXPECT_EQ(parse(payload, sizeof(payload), params.get()), KYR_OK);
    EXPECT_EQ(params->struct_size, 38936u);
    EXPECT_EQ(params->num_objects, 1);
    EXPECT_EQ(params->clip_gain, 1.0);
    EXPECT_EQ(params->tail_bit, 31u);
    EXPECT_EQ(parse(payload, 1, params.get()), KYR_ERR_BITSTREAM_TRUNCATED);
    // The detail string joins the stage "joc: " with the truncation message of the failing call
    // just made.
    EXPECT_EQ(std::string(detail()), "joc: JOC bitstream truncated: bit read past end of buffer");
    dlclose(lib);
}

}  // namespace
