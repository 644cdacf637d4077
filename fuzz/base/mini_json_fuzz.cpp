// The flat JSON reader on arbitrary bytes: parse, then interpret every member
// as a string, a number and an integer, and quote what was read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/mini_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<kyr::json::Member> members;
    std::string error;
    kyr::json::parse_object(text, members, &error);
    for (const auto& m : members) {
        std::string s;
        double d = 0;
        int64_t i = 0;
        kyr::json::as_string(m, &s);
        kyr::json::as_number(m, &d);
        kyr::json::as_integer(m, &i);
        (void)kyr::json::quote(m.key);
    }
    if (!members.empty()) (void)kyr::json::find(members, members.back().key);
    return 0;
}
