// The personalized headphone model loader on arbitrary text: the JSON
// layers, the integer-array scanner, the sequence checks and the unpacking.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hrtf/rosella_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kyr::hrtf::RosellaModel model;
    const kyr::Status status = kyr::hrtf::parse_personalized_headphone(text, "fuzz", &model);
    if (status.ok()) (void)model.summary();
    return 0;
}
