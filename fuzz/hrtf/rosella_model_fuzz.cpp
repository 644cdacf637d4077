// The personalized headphone model loader on arbitrary text: the JSON
// layers, the integer-array scanner, the sequence checks and the unpacking.
// Its message and a loaded model's summary show the file's texts plainly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/shown_text.h"
#include "hrtf/rosella_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kyr::hrtf::RosellaModel model;
    const kyr::Status status = kyr::hrtf::parse_personalized_headphone(text, "fuzz", &model);
    if (!kyr::fuzz::shown_plainly(status.message)) std::abort();
    if (status.ok() && !kyr::fuzz::shown_plainly(model.summary())) std::abort();
    return 0;
}
