// Opening the personalized-headphone runtime on model data the loader would
// accept and beyond (see rosella_fuzz_case.h): open must refuse what the
// rendering cannot use, and build the room impulse, the direction fields,
// the straight-ahead filters and both banks of what it accepts without
// crashing or reading outside its arrays.  Rendering is rosella_render's:
// most edits matter to open alone, which this target runs many times
// faster than a render.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/binaural/rosella_fuzz_case.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kyr::fuzz::rosella::Case c;
    kyr::fuzz::rosella::read_case(data, size, c);
    kyr::hrtf::RosellaRuntime rt;
    if (!rt.open(c.model, c.options).ok()) return 0;
    // Finishing with nothing buffered and no tail renders nothing.
    std::vector<double> out;
    if (!rt.finish(0, &out).ok() || !out.empty()) __builtin_trap();
    return 0;
}
