// libkyr_core.so exports the task functions of this area under their plain
// names, and the size queries agree with the records.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "kyr_task.h"

namespace {

// The library is opened by its built path, and each exported name below is looked up through the
// handle, as a program loading the library at run time would find it.
TEST(TaskExports, PlainNamesAndRecordSizes) {
    // RTLD_NOW resolves every undefined symbol before dlopen returns, so a library with an
    // unresolved dependency fails here; RTLD_LOCAL keeps its symbols out of the global scope, so
    // each lookup below goes only through this handle.
    void* lib = dlopen(KYR_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"kyr_cancel_token_create", "kyr_cancel_token_request", "kyr_cancel_token_is_requested",
                             "kyr_cancel_token_destroy", "kyr_task_validate", "kyr_task_execute",
                             "kyr_task_execute_reported", "kyr_task_result_to_json"}) {
        // dlsym finds a name only if the library exports it under exactly that text, so any name
        // missing from the export table, or exported decorated, is reported here by name.
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    using SizeFn = uint32_t (*)();
    const struct {
        const char* name;
        size_t size;
    } sizes[] = {{"kyr_event_size", sizeof(kyr_event)},
                 {"kyr_task_config_size", sizeof(kyr_task_config)},
                 {"kyr_task_result_size", sizeof(kyr_task_result)}};
    // Each size function is looked up and called through the library, and its answer is compared
    // with sizeof of the record in the header this test was built with, so a record whose layout
    // differs between the two builds fails with its function's name.
    for (const auto& s : sizes) {
        auto fn = reinterpret_cast<SizeFn>(dlsym(lib, s.name));
        ASSERT_NE(fn, nullptr) << s.name;
        EXPECT_EQ(fn(), s.size) << s.name;
    }
    // A token made and used through the library.
    using CreateFn = kyr_cancel_token* (*)();
    using RequestFn = void (*)(kyr_cancel_token*);
    using QueryFn = int (*)(const kyr_cancel_token*);
    auto create = reinterpret_cast<CreateFn>(dlsym(lib, "kyr_cancel_token_create"));
    auto request = reinterpret_cast<RequestFn>(dlsym(lib, "kyr_cancel_token_request"));
    auto query = reinterpret_cast<QueryFn>(dlsym(lib, "kyr_cancel_token_is_requested"));
    // destroy has the same signature as request, a void function taking a token, so RequestFn
    // serves for both casts.
    auto destroy = reinterpret_cast<RequestFn>(dlsym(lib, "kyr_cancel_token_destroy"));
    ASSERT_TRUE(create && request && query && destroy);
    kyr_cancel_token* t = create();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(query(t), 0);
    request(t);
    EXPECT_EQ(query(t), 1);
    destroy(t);
    dlclose(lib);
}

}  // namespace
